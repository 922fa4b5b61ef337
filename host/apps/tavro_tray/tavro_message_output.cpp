#include "tavro_message_output.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <mutex>

// The tray plug-in exports its threshold beside its own interface.
__attribute__((visibility("default"))) int g_level = 3;

namespace {

struct MessageType {
    const char* letter;
    int level;
    bool yellow;
    bool with_function; // only the warning line names the function
};

MessageType messageType(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return {"D", 2, false, false};
    case QtWarningMsg:
        return {"W", 3, true, true};
    case QtCriticalMsg:
        return {"C", 3, true, false};
    case QtFatalMsg:
        return {"F", 4, true, false};
    case QtInfoMsg:
        return {"I", 1, false, false};
    }
    return {"", 0, false, false};
}

} // namespace

void TavroMessageOutput(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    const QByteArray text = msg.toLocal8Bit();
    const MessageType kind = messageType(type);
    if (*kind.letter) {
        // One write per line, so that lines of two threads never mix.
        QByteArray line = kind.yellow ? "\033[33m" : "";
        line += kind.letter;
        line += context.file ? context.file : "";
        line += ':' + QByteArray::number(static_cast<unsigned>(context.line));
        if (kind.with_function) {
            line += ':';
            line += context.function ? context.function : "";
        }
        line += "]:" + text + (kind.yellow ? "\033[0m\n" : "\n");
        fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    }

    // Built on first use, from whichever thread logs first; a standard mutex,
    // so that the thread sanitizer sees the appends ordered.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (kind.level < g_level) {
        return;
    }
    // One substitution pass: a "%1" inside the message stays as it is.
    const QString entry =
        QString("%1 %2 %3 %4 %5 ")
            .arg(QString::fromLatin1(kind.letter),
                 QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss"),
                 context.file ? QFileInfo(QString::fromUtf8(context.file)).fileName() : QString(),
                 QString::number(context.line), QString::fromUtf8(text));
    QFile log(QString("logs/%1_log.txt").arg(QCoreApplication::applicationPid()));
    if (!log.open(QIODevice::ReadWrite | QIODevice::Append)) {
        return;
    }
    log.write(entry.toUtf8());
    log.write("\r\n");
    log.flush();
    log.close();
}
