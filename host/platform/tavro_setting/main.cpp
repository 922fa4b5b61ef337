// The settings program that a device page of the tray starts for a
// terminal, with the terminal's serial number as its only argument.
#include "tavro_setting_window.h"

#include <QApplication>

#include <stdio.h>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    if (!tavroSettingRecord(arguments)) {
        fprintf(stderr, "tavro_setting: arguments not recorded\n");
    }
    TavroSettingWindow window(arguments);
    window.show();
    return app.exec();
}
