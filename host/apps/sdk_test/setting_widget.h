// The "Setting" panel: logs a staff member in at the terminal and out again.
#ifndef TAVRO_TEST_SETTING_WIDGET_H
#define TAVRO_TEST_SETTING_WIDGET_H

#include <QWidget>

#include <stdint.h>

#include "libtavro.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QTextEdit;
class TavroDeviceWidget;
class _ResourceWidget;

class SettingWidget : public QWidget {
    Q_OBJECT
  public:
    SettingWidget(TavroDeviceWidget* page, QWidget* parent = nullptr);

    QLabel* statusLabel() const
    {
        return m_status;
    }
    QTextEdit* logArea() const
    {
        return m_log;
    }

  public slots:
    // Puts a grab of the local desktop into the log area; nothing calls it.
    void slotSettingReq(bool checked);
    void slotSettingRsp(int ret, uint64_t req_id, tavro_msg_base_t* msg);
    void slotLoginReq(bool checked);
    void slotLoginRsp(int ret, uint64_t req_id, tavro_msg_base_t* msg);
    void slotLogoutReq(bool checked);
    void slotLogoutRsp(int ret, uint64_t req_id, tavro_msg_base_t* msg);

  private:
    QTextEdit* m_log;
    _ResourceWidget* m_user_backup;
    QLineEdit* m_user_name;
    QLineEdit* m_user_code;
    QSpinBox* m_star;
    QLineEdit* m_position;
    QLineEdit* m_dept_name;
    QLineEdit* m_dept_code;
    QCheckBox* m_use_ad;
    QLineEdit* m_other_data;
    QLabel* m_status;
    TavroDeviceWidget* m_page;
};

#endif
