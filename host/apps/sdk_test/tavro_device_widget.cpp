/*
 * Runs the page of one terminal: it opens the device, reads its information and lists the
 * functions whose panels send requests through onAsyncRequest. The SDK's callbacks find the live
 * page in a registry, and the page queues each reply or sign event for slotDeliver, which calls
 * the requester's slot in the GUI thread. m_lock guards the pending and submitting requests, the
 * deliveries and the watched requesters. A callback takes the registry's lock before m_lock, so
 * nothing may ask for them in the reverse order. A removed device is announced once its running
 * requests are answered, or after a time limit.
 */
#include "tavro_device_widget.h"

#include <QDateTime>
#include <QDebug>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>

#include "panel_support.h"
#include "request_meta_data.h"
#include "tavro_panels.h"
#include "tavro_widget.h"
#include "wym_codes.h"

namespace {

// The function list: key (also the untranslated text) and icon.
const struct {
    const char* key;
    const char* icon;
} kFunctions[] = {
    {QT_TRANSLATE_NOOP("TavroDeviceWidget", "Evaluate"), ":/images/evaluate.png"},
    {QT_TRANSLATE_NOOP("TavroDeviceWidget", "Message"), ":/images/message.png"},
    {QT_TRANSLATE_NOOP("TavroDeviceWidget", "Sign"), ":/images/signatureboard.png"},
    {QT_TRANSLATE_NOOP("TavroDeviceWidget", "Ad"), ":/images/ad.png"},
    {QT_TRANSLATE_NOOP("TavroDeviceWidget", "Input"), ":/images/input.png"},
    {QT_TRANSLATE_NOOP("TavroDeviceWidget", "Setting"), ":/images/settings.png"},
    {QT_TRANSLATE_NOOP("TavroDeviceWidget", "Resurce"), ":/images/resurce.png"},
};

// The live pages, so that a callback of the SDK that comes after its page
// is gone finds none: a page is known by its address and a serial that is
// never used again. Callbacks run under the registry's lock, and a page
// leaves the registry before it closes its terminal.
struct PageEntry {
    TavroDeviceWidget* page;
    // The removal callback brings no record, only the device, so it finds its page by this.
    tavro_device_ctx_s* device;
    uint64_t serial;
};

std::mutex& registry_lock()
{
    // A local static is built on first use, and by one thread only, even if several arrive at
    // once.
    static std::mutex lock;
    return lock;
}

std::vector<PageEntry>& registry()
{
    static std::vector<PageEntry> pages;
    return pages;
}

uint64_t registry_add(TavroDeviceWidget* page, tavro_device_ctx_s* device)
{
    static uint64_t next = 0;
    std::lock_guard<std::mutex> hold(registry_lock());
    registry().push_back({page, device, ++next});
    // The value is read before the guard releases the lock, so another page cannot raise the
    // counter in between. The first serial is 1.
    return next;
}

void registry_remove(TavroDeviceWidget* page)
{
    // Waits for a callback that is running, since callbacks hold this lock throughout. After the
    // return none is inside the page and none can find it. A page that was never added is simply
    // not found.
    std::lock_guard<std::mutex> hold(registry_lock());
    auto& pages = registry();
    pages.erase(std::remove_if(pages.begin(), pages.end(),
                               [page](const PageEntry& e) { return e.page == page; }),
                pages.end());
}

// The live page that a record names; the caller holds the registry's lock.
TavroDeviceWidget* registry_page(const tavro_msg_base_s* req)
{
    // The address is compared but not followed, as the page may be deleted. If a page with serial
    // 4 dies and a new one with serial 5 gets the same address, a record of the old page still
    // carries 4 and finds nothing.
    auto* page = static_cast<TavroDeviceWidget*>(req->user_data[TAVRO_WORD_PAGE]);
    auto serial = reinterpret_cast<uintptr_t>(req->user_data[TAVRO_WORD_PAGE_SERIAL]);
    for (const PageEntry& e : registry()) {
        if (e.page == page && e.serial == serial) {
            return page;
        }
    }
    return nullptr;
}

// How long the removal box waits for the replies of the ended requests.
constexpr int kRemovalWaitMs = 2000;

} // namespace

