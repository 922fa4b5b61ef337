#ifndef CHASE_WIDGET_H
#define CHASE_WIDGET_H

/* Busy indicators shared by the tray plug-in and the test program; their
 * texts are translated by each program's own translation, under the class
 * names. */

#include <QDialog>
#include <QPixmap>
#include <QString>
#include <QWidget>

class QCloseEvent;
class QLabel;
class QPushButton;
class QTimeLine;
class QVBoxLayout;

/* A ring of nine grey dots, 40 degrees apart, that steps every 100 ms while
 * animated; or a picture instead of the ring. */
class ChaseWidget : public QWidget {
    Q_OBJECT
  public:
    explicit ChaseWidget(QWidget* parent = nullptr, QPixmap pixmap = QPixmap(),
                         bool pixmapEnabled = false);

    void setAnimated(bool animated);
    void setPixmapEnabled(bool enabled);
    int segmentCount() const;
    QColor colorForSegment(int segment) const;
    QSize sizeHint() const override;

  protected:
    void timerEvent(QTimerEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

  private:
    int m_phase = 0;
    int m_interval = 100;
    int m_angle = 40;
    int m_timer_id = -1;
    bool m_animated = false;
    QPixmap m_pixmap;
    bool m_pixmap_enabled;
};

/* The ring with a text under it and a "Cancel" button. */
class LoadingChaseWidget : public QWidget {
    Q_OBJECT
  public:
    explicit LoadingChaseWidget(const QString& text, QWidget* parent = nullptr);

    void setAnimated(bool animated);
    void setPixmapEnabled(bool enabled);
    // Shows text for ms milliseconds, then the text shown before.
    void setText(const QString& text, int ms);
    QSize sizeHint() const override;

  signals:
    void sigCancel(bool checked);

  private slots:
    void slotTextTimeout();
    void slotCancel(bool checked);

  private:
    ChaseWidget* m_chase;
    QLabel* m_label;
    QString m_saved_text;
    QPushButton* m_cancel_button;
};

/* A modal dialog around a LoadingChaseWidget. While busy it closes only on a
 * second close request within two seconds of the first; it can turn into an
 * error display with a "&Close" button, which closes at once. */
class LoadingChaseDialog : public QDialog {
    Q_OBJECT
  public:
    explicit LoadingChaseDialog(const QString& text, QWidget* parent = nullptr);
    ~LoadingChaseDialog() override;

    // *ref is set to null when the dialog is destroyed.
    void setRef(LoadingChaseDialog** ref);
    void setAnimated(bool animated);
    void setPixmapEnabled(bool enabled);
    void onFinishAndShowError(const QString& text);
    // The dialog takes the widget over.
    void onFinishAndShowError(QWidget* widget);
    QSize sizeHint() const override;

  signals:
    void sigCancel(bool checked);

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void showError(QWidget* message, bool enable_first);

    LoadingChaseWidget* m_widget;
    QVBoxLayout* m_layout;
    LoadingChaseDialog** m_ref = nullptr;
    QWidget* m_message = nullptr;
    QTimeLine* m_time_line = nullptr;
    QString m_text;
};

/* A text with a "&Return" button. */
class MessageChaseWidget : public QWidget {
    Q_OBJECT
  public:
    explicit MessageChaseWidget(const QString& text, QWidget* parent = nullptr);

  signals:
    void sigReturn(bool checked);
};

#endif
