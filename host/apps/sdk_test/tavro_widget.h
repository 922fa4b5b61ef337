// The test program's main window, the one-child container of its page areas
// and the SDK's line log callback.
#ifndef TAVRO_TEST_TAVRO_WIDGET_H
#define TAVRO_TEST_TAVRO_WIDGET_H

#include <QMainWindow>
#include <QWidget>

#include <stdarg.h>

#include "libtavro.h"

class QAction;
class QMenu;
class QMenuBar;
class QVBoxLayout;
class TavroDeviceWidget;

// Registers the program's embedded resources (images, translation); the
// program and its tests call it before they use them.
void tavro_test_init_resources();

// Shows one child at a time. A child set with keep bit 0 is only detached
// when it is replaced; any other child is deleted (later, from the event
// loop, so that a child may replace itself from one of its own handlers).
class _Widget : public QWidget {
    Q_OBJECT
  public:
    explicit _Widget(QWidget* parent = nullptr);

    void setWidget(QWidget* w, int keep);
    QWidget* widget() const
    {
        return m_current;
    }

  private:
    QVBoxLayout* m_layout = nullptr;
    QWidget* m_current = nullptr;
    int m_keep = 0;
};

class TavroTest : public QMainWindow {
    Q_OBJECT
  public:
    explicit TavroTest(int level, QWidget* parent = nullptr);
    ~TavroTest() override;

    // What tests look at: the open terminal's page (null when none) and the
    // connect action.
    TavroDeviceWidget* devicePage() const
    {
        return m_device_page;
    }
    QAction* connectAction() const
    {
        return m_connect;
    }
    _Widget* container() const
    {
        return m_central;
    }

  public slots:
    void slotDeviceConnect();
    void slotDeviceOffline();
    void slotDeviceOp();

  private:
    QWidget* notFoundPage(const QString& text);

    _Widget* m_central = nullptr;
    TavroDeviceWidget* m_device_page = nullptr;
    tavro_ctx_s* m_ctx = nullptr;
    QMenuBar* m_menu_bar = nullptr;
    QMenu* m_device_menu = nullptr;
    QAction* m_connect = nullptr;
};

// The SDK's line log callback: the formatted line goes to Qt's debug output
// as "<file> <line>] <text>", whatever its level; any thread.
int on_tavro_log(tavro_ctx_s* ctx, int level, const char* file, unsigned long thread, int line,
                 const char* fmt, va_list args) __attribute__((format(printf, 6, 0)));

#endif
