#include "sign_widget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cstdlib>

#include "chase_widget.h"
#include "panel_busy.h"
#include "panel_support.h"
#include "resource_input.h"
#include "sign_result_dialog.h"
#include "signatureobserverwidget.h"
#include "tavro_device_widget.h"
#include "wym_codes.h"

SignWidget::SignWidget(TavroDeviceWidget* page, QWidget* parent) : QWidget(parent), m_page(page)
{
    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    tavro_form_style(form);
    const QSizePolicy grow(QSizePolicy::Expanding, QSizePolicy::Fixed);

    m_type = new QComboBox(this);
    m_type->addItem(tr("General"), kSignGeneral);
    m_type->addItem(tr("Group"), kSignGroup);
    m_type->setSizePolicy(grow);
    m_title = new QLineEdit(this);
    m_name = new QLineEdit(this);
    m_pen_size = new QSpinBox(this);
    m_pen_size->setRange(2, 10);
    m_pen_size->setValue(3);
    m_pen_size->setSizePolicy(grow);

    auto* flags = new QWidget(this);
    auto* flagRows = new QVBoxLayout(flags);
    flagRows->setContentsMargins(0, 0, 0, 0);
    flagRows->setSpacing(0);
    auto* first = new QHBoxLayout;
    first->setContentsMargins(0, 0, 0, 0);
    first->setSpacing(0);
    first->addWidget(flagBox(tr("SignEcho"), kSignEcho));
    first->addWidget(flagBox(tr("Check"), kSignCheck));
    QCheckBox* needFile = flagBox(tr("NeedFile"), kSignNeedFile);
    first->addWidget(needFile);
    first->addWidget(flagBox(tr("MereSign"), kSignMereSign));
    first->addWidget(flagBox(tr("TimerOff"), kSignTimerOff));
    auto* second = new QHBoxLayout;
    second->addWidget(flagBox(tr("CleanBtnOff"), kSignCleanBtnOff));
    second->addWidget(flagBox(tr("BackspaceOff"), kSignBackspaceOff));
    second->addWidget(flagBox(tr("UserConfrim"), kSignUserConfirm));
    second->addWidget(flagBox(tr("ExtConfrim"), kSignExtConfirm));
    second->addWidget(flagBox(tr("TimeoutOff"), kSignTimeoutOff));
    second->addWidget(flagBox(tr("AudioOff"), kSignAudioOff));
    flagRows->addLayout(first);
    flagRows->addLayout(second);

    const int listed = kInputListed | kInputActions;
    m_background = new _ResourceWidget(page->deviceInfo(), listed, 3, this);
    m_read_file = new _ResourceWidget(page->deviceInfo(), listed, 2, this);
    m_read_time = new QSpinBox(this);
    m_read_time->setRange(0, 99);
    m_read_time->setSizePolicy(grow);
    m_timeout = new QSpinBox(this);
    m_timeout->setRange(60, 600);
    m_timeout->setValue(180);
    m_timeout->setSizePolicy(grow);
    m_format = new QComboBox(this);
    m_format->addItem(QStringLiteral("png"), kSignPng);
    m_format->addItem(QStringLiteral("bmp"), kSignBmp);
    m_format->addItem(QStringLiteral("jpg"), kSignJpg);
    m_format->setSizePolicy(grow);

    form->addRow(tr("Type"), m_type);
    form->addRow(tr("Title"), m_title);
    form->addRow(tr("Name"), m_name);
    form->addRow(tr("PenSize"), m_pen_size);
    form->addRow(tr("Flags"), flags);
    form->addRow(tr("Backgroud"), m_background);
    form->addRow(tr("ReadFile"), m_read_file);
    form->addRow(tr("ReadTime"), m_read_time);
    form->addRow(tr("Timeout"), m_timeout);
    form->addRow(tr("format"), m_format);
    layout->addLayout(form);

    m_status = new QLabel(this);
    layout->addWidget(m_status);
    auto* exec = new QPushButton(tr("Exec"), this);
    connect(exec, SIGNAL(clicked(bool)), this, SLOT(slotSignReq(bool)));
    layout->addWidget(exec, 0, Qt::AlignCenter);
    layout->addStretch();

    connect(needFile, SIGNAL(stateChanged(int)), this, SLOT(slotNeedReadstateChanged(int)));
    slotNeedReadstateChanged(needFile->checkState());
}

SignWidget::~SignWidget()
{
    delete m_busy;
    // Echo windows stay open without their panel; closing one frees it.
    for (SignatureObserverWidget* echo : qAsConst(m_echoes)) {
        if (echo->isVisible()) {
            echo->setAttribute(Qt::WA_DeleteOnClose);
        } else {
            delete echo;
        }
    }
}

QCheckBox* SignWidget::flagBox(const QString& text, uint32_t bit)
{
    auto* box = new QCheckBox(text, this);
    m_flags.insert(bit, box);
    return box;
}

void SignWidget::slotNeedReadstateChanged(int)
{
    bool need = m_flags.value(kSignNeedFile)->isChecked();
    m_read_file->setEnabled(need);
    m_read_time->setEnabled(need);
    m_flags.value(kSignMereSign)->setEnabled(need);
}

void SignWidget::abandon(tavro_sign_param_t* task, const QString& text)
{
    tavro_panel_flash(m_status, text, 2000);
    tavro_panel_destroy(task);
}

