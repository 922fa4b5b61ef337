/*
 * Plays a person's work on the signature, evaluation and resource panels and reports what the
 * panels show. Each function gets its panel from the Player, finds the controls, queues the clicks
 * and pumps the event loop until the outcome is visible. Clicks are queued because a modal dialog
 * would otherwise hold up the caller. Handlers for such dialogs are registered before the click
 * that opens them and cleared afterwards, since they refer to local variables. The path of the
 * file to save or load is put in the application property sysbed_file before the dialogs need it.
 */
#include "system_panels.h"

#include "chase_widget.h"
#include "evaluate_widget.h"
#include "resource_input.h"
#include "resource_widget.h"
#include "sign_result_dialog.h"
#include "sign_widget.h"
#include "signatureobserverwidget.h"
#include "system_bed.h"
#include "terminal_tasks.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <iterator>
#include <map>

namespace sysbed {

namespace {

// Queued, so that a click that opens a modal dialog returns at once.
void clickLater(QAbstractButton* b)
{
    // Nothing happens until the event loop runs again, usually in the next pumpUntil. If the
    // button is destroyed first, Qt drops the queued call.
    QMetaObject::invokeMethod(b, "click", Qt::QueuedConnection);
}

template <typename T> T* topLevel()
{
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // Hidden dialogs that still exist are passed over, so null means that none is on screen.
        if (auto* t = qobject_cast<T*>(w); t && t->isVisible()) {
            return t;
        }
    }
    return nullptr;
}

// The line segments that the terminal's signature leaves in the echo window:
// one per move and pen-up event, less those of the strokes it deletes.
int segmentsOfSignature()
{
    std::map<std::uint32_t, int> strokes;
    for (const emterm::PenEvent& e : emterm::Profile::default_signature()) {
        if (e.code == emterm::kPenMove || e.code == emterm::kPenUp) {
            // A stroke first seen here starts at 0, so three moves and a pen-up make 4. Event
            // codes not handled in this chain add nothing.
            strokes[e.stroke]++;
        } else if (e.code == emterm::kPenDeleteStroke) {
            strokes.erase(e.stroke);
        } else if (e.code == emterm::kPenDeleteGroup) {
            for (auto it = strokes.begin(); it != strokes.end();) {
                // The top 8 bits of a stroke number are its group: deleting the group of
                // 0x01000002 also removes 0x01000001 but keeps 0x02000001. Taking the iterator
                // that erase returns keeps the loop valid.
                it = (it->first >> 24) == (e.stroke >> 24) ? strokes.erase(it) : std::next(it);
            }
        } else if (e.code == emterm::kPenClear) {
            strokes.clear();
        }
    }
    int n = 0;
    for (const auto& [key, count] : strokes) {
        n += count;
    }
    return n;
}

int segmentsDrawn(SignatureObserverWidget* echo)
{
    // Adds up the sizes of the strokes in the scene, a total that can be compared with
    // segmentsOfSignature.
    int n = 0;
    for (const auto& stroke : echo->view()->signatureScene()->strokes()) {
        n += stroke.size();
    }
    return n;
}

} // namespace

bool playSignature(Player& player, const QString& image_path,
                   const std::function<void(QWidget*)>& during)
{
    auto* panel = qobject_cast<SignWidget*>(player.choose("Sign"));
    if (!panel) {
        player.steps() << "signature: no Sign panel";
        return false;
    }
    // The panel may be deleted while events are pumped; the guard then turns null instead of
    // dangling.
    QPointer<SignWidget> guard(panel);
    auto* echo_box = findByText<QCheckBox>(panel, SignWidget::tr("SignEcho"));
    auto* exec = findByText<QPushButton>(panel, SignWidget::tr("Exec"));
    if (!echo_box || !exec) {
        player.steps() << "signature: the panel lacks SignEcho or Exec";
        return false;
    }
    // Ticked before Exec, because the live drawing is checked in the echo window.
    echo_box->setChecked(true);

    bool shown = false;
    QString status;
    bool closed = false;
    qApp->setProperty("sysbed_file", image_path);
    // Registered before Exec is clicked. The handler writes to locals of this function, so every
    // return after this point clears it first.
    player.modals().on("SignResultDialog", [&](QWidget* w) {
        auto* result = static_cast<SignResultDialog*>(w);
        shown = true;
        screenshot(player.screenshotDir(), player.shotName("sign_result"));
        auto* save = findByText<QPushButton>(result, SignResultDialog::tr("Save"));
        // Falls back to the dialog's first push button if none carries the Save text.
        if (!save) {
            save = result->findChild<QPushButton*>();
        }
        clickLater(save);
        QPointer<SignResultDialog> rd(result);
        // Closed once the save has reported.
        auto* poll = new QTimer(result);
        QObject::connect(poll, &QTimer::timeout, result, [&, rd, poll] {
            // While another modal window, such as a file dialog, lies on top, the result dialog is
            // not the active one and the close waits. An empty status means that the save has not
            // reported yet.
            if (rd && !rd->statusLabel()->text().isEmpty() &&
                QApplication::activeModalWidget() == rd) {
                status = rd->statusLabel()->text();
                poll->stop();
                closed = true;
                rd->close();
            }
        });
        // The timer is a child of the dialog, so it cannot outlive it.
        poll->start(20);
    });

    clickLater(exec);
    SignatureObserverWidget* echo = nullptr;
    const int segments = segmentsOfSignature();
    const bool drawn = pumpUntil([&] {
        // Looked up afresh on each poll, since the window appears only some time after the click
        // and the panel may go away meanwhile.
        echo = guard ? guard->echoWindow() : nullptr;
        return echo && segmentsDrawn(echo) >= segments;
    });
    if (!drawn) {
        player.steps() << "signature: the echo window did not draw the signature";
        player.modals().clear("SignResultDialog");
        return false;
    }
    // Moved aside, as a person would, so that the tray window beside it stays in sight.
    echo->move(490, 0);
    if (during) {
        during(echo);
    }
    // Set by the timer above once the status has been copied, so status is complete when this wait
    // succeeds.
    const bool done = pumpUntil([&] { return closed; }, std::chrono::seconds(30));
    player.modals().clear("SignResultDialog");
    player.steps() << QString("signature: drawn live (%1 segments), image %2, %3")
                          .arg(segments)
                          .arg(shown ? "shown" : "not shown")
                          .arg(status.trimmed());
    // An image left by an earlier run would satisfy the file check alone, so the dialog must also
    // have been shown and have reported success.
    return done && shown && status.startsWith("Save success") && QFile::exists(image_path);
}

