// The tray's embedded images: each loads at its size, and one screenshot
// shows them side by side.
#include "gui_test_support.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QWidget>

#include <gtest/gtest.h>

TEST(TrayImages, EveryIconLoadsAt32x32AndThePreviewAt384x240)
{
    const QStringList icons = {"logo",  "show",   "hide",       "settings", "quit",  "log",
                               "login", "logout", "switchuser", "user",     "close", "update"};
    QWidget row;
    auto* layout = new QHBoxLayout(&row);
    for (const QString& name : icons) {
        const QPixmap icon(":/images/" + name + ".png");
        EXPECT_EQ(icon.size(), QSize(32, 32)) << name.toStdString();
        auto* label = new QLabel;
        label->setPixmap(icon);
        layout->addWidget(label);
    }
    const QPixmap preview(":/images/snapshoot.jpg");
    EXPECT_EQ(preview.size(), QSize(384, 240));
    auto* label = new QLabel;
    label->setPixmap(preview.scaledToHeight(64));
    layout->addWidget(label);
    EXPECT_FALSE(tavroSaveScreenshot(&row, "tray_images").isEmpty());
}
