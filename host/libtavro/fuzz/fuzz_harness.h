#ifndef TAVRO_FUZZ_HARNESS_H
#define TAVRO_FUZZ_HARNESS_H

// What the engine fuzz targets share: a context whose log lines go nowhere,
// the input cut into chunks, and per input a few pending requests (ids 0 to
// 2: two asynchronous, one synchronous, as the engine tests make them) that
// the input's frames may answer or stream to, ended with -49 afterwards.

#include <stdint.h>
#include <string.h>

#include "engine_fixture.h"

namespace fuzz {

inline tavro_handle_t* context()
{
    static tavro_ctx_t ctx;
    static tavro_handle_t* h = [] {
        memset(&ctx, 0, sizeof ctx);
        return tavro_init(&ctx) == TAVRO_OK ? static_cast<tavro_handle_t*>(ctx.data1) : nullptr;
    }();
    return h;
}

// Splits an input into chunks: its first byte is the chunk size (0: one
// chunk), the rest the bytes.
template <typename Fn>
void chunks(const uint8_t* data, size_t size, Fn fn)
{
    if (size < 2) {
        return;
    }
    size_t step = data[0] == 0 ? size - 1 : data[0];
    for (size_t off = 1; off < size; off += step) {
        fn(data + off, size - off < step ? size - off : step);
    }
}

class Pending {
public:
    Pending(tavro_handle_t* h, tavro_pending_t* p, uint64_t* counter) : h_(h), p_(p)
    {
        msgs_[0] = make_msg(h, true, &probes_[0], 0x02F12020u, Bytes(16));
        msgs_[1] = make_msg(h, false, nullptr, 0x02F12001u, Bytes(16));
        msgs_[2] = make_msg(h, true, &probes_[1], 0x02F12020u, Bytes(16));
        uv_mutex_lock(&p->lock);
        for (tavro_msg_t* m : msgs_) {
            tavro_pending_file_locked(p, m, (*counter)++);
        }
        uv_mutex_unlock(&p->lock);
    }

    // Ends what is left, as a dropped link does.
    void end()
    {
        tavro_ended_t ended;
        uv_mutex_lock(&p_->lock);
        tavro_pending_end_locked(p_, TAVRO_ERR_LINK, &ended);
        uv_mutex_unlock(&p_->lock);
        tavro_ended_run(h_, p_, &ended);
    }

    // Once everything has ended: releases the synchronous request; each
    // asynchronous one must have completed exactly once.
    void finish()
    {
        free_sync_msg(msgs_[1]);
        if (probes_[0].calls_now() != 1 || probes_[1].calls_now() != 1) {
            __builtin_trap();
        }
    }

private:
    tavro_handle_t* h_;
    tavro_pending_t* p_;
    tavro_msg_t* msgs_[3];
    MsgProbe probes_[2];
};

} // namespace fuzz

#endif
