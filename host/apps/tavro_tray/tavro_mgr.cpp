#include "tavro_mgr.h"

#include "tavro_view.h"
#include "version_rule.h"
#include "wym_codes.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QLabel>
#include <QLibrary>
#include <QLocale>
#include <QMetaType>
#include <QSet>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/* Copies at most cap - 1 bytes of src and ends dst with a NUL. */
void copyText(char* dst, size_t cap, const char* src, size_t src_len)
{
    size_t n = src_len < cap - 1 ? src_len : cap - 1;
    memcpy(dst, src, n);
    memset(dst + n, 0, cap - n);
}

/* A record filled by the proxy is read only within its fields. */
void endTexts(vek_proxy_device_info_s* info)
{
    info->manufacturer[sizeof info->manufacturer - 1] = 0;
    info->serial_number[sizeof info->serial_number - 1] = 0;
    info->product[sizeof info->product - 1] = 0;
    info->speed_desc[sizeof info->speed_desc - 1] = 0;
}

TavroMgr* managerOf(vek_worker_s* worker)
{
    if (!worker || !worker->user_data1) {
        qWarning("worker [%p] or  worker->user_data1 is null\n", static_cast<void*>(worker));
        return nullptr;
    }
    return static_cast<TavroMgr*>(worker->user_data1);
}

int on_device_change(vek_proxy_ctx_s* ctx, const char* serial_number, int state)
{
    if (!ctx || !ctx->user_data || !serial_number) {
        return 0;
    }
    printf("serial_number ->>%s state -->>%d\n", serial_number, state);
    QString serial = QString::fromUtf8(serial_number, (int)strnlen(serial_number, 256));
    QMetaObject::invokeMethod(static_cast<TavroMgr*>(ctx->user_data), "OnDeviceChange",
                              Qt::AutoConnection, Q_ARG(QString, serial), Q_ARG(int, state));
    return 0;
}

int on_execute(vek_worker_s* worker, int device_id, const uint8_t* data, int len)
{
    TavroMgr* mgr = managerOf(worker);
    if (!mgr) {
        return -1;
    }
    QByteArray bytes;
    if (data && len > 0) {
        bytes = QByteArray(reinterpret_cast<const char*>(data), len);
    }
    QMetaObject::invokeMethod(mgr, "onUsbExecute", Qt::AutoConnection, Q_ARG(int, device_id),
                              Q_ARG(QByteArray, bytes));
    return 0;
}

int on_bridge_disconnected(vek_worker_s* worker, uint32_t id)
{
    TavroMgr* mgr = managerOf(worker);
    if (!mgr) {
        return -1;
    }
    QMetaObject::invokeMethod(mgr, "onUsbBridgeDisconnected", Qt::AutoConnection,
                              Q_ARG(uint32_t, id));
    return 0;
}

} // namespace

TavroMgr::TavroMgr(QObject* parent) : QObject(parent)
{
    // Before the proxy can call back: its queued calls carry these names.
    qRegisterMetaType<uint32_t>("uint32_t");
    qRegisterMetaType<uint64_t>("uint64_t");

    memset(&m_proxy_ctx, 0, sizeof m_proxy_ctx);
    m_proxy_ctx.user_data = this;
    m_proxy_ctx.param1 = 29080;
    m_proxy_ctx.param2 = 29081;
    copyText(m_proxy_ctx.pipe_path, sizeof m_proxy_ctx.pipe_path, VEK_PROXY_PIPE_PATH,
             strlen(VEK_PROXY_PIPE_PATH));
    copyText(m_proxy_ctx.domain, sizeof m_proxy_ctx.domain, domain, strlen(domain));
    QByteArray dir = QCoreApplication::applicationDirPath().toUtf8();
    copyText(m_proxy_ctx.app_dir, sizeof m_proxy_ctx.app_dir, dir.constData(), (size_t)dir.size());
    m_proxy_ctx.flags = 3;
    m_proxy_ctx.vendor_id = TAVRO_USB_VID;
    m_proxy_ctx.product_id = TAVRO_USB_PID;
    m_proxy_ctx.param3 = 2;
    m_proxy_ctx.device_change_cb = on_device_change;

    m_translator = new QTranslator(this);
    if (m_translator->load(":/tavro_tray.qm")) {
        QCoreApplication::installTranslator(m_translator);
    } else {
        qWarning("load translator error\n");
    }

    m_worker = static_cast<vek_worker_s*>(calloc(1, sizeof(vek_worker_s)));
    if (m_worker) {
        m_worker->user_data1 = this;
        m_worker->key = 0x65;
        strcpy(m_worker->name, "usb");
        m_worker->execute_cb = on_execute;
        m_worker->bridge_disconnected_cb = on_bridge_disconnected;
    } else {
        qWarning("Calloc error, size-->%zd\n", sizeof(vek_worker_s));
    }
    m_proxy_ctx.worker = m_worker;

    qDebug("language_country-->>%s\n", QLocale::system().name().toUtf8().constData());
}

