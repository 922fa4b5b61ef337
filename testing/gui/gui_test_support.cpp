#include "gui_test_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include "event_wait.h"

namespace {

// The box picks its escape button only when it is shown; the same choice
// made here: the one set, else the one button of the reject role.
QAbstractButton* escapeButton(QMessageBox* box)
{
    if (box->escapeButton()) {
        return box->escapeButton();
    }
    for (QAbstractButton* button : box->buttons()) {
        if (box->buttonRole(button) == QMessageBox::RejectRole) {
            return button;
        }
    }
    return box->buttons().size() == 1 ? box->buttons().first() : nullptr;
}

// Looks for the modal box on a timer: exec() runs its own event loop, so the
// timer fires inside it.
class ModalAnswer : public QObject {
  public:
    explicit ModalAnswer(QMessageBox::StandardButton button) : m_button(button)
    {
        connect(&m_timer, &QTimer::timeout, this, &ModalAnswer::poll);
        m_timer.start(10);
    }

    bool answered() const
    {
        return m_answered;
    }
    QString text() const
    {
        return m_text;
    }

  private:
    void poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || m_answered) {
            return;
        }
        m_answered = true;
        m_timer.stop();
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            m_text = box->text();
            QAbstractButton* pressed =
                m_button == QMessageBox::NoButton ? escapeButton(box) : box->button(m_button);
            if (pressed) {
                pressed->click();
            } else {
                box->reject();
            }
        } else if (auto* dialog = qobject_cast<QDialog*>(modal)) {
            m_text = dialog->windowTitle();
            dialog->reject();
        } else {
            m_text = modal->windowTitle();
            modal->close();
        }
    }

    QMessageBox::StandardButton m_button;
    QTimer m_timer;
    bool m_answered = false;
    QString m_text;
};

} // namespace

QString tavroAnswerNextModal(const std::function<void()>& trigger,
                             QMessageBox::StandardButton button, int timeout_ms)
{
    ModalAnswer answer(button);
    trigger();
    if (!tavroPumpUntil([&] { return answer.answered(); }, timeout_ms)) {
        return QString();
    }
    // A box opened by a queued call closes in its own loop; let it finish.
    QApplication::processEvents();
    return answer.text();
}

QString tavroScreenshotDir()
{
    QString dir = qEnvironmentVariable("TAVRO_SCREENSHOT_DIR");
    if (dir.isEmpty()) {
        dir = QDir::current().absoluteFilePath("screenshots");
    }
    QDir().mkpath(dir);
    return dir;
}

QString tavroSaveScreenshot(QWidget* widget, const QString& name)
{
    const QString path = QDir(tavroScreenshotDir()).absoluteFilePath(name + ".png");
    if (!widget || !widget->grab().save(path, "PNG")) {
        return QString();
    }
    return path;
}
