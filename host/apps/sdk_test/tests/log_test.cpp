// WymMessageOutput in a child process: the standard-error formats, the
// daily file's name and lines, no file without a logs folder, and whole
// lines from eight threads.

#include <QDate>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Second half of the daily file's name. It has to equal the file name of the probe program, from
// which the application name comes.
const char* kName = "tavro_test_log_probe";

// The two dates bracket the run, because a probe that runs over midnight can write to two daily
// files.
struct ProbeRun {
    qint64 pid = 0;
    int exit_code = -1;
    QByteArray err;
    QDate first_day;
    QDate last_day;
};

ProbeRun runProbe(const QString& dir, const char* scenario)
{
    ProbeRun run;
    run.first_day = QDate::currentDate();
    QProcess probe;
    probe.setProgram(QString::fromUtf8(PROBE_PATH));
    probe.setArguments({dir, QString::fromLatin1(scenario)});
    probe.start();
    // Non-fatal checks, since gtest's fatal ones cannot be used in a function that returns a
    // value. If the start fails, exit_code and the tests' own assertion on it stop the test.
    EXPECT_TRUE(probe.waitForStarted(30000));
    // Must be read before the wait for the end: QProcess reports 0 once the program is no longer
    // running.
    run.pid = probe.processId();
    EXPECT_TRUE(probe.waitForFinished(120000));
    run.exit_code = probe.exitCode();
    run.err = probe.readAllStandardError();
    run.last_day = QDate::currentDate();
    return run;
}

// The lines of the day's file, each without its CR LF; the file must end
// with one.
QList<QByteArray> fileLines(const QString& dir, const ProbeRun& run)
{
    QByteArray all;
    for (const QDate& day : {run.first_day, run.last_day}) {
        QFile file(QString("%1/logs/%2_%3.txt")
                       .arg(dir, day.toString("yyyy-MM-dd"), QString::fromLatin1(kName)));
        if (file.open(QIODevice::ReadOnly)) {
            all += file.readAll();
        }
        // With both dates equal, a second pass would read the same file again and double every
        // line.
        if (run.first_day == run.last_day) {
            break;
        }
    }
    EXPECT_TRUE(all.endsWith("\r\n"));
    QList<QByteArray> lines = all.split('\n');
    // The text after the last line feed is an empty piece, not a line: "a\r\nb\r\n" splits into
    // three parts, of which two are lines.
    lines.removeLast();
    for (QByteArray& l : lines) {
        EXPECT_TRUE(l.endsWith('\r')) << l.toStdString();
        l.chop(1);
    }
    return lines;
}

// "<letter> <pid in 4> <14 digits> <line in 4> <text>  "
void expectLine(const QByteArray& line, char letter, qint64 pid, int source_line,
                const QString& text)
{
    // Four is a minimum width, padded on the left: process 57 becomes "  57", while 12345 keeps
    // its five digits. The source line below follows the same rule.
    const QString head = QString("%1 %2").arg(QChar(letter)).arg(pid, 4);
    // The parts are joined with + and escaped, so a text that itself holds "%1" or "%2" is matched
    // literally instead of being filled in.
    const QRegularExpression shape("^" + QRegularExpression::escape(head) + " \\d{14} " +
                                   QRegularExpression::escape(QString("%1").arg(source_line, 4)) +
                                   " " + QRegularExpression::escape(text) + "  $");
    EXPECT_TRUE(shape.match(QString::fromUtf8(line)).hasMatch())
        << '[' << line.toStdString() << ']';
}

class LogHandler : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
    }
    QString path() const
    {
        return dir.path();
    }
    QTemporaryDir dir;
};

TEST_F(LogHandler, StandardErrorAndTheDailyFile)
{
    ASSERT_TRUE(QDir(path()).mkdir("logs"));
    const ProbeRun run = runProbe(path(), "formats");
    ASSERT_EQ(run.exit_code, 0);
    // Standard error keeps the first message's leading spaces and line feed, while the file gets
    // it trimmed. The source path is cut to its file name. Of the two warnings, the one without a
    // function still has the colon for it; the critical and info lines have no function part.
    EXPECT_EQ(run.err.toStdString(), "D :0]:  own debug\n\n"
                                     "\033[33mW tavro_widget.cpp:42:void f()]:warn 5\033[0m\n"
                                     "\033[33mW a.cpp:7:]:no function\033[0m\n"
                                     "\033[33mC b.cpp:12345]:crit\033[0m\n"
                                     "I c.cpp:9]:100% %1 %2 kept\n");
    const QList<QByteArray> lines = fileLines(path(), run);
    ASSERT_EQ(lines.size(), 5);
    expectLine(lines[0], 'D', run.pid, 0, "own debug");
    expectLine(lines[1], 'W', run.pid, 42, "warn 5");
    expectLine(lines[2], 'W', run.pid, 7, "no function");
    expectLine(lines[3], 'C', run.pid, 12345, "crit");
    expectLine(lines[4], 'I', run.pid, 9, "100% %1 %2 kept");
}

// The messages still reach standard error, and the empty directory shows that the handler does not
// create the folder itself.
TEST_F(LogHandler, WithoutALogsFolderNothingIsWritten)
{
    const ProbeRun run = runProbe(path(), "formats");
    ASSERT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.err.contains("crit"));
    EXPECT_EQ(QDir(path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

TEST_F(LogHandler, EightThreadsGiveEightThousandWholeLines)
{
    ASSERT_TRUE(QDir(path()).mkdir("logs"));
    const ProbeRun run = runProbe(path(), "threads");
    ASSERT_EQ(run.exit_code, 0);
    const QList<QByteArray> lines = fileLines(path(), run);
    ASSERT_EQ(lines.size(), 8000);
    // Anchored at both ends, so two messages mixed into one line fail to match. The captures are
    // the thread and message numbers.
    const QRegularExpression shape(
        QString("^D %1 \\d{14} +\\d+ thread (\\d) message (\\d+)  $").arg(run.pid, 4));
    QSet<QString> seen;
    for (const QByteArray& l : lines) {
        const auto m = shape.match(QString::fromUtf8(l));
        ASSERT_TRUE(m.hasMatch()) << '[' << l.toStdString() << ']';
        seen.insert(m.captured(1) + "/" + m.captured(2));
    }
    // Eight threads with 1000 messages each: 8000 lines giving 8000 different pairs such as "3/17"
    // means that none was lost or written twice.
    EXPECT_EQ(seen.size(), 8000);
    // Standard error gets whole lines too.
    const QList<QByteArray> err = run.err.split('\n');
    // One more than the messages, for the empty piece after the final line feed; mid(0, 8000)
    // leaves it out of the loop.
    EXPECT_EQ(err.size(), 8001);
    for (const QByteArray& l : err.mid(0, 8000)) {
        ASSERT_TRUE(l.contains(" message ") && l.startsWith("D ")) << l.toStdString();
    }
}

} // namespace
