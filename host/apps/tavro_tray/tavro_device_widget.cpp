#include "tavro_device_widget.h"

#include "chase_widget.h"
#include "tavro_device_comm.h"
#include "tavro_device_user_widget.h"
#include "wym.request.pb.h"
#include "wym_codes.h"

#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstring>

namespace {

const char* const kLabelStyle = "QLabel{background-color:#f8f5f0;color:#6c5e4f;padding:8px 12px;"
                                "border-radius:4px;border:1px solid #e8e3dc;min-width:80px;}";

const char* const kFieldStyle =
    "QLineEdit,QDateEdit,QComboBox,QTextEdit,QCheckBox{background-color:#ffffff;color:#333333;"
    "padding:0px 12px;border:1px solid #d0d7de;border-radius:4px;min-height:40px;"
    "margin-top:3px;margin-bottom:3px;}"
    "QComboBox::drop-down{border:none;width:20px;}"
    "QTextEdit{padding:6px;}"
    "QCheckBox{background:transparent;border:none;min-height:0px;margin:0px;}"
    "QLineEdit:focus,QDateEdit:focus,QComboBox:focus,QTextEdit:focus{border:1px solid #4a90e2;"
    "background-color:#f5f9ff;}"
    "QLabel{background-color:#f1f3F5;color:#6c5e4f;padding:8px 12px;border-radius:4px;"
    "border:1px solid #e8e3dc;min-width:80px;}";

QString textOf(const char* field, size_t cap)
{
    return QString::fromUtf8(field, (int)strnlen(field, cap));
}

QLabel* valueLabel(const QString& text)
{
    auto* label = new QLabel(text);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setCursor(Qt::IBeamCursor);
    return label;
}

template <class M> bool parseBody(M& message, const std::string& body)
{
    if (message.ParseFromString(body)) {
        return true;
    }
    qWarning("%s parse error: %s\n", message.GetTypeName().c_str(),
             message.InitializationErrorString().c_str());
    return false;
}

} // namespace

// ---- task line

TavroDeviceTaskWidget::TavroDeviceTaskWidget(QWidget* parent)
    : QWidget(parent), m_timer(new QTimer(this)), m_label(new QLabel(tr("NoTask"))),
      m_cancel_button(new QToolButton)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(m_label);
    m_cancel_button->setIcon(QIcon(":/images/close.png"));
    m_cancel_button->setFixedSize(24, 24);
    m_cancel_button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    row->addWidget(m_cancel_button);
    row->addStretch();
    m_cancel_button->hide();
    connect(m_cancel_button, &QToolButton::clicked, this,
            &TavroDeviceTaskWidget::slotCancelClicked);
    connect(m_timer, &QTimer::timeout, this, &TavroDeviceTaskWidget::slotTimeout);
}

QString TavroDeviceTaskWidget::taskText() const
{
    if (m_remaining == 0) {
        return m_name;
    }
    return QString("%1(%2)").arg(m_name, QString::number(m_remaining));
}

void TavroDeviceTaskWidget::onTask(const wym::response::task_notify& notice)
{
    m_timer->stop();
    if (m_confirm_box) {
        QMessageBox* box = m_confirm_box;
        m_confirm_box = nullptr;
        delete box;
    }
    if (notice.type() != 1) {
        m_remaining = 0;
        m_request_id = 0;
        m_label->setText(tr("NoTask"));
        m_cancel_button->hide();
        m_name.clear();
        m_flags = 0;
        m_task_code = 0;
        m_label->setStyleSheet(QString());
        return;
    }
    QString name = QString::fromStdString(notice.task_namme_local());
    if (name.isEmpty()) {
        name = QString::fromStdString(notice.task_name());
    }
    if (name.isEmpty()) {
        name = QString("%1").arg((uint32_t)notice.task_code(), 0, 16);
    }
    m_name = name;
    m_remaining = (uint32_t)notice.timeout();
    m_label->setText(taskText());
    m_request_id = (uint64_t)notice.request_id();
    m_notfiy_id = notice.notfiy_id();
    m_svr_id = (uint64_t)notice.svr_id();
    if (m_remaining != 0) {
        m_timer->start(1000);
    }
    m_cancel_button->show();
    m_cancel_button->setEnabled(true);
    m_flags = notice.flags();
    m_task_code = notice.task_code();
    m_label->setStyleSheet((m_flags & 1) ? "color: #FF0000;" : "");
}