QString playEvaluation(Player& player, const std::function<void()>& during)
{
    auto* panel = qobject_cast<EvaluateWidget*>(player.choose("Evaluate"));
    if (!panel) {
        player.steps() << "evaluation: no Evaluate panel";
        return QString();
    }
    QPointer<EvaluateWidget> guard(panel);
    auto* log = panel->findChild<QPlainTextEdit*>();
    auto* enter = findByText<QPushButton>(panel, EvaluateWidget::tr("&Enter"));
    if (!log || !enter) {
        player.steps() << "evaluation: the panel lacks its Enter button or its log";
        return QString();
    }
    // The style: the first evaluation style that the terminal holds.
    if (auto* style = panel->findChild<_ResourceWidget*>()) {
        QComboBox* box = style->comboBox();
        for (int i = 0; i < box->count(); i++) {
            // Entries without text are skipped: with an empty first entry and a named second one,
            // index 1 is chosen. If all are empty the selection stays as it is.
            if (!box->itemText(i).isEmpty()) {
                box->setCurrentIndex(i);
                break;
            }
        }
    }
    // What the panel shows, kept also when a removal takes the panel away.
    QString shown;
    // Copies the text at each change, so the wait below reads the copy and does not touch a log
    // widget that may be gone.
    QObject::connect(log, &QPlainTextEdit::textChanged, log,
                     [&shown, log] { shown = log->toPlainText(); });
    player.modals().on("LoadingChaseDialog", [&](QWidget* busy) {
        // Moved aside, so that the tray window stays in sight.
        busy->move(900, 620);
        if (during) {
            // Deferred to the next turn of the event loop, so that it runs after this handler has
            // returned.
            QTimer::singleShot(0, during);
        }
    });
    clickLater(enter);
    // The reply ends the busy dialog and leaves a line after "evaluate execing".
    const bool answered = pumpUntil(
        [&] {
            // A log ending in "evaluate execing" is still waiting; one more line after it counts
            // as the answer, provided the busy dialog has closed too.
            return !shown.isEmpty() && !shown.endsWith("evaluate execing") &&
                   topLevel<LoadingChaseDialog>() == nullptr;
        },
        std::chrono::seconds(60));
    player.modals().clear("LoadingChaseDialog");
    // Splitting an empty text still gives one element, so last() is valid even if nothing was
    // logged.
    const QString last = shown.split('\n').last();
    player.steps() << QString("evaluation: %1").arg(answered ? last : "no answer");
    return answered ? last : QString();
}

QString playUpload(Player& player, const QString& file)
{
    auto* panel = qobject_cast<ResourceWidget*>(player.choose("Resurce"));
    if (!panel) {
        player.steps() << "upload: no Resurce panel";
        return QString();
    }
    // The table's context menu entry "Add" opens the add dialog.
    QMetaObject::invokeMethod(panel, "slotAdd", Qt::QueuedConnection, Q_ARG(bool, false));
    ResourceAddDialog* dialog = nullptr;
    // The predicate itself stores the dialog it finds, so the pointer is set whenever the wait
    // succeeds.
    if (!pumpUntil([&] { return (dialog = topLevel<ResourceAddDialog>()) != nullptr; })) {
        player.steps() << "upload: the add dialog did not open";
        return QString();
    }
    QPointer<ResourceAddDialog> guard(dialog);
    qApp->setProperty("sysbed_file", file);
    // value(0) gives null when the field has no action. Nothing is triggered then, and the wait
    // below ends with "the file was not chosen".
    QAction* choose_file = dialog->pathField()->actions().value(0);
    if (choose_file) {
        QMetaObject::invokeMethod(choose_file, "trigger", Qt::QueuedConnection);
    }
    // The comparison is exact, so file must be written just as the field will show it.
    if (!pumpUntil([&] { return guard && guard->pathField()->text() == file; })) {
        player.steps() << "upload: the file was not chosen";
        return QString();
    }
    clickLater(guard->addButton());
    // "add success" when the SDK took it, then "exec return N" with the reply.
    pumpUntil(
        [&] {
            // "add success" is only an intermediate state and does not end the wait. A dialog that
            // has gone away does, as no reply could be read from it.
            return !guard || guard->statusLabel()->text().startsWith("exec return") ||
                   guard->statusLabel()->text().startsWith("add error");
        },
        std::chrono::seconds(30));
    // The wait's result is not used: after 30 seconds without a reply the label's current text is
    // returned, such as "add success", so the caller has to check the wording. A vanished dialog
    // gives an empty text.
    const QString status = guard ? guard->statusLabel()->text().trimmed() : QString();
    screenshot(player.screenshotDir(), player.shotName("upload"));
    if (guard) {
        guard->close();
    }
    player.steps() << QString("upload: %1 (%2)").arg(status, file);
    return status;
}

} // namespace sysbed
