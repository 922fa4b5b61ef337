#include <QApplication>
#include <QStyleFactory>
#include <QTranslator>

#include "tavro_widget.h"
#include "wym_message_output.h"

int main(int argc, char** argv)
{
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication app(argc, argv);
    qInstallMessageHandler(WymMessageOutput);
    tavro_test_init_resources();

    auto* translator = new QTranslator;
    if (translator->load(QStringLiteral(":/tavro_test.qm"))) {
        QCoreApplication::installTranslator(translator);
    } else {
        qWarning("load translator error\n");
    }

    auto* window = new TavroTest(0, nullptr);
    window->show();
    const int ret = QApplication::exec();
    delete translator;
    delete window;
    return ret;
}