void TavroDeviceTaskWidget::slotTimeout()
{
    if (m_remaining > 0) {
        m_remaining--;
    }
    m_label->setText(taskText());
    if (m_remaining == 0) {
        m_timer->stop();
    }
}

void TavroDeviceTaskWidget::slotCancelClicked(bool)
{
    if (m_request_id == 0) {
        return;
    }
    if (m_flags & 1) {
        auto* box = new QMessageBox(this);
        m_confirm_box = box;
        box->setText(tr("The current task is to %1.").arg(m_name));
        box->setInformativeText(tr("Are you sure you want to cancel the current task?"));
        box->setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
        box->setDefaultButton(QMessageBox::Cancel);
        // A notice or the page's removal may delete the box, or this line,
        // inside the box's own loop.
        QPointer<TavroDeviceTaskWidget> self(this);
        int answer = box->exec();
        if (!self || answer != QMessageBox::Yes) {
            return;
        }
    }
    m_cancel_button->setEnabled(false);
    emit sigCancelReuest(m_request_id, (uint32_t)m_task_code, m_svr_id);
}

void TavroDeviceTaskWidget::slotDestroyed(QObject*)
{
    m_confirm_box = nullptr;
}

// ---- screen snapshot

SnapshootWidget::SnapshootWidget(QWidget* parent)
    : QWidget(parent), m_label(new QLabel), m_refresh_button(new QPushButton)
{
    auto* column = new QVBoxLayout(this);
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);
    m_label->setFixedHeight(240);
    m_label->setAlignment(Qt::AlignCenter);
    column->addWidget(m_label);
    column->addStretch();
    auto* row = new QHBoxLayout;
    row->addStretch();
    m_refresh_button->setIcon(QIcon(":/images/update.png"));
    m_refresh_button->setToolTip(tr("Refresh"));
    row->addWidget(m_refresh_button);
    column->addLayout(row);
    connect(m_refresh_button, &QPushButton::clicked, this, &SnapshootWidget::slotRefresh);
}

SnapshootWidget::~SnapshootWidget()
{
    delete m_dialog.data();
}

void SnapshootWidget::setPixmap(const QPixmap& pixmap)
{
    m_label->setPixmap(pixmap.scaledToHeight(240, Qt::FastTransformation));
    m_pixmap = pixmap;
}

void SnapshootWidget::setBtnEnable(bool enable)
{
    m_refresh_button->setEnabled(enable);
}

void SnapshootWidget::slotRefresh()
{
    m_refresh_button->setEnabled(false);
    emit sigRefreshClicked();
}

void SnapshootWidget::mouseDoubleClickEvent(QMouseEvent*)
{
    if (m_dialog) {
        return;
    }
    auto* dialog = new SnapshootDialog(m_pixmap, nullptr);
    m_dialog = dialog;
    QPointer<SnapshootWidget> self(this);
    dialog->exec();
    // The page may have gone inside the dialog's loop, taking the dialog.
    if (self) {
        delete m_dialog.data();
    }
}

SnapshootDialog::SnapshootDialog(const QPixmap& pixmap, QWidget* parent) : QDialog(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel;
    label->setPixmap(pixmap);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet("QLabel { border: 2px solid blue; }");
    label->setContentsMargins(5, 5, 5, 5);
    column->addWidget(label);
    setWindowTitle(tr("resolution(%1*%2)")
                       .arg(QString::number(pixmap.width()), QString::number(pixmap.height())));
}

// ---- device page

