#ifndef TAVRO_TRAY_PUMP_UNTIL_H
#define TAVRO_TRAY_PUMP_UNTIL_H

#include <QApplication>
#include <QDeadlineTimer>

#include <functional>

// Runs the event loop until pred holds; false after timeout_ms.
inline bool pumpUntil(const std::function<bool()>& pred, int timeout_ms = 15000)
{
    QDeadlineTimer deadline(timeout_ms);
    while (!pred()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

#endif