TavroMgr::~TavroMgr()
{
    qDebug("~TavroMgr end\n");
    if (m_proxy) {
        releaseProxy();
    }
    if (m_tavro_share_mem) {
        int ret = tavro_share_mem_destroy(&m_tavro_share_mem);
        printf("tavro_share_mem_destroy ret-->>%d\n", ret);
    } else {
        printf("m_tavro_share_mem is null");
    }
    fflush(stdout);
    QCoreApplication::removeTranslator(m_translator);
    delete m_translator;
    m_translator = nullptr;
    // The worker stays while a window may still use it (the stand-alone
    // main ends without uninit); with the proxy freed nothing calls it.
    if (!m_view) {
        free(m_worker);
        m_worker = nullptr;
    }
    qDebug("~TavroMgr end\n");
}

int TavroMgr::lastReleaseLibrary(const QList<QFileInfo>& list, QFileInfo& best)
{
    return tavroLastRelease(list, best, "vek_proxy", false);
}

int TavroMgr::init(TavroInterface*)
{
    qDebug("language_country-->>%s\n", QLocale::system().name().toUtf8().constData());
    m_proxy = loadProxy();
    if (!m_proxy) {
        qDebug("vek_proxy load error\n");
        return 0;
    }
    m_proxy->vek_proxy_init(&m_proxy_ctx);
    m_proxy->user_data2 = &m_proxy_ctx;

    char names[2048] = {0};
    int len = sizeof names;
    int count = m_proxy->vek_proxy_device_enum(&m_proxy_ctx, names, &len);
    qDebug() << "vek_proxy_device_enum-->>" << count;
    // Only what the proxy says it wrote, and never beyond the buffer.
    if (len < 0) {
        len = 0;
    } else if (len > (int)sizeof names) {
        len = sizeof names;
    }
    QList<vek_proxy_device_info_s> devices;
    QSet<QByteArray> seen;
    int offset = 0;
    for (int i = 0; i < count; i++) {
        int n = (int)strnlen(names + offset, (size_t)(len - offset));
        if (n == 0 || offset + n >= len) {
            break;
        }
        QByteArray name(names + offset, n);
        offset += n + 1;
        if (seen.contains(name)) {
            qWarning("serial_number [%s] listed twice\n", name.constData());
            continue;
        }
        seen.insert(name);
        vek_proxy_device_info_s info;
        memset(&info, 0, sizeof info);
        int ret = m_proxy->vek_proxy_device_info(&m_proxy_ctx, name.constData(), &info);
        endTexts(&info);
        if (ret != 0) {
            qWarning("vek_proxy_device_info [%s] ret-->>%d\n", name.constData(), ret);
            continue;
        }
        devices.append(info);
    }

    tavro_share_mem_t rec;
    memset(&rec, 0, sizeof rec);
    rec.type = TAVRO_SHARE_MEM_PROXY;
    rec.pid = (int32_t)QCoreApplication::applicationPid();
    copyText(rec.pipe_address, 255, m_proxy_ctx.pipe_path, strnlen(m_proxy_ctx.pipe_path, 254));
    int ret = tavro_share_mem_create(&rec, &m_tavro_share_mem);
    qDebug() << "tavro_share_mem_create ret ->>" << ret;

    m_view = new TavroView(m_worker, domain, devices, nullptr);
    connect(m_view, SIGNAL(sigDeviceChange(QString, int)), this,
            SLOT(slotDeviceChange(QString, int)));
    return 0;
}

QWidget* TavroMgr::widget()
{
    if (m_view) {
        return m_view;
    }
    auto* label = new QLabel(tr("Test"));
    label->setMinimumSize(640, 480);
    return label;
}

