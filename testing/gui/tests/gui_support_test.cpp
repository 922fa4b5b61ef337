/*
 * Checks the widget test helpers against real modal boxes on the offscreen platform. Each modal
 * test hands over a trigger, and the helper's timer presses a button or rejects the dialog from
 * inside exec(), so the test sees both the returned text and the result of exec(). The remaining
 * tests cover the platform, the screenshot folder and the translation built into the program.
 */
#include "gui_test_support.h"

#include <QApplication>
#include <QFileInfo>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <QTranslator>

#include <gtest/gtest.h>

TEST(GuiSupport, RunsOnTheOffscreenScreen)
{
    EXPECT_EQ(QGuiApplication::platformName(), "offscreen");
    ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
    EXPECT_EQ(QGuiApplication::primaryScreen()->size(), QSize(800, 600));
}

TEST(GuiSupport, AnswersABoxRunInsideTheTrigger)
{
    int result = -1;
    const QString text = tavroAnswerNextModal(
        [&] {
            QMessageBox box(QMessageBox::Question, "title", "Delete it?",
                            QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
            result = box.exec();
        },
        QMessageBox::Yes);
    EXPECT_EQ(text, "Delete it?");
    EXPECT_EQ(result, QMessageBox::Yes);
}

TEST(GuiSupport, AnswersABoxOpenedLaterWithItsEscapeButton)
{
    // A value that none of the dialogs returns, so an exec() that never finished shows.
    int result = -1;
    const QString text = tavroAnswerNextModal([&] {
        // The trigger returns before the box exists; the box opens while the helper runs the event
        // loop. The captured result is still alive then, as the helper waits for the answer.
        QTimer::singleShot(50, [&] {
            QMessageBox box(QMessageBox::Warning, "title", "DeviceOffline",
                            QMessageBox::Ok | QMessageBox::Cancel);
            result = box.exec();
        });
    });
    EXPECT_EQ(text, "DeviceOffline");
    // No escape button is set on the box, so the helper takes Cancel, the one with the reject
    // role.
    EXPECT_EQ(result, QMessageBox::Cancel);
}

TEST(GuiSupport, RejectsAModalDialogAndGivesItsTitle)
{
    int result = -1;
    const QString text = tavroAnswerNextModal([&] {
        QDialog dialog;
        dialog.setWindowTitle("busy");
        result = dialog.exec();
    });
    EXPECT_EQ(text, "busy");
    EXPECT_EQ(result, QDialog::Rejected);
}

TEST(GuiSupport, GivesANullTextWhenNoBoxOpens)
{
    EXPECT_TRUE(tavroAnswerNextModal([] {}, QMessageBox::Ok, 100).isNull());
}

TEST(GuiSupport, SavesAScreenshotIntoTheBuildTree)
{
    QLabel label("screenshot");
    label.resize(120, 40);
    const QString path = tavroSaveScreenshot(&label, "gui_support_label");
    ASSERT_FALSE(path.isEmpty());
    EXPECT_EQ(QFileInfo(path).absolutePath(), QFileInfo(tavroScreenshotDir()).absoluteFilePath());
    EXPECT_EQ(QImage(path).size(), QSize(120, 40));
}

TEST(GuiSupport, EmbedsTheCompiledTranslation)
{
    QTranslator translator;
    ASSERT_TRUE(translator.load(":/tavro_gui_support_test.qm"));
    EXPECT_EQ(translator.translate("GuiSupportTest", "Cancel"), QString::fromUtf8("取消"));
    // A text without an entry gives an empty string, not the source text.
    EXPECT_TRUE(translator.translate("GuiSupportTest", "Close").isEmpty());
}
