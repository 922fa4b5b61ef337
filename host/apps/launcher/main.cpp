#include "single_application.h"
#include "tavro.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QLibraryInfo>

#include <memory>

namespace {

// How long a later start tries to reach the running instance.
const int kInstanceTimeoutMs = 1000;
const int kDefaultLevel = 3;

// The exit status keeps only the low 8 bits of a result: a failure that would read as success
// there (256, 512 ...) ends with 1 instead.
int exitStatus(int result)
{
    return (result != 0 && (result & 0xff) == 0) ? 1 : result;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setStyle(QStringLiteral("Fusion"));

    SingleApplication app(argc, argv, kInstanceTimeoutMs);
    if (!app.isPrimary()) {
        return 0;
    }
    QApplication::setApplicationName(QStringLiteral("tavro"));
    QApplication::setApplicationVersion(QStringLiteral("TAVRO_VERSION"));

    // Qt's plug-in folder to the front, then the program's folder before it (Qt lists the
    // program's folder already when argv[0] names it, and then keeps it where it is).
    const QString qtPlugins = QLibraryInfo::location(QLibraryInfo::PluginsPath);
    QCoreApplication::removeLibraryPath(qtPlugins);
    QCoreApplication::addLibraryPath(qtPlugins);
    const QString program = QString::fromLocal8Bit(argc > 0 ? argv[0] : "");
    const int slash = program.lastIndexOf(QLatin1Char('/'));
    QCoreApplication::addLibraryPath(slash < 0 ? program : program.left(slash));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Tavro helper"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption levelOption(QStringList{QStringLiteral("l"), QStringLiteral("level")},
                                         QCoreApplication::translate("main", "log level"),
                                         QCoreApplication::translate("main", "level"));
    parser.addOption(levelOption);
    parser.process(app);

    int level = kDefaultLevel;
    if (parser.isSet(levelOption)) {
        const int value = parser.value(levelOption).toInt(nullptr, 10);
        level = value != 0 ? value : kDefaultLevel;
    }

    auto tavro = std::make_unique<Tavro>(&app, level, nullptr);
    int result = tavro->run();
    if (result == 0) {
        result = app.exec();
    }
    tavro.reset();
    return exitStatus(result);
}