void tavro_form_style(QFormLayout* form)
{
    form->setContentsMargins(8, 8, 8, 8);
    form->setSpacing(8);
    form->setSizeConstraint(QLayout::SetFixedSize);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form->setFormAlignment(Qt::AlignCenter);
}

// ---- the SDK's callbacks

int on_task_finish(void* record, int status)
{
    auto* req = static_cast<tavro_msg_base_s*>(record);
    // Held until the page has dealt with the reply: the page's destructor needs this lock first,
    // so the page cannot go away in the middle.
    std::lock_guard<std::mutex> hold(registry_lock());
    TavroDeviceWidget* page = registry_page(req);
    if (page == nullptr) {
        qDebug("task finished after its page was gone, req_id-->>%llu",
               static_cast<unsigned long long>(req->req_id));
        // No requester can take the record over any more, so it ends here.
        tavro_panel_destroy(req);
        return 0;
    }
    return page->onTaskFinish(req, status);
}

// The event is copied because its delivery happens later, in the GUI thread, when the SDK's own
// may be gone. onSignEvent takes the copy over; with no page, it is freed here. When memory runs
// out the event is lost and the SDK still gets 0.
int on_sign_event(tavro_sign_param_s* param, uint64_t req_id, const tavro_sign_event_s* event)
{
    auto* copy = static_cast<tavro_sign_event_s*>(malloc(sizeof(tavro_sign_event_s)));
    if (copy == nullptr) {
        return 0;
    }
    memcpy(copy, event, sizeof *copy);
    std::lock_guard<std::mutex> hold(registry_lock());
    TavroDeviceWidget* page = registry_page(&param->base);
    if (page == nullptr) {
        free(copy);
        return 0;
    }
    page->onSignEvent(param, req_id, copy);
    return 0;
}

int on_device_remove(tavro_device_ctx_s* dev)
{
    printf("------------on_device_remove---------------\n");
    fflush(stdout);
    // Queued also when the SDK calls from the GUI thread: the page's message
    // box must not run its event loop inside the SDK or under the registry.
    std::lock_guard<std::mutex> hold(registry_lock());
    // Should the page be deleted before the queued call runs, Qt discards the call.
    for (const PageEntry& e : registry()) {
        if (e.device == dev) {
            if (!QMetaObject::invokeMethod(e.page, "slotDeviceRemove", Qt::QueuedConnection)) {
                qWarning("invokeMethod error!");
            }
            break;
        }
    }
    return 0;
}

// ---- the page

TavroDeviceWidget::TavroDeviceWidget(tavro_ctx_s* ctx, const QString& id, QWidget* parent)
    : QWidget(parent), m_ctx(ctx)
{
    tavro_test_init_resources();
    m_device = static_cast<tavro_device_ctx_s*>(calloc(1, sizeof *m_device));
    const QByteArray utf8 = id.toUtf8();
    // Counts UTF-8 bytes, not characters, and leaves room for the closing zero: a field of 16
    // bytes would take an id of 15 but not of 16.
    const bool fits = m_device != nullptr && utf8.size() < int(sizeof m_device->id);
    if (fits) {
        // The extra byte is the zero that QByteArray keeps behind its data.
        memcpy(m_device->id, utf8.constData(), size_t(utf8.size()) + 1);
        m_device->remove_cb = on_device_remove;
        m_device->user_data = this;
        // Registered before the device is opened, so that a callback during the opening already
        // finds the page.
        m_serial = registry_add(this, m_device);
    }
    qDebug() << "TavroDeviceWidget::TavroDeviceWidget" << id;

    auto* layout = new QVBoxLayout(this);
    // The order matters: onConnectDevice uses m_device, which may be null when fits is false. A
    // page that fails here shows only the label and gets no function list.
    if (!fits || onConnectDevice() != 1) {
        layout->addWidget(new QLabel(tr("Not found device"), this), 0, Qt::AlignCenter);
        return;
    }
    for (const auto& f : kFunctions) {
        m_panels.insert(QLatin1String(f.key), tavro_panel_factory(QLatin1String(f.key)));
    }
    m_list = new QListWidget(this);
    m_list->setMaximumWidth(140);
    m_list->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    for (const auto& f : kFunctions) {
        auto* item = new QListWidgetItem(QIcon(QLatin1String(f.icon)), tr(f.key), m_list);
        // The item's text is translated, so the key for looking up the panel is kept apart from
        // it.
        item->setData(Qt::UserRole, QLatin1String(f.key));
    }
    m_content = new _Widget(this);
    auto* row = new QHBoxLayout;
    row->addWidget(m_list, 1);
    row->addWidget(m_content, 5);
    layout->addLayout(row);
    m_content->setWidget(new TavroDeviceInfo(m_info, nullptr), 0);
    connect(m_list, &QListWidget::itemClicked, this, &TavroDeviceWidget::slotItemClicked);
}