int TavroMgr::widgetClean()
{
    return 0;
}

int TavroMgr::uninit()
{
    delete m_view;
    m_view = nullptr;
    if (m_proxy) {
        releaseProxy();
    }
    return 0;
}

vek_proxy_interface_s* TavroMgr::loadProxy()
{
    QDir dir(QCoreApplication::applicationDirPath());
    QList<QFileInfo> list = tavroPluginCandidates(dir);
    QDir::setCurrent(dir.absolutePath());
    QStringList names;
    for (const QFileInfo& fi : list) {
        names << fi.fileName();
    }
    qInfo() << "plugin candidates" << names;
    vek_proxy_interface_s* table = nullptr;
    tavroLoadNewest(
        list, dir.absolutePath(), "vek_proxy", false,
        [&](const QFileInfo& fi) {
            table = loadProxyFile(fi.absoluteFilePath());
            return table != nullptr;
        },
        nullptr);
    return table;
}

vek_proxy_interface_s* TavroMgr::loadProxyFile(const QString& path)
{
    auto* table = static_cast<vek_proxy_interface_s*>(calloc(1, sizeof(vek_proxy_interface_s)));
    if (!table) {
        qWarning("malloc error,size-->%zd\n", sizeof(vek_proxy_interface_s));
        return nullptr;
    }
    auto* library = new QLibrary(path);
    if (!library->load()) {
        qWarning() << "fileName -->>" << path << library->errorString();
        delete library;
        free(table);
        return nullptr;
    }
    auto create =
        reinterpret_cast<vek_proxy_interface_create_fn>(library->resolve(VEK_PROXY_ENTRY));
    if (!create) {
        qWarning() << "not found _vek_proxy_interface_create@4" << path;
        library->unload();
        delete library;
        free(table);
        return nullptr;
    }
    int ret = create(table);
    // A table with an operation left empty would be called through a null.
    bool complete = table->vek_proxy_init && table->vek_proxy_free &&
                    table->vek_proxy_device_state && table->vek_proxy_device_enum &&
                    table->vek_proxy_device_info;
    if (ret != 0 || !complete) {
        qWarning() << "_vek_proxy_interface_create ret-->>" << ret << "complete" << complete;
        library->unload();
        delete library;
        free(table);
        qDebug("plug_load error plug_load is null\n");
        return nullptr;
    }
    table->user_data1 = library;
    return table;
}

void TavroMgr::releaseProxy()
{
    m_proxy->vek_proxy_free(&m_proxy_ctx);
    // The proxy's code stays mapped until the process ends.
    delete static_cast<QLibrary*>(m_proxy->user_data1);
    free(m_proxy);
    m_proxy = nullptr;
}

void TavroMgr::OnDeviceChange(QString serial_number, int state)
{
    qDebug() << "OnDeviceChange" << serial_number << state;
    if (!m_view) {
        return;
    }
    vek_proxy_device_info_s info;
    memset(&info, 0, sizeof info);
    QByteArray serial = serial_number.toUtf8();
    if (state == VEK_PROXY_ARRIVED) {
        int ret = m_proxy ? m_proxy->vek_proxy_device_info(&m_proxy_ctx, serial.constData(), &info)
                          : VEK_PROXY_ERR_NO_INSTANCE;
        endTexts(&info);
        if (ret != 0) {
            qWarning("vek_proxy_device_info [%s] ret-->>%d\n", serial.constData(), ret);
            return;
        }
    } else {
        copyText(info.serial_number, sizeof info.serial_number, serial.constData(),
                 (size_t)serial.size());
    }
    m_view->OnDeviceChange(&info, state);
}

void TavroMgr::slotDeviceChange(QString serial_number, int state)
{
    if (m_proxy) {
        m_proxy->vek_proxy_device_state(&m_proxy_ctx, serial_number.toUtf8().constData(), state);
    }
}

int TavroMgr::onUsbExecute(int device_id, QByteArray data)
{
    return m_view ? m_view->onUsbExecute(device_id, data) : 0;
}

int TavroMgr::onUsbBridgeDisconnected(uint32_t device_id)
{
    return m_view ? m_view->onUsbBridgeDisconnected(device_id) : 0;
}
