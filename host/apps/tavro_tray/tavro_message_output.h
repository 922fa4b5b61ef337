#ifndef TAVRO_MESSAGE_OUTPUT_H
#define TAVRO_MESSAGE_OUTPUT_H

/* The tray service's Qt message handler: every message goes to standard
 * error (warnings, critical and fatal ones in yellow), and those whose level
 * (D 2, W 3, C 3, F 4, I 1) reaches g_level are appended to
 * "logs/<pid>_log.txt" under the working directory. Each deliverable
 * compiles this unit itself and so has its own g_level.
 *   qInstallMessageHandler(TavroMessageOutput); */

#include <QString>
#include <QtGlobal>

// File-log threshold, 3 at start.
extern int g_level;

void TavroMessageOutput(QtMsgType type, const QMessageLogContext& context, const QString& msg);

#endif