TavroDeviceWidget::~TavroDeviceWidget()
{
    // From here on the SDK's callbacks for this page find none: the -49
    // completions of the close below destroy their records themselves.
    registry_remove(this);
    // The record was created from the device, so it goes before the device is closed.
    if (m_info != nullptr) {
        void* info = m_info;
        tavro_device_request_destroy(m_device, &info);
        m_info = nullptr;
    }
    if (m_device != nullptr) {
        tavro_device_close(m_device);
        free(m_device);
        m_device = nullptr;
    }
    std::lock_guard<std::mutex> hold(m_lock);
    for (auto& entry : m_pending) {
        // Frees only the page's note about the request. The record itself belongs to the
        // completion, which destroys it in on_task_finish when it finds no page.
        free(entry.second);
    }
    m_pending.clear();
    // The calls posted for these will not run once this object is gone, so their records and
    // events are released now.
    for (Delivery& d : m_deliveries) {
        drop(d);
    }
    m_deliveries.clear();
    // The requesters die after this object (the panels are its children):
    // their destroyed() must not reach it then.
    for (const auto& w : m_watched) {
        disconnect(w->obj, &QObject::destroyed, this, &TavroDeviceWidget::slotDestroyed);
        w->alive = false;
    }
    m_watched.clear();
}

// Returns 1 on success and 0 on failure, the reverse of the SDK's codes. After a failure the
// device is not closed here; that is left to the destructor.
int TavroDeviceWidget::onConnectDevice()
{
    int ret = tavro_device_open(m_ctx, m_device);
    qDebug("tavro_device_open [%s]  ret-->>%d \n", m_device->id, ret);
    if (ret != 0) {
        return 0;
    }
    void* record = nullptr;
    ret = tavro_device_request_create(m_device, WYM_CMD_INFORMATION, &record);
    if (ret != 0 || record == nullptr) {
        qWarning("wym_pool_create ret-->%d\n", ret);
        return 0;
    }
    auto* info = static_cast<tavro_device_info_s*>(record);
    // Not asynchronous: the information is read from the record as soon as the call returns, and
    // the constructor waits for it.
    info->base.async = 0;
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    ret = tavro_device_info(m_device, info, 2);
    const long long used = QDateTime::currentMSecsSinceEpoch() - start;
    if (ret != 0) {
        qWarning("wym_device_info  ret-->%d:%x use time-->%lld(ms)  ret-->>%d\n", ret, ret, used,
                 ret);
        tavro_device_request_destroy(m_device, &record);
        return 0;
    }
    qDebug("serial_number -->>[%s] firmware_version-->%s use time-->%lld(ms)\n",
           info->serial_number, info->firmware_version, used);
    // From here the page owns the record, until its destructor.
    m_info = info;
    qDebug() << "res -->>" << static_cast<const void*>(info->resource_list);
    for (const tavro_resource_item_s* r = info->resource_list; r != nullptr; r = r->next) {
        qDebug() << r->resource_id << r->type;
    }
    return 1;
}

