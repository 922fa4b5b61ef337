// A person at the test program: tavro_test's window in this process on the
// first terminal that the SDK enumerates, its panels driven through their
// widgets (list entries, buttons, check boxes, the file dialogs and result
// boxes they open).
#ifndef TAVRO_SYSTEM_PLAY_H
#define TAVRO_SYSTEM_PLAY_H

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>

class TavroTest;
class TavroDeviceWidget;

namespace sysbed {

// Answers the modal dialogs as they open: a handler per class name, run
// once for each new modal widget (from a timer, also inside their exec()).
class ModalDriver : public QObject {
    Q_OBJECT
  public:
    using Handler = std::function<void(QWidget*)>;
    explicit ModalDriver(QObject* parent = nullptr);
    void on(const QString& class_name, Handler handler);
    void clear(const QString& class_name);
    // The class names and window texts of the modals seen so far.
    QStringList seen() const
    {
        return m_seen;
    }

  private slots:
    void slotCheck();

  private:
    QTimer m_timer;
    std::map<QString, Handler> m_handlers;
    QList<QPointer<QWidget>> m_handled;
    QStringList m_seen;
};

class Player {
  public:
    // Screenshots go to screenshot_dir as <prefix>_<what>.png.
    explicit Player(const QString& screenshot_dir, const QString& prefix = "system");
    ~Player();

    TavroTest* window() const
    {
        return m_window.get();
    }
    TavroDeviceWidget* page() const;
    ModalDriver& modals()
    {
        return m_modals;
    }
    QStringList& steps()
    {
        return m_steps;
    }

    // Shows tavro_test's window and waits for its device page on an open
    // terminal; the page's device id.
    QString start();
    // The panel of a function-list entry ("Sign", "Evaluate", "Resurce" ...),
    // chosen with a click on its entry.
    QWidget* choose(const QString& key);

    QString screenshotDir() const
    {
        return m_dir;
    }
    QString shotName(const QString& what) const
    {
        return m_prefix + "_" + what;
    }

  private:
    QString m_dir;
    QString m_prefix;
    std::unique_ptr<TavroTest> m_window;
    ModalDriver m_modals;
    QStringList m_steps;
};

// The child of type T (a button, a label ...) that shows text; null when none.
template <typename T> T* findByText(QWidget* in, const QString& text)
{
    for (T* w : in->findChildren<T*>()) {
        if (w->text() == text) {
            return w;
        }
    }
    return nullptr;
}

// Clicks a widget (press and release of the left button at pos, or in its
// middle).
void click(QWidget* w);
// Clicks the function-list entry whose key is key; false when none.
bool clickListEntry(QWidget* page, const QString& key);

} // namespace sysbed

#endif
