/*
 * Shows the first program argument in a small window and, independently of any window, appends all
 * the arguments to a record file.
 */
#include "tavro_setting_window.h"

#include <QCoreApplication>
#include <QFormLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <fcntl.h>
#include <unistd.h>

TavroSettingWindow::TavroSettingWindow(const QStringList& arguments, QWidget* parent)
    : QWidget(parent), m_serial_label(new QLabel)
{
    setWindowTitle("tavro_setting");
    setMinimumSize(360, 160);
    auto* column = new QVBoxLayout(this);
    auto* title = new QLabel("Terminal settings");
    title->setStyleSheet("QLabel { font-weight: bold; }");
    column->addWidget(title);
    auto* form = new QFormLayout;
    m_serial_label->setText(arguments.isEmpty() ? QString("(none given)") : arguments.first());
    m_serial_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    form->addRow("SerialNumber", m_serial_label);
    column->addLayout(form);
    column->addStretch(1);
}

QString TavroSettingWindow::serialNumber() const
{
    // The label is the only store for the serial, so without arguments this returns "(none
    // given)", not an empty string.
    return m_serial_label->text();
}

bool tavroSettingRecord(const QStringList& arguments)
{
    // Process 4711 started with VT0001 appends "4711\tVT0001\n"; a tab inside an argument is not
    // escaped.
    QByteArray line = QByteArray::number((qint64)getpid());
    for (const QString& a : arguments) {
        line += '\t';
        line += a.toUtf8();
    }
    line += '\n';
    int fd = open("tavro_setting_args.txt", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    // A short write counts as failure too, though its bytes stay in the file.
    bool ok = write(fd, line.constData(), (size_t)line.size()) == (ssize_t)line.size();
    close(fd);
    return ok;
}