TavroDeviceWidget::TavroDeviceWidget(vek_worker_s* worker, const QString& domain,
                                     const vek_proxy_device_info_s* info, QWidget* parent)
    : QWidget(parent)
{
    m_info = *info;
    m_serial = textOf(m_info.serial_number, sizeof m_info.serial_number);
    m_comm = new TavroDeviceComm(worker, m_info.id, nullptr);
    connect(m_comm, &TavroDeviceComm::sigNotify, this, &TavroDeviceWidget::slotNotify);

    auto* column = new QVBoxLayout(this);
    auto* user_row = new QHBoxLayout;
    user_row->addStretch();
    m_user_widget = new TavroDeviceUserWidget(m_comm, nullptr);
    user_row->addWidget(m_user_widget);
    user_row->addStretch();
    column->addLayout(user_row);

    QFormLayout* form = tavroTrayFormLayout();

    auto* peripherals = new QHBoxLayout;
    m_direct_connection = new QCheckBox(tr("DirectConnection"));
    m_direct_connection->setTristate(true);
    m_direct_connection->setCheckState(Qt::PartiallyChecked);
    peripherals->addWidget(m_direct_connection);
    peripherals->addSpacing(20);
    m_restart_peripheral = new QRadioButton(tr("RestartPeripheralDevices"));
    m_restart_peripheral->setChecked(false);
    peripherals->addWidget(m_restart_peripheral);
    peripherals->addStretch();
    addRow(form, tr("PeripheralDevices"), peripherals);

    m_task_widget = new TavroDeviceTaskWidget(nullptr);
    addRow(form, tr("Task"), m_task_widget);
    addRow(form, tr("Address"), valueLabel(tr("%1.%2").arg(m_serial, domain)));
    addRow(form, tr("Speed"), valueLabel(textOf(m_info.speed_desc, sizeof m_info.speed_desc)));
    addRow(form, tr("SerialNumber"), valueLabel(m_serial));

    auto* form_row = new QHBoxLayout;
    form_row->addStretch();
    form_row->addLayout(form);
    form_row->addStretch();
    column->addLayout(form_row);

    m_snapshot = new SnapshootWidget(nullptr);
    m_snapshot->setToolTip(tr("Snapshoot"));
    m_snapshot->setPixmap(QPixmap(":/images/snapshoot.jpg"));
    m_snapshot->setFixedHeight(240);
    auto* snapshot_row = new QHBoxLayout;
    snapshot_row->addStretch();
    snapshot_row->addWidget(m_snapshot);
    snapshot_row->addStretch();
    column->addLayout(snapshot_row, 132);
    column->addStretch(0);

    m_setting_button = new QToolButton(this);
    m_setting_button->setIcon(QIcon(":/images/settings.png"));
    m_setting_button->setIconSize(QSize(26, 26));
    m_setting_button->setFixedSize(26, 26);
    m_setting_button->setFocusPolicy(Qt::NoFocus);
    m_setting_button->setAutoRaise(true);
    placeSettingButton();

    connect(m_direct_connection, &QCheckBox::clicked, this,
            &TavroDeviceWidget::slotDirectConnectionClicked);
    connect(m_restart_peripheral, &QRadioButton::clicked, this,
            &TavroDeviceWidget::slotRestartPeripheralDevices);
    connect(m_setting_button, &QToolButton::clicked, this, &TavroDeviceWidget::slotSetting);
    connect(m_task_widget, &TavroDeviceTaskWidget::sigCancelReuest, this,
            &TavroDeviceWidget::slotRequestCancelReq);
    connect(m_snapshot, &SnapshootWidget::sigRefreshClicked, this,
            &TavroDeviceWidget::slotSnapshoot);

    QTimer::singleShot(0, this, &TavroDeviceWidget::slotDelayInit);
}

TavroDeviceWidget::~TavroDeviceWidget()
{
    // A busy dialog open now would otherwise outlive the page and the
    // plug-in; deleting it ends its exec().
    if (m_chase_dialog) {
        LoadingChaseDialog* dialog = m_chase_dialog;
        m_chase_dialog = nullptr;
        disconnect(dialog, nullptr, this, nullptr);
        delete dialog;
    }
    delete m_comm;
    m_comm = nullptr;
}

