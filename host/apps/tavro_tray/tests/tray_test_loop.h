#ifndef TAVRO_TRAY_TEST_LOOP_H
#define TAVRO_TRAY_TEST_LOOP_H

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>

#include "event_wait.h"

// Runs the event loop until pred holds; false after timeout_ms.
inline bool pumpUntil(const std::function<bool()>& pred, int timeout_ms = 15000)
{
    return tavroPumpUntil(pred, timeout_ms);
}

// Runs `inside` from the event loop once a modal window is open (inside
// the exec() of whatever opened it).
inline void whenModal(const std::function<void(QWidget*)>& inside)
{
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, inside] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal) {
            return;
        }
        timer->stop();
        timer->deleteLater();
        inside(modal);
    });
    timer->start();
}

#endif
