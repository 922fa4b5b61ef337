#ifndef TAVRO_SETTING_WINDOW_H
#define TAVRO_SETTING_WINDOW_H

#include <QStringList>
#include <QWidget>

class QLabel;

// The settings program's window: the terminal it was started for.
class TavroSettingWindow : public QWidget {
    Q_OBJECT

  public:
    // `arguments` are the program's arguments without the program name;
    // the first one is the terminal's serial number.
    explicit TavroSettingWindow(const QStringList& arguments, QWidget* parent = nullptr);

    QString serialNumber() const;

  private:
    QLabel* m_serial_label;
};

// Appends one line to "tavro_setting_args.txt" in the working directory:
// the process id and every argument, separated by tabs. One write, so
// that the lines of programs started side by side do not mix.
bool tavroSettingRecord(const QStringList& arguments);

#endif