void TavroDeviceWidget::addRow(QFormLayout* form, QWidget* label, QWidget* field)
{
    field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    label->setStyleSheet(kLabelStyle);
    field->setStyleSheet(kFieldStyle);
    form->addRow(label, field);
    form->setAlignment(field, Qt::AlignVCenter);
}

void TavroDeviceWidget::addRow(QFormLayout* form, QWidget* label, QLayout* field)
{
    label->setStyleSheet(kLabelStyle);
    label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    form->addRow(label, field);
    form->setAlignment(field, Qt::AlignVCenter);
}

void TavroDeviceWidget::addRow(QFormLayout* form, const QString& label, QWidget* field)
{
    addRow(form, new QLabel(label), field);
}

void TavroDeviceWidget::addRow(QFormLayout* form, const QString& label, QLayout* field)
{
    addRow(form, new QLabel(label), field);
}

void TavroDeviceWidget::addRow(QFormLayout* form, const QString& label, const QString& value)
{
    auto* field = new QLabel(value);
    field->setAlignment(Qt::AlignCenter);
    addRow(form, new QLabel(label), field);
}

void TavroDeviceWidget::setIndex(int index)
{
    m_index = index;
}

int TavroDeviceWidget::getIndex() const
{
    return m_index;
}

int TavroDeviceWidget::deviceIdGet() const
{
    return m_info.id;
}

int TavroDeviceWidget::onUsbExecute(const QByteArray& bytes)
{
    return m_comm ? m_comm->onUsbExecute(bytes) : -1;
}

int TavroDeviceWidget::onUsbBridgeDisconnected()
{
    return m_comm ? m_comm->onUsbBridgeDisconnected() : -1;
}

void TavroDeviceWidget::placeSettingButton()
{
    m_setting_button->move(width() - m_setting_button->width() - 10, 10);
}

void TavroDeviceWidget::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    placeSettingButton();
}

int TavroDeviceWidget::request(int code, const google::protobuf::Message& msg, const char* slot,
                               int flags)
{
    unsigned long req_id = 0;
    int ret = m_comm->asyncRequest(code, msg, this, slot, req_id, flags, 20);
    m_last_req_id = (uint32_t)req_id;
    return ret;
}

void TavroDeviceWidget::slotDelayInit()
{
    slotRegisterReq();
    slotDirectConnectionReq(1);
    slotStateReq();
}

int TavroDeviceWidget::slotRegisterReq()
{
    wym::request::act_register msg;
    msg.set_name(WYM_REGISTER_NAME);
    msg.set_pid((uint32_t)QCoreApplication::applicationPid());
    msg.set_group_id(WYM_REGISTER_GROUP_ID);
    msg.set_range(WYM_REGISTER_RANGE);
    static const uint32_t codes[WYM_REGISTER_BROADCAST_COUNT] = WYM_REGISTER_BROADCAST;
    for (uint32_t code : codes) {
        msg.add_broadcast(code);
    }
    return request(WYM_CMD_ACT_REGISTER, msg, "slotRegisterRsp");
}

int TavroDeviceWidget::slotDirectConnectionReq(int type)
{
    wym::request::switch_connection msg;
    msg.set_type(type);
    return request(WYM_CMD_SWITCH_CONNECTION, msg, "slotDirectConnectionRsp");
}

int TavroDeviceWidget::slotStateReq()
{
    return request(WYM_CMD_STATUS, wym::request::status(), "slotStateRsp");
}

int TavroDeviceWidget::slotRestartPeripheralDevicesReq()
{
    return request(WYM_CMD_RESTART_PERIPHERAL_DEVICES, wym::request::restart_peripheral_devices(),
                   "slotRestartPeripheralDevicesRsp");
}

int TavroDeviceWidget::slotSnapshootReq()
{
    return request(WYM_CMD_SCREEN_CAPTURE, wym::request::screen_capture(), "slotSnapshootRsp");
}

int TavroDeviceWidget::slotDateTimeReq(int type)
{
    wym::request::system_datetime msg;
    msg.set_type(type);
    msg.set_datetime((uint32_t)QDateTime::currentSecsSinceEpoch());
    qDebug("%s", msg.DebugString().c_str());
    return request(WYM_CMD_SYSTEM_DATETIME, msg, "slotDateTimeRsp");
}

