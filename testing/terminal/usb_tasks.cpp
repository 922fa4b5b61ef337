/*
 * Joins the link engine to the tasks: on_frame() turns payloads into frames for the tasks, and the
 * sink set in the constructor turns their frames into payloads for the engine. One mutex guards
 * the reader, the layout and the last result.
 */
#include "usb_tasks.h"

namespace emterm {

UsbTasks::UsbTasks(Engine& engine, Tasks& tasks, const RecordLayout& layout)
    : engine_(engine), tasks_(tasks), layout_(layout)
{
    tasks_.set_sink([this](Bytes frame) {
        std::vector<Bytes> payloads;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            payloads = wrap_frames({frame}, layout_);
        }
        engine_.send(payloads);
    });
    tasks_.set_remove([this] { engine_.remove(); });
    engine_.set_handler(this);
}

UsbTasks::~UsbTasks()
{
    // The tasks' hooks capture this, so they are taken out before the members go.
    engine_.set_handler(nullptr);
    tasks_.set_sink(nullptr);
    tasks_.set_remove(nullptr);
}

void UsbTasks::set_layout(const RecordLayout& layout)
{
    std::lock_guard<std::mutex> guard(mutex_);
    layout_ = layout;
}

RecordStats UsbTasks::stats() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return reader_.stats();
}

int UsbTasks::last_result() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return last_result_;
}

void UsbTasks::reset()
{
    std::lock_guard<std::mutex> guard(mutex_);
    reader_.reset();
}

void UsbTasks::on_frame(Link& link, LinkFrame&& frame)
{
    if (frame.internal)
        return;  // the link's own traffic
    std::vector<StreamFrame> frames;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        last_result_ = reader_.feed(frame.payload.data(), frame.payload.size(), frames);
    }
    // Runs with the mutex released: a task that answers from within receive() enters the sink,
    // which locks the same non-recursive mutex.
    for (const StreamFrame& f : frames)
        tasks_.receive(f.frame.data(), f.frame.size());
}

}  // namespace emterm
