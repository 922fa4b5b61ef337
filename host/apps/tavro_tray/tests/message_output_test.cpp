#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct ProbeRun {
    qint64 pid = 0;
    int exit_code = -1;
    QProcess::ExitStatus exit_status = QProcess::NormalExit;
    QByteArray err;
};

ProbeRun runProbe(const QString& dir, int level, const char* scenario)
{
    QProcess probe;
    probe.setProgram(QString::fromUtf8(PROBE_PATH));
    probe.setArguments({dir, QString::number(level), QString::fromLatin1(scenario)});
    probe.start();
    ProbeRun run;
    EXPECT_TRUE(probe.waitForStarted(30000));
    run.pid = probe.processId();
    EXPECT_TRUE(probe.waitForFinished(120000));
    run.exit_code = probe.exitCode();
    run.exit_status = probe.exitStatus();
    run.err = probe.readAllStandardError();
    return run;
}

QByteArray logOf(const QString& dir, qint64 pid)
{
    QFile file(QString("%1/logs/%2_log.txt").arg(dir).arg(pid));
    if (!file.open(QIODevice::ReadOnly)) {
        return QByteArray();
    }
    return file.readAll();
}

QList<QByteArray> fileLines(const QByteArray& log)
{
    QList<QByteArray> lines = log.split('\n');
    EXPECT_TRUE(lines.last().isEmpty()) << "the file ends inside a line";
    lines.removeLast();
    return lines;
}

// "<letter> yyyy-MM-dd hh:mm:ss <file> <line> <text> \r"
void expectFileLine(const QByteArray& line, const QString& head, const QString& tail)
{
    const QRegularExpression shape("^" + QRegularExpression::escape(head) +
                                   " \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d " +
                                   QRegularExpression::escape(tail) + " \r$");
    EXPECT_TRUE(shape.match(QString::fromUtf8(line)).hasMatch()) << line.toStdString();
}

class MessageOutput : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        ASSERT_TRUE(QDir(m_dir.path()).mkdir("logs"));
    }
    QString dir() const
    {
        return m_dir.path();
    }

    QTemporaryDir m_dir;
};

TEST_F(MessageOutput, PrintsEveryTypeAndFilesThoseAtTheDefaultThreshold)
{
    const ProbeRun run = runProbe(dir(), 3, "types");
    ASSERT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err.toStdString(),
              "Dsrc/tray/probe.cpp:42]:debug text\n"
              "Isrc/tray/probe.cpp:43]:info text\n"
              "\033[33mWsrc/tray/probe.cpp:44:void probe()]:warning 50%\033[0m\n"
              "\033[33mCsrc/tray/probe.cpp:45]:critical %1 text\033[0m\n");
    const QList<QByteArray> lines = fileLines(logOf(dir(), run.pid));
    ASSERT_EQ(lines.size(), 2);
    expectFileLine(lines[0], "W", "probe.cpp 44 warning 50%");
    expectFileLine(lines[1], "C", "probe.cpp 45 critical %1 text");
}

TEST_F(MessageOutput, ThresholdsChooseTheFiledTypes)
{
    struct Case {
        int level;
        QStringList letters;
    };
    const Case cases[] = {
        {4, {}},
        {3, {"W", "C"}},
        {2, {"D", "W", "C"}},
        {1, {"D", "I", "W", "C"}},
        {0, {"D", "I", "W", "C"}},
    };
    for (const Case& c : cases) {
        const ProbeRun run = runProbe(dir(), c.level, "types");
        ASSERT_EQ(run.exit_code, 0);
        QStringList letters;
        for (const QByteArray& line : fileLines(logOf(dir(), run.pid))) {
            letters << QString::fromUtf8(line.left(1));
        }
        EXPECT_EQ(letters, c.letters) << "g_level " << c.level;
    }
}

TEST_F(MessageOutput, AnOtherTypeIsFiledWithAnEmptyLetterOnlyAtThresholdZero)
{
    for (int level : {1, 0, -1}) {
        const ProbeRun run = runProbe(dir(), level, "other");
        ASSERT_EQ(run.exit_code, 0);
        EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
        const QList<QByteArray> lines = fileLines(logOf(dir(), run.pid));
        if (level > 0) {
            EXPECT_TRUE(lines.isEmpty());
        } else {
            ASSERT_EQ(lines.size(), 1);
            expectFileLine(lines[0], "", "probe.cpp 7 other type");
        }
    }
}

TEST_F(MessageOutput, AMessageWithoutContextHasAnEmptyFileAndLineZero)
{
    const ProbeRun run = runProbe(dir(), 3, "nocontext");
    ASSERT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err.toStdString(), "\033[33mW:0:]:no context\033[0m\n");
    const QList<QByteArray> lines = fileLines(logOf(dir(), run.pid));
    ASSERT_EQ(lines.size(), 1);
    expectFileLine(lines[0], "W", " 0 no context");
}

TEST_F(MessageOutput, WithoutALogsFolderOnlyStandardErrorGetsTheLine)
{
    ASSERT_TRUE(QDir(dir()).rmdir("logs"));
    const ProbeRun run = runProbe(dir(), 3, "nocontext");
    ASSERT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err.toStdString(), "\033[33mW:0:]:no context\033[0m\n");
    EXPECT_TRUE(QDir(dir()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
}

TEST_F(MessageOutput, TwoProcessesWriteTwoFiles)
{
    const ProbeRun first = runProbe(dir(), 3, "nocontext");
    const ProbeRun second = runProbe(dir(), 3, "types");
    ASSERT_NE(first.pid, second.pid);
    EXPECT_EQ(fileLines(logOf(dir(), first.pid)).size(), 1);
    EXPECT_EQ(fileLines(logOf(dir(), second.pid)).size(), 2);
    EXPECT_EQ(QDir(dir() + "/logs").entryList(QDir::Files).size(), 2);
}

TEST_F(MessageOutput, EightThreadsNeverBreakALine)
{
    const ProbeRun run = runProbe(dir(), 3, "threads");
    ASSERT_EQ(run.exit_code, 0);
    const QList<QByteArray> lines = fileLines(logOf(dir(), run.pid));
    ASSERT_EQ(lines.size(), 8 * 200);
    QSet<QByteArray> seen;
    const QRegularExpression shape(
        "^W \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d probe\\.cpp (10\\d) "
        "(thread (\\d) message (\\d+)) with a longer text to cross buffer sizes \r$");
    for (const QByteArray& line : lines) {
        const QRegularExpressionMatch match = shape.match(QString::fromUtf8(line));
        ASSERT_TRUE(match.hasMatch()) << line.toStdString();
        EXPECT_EQ(match.captured(1).toInt() - 100, match.captured(3).toInt());
        seen.insert(match.captured(2).toUtf8());
    }
    EXPECT_EQ(seen.size(), 8 * 200);
    EXPECT_EQ(run.err.count('\n'), 8 * 200);
}

TEST_F(MessageOutput, AFatalMessageIsPrintedAndFiledBeforeTheAbort)
{
    const ProbeRun run = runProbe(dir(), 3, "fatal");
    EXPECT_EQ(run.exit_status, QProcess::CrashExit);
    EXPECT_TRUE(run.err.startsWith("\033[33mFprobe.cpp:9]:fatal text\033[0m\n"))
        << run.err.toStdString();
    const QList<QByteArray> lines = fileLines(logOf(dir(), run.pid));
    ASSERT_EQ(lines.size(), 1);
    expectFileLine(lines[0], "F", "probe.cpp 9 fatal text");
}

} // namespace
