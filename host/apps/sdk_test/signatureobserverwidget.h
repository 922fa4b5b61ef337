// The live drawing of a running signature: the scene that keeps the strokes
// a terminal reports as pen events, the view that fits, zooms and highlights
// them, and the echo window around the view.
#ifndef TAVRO_TEST_SIGNATUREOBSERVERWIDGET_H
#define TAVRO_TEST_SIGNATUREOBSERVERWIDGET_H

#include <QGraphicsScene>
#include <QGraphicsView>
#include <QList>
#include <QMap>
#include <QWidget>

#include <stdint.h>

#include "libtavro.h"

class QGraphicsLineItem;
class QGraphicsTextItem;
class QPushButton;

// Item data role under which every line item keeps its stroke key.
enum { kStrokeKeyRole = 9999 };

class SignatureScene : public QGraphicsScene {
    Q_OBJECT
  public:
    using Stroke = QList<QGraphicsLineItem*>;

    SignatureScene(const QSizeF& size, QObject* parent = nullptr);
    ~SignatureScene() override;

    // Applies one pen event; the event is only read during the call.
    int onDeviceSignEvent(const tavro_sign_event_t* e);
    // Codes 1 to 3: remembers the point and draws the segment from the last one.
    int onPenEvent(const tavro_sign_event_t* e);
    int setItemColor(uint32_t key, const QColor& color);
    int setItemColor(const Stroke& items, const QColor& color);

    const QMap<uint32_t, Stroke>& strokes() const
    {
        return m_strokes;
    }
    QGraphicsTextItem* watermark() const
    {
        return m_watermark;
    }

  private:
    void deleteStroke(uint32_t key);
    void deleteGroup(uint32_t key);
    void setArea(uint16_t width, uint16_t height);

    QMap<uint32_t, Stroke> m_strokes;
    tavro_sign_event_t m_last;
    QGraphicsTextItem* m_watermark;
};

class SignatureView : public QGraphicsView {
    Q_OBJECT
  public:
    SignatureView(const QSizeF& size, QWidget* parent = nullptr);

    int onDeviceSignEvent(const tavro_sign_event_t* e);
    SignatureScene* signatureScene() const
    {
        return m_scene;
    }
    uint32_t drawId() const
    {
        return m_draw_id;
    }

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  public slots:
    void slotSceneRectChanged(const QRectF& rect);

  private:
    uint32_t m_draw_id = 0;
    SignatureScene* m_scene;
};

class SignatureObserverWidget : public QWidget {
    Q_OBJECT
  public:
    explicit SignatureObserverWidget(QWidget* parent = nullptr);

    int onDeviceSignEvent(const tavro_sign_event_t* e);
    SignatureView* view() const
    {
        return m_view;
    }
    QPushButton* cancelButton() const
    {
        return m_cancel;
    }

  signals:
    void sigCancel(bool checked);

  private:
    SignatureView* m_view;
    QPushButton* m_cancel;
};

#endif
