// One instance per user and program path: the guard of the launcher, driven through a small
// program that is nothing but an instance of it.

#include "child_process.h"
#include "single_application.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <signal.h>

namespace {

// Gives each test its own runtime folder and its own copy of the probe program, so instances from
// different tests share neither lock nor socket.
class SingleApplicationTest : public ::testing::Test {
  protected:
    // A failed ASSERT here keeps the test body from running. The environment is built before the
    // first start(), since each child receives m_env.
    void SetUp() override
    {
        ASSERT_TRUE(m_runtime.isValid());
        ASSERT_TRUE(m_root.isValid());
        m_env = childEnvironment(m_runtime.path());
        m_probe = probeIn(QStringLiteral("a"));
        ASSERT_FALSE(m_probe.isEmpty());
        // singleInstanceBase() in this process must see the children's runtime directory.
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toUtf8());
    }

    // The folder becomes part of the program's path, and the path is what separates instances: "a"
    // and "b" under m_root give two independent ones. SetUp() takes an empty result as a failed
    // copy.
    QString probeIn(const QString& folder)
    {
        const QString dir = m_root.filePath(folder);
        QDir().mkpath(dir);
        return copyProgram(QStringLiteral(SINGLE_INSTANCE_PROBE), dir);
    }

    // The first ends after `quitAfter` later starts (0: never).
    std::unique_ptr<ChildProcess> start(const QString& probe, int quitAfter = 0,
                                        int timeout = 20000)
    {
        // The probe takes the timeout first and the count second, the reverse of start()'s
        // parameters: start(m_probe, 1, 300) runs it with "300" and "1".
        return std::make_unique<ChildProcess>(
            probe, QStringList{QString::number(timeout), QString::number(quitAfter)}, m_env);
    }

    // A later start: reaches the first, says "secondary" and ends with 0.
    void expectSecondary(const QString& probe)
    {
        // The first must already have said "primary". Otherwise this start could win the election
        // itself and, with a count of 0, never end.
        auto later = start(probe);
        ASSERT_TRUE(later->finish());
        EXPECT_EQ(later->exitCode(), 0);
        EXPECT_EQ(later->out(), QByteArray("secondary\n")) << later->err().constData();
    }

    // Both folders are removed with the fixture, which is after the test body's local ChildProcess
    // objects are destroyed.
    QTemporaryDir m_runtime;
    QTemporaryDir m_root;
    QProcessEnvironment m_env;
    QString m_probe;
};

TEST_F(SingleApplicationTest, LaterStartsNotifyTheFirstAndEndWithZero)
{
    auto first = start(m_probe, 2);
    ASSERT_TRUE(first->waitForLine("primary"));
    expectSecondary(m_probe);
    // Waiting for the first notice before the second start shows that notices are handled one by
    // one, not merely at the end.
    ASSERT_TRUE(first->waitForLine("started"));
    expectSecondary(m_probe);
    ASSERT_TRUE(first->finish());
    EXPECT_EQ(first->exitCode(), 0);
    EXPECT_EQ(first->out(), QByteArray("primary\nstarted\nstarted\n"));
}

TEST_F(SingleApplicationTest, CopiesInTwoFoldersDoNotMeet)
{
    const QString other = probeIn(QStringLiteral("b"));
    auto a = start(m_probe, 1);
    auto b = start(other, 1);
    ASSERT_TRUE(a->waitForLine("primary"));
    ASSERT_TRUE(b->waitForLine("primary"));

    expectSecondary(m_probe);
    ASSERT_TRUE(a->finish());
    EXPECT_EQ(a->out(), QByteArray("primary\nstarted\n"));
    // Checked once a has ended, so a notice for a that also reached b would have to show up here.
    EXPECT_EQ(b->lineCount("started"), 0);

    expectSecondary(other);
    ASSERT_TRUE(b->finish());
    EXPECT_EQ(b->out(), QByteArray("primary\nstarted\n"));
}

TEST_F(SingleApplicationTest, AKilledFirstIsReplacedByTheNextStart)
{
    auto first = start(m_probe);
    ASSERT_TRUE(first->waitForLine("primary"));
    ::kill(pid_t(first->pid()), SIGKILL);
    // Waits for the killed process to be gone, so that the next start meets only what it left
    // behind.
    first->finish();

    // Its lock and socket file are left behind.
    auto next = start(m_probe, 1);
    ASSERT_TRUE(next->waitForLine("primary")) << next->err().constData();
    expectSecondary(m_probe);
    ASSERT_TRUE(next->finish());
    EXPECT_EQ(next->out(), QByteArray("primary\nstarted\n"));
}

TEST_F(SingleApplicationTest, StartsAtOnceElectOneFirst)
{
    const int n = 6;
    std::vector<std::unique_ptr<ChildProcess>> all;
    for (int i = 0; i < n; ++i) {
        // Nobody knows beforehand which start wins, so all get the same count. With n = 6 the
        // winner ends after 5 notices, and the other five ignore theirs.
        all.push_back(start(m_probe, n - 1));
    }
    int primaries = 0;
    for (auto& p : all) {
        // Waiting in start order can't hang on the winner: all six are already running, so its 5
        // notices don't depend on this loop.
        ASSERT_TRUE(p->finish()) << p->err().constData();
        EXPECT_EQ(p->exitCode(), 0);
        const QByteArray out = p->out();
        if (out.startsWith("primary\n")) {
            ++primaries;
            EXPECT_EQ(p->lineCount("started"), n - 1);
        } else {
            EXPECT_EQ(out, QByteArray("secondary\n"));
        }
    }
    EXPECT_EQ(primaries, 1);
}

