/*
 * Runs the launcher's life around one plug-in: the constructor installs the log handler and moves
 * into the program's folder, run() tries the candidate libraries until one yields an interface and
 * initialises it, and the destructor takes it down. Only a plug-in whose init returned 0 reaches
 * m_plugin. The QLibrary travels in the interface's m_library, so code that deletes an interface
 * must read that field first.
 */
#include "tavro.h"

#include "single_application.h"
#include "tavro_interface.h"
#include "tavro_message_output.h"
#include "version_rule.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QLibrary>

namespace {

const char kPluginKey[] = "libtavro_tray";

QString applicationDir()
{
    return QDir(QCoreApplication::applicationDirPath()).absolutePath();
}

} // namespace

Tavro::Tavro(SingleApplication* app, int level, QObject* parent) : QObject(parent)
{
    // Set before the handler is installed, so that the first message it gets already meets the
    // right threshold.
    g_level = level;
    qInstallMessageHandler(TavroMessageOutput);

    const QString dir = applicationDir();
    QDir::setCurrent(dir);
    connect(app, SIGNAL(instanceStarted()), this, SLOT(slotInstanceStarted()));
    qDebug("setCurrent -->>%s", qUtf8Printable(dir));

    const QString logs = QStringLiteral("%1/logs").arg(QDir::currentPath());
    if (!QDir(logs).exists()) {
        const bool created = QDir().mkpath(logs);
        qWarning("create logs %s", created ? "true" : "false");
    }
}

Tavro::~Tavro()
{
    // Still null when run() was not called or failed; there is nothing to undo then.
    if (!m_plugin) {
        return;
    }
    // Read now, because the field dies with the interface. The unload comes last: the interface's
    // destructor is code inside that library.
    QLibrary* library = m_plugin->m_library;
    m_plugin->uninit();
    delete m_plugin;
    m_plugin = nullptr;
    // A window that the plug-in handed over rather than kept (its placeholder) is still alive:
    // it goes while its code is still mapped.
    delete m_widget.data();
    if (library) {
        if (library->isLoaded()) {
            library->unload();
        }
        delete library;
    }
}

int Tavro::run()
{
    const QString dir = applicationDir();
    const QList<QFileInfo> list = tavroPluginCandidates(QDir(dir));
    QDir::setCurrent(dir);
    qInfo() << list;

    TavroInterface* plugin = nullptr;
    const int found = tavroLoadNewest(
        list, dir, QString::fromLatin1(kPluginKey), true,
        [this, &plugin](const QFileInfo& candidate) {
            plugin = loadPlugin(candidate.absoluteFilePath());
            if (!plugin) {
                qWarning("loadPlugin is null\n");
            }
            // False sends the search on to the next candidate.
            return plugin != nullptr;
        },
        nullptr);
    if (found != 0) {
        QApplication::beep();
        // Not 0, so main() skips the event loop; the process ends with -1 & 0xff = 255.
        return -1;
    }

    const int ret = plugin->init(plugin);
    if (ret != 0) {
        qDebug("init error err ret-->%d\n", ret);
        QApplication::beep();
        // The library stays loaded to the end of the process; the object goes.
        QLibrary* library = plugin->m_library;
        delete plugin;
        delete library;
        return ret;
    }
    m_plugin = plugin;
    m_widget = plugin->widget();
    if (m_widget) {
        m_widget->show();
    }
    return 0;
}

TavroInterface* Tavro::loadPlugin(const QString& path)
{
    auto* library = new QLibrary(path);
    if (!library->load()) {
        qDebug("%s", qUtf8Printable(library->errorString()));
        delete library;
        return nullptr;
    }
    auto create =
        reinterpret_cast<TavroInterfaceCreateFn>(library->resolve(TAVRO_INTERFACE_CREATE));
    if (!create) {
        qWarning("%s not found TavroInterfaceCreate function\n", qUtf8Printable(path));
        library->unload();
        delete library;
        return nullptr;
    }
    TavroInterface* plugin = nullptr;
    // The UTF-8 copy of the path is a temporary that dies at the end of this statement, so the
    // factory may use the pointer only during the call.
    const int ret = create(path.toUtf8().constData(), &plugin);
    if (ret != 0 || !plugin) {
        // A factory that reports success without an interface has failed as well.
        library->unload();
        delete library;
        qDebug("plug_load error ret-->>%d\n", ret);
        return nullptr;
    }
    plugin->m_library = library;
    return plugin;
}

void Tavro::slotInstanceStarted()
{
    qDebug("slotInstanceStarted");
    // Null before run() has a window, or once the window was deleted; the later start then changes
    // nothing here.
    if (m_widget) {
        m_widget->show();
        m_widget->raise();
        m_widget->activateWindow();
    }
}
