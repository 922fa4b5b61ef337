// The window's size limits on a desktop of the height that the wrapper's
// display has: at most 720 lines give the height less 120 as the minimum.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopWidget>

#include <stdlib.h>

#include "fake_sdk.h"
#include "tavro_widget.h"

TEST(DesktopSize, MinimumHeightFollowsTheDesktop)
{
    const char* expected = getenv("TAVRO_EXPECTED_MIN_HEIGHT");
    ASSERT_NE(expected, nullptr);
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    fake_sdk::reset();
    const QRect desktop = QApplication::desktop()->geometry();
    TavroTest w(0);
    EXPECT_EQ(w.minimumHeight(), atoi(expected)) << "desktop " << desktop.height();
    EXPECT_EQ(w.minimumWidth(), 800);
    EXPECT_EQ(w.maximumSize(), desktop.size());
}
