#include "tavro_device_user_widget.h"

#include "wym.request.pb.h"

#include <QCheckBox>
#include <QCursor>
#include <QDebug>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QVBoxLayout>

QFormLayout* tavroTrayFormLayout()
{
    auto* form = new QFormLayout;
    form->setContentsMargins(8, 8, 8, 8);
    form->setSpacing(8);
    form->setSizeConstraint(QLayout::SetFixedSize);
    form->setRowWrapPolicy(QFormLayout::DontWrapRows);
    form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
    form->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    form->setFormAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    return form;
}

TavroDeviceUserWidget::TavroDeviceUserWidget(TavroDeviceComm* comm, QWidget* parent)
    : QWidget(parent), m_icon_label(new QLabel), m_name_label(new QLabel("???")), m_comm(comm)
{
    auto* column = new QVBoxLayout(this);
    m_icon_label->setPixmap(QPixmap(":/images/user.png").scaled(72, 72, Qt::IgnoreAspectRatio));
    m_icon_label->setToolTip(tr("User"));
    column->addWidget(m_icon_label);
    m_name_label->setAlignment(Qt::AlignCenter);
    column->addWidget(m_name_label);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this,
            &TavroDeviceUserWidget::slotShowPopMenu);
}

void TavroDeviceUserWidget::slotShowPopMenu(const QPoint&)
{
    auto* menu = new QMenu(this);
    connect(menu->addAction(QIcon(":/images/login.png"), tr("Login")), &QAction::triggered, this,
            &TavroDeviceUserWidget::slotLogin);
    connect(menu->addAction(QIcon(":/images/logout.png"), tr("Logout")), &QAction::triggered, this,
            &TavroDeviceUserWidget::slotLogout);
    connect(menu->addAction(QIcon(":/images/switchuser.png"), tr("SwitchUser")),
            &QAction::triggered, this, &TavroDeviceUserWidget::slotSwitchUser);
    menu->exec(QCursor::pos());
}

void TavroDeviceUserWidget::mouseDoubleClickEvent(QMouseEvent* event)
{
    qDebug() << "mouseDoubleClickEvent" << event;
    auto* form = new TavroDeviceUserLoginDialog(m_comm, this);
    form->setAttribute(Qt::WA_DeleteOnClose);
    form->exec();
}

void TavroDeviceUserWidget::slotLogin(bool) {}

void TavroDeviceUserWidget::slotLogout(bool) {}

void TavroDeviceUserWidget::slotSwitchUser(bool) {}

int TavroDeviceUserWidget::slotLoginReq()
{
    return 0;
}

int TavroDeviceUserWidget::slotLogoutReq()
{
    return 0;
}

void TavroDeviceUserWidget::slotLoginRsp(int, const uint32_t&, const std::string&) {}

void TavroDeviceUserWidget::slotLogoutRsp(int, const uint32_t&, const std::string&) {}

TavroDeviceUserLoginDialog::TavroDeviceUserLoginDialog(TavroDeviceComm*, QWidget* parent)
    : QDialog(parent), m_user_list(new QListWidget), m_user_backup(new QLineEdit),
      m_user_name(new QLineEdit), m_user_code(new QLineEdit), m_star(new QSpinBox),
      m_position(new QLineEdit), m_dept_name(new QLineEdit), m_dept_code(new QLineEdit),
      m_use_ad(new QCheckBox(tr("UseAd"))), m_other_data(new QLineEdit), m_message(new QLabel)
{
    setWindowTitle(tr("User"));
    auto* column = new QVBoxLayout(this);
    auto* top = new QHBoxLayout;
    top->addWidget(m_user_list, 1);
    QFormLayout* form = tavroTrayFormLayout();
    const QList<QPair<QString, QWidget*>> rows = {
        {tr("UserCode"), m_user_code},
        {tr("UserName"), m_user_name},
        {tr("Star"), m_star},
        {tr("position"), m_position},
        {tr("DeptCode"), m_dept_code},
        {tr("DeptName"), m_dept_name},
        {tr("UserBackup"), m_user_backup},
        {tr("flags"), m_use_ad},
        {tr("OtherData"), m_other_data},
    };
    for (const auto& row : rows) {
        QSizePolicy::Policy vertical =
            row.second == m_user_code ? QSizePolicy::Maximum : QSizePolicy::Fixed;
        row.second->setSizePolicy(QSizePolicy::Expanding, vertical);
        form->addRow(row.first, row.second);
    }
    top->addLayout(form, 5);
    column->addLayout(top);
    column->addWidget(m_message);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* login = new QPushButton(tr("&Login"));
    auto* save = new QPushButton(tr("&Save"));
    auto* del = new QPushButton(tr("&Del"));
    buttons->addWidget(login);
    buttons->addWidget(save);
    buttons->addStretch();
    buttons->addWidget(del);
    column->addLayout(buttons);
    connect(login, &QPushButton::clicked, this, &TavroDeviceUserLoginDialog::slotLoginReq);
    connect(save, &QPushButton::clicked, this, &TavroDeviceUserLoginDialog::slotSave);
    connect(del, &QPushButton::clicked, this, &TavroDeviceUserLoginDialog::slotDel);
}

void TavroDeviceUserLoginDialog::showMessage(const QString& text)
{
    m_message->setText(text);
    // Bound to the label: a timer of a form already closed never fires.
    QTimer::singleShot(2000, m_message, [label = m_message] { label->clear(); });
}

void TavroDeviceUserLoginDialog::slotSave(bool)
{
    wym::request::login msg;
    const struct {
        QLineEdit* field;
        QString text;
    } checks[] = {
        {m_user_code, tr("please input user_code!")},
        {m_user_name, tr("please input user_name!")},
        {m_dept_code, tr("please input dept code!")},
        {m_dept_name, tr("please input dept name!")},
    };
    for (const auto& check : checks) {
        if (check.field->text().isEmpty()) {
            showMessage(check.text);
        }
    }
    // Trimmed, and set only when something is left.
    auto put = [](QLineEdit* field, const auto& set) {
        std::string text = field->text().trimmed().toUtf8().toStdString();
        if (!text.empty()) {
            set(text);
        }
    };
    put(m_user_code, [&](const std::string& t) { msg.set_user_code(t); });
    put(m_user_name, [&](const std::string& t) { msg.set_user_name(t); });
    msg.set_star(m_star->value());
    put(m_position, [&](const std::string& t) { msg.set_position(t); });
    put(m_dept_code, [&](const std::string& t) { msg.set_dept_code(t); });
    put(m_dept_name, [&](const std::string& t) { msg.set_dept_name(t); });
    put(m_other_data, [&](const std::string& t) { msg.set_other_data(t); });
    msg.set_flags(m_use_ad->isChecked() ? 1 : 0);
    m_user_list->addItem(QString::fromStdString(msg.user_name()));
    qDebug("%s", msg.DebugString().c_str());
}

void TavroDeviceUserLoginDialog::slotLoginReq(bool) {}

void TavroDeviceUserLoginDialog::slotDel(bool) {}
