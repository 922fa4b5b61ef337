// The file dialogs of the test program's panels and dialogs.
#ifndef TAVRO_TEST_FILE_CHOOSER_H
#define TAVRO_TEST_FILE_CHOOSER_H

#include <QFileDialog>
#include <QString>

// Runs a modal file dialog for one existing file (AcceptOpen) or a file
// name to write (AcceptSave) and returns the chosen path, empty when
// cancelled. The dialog lives on the heap, so that a parent destroyed while
// it runs takes the dialog with it; the caller checks that it still exists
// afterwards.
QString runFileDialog(QWidget* parent, QFileDialog::AcceptMode mode, const QString& caption,
                      const QString& dir, const QString& filter);

#endif
