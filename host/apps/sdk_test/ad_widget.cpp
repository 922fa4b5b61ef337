/*
 * Shows a device's advertisement images as tickable thumbnails and sends the ticked ones back
 * together with two display times. AdWidget reads the current settings with a direct call, while
 * AdImageWidget searches for the resources asynchronously and creates one AdImageItemWidget per
 * match, which then fetches its own picture. The ids stored by setAd() decide which thumbnails
 * start ticked, and item() collects the ticked ones for slotAdSetReq(). Each asynchronous request
 * carries a record that the sender destroys if the request isn't accepted and the reply slot
 * destroys otherwise.
 */
#include "ad_widget.h"

#include <QCheckBox>
#include <QCursor>
#include <QDebug>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImageReader>
#include <QImageWriter>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>
#include <QVBoxLayout>

#include "panel_support.h"
#include "resource_widget.h"
#include "tavro_device_widget.h"
#include "wym_codes.h"

AdImageItemWidget::AdImageItemWidget(TavroDeviceWidget* page, const QString& id, QWidget* parent)
    : QWidget(parent), m_id(id), m_page(page)
{
    auto* row = new QHBoxLayout(this);
    m_check = new QCheckBox(id, this);
    m_image = new QLabel(this);
    m_image->setFixedSize(200, 200);
    m_image->setToolTip(id);
    row->addWidget(m_check);
    row->addWidget(m_image);
    row->addStretch();
    // Requested last, because the reply puts its picture into m_image.
    slotResourceGetReq();
}

void AdImageItemWidget::slotResourceGetReq()
{
    auto* task = tavro_panel_record<tavro_resource_param_t>(m_page, WYM_CMD_RESOURCE_GET);
    if (task == nullptr) {
        return;
    }
    task->resource_type = 1;
    task->resource_id = tavro_panel_strdup(&task->base, m_id);
    unsigned long req_id = 0;
    // The reply slot is given by name, so renaming slotResourceGetRsp or changing its parameters
    // breaks the reply without a compile error.
    int ret =
        m_page->onAsyncRequest(WYM_CMD_RESOURCE_GET, this, "slotResourceGetRsp", &task->base, req_id, 2);
    // Only a request that wasn't accepted leaves the record with this method. Once accepted, it
    // belongs to slotResourceGetRsp(), and destroying it here too would free it twice.
    if (ret != TAVRO_ASYNC_ACCEPTED) {
        qDebug() << tr("ResourceGet exec error[%1:%2]").arg(ret).arg(QString());
        tavro_panel_destroy(task);
    }
}

void AdImageItemWidget::slotResourceGetRsp(int ret, uint64_t, tavro_msg_base_t* msg)
{
    // Undoes the passing of &task->base, which works only while base sits at the very start of the
    // record.
    auto* task = reinterpret_cast<tavro_resource_param_t*>(msg);
    qDebug() << "slotResourceGetRsp" << ret;
    const tavro_resource_item_t* res = task->result_list;
    if (ret < 0) {
        qWarning("ret-->%d\n", ret);
    } else if (res == nullptr) {
        qWarning("res is null\n");
    } else {
        QPixmap pixmap;
        // The size is bounded before it is narrowed to the length loadFromData() takes, and null
        // data is never decoded. Scaling ignores the proportions: a 400x100 picture is squeezed to
        // 200x200.
        if (res->data != nullptr && res->size <= INT32_MAX &&
            pixmap.loadFromData(res->data, res->size)) {
            m_image->setPixmap(
                pixmap.scaled(200, 200, Qt::IgnoreAspectRatio, Qt::FastTransformation));
        } else {
            qDebug("loadFromData -->>%d\n", static_cast<int>(res->size));
        }
    }
    // Reached from every branch above. The label keeps its own pixmap by then, so nothing shown
    // depends on the record's data.
    tavro_panel_destroy(task);
}

AdImageWidget::AdImageWidget(TavroDeviceWidget* page, QWidget* parent)
    : QGroupBox(tr("Ad"), parent), m_page(page)
{
    setMinimumHeight(200);
    auto* box = new QVBoxLayout(this);
    m_column = new QVBoxLayout;
    box->addLayout(m_column);
    // The search starts while the widget is being built, so m_column must exist by now. AdWidget
    // calls setAd() only after this constructor returns.
    slotSearchReq();
}

