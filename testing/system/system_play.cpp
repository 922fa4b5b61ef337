/*
 * Drives tavro_test's window by sending mouse events to its widgets and answering the modal
 * dialogs that result. A click that opens a dialog through exec() does not return until the dialog
 * closes, so the answer comes from a timer that keeps firing in the nested event loop. Player owns
 * both the window and that timer, and start() has to succeed before choose() can find a page.
 */
#include "system_play.h"

#include "system_bed.h"
#include "tavro_device_widget.h"
#include "tavro_widget.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QMouseEvent>

namespace sysbed {

ModalDriver::ModalDriver(QObject* parent) : QObject(parent)
{
    m_timer.setInterval(20);
    connect(&m_timer, &QTimer::timeout, this, &ModalDriver::slotCheck);
    m_timer.start();
}

void ModalDriver::on(const QString& class_name, Handler handler)
{
    // Replaces an earlier handler of the same name, including the one for QFileDialog that Player
    // installs.
    m_handlers[class_name] = std::move(handler);
}

void ModalDriver::clear(const QString& class_name)
{
    m_handlers.erase(class_name);
}

void ModalDriver::slotCheck()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) {
        return;
    }
    // A destroyed widget's QPointer turns null, so a new dialog at the same address still counts
    // as new.
    for (const QPointer<QWidget>& seen : m_handled) {
        if (seen == modal) {
            return;
        }
    }
    // Recorded before the handler runs: a handler that spins the event loop lets the timer fire
    // again, and the same dialog would be answered twice.
    m_handled << modal;
    const QString name = modal->metaObject()->className();
    QString text = modal->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        text = box->text();
    }
    m_seen << name + ": " + text;
    for (const auto& [cls, handler] : m_handlers) {
        // Subclasses match too, and the first match in name order wins: a "QDialog" handler would
        // run before a "QFileDialog" one.
        if (modal->inherits(cls.toLatin1().constData())) {
            handler(modal);
            return;
        }
    }
}

void click(QWidget* w)
{
    if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        b->click();
        return;
    }
    const QPointF at = QRectF(w->rect()).center();
    QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at.toPoint()), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at.toPoint()),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &press);
    QApplication::sendEvent(w, &release);
}

bool clickListEntry(QWidget* page, const QString& key)
{
    for (QListWidget* list : page->findChildren<QListWidget*>()) {
        for (int i = 0; i < list->count(); i++) {
            QListWidgetItem* item = list->item(i);
            if (item->data(Qt::UserRole).toString() != key) {
                continue;
            }
            // Scrolled first, because visualItemRect() is in viewport coordinates and changes with
            // the scroll position.
            list->scrollToItem(item);
            const QPointF at = QRectF(list->visualItemRect(item)).center();
            QWidget* port = list->viewport();
            QMouseEvent press(QEvent::MouseButtonPress, at, port->mapToGlobal(at.toPoint()),
                              Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            QMouseEvent release(QEvent::MouseButtonRelease, at, port->mapToGlobal(at.toPoint()),
                                Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(port, &press);
            QApplication::sendEvent(port, &release);
            return true;
        }
    }
    return false;
}

Player::Player(const QString& screenshot_dir, const QString& prefix)
    : m_dir(screenshot_dir), m_prefix(prefix)
{
    // A file dialog gets the path that the step put in its property.
    m_modals.on("QFileDialog", [](QWidget* w) {
        auto* dialog = static_cast<QFileDialog*>(w);
        const QString path = qApp->property("sysbed_file").toString();
        // Queued, so the dialog is accepted after slotCheck() has returned. The path is read
        // beforehand, so a step sets the property before it opens the dialog.
        QMetaObject::invokeMethod(
            dialog,
            [dialog, path] {
                // Typed into the name field, as a person does.
                const QFileInfo info(path);
                dialog->setDirectory(info.absolutePath());
                if (auto* name = dialog->findChild<QLineEdit*>("fileNameEdit")) {
                    name->setText(info.fileName());
                }
                // accept() is protected in QFileDialog but public in QDialog; the virtual call
                // still runs the file dialog's own version.
                static_cast<QDialog*>(dialog)->accept();
            },
            Qt::QueuedConnection);
    });
}

// Defined here because unique_ptr needs the complete TavroTest, which the header only declares.
Player::~Player() = default;

TavroDeviceWidget* Player::page() const
{
    return m_window ? m_window->devicePage() : nullptr;
}

QString Player::start()
{
    tavro_test_init_resources();
    m_window = std::make_unique<TavroTest>(0);
    m_window->move(490, 0);
    m_window->show();
    // Asks for the page anew on every poll, as it may not exist yet; a timeout gives an empty id.
    if (!pumpUntil([&] { return page() && page()->deviceInfo(); })) {
        return QString();
    }
    return QString::fromUtf8(page()->deviceCtx()->id);
}

QWidget* Player::choose(const QString& key)
{
    TavroDeviceWidget* p = page();
    if (!p || !clickListEntry(p, key)) {
        return nullptr;
    }
    // Destroys now what the click handed to deleteLater(), so later searches among the children do
    // not find it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return p->content()->widget();
}

} // namespace sysbed
