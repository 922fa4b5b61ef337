// The window, the container, the page's construction and function list,
// the information view and the SDK's log callback, on the offscreen screen
// against the test-only SDK.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QTranslator>

#include <stdarg.h>
#include <string.h>

#include <memory>
#include <string>

#include "fake_sdk.h"
#include "gui_test_support.h"
#include "page_test_support.h"
#include "tavro_device_widget.h"
#include "tavro_widget.h"

namespace {

// Runs the window and the device page against a scripted SDK and checks the texts, widgets and
// open counts that follow. Shell drives a whole TavroTest window: a test sets fake_sdk::state()
// first, calls start(), and lets connected() or waitFor run the event loop until the terminal
// search has finished. Page builds a TavroDeviceWidget directly on a context of its own, so no
// window or search takes part. Both fixtures reset the fake before a test and, after it, destroy
// the widgets, run the deferred deletes and expect no SDK record to be left. The remaining tests
// need no fixture: one builds the information view from a struct, the other calls the log
// callback.
class Shell : public ::testing::Test {
  protected:
    void SetUp() override
    {
        fake_sdk::reset();
    }
    void TearDown() override
    {
        // The order counts: the window goes first, then the widgets it left to a deferred delete,
        // and only then are the records counted. Counting earlier would include what a page still
        // waiting for its delete holds.
        window.reset();
        flushDeletes();
        EXPECT_EQ(fake_sdk::live_records(), 0);
    }
    // Returns with the window shown but the search still to come, since that runs from the event
    // loop. A test can therefore look at the loading state before it waits.
    TavroTest& start()
    {
        window = std::make_unique<TavroTest>(0);
        window->show();
        return *window;
    }
    bool connected()
    {
        return waitFor([this] { return window->devicePage() != nullptr; });
    }
    std::unique_ptr<TavroTest> window;
};

TEST_F(Shell, StartsLoadingThenOpensTheFirstTerminal)
{
    TavroTest& w = start();
    EXPECT_EQ(labelTexts(w.container()->widget()), QStringList{"loading"});
    // The container holds the label itself, not a page with a label inside. The cast gives null
    // for another type, and the ASSERT stops the test before the pointer is used.
    auto* loading = qobject_cast<QLabel*>(w.container()->widget());
    ASSERT_NE(loading, nullptr);
    EXPECT_EQ(loading->alignment(), Qt::AlignCenter);
    ASSERT_EQ(w.menuBar()->actions().size(), 1);
    EXPECT_EQ(w.menuBar()->actions()[0]->text(), "&Device");
    QMenu* menu = w.menuBar()->actions()[0]->menu();
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0], w.connectAction());
    EXPECT_TRUE(menu->actions()[1]->isSeparator());
    EXPECT_EQ(w.connectAction()->text(), "&Connect");
    EXPECT_EQ(w.connectAction()->objectName(), "Connect");
    // The offscreen desktop is 800 x 600: at most 720 lines high.
    EXPECT_EQ(w.maximumSize(), QSize(800, 600));
    // With the maximum above, the width is fixed at 800 and the height can vary only from 480 to
    // 600.
    EXPECT_EQ(w.minimumSize(), QSize(800, 480));

    ASSERT_TRUE(connected());
    EXPECT_EQ(w.container()->widget(), w.devicePage());
    EXPECT_EQ(w.connectAction()->text(), "&Diconnect");
    EXPECT_EQ(w.connectAction()->objectName(), "disconnect");
    EXPECT_EQ(fake_sdk::opened_id(), "fake@T1");
}

TEST_F(Shell, TwoTerminalsOnlyTheFirstIsOpened)
{
    // Set after fake_sdk::reset() in SetUp, which would undo it, and before start(), whose search
    // reads the list.
    fake_sdk::state().ids = {"fake@T1", "fake@T2"};
    start();
    ASSERT_TRUE(connected());
    EXPECT_EQ(fake_sdk::opens(), 1);
    EXPECT_EQ(fake_sdk::opened_id(), "fake@T1");
}

