#include "input_widget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "chase_widget.h"
#include "panel_busy.h"
#include "panel_support.h"
#include "resource_input.h"
#include "tavro_device_widget.h"
#include "wym_codes.h"

InputWidget::InputWidget(TavroDeviceWidget* page, QWidget* parent) : QWidget(parent), m_page(page)
{
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    tavro_form_style(form);
    const QSizePolicy grow(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* flags = new QWidget(this);
    auto* flagRow = new QHBoxLayout(flags);
    flagRow->setContentsMargins(0, 0, 0, 0);
    m_reordering = new QCheckBox(tr("Reordering"), flags);
    m_timer_off = new QCheckBox(tr("TimerOff"), flags);
    m_audio_off = new QCheckBox(tr("AudioOff"), flags);
    flagRow->addWidget(m_reordering);
    flagRow->addWidget(m_timer_off);
    flagRow->addWidget(m_audio_off);

    m_type = new QComboBox(this);
    m_type->addItem(tr("Html"), kInputHtml);
    m_type->addItem(tr("Pay"), kInputPay);
    m_type->addItem(tr("Number"), kInputNumber);
    m_type->setSizePolicy(grow);
    m_title = new QLineEdit(this);
    m_background = new _ResourceWidget(page->deviceInfo(), kInputListed | kInputActions, 10, this);
    m_background->setSizePolicy(grow);
    m_data = new _ResourceWidget(page->deviceInfo(), kInputTyped | kInputListed | kInputActions, 9,
                                 this);
    m_data->setSizePolicy(grow);

    form->addRow(tr("Type"), m_type);
    form->addRow(tr("Title"), m_title);
    form->addRow(tr("flags"), flags);
    form->addRow(tr("data"), m_data);
    form->addRow(tr("backup"), m_background);
    layout->addLayout(form);

    auto* enter = new QPushButton(tr("Enter"), this);
    connect(enter, SIGNAL(clicked(bool)), this, SLOT(slotInputReq(bool)));
    layout->addWidget(enter, 0, Qt::AlignCenter);
    layout->addStretch();
}

InputWidget::~InputWidget()
{
    delete m_busy;
}

void InputWidget::slotInputReq(bool)
{
    auto* task = tavro_panel_record<tavro_input_param_t>(m_page, WYM_CMD_INPUT);
    if (task == nullptr) {
        return;
    }
    task->type = m_type->currentData().toInt();
    uint32_t flags = 0;
    flags |= m_reordering->isChecked() ? kInputReordering : 0;
    flags |= m_timer_off->isChecked() ? kInputTimerOff : 0;
    flags |= m_audio_off->isChecked() ? kInputAudioOff : 0;
    task->flags = flags;

    // An input that yields nothing leaves its three fields empty.
    TAVRO_RESOURCE_DATA_TYPE kind;
    char* bytes = nullptr;
    size_t len = 0;
    if (m_data->getData(task->base.pool, 3, &kind, &bytes, &len) == 0) {
        task->data_type = kind;
        task->data = reinterpret_cast<uint8_t*>(bytes);
        task->data_len = len;
    }
    if (m_background->getData(task->base.pool, 3, &kind, &bytes, &len) == 0) {
        task->background_type = kind;
        task->background_data = reinterpret_cast<uint8_t*>(bytes);
        task->background_len = len;
    }
    task->title = tavro_panel_strdup_nonempty(&task->base, m_title->text());

    unsigned long req_id = 0;
    int ret = m_page->onAsyncRequest(WYM_CMD_INPUT, this, "slotInputRsp", &task->base, req_id, 60);
    if (ret != TAVRO_ASYNC_ACCEPTED) {
        tavro_panel_destroy(task);
        return;
    }
    m_req_id = req_id;
    tavro_panel_run_busy(this, &m_busy, tr("Input execing"));
}

void InputWidget::slotInputRsp(int ret, uint64_t req_id, tavro_msg_base_t* msg)
{
    tavro_panel_end_busy(&m_busy, &m_req_id, req_id);
    if (ret != 0) {
        qDebug("Input   errror,state-->>%d\n", ret);
    } else {
        qDebug("Input  success\n");
    }
    tavro_panel_destroy(msg);
}

void InputWidget::slotUserCancel(bool)
{
    qDebug() << "slotUserCancel";
    tavro_device_request_cancel(m_page->deviceCtx(), m_req_id);
}
