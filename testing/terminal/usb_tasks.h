// The terminal's tasks behind its link engine: the host's link payloads
// hold USB records, whose frame stream goes to the tasks; every frame the
// tasks send goes back as records in one device write.
//
//   emterm::Tasks tasks;
//   emterm::UsbTerminal terminal(bus, info);
//   emterm::UsbTasks port(terminal.engine(), tasks);   // answers tasks now
//   port.set_layout(layout);                           // e.g. tiny records
#ifndef TAVRO_EMULATED_TERMINAL_USB_TASKS_H
#define TAVRO_EMULATED_TERMINAL_USB_TASKS_H

#include "emulated_terminal.h"
#include "terminal_tasks.h"
#include "usb_records.h"

#include <mutex>

namespace emterm {

class UsbTasks : public FrameHandler {
public:
    // Becomes the engine's frame handler and the sink and removal of the
    // tasks; both must outlive it. Destroy it only when the host has stopped
    // writing.
    UsbTasks(Engine& engine, Tasks& tasks, const RecordLayout& layout = RecordLayout());
    ~UsbTasks() override;
    UsbTasks(const UsbTasks&) = delete;
    UsbTasks& operator=(const UsbTasks&) = delete;

    void set_layout(const RecordLayout& layout);
    RecordStats stats() const;
    int last_result() const;  // of the latest record walk
    // The link came back: a frame begun before is forgotten.
    void reset();

    void on_frame(Link& link, LinkFrame&& frame) override;

private:
    Engine& engine_;
    Tasks& tasks_;
    mutable std::mutex mutex_;
    RecordReader reader_;
    RecordLayout layout_;
    int last_result_ = kRecordOk;
};

}  // namespace emterm

#endif
