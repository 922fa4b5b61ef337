// What a host may send the emulated terminal: link payloads of USB records
// (first byte even), or one whole frame for the task layer (first byte odd).
// Nothing it sends may crash the terminal or make it allocate what it asks.
#include "terminal_tasks.h"
#include "usb_records.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static emterm::Tasks* tasks = [] {
        emterm::Profile profile;
        profile.pen_interval = std::chrono::milliseconds(0);
        auto* t = new emterm::Tasks(profile);
        t->set_sink([](emterm::Bytes) {});
        return t;
    }();
    if (size == 0)
        return 0;
    if (data[0] & 1) {
        tasks->receive(data + 1, size - 1);
        return 0;
    }
    // Payloads of the sizes the second byte cycles through.
    emterm::RecordReader reader;
    std::vector<emterm::StreamFrame> frames;
    std::size_t step = size > 1 ? (std::size_t)data[1] + 1 : 1;
    for (std::size_t at = 2; at < size; at += step) {
        std::size_t n = std::min(step, size - at);
        reader.feed(data + at, n, frames);
    }
    for (const emterm::StreamFrame& f : frames)
        tasks->receive(f.frame.data(), f.frame.size());
    return 0;
}
