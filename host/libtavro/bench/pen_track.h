#ifndef TAVRO_BENCH_PEN_TRACK_H
#define TAVRO_BENCH_PEN_TRACK_H

/* What the socket benches share: an SDK context with the direct engine and
 * its device open, and what their sign requests saw (the pen events in
 * order and the completion, the record's first client word pointing at
 * it). */

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "libtavro.h"
#include "tavro_engine_direct.h"
#include "tavro_handle.h"
#include "wym_codes.h"

/* An SDK context with the direct engine on path and its device open. */
struct DirectSdk {
    explicit DirectSdk(const std::string& path)
    {
        memset(&ctx, 0, sizeof ctx);
        memset(&dev, 0, sizeof dev);
        tavro_init(&ctx);
        auto* h = static_cast<tavro_handle_t*>(ctx.data1);
        tavro_engine_direct.create(h, &tavro_engine_direct, path.c_str(), &h->engine);
        snprintf(dev.id, sizeof dev.id, "direct@");
        ok = tavro_device_open(&ctx, &dev) == TAVRO_OK;
    }
    /* Before the service goes: while it is there, the device stays open. */
    ~DirectSdk()
    {
        if (ok) {
            tavro_device_close(&dev);
        }
        tavro_free(&ctx);
    }
    DirectSdk(const DirectSdk&) = delete;
    DirectSdk& operator=(const DirectSdk&) = delete;

    tavro_ctx_t ctx;
    tavro_device_ctx_t dev;
    bool ok = false;
};

struct PenTrack {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::atomic<uint32_t> next{1};
    std::atomic<uint32_t> out_of_order{0};
    bool done = false;
    int status = 1;
};

/* Counts one pen event; the track_cb of a bench calls it first. */
inline PenTrack* pen_track_event(tavro_sign_param_t* param, const tavro_sign_event_t* event)
{
    auto* t = static_cast<PenTrack*>(param->base.user_data[0]);
    /* Events come one at a time: no read-modify-write per event, as the
     * plain loop it is measured against has none. */
    if (event->id != t->next.load(std::memory_order_relaxed)) {
        t->out_of_order.fetch_add(1, std::memory_order_relaxed);
    }
    t->next.store(event->id + 1, std::memory_order_relaxed);
    return t;
}

/* finish_cb: records the status and wakes the waiter. */
inline int pen_track_finish(void* record, int status);

/* A record of an asynchronous sign request on dev whose pen events and
 * completion go to track; destroyed with tavro_device_request_destroy. */
inline tavro_sign_param_t* pen_track_sign(tavro_device_ctx_t* dev, PenTrack* track,
                                         tavro_track_cb track_cb)
{
    void* rec = nullptr;
    if (tavro_device_request_create(dev, WYM_CMD_SIGN, &rec) != TAVRO_OK) {
        return nullptr;
    }
    auto* sign = static_cast<tavro_sign_param_t*>(rec);
    sign->base.user_data[0] = track;
    sign->base.async = 1;
    sign->base.finish_cb = pen_track_finish;
    sign->track_cb = track_cb;
    return sign;
}

inline int pen_track_finish(void* record, int status)
{
    auto* t = static_cast<PenTrack*>(static_cast<tavro_msg_base_t*>(record)->user_data[0]);
    std::lock_guard<std::mutex> hold(t->mutex);
    t->done = true;
    t->status = status;
    t->done_cv.notify_all();
    return 0;
}

#endif