int TavroDeviceWidget::slotRequestCancelReq(uint64_t request_id, uint32_t act_code, uint64_t svr_id)
{
    wym::request::request_cancel msg;
    msg.set_req_id(request_id);
    msg.set_act_code(act_code);
    msg.set_svr_id(svr_id);
    return request(WYM_CMD_TASK_CANCEL, msg, "slotRequestCancelRsp", (int)WYM_FLAG_CANCEL);
}

void TavroDeviceWidget::slotRegisterRsp(int ret, const uint32_t&, const std::string& body)
{
    if (ret != 0) {
        qWarning("slotRegisterRsp -->>%d\n", ret);
        return;
    }
    wym::response::act_register reply;
    if (!parseBody(reply, body)) {
        return;
    }
    qDebug("%s", reply.DebugString().c_str());
    m_register = reply;
    uint32_t date = (uint32_t)(reply.machine_date() & 0xFFFFFFFFu);
    QDateTime terminal = QDateTime::fromSecsSinceEpoch(date, Qt::UTC);
    QDateTime now = QDateTime::currentDateTimeUtc();
    qint64 lag = terminal.secsTo(now);
    qDebug() << "machine_date -->>" << date << "sec ,cur time -->>" << now << lag;
    if (lag > 30) {
        slotDateTimeReq(2);
    }
}

LoadingChaseDialog* TavroDeviceWidget::ownChaseDialog(uint32_t req_id) const
{
    return m_chase_dialog && m_chase_req_id == req_id ? m_chase_dialog : nullptr;
}

void TavroDeviceWidget::slotDirectConnectionRsp(int ret, const uint32_t& req_id,
                                                const std::string& body)
{
    qDebug() << "slotDirectConnectionRsp" << ret << "req_id -->>" << req_id;
    LoadingChaseDialog* dialog = ownChaseDialog(req_id);
    if (ret != 0) {
        m_direct_connection->setCheckState(Qt::PartiallyChecked);
        if (dialog) {
            dialog->onFinishAndShowError(QString("error %1").arg(ret));
        }
        return;
    }
    wym::response::switch_connection reply;
    if (!parseBody(reply, body)) {
        if (dialog) {
            dialog->onFinishAndShowError(QString("error %1").arg(-1));
        }
        return;
    }
    qDebug("%s", reply.DebugString().c_str());
    if (dialog) {
        m_chase_dialog = nullptr;
        delete dialog;
    }
}

void TavroDeviceWidget::slotRestartPeripheralDevicesRsp(int ret, const uint32_t& req_id,
                                                        const std::string& body)
{
    qDebug() << "slotRestartPeripheralDevicesRsp" << ret << "req_id -->>" << req_id;
    m_restart_peripheral->setCheckable(false);
    LoadingChaseDialog* dialog = ownChaseDialog(req_id);
    if (ret != 0) {
        if (dialog) {
            dialog->onFinishAndShowError(QString("error %1").arg(ret));
        }
        return;
    }
    wym::response::restart_peripheral_devices reply;
    if (!parseBody(reply, body)) {
        if (dialog) {
            dialog->onFinishAndShowError(QString("error %1").arg(-1));
        }
        return;
    }
    m_restart_peripheral->setChecked(false);
    if (dialog) {
        m_chase_dialog = nullptr;
        delete dialog;
    }
}

void TavroDeviceWidget::slotSnapshootRsp(int ret, const uint32_t&, const std::string& body)
{
    if (ret != 0) {
        qWarning("slotSnapshootRsp -->>%d\n", ret);
    } else {
        wym::response::screen_capture reply;
        if (parseBody(reply, body)) {
            QImage image;
            const std::string& bytes = reply.data();
            if (image.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                                   (int)bytes.size())) {
                m_snapshot->setPixmap(QPixmap::fromImage(image));
            } else {
                qWarning("image loader erorr, size-->%ld", (long)bytes.size());
            }
        }
    }
    m_snapshot->setBtnEnable(true);
}

