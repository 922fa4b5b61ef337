// A whole emulated terminal on the virtual USB bus: link engine, USB
// records and tasks.
//
//   vusb::Bus bus;
//   emterm::TaskTerminal terminal(bus);          // answers every task
//   terminal.tasks().script(WYM_CMD_SIGN, s);    // misbehaves on purpose
//   terminal.usb().engine().split_writes({7}, true);
#ifndef TAVRO_EMULATED_TERMINAL_TASK_TERMINAL_H
#define TAVRO_EMULATED_TERMINAL_TASK_TERMINAL_H

#include "terminal_tasks.h"
#include "usb_tasks.h"
#include "usb_terminal.h"

namespace emterm {

class TaskTerminal {
public:
    explicit TaskTerminal(vusb::Bus& bus, const vusb::TerminalInfo& info = vusb::TerminalInfo(),
                          Profile profile = Profile());
    TaskTerminal(const TaskTerminal&) = delete;
    TaskTerminal& operator=(const TaskTerminal&) = delete;

    Tasks& tasks() { return tasks_; }
    UsbTasks& records() { return records_; }
    UsbTerminal& usb() { return usb_; }
    vusb::Terminal& device() { return usb_.device(); }

    // Back on the bus after a removal, with a fresh link; the tasks keep
    // their state.
    void arrive();

private:
    Tasks tasks_;
    UsbTerminal usb_;
    UsbTasks records_;
};

}  // namespace emterm

#endif
