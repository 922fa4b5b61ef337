// The add dialog against the test-only SDK, which shows what the dialog
// puts into the record that the terminal's frame never carries whole: the
// id from the file's digest, the protected flag, and the size bound.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "fake_sdk.h"
#include "resource_widget.h"
#include "tavro_device_widget.h"
#include "window_answer.h"

namespace {

struct Added {
    std::string id;
    int32_t type = 0;
    int32_t sub_type = 0;
    uint32_t size = 0;
    uint32_t flags = 0;
    QByteArray data;
};

class AddRecord : public ::testing::Test {
  protected:
    void SetUp() override
    {
        fake_sdk::reset();
        fake_sdk::state().on_submit = [this](tavro_msg_base_t* r) {
            auto* p = reinterpret_cast<tavro_resource_param_t*>(r);
            added.push_back(
                {p->resource_id != nullptr ? p->resource_id : "", p->resource_type, p->sub_type,
                 p->size, p->flags,
                 QByteArray(reinterpret_cast<const char*>(p->data), static_cast<int>(p->size))});
        };
        ASSERT_EQ(tavro_init(&ctx), TAVRO_OK);
        page = new TavroDeviceWidget(&ctx, "fake@T1");
        dialog = new ResourceAddDialog(page);
    }
    void TearDown() override
    {
        delete dialog;
        fake_sdk::finish_all(0);
        QCoreApplication::sendPostedEvents();
        delete page;
        tavro_free(&ctx);
        EXPECT_EQ(fake_sdk::live_records(), 0);
    }

    QString file(const QString& name, qint64 size)
    {
        QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        QByteArray bytes(static_cast<int>(size), '\0');
        for (int i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<char>(i * 13 + 1);
        }
        f.write(bytes);
        return path;
    }

    void add(const QString& path)
    {
        answerNextWindow("QFileDialog", [path](QWidget* w) {
            auto* d = qobject_cast<QFileDialog*>(w);
            d->selectFile(path);
            static_cast<QDialog*>(d)->accept();
        });
        dialog->pathField()->actions().first()->trigger();
        dialog->addButton()->click();
    }

    QTemporaryDir dir;
    tavro_ctx_t ctx{};
    TavroDeviceWidget* page = nullptr;
    ResourceAddDialog* dialog = nullptr;
    std::vector<Added> added;
};

TEST_F(AddRecord, IdIsDigestBytesFourToElevenInLowercaseHex)
{
    QString path = file("a.png", 5000);
    dialog->typeBox()->setCurrentIndex(2);
    dialog->protectedBox()->setChecked(true);
    add(path);
    ASSERT_EQ(added.size(), 1u);
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QByteArray bytes = f.readAll();
    QByteArray digest = QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
    EXPECT_EQ(added[0].id, digest.mid(4, 8).toHex().toStdString());
    EXPECT_EQ(added[0].id.size(), 16u);
    EXPECT_EQ(added[0].type, 3);
    EXPECT_EQ(added[0].sub_type, 3);
    EXPECT_EQ(added[0].flags, 1u);
    EXPECT_EQ(added[0].size, 5000u);
    EXPECT_EQ(added[0].data, bytes);
    EXPECT_EQ(dialog->statusLabel()->text(), QStringLiteral("add success\n"));
    EXPECT_FALSE(dialog->addButton()->isEnabled());
    fake_sdk::finish_all(0);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(dialog->statusLabel()->text(), QStringLiteral("exec return 0"));
    EXPECT_TRUE(dialog->addButton()->isEnabled());
}

TEST_F(AddRecord, TwoMebibytesAreSentOneByteMoreIsRefused)
{
    add(file("over.png", 0x200001));
    EXPECT_TRUE(added.empty());
    EXPECT_EQ(dialog->statusLabel()->text(),
              QStringLiteral("file len [2097153] too long max size-->2M \n"));
    EXPECT_EQ(fake_sdk::live_records(), 1) << "only the page's information record";

    add(file("exact.png", 0x200000));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].size, 0x200000u);
    EXPECT_EQ(added[0].data.size(), 0x200000);
    EXPECT_EQ(added[0].flags, 0u);
}

TEST_F(AddRecord, EmptyFileIsSentEmpty)
{
    add(file("empty.png", 0));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].size, 0u);
}

TEST_F(AddRecord, RefusedSubmissionShowsTheResult)
{
    fake_sdk::state().submit_result = TAVRO_ERR_ARG;
    add(file("a.png", 10));
    EXPECT_EQ(dialog->statusLabel()->text(), QString("add error,ret-->%1").arg(TAVRO_ERR_ARG));
    EXPECT_TRUE(dialog->addButton()->isEnabled());
    EXPECT_EQ(fake_sdk::live_records(), 1);
}

} // namespace