int TavroDeviceWidget::onAsyncRequest(int code, QObject* receiver, const char* slot,
                                      tavro_msg_base_s* req, unsigned long& req_id, int timeout)
{
    // The refusals that return -1 from here to the allocation come before the record is touched,
    // so it is still wholly the caller's.
    if (receiver == nullptr || slot == nullptr) {
        qWarning("cb or recv  is null\n");
        return -1;
    }
    if (slot[0] == '\0') {
        qWarning("method is zero\n");
        return -1;
    }
    // Zeroed memory, so answered starts as 0.
    auto* md = static_cast<RequestMetaData*>(calloc(1, sizeof(RequestMetaData)));
    if (md == nullptr) {
        return -1;
    }
    md->receiver = receiver;
    requestMetaDataSetSlot(md, slot);

    req->async = 1;
    req->finish_cb = on_task_finish;
    // These words are how the callbacks get from a record back to its page and to this request.
    req->user_data[TAVRO_WORD_PAGE] = this;
    req->user_data[TAVRO_WORD_META] = md;
    req->user_data[TAVRO_WORD_PAGE_SERIAL] = reinterpret_cast<void*>(uintptr_t(m_serial));

    // The SDK may complete the request before it returns: the requester is
    // watched and the request known before it is handed over, and a
    // completion that meets it here marks it answered and leaves it to us.
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // One watch serves all requests of a receiver, so destroyed() is connected only once for
        // it.
        if (!watchOf(receiver)) {
            m_watched.push_back(std::make_shared<Watch>(Watch{receiver, true}));
            connect(receiver, &QObject::destroyed, this, &TavroDeviceWidget::slotDestroyed);
        }
        m_submitting.insert(md);
    }
    // Called without m_lock: a completion inside this call takes that lock in onTaskFinish, and in
    // the same thread it would block forever on a std::mutex.
    const int ret = tavro_device_request(m_device, uint32_t(code), req, timeout);

    std::lock_guard<std::mutex> hold(m_lock);
    m_submitting.erase(md);
    // An answered request may already have been delivered and its record destroyed, so the id
    // comes from md and req is not read again. A refused request that was not answered leaves
    // req_id unchanged.
    if (ret < 0 || md->answered != 0) {
        req_id = md->answered != 0 ? md->req_id : req_id;
        free(md);
        postOfflineWhenAnswered();
        return ret;
    }
    // Not answered yet: a completion arriving now waits for m_lock in onTaskFinish, so the record
    // still exists and the entry is in m_pending before the completion looks for it.
    md->req_id = req->req_id;
    req_id = md->req_id;
    m_pending[md->req_id] = md;
    return ret;
}

int TavroDeviceWidget::onTaskFinish(tavro_msg_base_s* req, int status)
{
    std::lock_guard<std::mutex> hold(m_lock);
    auto* md = static_cast<RequestMetaData*>(req->user_data[TAVRO_WORD_META]);
    // onAsyncRequest is still at work on this request, so md is left for it to free. The id is set
    // before sendResponse, which copies it into the delivery.
    if (m_submitting.count(md) != 0) {
        md->answered = 1;
        md->req_id = req->req_id;
        sendResponse(md, req, status);
        return 0;
    }
    auto it = m_pending.find(req->req_id);
    // The entry is missing when, for example, the requester was destroyed and slotDestroyed
    // removed it. Nobody waits for the record then.
    if (it == m_pending.end()) {
        qDebug() << "Not found req_id--->>" << static_cast<qulonglong>(req->req_id);
        tavro_panel_destroy(req);
        return 0;
    }
    sendResponse(it->second, req, status);
    // The delivery has its own copy of the slot's name and the id, so md can go while the delivery
    // is still queued.
    free(it->second);
    m_pending.erase(it);
    postOfflineWhenAnswered();
    return 0;
}

// Owns the copy from here on, and frees it when the request is over or the panel no longer
// watched. The receiver is the panel named in the record, not the requester in md.
int TavroDeviceWidget::onSignEvent(tavro_sign_param_s* param, uint64_t req_id,
                                   tavro_sign_event_s* copy)
{
    std::lock_guard<std::mutex> hold(m_lock);
    auto* md = static_cast<const RequestMetaData*>(param->base.user_data[TAVRO_WORD_META]);
    auto* panel = static_cast<QObject*>(param->base.user_data[TAVRO_WORD_SIGN_PANEL]);
    // md may already be freed, so isLive compares the pointer without following it.
    std::shared_ptr<Watch> watch = isLive(md, param->base.req_id) ? watchOf(panel) : nullptr;
    if (!watch) {
        free(copy);
        return 0;
    }
    // The record stays unset, which is how slotDeliver tells an event from a reply.
    Delivery d;
    d.watch = std::move(watch);
    d.slot = "slotSignEvent";
    d.req_id = req_id;
    d.event = copy;
    queue(std::move(d));
    return 0;
}

