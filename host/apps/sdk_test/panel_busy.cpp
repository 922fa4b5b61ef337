#include "panel_busy.h"

#include <QPointer>

#include "chase_widget.h"

bool tavro_panel_run_busy(QObject* receiver, LoadingChaseDialog** busy, const QString& text)
{
    delete *busy;
    *busy = new LoadingChaseDialog(text, nullptr);
    (*busy)->setAnimated(true);
    QObject::connect(*busy, SIGNAL(sigCancel(bool)), receiver, SLOT(slotUserCancel(bool)));
    QPointer<QObject> self(receiver);
    QPointer<LoadingChaseDialog> dialog(*busy);
    dialog->exec();
    return !self.isNull();
}

void tavro_panel_end_busy(LoadingChaseDialog** busy, uint64_t* running, uint64_t req_id)
{
    if (req_id != *running) {
        return;
    }
    delete *busy;
    *busy = nullptr;
    *running = 0;
}
