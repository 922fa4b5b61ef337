#ifndef TAVRO_DEVICE_USER_WIDGET_H
#define TAVRO_DEVICE_USER_WIDGET_H

#include <QDialog>
#include <QWidget>

#include <cstdint>
#include <string>

class QCheckBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QListWidget;
class QSpinBox;
class TavroDeviceComm;

/* A form layout as the tray's forms have it: margin and spacing 8, fixed
 * size, rows never wrapped, expanding fields, labels left and the form
 * centred. */
QFormLayout* tavroTrayFormLayout();

/* The staff-user area of a device page: an icon and a name, a menu on a
 * right click and the user form on a double click. It sends nothing. */
class TavroDeviceUserWidget : public QWidget {
    Q_OBJECT

  public:
    TavroDeviceUserWidget(TavroDeviceComm* comm, QWidget* parent = nullptr);

  protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private slots:
    void slotShowPopMenu(const QPoint& pos);
    void slotLogin(bool checked);
    void slotLogout(bool checked);
    void slotSwitchUser(bool checked);
    int slotLoginReq();
    int slotLogoutReq();
    void slotLoginRsp(int ret, const uint32_t& req_id, const std::string& body);
    void slotLogoutRsp(int ret, const uint32_t& req_id, const std::string& body);

  private:
    QLabel* m_icon_label;
    QLabel* m_name_label;
    TavroDeviceComm* m_comm;
};

/* The user form: a staff member's particulars, saved into its list. */
class TavroDeviceUserLoginDialog : public QDialog {
    Q_OBJECT

  public:
    TavroDeviceUserLoginDialog(TavroDeviceComm* comm, QWidget* parent = nullptr);

  private slots:
    void slotSave(bool checked);
    void slotLoginReq(bool checked);
    void slotDel(bool checked);

  private:
    void showMessage(const QString& text);

    QListWidget* m_user_list;
    QLineEdit* m_user_backup;
    QLineEdit* m_user_name;
    QLineEdit* m_user_code;
    QSpinBox* m_star;
    QLineEdit* m_position;
    QLineEdit* m_dept_name;
    QLineEdit* m_dept_code;
    QCheckBox* m_use_ad;
    QLineEdit* m_other_data;
    QLabel* m_message;
};

#endif