// Under the lock, in the SDK's thread: the reply goes to the GUI thread,
// where slotDeliver finds out whether its requester still lives.
void TavroDeviceWidget::sendResponse(const RequestMetaData* md, tavro_msg_base_s* req, int status)
{
    std::shared_ptr<Watch> watch = watchOf(md->receiver);
    // The requester can vanish while its request is being submitted; slotDestroyed does not remove
    // such a request.
    if (!watch) {
        tavro_panel_destroy(req);
        return;
    }
    Delivery d;
    d.watch = std::move(watch);
    d.slot = md->slot;
    d.req_id = md->req_id;
    d.status = status;
    d.record = req;
    queue(std::move(d));
}

// The caller holds m_lock. One call is posted for each delivery and each call takes one from the
// front, so replies and events arrive in the order they were queued.
void TavroDeviceWidget::queue(Delivery d)
{
    m_deliveries.push_back(std::move(d));
    QMetaObject::invokeMethod(this, "slotDeliver", Qt::QueuedConnection);
}

void TavroDeviceWidget::slotDeliver()
{
    Delivery d;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_deliveries.empty()) {
            return;
        }
        // Moved out so that the lock is free before the slot runs: a slot that sends the next
        // request needs it in onAsyncRequest.
        d = std::move(m_deliveries.front());
        m_deliveries.pop_front();
    }
    // The delivery has its own share in the watch, so the flag can still be read after
    // slotDestroyed has removed the watch from the list.
    if (!d.watch->alive) {
        qDebug() << "receiver gone, dropped req_id--->>" << static_cast<qulonglong>(d.req_id);
        drop(d);
        return;
    }
    // The reply slot may run a nested event loop in which this page is
    // deleted: nothing of it is used after the call.
    bool called;
    if (d.record != nullptr) {
        // Qt finds the slot by its name and the type names given here, so a reply slot must be
        // declared with int, uint64_t and tavro_msg_base_t*; an event slot takes uint64_t and
        // tavro_sign_event_t*.
        called = QMetaObject::invokeMethod(d.watch->obj, d.slot.constData(), Qt::DirectConnection,
                                           Q_ARG(int, d.status), Q_ARG(const uint64_t&, d.req_id),
                                           Q_ARG(tavro_msg_base_t*, d.record));
    } else {
        called = QMetaObject::invokeMethod(d.watch->obj, d.slot.constData(), Qt::DirectConnection,
                                           Q_ARG(const uint64_t&, d.req_id),
                                           Q_ARG(tavro_sign_event_t*, d.event));
    }
    // After a successful call the slot owns the record or the event. Only when no slot was run is
    // it still ours to release.
    if (!called) {
        qWarning("invokeMethod error! %s", d.slot.constData());
        drop(d);
    }
}

void TavroDeviceWidget::drop(Delivery& d)
{
    if (d.record != nullptr) {
        tavro_panel_destroy(d.record);
        d.record = nullptr;
    }
    free(d.event);
    // With both pointers cleared, a second drop does nothing; free accepts null.
    d.event = nullptr;
}

// The caller holds m_lock. Only addresses are compared, so obj may be an object already destroyed.
std::shared_ptr<TavroDeviceWidget::Watch> TavroDeviceWidget::watchOf(const QObject* obj) const
{
    for (const auto& w : m_watched) {
        if (w->obj == obj) {
            return w;
        }
    }
    return nullptr;
}

bool TavroDeviceWidget::isLive(const RequestMetaData* md, uint64_t req_id) const
{
    // A request being submitted has no entry under its id yet, so it is recognised by md alone.
    // The const_cast only suits the set's key type; nothing is written.
    if (m_submitting.count(const_cast<RequestMetaData*>(md)) != 0) {
        return true;
    }
    auto it = m_pending.find(req_id);
    // The id alone is not enough: the entry must also be that of the same md.
    return it != m_pending.end() && it->second == md;
}

