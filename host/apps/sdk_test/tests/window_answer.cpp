/*
 * Filters the events of the whole application until a window of the wanted class is shown, then
 * queues the answer on a zero timer. The answer so runs in the window's own event loop, after the
 * show has finished.
 */
#include "window_answer.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace {

// Waits for the first window of a class to be shown, then answers it from
// the event loop that shows it.
class ModalAnswer : public QObject {
  public:
    ModalAnswer(const char* className, std::function<void(QWidget*)> answer)
        : QObject(qApp), m_class(className), m_answer(std::move(answer))
    {
        qApp->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* o, QEvent* e) override
    {
        if (e->type() == QEvent::Show && o->isWidgetType() && o->inherits(m_class) &&
            static_cast<QWidget*>(o)->isWindow()) {
            // Stops watching first, so a later show cannot trigger a second answer.
            qApp->removeEventFilter(this);
            QPointer<QWidget> w = static_cast<QWidget*>(o);
            auto answer = m_answer;
            // Captures copies, as this object may be deleted before the timer fires; the QPointer
            // skips a window already destroyed.
            QTimer::singleShot(0, qApp, [w, answer]() {
                if (!w.isNull()) {
                    answer(w);
                }
            });
            deleteLater();
        }
        return false;
    }

  private:
    // Only the pointer is kept, so the string must outlive the watch.
    const char* m_class;
    std::function<void(QWidget*)> m_answer;
};

} // namespace

QObject* answerNextWindow(const char* className, std::function<void(QWidget*)> answer)
{
    return new ModalAnswer(className, std::move(answer));
}
