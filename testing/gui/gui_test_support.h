#ifndef TAVRO_GUI_TEST_SUPPORT_H
#define TAVRO_GUI_TEST_SUPPORT_H

/* Helpers for the widget tests: answering a modal box that the code under
 * test runs with exec(), and saving screenshots into the build tree. */

#include <QMessageBox>
#include <QString>

#include <functional>

class QWidget;

/* Runs `trigger`, answers the first modal box that opens during it or
 * within `timeout_ms` after it returns, and gives the box's text (a
 * QMessageBox's text(), else the window title). A QMessageBox gets
 * `button` pressed (NoButton: its escape button); any other modal dialog is
 * rejected. A null QString when no modal box opened. */
QString tavroAnswerNextModal(const std::function<void()>& trigger,
                             QMessageBox::StandardButton button = QMessageBox::NoButton,
                             int timeout_ms = 5000);

/* The build tree's screenshot folder (TAVRO_SCREENSHOT_DIR, set by CTest),
 * created when missing. */
QString tavroScreenshotDir();

/* Saves widget->grab() as "<name>.png" in the screenshot folder; returns the
 * file's path, or an empty text when it could not be written. */
QString tavroSaveScreenshot(QWidget* widget, const QString& name);

#endif
