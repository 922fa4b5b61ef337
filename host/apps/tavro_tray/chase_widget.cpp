#include "chase_widget.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimeLine>
#include <QTimer>
#include <QTimerEvent>
#include <QVBoxLayout>

namespace {

// A row holding the button between two stretches.
QHBoxLayout* centredRow(QPushButton* button)
{
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(button);
    row->addStretch();
    return row;
}

} // namespace

ChaseWidget::ChaseWidget(QWidget* parent, QPixmap pixmap, bool pixmapEnabled)
    : QWidget(parent), m_pixmap(pixmap), m_pixmap_enabled(pixmapEnabled)
{}

void ChaseWidget::setAnimated(bool animated)
{
    if (m_animated == animated) {
        return;
    }
    m_animated = animated;
    if (m_timer_id != -1) {
        killTimer(m_timer_id);
        m_timer_id = -1;
    }
    if (animated) {
        m_phase = 0;
        m_timer_id = startTimer(m_interval);
    }
    update();
}

void ChaseWidget::setPixmapEnabled(bool enabled)
{
    m_pixmap_enabled = enabled;
}

int ChaseWidget::segmentCount() const
{
    return 360 / m_angle;
}

QColor ChaseWidget::colorForSegment(int segment) const
{
    const int k = (m_phase + segment) % segmentCount();
    const int level = qMax(0, 255 - (255 / segmentCount()) * k);
    return QColor(level, level, level, 255);
}

void ChaseWidget::timerEvent(QTimerEvent* event)
{
    if (event->timerId() == m_timer_id) {
        ++m_phase;
        update();
    }
    QWidget::timerEvent(event);
}

QSize ChaseWidget::sizeHint() const
{
    return QSize(32, 32);
}

void ChaseWidget::paintEvent(QPaintEvent* event)
{
    Q_UNUSED(event);
    QPainter painter(this);
    if (m_pixmap_enabled && !m_pixmap.isNull()) {
        painter.drawPixmap(0, 0, m_pixmap);
        return;
    }
    const int extent = (qMin(width(), height()) - 8) / 4;
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(m_animated ? QColor(Qt::gray) : palette().dark().color());
    painter.translate(width() / 2, height() / 2);
    const int step = QApplication::layoutDirection() == Qt::RightToLeft ? m_angle : -m_angle;
    for (int segment = 0; segment < segmentCount(); ++segment) {
        painter.rotate(step);
        painter.setBrush(m_animated ? QBrush(colorForSegment(segment)) : palette().window());
        painter.drawEllipse(QRect(extent, -((extent - 1) / 2), extent - 1, extent - 1));
    }
}

LoadingChaseWidget::LoadingChaseWidget(const QString& text, QWidget* parent) : QWidget(parent)
{
    auto* outer = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    auto* inner = new QVBoxLayout;
    outer->addStretch();
    row->addStretch();
    row->addLayout(inner);
    row->addStretch();
    outer->addLayout(row);
    outer->addStretch();
    m_chase = new ChaseWidget(nullptr, QPixmap(), false);
    m_label = new QLabel(text);
    m_cancel_button = new QPushButton(tr("Cancel"));
    inner->addWidget(m_chase);
    inner->addWidget(m_label);
    inner->addWidget(m_cancel_button);
    connect(m_cancel_button, SIGNAL(clicked(bool)), this, SLOT(slotCancel(bool)));
}

void LoadingChaseWidget::setAnimated(bool animated)
{
    m_chase->setAnimated(animated);
}

void LoadingChaseWidget::setPixmapEnabled(bool enabled)
{
    m_chase->setPixmapEnabled(enabled);
}

void LoadingChaseWidget::setText(const QString& text, int ms)
{
    m_saved_text = m_label->text();
    m_label->setText(text);
    QTimer::singleShot(ms, this, SLOT(slotTextTimeout()));
}

QSize LoadingChaseWidget::sizeHint() const
{
    return m_chase->sizeHint();
}

void LoadingChaseWidget::slotTextTimeout()
{
    m_label->setText(m_saved_text);
}

void LoadingChaseWidget::slotCancel(bool checked)
{
    m_cancel_button->setEnabled(false);
    emit sigCancel(checked);
}

LoadingChaseDialog::LoadingChaseDialog(const QString& text, QWidget* parent)
    : QDialog(parent), m_text(text)
{
    setMinimumSize(480, 480);
    m_layout = new QVBoxLayout(this);
    m_widget = new LoadingChaseWidget(text);
    m_layout->addWidget(m_widget);
    connect(m_widget, SIGNAL(sigCancel(bool)), this, SIGNAL(sigCancel(bool)));
}

LoadingChaseDialog::~LoadingChaseDialog()
{
    if (m_ref && *m_ref) {
        *m_ref = nullptr;
    }
}

void LoadingChaseDialog::setRef(LoadingChaseDialog** ref)
{
    m_ref = ref;
}

void LoadingChaseDialog::setAnimated(bool animated)
{
    if (m_widget) {
        m_widget->setAnimated(animated);
    }
}

void LoadingChaseDialog::setPixmapEnabled(bool enabled)
{
    if (m_widget) {
        m_widget->setPixmapEnabled(enabled);
    }
}

void LoadingChaseDialog::onFinishAndShowError(const QString& text)
{
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    showError(label, true);
}

void LoadingChaseDialog::onFinishAndShowError(QWidget* widget)
{
    // Deleting the display shown before would delete this very widget.
    if (widget && widget == m_message) {
        return;
    }
    showError(widget, false);
}

void LoadingChaseDialog::showError(QWidget* message, bool enable_first)
{
    if (m_widget) {
        m_layout->removeWidget(m_widget);
        delete m_widget;
        m_widget = nullptr;
    }
    delete m_message;
    m_layout->addWidget(message);
    m_message = message;
    if (enable_first) {
        setEnabled(true);
    }
    auto* close_button = new QPushButton(tr("&Close"));
    m_layout->addLayout(centredRow(close_button));
    connect(close_button, SIGNAL(clicked(bool)), this, SLOT(close()));
    if (!enable_first) {
        setEnabled(true);
    }
}

QSize LoadingChaseDialog::sizeHint() const
{
    return m_widget ? m_widget->sizeHint() : QDialog::sizeHint();
}

void LoadingChaseDialog::closeEvent(QCloseEvent* event)
{
    if (!m_widget || (m_time_line && m_time_line->state() == QTimeLine::Running)) {
        QDialog::closeEvent(event);
        return;
    }
    event->ignore();
    if (!m_time_line) {
        m_time_line = new QTimeLine(2000, this);
    }
    m_time_line->start();
    m_widget->setText(tr("Press again to close this dialog box!"), 1000);
}

MessageChaseWidget::MessageChaseWidget(const QString& text, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignCenter);
    layout->addWidget(label);
    layout->addStretch();
    auto* return_button = new QPushButton(tr("&Return"));
    layout->addLayout(centredRow(return_button));
    connect(return_button, SIGNAL(clicked(bool)), this, SIGNAL(sigReturn(bool)));
}
