// The modal busy dialog that the evaluate, message, sign and input panels
// show while their request runs.
#ifndef TAVRO_TEST_PANEL_BUSY_H
#define TAVRO_TEST_PANEL_BUSY_H

#include <QString>

#include <stdint.h>

class LoadingChaseDialog;
class QObject;

// Creates the animated busy dialog with text, without parent, connects its
// sigCancel(bool) to the receiver's slotUserCancel(bool), and runs it
// modally. *busy holds the dialog while it lives (the receiver's reply
// deletes it). Returns false when the receiver was destroyed while it ran:
// the caller then touches nothing of its own.
bool tavro_panel_run_busy(QObject* receiver, LoadingChaseDialog** busy, const QString& text);
// A reply of req_id: when it is the running request's (*running), the busy
// run ends and no request runs any more.
void tavro_panel_end_busy(LoadingChaseDialog** busy, uint64_t* running, uint64_t req_id);

#endif
