/*
 * Lets one thread sleep until another signals, through a flag that the waits, signal and reset
 * touch only under the event's mutex; the condition variable merely prompts a sleeper to look at
 * the flag again. Both waits clear the flag on their way out, so one signal releases at most one
 * wait. Destruction takes no lock, so no other thread may still be using the event by then.
 */
#include "uv_event.h"

#include <cstdlib>

#include "uv_lock.h"

namespace {

constexpr uint64_t kNsPerMs = 1000000;
// Longest single wait, so that the absolute time the condition computes
// from it cannot overflow.
constexpr uint64_t kMaxSliceNs = 3600 * 1000 * kNsPerMs;

} // namespace

int uv_event_create(uv_event_t** out)
{
    if (out == nullptr) {
        return -1;
    }
    auto* event = static_cast<uv_event_t*>(std::calloc(1, sizeof(uv_event_t)));
    if (event == nullptr) {
        return -1;
    }
    int rc = uv_mutex_init(&event->mutex);
    if (rc != 0) {
        std::free(event);
        return rc;
    }
    rc = uv_cond_init(&event->cond);
    if (rc != 0) {
        // The mutex already exists at this point and has to be undone; *out stays untouched on
        // every failure.
        uv_mutex_destroy(&event->mutex);
        std::free(event);
        return rc;
    }
    *out = event;
    return 0;
}

int uv_event_destroy(uv_event_t** p)
{
    if (p != nullptr && *p != nullptr) {
        uv_cond_destroy(&(*p)->cond);
        uv_mutex_destroy(&(*p)->mutex);
        std::free(*p);
        *p = nullptr;
    }
    return 0;
}

int uv_event_wait(uv_event_t* event)
{
    if (event == nullptr) {
        return -1;
    }
    uv_mutex_guard lock(&event->mutex);
    while (event->flag == 0) {
        uv_cond_wait(&event->cond, &event->mutex);
    }
    event->flag = 0;
    return 0;
}

int uv_event_timewait(uv_event_t* event, uint64_t ms)
{
    if (event == nullptr) {
        return -1;
    }
    // One deadline for the whole wait: a spurious wake-up must not restart
    // the full time-out.
    uint64_t start = uv_hrtime();
    // Both steps saturate, so a huge ms gives a practically endless wait instead of wrapping to a
    // deadline in the past.
    uint64_t span = ms > UINT64_MAX / kNsPerMs ? UINT64_MAX : ms * kNsPerMs;
    uint64_t deadline = span > UINT64_MAX - start ? UINT64_MAX : start + span;

    uv_mutex_guard lock(&event->mutex);
    int rc = 0;
    // The flag is tested before the clock, so with ms of 0 a pending signal still gives 0.
    while (event->flag == 0) {
        uint64_t now = uv_hrtime();
        if (now >= deadline) {
            rc = UV_ETIMEDOUT;
            break;
        }
        uint64_t left = deadline - now;
        // The result is not needed, since the loop checks flag and deadline itself. A 90-minute
        // wait sleeps one hour, then 30 minutes.
        uv_cond_timedwait(&event->cond, &event->mutex, left < kMaxSliceNs ? left : kMaxSliceNs);
    }
    event->flag = 0;
    return rc;
}

int uv_event_signal(uv_event_t* event)
{
    if (event == nullptr) {
        return -1;
    }
    uv_mutex_guard lock(&event->mutex);
    event->flag = 1;
    uv_cond_signal(&event->cond);
    return 0;
}

int uv_event_reset(uv_event_t* event)
{
    if (event == nullptr) {
        return -1;
    }
    uv_mutex_guard lock(&event->mutex);
    event->flag = 0;
    return 0;
}