void TavroDeviceWidget::slotDateTimeRsp(int ret, const uint32_t&, const std::string& body)
{
    if (ret != 0) {
        qWarning("slotDateTimeRsp -->>%d\n", ret);
        return;
    }
    wym::response::system_datetime reply;
    if (parseBody(reply, body)) {
        qDebug() << "datetime" << (qint64)reply.datetime();
    }
}

void TavroDeviceWidget::slotStateRsp(int ret, const uint32_t&, const std::string& body)
{
    if (ret != 0) {
        qWarning("slotStateRsp -->>%d\n", ret);
        return;
    }
    wym::response::status reply;
    if (parseBody(reply, body)) {
        qDebug("%s", reply.DebugString().c_str());
    }
}

void TavroDeviceWidget::slotRequestCancelRsp(int ret, const uint32_t&, const std::string&)
{
    if (ret != 0) {
        qWarning("slotRequestCancelRsp -->>%d\n", ret);
    } else {
        qDebug("slotRequestCancelRsp success\n");
    }
    m_task_widget->cancelButton()->setEnabled(true);
}

void TavroDeviceWidget::runChaseDialog()
{
    if (!m_chase_dialog) {
        m_chase_dialog = new LoadingChaseDialog(tr("Exectuing"), nullptr);
        m_chase_dialog->setAttribute(Qt::WA_DeleteOnClose);
        connect(m_chase_dialog, &QObject::destroyed, this,
                &TavroDeviceWidget::slotChaseDialogDestroyed);
    }
    m_chase_req_id = m_last_req_id;
    m_chase_dialog->setAnimated(true);
    m_chase_dialog->setEnabled(false);
    // Replies, notices and removals arrive inside; nothing of the page is
    // touched after it returns.
    m_chase_dialog->exec();
}

void TavroDeviceWidget::slotDirectConnectionClicked(bool)
{
    if (slotDirectConnectionReq(1) != 0) {
        QApplication::beep();
        return;
    }
    runChaseDialog();
}

void TavroDeviceWidget::slotRestartPeripheralDevices(bool)
{
    if (slotRestartPeripheralDevicesReq() != 0) {
        QApplication::beep();
        return;
    }
    runChaseDialog();
}

void TavroDeviceWidget::slotChaseDialogDestroyed(QObject*)
{
    qDebug("slotChaseDialogfinished");
    m_chase_dialog = nullptr;
}

void TavroDeviceWidget::slotSnapshoot()
{
    // A request that did not go out gets no reply to enable Refresh again.
    if (slotSnapshootReq() < 0) {
        m_snapshot->setBtnEnable(true);
    }
}

void TavroDeviceWidget::slotNotify(int svr_code, const std::string& body)
{
    qDebug() << "slotNotify" << QString::number((uint32_t)svr_code, 16)
             << QByteArray::fromStdString(body);
    if ((uint32_t)svr_code == WYM_CMD_TASK_NOTIFY) {
        onTavrodTaskNofiy(body);
    }
}

void TavroDeviceWidget::onTavrodTaskNofiy(const std::string& body)
{
    wym::response::task_notify notice;
    if (!parseBody(notice, body)) {
        return;
    }
    qDebug("%s", notice.DebugString().c_str());
    m_task_widget->onTask(notice);
}

void TavroDeviceWidget::slotSetting(bool)
{
    QString dir = QCoreApplication::applicationDirPath();
    QString path = QString("%1/%2").arg(dir, "tavro_setting");
    qDebug() << path;
    if (QFile::exists(path)) {
        bool started = QProcess::startDetached(QDir::toNativeSeparators(path), {m_serial},
                                               QDir::toNativeSeparators(dir));
        if (!started) {
            qWarning(" LauncherName [%s] start error ,retrun %d\n", path.toUtf8().constData(),
                     (int)started);
            QMessageBox box;
            box.setText(tr("Launcher error! [%1]").arg(path));
            box.exec();
        }
    } else {
        QMessageBox box;
        box.setText(tr("File [%1] not found!").arg(path));
        box.exec();
    }
}
