#ifndef TAVRO_MGR_H
#define TAVRO_MGR_H

#include "tavro_interface.h"
#include "tavro_share_mem.h"
#include "vek_proxy.h"

#include <QByteArray>
#include <QFileInfo>
#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>

class QTranslator;
class TavroView;

/* The tray service's manager: installs the tray's translation, loads the
 * newest proxy plug-in beside the application and starts it, publishes the
 * proxy's socket in shared memory, builds the tray window and carries the
 * proxy's callbacks over to the GUI thread. */
class TavroMgr : public QObject, public TavroInterface {
    Q_OBJECT

  public:
    // The domain suffix shown with each terminal's serial number.
    static constexpr const char* domain = "tavro.local";

    explicit TavroMgr(QObject* parent = nullptr);
    ~TavroMgr() override;

    int init(TavroInterface* self) override;
    QWidget* widget() override;
    int widgetClean() override;
    int uninit() override;

    // The newest file named with "vek_proxy": 0 with it in best, or -1.
    static int lastReleaseLibrary(const QList<QFileInfo>& list, QFileInfo& best);

  public slots:
    void OnDeviceChange(QString serial_number, int state);
    void slotDeviceChange(QString serial_number, int state);
    int onUsbExecute(int device_id, QByteArray data);
    int onUsbBridgeDisconnected(uint32_t device_id);

  private:
    vek_proxy_interface_s* loadProxy();
    vek_proxy_interface_s* loadProxyFile(const QString& path);
    void releaseProxy();

    TavroView* m_view = nullptr;
    vek_proxy_interface_s* m_proxy = nullptr;
    vek_proxy_ctx_s m_proxy_ctx;
    QTranslator* m_translator = nullptr;
    tavro_share_mem_handle_t* m_tavro_share_mem = nullptr;
    vek_worker_s* m_worker = nullptr;
};

#endif
