/*
 * Runs one child program for a test and gathers what it prints. collect() moves the bytes QProcess
 * has buffered into m_out and m_err, so text once read stays available for later counts and for
 * out() and err(). No event loop is needed: the waitFor calls drive the process while they block.
 */
#include "child_process.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

ChildProcess::ChildProcess(const QString& program, const QStringList& args,
                           const QProcessEnvironment& env, const QString& workingDirectory)
{
    m_process.setProcessEnvironment(env);
    if (!workingDirectory.isEmpty()) {
        m_process.setWorkingDirectory(workingDirectory);
    }
    m_process.start(program, args);
    m_process.waitForStarted(kChildWaitMs);
    // Kept because QProcess reports 0 once the child has ended, while tests need the number
    // afterwards to find its log file.
    m_pid = m_process.processId();
}

ChildProcess::~ChildProcess()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(kChildWaitMs);
    }
}

void ChildProcess::collect()
{
    m_out += m_process.readAllStandardOutput();
    m_err += m_process.readAllStandardError();
}

int ChildProcess::lineCount(const QByteArray& line)
{
    collect();
    int n = 0;
    // The piece after the last line break counts too: "a\nb" holds one "a" and one "b".
    for (const QByteArray& l : m_out.split('\n')) {
        n += l == line ? 1 : 0;
    }
    return n;
}

bool ChildProcess::waitForLine(const QByteArray& line, int count, int ms)
{
    QElapsedTimer clock;
    clock.start();
    while (lineCount(line) < count) {
        if (clock.elapsed() >= ms) {
            return false;
        }
        // An ended child prints nothing more, so one last count decides.
        if (m_process.state() == QProcess::NotRunning) {
            return lineCount(line) >= count;
        }
        // Short slices, so that the time limit is checked even when the child stays silent.
        m_process.waitForReadyRead(100);
    }
    return true;
}

bool ChildProcess::finish(int ms)
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.waitForFinished(ms);
    }
    collect();
    return m_process.state() == QProcess::NotRunning &&
           m_process.exitStatus() == QProcess::NormalExit;
}

qint64 ChildProcess::pid() const
{
    return m_pid;
}

int ChildProcess::exitCode() const
{
    return m_process.exitCode();
}

QByteArray ChildProcess::out()
{
    collect();
    return m_out;
}

QByteArray ChildProcess::err()
{
    collect();
    return m_err;
}

QProcessEnvironment childEnvironment(const QString& runtimeDir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

QString copyProgram(const QString& program, const QString& dir)
{
    const QString copy = QDir(dir).filePath(QFileInfo(program).fileName());
    // QFile::copy() refuses to overwrite, so an earlier copy has to go first.
    QFile::remove(copy);
    if (!QFile::copy(program, copy)) {
        return QString();
    }
    return copy;
}
