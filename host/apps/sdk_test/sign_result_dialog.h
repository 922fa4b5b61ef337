// The signature image of a finished sign request, with Save and Close.
#ifndef TAVRO_TEST_SIGN_RESULT_DIALOG_H
#define TAVRO_TEST_SIGN_RESULT_DIALOG_H

#include <QDialog>
#include <QPixmap>

class QLabel;

class SignResultDialog : public QDialog {
    Q_OBJECT
  public:
    SignResultDialog(const QPixmap& pixmap, QWidget* parent = nullptr);

    QLabel* statusLabel() const
    {
        return m_status;
    }

  public slots:
    void slotSaveFile(bool checked);

  private:
    QPixmap m_pixmap;
    QLabel* m_status;
};

#endif
