#include "setting_widget.h"

#include <QCheckBox>
#include <QDebug>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QVBoxLayout>

#include "panel_support.h"
#include "resource_input.h"
#include "tavro_device_widget.h"
#include "wym_codes.h"

SettingWidget::SettingWidget(TavroDeviceWidget* page, QWidget* parent)
    : QWidget(parent), m_page(page)
{
    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox(tr("User"), this);
    auto* inner = new QVBoxLayout(group);
    auto* form = new QFormLayout;
    tavro_form_style(form);
    const QSizePolicy grow(QSizePolicy::Expanding, QSizePolicy::Fixed);

    m_user_code = new QLineEdit(group);
    m_user_code->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    m_user_name = new QLineEdit(group);
    m_star = new QSpinBox(group);
    m_star->setRange(0, 99);
    m_position = new QLineEdit(group);
    m_dept_code = new QLineEdit(group);
    m_dept_name = new QLineEdit(group);
    m_user_backup = new _ResourceWidget(page->deviceInfo(), kInputListed | kInputActions, 7, group);
    m_use_ad = new QCheckBox(tr("UseAd"), group);
    m_other_data = new QLineEdit(group);
    for (QWidget* w :
         std::initializer_list<QWidget*>{m_user_name, m_star, m_position, m_dept_code, m_dept_name,
                                         m_user_backup, m_use_ad, m_other_data}) {
        w->setSizePolicy(grow);
    }

    form->addRow(tr("UserCode"), m_user_code);
    form->addRow(tr("UserName"), m_user_name);
    form->addRow(tr("Star"), m_star);
    form->addRow(tr("position"), m_position);
    form->addRow(tr("DeptCode"), m_dept_code);
    form->addRow(tr("DeptName"), m_dept_name);
    form->addRow(tr("UserBackup"), m_user_backup);
    form->addRow(tr("flags"), m_use_ad);
    form->addRow(tr("OtherData"), m_other_data);
    inner->addLayout(form);

    m_status = new QLabel(group);
    inner->addWidget(m_status);
    auto* buttons = new QHBoxLayout;
    auto* login = new QPushButton(tr("log&in"), group);
    auto* logout = new QPushButton(tr("log&out"), group);
    connect(login, SIGNAL(clicked(bool)), this, SLOT(slotLoginReq(bool)));
    connect(logout, SIGNAL(clicked(bool)), this, SLOT(slotLogoutReq(bool)));
    buttons->addStretch();
    buttons->addWidget(login);
    buttons->addWidget(logout);
    buttons->addStretch();
    inner->addLayout(buttons, 1);

    layout->addWidget(group);
    m_log = new QTextEdit(this);
    layout->addWidget(m_log);
}

void SettingWidget::slotSettingReq(bool)
{
    QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    QRect desktop = screen->virtualGeometry();
    QPixmap shot =
        screen->grabWindow(0, desktop.x(), desktop.y(), desktop.width(), desktop.height());
    QTextCursor cursor(m_log->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertImage(shot.toImage());
    qDebug() << "desktop" << desktop;
}

void SettingWidget::slotSettingRsp(int, uint64_t, tavro_msg_base_t*) {}

void SettingWidget::slotLoginReq(bool)
{
    // Each empty field warns; the last warning stays, and the login goes on.
    const struct {
        QLineEdit* edit;
        QString text;
    } required[] = {
        {m_user_code, tr("please input user_code!")},
        {m_user_name, tr("please input user_name!")},
        {m_dept_code, tr("please input dept code!")},
        {m_dept_name, tr("please input dept name!")},
    };
    for (const auto& r : required) {
        if (r.edit->text().isEmpty()) {
            tavro_panel_flash(m_status, r.text, 2000);
        }
    }

    auto* task = tavro_panel_record<tavro_login_param_t>(m_page, WYM_CMD_LOGIN);
    if (task == nullptr) {
        return;
    }
    TAVRO_RESOURCE_DATA_TYPE kind;
    char* style = nullptr;
    size_t len = 0;
    if (m_user_backup->getData(task->base.pool, 3, &kind, &style, &len) == 0) {
        task->style_type = kind;
        task->style_data = reinterpret_cast<uint8_t*>(style);
        task->style_len = static_cast<int32_t>(len);
        qDebug() << "style_len" << task->style_len;
    } else {
        qDebug() << "getData is null";
    }
    task->user_code = tavro_panel_strdup_nonempty(&task->base, m_user_code->text().trimmed());
    task->user_name = tavro_panel_strdup_nonempty(&task->base, m_user_name->text().trimmed());
    task->position = tavro_panel_strdup_nonempty(&task->base, m_position->text().trimmed());
    task->dept_code = tavro_panel_strdup_nonempty(&task->base, m_dept_code->text().trimmed());
    task->dept_name = tavro_panel_strdup_nonempty(&task->base, m_dept_name->text().trimmed());
    task->other_data = tavro_panel_strdup_nonempty(&task->base, m_other_data->text().trimmed());
    task->star = m_star->value();
    task->flags = m_use_ad->isChecked() ? 1 : 0;

    unsigned long req_id = 0;
    int ret = m_page->onAsyncRequest(WYM_CMD_LOGIN, this, "slotLoginRsp", &task->base, req_id, 5);
    if (ret == TAVRO_ASYNC_ACCEPTED) {
        m_log->append(tr("login success"));
    } else {
        m_log->append(tr("login error %1").arg(ret));
        tavro_panel_destroy(task);
    }
}

void SettingWidget::slotLogoutReq(bool)
{
    auto* task = tavro_panel_record<tavro_logout_param_t>(m_page, WYM_CMD_LOGOUT);
    if (task == nullptr) {
        return;
    }
    unsigned long req_id = 0;
    int ret = m_page->onAsyncRequest(WYM_CMD_LOGOUT, this, "slotLogoutRsp", &task->base, req_id, 5);
    if (ret == TAVRO_ASYNC_ACCEPTED) {
        m_log->append(QStringLiteral("login success"));
    } else {
        m_log->append(QStringLiteral("login errror"));
        tavro_panel_destroy(task);
    }
}

void SettingWidget::slotLoginRsp(int ret, uint64_t, tavro_msg_base_t* msg)
{
    auto* task = reinterpret_cast<tavro_login_param_t*>(msg);
    if (ret != 0) {
        m_log->append(tr("task exec erorr [%1]").arg(ret));
    } else {
        m_log->append(
            tr("login success,sesssion id-->%1").arg(static_cast<int32_t>(task->session_id)));
    }
    tavro_panel_destroy(task);
}

void SettingWidget::slotLogoutRsp(int ret, uint64_t, tavro_msg_base_t* msg)
{
    auto* task = reinterpret_cast<tavro_logout_param_t*>(msg);
    if (ret != 0) {
        m_log->append(tr("task exec erorr [%1]").arg(ret));
    } else {
        m_log->append(
            tr("logout success,sesssion id-->%1").arg(static_cast<int32_t>(task->session_id)));
    }
    tavro_panel_destroy(task);
}
