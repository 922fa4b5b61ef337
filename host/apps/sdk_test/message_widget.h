// The "Message" panel: shows a message of one of seven types on the
// terminal, optionally over a background.
#ifndef TAVRO_TEST_MESSAGE_WIDGET_H
#define TAVRO_TEST_MESSAGE_WIDGET_H

#include <QWidget>

#include <stdint.h>

#include "libtavro.h"

class LoadingChaseDialog;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;
class TavroDeviceWidget;
class _ResourceWidget;

// The message types, as the type box's item data and the record's type.
enum MessageType {
    kMessageQCode = 1,
    kMessageText = 2,
    kMessageGif = 3,
    kMessagePhoto = 4,
    kMessageHtml = 5,
    kMessagePdf = 6,
    kMessageVideo = 7,
};

// Bits of the message record's flags.
enum MessageFlags {
    kMessageConfirmOff = 0x1,
    kMessageViewOff = 0x2,
    kMessageTimerOff = 0x8,
    kMessageCallReturn = 0x10,
    kMessageAudioOff = 0x20,
};

class MessageWidget : public QWidget {
    Q_OBJECT
  public:
    MessageWidget(TavroDeviceWidget* page, QWidget* parent = nullptr);
    ~MessageWidget() override;

    QPlainTextEdit* logArea() const
    {
        return m_log;
    }
    QLabel* statusLabel() const
    {
        return m_status;
    }
    LoadingChaseDialog* busyDialog() const
    {
        return m_busy;
    }

  public slots:
    void slotMessageReq(bool checked);
    void slotMessageRsp(int ret, const uint64_t& req_id, tavro_msg_base_t* msg);
    void slotUserCancel(bool checked);
    void slotCurrentIndexChanged(int index);

  private:
    QComboBox* m_type;
    QLineEdit* m_title;
    _ResourceWidget* m_data;
    _ResourceWidget* m_backup_widget;
    QCheckBox* m_confirm_off;
    QCheckBox* m_view_off;
    QCheckBox* m_timer_off;
    QCheckBox* m_call_return;
    QCheckBox* m_audio_off;
    QSpinBox* m_timeout;
    QLineEdit* m_ex_message;
    QSpinBox* m_view_time;
    QPlainTextEdit* m_log;
    QLabel* m_status;
    TavroDeviceWidget* m_page;
    LoadingChaseDialog* m_busy = nullptr;
    uint64_t m_req_id = 0;
};

#endif