TEST_F(SingleApplicationTest, AStoppedFirstGetsTheNoticeWhenItResumes)
{
    auto first = start(m_probe, 1);
    ASSERT_TRUE(first->waitForLine("primary"));
    ::kill(pid_t(first->pid()), SIGSTOP);
    // The later start must end with 0 while the first can't run, so it may not wait for an answer.
    // The notice stays queued in the socket until SIGCONT.
    expectSecondary(m_probe);
    EXPECT_EQ(first->lineCount("started"), 0);
    ::kill(pid_t(first->pid()), SIGCONT);
    ASSERT_TRUE(first->finish());
    EXPECT_EQ(first->out(), QByteArray("primary\nstarted\n"));
}

TEST_F(SingleApplicationTest, PeersThatDoNotIntroduceThemselvesAreDropped)
{
    auto first = start(m_probe, 1);
    ASSERT_TRUE(first->waitForLine("primary"));
    // The path is made canonical so that the base name matches the child's even if the temporary
    // folder is reached through a symbolic link.
    const QString socketPath =
        singleInstanceBase(QFileInfo(m_probe).canonicalFilePath()) + QStringLiteral(".sock");

    QLocalSocket stranger;
    stranger.connectToServer(socketPath);
    ASSERT_TRUE(stranger.waitForConnected(kChildWaitMs));
    stranger.write(QByteArray(64, 'x'));
    ASSERT_TRUE(stranger.waitForBytesWritten(kChildWaitMs));
    // The drop may already have been noticed during the write, and waitForDisconnected() returns
    // false on a socket that is no longer connected. Hence the state is tested first.
    ASSERT_TRUE(stranger.state() == QLocalSocket::UnconnectedState ||
                stranger.waitForDisconnected(kChildWaitMs));

    // One that says nothing stays connected meanwhile and blocks no one.
    QLocalSocket silent;
    silent.connectToServer(socketPath);
    ASSERT_TRUE(silent.waitForConnected(kChildWaitMs));

    expectSecondary(m_probe);
    ASSERT_TRUE(first->finish());
    EXPECT_EQ(first->out(), QByteArray("primary\nstarted\n"));
    EXPECT_TRUE(first->err().contains("dropped a peer that did not introduce itself"));
}

TEST_F(SingleApplicationTest, APeerThatSaysNothingIsDroppedAfterTheTimeout)
{
    // The timeout is cut to 300 ms here. The count stays 1, so a silent peer counted as a start
    // would end the first too early.
    auto first = start(m_probe, 1, 300);
    ASSERT_TRUE(first->waitForLine("primary"));
    QLocalSocket silent;
    silent.connectToServer(singleInstanceBase(QFileInfo(m_probe).canonicalFilePath()) +
                           QStringLiteral(".sock"));
    ASSERT_TRUE(silent.waitForConnected(kChildWaitMs));
    EXPECT_TRUE(silent.waitForDisconnected(kChildWaitMs));
    expectSecondary(m_probe);
    ASSERT_TRUE(first->finish());
    EXPECT_EQ(first->out(), QByteArray("primary\nstarted\n"));
    EXPECT_TRUE(first->err().contains("dropped a peer that left or timed out"));
}

TEST_F(SingleApplicationTest, ALaterStartWaitsForAFirstThatIsNotListeningYet)
{
    const QString base = singleInstanceBase(QFileInfo(m_probe).canonicalFilePath());
    QLockFile lock(base + QStringLiteral(".lock"));
    // The test plays the first instance itself. The lock must be held before the later start runs,
    // or that one would become the first.
    ASSERT_TRUE(lock.tryLock(0));

    auto later = start(m_probe);
    // The later start finds the lock held and no socket: it keeps trying.
    QThread::msleep(300);
    QLocalServer server;
    ASSERT_TRUE(server.listen(base + QStringLiteral(".sock")));
    ASSERT_TRUE(server.waitForNewConnection(kChildWaitMs));
    QLocalSocket* peer = server.nextPendingConnection();
    ASSERT_NE(peer, nullptr);
    QByteArray said;
    // The greeting is 23 bytes with its newline and may arrive in pieces. Bytes already buffered
    // are taken before waiting, and a timeout or a disconnect ends the loop with what has come.
    while (said.size() < 23 &&
           (peer->bytesAvailable() > 0 || peer->waitForReadyRead(kChildWaitMs))) {
        said += peer->readAll();
    }
    EXPECT_EQ(said, QByteArray("tavro instance started\n"));
    ASSERT_TRUE(later->finish());
    EXPECT_EQ(later->exitCode(), 0);
    EXPECT_EQ(later->out(), QByteArray("secondary\n"));
}

} // namespace
