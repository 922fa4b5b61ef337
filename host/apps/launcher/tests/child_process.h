#pragma once

// Child processes of the launcher's tests: started in a folder of their own with an
// environment of the test's, waited for by what they print.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// Generous: a wait ends as soon as its condition holds, and the machine may be busy.
constexpr int kChildWaitMs = 60000;

class ChildProcess {
  public:
    ChildProcess(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                 const QString& workingDirectory = QString());
    ~ChildProcess();

    // Waits until standard output holds `count` lines equal to `line`.
    bool waitForLine(const QByteArray& line, int count = 1, int ms = kChildWaitMs);
    // Waits for the end; false when the process is still running or crashed.
    bool finish(int ms = kChildWaitMs);
    int lineCount(const QByteArray& line);

    // Also once the process has ended.
    qint64 pid() const;
    int exitCode() const;
    QByteArray out();
    QByteArray err();

  private:
    void collect();

    QProcess m_process;
    qint64 m_pid = 0;
    QByteArray m_out;
    QByteArray m_err;
};

// The test's environment with the runtime directory of the single-instance guard in `dir`, so
// that no run meets another run's instances.
QProcessEnvironment childEnvironment(const QString& runtimeDir);

// Copies a program into `dir` under its own file name and returns the copy's path.
QString copyProgram(const QString& program, const QString& dir);