void AdImageWidget::setAd(const tavro_advertisement_param_t* ad)
{
    // A count without an array yields no ids, and a null entry becomes an empty id. Ids are
    // appended, so a second call would add to the earlier ones, not replace them.
    for (uint64_t i = 0; i < ad->count && ad->resource_ids != nullptr; ++i) {
        m_ad_ids.append(
            QString::fromUtf8(ad->resource_ids[i] != nullptr ? ad->resource_ids[i] : ""));
    }
    qDebug() << "ad ids" << m_ad_ids.size() << m_ad_ids;
}

// The ids come in the order of the map's keys, which are widget pointers, and not in the order of
// the column on screen.
QStringList AdImageWidget::item() const
{
    QStringList ids;
    for (auto it = m_items.constBegin(); it != m_items.constEnd(); ++it) {
        if (it.key()->checkBox()->isChecked()) {
            ids.append(it.value());
        }
    }
    return ids;
}

void AdImageWidget::slotSearchReq()
{
    auto* task = tavro_panel_record<tavro_resource_param_t>(m_page, WYM_CMD_RESOURCE_SEARCH);
    if (task == nullptr) {
        return;
    }
    task->resource_type = 1;
    task->sub_type = 1;
    unsigned long req_id = 0;
    int ret = m_page->onAsyncRequest(WYM_CMD_RESOURCE_SEARCH, this, "slotSearchRsp", &task->base, req_id, 2);
    if (ret == TAVRO_ASYNC_ACCEPTED) {
        qDebug() << "Search exec success";
    } else {
        qDebug() << tr("Search exec error[%1:%2]").arg(ret).arg(QString());
        tavro_panel_destroy(task);
    }
}

void AdImageWidget::slotSearchRsp(int ret, uint64_t, tavro_msg_base_t* msg)
{
    auto* task = reinterpret_cast<tavro_resource_param_t*>(msg);
    if (ret < 0) {
        qWarning("ret-->%d\n", ret);
        tavro_panel_destroy(task);
        return;
    }
    // Walks the linked result list and copies each id into a QString, since the list goes away
    // with the record at the end.
    for (const tavro_resource_item_t* r = task->result_list; r != nullptr; r = r->next) {
        if (r->type != 1) {
            continue;
        }
        QString id = QString::fromUtf8(r->resource_id != nullptr ? r->resource_id : "");
        auto* thumb = new AdImageItemWidget(m_page, id, this);
        m_column->addWidget(thumb);
        qDebug() << m_ad_ids << id;
        // Ticks are set only here, when the thumbnail is created, so ids that setAd() stores later
        // have no effect on it. The match is exact: "Ad1" doesn't tick "ad1".
        if (m_ad_ids.contains(id, Qt::CaseSensitive)) {
            thumb->checkBox()->setChecked(true);
        }
        m_items.insert(thumb, id);
    }
    tavro_panel_destroy(task);
}