TEST_F(Shell, InitFailedThenTheActionFindsNoTerminal)
{
    fake_sdk::state().init_result = TAVRO_ERR_NO_MEM;
    TavroTest& w = start();
    EXPECT_EQ(labelTexts(w.container()->widget()), QStringList{"tavro Sdk init failed"});
    // Runs what start() has queued, so that the text read after the trigger comes from the action
    // and not from a late event.
    QApplication::processEvents();
    w.connectAction()->trigger();
    EXPECT_EQ(labelTexts(w.container()->widget()), QStringList{"Not found device"});
    EXPECT_EQ(w.devicePage(), nullptr);
}

TEST_F(Shell, RetryReplacesTheNotFoundPage)
{
    fake_sdk::state().ids.clear();
    TavroTest& w = start();
    ASSERT_TRUE(
        waitFor([&] { return labelTexts(w.container()->widget()).contains("Not found device"); }));
    EXPECT_EQ(w.connectAction()->text(), "&Connect");
    EXPECT_EQ(w.connectAction()->objectName(), "Connect");
    // Three rounds show that a page made by Retry can itself be retried, and that each old page is
    // deleted and not just hidden.
    for (int i = 0; i < 3; ++i) {
        // The clicked button sits on the page it replaces, so the page is expected to be gone only
        // after flushDeletes(). QPointer turns null at that moment, where a plain pointer would
        // dangle.
        QPointer<QWidget> old = w.container()->widget();
        auto* retry = old->findChild<QPushButton*>();
        ASSERT_NE(retry, nullptr);
        EXPECT_EQ(retry->text(), "Retry");
        retry->click();
        flushDeletes();
        EXPECT_TRUE(old.isNull());
        EXPECT_EQ(labelTexts(w.container()->widget()), QStringList{"Not found device"});
    }
    // A terminal that comes later is found by the next Retry.
    fake_sdk::state().ids = {"fake@T1"};
    // No wait follows: unlike the first search, Retry opens the terminal within the click.
    w.container()->widget()->findChild<QPushButton*>()->click();
    EXPECT_NE(w.devicePage(), nullptr);
}

TEST_F(Shell, DisconnectShowsTheOfflinePageAndClosesTheTerminal)
{
    TavroTest& w = start();
    ASSERT_TRUE(connected());
    QPointer<TavroDeviceWidget> page = w.devicePage();
    w.connectAction()->trigger();
    // The window lets go of the page at once, while the object itself lives until flushDeletes()
    // below. Closing the terminal is therefore checked after that call.
    EXPECT_EQ(w.devicePage(), nullptr);
    EXPECT_EQ(labelTexts(w.container()->widget()), QStringList{"Not found devcie"});
    EXPECT_EQ(w.connectAction()->text(), "&Connect");
    EXPECT_EQ(w.connectAction()->objectName(), "Connect");
    flushDeletes();
    EXPECT_TRUE(page.isNull());
    EXPECT_FALSE(fake_sdk::device_open());
    // The action connects again.
    w.connectAction()->trigger();
    EXPECT_NE(w.devicePage(), nullptr);
    // One open from the start and one from the second trigger; the disconnect between them adds
    // none.
    EXPECT_EQ(fake_sdk::opens(), 2);
}

TEST_F(Shell, TranslatedTextsBesideTheUntranslatedConnect)
{
    QTranslator zh;
    ASSERT_TRUE(zh.load(QStringLiteral(":/tavro_test.qm")));
    // Has to come before start(): the window looks its texts up while it is built.
    QCoreApplication::installTranslator(&zh);
    fake_sdk::state().ids.clear();
    TavroTest& w = start();
    EXPECT_EQ(labelTexts(w.container()->widget()), QStringList{QString::fromUtf8("加载中")});
    EXPECT_EQ(w.menuBar()->actions()[0]->text(), QString::fromUtf8("设备(&D)"));
    // The action's text depends on the path taken: plain at the start and after a disconnect,
    // translated after a failed search and after a successful open.
    EXPECT_EQ(w.connectAction()->text(), "&Connect");
    // The loading label has no button, so the first one found means that the search has ended and
    // its page is in place.
    ASSERT_TRUE(waitFor([&] { return w.container()->widget()->findChild<QPushButton*>(); }));
    EXPECT_EQ(labelTexts(w.container()->widget()), QStringList{QString::fromUtf8("未找到设备")});
    EXPECT_EQ(w.connectAction()->text(), QString::fromUtf8("连接(&C)"));
    fake_sdk::state().ids = {"fake@T1"};
    w.container()->widget()->findChild<QPushButton*>()->click();
    ASSERT_NE(w.devicePage(), nullptr);
    EXPECT_EQ(w.connectAction()->text(), QString::fromUtf8("断开(&D)"));
    auto* list = w.devicePage()->findChild<QListWidget*>();
    EXPECT_EQ(list->item(0)->text(), QString::fromUtf8("评价"));
    // The key under Qt::UserRole is not translated, so it names the same entry in whatever
    // language the list is shown.
    EXPECT_EQ(list->item(0)->data(Qt::UserRole).toString(), "Evaluate");
    w.connectAction()->trigger();
    EXPECT_EQ(labelTexts(w.container()->widget()), QStringList{QString::fromUtf8("设备已断开")});
    EXPECT_EQ(w.connectAction()->text(), "&Connect");
    // The translator belongs to the application, not to the fixture; left installed, it would
    // change the texts that later code looks up.
    QCoreApplication::removeTranslator(&zh);
}

