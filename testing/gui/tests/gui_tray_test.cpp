/*
 * Shows a tray icon on a real X display with a system tray, waits until it has a place there and
 * saves a picture of that corner of the screen.
 */
#include "gui_test_support.h"

#include <QApplication>
#include <QPainter>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

#include "event_wait.h"

TEST(GuiTray, RunsOnItsOwnDisplayWithATray)
{
    EXPECT_EQ(QGuiApplication::platformName(), "xcb");
    ASSERT_NE(QGuiApplication::primaryScreen(), nullptr);
    EXPECT_EQ(QGuiApplication::primaryScreen()->size(), QSize(1024, 768));
    EXPECT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());

    QPixmap pixmap(22, 22);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setBrush(Qt::darkCyan);
    painter.drawEllipse(1, 1, 20, 20);
    painter.end();
    QSystemTrayIcon icon{QIcon(pixmap)};
    icon.show();
    // The tray takes the icon in asynchronously, so its geometry becomes valid only after some
    // events have run.
    tavroPumpUntil([&] { return icon.geometry().isValid(); }, 3000);
    EXPECT_TRUE(icon.geometry().isValid());
    QApplication::processEvents(QEventLoop::AllEvents, 200);
    // The panel in the top right corner, the icon inside it.
    const QPixmap corner = QGuiApplication::primaryScreen()->grabWindow(0, 1024 - 160, 0, 160, 40);
    // The picture starts at x = 864 and is 160 by 40 pixels, cut from the whole screen, not from a
    // widget.
    EXPECT_TRUE(corner.save(tavroScreenshotDir() + "/gui_tray_xvfb.png"));
}