AdWidget::AdWidget(TavroDeviceWidget* page, QWidget* parent) : QWidget(parent), m_page(page)
{
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    tavro_form_style(form);
    m_show_time = new QSpinBox(this);
    m_show_time->setRange(10, 60);
    m_show_time->setValue(20);
    m_click_show_time = new QSpinBox(this);
    m_click_show_time->setRange(10, 60);
    m_click_show_time->setValue(30);
    for (QSpinBox* box : {m_show_time, m_click_show_time}) {
        box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    }
    form->addRow(tr("ShowTime"), m_show_time);
    form->addRow(tr("ClickShowTime"), m_click_show_time);
    layout->addLayout(form);

    // Created before the settings are read, because setAd() below needs it.
    m_images = new AdImageWidget(page, this);

    auto* ad = tavro_panel_record<tavro_advertisement_param_t>(page, WYM_CMD_ADVERTISEMENT);
    if (ad != nullptr) {
        int ret = tavro_device_advertisement(page->deviceCtx(), ad, 1);
        qDebug() << "tavro_device_advertisement ret-->>" << ret;
        // If the record can't be made or the call fails, the defaults of 20 and 30 stay and no
        // thumbnail starts ticked.
        if (ret == 0) {
            m_images->setAd(ad);
            // The spin box clamps to its range of 10 to 60: a reported 5 shows as 10 and a 90 as
            // 60, and that shown value is what slotAdSetReq() sends back.
            m_show_time->setValue(ad->show_time);
            m_click_show_time->setValue(ad->click_show_time);
        }
        tavro_panel_destroy(ad);
    }

    layout->addWidget(m_images);
    auto* row = new QHBoxLayout;
    auto* enter = new QPushButton(tr("Enter"), this);
    row->addStretch();
    row->addWidget(enter);
    row->addStretch();
    layout->addLayout(row);
    m_status = new QLabel(this);
    layout->addWidget(m_status);
    m_text = new QTextEdit(this);
    m_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(m_text);

    // Without this policy the widget doesn't emit customContextMenuRequested, and the menu never
    // opens.
    m_images->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_images, SIGNAL(customContextMenuRequested(QPoint)), this,
            SLOT(slotShowPopMenu(QPoint)));
    connect(enter, SIGNAL(clicked(bool)), this, SLOT(slotAdSetReq(bool)));
}

void AdWidget::slotAdSetReq(bool)
{
    qDebug() << "read" << QImageReader::supportedImageFormats() << "write"
             << QImageWriter::supportedImageFormats();
    auto* task = tavro_panel_record<tavro_advertisement_param_t>(m_page, WYM_CMD_ADVERTISEMENT);
    if (task == nullptr) {
        return;
    }
    task->show_time = m_show_time->value();
    task->click_show_time = m_click_show_time->value();
    // Marks the record as a change; the constructor reads through the same record type and leaves
    // this field alone.
    task->set = 1;

    QStringList ids = m_images->item();
    task->count = static_cast<uint64_t>(ids.size());
    // Room for one pointer per id: three ticked thumbnails need 24 bytes with 8-byte pointers. The
    // array comes from the record's own pool, so no path here frees it separately.
    int bytes = static_cast<int>(sizeof(char*)) * ids.size();
    task->resource_ids = static_cast<char**>(task->base.pool->calloc(task->base.pool, bytes));
    if (task->resource_ids == nullptr) {
        qDebug("calloc  error,size-->%zd\n", static_cast<ssize_t>(bytes));
        tavro_panel_destroy(task);
        return;
    }
    for (int i = 0; i < ids.size(); ++i) {
        task->resource_ids[i] = tavro_panel_strdup(&task->base, ids[i]);
        // One failed copy gives up the whole request, so a list with a gap is never sent.
        if (task->resource_ids[i] == nullptr) {
            tavro_panel_destroy(task);
            return;
        }
    }

    unsigned long req_id = 0;
    int ret = m_page->onAsyncRequest(WYM_CMD_ADVERTISEMENT, this, "slotAdSetRsp", &task->base, req_id, 5);
    if (ret != TAVRO_ASYNC_ACCEPTED) {
        tavro_panel_flash(m_status, tr("task_exec error,%1:%2").arg(ret).arg(QString()), 2000);
        tavro_panel_destroy(task);
    }
}

void AdWidget::slotAdSetRsp(int, uint64_t, tavro_msg_base_t* msg)
{
    // Runs for success and failure alike: the accepted request handed the record over, and this is
    // where it is released.
    tavro_panel_destroy(msg);
}

void AdWidget::slotShowPopMenu(const QPoint&)
{
    auto* menu = new QMenu(this);
    // popup() returns at once, so the menu has to outlive this method; it deletes itself on
    // closing instead of piling up under the panel.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction* add = menu->addAction(QIcon(QStringLiteral(":/images/add.png")), tr("Add"));
    connect(add, SIGNAL(triggered(bool)), this, SLOT(slotAdd(bool)));
    // Uses the global cursor position, as popup() expects; the signal's point is relative to the
    // thumbnail group and is left unused.
    menu->popup(QCursor::pos());
}

void AdWidget::slotAdd(bool)
{
    tavro_open_resource_add_dialog(m_page);
}
