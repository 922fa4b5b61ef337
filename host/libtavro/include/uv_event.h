#ifndef TAVRO_UV_EVENT_H
#define TAVRO_UV_EVENT_H

/* One-shot event between threads: a flag under a mutex with a condition
 * variable. A signal that comes before the wait is not lost; the flag is a
 * single bit, not a count. One waiter and any number of signallers. */

#include <stdint.h>
#include <uv.h>

#include "tavro_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct uv_event_s uv_event_t;

struct uv_event_s {
    uv_mutex_t mutex;
    uv_cond_t cond;
    int32_t flag; /* 1 signalled, 0 not */
};

/* 0 with a new event; -1 when it cannot be allocated, or the primitive's
 * error code. */
TAVRO_EXPORT int uv_event_create(uv_event_t** out);
/* Destroys and frees *p and clears it; always 0. */
TAVRO_EXPORT int uv_event_destroy(uv_event_t** p);
/* Waits until the event is signalled, then clears the flag. */
TAVRO_EXPORT int uv_event_wait(uv_event_t* event);
/* 0 when the event is or becomes signalled within ms milliseconds,
 * otherwise UV_ETIMEDOUT; the flag is cleared in both cases. */
TAVRO_EXPORT int uv_event_timewait(uv_event_t* event, uint64_t ms);
TAVRO_EXPORT int uv_event_signal(uv_event_t* event);
TAVRO_EXPORT int uv_event_reset(uv_event_t* event);

#ifdef __cplusplus
}
#endif

#endif
