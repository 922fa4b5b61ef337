// The tray window on a display of its own with a system tray: the icon
// shows, a click on it shows the window, its menu opens.
#include "gui_test_support.h"
#include "tray_test_loop.h"
#include "tavro_view.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTabWidget>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Stands in for the worker's writev and returns 0 whatever it is handed, so nothing is sent
// through it.
int acceptSend(vek_worker_s*, int, const struct iovec*, int, int)
{
    return 0;
}

TEST(TrayIcon, ShowsAndAClickShowsTheWindow)
{
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    vek_worker_s worker;
    // Zeroed first, so each member but writev, set on the next line, is zero or null when the view
    // gets the worker.
    memset(&worker, 0, sizeof worker);
    worker.writev = acceptSend;
    QList<vek_proxy_device_info_s> devices;
    for (const char* serial : {"VT0001", "VT0002"}) {
        vek_proxy_device_info_s info;
        memset(&info, 0, sizeof info);
        // The size is read before the append below, so the ids run 1, 2.
        info.id = (int)devices.size() + 1;
        strcpy(info.serial_number, serial);
        strcpy(info.speed_desc, "USB 2.0 (480Mbps)");
        devices << info;
    }
    TavroView view(&worker, "tavro.local", devices);
    auto* icon = view.findChild<QSystemTrayIcon*>();
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(icon->isVisible());
    // An assertion, because the click position below is computed from this rectangle.
    ASSERT_TRUE(pumpUntil([&] { return icon->geometry().isValid(); }));
    EXPECT_FALSE(view.isVisible());

    // The tray embeds the icon a moment after it has its place.
    pumpUntil([] { return false; }, 500);
    QRect at = icon->geometry();
    QScreen* screen = QGuiApplication::primaryScreen();
    QString x = QString::number(at.center().x()), y = QString::number(at.center().y());
    // xdotool moves the real pointer of the X display, so the click reaches the icon through the
    // tray and not by a direct call into the view.
    QProcess::execute("xdotool", {"mousemove", "--sync", x, y});
    pumpUntil([] { return false; }, 100);
    QProcess::execute("xdotool", {"click", "1"});
    ASSERT_TRUE(pumpUntil([&] { return view.isVisible(); }))
        << "a click at " << x.toStdString() << "," << y.toStdString() << " shows the window";
    QMenu* menu = icon->contextMenu();
    ASSERT_NE(menu, nullptr);
    // Checked while the window is showing; the first entry is then the one named "hide".
    EXPECT_EQ(menu->actions().first()->objectName(), "hide");
    pumpUntil([] { return false; }, 300);
    EXPECT_TRUE(tavroSaveScreenshot(&view, "tray_xvfb_two_terminals").size() > 0);

    view.hide();
    menu->popup(QPoint(at.left() - 120, at.bottom() + 2));
    ASSERT_TRUE(pumpUntil([&] { return menu->isVisible(); }));
    pumpUntil([] { return false; }, 300);
    // The top right 320 by 200 pixels: on a screen 1280 wide the grab starts at x = 960.
    QPixmap corner = screen->grabWindow(0, screen->size().width() - 320, 0, 320, 200);
    EXPECT_TRUE(corner.save(tavroScreenshotDir() + "/tray_xvfb_icon_menu.png"));
    menu->hide();
}

} // namespace
