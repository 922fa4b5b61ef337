// The test program's Qt message handler: each message to standard error,
// and appended to "logs/<yyyy-MM-dd>_<application>.txt" when that folder
// exists in the working directory. Any thread.
#ifndef TAVRO_TEST_WYM_MESSAGE_OUTPUT_H
#define TAVRO_TEST_WYM_MESSAGE_OUTPUT_H

#include <QString>
#include <QtGlobal>

void WymMessageOutput(QtMsgType type, const QMessageLogContext& context, const QString& msg);

#endif
