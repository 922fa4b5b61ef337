// The tray service on its own, without the launcher.
#include "tavro_message_output.h"
#include "tavro_mgr.h"

#include <QApplication>
#include <QStyleFactory>
#include <QWidget>

__attribute__((visibility("default"))) int main(int argc, char* argv[])
{
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    QApplication app(argc, argv);
    QApplication::setApplicationName("tavro");
    QApplication::setApplicationVersion("1.32.2");
    qInstallMessageHandler(TavroMessageOutput);
    auto* mgr = new TavroMgr(nullptr);
    mgr->init(nullptr);
    mgr->widget()->show();
    int ret = app.exec();
    delete mgr;
    return ret;
}
