#ifndef TAVRO_FUZZ_HARNESS_H
#define TAVRO_FUZZ_HARNESS_H

// What the engine fuzz targets share: a context whose log lines go nowhere,
// and per input a few pending requests (ids 0 to 2: two asynchronous, one
// synchronous) that the input's frames may answer or stream to, ended with
// -49 when the input is done.

#include <stdint.h>
#include <string.h>

#include "tavro_engine.h"
#include "tavro_handle.h"
#include "tavro_request.h"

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

inline int on_finish(tavro_msg_t* msg, int status)
{
    ++*static_cast<int*>(msg->param);
    tavro_mem_pool_t* pool = msg->pool;
    pool->destroy(&pool);
    return 0;
}

inline int on_stream(tavro_msg_t* msg, int len, const uint8_t* data)
{
    // Touch every byte handed over in place.
    volatile uint8_t sum = 0;
    for (int i = 0; i < len; ++i) {
        sum = (uint8_t)(sum + data[i]);
    }
    return sum;
}

inline tavro_msg_t* new_msg(tavro_handle_t* h, bool async, int* finished)
{
    tavro_mem_pool_t* pool = nullptr;
    if (__tavro_pool_create(h, &pool) != 0) {
        return nullptr;
    }
    auto* msg = static_cast<tavro_msg_t*>(pool->calloc(pool, sizeof(tavro_msg_t)));
    msg->pool = pool;
    msg->param = finished;
    msg->rt_video_callback = on_stream;
    msg->body = static_cast<uint8_t*>(pool->calloc(pool, 16));
    msg->size = msg->body_len = 16;
    if (async) {
        msg->event_flags = 1;
        msg->asyn_callback = on_finish;
    } else {
        uv_event_create(&msg->event);
    }
    return msg;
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

// Files two asynchronous requests and one synchronous one (ids 0 to 2).
class Pending {
public:
    Pending(tavro_handle_t* h, tavro_pending_t* p, uint64_t* counter) : h_(h), p_(p)
    {
        msgs_[0] = new_msg(h, true, &finished_);
        msgs_[1] = new_msg(h, false, &finished_);
        msgs_[2] = new_msg(h, true, &finished_);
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
        uv_event_destroy(&msgs_[1]->event);
        tavro_mem_pool_t* pool = msgs_[1]->pool;
        pool->destroy(&pool);
        if (finished_ != 2) {
            __builtin_trap();
        }
    }

private:
    tavro_handle_t* h_;
    tavro_pending_t* p_;
    tavro_msg_t* msgs_[3];
    int finished_ = 0;
};

} // namespace fuzz

#endif
