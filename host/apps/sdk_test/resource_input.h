// The data-source input of the test program's panels: one editable combo
// box whose text is the id of a resource the terminal holds, a text that is
// itself the data, or the path of a chosen file. getData turns it into the
// three parts of a byte field of a request record.
#ifndef TAVRO_TEST_RESOURCE_INPUT_H
#define TAVRO_TEST_RESOURCE_INPUT_H

#include <QWidget>

#include <stddef.h>
#include <stdint.h>

#include "libtavro.h"

class QAction;
class QComboBox;
class QHBoxLayout;

// The name the invokable getData gives the kind in its signature.
typedef TAVRO_RESOURCE_DATA_TYPE TAVRO_DATA_RESOURCE_TYPE;

// Option bits of a data-source input.
enum ResourceInputFlags {
    kInputTyped = 0x1,   // typed text allowed; clear: read-only
    kInputListed = 0x2,  // the terminal's resources of the input's type are listed
    kInputActions = 0x4, // the "file" and "clear" actions
};

class _ResourceWidget : public QWidget {
    Q_OBJECT
  public:
    _ResourceWidget(const tavro_device_info_s* info, int flags, int type,
                    QWidget* parent = nullptr);

    void setFlags(int flags);

    QComboBox* comboBox() const
    {
        return m_combo;
    }
    QAction* fileAction() const
    {
        return m_file_action;
    }
    QAction* clearAction() const
    {
        return m_clear_action;
    }
    bool fileChosen() const
    {
        return (m_input_state & kStateFile) != 0;
    }

  public slots:
    // 0 with kind, data (in pool) and len written; -1, touching none of
    // them, when there is nothing to send or the file cannot be read whole.
    // type 1 and 2 send the typed text itself; any other value takes a
    // resource id or the chosen file.
    int getData(tavro_mem_pool_t* pool, int type, TAVRO_DATA_RESOURCE_TYPE* kind, char** data,
                size_t* len);
    void slotChooseFile(bool checked);
    void slotCleanInput(bool checked);

  private:
    enum { kStateFile = 0x4 };

    void listResources();
    void addActions(bool tooltip);

    QComboBox* m_combo;
    int m_type;
    QHBoxLayout* m_layout;
    int m_flags;
    const tavro_device_info_s* m_info;
    QAction* m_file_action = nullptr;
    QAction* m_clear_action = nullptr;
    uint32_t m_input_state = 0;
};

#endif
