// Scanned by lupdate only: texts that gui_support_test.ts translates, and the
// one text that needs no translation.
#include <QCoreApplication>

QString completeSample()
{
    return QCoreApplication::translate("GuiSupportTest", "Cancel") +
           QCoreApplication::translate("GuiSupportTest", "%1.%2");
}
