#include "single_application.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <unistd.h>

namespace {

// What a later start says on the socket; a peer that says anything else is dropped.
const char kGreeting[] = "tavro instance started\n";
const int kGreetingSize = int(sizeof(kGreeting)) - 1;

// Pause between two attempts to reach a first instance that holds the lock but is not
// listening yet.
const unsigned long kRetryMs = 20;

int remainingMs(const QElapsedTimer& clock, int timeout)
{
    return int(qMax<qint64>(1, timeout - clock.elapsed()));
}

} // namespace

QString singleInstanceBase(const QString& programPath)
{
    // The runtime directory belongs to the user alone (Qt refuses one with other rights), so
    // no other user can plant a lock or a socket under these names.
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (dir.isEmpty()) {
        return QString();
    }
    QCryptographicHash hash(QCryptographicHash::Sha1);
    hash.addData(QByteArray::number(qulonglong(getuid())));
    hash.addData("/", 1);
    hash.addData(programPath.toUtf8());
    return dir + QStringLiteral("/single-") + QString::fromLatin1(hash.result().toHex());
}

SingleApplication::SingleApplication(int& argc, char** argv, int timeout)
    : QApplication(argc, argv), m_timeout(timeout)
{
    const QString base = singleInstanceBase(applicationFilePath());
    if (base.isEmpty()) {
        qWarning("no runtime directory, running without the single-instance guard");
        return;
    }
    auto lock = std::make_unique<QLockFile>(base + QStringLiteral(".lock"));
    // A lock is stale only when its owner has died, however old it is.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
        m_lock = std::move(lock);
        becomePrimary(base);
        return;
    }
    if (lock->error() != QLockFile::LockFailedError) {
        qWarning("lock file %s.lock: error %d, running without the single-instance guard",
                 qUtf8Printable(base), int(lock->error()));
        return;
    }
    m_primary = false;
    notifyPrimary(base);
}

SingleApplication::~SingleApplication()
{
    // The socket goes before the lock: a start that takes the lock next must not lose the
    // socket it creates to this one's removal.
    delete m_server;
    m_server = nullptr;
    m_lock.reset();
}

bool SingleApplication::isPrimary() const
{
    return m_primary;
}

void SingleApplication::becomePrimary(const QString& base)
{
    const QString path = base + QStringLiteral(".sock");
    // Holding the lock, a socket file left there is one of a dead instance.
    QLocalServer::removeServer(path);
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, SIGNAL(newConnection()), this, SLOT(slotNewConnection()));
    if (!m_server->listen(path)) {
        qWarning("single instance: cannot listen on %s: %s", qUtf8Printable(path),
                 qUtf8Printable(m_server->errorString()));
    }
}

void SingleApplication::notifyPrimary(const QString& base)
{
    const QString path = base + QStringLiteral(".sock");
    QElapsedTimer clock;
    clock.start();
    QLocalSocket socket;
    for (;;) {
        socket.connectToServer(path);
        if (socket.waitForConnected(remainingMs(clock, m_timeout))) {
            break;
        }
        socket.abort();
        if (clock.elapsed() >= m_timeout) {
            qWarning("single instance: the running instance does not answer on %s",
                     qUtf8Printable(path));
            return;
        }
        // The first instance holds the lock but is not listening yet.
        QThread::msleep(kRetryMs);
    }
    socket.write(kGreeting, kGreetingSize);
    if (!socket.waitForBytesWritten(remainingMs(clock, m_timeout))) {
        qWarning("single instance: cannot reach the running instance: %s",
                 qUtf8Printable(socket.errorString()));
    }
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) {
        socket.waitForDisconnected(remainingMs(clock, m_timeout));
    }
}

void SingleApplication::slotNewConnection()
{
    while (QLocalSocket* peer = m_server->nextPendingConnection()) {
        // A peer has the timeout to introduce itself and can never buffer more than that.
        peer->setReadBufferSize(kGreetingSize);
        connect(peer, SIGNAL(readyRead()), this, SLOT(slotPeerReadyRead()));
        connect(peer, SIGNAL(disconnected()), this, SLOT(slotPeerDisconnected()));
        QTimer::singleShot(m_timeout, peer, &QLocalSocket::abort);
    }
}

void SingleApplication::slotPeerReadyRead()
{
    auto* peer = qobject_cast<QLocalSocket*>(sender());
    if (!peer || peer->bytesAvailable() < kGreetingSize) {
        return;
    }
    const QByteArray said = peer->read(kGreetingSize);
    peer->disconnect(this);
    peer->abort();
    peer->deleteLater();
    if (said != QByteArray(kGreeting, kGreetingSize)) {
        qWarning("single instance: dropped a peer that did not introduce itself");
        return;
    }
    emit instanceStarted();
}

void SingleApplication::slotPeerDisconnected()
{
    auto* peer = qobject_cast<QLocalSocket*>(sender());
    if (!peer) {
        return;
    }
    peer->disconnect(this);
    peer->deleteLater();
    qWarning("single instance: dropped a peer that left or timed out before introducing itself");
}
