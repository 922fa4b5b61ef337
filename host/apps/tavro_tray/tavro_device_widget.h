#ifndef TAVRO_DEVICE_WIDGET_H
#define TAVRO_DEVICE_WIDGET_H

#include "vek_proxy.h"
#include "wym.response.pb.h"

#include <QByteArray>
#include <QDialog>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <string>

class LoadingChaseDialog;
class QCheckBox;
class QFormLayout;
class QLabel;
class QLayout;
class QMessageBox;
class QPushButton;
class QRadioButton;
class QTimer;
class QToolButton;
class TavroDeviceComm;
class TavroDeviceUserWidget;

/* The "Task" row of a device page: the task that the terminal reports
 * running, its countdown and a Cancel button. */
class TavroDeviceTaskWidget : public QWidget {
    Q_OBJECT

  public:
    explicit TavroDeviceTaskWidget(QWidget* parent = nullptr);

    void onTask(const wym::response::task_notify& notice);
    QToolButton* cancelButton() const
    {
        return m_cancel_button;
    }

  signals:
    void sigCancelReuest(uint64_t req_id, uint32_t act_code, uint64_t svr_id);

  public slots:
    void slotCancelClicked(bool checked);
    void slotTimeout();
    void slotDestroyed(QObject* obj);

  private:
    QString taskText() const;

    QTimer* m_timer;
    QLabel* m_label;
    QToolButton* m_cancel_button;
    std::string m_notfiy_id;
    uint64_t m_request_id = 0;
    uint64_t m_svr_id = 0;
    uint32_t m_remaining = 0;
    int32_t m_flags = 0;
    int32_t m_task_code = 0;
    QString m_name;
    QMessageBox* m_confirm_box = nullptr;
};

/* The preview of the terminal's screen with its Refresh button. */
class SnapshootWidget : public QWidget {
    Q_OBJECT

  public:
    explicit SnapshootWidget(QWidget* parent = nullptr);
    ~SnapshootWidget() override;

    void setPixmap(const QPixmap& pixmap);
    void setBtnEnable(bool enable);

  signals:
    void sigRefreshClicked();

  public slots:
    void slotRefresh();

  protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    QLabel* m_label;
    QPushButton* m_refresh_button;
    QPixmap m_pixmap;
    QPointer<QDialog> m_dialog; // open while a double click's dialog runs
};

/* The last capture at full size, its resolution in the title. */
class SnapshootDialog : public QDialog {
    Q_OBJECT

  public:
    SnapshootDialog(const QPixmap& pixmap, QWidget* parent = nullptr);
};

/* One terminal's administration page. */
class TavroDeviceWidget : public QWidget {
    Q_OBJECT

  public:
    TavroDeviceWidget(vek_worker_s* worker, const QString& domain,
                      const vek_proxy_device_info_s* info, QWidget* parent = nullptr);
    ~TavroDeviceWidget() override;

    void setIndex(int index);
    int getIndex() const;
    int deviceIdGet() const;
    int onUsbExecute(const QByteArray& bytes);
    int onUsbBridgeDisconnected();

  public slots:
    void slotDirectConnectionClicked(bool checked);
    void slotRestartPeripheralDevices(bool checked);
    void slotSnapshoot();
    void slotDelayInit();
    int slotDirectConnectionReq(int type);
    int slotRestartPeripheralDevicesReq();
    int slotSnapshootReq();
    int slotDateTimeReq(int type);
    int slotRegisterReq();
    int slotRequestCancelReq(uint64_t request_id, uint32_t act_code, uint64_t svr_id);
    int slotStateReq();
    void slotDirectConnectionRsp(int ret, const uint32_t& req_id, const std::string& body);
    void slotRestartPeripheralDevicesRsp(int ret, const uint32_t& req_id, const std::string& body);
    void slotSnapshootRsp(int ret, const uint32_t& req_id, const std::string& body);
    void slotDateTimeRsp(int ret, const uint32_t& req_id, const std::string& body);
    void slotRegisterRsp(int ret, const uint32_t& req_id, const std::string& body);
    void slotRequestCancelRsp(int ret, const uint32_t& req_id, const std::string& body);
    void slotStateRsp(int ret, const uint32_t& req_id, const std::string& body);

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private slots:
    void slotSetting(bool checked);
    void slotChaseDialogDestroyed(QObject* obj);
    void slotNotify(int svr_code, const std::string& body);

  private:
    void onTavrodTaskNofiy(const std::string& body);
    void addRow(QFormLayout* form, QWidget* label, QWidget* field);
    void addRow(QFormLayout* form, QWidget* label, QLayout* field);
    void addRow(QFormLayout* form, const QString& label, QWidget* field);
    void addRow(QFormLayout* form, const QString& label, QLayout* field);
    void addRow(QFormLayout* form, const QString& label, const QString& value);
    int request(int code, const google::protobuf::Message& msg, const char* slot, int flags = 0);
    // Runs the busy dialog of the user action whose request went out as
    // `req_id`; its reply alone ends it.
    void runChaseDialog();
    LoadingChaseDialog* ownChaseDialog(uint32_t req_id) const;
    void placeSettingButton();

    QString m_serial;
    TavroDeviceUserWidget* m_user_widget;
    QCheckBox* m_direct_connection;
    QRadioButton* m_restart_peripheral;
    TavroDeviceTaskWidget* m_task_widget;
    SnapshootWidget* m_snapshot;
    int m_index = 0;
    QToolButton* m_setting_button;
    TavroDeviceComm* m_comm;
    LoadingChaseDialog* m_chase_dialog = nullptr;
    vek_proxy_device_info_s m_info;
    wym::response::act_register m_register;
    uint32_t m_last_req_id = 0;  // the latest request's id, low 32 bits
    uint32_t m_chase_req_id = 0; // the request whose reply ends the busy dialog
};

#endif