// obj is already in QObject's destructor, so only its address is used.
void TavroDeviceWidget::slotDestroyed(QObject* obj)
{
    std::lock_guard<std::mutex> hold(m_lock);
    auto w = std::find_if(m_watched.begin(), m_watched.end(),
                          [obj](const std::shared_ptr<Watch>& x) { return x->obj == obj; });
    if (w == m_watched.end()) {
        return;
    }
    (*w)->alive = false;
    // The flag is cleared before this, since deliveries already queued share the watch and check
    // it.
    m_watched.erase(w);
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->second->receiver == obj && it->second->answered == 0) {
            // The SDK still has the record. Its completion later finds no entry in onTaskFinish
            // and destroys it there.
            free(it->second);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
    // The entries just removed may have been the last that a removal was waiting for.
    postOfflineWhenAnswered();
}

void TavroDeviceWidget::slotDeviceRemove()
{
    // An engine may call the removal before the -49 completions of the
    // requests it ends: their replies come first, then the box.
    bool wait;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        // A second report of the same removal changes nothing.
        if (m_removed) {
            return;
        }
        m_removed = true;
        wait = !m_pending.empty() || !m_submitting.empty();
        // Set at once when nothing is running, as the box is posted below; postOfflineWhenAnswered
        // then does not post it again.
        m_offline_posted = !wait;
    }
    if (!wait) {
        // Behind the replies that were queued before.
        QMetaObject::invokeMethod(this, "slotShowOffline", Qt::QueuedConnection);
        return;
    }
    // Should a completion never come, the box does not wait for it.
    QTimer::singleShot(kRemovalWaitMs, this, &TavroDeviceWidget::slotShowOffline);
}

// The caller holds m_lock and has just taken a request out of m_pending or m_submitting. The box
// is posted, not opened here, because its event loop would run under the lock; posted, it also
// comes after the replies already queued.
void TavroDeviceWidget::postOfflineWhenAnswered()
{
    if (m_removed && !m_offline_posted && m_pending.empty() && m_submitting.empty()) {
        m_offline_posted = true;
        QMetaObject::invokeMethod(this, "slotShowOffline", Qt::QueuedConnection);
    }
}

void TavroDeviceWidget::slotShowOffline()
{
    // Both the time limit and the last reply can lead here. The flag is set before the box opens,
    // because the box's event loop may deliver the second call.
    if (m_offline_shown) {
        return;
    }
    m_offline_shown = true;
    // The page can be deleted while the box is open; the pointer is null then and no signal is
    // sent. The box has no parent, as a deleted parent would also delete this object on the stack.
    QPointer<TavroDeviceWidget> self(this);
    QMessageBox box(QMessageBox::NoIcon, QString(), tr("DeviceOffline"));
    box.exec();
    if (self) {
        emit sigDeviceOffline();
    }
}

void TavroDeviceWidget::slotItemClicked(QListWidgetItem* item)
{
    qDebug() << "slotItemClicked" << item << item->text();
    const QString key = item->data(Qt::UserRole).toString();
    auto it = m_panels.constFind(key);
    // An empty factory is treated like an unknown key, and the panel on show stays.
    if (it == m_panels.constEnd() || !it.value()) {
        qWarning("unknown key[%s]\n", qUtf8Printable(key));
        return;
    }
    // Each click builds a new panel, even for the function already shown.
    m_content->setWidget(it.value()(this), 0);
}

void TavroDeviceWidget::setPanelFactory(const QString& key, TavroPanelFactory factory)
{
    // Replaces the factory under the same key. A panel already built stays as it is; the new
    // factory is used from the next click.
    m_panels.insert(key, std::move(factory));
}

// ---- the information view

TavroDeviceInfo::TavroDeviceInfo(tavro_device_info_s* info, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    tavro_form_style(form);
    // The labels keep their own copies of the text, so the view does not need info after the
    // constructor.
    auto text = [this](const char* s) { return new QLabel(QString::fromUtf8(s), this); };
    form->addRow(tr("ProduceModel"), text(info->produce_model));
    form->addRow(tr("FirmwareVersion"), text(info->firmware_version));
    form->addRow(tr("SerialNumber"), text(info->serial_number));
    // A production time of zero gets no row.
    if (info->produce_time != 0) {
        form->addRow(tr("ProduceTime"), new QLabel(QString::number(info->produce_time), this));
    }
    form->addRow(tr("ScreenWidth"), new QLabel(QString::number(info->screen_width), this));
    form->addRow(tr("ScreenHeight"), new QLabel(QString::number(info->screen_height), this));
    layout->addLayout(form);
}
