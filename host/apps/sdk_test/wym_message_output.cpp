/*
 * Writes each Qt log message to stderr, in yellow from warnings upwards, and then appends it to a
 * daily text file under logs/ in the working directory. The lock covers only the file part, so
 * stderr lines from several threads may come in another order than the file's.
 */
#include "wym_message_output.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <stdio.h>

#include <mutex>

void WymMessageOutput(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    // A pthread mutex: the sanitizers see what it orders.
    static std::mutex lock;

    const QByteArray file = context.file != nullptr
                                ? QFileInfo(QString::fromUtf8(context.file)).fileName().toUtf8()
                                : QByteArray();
    // Qt may leave the context's file and function null, and passing null to %s is undefined.
    const char* function = context.function != nullptr ? context.function : "";
    const unsigned line = unsigned(context.line);
    const QByteArray text = msg.toLocal8Bit();
    const char* letter = "D";
    switch (type) {
    case QtDebugMsg:
        fprintf(stderr, "D %s:%u]:%s\n", file.constData(), line, text.constData());
        break;
    case QtWarningMsg:
        letter = "W";
        fprintf(stderr, "\033[33mW %s:%u:%s]:%s\033[0m\n", file.constData(), line, function,
                text.constData());
        break;
    case QtCriticalMsg:
        letter = "C";
        fprintf(stderr, "\033[33mC %s:%u]:%s\033[0m\n", file.constData(), line, text.constData());
        break;
    case QtFatalMsg:
        letter = "F";
        fprintf(stderr, "\033[33mF %s:%u]:%s\033[0m\n", file.constData(), line, text.constData());
        break;
    case QtInfoMsg:
        letter = "I";
        fprintf(stderr, "I %s:%u]:%s\n", file.constData(), line, text.constData());
        break;
    }

    // Held until return, so only one thread at a time opens, writes and closes the file.
    std::lock_guard<std::mutex> hold(lock);
    // One substitution pass: a '%' in the text stays as it is.
    const QString entry =
        QStringLiteral("%1 %2 %3 %4  ")
            .arg(QStringLiteral("%1 %2")
                     .arg(QLatin1String(letter))
                     .arg(QCoreApplication::applicationPid(), 4),
                 QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMddhhmmss")),
                 QStringLiteral("%1").arg(context.line, 4), msg.trimmed());
    // The name is built anew for each message, so the first one after midnight starts a new file.
    QFile out(QStringLiteral("logs/%1_%2.txt")
                  .arg(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")),
                       QCoreApplication::applicationName()));
    // QFile does not create directories: without logs/ the open fails and the message goes to
    // stderr alone.
    if (!out.open(QIODevice::ReadWrite | QIODevice::Append)) {
        return;
    }
    QTextStream stream(&out);
    stream << entry << "\r\n";
    stream.flush();
    out.close();
}
