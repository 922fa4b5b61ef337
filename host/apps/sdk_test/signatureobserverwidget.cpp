/*
 * Turns the events of a running signature into a live drawing. An event passes from the echo
 * window through the view to the scene, which makes a line item of each pen segment and files it
 * under the event's parent_id; the erase events find their lines again by that key. The same key
 * is stored on the item itself, so a mouse press can lead from a line back to its whole stroke and
 * recolour it. A new drawing area travels the other way, as a signal from the scene that makes the
 * view scale itself.
 */
#include "signatureobserverwidget.h"

#include <QDebug>
#include <QFont>
#include <QGraphicsLineItem>
#include <QGraphicsTextItem>
#include <QMouseEvent>
#include <QPen>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

// The smallest factor a fit or a zoom applies: a view under 200 pixels, or
// a wheel turned far back, would otherwise give a singular or mirrored
// transformation.
constexpr qreal kMinScale = 0.01;

qreal positiveScale(qreal s)
{
    // Infinity would pass the comparison alone, hence the finite test; NaN ends at the minimum
    // too.
    return std::isfinite(s) && s > kMinScale ? s : kMinScale;
}

// The pen size truncated toward zero; anything below 1, or no number in int
// range, draws the one-pixel cosmetic line.
int penWidth(float size)
{
    // The range is tested before the cast, because converting a float outside int's range is
    // undefined. INT_MAX as a float rounds up to 2147483648, one too many, so equality is refused
    // as well.
    if (!std::isfinite(size) || size < 1.0f || size >= static_cast<float>(INT_MAX)) {
        return 0;
    }
    // 2.9 gives 2.
    return static_cast<int>(size);
}

// Leaves the width alone, so a recoloured stroke keeps its pen size. A cosmetic pen has the same
// width in pixels at every zoom.
void styleCosmetic(QPen& pen, const QColor& color)
{
    pen.setColor(color);
    pen.setStyle(Qt::SolidLine);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCosmetic(true);
}

} // namespace

SignatureScene::SignatureScene(const QSizeF& size, QObject* parent) : QGraphicsScene(parent)
{
    // A segment that arrives before any point was stored starts at 0, 0.
    std::memset(&m_last, 0, sizeof m_last);
    // A size of 600 by 480 gives a rectangle from -1, -1 to 600, 480. The view connects to the
    // scene only after this, so this first rectangle triggers no scaling.
    setSceneRect(-1, -1, size.width() + 1, size.height() + 1);
    setBackgroundBrush(QBrush(QColor(150, 150, 150)));

    m_watermark =
        addText(QStringLiteral("CONFIDENTIAL"), QFont(QStringLiteral("Arial"), 36, 75, false));
    m_watermark->setDefaultTextColor(QColor(0, 0, 0, 30));
    QRectF r = sceneRect();
    QRectF b = m_watermark->boundingRect();
    m_watermark->setPos(r.width() / 2 - b.width() / 2, r.height() / 2 - b.height() / 2);
    m_watermark->setRotation(-30);
    // Strokes keep the default z of 0, so the watermark is painted over them.
    m_watermark->setZValue(1000);
    m_watermark->setFlag(QGraphicsItem::ItemIsSelectable, false);
    m_watermark->setFlag(QGraphicsItem::ItemIsMovable, false);
}

SignatureScene::~SignatureScene() = default;

int SignatureScene::onDeviceSignEvent(const tavro_sign_event_t* e)
{
    switch (e->event) {
    case 1:
    case 2:
    case 3:
        onPenEvent(e);
        break;
    case 4:
        // A stroke that has had only code 1 has no line yet and so no entry here.
        if (m_strokes.contains(e->parent_id)) {
            deleteStroke(e->parent_id);
        }
        break;
    case 5:
        deleteGroup(e->parent_id);
        break;
    case 6:
        // Takes the first key anew each time, since deleteStroke changes the map.
        while (!m_strokes.isEmpty()) {
            deleteStroke(m_strokes.firstKey());
        }
        break;
    case 7:
        setArea(e->width, e->height);
        break;
    default:
        qDebug() << "unknown event -->" << e->event;
        break;
    }
    // The items added and removed mark what they cover for repainting.
    return 0;
}

// Code 1 at 10, 10, then code 2 at 20, 10 and code 3 at 20, 30 draw two segments, both under the
// same parent_id if the events share it.
int SignatureScene::onPenEvent(const tavro_sign_event_t* e)
{
    if (e->event == 2 || e->event == 3) {
        QPen pen(Qt::black);
        pen.setWidth(penWidth(e->pen_size));
        styleCosmetic(pen, Qt::black);
        QGraphicsLineItem* line = addLine(m_last.x, m_last.y, e->x, e->y, pen);
        line->setData(kStrokeKeyRole, static_cast<uint>(e->parent_id));
        m_strokes[e->parent_id].append(line);
    }
    // Done for code 1 too, which draws nothing: its point is where the next segment starts.
    std::memcpy(&m_last, e, sizeof m_last);
    return 0;
}

int SignatureScene::setItemColor(uint32_t key, const QColor& color)
{
    // A missing key is no error: the highlighted stroke may have been erased since it was picked.
    auto it = m_strokes.constFind(key);
    if (it == m_strokes.constEnd()) {
        qDebug("not found m_draw_id -->>%d \n", static_cast<int>(key));
        return 0;
    }
    return setItemColor(it.value(), color);
}

