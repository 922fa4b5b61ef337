// The settings stand-in: its window shows the serial number it was given,
// and the program records its arguments in its working directory.
#include "gui_test_support.h"
#include "tavro_setting_window.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

namespace {

TEST(TavroSetting, WindowShowsTheSerialNumber)
{
    TavroSettingWindow window({"VT0001"});
    EXPECT_EQ(window.serialNumber(), "VT0001");
    window.show();
    EXPECT_FALSE(tavroSaveScreenshot(&window, "tavro_setting").isEmpty());
    // With no argument the placeholder must appear, since the constructor may not call first() on
    // an empty list.
    TavroSettingWindow none({});
    EXPECT_EQ(none.serialNumber(), "(none given)");
}

TEST(TavroSetting, ProgramRecordsItsArguments)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QString file = dir.filePath("tavro_setting_args.txt");
    struct Case {
        QStringList arguments;
        QByteArray recorded;
    } cases[] = {
        {{"VT0001"}, "\tVT0001\n"},
        {{"VT %2 é", "extra"}, "\tVT %2 \xc3\xa9\textra\n"},
    };
    for (const Case& c : cases) {
        // The program appends, so a line left by the previous case would spoil the exact
        // comparison below.
        QFile::remove(file);
        QProcess program;
        // The program opens its record by a relative name, so this decides where the file lands.
        program.setWorkingDirectory(dir.path());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        program.setProcessEnvironment(env);
        program.start(TAVRO_SETTING_PATH, c.arguments);
        ASSERT_TRUE(program.waitForStarted(10000));
        QByteArray line;
        QElapsedTimer clock;
        clock.start();
        // waitForStarted only tells that the process exists, not that it has written yet. The file
        // can also exist but still be empty between the program's open and write, so an empty read
        // is tried again.
        while (line.isEmpty() && clock.elapsed() < 20000) {
            QFile f(file);
            if (f.open(QIODevice::ReadOnly)) {
                line = f.readAll();
            }
            if (line.isEmpty()) {
                QThread::msleep(20);
            }
        }
        // The id must be read while the program runs, because QProcess reports 0 once it has
        // ended.
        EXPECT_EQ(line, QByteArray::number(program.processId()) + c.recorded);
        // It keeps its window open until it is closed.
        EXPECT_EQ(program.state(), QProcess::Running);
        program.terminate();
        EXPECT_TRUE(program.waitForFinished(10000));
    }
}

} // namespace
