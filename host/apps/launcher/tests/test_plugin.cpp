// A tray plug-in stand-in for the launcher's tests, built from the plug-in boundary alone.
// TEST_PLUGIN_KIND picks what it does; every step is logged as a warning, so that it reaches
// the launcher's log file at the default threshold.

#include "gui_test_support.h"
#include "tavro_interface.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QTimer>

#define KIND_QUITS 1         // shows its own window and quits after 100 ms
#define KIND_FACTORY_FAILS 2 // the factory returns -3
#define KIND_FACTORY_NULL 3  // the factory returns 0 and no interface
#define KIND_NO_FACTORY 4    // no factory symbol
#define KIND_INIT_7 5        // init returns 7
#define KIND_INIT_256 6      // init returns 256
#define KIND_NULL_WIDGET 7   // widget() returns null; quits after 100 ms
#define KIND_HANDS_OVER 8    // widget() hands over a new label, as the placeholder; quits
#define KIND_STAYS 9         // stays until shown and activated by later starts

#ifndef TEST_PLUGIN_KIND
#error "TEST_PLUGIN_KIND must be set"
#endif

namespace {

const int kQuitMs = 100;

[[maybe_unused]] void quitSoon()
{
    QTimer::singleShot(kQuitMs, qApp, &QCoreApplication::quit);
}

// Tells what happens to the window the launcher shows. The staying kind takes the focus away
// once shown, by showing another window; it hides once the launcher activates it again, and
// quits once the launcher shows it again.
class TestWindow : public QLabel {
  public:
    TestWindow() : QLabel(QStringLiteral("test plug-in window"))
    {
        setMinimumSize(320, 200);
        setAlignment(Qt::AlignCenter);
    }

    ~TestWindow() override
    {
        delete m_decoy;
    }

  protected:
    void showEvent(QShowEvent* event) override
    {
        QLabel::showEvent(event);
        ++m_shown;
        qWarning("test plugin window shown %d", m_shown);
#if TEST_PLUGIN_KIND == KIND_STAYS
        if (m_shown == 1) {
            QTimer::singleShot(0, this, &TestWindow::showDecoy);
        } else {
            QTimer::singleShot(0, this, &TestWindow::saveScreenshot);
            quitSoon();
        }
#endif
    }

    void hideEvent(QHideEvent* event) override
    {
        QLabel::hideEvent(event);
        qWarning("test plugin window hidden");
    }

    void changeEvent(QEvent* event) override
    {
        QLabel::changeEvent(event);
        if (event->type() != QEvent::ActivationChange) {
            return;
        }
        qWarning("test plugin window %s", isActiveWindow() ? "active" : "inactive");
#if TEST_PLUGIN_KIND == KIND_STAYS
        if (isActiveWindow() && m_decoy && m_decoy->isVisible()) {
            m_decoy->hide();
            QTimer::singleShot(0, this, &QWidget::hide);
        }
#endif
    }

  private:
    void showDecoy()
    {
        m_decoy = new QLabel(QStringLiteral("decoy"));
        m_decoy->show();
        m_decoy->activateWindow();
    }

    void saveScreenshot()
    {
        tavroSaveScreenshot(this, QStringLiteral("launcher_window_raised"));
    }

    int m_shown = 0;
    QLabel* m_decoy = nullptr;
};

class TestPlugin : public TavroInterface {
  public:
    ~TestPlugin() override
    {
        qWarning("test plugin destroyed");
    }

    int init(TavroInterface* self) override
    {
        qWarning("test plugin init %s", self == this ? "self" : "other");
        qDebug("test plugin debug line");
        qInfo("test plugin info line");
#if TEST_PLUGIN_KIND == KIND_INIT_7
        return 7;
#elif TEST_PLUGIN_KIND == KIND_INIT_256
        return 256;
#else
#if TEST_PLUGIN_KIND != KIND_HANDS_OVER && TEST_PLUGIN_KIND != KIND_NULL_WIDGET
        m_window = new TestWindow;
#endif
#if TEST_PLUGIN_KIND != KIND_STAYS
        quitSoon();
#endif
        return 0;
#endif
    }

    QWidget* widget() override
    {
#if TEST_PLUGIN_KIND == KIND_HANDS_OVER
        auto* label = new QLabel(QStringLiteral("handed over"));
        QObject::connect(label, &QObject::destroyed,
                         []() { qWarning("test plugin handed-over label destroyed"); });
        return label;
#else
        return m_window;
#endif
    }

    int widgetClean() override
    {
        qWarning("test plugin widgetClean");
        return 0;
    }

    int uninit() override
    {
        qWarning("test plugin uninit");
        delete m_window;
        m_window = nullptr;
        return 0;
    }

  private:
    QWidget* m_window = nullptr;
};

} // namespace

#if TEST_PLUGIN_KIND != KIND_NO_FACTORY
extern "C" __attribute__((visibility("default"))) int TavroInterfaceCreate(const char* path,
                                                                           TavroInterface** out)
{
    qWarning("test plugin library paths %s",
             qUtf8Printable(QCoreApplication::libraryPaths().join(QLatin1Char('|'))));
#if TEST_PLUGIN_KIND == KIND_FACTORY_FAILS
    qWarning("test plugin refused %s", path);
    return -3;
#elif TEST_PLUGIN_KIND == KIND_FACTORY_NULL
    qWarning("test plugin gave no interface %s", path);
    return 0;
#else
    qWarning("test plugin created %s", path);
    *out = new TestPlugin;
    return 0;
#endif
}
#else
extern "C" __attribute__((visibility("default"))) int TavroInterfaceMissing()
{
    return 0;
}
#endif
