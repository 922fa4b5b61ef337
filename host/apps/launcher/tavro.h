#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class SingleApplication;
class TavroInterface;

// The launcher: loads the newest tray plug-in beside the program, hosts its window and brings
// it to the front when the same user starts the program again.
class Tavro : public QObject {
    Q_OBJECT

  public:
    // level: the file-log threshold of the log handler that this installs.
    Tavro(SingleApplication* app, int level, QObject* parent = nullptr);
    ~Tavro() override;

    // 0 with the plug-in initialised and its window shown; -1 when no plug-in could be loaded;
    // else the failed init's result.
    int run();
    // The interface made by the plug-in file's factory, its library in m_library; null when the
    // file does not load, has no factory or the factory fails.
    TavroInterface* loadPlugin(const QString& path);

  public slots:
    void slotInstanceStarted();

  private:
    TavroInterface* m_plugin = nullptr;
    // Guarded: the plug-in owns its window and may delete it at any time.
    QPointer<QWidget> m_widget;
};
