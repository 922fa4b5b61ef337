// The "Ad" panel: the terminal's advertisement resources as checkable
// thumbnails, the ones it advertises ticked, and a new list to send.
#ifndef TAVRO_TEST_AD_WIDGET_H
#define TAVRO_TEST_AD_WIDGET_H

#include <QGroupBox>
#include <QMap>
#include <QStringList>
#include <QWidget>

#include <stdint.h>

#include "libtavro.h"

class QCheckBox;
class QLabel;
class QSpinBox;
class QTextEdit;
class QVBoxLayout;
class TavroDeviceWidget;

// One thumbnail: a check box with the resource's id and its picture.
class AdImageItemWidget : public QWidget {
    Q_OBJECT
  public:
    AdImageItemWidget(TavroDeviceWidget* page, const QString& id, QWidget* parent = nullptr);

    QCheckBox* checkBox() const
    {
        return m_check;
    }
    QLabel* imageLabel() const
    {
        return m_image;
    }

  public slots:
    void slotResourceGetReq();
    void slotResourceGetRsp(int ret, uint64_t req_id, tavro_msg_base_t* msg);

  private:
    QString m_id;
    QCheckBox* m_check;
    QLabel* m_image;
    TavroDeviceWidget* m_page;
};

// The group of thumbnails, one per advertisement resource the terminal holds.
class AdImageWidget : public QGroupBox {
    Q_OBJECT
  public:
    AdImageWidget(TavroDeviceWidget* page, QWidget* parent = nullptr);

    // Remembers the ids the terminal advertises now.
    void setAd(const tavro_advertisement_param_t* ad);
    // The ids of the ticked thumbnails.
    QStringList item() const;
    QList<AdImageItemWidget*> thumbnails() const
    {
        return m_items.keys();
    }

  public slots:
    void slotSearchReq();
    void slotSearchRsp(int ret, uint64_t req_id, tavro_msg_base_t* msg);

  private:
    QVBoxLayout* m_column;
    QMap<AdImageItemWidget*, QString> m_items;
    TavroDeviceWidget* m_page;
    QStringList m_ad_ids;
};

class AdWidget : public QWidget {
    Q_OBJECT
  public:
    AdWidget(TavroDeviceWidget* page, QWidget* parent = nullptr);

    AdImageWidget* thumbnails() const
    {
        return m_images;
    }

  public slots:
    void slotAdSetReq(bool checked);
    void slotAdSetRsp(int ret, uint64_t req_id, tavro_msg_base_t* msg);
    void slotShowPopMenu(const QPoint& pos);
    void slotAdd(bool checked);

  private:
    QSpinBox* m_show_time;
    QSpinBox* m_click_show_time;
    AdImageWidget* m_images;
    QLabel* m_status;
    QTextEdit* m_text;
    TavroDeviceWidget* m_page;
};

#endif
