// The "Sign" panel: a signature on the terminal, drawn live in an echo
// window or waited for behind a busy dialog, its image shown at the end.
#ifndef TAVRO_TEST_SIGN_WIDGET_H
#define TAVRO_TEST_SIGN_WIDGET_H

#include <QMap>
#include <QWidget>

#include <stdint.h>

#include "libtavro.h"

class LoadingChaseDialog;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class SignatureObserverWidget;
class TavroDeviceWidget;
class _ResourceWidget;

// The Type box's items: the record's type.
enum SignType {
    kSignGeneral = 0,
    kSignGroup = 1,
};

// The format box's items: the record's format.
enum SignImageFormat {
    kSignPng = 0,
    kSignBmp = 1,
    kSignJpg = 2,
};

// One bit of the sign record's flags per check box.
enum SignFlags {
    kSignEcho = 0x1,
    kSignCheck = 0x2,
    kSignNeedFile = 0x4,
    kSignMereSign = 0x8,
    kSignTimerOff = 0x10,
    kSignCleanBtnOff = 0x80,
    kSignBackspaceOff = 0x100,
    kSignAudioOff = 0x400,
    kSignUserConfirm = 0x800,
    kSignExtConfirm = 0x1000,
    kSignTimeoutOff = 0x2000,
};

class SignWidget : public QWidget {
    Q_OBJECT
  public:
    SignWidget(TavroDeviceWidget* page, QWidget* parent = nullptr);
    ~SignWidget() override;

    // The echo window of the running request, or null.
    SignatureObserverWidget* echoWindow() const
    {
        return m_area;
    }
    QLabel* statusLabel() const
    {
        return m_status;
    }
    LoadingChaseDialog* busyDialog() const
    {
        return m_busy;
    }
    // Every echo window still open.
    QList<SignatureObserverWidget*> echoWindows() const
    {
        return m_echoes.values();
    }

  public slots:
    void slotSignReq(bool checked);
    void slotSignRsp(int ret, uint64_t req_id, tavro_msg_base_t* msg);
    void slotSignEvent(uint64_t req_id, tavro_sign_event_t* e);
    void slotNeedReadstateChanged(int state);
    void slotUserCancel(bool checked);

  private:
    QCheckBox* flagBox(const QString& text, uint32_t bit);
    void abandon(tavro_sign_param_t* task, const QString& text);

    QComboBox* m_type;
    QLineEdit* m_title;
    QSpinBox* m_pen_size;
    QLineEdit* m_name;
    QMap<uint32_t, QCheckBox*> m_flags;
    _ResourceWidget* m_background;
    _ResourceWidget* m_read_file;
    QSpinBox* m_read_time;
    QLabel* m_status;
    QComboBox* m_format;
    QSpinBox* m_timeout;
    TavroDeviceWidget* m_page;
    SignatureObserverWidget* m_area = nullptr;
    LoadingChaseDialog* m_busy = nullptr;
    uint64_t m_req_id = 0;
    // Every echo window still open, by the request it shows: a reply
    // closes its own request's window, whichever request runs now.
    QMap<uint64_t, SignatureObserverWidget*> m_echoes;
};

#endif
