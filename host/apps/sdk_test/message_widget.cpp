#include "message_widget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include "chase_widget.h"
#include "panel_busy.h"
#include "panel_support.h"
#include "resource_input.h"
#include "tavro_device_widget.h"
#include "wym_codes.h"

MessageWidget::MessageWidget(TavroDeviceWidget* page, QWidget* parent)
    : QWidget(parent), m_page(page)
{
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    tavro_form_style(form);
    const QSizePolicy grow(QSizePolicy::Expanding, QSizePolicy::Fixed);

    m_type = new QComboBox(this);
    m_type->addItem(tr("QCode"), kMessageQCode);
    m_type->addItem(tr("Text"), kMessageText);
    m_type->addItem(tr("Gif"), kMessageGif);
    m_type->addItem(tr("Photo"), kMessagePhoto);
    m_type->addItem(tr("Html"), kMessageHtml);
    m_type->addItem(tr("PDF"), kMessagePdf);
    m_type->addItem(tr("Video"), kMessageVideo);
    m_type->setSizePolicy(grow);
    connect(m_type, SIGNAL(currentIndexChanged(int)), this, SLOT(slotCurrentIndexChanged(int)));

    m_title = new QLineEdit(this);
    m_data = new _ResourceWidget(page->deviceInfo(), kInputTyped, 4, this);
    m_data->setSizePolicy(grow);
    m_backup_widget =
        new _ResourceWidget(page->deviceInfo(), kInputListed | kInputActions, 5, this);
    m_backup_widget->setSizePolicy(grow);
    m_view_time = new QSpinBox(this);
    m_view_time->setSizePolicy(grow);
    m_ex_message = new QLineEdit(this);
    m_ex_message->setSizePolicy(grow);

    auto* flags = new QWidget(this);
    auto* flagRow = new QHBoxLayout(flags);
    flagRow->setContentsMargins(0, 0, 0, 0);
    flagRow->setSpacing(0);
    m_confirm_off = new QCheckBox(tr("ConfirmOff"), flags);
    m_view_off = new QCheckBox(tr("ViewOff"), flags);
    m_timer_off = new QCheckBox(tr("TimerOff"), flags);
    m_call_return = new QCheckBox(tr("CallRetrun"), flags);
    m_audio_off = new QCheckBox(tr("AudioOff"), flags);
    for (QCheckBox* box : {m_confirm_off, m_view_off, m_timer_off, m_call_return, m_audio_off}) {
        flagRow->addWidget(box);
    }

    m_timeout = new QSpinBox(this);
    m_timeout->setRange(30, 3600);
    m_timeout->setValue(120);
    m_timeout->setSizePolicy(grow);

    form->addRow(tr("Type"), m_type);
    form->addRow(tr("Title"), m_title);
    form->addRow(tr("Data"), m_data);
    form->addRow(tr("Backup"), m_backup_widget);
    form->addRow(tr("ViweTime"), m_view_time);
    form->addRow(tr("ExMessage"), m_ex_message);
    form->addRow(tr("Flags"), flags);
    form->addRow(tr("Timeout"), m_timeout);
    layout->addLayout(form);

    m_status = new QLabel(this);
    layout->addWidget(m_status);
    auto* row = new QHBoxLayout;
    auto* enter = new QPushButton(tr("&Enter"), this);
    connect(enter, SIGNAL(clicked(bool)), this, SLOT(slotMessageReq(bool)));
    row->addWidget(enter, 1, Qt::AlignCenter);
    layout->addLayout(row);
    m_log = new QPlainTextEdit(this);
    m_log->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    layout->addWidget(m_log);
}

MessageWidget::~MessageWidget()
{
    delete m_busy;
}

void MessageWidget::slotCurrentIndexChanged(int)
{
    int type = m_type->currentData().toInt();
    bool typed = type == kMessageQCode || type == kMessageText;
    m_data->setFlags(typed ? kInputTyped : kInputTyped | kInputListed | kInputActions);
}

void MessageWidget::slotMessageReq(bool)
{
    auto* task = tavro_panel_record<tavro_message_param_t>(m_page, WYM_CMD_MESSAGER);
    if (task == nullptr) {
        return;
    }
    task->type = m_type->currentData().toInt();
    uint32_t flags = 0;
    flags |= m_confirm_off->isChecked() ? kMessageConfirmOff : 0;
    flags |= m_view_off->isChecked() ? kMessageViewOff : 0;
    flags |= m_timer_off->isChecked() ? kMessageTimerOff : 0;
    flags |= m_call_return->isChecked() ? kMessageCallReturn : 0;
    flags |= m_audio_off->isChecked() ? kMessageAudioOff : 0;
    task->flags = flags;

    TAVRO_RESOURCE_DATA_TYPE kind;
    char* bytes = nullptr;
    size_t len = 0;
    if (m_data->getData(task->base.pool, task->type, &kind, &bytes, &len) != 0) {
        tavro_panel_flash(m_status, tr("please input data"), 2000);
        tavro_panel_destroy(task);
        return;
    }
    task->data_type = kind;
    task->data = reinterpret_cast<uint8_t*>(bytes);
    task->data_len = len;

    int ret = m_backup_widget->getData(task->base.pool, 3, &kind, &bytes, &len);
    if (ret == 0) {
        task->background_type = kind;
        task->background_data = reinterpret_cast<uint8_t*>(bytes);
        task->background_len = len;
    }
    qDebug("m_backup_widget -->>%d len -->>%zd,data len -->%zd \n", ret,
           static_cast<ssize_t>(task->background_len), static_cast<ssize_t>(task->data_len));

    // Also when empty: the SDK then leaves the extra text out.
    task->ex_message = tavro_panel_strdup(&task->base, m_ex_message->text().trimmed());
    task->view_time = m_view_time->value();
    task->title = tavro_panel_strdup_nonempty(&task->base, m_title->text().trimmed());

    unsigned long req_id = 0;
    ret = m_page->onAsyncRequest(WYM_CMD_MESSAGER, this, "slotMessageRsp", &task->base, req_id,
                                 m_timeout->value());
    if (ret != TAVRO_ASYNC_ACCEPTED) {
        m_log->appendPlainText(tr("Message exec error[%1:%2]").arg(ret).arg(QString()));
        tavro_panel_destroy(task);
        return;
    }
    m_log->appendPlainText(QStringLiteral("Message exec success"));
    m_req_id = req_id;
    tavro_panel_run_busy(this, &m_busy, tr("Message execing"));
}

void MessageWidget::slotMessageRsp(int ret, const uint64_t& req_id, tavro_msg_base_t* msg)
{
    qDebug() << "MessageWidget::slotMessageRsp" << ret;
    tavro_panel_end_busy(&m_busy, &m_req_id, req_id);
    m_log->appendPlainText(tr("exec return %1").arg(ret));
    tavro_panel_destroy(msg);
}

void MessageWidget::slotUserCancel(bool)
{
    qDebug() << "slotUserCancel";
    tavro_device_request_cancel(m_page->deviceCtx(), m_req_id);
}
