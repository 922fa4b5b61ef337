#ifndef TAVRO_EVENT_WAIT_H
#define TAVRO_EVENT_WAIT_H

/* Runs the Qt event loop until pred holds; false once timeout_ms has passed.
 * Between checks it sleeps until an event comes, and a tick every 10 ms
 * bounds the sleep for states that no event announces. */

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <functional>

inline bool tavroPumpUntil(const std::function<bool()>& pred, int timeout_ms)
{
    QDeadlineTimer deadline(timeout_ms);
    QTimer tick;
    tick.start(10);
    while (!pred()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

#endif
