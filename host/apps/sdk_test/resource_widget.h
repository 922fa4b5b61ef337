// The "Resurce" panel, which lists, deletes and adds the terminal's
// resources, and the add dialog, which uploads a local file as one.
#ifndef TAVRO_TEST_RESOURCE_WIDGET_H
#define TAVRO_TEST_RESOURCE_WIDGET_H

#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <stdint.h>

#include "libtavro.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;
class TavroDeviceWidget;

// The largest file the add dialog uploads.
enum { kResourceAddMax = 0x200000 };

// The name of a resource type number in the table and the add dialog.
QString tavro_resource_type_name(int type);

// Opens a new add dialog for the page: a window of its own, not modal,
// deleted when closed.
void tavro_open_resource_add_dialog(TavroDeviceWidget* page);

class ResourceWidget : public QWidget {
    Q_OBJECT
  public:
    ResourceWidget(TavroDeviceWidget* page, QWidget* parent = nullptr);

    QComboBox* typeFilter() const
    {
        return m_filter;
    }
    QTableWidget* table() const
    {
        return m_table;
    }

  public slots:
    void slotSearchReq();
    void slotSearchRsp(int ret, uint64_t req_id, tavro_msg_base_t* msg);
    void slotTablePopMenu(const QPoint& pos);
    void slotDel(bool checked);
    void slotResourceDelReq(QString resource_id, int resource_type);
    void slotResourceDelRsp(int ret, uint64_t req_id, tavro_msg_base_t* msg);
    void slotAdd(bool checked);
    void onDataClear();
    void slotItemDoubleClicked(QTableWidgetItem* item);

  private:
    QComboBox* m_filter;
    QTableWidget* m_table;
    TavroDeviceWidget* m_page;
};

class ResourceAddDialog : public QDialog {
    Q_OBJECT
  public:
    ResourceAddDialog(TavroDeviceWidget* page, QWidget* parent = nullptr);

    QLineEdit* pathField() const
    {
        return m_path;
    }
    QComboBox* typeBox() const
    {
        return m_type;
    }
    QCheckBox* protectedBox() const
    {
        return m_protected;
    }
    QLabel* sizeLabel() const
    {
        return m_size;
    }
    QLabel* statusLabel() const
    {
        return m_status;
    }
    QPushButton* addButton() const
    {
        return m_add;
    }

  public slots:
    void slotChooseFile(bool checked);
    void slotResourceAddReq(bool checked);
    void slotResourceAddRsp(int ret, uint64_t req_id, tavro_msg_base_t* msg);

  private:
    QLineEdit* m_path;
    QComboBox* m_type;
    QCheckBox* m_protected;
    QLabel* m_size;
    QLabel* m_status;
    QPushButton* m_add;
    // The page goes with its terminal; a dialog left open then sends nothing.
    QPointer<TavroDeviceWidget> m_page;
};

#endif
