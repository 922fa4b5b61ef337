// The engines' frame stream reassembly with the decode and dispatch of each
// frame against a pending set.

#include <vector>

#include "fuzz_harness.h"

namespace {

struct Target {
    tavro_handle_t* h;
    tavro_pending_t pending;
    tavro_stream_t stream;
    std::vector<uint8_t> buffer;
};

int on_frame(void* arg, const uint8_t* frame, int len)
{
    auto* t = static_cast<Target*>(arg);
    tavro_engine_dispatch(t->h, &t->pending, frame, len, nullptr);
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first input and kept for later ones, so each input must leave the pending set
    // empty.
    static Target* t = [] {
        auto* target = new Target();
        target->h = fuzz::context();
        target->buffer.resize(TAVRO_FRAME_MAX);
        tavro_pending_init(&target->pending, tavro_pending_cmp_id);
        return target;
    }();
    if (t->h == nullptr) {
        return 0;
    }
    // Drops any frame the previous input left half assembled; the wipe also clears buf and
    // max_len, so they are set again.
    memset(&t->stream, 0, sizeof t->stream);
    t->stream.buf = t->buffer.data();
    t->stream.max_len = (uint32_t)t->buffer.size();
    // Restarts at 0 so that the same ids, 0 to 2, match in every input.
    uint64_t counter = 0;
    fuzz::Pending pending(t->h, &t->pending, &counter);
    // An 11-byte input starting with 4 arrives as pieces of 4, 4 and 2 bytes.
    fuzz::chunks(data, size, [](const uint8_t* p, size_t n) {
        tavro_stream_input(&t->stream, t->h, p, n, on_frame, t);
    });
    // Must come before finish, which traps unless both asynchronous requests completed exactly
    // once.
    pending.end();
    pending.finish();
    return 0;
}
