#pragma once

#include <QApplication>
#include <QString>

#include <memory>

class QLocalServer;
class QLockFile;

// The path, without suffix, of the lock file and local socket that make one instance per user
// and program: in the user's runtime directory, which only that user can enter, named by a
// digest of the user id and the program's path. Empty when there is no runtime directory.
QString singleInstanceBase(const QString& programPath);

// An application object of which one instance runs per user and program path. The first start
// holds the lock file and listens on the socket beside it; a later start finds the lock held,
// tells the first one through the socket (which emits instanceStarted()) and reports itself as
// not primary, so that its caller ends with 0. Secondary instances are never kept running.
class SingleApplication : public QApplication {
    Q_OBJECT

  public:
    // timeout: how long, in ms, a later start tries to reach the first one, and how long the
    // first waits for a connected start to introduce itself.
    SingleApplication(int& argc, char** argv, int timeout);
    ~SingleApplication() override;

    bool isPrimary() const;

  signals:
    void instanceStarted();

  private slots:
    void slotNewConnection();
    void slotPeerReadyRead();
    void slotPeerDisconnected();

  private:
    void becomePrimary(const QString& base);
    void notifyPrimary(const QString& base);

    int m_timeout;
    bool m_primary = true;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
};
