/*
 * Declares the tray window and two small widgets beside it. The window is handed the worker, the
 * domain and the terminals already present when it is built, and passes the first two on to each
 * page it creates. Later arrivals, departures and USB traffic come in through the public slots,
 * which touch widgets and so have to run on the GUI thread.
 */
#ifndef TAVRO_VIEW_H
#define TAVRO_VIEW_H

#include "vek_proxy.h"

#include <QGroupBox>
#include <QList>
#include <QMap>
#include <QSystemTrayIcon>
#include <QWidget>

#include <cstdint>

class QAction;
class QMenu;
class QTabWidget;
class TavroDeviceWidget;

/* The tray service's window: a tray icon with its menu and one tab per
 * terminal, each holding the terminal's administration page. It hides
 * instead of closing. */
class TavroView : public QWidget {
    Q_OBJECT

  public:
    TavroView(vek_worker_s* worker, const QString& domain,
              const QList<vek_proxy_device_info_s>& devices, QWidget* parent = nullptr);
    ~TavroView() override;

    void showTips(const QString& text, int ms);
    void registerNotification();
    bool isTargetDevice(const QString& serial_number);
    void removeChildMenus(QMenu* menu);

  signals:
    void sigHide();
    void sigDeviceChange(QString device, int state);

  public slots:
    /* Reads info during the call, so it must not be null and has to stay valid until the slot
       returns. */
    void OnDeviceChange(const vek_proxy_device_info_t* info, int state);
    /* Returns the page's own result, or -1 if no page has this id. */
    int onUsbExecute(int device_id, QByteArray bytes);
    int onUsbBridgeDisconnected(uint32_t device_id);

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    /* The long* result is the signature of Qt 5; Qt 6 declares qintptr* there, and override would
       then fail to compile. */
    bool nativeEvent(const QByteArray& eventType, void* message, long* result) override;
    void changeEvent(QEvent* event) override;

  private slots:
    void slotTaryActivated(QSystemTrayIcon::ActivationReason reason);
    void slotShowPopMenu(const QPoint& pos);
    void slotShowChange(bool checked);
    void slotExit(bool checked);
    void slotSetting(bool checked);
    void slotLogWidget(bool checked);
    void slotAboutToShow();
    void slotAboutToHide();

  private:
    void addDevice(const vek_proxy_device_info_s& info);
    TavroDeviceWidget* pageOf(int device_id) const;
    void showFromTray();
    void setShowAction(bool show);

    QSystemTrayIcon* m_tray_icon;
    /* Its object name, "show" or "hide", is state that slotShowChange reads, so it must change
       together with the text. */
    QAction* m_show_action;
    /* Pages by serial number. The map does not own them, their parent does, so an entry has to go
       before its page is deleted. */
    QMap<QString, TavroDeviceWidget*> m_devices;
    QString m_domain;
    QTabWidget* m_tab_widget;
    /* Passed on to the pages and not deleted by this class. */
    vek_worker_s* m_worker;
};

/* A vertical list container; nothing uses it. */
class Widget : public QWidget {
    Q_OBJECT

  public:
    explicit Widget(QWidget* parent = nullptr);
    void widgetAdd(QWidget* widget);
    void widgetDel(QWidget* widget);

  signals:
    void sigKeyEnter();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
};

/* A terminal entry; nothing uses it. */
class DeviceWidgetItem : public QGroupBox {
    Q_OBJECT

  public:
    DeviceWidgetItem(const QString& domain, const QString& serial_number, const QString& caption,
                     QWidget* parent = nullptr);
    void setIndex(int index);
    int getIndex() const;

  signals:
    void sigDoubleClick(QString serial_number);

  protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    QString m_serial_number;
    int m_index = 0;
};

#endif
