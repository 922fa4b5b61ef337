// The whole system on one machine: emulated terminals on the virtual USB
// bus, the launcher `tavro` from bin/ started on the same test bed, and the
// waits for the states the system goes through (never a sleep).
//
//   sysbed::Bed bed({bin_dir});               // VT0001 and VT0002 on the bus
//   bed.startTray();                          // bin/tavro -l 1
//   sysbed::pumpUntil([&] { return sysbed::registered(bed.terminal(0)); });
//   tavro_share_mem_t rec;  tavro_share_mem_get(&rec);
//   ...                                       // tavro_test in-process or as a child
//   sysbed::quitTray(bed.trayPid());          // the tray menu's "exit"
//   int status = bed.waitTray();
//
// The bed ends only the processes it started, by their pid.
#ifndef TAVRO_SYSTEM_BED_H
#define TAVRO_SYSTEM_BED_H

#include "task_terminal.h"
#include "virtual_usb.h"

#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sysbed {

struct Options {
    std::string bin_dir; // tavro, tavro_test, libtavro_tray and the proxy plug-in
    std::vector<std::string> serials{"VT0001", "VT0002"};
    int level = 1; // tavro's file-log threshold (-l)
};

class Bed {
  public:
    explicit Bed(Options options);
    ~Bed();
    Bed(const Bed&) = delete;
    Bed& operator=(const Bed&) = delete;

    vusb::Bus& bus()
    {
        return bus_;
    }
    std::size_t count() const
    {
        return terminals_.size();
    }
    emterm::TaskTerminal& terminal(std::size_t i)
    {
        return *terminals_.at(i);
    }
    const Options& options() const
    {
        return options_;
    }

    // Starts bin/tavro -l <level> on the test bed; its pid.
    pid_t startTray();
    pid_t trayPid() const
    {
        return tray_.pid();
    }
    // Whether the launcher has ended (it is not reaped).
    bool trayEnded() const;
    // The launcher's exit status once it ends, -1 after the timeout (it is
    // killed then).
    int waitTray(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The launcher's log file, bin/logs/<pid>_log.txt, as it stands.
    QString trayLog() const;
    QString trayLogPath() const;

    // Another program from bin/ (tavro_test, a second tavro) on the test bed.
    vusb::Child start(const std::vector<std::string>& args);

  private:
    Options options_;
    vusb::Bus bus_;
    std::vector<std::unique_ptr<emterm::TaskTerminal>> terminals_;
    vusb::Child tray_;
    pid_t last_tray_ = -1;
};

// Whether a child has ended, without reaping it.
bool hasEnded(pid_t pid);

// Runs the Qt event loop until pred holds; false after the timeout.
bool pumpUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// What the tray sends each terminal when its page starts: the registration
// (with its three broadcast codes), the connection mode, the state request.
struct StartFrames {
    bool registration = false;
    std::vector<std::uint32_t> broadcast;
    bool connection_mode = false;
    bool state = false;
    bool complete() const;
};
StartFrames startFrames(const emterm::TaskTerminal& terminal);
bool registered(const emterm::TaskTerminal& terminal);

// Frames of one command that a terminal has received.
std::vector<emterm::Frame> framesOf(const emterm::TaskTerminal& terminal, std::uint32_t svr_code);

// The task notices that a tray log shows for one command: their types in order.
std::vector<int> noticeTypes(const QString& log, std::uint32_t task_code);

// Processes other than this one that run on the test bed in `umockdev_dir`
// (they carry it in their environment).
std::vector<pid_t> processesOnBed(const std::string& umockdev_dir);

// Lets another process paint what it has just been told (the only timed
// wait of the bed: for pictures, never for a state).
void settle();

// The whole screen as a PNG file in dir; its path, empty on failure.
QString screenshot(const QString& dir, const QString& name);

// The tray icon of a process (its window embedded in the system tray):
// the X window id, 0 when there is none.
unsigned long trayIconWindow(pid_t pid);
// A left click on the tray icon, which shows the tray window; true once a
// window of the process has appeared.
bool showTrayWindow(pid_t pid);
// Clicks the Cancel button of the task line in the tray's window, found on
// the screen by the colour of its icon (#c0392b). False when none is seen.
bool clickTrayCancel(pid_t pid);
// Opens the tray icon's menu with the right button and chooses its last
// entry ("exit"), with a screenshot <prefix>_tray_menu.png of the open menu
// when a folder is given. False when the icon or the menu was not found.
bool quitTray(pid_t pid, const QString& screenshot_dir = QString(),
              const QString& prefix = "system");

} // namespace sysbed

#endif