TEST_F(Shell, RegistersTheQueuedTypesNames)
{
    start();
    // A queued connection finds its argument types by these names at run time, so each name must
    // be registered exactly as it is written in the signal.
    for (const char* name : {"uint32_t", "uint64_t", "tavro_msg_base_t*", "tavro_sign_event_t*"}) {
        const int id = QMetaType::type(name);
        ASSERT_NE(id, QMetaType::UnknownType) << name;
        // Told apart by letters: "uint32_t" starts with 'u' and has '3' at index 4, giving 4
        // bytes; "uint64_t" has '6' there, giving 8; the two pointer names start with 't' and also
        // give 8, the pointer size of a 64-bit build.
        EXPECT_EQ(QMetaType::sizeOf(id), name[0] == 'u' && name[4] == '3' ? 4 : 8) << name;
    }
    EXPECT_TRUE(QMetaType::typeFlags(QMetaType::type("tavro_msg_base_t*")) &
                QMetaType::MovableType);
}

TEST_F(Shell, ContainerKeepsOrDeletesItsChild)
{
    _Widget box;
    QPointer<QWidget> kept = new QWidget;
    QPointer<QWidget> owned = new QWidget;
    // The second argument belongs to the child it came with: 1 keeps the widget when it is
    // replaced, 0 deletes it. The repeated call with 0 does not alter that, so kept outlives its
    // replacement by owned although both later calls pass 0.
    box.setWidget(kept, 1);
    box.setWidget(kept, 0); // the current child: nothing changes
    box.setWidget(owned, 0);
    flushDeletes();
    ASSERT_FALSE(kept.isNull());
    EXPECT_TRUE(kept->isHidden());
    EXPECT_EQ(box.widget(), owned.data());
    box.setWidget(nullptr, 0);
    flushDeletes();
    EXPECT_TRUE(owned.isNull());
    EXPECT_EQ(box.widget(), nullptr);
    // A kept child stays the caller's to delete. Doing it before box goes out of scope is right
    // whether or not box is still its parent, since a deleted child leaves its parent's list.
    delete kept;
}

// ---- the page on its own

class Page : public ::testing::Test {
  protected:
    void SetUp() override
    {
        fake_sdk::reset();
        ASSERT_EQ(tavro_init(&ctx), TAVRO_OK);
    }
    void TearDown() override
    {
        // The page holds a pointer to ctx, so it and its deferred deletes must be finished before
        // tavro_free().
        page.reset();
        flushDeletes();
        tavro_free(&ctx);
        EXPECT_EQ(fake_sdk::live_records(), 0);
    }
    // Builds the page, which opens the terminal in its constructor. The reference is good until
    // the next open() or TearDown, as both destroy the page.
    TavroDeviceWidget& open(const QString& id = QStringLiteral("fake@T1"))
    {
        page = std::make_unique<TavroDeviceWidget>(&ctx, id);
        return *page;
    }
    tavro_ctx_t ctx{};
    std::unique_ptr<TavroDeviceWidget> page;
};

