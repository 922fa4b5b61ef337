/*
 * Builds the tasks and USB side before the records joining them, and resets those before each
 * re-arrival.
 */
#include "task_terminal.h"

namespace emterm {

TaskTerminal::TaskTerminal(vusb::Bus& bus, const vusb::TerminalInfo& info, Profile profile)
    : tasks_(std::move(profile)), usb_(bus, info), records_(usb_.engine(), tasks_)
{
}

void TaskTerminal::arrive()
{
    records_.reset();
    usb_.arrive();
}

}  // namespace emterm