void SignWidget::slotSignReq(bool)
{
    auto* task = tavro_panel_record<tavro_sign_param_t>(m_page, WYM_CMD_SIGN);
    if (task == nullptr) {
        return;
    }
    task->type = static_cast<uint32_t>(m_type->currentData().toInt());
    qDebug() << "task->type-->>" << task->type;

    QString name = m_name->text().trimmed();
    if (!name.isEmpty()) {
        task->name = tavro_panel_strdup(&task->base, name);
        task->name_len = static_cast<uint32_t>(name.length());
        qDebug("task->name -->>%s len -->>%d\n", task->name, static_cast<int>(task->name_len));
    }
    task->title = tavro_panel_strdup_nonempty(&task->base, m_title->text().trimmed());

    TAVRO_RESOURCE_DATA_TYPE kind;
    char* bytes = nullptr;
    size_t len = 0;
    if (m_flags.value(kSignNeedFile)->isChecked()) {
        if (m_read_file->getData(task->base.pool, 3, &kind, &bytes, &len) != 0) {
            abandon(task, tr("please choose read file"));
            return;
        }
        task->read_file_type = kind;
        task->read_file_data = reinterpret_cast<uint8_t*>(bytes);
        task->read_file_len = static_cast<int32_t>(len);
        task->read_file_time = m_read_time->value();
    }
    if (task->type == kSignGroup && name.isEmpty()) {
        abandon(task, tr("please name"));
        return;
    }

    uint32_t flags = 0;
    for (auto it = m_flags.constBegin(); it != m_flags.constEnd(); ++it) {
        flags |= it.value()->isChecked() ? it.key() : 0;
    }
    task->flags = flags;

    if (m_background->getData(task->base.pool, 3, &kind, &bytes, &len) == 0) {
        task->background_type = kind;
        task->background_data = reinterpret_cast<uint8_t*>(bytes);
        task->background_len = len;
        qDebug() << "background_len-->>" << static_cast<qulonglong>(len);
    } else {
        qDebug() << "getData is null";
    }
    task->format = m_format->currentData().toInt();
    task->pen_size = m_pen_size->value();

    task->base.user_data[TAVRO_WORD_SIGN_PANEL] = this;
    task->track_cb = on_sign_event;

    unsigned long req_id = 0;
    int ret = m_page->onAsyncRequest(WYM_CMD_SIGN, this, "slotSignRsp", &task->base, req_id,
                                     m_timeout->value());
    if (ret != TAVRO_ASYNC_ACCEPTED) {
        abandon(task, tr("task_exec error,%1:%2").arg(ret).arg(QString()));
        return;
    }
    m_req_id = req_id;
    m_area = nullptr;
    qDebug("wym_device_sign_launch ret--->>%d flags-->>%d\n", ret, static_cast<int>(flags));
    if (flags & kSignEcho) {
        auto* echo = new SignatureObserverWidget(nullptr);
        connect(echo, SIGNAL(sigCancel(bool)), this, SLOT(slotUserCancel(bool)));
        m_area = echo;
        m_echoes.insert(req_id, echo);
        echo->show();
        qDebug() << "echo on" << m_timeout->value();
    } else {
        qDebug() << "echo off";
        tavro_panel_run_busy(this, &m_busy, tr("Sign execing"));
    }
}

void SignWidget::slotSignEvent(uint64_t req_id, tavro_sign_event_t* e)
{
    if (e == nullptr) {
        return;
    }
    if (m_area == nullptr) {
        qDebug("m_area is null\n");
    } else if (req_id != m_req_id) {
        // Only the running request draws; an older one's window stays as it is.
        qDebug() << "pen event of another request" << static_cast<qulonglong>(req_id);
    } else {
        m_area->onDeviceSignEvent(e);
    }
    free(e);
}

void SignWidget::slotUserCancel(bool)
{
    qDebug() << "slotUserCancel";
    // An echo window cancels its own request; the busy dialog the running one.
    uint64_t req_id = m_req_id;
    for (auto it = m_echoes.constBegin(); it != m_echoes.constEnd(); ++it) {
        if (it.value() == sender()) {
            req_id = it.key();
        }
    }
    tavro_device_request_cancel(m_page->deviceCtx(), req_id);
}

void SignWidget::slotSignRsp(int ret, uint64_t req_id, tavro_msg_base_t* msg)
{
    auto* task = reinterpret_cast<tavro_sign_param_t*>(msg);
    tavro_panel_end_busy(&m_busy, &m_req_id, req_id);
    QPixmap image;
    bool loaded = false;
    if (ret != 0) {
        qDebug("sign errror,state-->>%d\n", ret);
    } else {
        qDebug("Sign  success w-->>%d h-->>%d size-->%d \n", task->width, task->height,
               static_cast<int>(task->image_len));
        loaded = task->image != nullptr && task->image_len <= INT32_MAX &&
                 image.loadFromData(task->image, task->image_len);
        if (!loaded) {
            qDebug("load image error\n");
        }
    }
    // The pixmap holds its own copy of the image.
    tavro_panel_destroy(task);

    if (loaded) {
        QPointer<SignWidget> self(this);
        QPointer<SignResultDialog> result = new SignResultDialog(image, this);
        result->exec();
        if (self.isNull()) {
            return;
        }
        delete result;
    }
    // The echo window shows the live drawing until the result is closed.
    SignatureObserverWidget* echo = m_echoes.take(req_id);
    if (echo != nullptr && echo == m_area) {
        m_area = nullptr;
    }
    delete echo;
}
