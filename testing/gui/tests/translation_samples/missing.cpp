// Scanned by lupdate only: a text without an entry in gui_support_test.ts.
#include <QCoreApplication>

QString missingSample()
{
    return QCoreApplication::translate("GuiSupportTest", "Close");
}