int SignatureScene::setItemColor(const Stroke& items, const QColor& color)
{
    for (QGraphicsLineItem* line : items) {
        QPen pen = line->pen();
        styleCosmetic(pen, color);
        line->setPen(pen);
    }
    return 0;
}

void SignatureScene::deleteStroke(uint32_t key)
{
    // Taken out of the map first, so no entry is left pointing to deleted lines. removeItem hands
    // a line's ownership back, hence the delete.
    Stroke items = m_strokes.take(key);
    for (QGraphicsLineItem* line : items) {
        removeItem(line);
        delete line;
    }
}

// The top byte of a key is its group: 0x02000000 erases 0x02000001 and 0x02000005 but not
// 0x03000001. The keys are collected first because deleting inside the loop would invalidate its
// iterator.
void SignatureScene::deleteGroup(uint32_t key)
{
    QList<uint32_t> keys;
    for (auto it = m_strokes.constBegin(); it != m_strokes.constEnd(); ++it) {
        if ((it.key() >> 24) == (key >> 24)) {
            keys.append(it.key());
        }
    }
    qDebug() << "clean " << keys;
    for (uint32_t k : keys) {
        if (!m_strokes.contains(k)) {
            qDebug() << "not found id-->" << k;
            continue;
        }
        deleteStroke(k);
    }
}

void SignatureScene::setArea(uint16_t width, uint16_t height)
{
    QRectF r = sceneRect();
    // A repeated size leaves the view's scale as it is.
    if (width == r.width() && height == r.height()) {
        return;
    }
    // The view divides by these sizes.
    if (width == 0 || height == 0) {
        qDebug() << "width or height is error " << width << height;
        return;
    }
    setSceneRect(-1, -1, width, height);
}

SignatureView::SignatureView(const QSizeF& size, QWidget* parent) : QGraphicsView(parent)
{
    m_scene = new SignatureScene(size, this);
    setScene(m_scene);
    connect(m_scene, SIGNAL(sceneRectChanged(QRectF)), this, SLOT(slotSceneRectChanged(QRectF)));
}

int SignatureView::onDeviceSignEvent(const tavro_sign_event_t* e)
{
    return m_scene->onDeviceSignEvent(e);
}

// Fits the area with 200 pixels to spare each way and uses the smaller factor, so both sides fit:
// a view of 1000 by 680 and an area of 400 by 480 give 2 and 1, so 1.
void SignatureView::slotSceneRectChanged(const QRectF& rect)
{
    float sx = static_cast<float>((width() - 200.0) / rect.width());
    float sy = static_cast<float>((height() - 200.0) / rect.height());
    qreal s = positiveScale(std::min(sx, sy));
    scale(s, s);
}

void SignatureView::wheelEvent(QWheelEvent* event)
{
    // A usual wheel notch is 120, a factor of 1.1, or 0.9 backwards; -1200 would give 0 and is
    // raised to the minimum.
    qreal f = positiveScale(1.0 + event->angleDelta().y() / 1200.0);
    scale(f, f);
    event->accept();
}

void SignatureView::mousePressEvent(QMouseEvent* event)
{
    QPoint pos = event->pos();
    QPointF at = mapToScene(pos);
    qDebug() << "items at" << pos << m_scene->items(QRectF(at.x() - 2, at.y() - 2, 4, 4));

    QGraphicsItem* item = m_scene->itemAt(at, transform());
    if (item == nullptr) {
        qDebug() << "item not found \n" << pos;
        // m_draw_id 0 means that no stroke is highlighted.
        if (m_draw_id != 0) {
            m_scene->setItemColor(m_draw_id, Qt::black);
        }
        m_draw_id = 0;
    } else {
        uint32_t key = item->data(kStrokeKeyRole).toUInt();
        qDebug() << "m_draw_id" << m_draw_id << "key" << key << item;
        // A second press on the highlighted stroke changes nothing.
        if (key != m_draw_id) {
            if (m_draw_id != 0) {
                m_scene->setItemColor(m_draw_id, Qt::black);
            }
            // Key 0 is the watermark's (or a stroke that can never be picked).
            if (key != 0) {
                m_scene->setItemColor(key, Qt::blue);
            }
            m_draw_id = key;
        }
    }
    event->accept();
}

void SignatureView::mouseMoveEvent(QMouseEvent* event)
{
    event->accept();
}

SignatureObserverWidget::SignatureObserverWidget(QWidget* parent) : QWidget(parent)
{
    setMinimumSize(600, 480);
    m_view = new SignatureView(QSizeF(600, 480), this);
    m_view->setRenderHint(QPainter::Antialiasing, false);
    m_view->setDragMode(QGraphicsView::RubberBandDrag);
    m_view->setOptimizationFlags(QGraphicsView::DontSavePainterState);
    m_view->setViewportUpdateMode(QGraphicsView::SmartViewportUpdate);
    m_view->setTransformationAnchor(QGraphicsView::AnchorUnderMouse);

    m_cancel = new QPushButton(tr("Cancel"), this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_view, 0);
    layout->addWidget(m_cancel, 1, Qt::AlignCenter);
    // The click is only passed on; whoever owns the window decides what to cancel.
    connect(m_cancel, SIGNAL(clicked(bool)), this, SIGNAL(sigCancel(bool)));
}

int SignatureObserverWidget::onDeviceSignEvent(const tavro_sign_event_t* e)
{
    return m_view->onDeviceSignEvent(e);
}
