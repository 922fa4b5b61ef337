// Answers a window that the code under test opens and runs, such as a file
// dialog that must be given a path.
#ifndef TAVRO_TEST_WINDOW_ANSWER_H
#define TAVRO_TEST_WINDOW_ANSWER_H

#include <functional>

class QObject;
class QWidget;

// Calls answer with the next window whose class inherits className, from
// the event loop that runs once it is shown (a modal dialog's own). The
// watch it returns goes once it has answered; delete it to stop waiting.
QObject* answerNextWindow(const char* className, std::function<void(QWidget*)> answer);

#endif
