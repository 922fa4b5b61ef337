#ifndef TAVRO_BENCH_PEN_TRACK_H
#define TAVRO_BENCH_PEN_TRACK_H

/* What the socket benches' sign requests saw: the pen events in order and
 * the completion, the record's first client word pointing at it. */

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "libtavro.h"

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
