// The "Evaluate" panel: lets the customer rate the service at the terminal.
#ifndef TAVRO_TEST_EVALUATE_WIDGET_H
#define TAVRO_TEST_EVALUATE_WIDGET_H

#include <QWidget>

#include <stdint.h>

#include "libtavro.h"

class LoadingChaseDialog;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QSpinBox;
class TavroDeviceWidget;
class _ResourceWidget;

// Bits of the evaluation record's flags.
enum EvaluateFlags {
    kEvaluateUserInfo = 0x1,
    kEvaluateTimerOff = 0x2,
    kEvaluateAudioOff = 0x4,
};

class EvaluateWidget : public QWidget {
    Q_OBJECT
  public:
    EvaluateWidget(TavroDeviceWidget* page, QWidget* parent = nullptr);
    ~EvaluateWidget() override;

    QPlainTextEdit* logArea() const
    {
        return m_log;
    }
    LoadingChaseDialog* busyDialog() const
    {
        return m_busy;
    }

  public slots:
    void slotEvaluateReq(bool checked);
    void slotEvaluateRsp(int ret, uint64_t req_id, tavro_msg_base_t* msg);
    void slotUserCancel(bool checked);

  private:
    QPlainTextEdit* m_log;
    QLineEdit* m_data;
    _ResourceWidget* m_style;
    QSpinBox* m_timeout;
    QCheckBox* m_user_info;
    QCheckBox* m_timer_off;
    QCheckBox* m_audio_off;
    QLabel* m_label;
    TavroDeviceWidget* m_page;
    LoadingChaseDialog* m_busy = nullptr;
    uint64_t m_req_id = 0;
};

#endif
