#include "file_chooser.h"

#include <QPointer>

QString runFileDialog(QWidget* parent, QFileDialog::AcceptMode mode, const QString& caption,
                      const QString& dir, const QString& filter)
{
    QPointer<QFileDialog> dialog = new QFileDialog(parent, caption, dir, filter);
    dialog->setAcceptMode(mode);
    dialog->setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile
                                                        : QFileDialog::AnyFile);
    int result = dialog->exec();
    if (dialog.isNull()) {
        return QString();
    }
    QString path;
    if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) {
        path = dialog->selectedFiles().first();
    }
    delete dialog;
    return path;
}
