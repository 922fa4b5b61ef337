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