TEST_F(Page, FunctionListBesideTheInformationView)
{
    TavroDeviceWidget& p = open();
    auto* list = p.findChild<QListWidget*>();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->maximumWidth(), 140);
    EXPECT_EQ(list->sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    EXPECT_EQ(list->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
    // The order is relied on elsewhere: ChoosingAFunctionReplacesTheContent takes item(2) as
    // "Sign" and item(3) as "Ad".
    const QStringList keys = {"Evaluate", "Message", "Sign", "Ad", "Input", "Setting", "Resurce"};
    ASSERT_EQ(list->count(), keys.size());
    for (int i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(list->item(i)->data(Qt::UserRole).toString(), keys[i]);
        EXPECT_EQ(list->item(i)->text(), keys[i]);
        EXPECT_FALSE(list->item(i)->icon().isNull()) << keys[i].toStdString();
    }
    auto* row = qobject_cast<QHBoxLayout*>(p.layout()->itemAt(0)->layout());
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->stretch(0), 1);
    EXPECT_EQ(row->stretch(1), 5);
    EXPECT_NE(qobject_cast<TavroDeviceInfo*>(p.content()->widget()), nullptr);
}

// A panel stand-in that counts how many were made.
int g_made = 0;
// Returns a widget without a parent; the page's content container takes it over and deletes it
// when the next panel comes.
QWidget* makeStandIn(TavroDeviceWidget* page)
{
    ++g_made;
    auto* w = new QLabel(QStringLiteral("stand-in %1").arg(g_made));
    w->setObjectName(QStringLiteral("stand-in"));
    return w;
}

TEST_F(Page, ChoosingAFunctionReplacesTheContent)
{
    TavroDeviceWidget& p = open();
    auto* list = p.findChild<QListWidget*>();
    p.setPanelFactory(QStringLiteral("Sign"), makeStandIn);
    // The counter is global and outlives a test, so it starts afresh here, for instance when the
    // test is repeated in one process.
    g_made = 0;
    QPointer<QWidget> info = p.content()->widget();

    p.slotItemClicked(list->item(2));
    flushDeletes();
    EXPECT_TRUE(info.isNull());
    QPointer<QWidget> first = p.content()->widget();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->objectName(), "stand-in");

    // The same entry again makes a fresh panel.
    p.slotItemClicked(list->item(2));
    flushDeletes();
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(g_made, 2);

    // A key without a panel, and one that is not in the table, change nothing.
    QWidget* current = p.content()->widget();
    p.setPanelFactory(QStringLiteral("Ad"), TavroPanelFactory());
    p.slotItemClicked(list->item(3));
    QListWidgetItem stray(QStringLiteral("stray"));
    // Differs from the key "Sign" in case alone, so a lookup that ignored case would make a third
    // panel here and replace the current one.
    stray.setData(Qt::UserRole, QStringLiteral("sign"));
    p.slotItemClicked(&stray);
    flushDeletes();
    EXPECT_EQ(p.content()->widget(), current);
}

struct FailedOpen {
    const char* name;
    int open_result;
    int info_result;
    int id_length;
};

class PageFails : public Page, public ::testing::WithParamInterface<FailedOpen> {};

TEST_P(PageFails, ShowsOnlyNotFoundDevice)
{
    // The results must be in place before open(), because the constructor already makes the SDK
    // calls.
    fake_sdk::state().open_result = GetParam().open_result;
    fake_sdk::state().info_result = GetParam().info_result;
    TavroDeviceWidget& p = open(QString(GetParam().id_length, 'x'));
    EXPECT_EQ(labelTexts(&p), QStringList{"Not found device"});
    EXPECT_EQ(p.findChild<QListWidget*>(), nullptr);
    EXPECT_EQ(p.content(), nullptr);
    EXPECT_EQ(p.deviceInfo(), nullptr);
    // The fake counts attempts, so a failed open still gives 1. An id of 256 characters is turned
    // down before the SDK is called, which gives 0.
    EXPECT_EQ(fake_sdk::opens(), GetParam().id_length < 256 ? 1 : 0);
}

// Each case makes one step fail and leaves the others at 0 and the short id. The last argument
// turns the name field into the test's name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PageFails,
                         ::testing::Values(FailedOpen{"open", TAVRO_ERR_EXISTS, 0, 7},
                                           FailedOpen{"information", 0, TAVRO_ERR_TIMEOUT, 7},
                                           FailedOpen{"id_too_long", 0, 0, 256}),
                         [](const ::testing::TestParamInfo<FailedOpen>& i) {
                             return std::string(i.param.name);
                         });

