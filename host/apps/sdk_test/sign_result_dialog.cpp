#include "sign_result_dialog.h"

#include "file_chooser.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

SignResultDialog::SignResultDialog(const QPixmap& pixmap, QWidget* parent)
    : QDialog(parent), m_pixmap(pixmap)
{
    auto* layout = new QVBoxLayout(this);

    auto* imageRow = new QHBoxLayout;
    auto* image = new QLabel(this);
    image->setPixmap(m_pixmap);
    imageRow->addStretch();
    imageRow->addWidget(image);
    imageRow->addStretch();
    layout->addLayout(imageRow);

    m_status = new QLabel(this);
    m_status->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_status);

    auto* buttons = new QHBoxLayout;
    auto* save = new QPushButton(tr("&Save"), this);
    auto* close = new QPushButton(tr("&Close"), this);
    connect(save, SIGNAL(clicked(bool)), this, SLOT(slotSaveFile(bool)));
    connect(close, SIGNAL(clicked(bool)), this, SLOT(close()));
    buttons->addStretch();
    buttons->addWidget(save);
    buttons->addWidget(close);
    buttons->addStretch();
    layout->addLayout(buttons);
}

void SignResultDialog::slotSaveFile(bool)
{
    QPointer<SignResultDialog> self(this);
    QString name = runFileDialog(this, QFileDialog::AcceptSave, tr("Save File"), QString(),
                                 tr("format (*.png *.bmp *.jpg)"));
    if (self.isNull()) {
        return;
    }
    int clearMs = 2000;
    if (name.isEmpty()) {
        m_status->setText(tr("Not choose File"));
    } else {
        clearMs = 5000;
        if (m_pixmap.save(name)) {
            m_status->setText(tr("Save success,file_name [%1]").arg(name));
        } else {
            m_status->setText(tr("Save error"));
        }
    }
    QTimer::singleShot(clearMs, m_status, &QLabel::clear);
}
