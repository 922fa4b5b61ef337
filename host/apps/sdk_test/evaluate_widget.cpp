/*
 * Collects the input for an evaluation request, sends it through the page and logs the outcome.
 * slotEvaluateReq() fills a record from the form, and once the request is accepted it keeps the
 * request id and brings up a busy dialog. slotEvaluateRsp() ends that dialog, logs the result and
 * destroys the record. m_req_id links the three slots: slotUserCancel() uses it to name the
 * request to cancel.
 */
#include "evaluate_widget.h"

#include <QCheckBox>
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

EvaluateWidget::EvaluateWidget(TavroDeviceWidget* page, QWidget* parent)
    : QWidget(parent), m_page(page)
{
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    tavro_form_style(form);

    m_data = new QLineEdit(this);
    m_style = new _ResourceWidget(page->deviceInfo(), kInputListed | kInputActions, 6, this);
    m_timeout = new QSpinBox(this);
    // This value goes along with the request as its last argument, so it is limited to 20 to 60
    // and starts at 30.
    m_timeout->setRange(20, 60);
    m_timeout->setValue(30);
    m_timeout->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* flags = new QWidget(this);
    auto* flagRow = new QHBoxLayout(flags);
    flagRow->setContentsMargins(0, 0, 0, 0);
    flagRow->setSpacing(0);
    m_user_info = new QCheckBox(tr("UserInfo"), flags);
    m_timer_off = new QCheckBox(tr("TimerOff"), flags);
    m_audio_off = new QCheckBox(tr("AudioOff"), flags);
    flagRow->addWidget(m_user_info);
    flagRow->addWidget(m_timer_off);
    flagRow->addWidget(m_audio_off);

    form->addRow(tr("Data"), m_data);
    form->addRow(tr("Style"), m_style);
    form->addRow(tr("Timeout"), m_timeout);
    form->addRow(tr("Flags"), flags);
    layout->addLayout(form);

    m_label = new QLabel(this);
    layout->addWidget(m_label);
    layout->addSpacing(10);
    auto* enter = new QPushButton(tr("&Enter"), this);
    connect(enter, SIGNAL(clicked(bool)), this, SLOT(slotEvaluateReq(bool)));
    layout->addWidget(enter, 0, Qt::AlignCenter);

    m_log = new QPlainTextEdit(this);
    m_log->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    layout->addWidget(m_log);
}

EvaluateWidget::~EvaluateWidget()
{
    // A busy dialog has no parent: it must not outlive the panel.
    delete m_busy;
}

void EvaluateWidget::slotEvaluateReq(bool)
{
    auto* task = tavro_panel_record<tavro_evaluate_param_t>(m_page, WYM_CMD_EVALUATE);
    if (task == nullptr) {
        return;
    }
    qDebug("task->base.finish_cb -->>%p on_device_finish_cb -->%p\n",
           reinterpret_cast<void*>(on_task_finish), reinterpret_cast<void*>(on_task_finish));

    task->input_data = tavro_panel_strdup_nonempty(&task->base, m_data->text());

    TAVRO_RESOURCE_DATA_TYPE kind;
    char* style = nullptr;
    size_t len = 0;
    // The style is taken from the input widget using the record's pool, so destroying the record
    // is the only cleanup on any path. A nonzero result ends the attempt before anything is sent.
    int ret = m_style->getData(task->base.pool, 3, &kind, &style, &len);
    if (ret != 0) {
        m_log->appendPlainText(QStringLiteral("please choose  style!"));
        qDebug() << "getData is null" << ret;
        tavro_panel_destroy(task);
        return;
    }
    task->style_type = kind;
    // Only the pointer type changes: the record refers to the same buffer, which therefore has to
    // last as long as the record.
    task->style_data = reinterpret_cast<uint8_t*>(style);
    task->style_len = static_cast<int32_t>(len);

    // Each ticked box adds its own bit: UserInfo and AudioOff together give kEvaluateUserInfo |
    // kEvaluateAudioOff, and no tick gives 0.
    uint32_t flags = 0;
    flags |= m_user_info->isChecked() ? kEvaluateUserInfo : 0;
    flags |= m_timer_off->isChecked() ? kEvaluateTimerOff : 0;
    flags |= m_audio_off->isChecked() ? kEvaluateAudioOff : 0;
    task->flags = flags;

    unsigned long req_id = 0;
    ret = m_page->onAsyncRequest(WYM_CMD_EVALUATE, this, "slotEvaluateRsp", &task->base, req_id,
                                 m_timeout->value());
    // A refused request leaves the record here to be destroyed. After acceptance it belongs to
    // slotEvaluateRsp(), so the lines below no longer touch it.
    if (ret != TAVRO_ASYNC_ACCEPTED) {
        m_log->appendPlainText(tr("evaluate exec error[%1:%2]").arg(ret).arg(QString()));
        tavro_panel_destroy(task);
        return;
    }
    m_log->appendPlainText(QStringLiteral("evaluate execing"));
    // Stored before the busy dialog comes up, because slotUserCancel() would otherwise cancel with
    // an outdated id.
    m_req_id = req_id;
    tavro_panel_run_busy(this, &m_busy, tr("evaluate execing"));
}

void EvaluateWidget::slotEvaluateRsp(int ret, uint64_t req_id, tavro_msg_base_t* msg)
{
    auto* task = reinterpret_cast<tavro_evaluate_param_t*>(msg);
    // Comes before the result is looked at, so the busy state is dealt with for failed replies
    // too.
    tavro_panel_end_busy(&m_busy, &m_req_id, req_id);
    // Copies the text out of the record, and a null result becomes an empty string for the error
    // line.
    QString text = task->result_data != nullptr ? QString::fromUtf8(task->result_data) : QString();
    if (ret != 0) {
        m_log->appendPlainText(tr("task exec erorr [%1:%2]").arg(ret).arg(text));
    }
    // Independent of ret, so a failed reply that carries text still gets it logged on a line of
    // its own. Null adds no line.
    if (task->result_data != nullptr) {
        m_log->appendPlainText(text);
    }
    tavro_panel_destroy(task);
}

// Only asks for the cancellation. The record isn't destroyed here, since releasing it is the job
// of slotEvaluateRsp().
void EvaluateWidget::slotUserCancel(bool)
{
    qDebug() << "slotUserCancel";
    tavro_device_request_cancel(m_page->deviceCtx(), m_req_id);
}
