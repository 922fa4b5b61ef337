// The "Input" panel: a keypad input task on the terminal.
#ifndef TAVRO_TEST_INPUT_WIDGET_H
#define TAVRO_TEST_INPUT_WIDGET_H

#include <QWidget>

#include <stdint.h>

#include "libtavro.h"

class LoadingChaseDialog;
class QCheckBox;
class QComboBox;
class QLineEdit;
class TavroDeviceWidget;
class _ResourceWidget;

// The type box's items: the record's type.
enum InputType {
    kInputHtml = 1,
    kInputPay = 2,
    kInputNumber = 3,
};

// Bits of the input record's flags.
enum InputFlags {
    kInputReordering = 0x1,
    kInputTimerOff = 0x2,
    kInputAudioOff = 0x4,
};

class InputWidget : public QWidget {
    Q_OBJECT
  public:
    InputWidget(TavroDeviceWidget* page, QWidget* parent = nullptr);
    ~InputWidget() override;

    LoadingChaseDialog* busyDialog() const
    {
        return m_busy;
    }

  public slots:
    void slotInputReq(bool checked);
    void slotInputRsp(int ret, uint64_t req_id, tavro_msg_base_t* msg);
    void slotUserCancel(bool checked);

  private:
    QCheckBox* m_reordering;
    QCheckBox* m_timer_off;
    QCheckBox* m_audio_off;
    QComboBox* m_type;
    QLineEdit* m_title;
    _ResourceWidget* m_background;
    _ResourceWidget* m_data;
    LoadingChaseDialog* m_busy = nullptr;
    uint64_t m_req_id = 0;
    TavroDeviceWidget* m_page;
};

#endif
