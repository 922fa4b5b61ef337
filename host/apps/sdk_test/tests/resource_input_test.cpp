// The data-source input: what each set of option bits builds, and the byte
// field that getData produces from a listed id, a typed text or a chosen
// file, in a request pool of the SDK's.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <climits>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "gui_test_support.h"
#include "window_answer.h"
#include "libtavro.h"
#include "resource_input.h"
#include "tavro_handle.h"
#include "tavro_request.h"

namespace {

// A request pool of the SDK's own, destroyed with the test.
class Pool {
  public:
    Pool()
    {
        EXPECT_EQ(tavro_init(&ctx_), TAVRO_OK);
        EXPECT_EQ(__tavro_pool_create(static_cast<tavro_handle_t*>(ctx_.data1), &pool_), 0);
    }
    ~Pool()
    {
        if (pool_ != nullptr) {
            pool_->destroy(&pool_);
        }
        tavro_free(&ctx_);
    }
    tavro_mem_pool_t* get()
    {
        return pool_;
    }

  private:
    tavro_ctx_t ctx_{};
    tavro_mem_pool_t* pool_ = nullptr;
};

// The resources a terminal reported: two evaluation styles and a background.
struct Info {
    Info()
    {
        nodes[0].resource_id = const_cast<char*>("style-a");
        nodes[0].type = 6;
        nodes[1].resource_id = const_cast<char*>("back-1");
        nodes[1].type = 3;
        nodes[2].resource_id = const_cast<char*>("style-b");
        nodes[2].type = 6;
        nodes[0].next = &nodes[1];
        nodes[1].next = &nodes[2];
        info.resource_list = &nodes[0];
    }
    tavro_resource_item_t nodes[3]{};
    tavro_device_info_t info{};
};

QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& bytes)
{
    QString path = dir.filePath(name);
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::WriteOnly));
    EXPECT_EQ(f.write(bytes), bytes.size());
    return path;
}

QStringList items(const _ResourceWidget& w)
{
    QStringList out;
    for (int i = 0; i < w.comboBox()->count(); ++i) {
        out << w.comboBox()->itemText(i);
    }
    return out;
}

// Answers the next file dialog with a path, or cancels it for an empty one,
// after checking what it offers.
void answerFileDialog(const QString& path)
{
    answerNextWindow("QFileDialog", [path](QWidget* w) {
        auto* d = qobject_cast<QFileDialog*>(w);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->windowTitle(), QStringLiteral("Open File"));
        EXPECT_EQ(d->nameFilters(),
                  QStringList{QStringLiteral("open (*.gif *.pdf *.bmp *.jpg *.png *.html )")});
        EXPECT_EQ(d->fileMode(), QFileDialog::ExistingFile);
        EXPECT_EQ(QDir(d->directory()).absolutePath(), QDir::currentPath());
        if (path.isEmpty()) {
            d->reject();
        } else {
            d->selectFile(path);
            static_cast<QDialog*>(d)->accept();
        }
    });
}

void chooseFile(_ResourceWidget& w, const QString& path)
{
    answerFileDialog(path);
    ASSERT_NE(w.fileAction(), nullptr);
    w.fileAction()->trigger();
}