TEST(InformationView, RowsAndTheProductionTimeOnlyWhenSet)
{
    tavro_device_info_t info{};
    char model[] = "TVT-200";
    char firmware[] = "3.2.7";
    // The literal is split because a hex escape takes in every hex digit that follows: unsplit,
    // \xa9 and 01 would be read as one escape. The bytes c3 a9 are one UTF-8 character, so the
    // text has five characters in six bytes.
    char serial[] = "VT\xc3\xa9"
                    "01";
    info.produce_model = model;
    info.firmware_version = firmware;
    info.serial_number = serial;
    info.screen_width = 1280;
    info.screen_height = 800;
    {
        TavroDeviceInfo view(&info);
        EXPECT_EQ(formRows(&view), (QStringList{"ProduceModel=TVT-200", "FirmwareVersion=3.2.7",
                                                QString::fromUtf8("SerialNumber=VT\xc3\xa9"
                                                                  "01"),
                                                "ScreenWidth=1280", "ScreenHeight=800"}));
        const QFormLayout* form = view.findChild<QFormLayout*>();
        EXPECT_EQ(form->contentsMargins(), QMargins(8, 8, 8, 8));
        EXPECT_EQ(form->spacing(), 8);
        EXPECT_EQ(form->sizeConstraint(), QLayout::SetFixedSize);
        EXPECT_EQ(form->rowWrapPolicy(), QFormLayout::DontWrapRows);
        EXPECT_EQ(form->fieldGrowthPolicy(), QFormLayout::ExpandingFieldsGrow);
        EXPECT_EQ(form->labelAlignment(), Qt::AlignLeft | Qt::AlignVCenter);
        EXPECT_EQ(form->formAlignment(), Qt::AlignCenter);
    }
    // The largest 32-bit unsigned value, which would show as -1 after a detour through a signed
    // int. In the first view the time was 0 from info{}, and its row was left out.
    info.produce_time = 4294967295u;
    // A null text keeps its row with an empty value, and the zero screen sizes keep theirs too;
    // only the time's row depends on its value.
    info.produce_model = nullptr;
    info.screen_width = 0;
    info.screen_height = 0;
    TavroDeviceInfo view(&info);
    EXPECT_EQ(formRows(&view),
              (QStringList{"ProduceModel=", "FirmwareVersion=3.2.7",
                           QString::fromUtf8("SerialNumber=VT\xc3\xa9"
                                             "01"),
                           "ProduceTime=4294967295", "ScreenWidth=0", "ScreenHeight=0"}));
}

// ---- the SDK's log lines

QStringList g_messages;
// A Qt message handler is a plain function pointer and cannot carry state, hence the global list.
void capture(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    g_messages << msg;
}

// Turns a variable argument list into the va_list that the callback takes. The attribute lets the
// compiler check the arguments against fmt, counting parameters from 1.
__attribute__((format(printf, 3, 4))) int log_line(const char* file, int line, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    const int r = on_tavro_log(nullptr, TAVRO_LOG_TRAFFIC, file, 77, line, fmt, args);
    va_end(args);
    return r;
}

TEST(SdkLog, EveryLineWhateverItsLengthOrLevel)
{
    g_messages.clear();
    QtMessageHandler previous = qInstallMessageHandler(capture);
    const std::string big(10000, 'z');
    // The text is far longer than a usual line buffer, and the closing "!" shows that the end was
    // not cut off.
    EXPECT_EQ(log_line("tavro_engine_usb.cpp", 412, "req_id %llu %s!", 5ull, big.c_str()), 0);
    EXPECT_EQ(log_line("a.cpp", 3, "%d%%", 100), 0);
    // Put back before the first ASSERT, which would leave the test early with capture still
    // installed.
    qInstallMessageHandler(previous);
    ASSERT_EQ(g_messages.size(), 2);
    EXPECT_EQ(g_messages[0],
              QString("tavro_engine_usb.cpp 412] req_id 5 ") + QString::fromStdString(big) + "!");
    EXPECT_EQ(g_messages[1], "a.cpp 3] 100%");
}

} // namespace
