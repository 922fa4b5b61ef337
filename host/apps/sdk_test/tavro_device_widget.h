// The test program's page for one open terminal: its function list, the
// content area beside it, the information view, and the books of every
// asynchronous request that a panel submits through it.
//
// A panel submits with onAsyncRequest(code, this, "slotXRsp", &rec->base,
// id, timeout); the reply slot, (int ret, uint64_t req_id,
// tavro_msg_base_t* msg), runs later in the GUI thread and owns the record.
// Completions whose requester is gone are dropped and their records
// destroyed; so are pen events, whose copies the sign panel's
// slotSignEvent(uint64_t req_id, tavro_sign_event_t* e) frees with free().
#ifndef TAVRO_TEST_DEVICE_WIDGET_H
#define TAVRO_TEST_DEVICE_WIDGET_H

#include <QMap>
#include <mutex>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "libtavro.h"

class QFormLayout;
class QListWidget;
class QListWidgetItem;
class _Widget;
class TavroDeviceWidget;
struct RequestMetaData;

// The client words of a request record that goes through the page.
enum TavroRecordWord {
    TAVRO_WORD_PAGE = 0,       // the page
    TAVRO_WORD_META = 1,       // the request's RequestMetaData
    TAVRO_WORD_SIGN_PANEL = 2, // the sign panel that receives the pen events
    TAVRO_WORD_PAGE_SERIAL = 3 // the page's serial, so that a late callback finds no page
};

// Makes one panel for the page; the page passes itself and shows the panel
// in its content area, which then owns it.
using TavroPanelFactory = std::function<QWidget*(TavroDeviceWidget* page)>;

// The settings of every form of the test program: margin and spacing 8,
// fixed size, rows never wrapped, expanding fields grow, labels left and
// vertically centred, the form centred.
void tavro_form_style(QFormLayout* form);

// The SDK's callbacks of the page's requests; each returns 0.
int on_task_finish(void* req, int status);
int on_sign_event(tavro_sign_param_s* param, uint64_t req_id, const tavro_sign_event_s* event);
int on_device_remove(tavro_device_ctx_s* dev);

class TavroDeviceWidget : public QWidget {
    Q_OBJECT
  public:
    TavroDeviceWidget(tavro_ctx_s* ctx, const QString& id, QWidget* parent = nullptr);
    ~TavroDeviceWidget() override;

    int onConnectDevice();
    // -1 for a missing receiver, slot name or memory, the SDK's negative
    // result when it refuses the request (the record stays the caller's),
    // otherwise the SDK's result: 99999 when accepted.
    int onAsyncRequest(int code, QObject* receiver, const char* slot, tavro_msg_base_s* req,
                       unsigned long& req_id, int timeout);
    int onTaskFinish(tavro_msg_base_s* req, int status);
    int onSignEvent(tavro_sign_param_s* param, uint64_t req_id, tavro_sign_event_s* copy);

    tavro_device_ctx_s* deviceCtx() const
    {
        return m_device;
    }
    tavro_device_info_s* deviceInfo() const
    {
        return m_info;
    }
    // The content area (null when the terminal could not be opened).
    _Widget* content() const
    {
        return m_content;
    }
    // Replaces the panel behind a function-list key; an empty factory
    // leaves the key without a panel.
    void setPanelFactory(const QString& key, TavroPanelFactory factory);

  signals:
    void sigDeviceOffline();

  public slots:
    void slotDestroyed(QObject* obj);
    void slotDeviceRemove();
    void slotItemClicked(QListWidgetItem* item);

  private slots:
    void slotDeliver();
    void slotShowOffline();

  private:
    // A requester while it lives; deliveries queued for it hold it, so
    // that one that outlives it is dropped, whatever comes to live at the
    // same address.
    struct Watch {
        QObject* obj;
        bool alive;
    };
    // A completion or a pen-event copy on its way to the GUI thread.
    struct Delivery {
        std::shared_ptr<Watch> watch;
        QByteArray slot;
        uint64_t req_id = 0;
        int status = 0;
        tavro_msg_base_s* record = nullptr;  // a completion
        tavro_sign_event_s* event = nullptr; // a pen event
    };

    void sendResponse(const RequestMetaData* md, tavro_msg_base_s* req, int status);
    std::shared_ptr<Watch> watchOf(const QObject* obj) const;
    bool isLive(const RequestMetaData* md, uint64_t req_id) const;
    void queue(Delivery d);
    void postOfflineWhenAnswered();
    static void drop(Delivery& d);

    tavro_device_ctx_s* m_device = nullptr;
    tavro_device_info_s* m_info = nullptr;
    tavro_ctx_s* m_ctx = nullptr;
    std::map<uint64_t, RequestMetaData*> m_pending;
    std::vector<std::shared_ptr<Watch>> m_watched;
    _Widget* m_content = nullptr;
    // Non-recursive; a pthread mutex, which the sanitizers see.
    std::mutex m_lock;
    // Requests handed to the SDK whose submission has not returned yet.
    std::set<RequestMetaData*> m_submitting;
    std::deque<Delivery> m_deliveries;
    QMap<QString, TavroPanelFactory> m_panels;
    QListWidget* m_list = nullptr;
    uint64_t m_serial = 0;
    // The terminal is gone: the box waits for the replies of the requests
    // still pending then (under the lock).
    bool m_removed = false;
    bool m_offline_posted = false;
    bool m_offline_shown = false;
};

// The information view: the terminal's model, firmware, serial number,
// production time (when not 0) and screen size.
class TavroDeviceInfo : public QWidget {
    Q_OBJECT
  public:
    explicit TavroDeviceInfo(tavro_device_info_s* info, QWidget* parent = nullptr);
};

#endif
