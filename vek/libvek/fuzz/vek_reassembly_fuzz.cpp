// Fuzzes the reassembly of received chunks: the input's first byte picks
// the chunk size and the pause pattern, the rest is the byte stream.
#include "vek_internal.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

void on_frame(void*, vek_data_t* frame)
{
    if (frame->len == 0 || frame->len > VEK_MAX_PAYLOAD || frame->len > vek_data_capacity(frame)) {
        abort();
    }
    volatile uint8_t sink = frame->buf[frame->len - 1];
    (void)sink;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static std::unique_ptr<vek_handle_t> handle(new vek_handle_t{});
    vek_device_data_input_t in{};
    size_t chunk = 1 + (data[0] & 0x3f) * 37;
    uint64_t now = 100;
    for (size_t off = 1; off < size; off += chunk) {
        size_t n = std::min(chunk, size - off);
        if (vek_input_parse(handle.get(), &handle->log, &in, data + off, (uint32_t)n, now, on_frame,
                            nullptr) < 0) {
            abort();
        }
        if (data[0] & 0x40) {
            now += 3;
        }
    }
    vek_input_reset(handle.get(), &in);
    return 0;
}