TEST(ResourceInput, OptionBitsBuildTheInput)
{
    Info r;
    struct {
        int flags;
        bool readOnly;
        QStringList listed;
        bool actions;
    } cases[] = {
        {6, true, {"style-a", "style-b"}, true},
        {1, false, {}, false},
        {7, false, {"style-a", "style-b"}, true},
        {2, true, {"style-a", "style-b"}, false},
        {0, true, {}, false},
    };
    for (const auto& c : cases) {
        _ResourceWidget w(&r.info, c.flags, 6);
        SCOPED_TRACE(c.flags);
        EXPECT_TRUE(w.comboBox()->isEditable());
        EXPECT_EQ(w.comboBox()->toolTip(), QStringLiteral("resource"));
        EXPECT_EQ(w.comboBox()->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        EXPECT_EQ(w.comboBox()->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        EXPECT_EQ(w.comboBox()->lineEdit()->isReadOnly(), c.readOnly);
        EXPECT_EQ(items(w), c.listed);
        EXPECT_EQ(w.comboBox()->currentText(), c.listed.value(0));
        EXPECT_EQ(w.fileAction() != nullptr, c.actions);
        EXPECT_EQ(w.clearAction() != nullptr, c.actions);
        if (c.actions) {
            QList<QAction*> onEdit = w.comboBox()->lineEdit()->actions();
            ASSERT_EQ(onEdit.size(), 2);
            EXPECT_EQ(onEdit[0], w.fileAction());
            EXPECT_EQ(onEdit[1], w.clearAction());
            EXPECT_EQ(w.fileAction()->text(), QStringLiteral("file"));
            EXPECT_EQ(w.fileAction()->toolTip(), QStringLiteral("choose file"));
            EXPECT_EQ(w.clearAction()->text(), QStringLiteral("clear"));
            EXPECT_EQ(w.clearAction()->toolTip(), QStringLiteral("clear input"));
        }
    }
}

TEST(ResourceInput, NoRecordOrNoResourceOfTheTypeGivesAnEmptyList)
{
    Info r;
    _ResourceWidget none(nullptr, 6, 6);
    EXPECT_EQ(none.comboBox()->count(), 0);
    _ResourceWidget other(&r.info, 6, 9);
    EXPECT_EQ(other.comboBox()->count(), 0);
    EXPECT_TRUE(other.comboBox()->currentText().isEmpty());
}

TEST(ResourceInput, SetFlagsRebuildsAndLeavesFileMode)
{
    QTemporaryDir dir;
    QString path = writeFile(dir, "a.png", "x");
    Info r;
    _ResourceWidget w(&r.info, 7, 6);
    chooseFile(w, path);
    ASSERT_TRUE(w.fileChosen());

    w.setFlags(1);
    EXPECT_FALSE(w.fileChosen());
    EXPECT_EQ(w.fileAction(), nullptr);
    EXPECT_EQ(w.clearAction(), nullptr);
    EXPECT_TRUE(w.comboBox()->lineEdit()->actions().isEmpty());
    EXPECT_EQ(w.comboBox()->count(), 0);
    EXPECT_TRUE(w.comboBox()->currentText().isEmpty());
    EXPECT_FALSE(w.comboBox()->lineEdit()->isReadOnly());

    w.setFlags(7);
    EXPECT_EQ(items(w), (QStringList{"style-a", "style-b"}));
    ASSERT_NE(w.fileAction(), nullptr);
    ASSERT_NE(w.clearAction(), nullptr);
    EXPECT_TRUE(w.fileAction()->toolTip() == w.fileAction()->text())
        << "a file action made by setFlags has no tooltip of its own";
    EXPECT_EQ(w.clearAction()->toolTip(), QStringLiteral("clear input"));
    EXPECT_EQ(w.comboBox()->lineEdit()->actions().size(), 2);
}

// One input, what the user does with it, and what getData then gives.
struct DataCase {
    const char* name;
    int flags;
    int type; // getData's
    std::function<void(_ResourceWidget&, const QTemporaryDir&)> act;
    int result;
    TAVRO_RESOURCE_DATA_TYPE kind;
    QByteArray bytes;
};

const QByteArray kFileBytes("\x89PNG\r\n\x1a\n\0\x01rest", 14);

void pick(_ResourceWidget& w, int index)
{
    w.comboBox()->setCurrentIndex(index);
}

// Keys for ASCII text; other characters arrive as an input method commits them.
void type(_ResourceWidget& w, const QString& text)
{
    QLineEdit* edit = w.comboBox()->lineEdit();
    edit->clear();
    for (QChar c : text) {
        if (c.unicode() < 0x80) {
            QTest::keyClick(edit, c.toLatin1());
        } else {
            edit->insert(c);
        }
    }
}

void chooseData(_ResourceWidget& w, const QTemporaryDir& dir)
{
    chooseFile(w, writeFile(dir, "data.png", kFileBytes));
}

class ResourceInputData : public ::testing::TestWithParam<DataCase> {};

TEST_P(ResourceInputData, GetDataProducesTheField)
{
    const DataCase& c = GetParam();
    QTemporaryDir dir;
    Info r;
    Pool pool;
    _ResourceWidget w(&r.info, c.flags, 6);
    if (c.act) {
        c.act(w, dir);
    }

    // getData never produces kind 2: it marks an untouched output.
    auto kind = TAVRO_RESOURCE_DATA_RAW;
    char sentinel = 0;
    char* data = &sentinel;
    size_t len = 12345;
    int ret = w.getData(pool.get(), c.type, &kind, &data, &len);
    ASSERT_EQ(ret, c.result);
    if (ret != 0) {
        EXPECT_EQ(kind, TAVRO_RESOURCE_DATA_RAW) << "outputs kept on failure";
        EXPECT_EQ(data, &sentinel);
        EXPECT_EQ(len, 12345u);
        return;
    }
    EXPECT_EQ(kind, c.kind);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(QByteArray(data, static_cast<int>(len)), c.bytes);
    if (c.kind == TAVRO_RESOURCE_DATA_ID || c.flags == 1) {
        EXPECT_EQ(data[len], '\0') << "texts end with a NUL";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ResourceInputData,
                         ::testing::Values(DataCase{"ListedIdIsKindZero", 6, 3, nullptr, 0,
                                                    TAVRO_RESOURCE_DATA_ID, "style-a"},
                                           DataCase{"SecondListedId", 6, 3,
                                                    [](auto& w, auto&) { pick(w, 1); }, 0,
                                                    TAVRO_RESOURCE_DATA_ID, "style-b"},
                                           DataCase{"ChosenFileIsKindOne", 6, 3, chooseData, 0,
                                                    TAVRO_RESOURCE_DATA_FILE, kFileBytes},
                                           DataCase{"EmptyFile", 6, 3,
                                                    [](auto& w, auto& d) {
                                                        chooseFile(w,
                                                                   writeFile(d, "empty.png", ""));
                                                    },
                                                    0, TAVRO_RESOURCE_DATA_FILE, ""},
                                           DataCase{
                                               "CancelledSecondDialogLeavesEmptyPathInFileMode", 6,
                                               3,
                                               [](auto& w, auto& d) {
                                                   chooseData(w, d);
                                                   chooseFile(w, QString());
                                                   EXPECT_TRUE(
                                                       w.comboBox()->currentText().isEmpty());
                                                   EXPECT_TRUE(w.fileChosen());
                                               },
                                               -1, TAVRO_RESOURCE_DATA_ID, ""},
                                           DataCase{"ListedIdAfterAFileIsTakenAsAPath", 6, 3,
                                                    [](auto& w, auto& d) {
                                                        chooseData(w, d);
                                                        pick(w, 1);
                                                    },
                                                    -1, TAVRO_RESOURCE_DATA_ID, ""},
                                           DataCase{"ClearLeavesFileMode", 6, 3,
                                                    [](auto& w, auto& d) {
                                                        chooseData(w, d);
                                                        w.clearAction()->trigger();
                                                        EXPECT_TRUE(
                                                            w.comboBox()->currentText().isEmpty());
                                                        pick(w, 1);
                                                    },
                                                    0, TAVRO_RESOURCE_DATA_ID, "style-b"},
                                           DataCase{
                                               "ClearedInputHasNothing", 6, 3,
                                               [](auto& w, auto&) { w.clearAction()->trigger(); },
                                               -1, TAVRO_RESOURCE_DATA_ID, ""},
                                           DataCase{"TypedPathAfterAFileIsRead", 7, 3,
                                                    [](auto& w, auto& d) {
                                                        chooseData(w, d);
                                                        type(w,
                                                             writeFile(d, "other.bmp", "BMbytes"));
                                                    },
                                                    0, TAVRO_RESOURCE_DATA_FILE, "BMbytes"},
                                           DataCase{"FolderInFileModeIsNotRead", 7, 3,
                                                    [](auto& w, auto& d) {
                                                        chooseData(w, d);
                                                        type(w, d.path());
                                                    },
                                                    -1, TAVRO_RESOURCE_DATA_ID, ""},
                                           DataCase{"TextTypeOneSendsTextAsBytes", 1, 1,
                                                    [](auto& w, auto&) { type(w, "hello"); }, 0,
                                                    TAVRO_RESOURCE_DATA_FILE, "hello"},
                                           DataCase{"TextTypeTwoSendsTextAsBytes", 1, 2,
                                                    [](auto& w, auto&) { type(w, "hello"); }, 0,
                                                    TAVRO_RESOURCE_DATA_FILE, "hello"},
                                           DataCase{"TextTypeThreeIsAnId", 1, 3,
                                                    [](auto& w, auto&) { type(w, "hello"); }, 0,
                                                    TAVRO_RESOURCE_DATA_ID, "hello"},
                                           DataCase{
                                               "NonAsciiTextCountsBytes", 1, 1,
                                               [](auto& w,
                                                  auto&) { type(w, QString::fromUtf8("签名ü")); },
                                               0,
                                               TAVRO_RESOURCE_DATA_FILE, QByteArray("\xe7\xad\xbe\xe5\x90\x8d\xc3\xbc")},
                                           DataCase{"EmptyTextTypeOne", 1,
                                                    1, nullptr, -1, TAVRO_RESOURCE_DATA_ID, ""},
                                           DataCase{"EmptyTextTypeThree", 1, 3,
                                                    nullptr, -1, TAVRO_RESOURCE_DATA_ID, ""},
                                           DataCase{
                                               "ListedIdWithTextTypeIsTheText", 6, 2, nullptr, 0,
                                               TAVRO_RESOURCE_DATA_FILE, "style-a"},
                                           DataCase{
                                               "TextTypeIgnoresFileMode", 7, 1,
                                               [](auto& w, auto& d) {
                                                   chooseData(w, d);
                                                   type(w, "typed words");
                                               },
                                               0, TAVRO_RESOURCE_DATA_FILE, "typed words"}),
                         [](const ::testing::TestParamInfo<DataCase>& i) {
                             return std::string(i.param.name);
                         });

TEST(ResourceInput, TextWithANulCharacterIsCopiedWhole)
{
    Pool pool;
    _ResourceWidget w(nullptr, 1, 4);
    w.comboBox()->setEditText(QString::fromLatin1("ab\0cd", 5));
    TAVRO_RESOURCE_DATA_TYPE kind;
    char* data = nullptr;
    size_t len = 0;
    ASSERT_EQ(w.getData(pool.get(), 1, &kind, &data, &len), 0);
    ASSERT_EQ(len, 5u);
    EXPECT_EQ(QByteArray(data, 5), QByteArray("ab\0cd", 5));
}

TEST(ResourceInput, MissingPoolOrOutputsFail)
{
    Pool pool;
    _ResourceWidget w(nullptr, 1, 4);
    w.comboBox()->setEditText("x");
    TAVRO_RESOURCE_DATA_TYPE kind;
    char* data = nullptr;
    size_t len = 0;
    EXPECT_EQ(w.getData(nullptr, 1, &kind, &data, &len), -1);
    EXPECT_EQ(w.getData(pool.get(), 1, nullptr, &data, &len), -1);
    EXPECT_EQ(w.getData(pool.get(), 1, &kind, nullptr, &len), -1);
    EXPECT_EQ(w.getData(pool.get(), 1, &kind, &data, nullptr), -1);
}

// A pool interface that counts the zeroed allocations it is asked for and
// refuses them, so that files of 2 GiB need no memory.
int g_callocs = 0;
int g_last_calloc = 0;
void* refusing_calloc(tavro_mem_pool_t*, int size)
{
    ++g_callocs;
    g_last_calloc = size;
    return nullptr;
}

TEST(ResourceInput, FileAboveInt32MaxIsRefusedBeforeAllocating)
{
    QTemporaryDir dir;
    Pool real;
    tavro_mem_pool_t counting = *real.get();
    counting.calloc = refusing_calloc;

    struct {
        qint64 size;
        int callocs;
    } cases[] = {
        {qint64(INT32_MAX), 1},      // allocated (and refused by this pool)
        {qint64(INT32_MAX) + 1, 0},  // refused before
        {qint64(UINT32_MAX) + 5, 0}, // would wrap to 4 bytes
    };
    for (const auto& c : cases) {
        QString path = writeFile(dir, QString("sparse-%1.png").arg(c.size), "");
        ASSERT_EQ(truncate(QFile::encodeName(path).constData(), c.size), 0);
        _ResourceWidget w(nullptr, 6, 6);
        chooseFile(w, path);
        g_callocs = 0;
        TAVRO_RESOURCE_DATA_TYPE kind = TAVRO_RESOURCE_DATA_RAW;
        char* data = nullptr;
        size_t len = 99;
        EXPECT_EQ(w.getData(&counting, 3, &kind, &data, &len), -1) << c.size;
        EXPECT_EQ(g_callocs, c.callocs) << c.size;
        if (c.callocs != 0) {
            EXPECT_EQ(g_last_calloc, INT32_MAX);
        }
        EXPECT_EQ(kind, TAVRO_RESOURCE_DATA_RAW);
        EXPECT_EQ(data, nullptr);
        EXPECT_EQ(len, 99u);
    }
}

TEST(ResourceInput, ScreenshotOfAListedInputWithActions)
{
    Info r;
    _ResourceWidget w(&r.info, 6, 6);
    w.resize(320, w.sizeHint().height());
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_FALSE(
        tavroSaveScreenshot(&w, QStringLiteral("tavro_test_resource_input_listed")).isEmpty());
}

} // namespace
