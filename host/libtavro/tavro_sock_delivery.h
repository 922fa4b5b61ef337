#ifndef TAVRO_SOCK_DELIVERY_H
#define TAVRO_SOCK_DELIVERY_H

/* Delivery of the socket engines: every completion, pen event and device
 * release runs on the event loop's worker pool, one job at a time, in the
 * order it was queued. The queue lives under the engine mutex, the same
 * lock as the pending set, so that a request is found and its job queued
 * in one hold: a pen event is queued only while its request is pending,
 * and the end of a request (its answer, a close, a dropped link) queues its
 * completion behind every pen event of it. A request ended by a close or a
 * dropped link loses the pen events still queued for it; one that runs
 * stops after the event in hand.
 *
 * Back-pressure: the engine thread stops reading its socket while more
 * than TAVRO_DELIVERY_HIGH bytes of pen events wait, and the delivery wakes
 * it to read again once they are down to TAVRO_DELIVERY_LOW. */

#include <stddef.h>
#include <stdint.h>

#include <uv.h>

#include "tavro_engine.h"
#include "tavro_list.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TAVRO_DELIVERY_HIGH (1024 * 1024)
#define TAVRO_DELIVERY_LOW (256 * 1024)

typedef struct tavro_delivery_job_s tavro_delivery_job_t;

typedef struct tavro_delivery_s {
    tavro_handle_t* ctx;
    uv_mutex_t* lock; /* the engine mutex */
    uv_cond_t done;   /* broadcast after every job */
    uv_loop_t* loop;
    /* Wakes the engine thread, under the lock: to schedule a worker for a
     * job queued from elsewhere, or to read again. */
    void (*wake)(void* arg);
    void* wake_arg;

    /* Under the lock. */
    tavro_list_t jobs;
    tavro_list_t spare;    /* pen-event jobs kept for reuse */
    size_t spare_count;
    tavro_delivery_job_t* running;
    uint64_t queued_seq; /* sequence number of the last job queued */
    uint64_t done_seq;   /* sequence number of the last job run */
    size_t bytes;        /* pen-event bytes queued */
    int active;          /* a worker is draining the queue */
    int paused;          /* the engine thread stopped reading */
    int resume_asked;
    int lost_len;        /* a pen event of that length found no memory, or -1 */
    int lost_completion; /* a completion found no memory */

    /* Engine thread only. */
    int scheduled; /* the work request is in flight */
    uv_work_t work;
} tavro_delivery_t;

/* 0, or -1 without a condition variable. */
int tavro_delivery_init(tavro_delivery_t* d, tavro_handle_t* ctx, uv_mutex_t* lock, uv_loop_t* loop,
                        void (*wake)(void* arg), void* wake_arg);
/* After the last job ran (the engine's loop has ended). */
void tavro_delivery_destroy(tavro_delivery_t* d);

/* The handoff of the dispatch: its callbacks run under the lock. */
void tavro_delivery_handoff(tavro_delivery_t* d, tavro_handoff_t* out);

/* Under the lock: msg left the pending set with its outcome. Its
 * completion (a signal of a synchronous waiter, the callback of an
 * asynchronous request) runs behind its pen events; a synchronous waiter
 * without any is signalled at once. */
void tavro_delivery_complete_locked(tavro_delivery_t* d, tavro_msg_t* msg);
/* Under the lock: as complete, after dropping the pen events still queued
 * for msg (a close or a dropped link ended it). */
void tavro_delivery_end_locked(tavro_delivery_t* d, tavro_msg_t* msg);
/* Under the lock: the message of req_id is about to be released by its
 * owner (a synchronous waiter that gave up): drops its jobs, signalling
 * the waiter when one of them was its completion, and waits for one that
 * runs on another thread. */
void tavro_delivery_forget_locked(tavro_delivery_t* d, uint64_t req_id);

/* A job that frees something once every job queued before it has run;
 * made beforehand so that queueing it cannot fail. Null without memory. */
tavro_delivery_job_t* tavro_delivery_release_new(void (*release)(void* arg), void* arg);
/* Frees a release job that was never queued. */
void tavro_delivery_release_free(tavro_delivery_job_t* job);
/* Under the lock: queues the release job (which then frees itself after
 * its call); its sequence number. */
uint64_t tavro_delivery_release_locked(tavro_delivery_t* d, tavro_delivery_job_t* job);
/* Under the lock: waits until the job of seq has run. Not on the delivery
 * thread or the engine thread. */
void tavro_delivery_wait_locked(tavro_delivery_t* d, uint64_t seq);

/* Engine thread, once: marks it as the thread that schedules the workers. */
void tavro_delivery_bind(const tavro_delivery_t* d);
/* Whether the calling thread runs a job of d, or is its engine thread. */
int tavro_delivery_on_thread(const tavro_delivery_t* d);
int tavro_delivery_on_engine_thread(const tavro_delivery_t* d);

/* Engine thread: makes sure a worker runs what is queued. */
void tavro_delivery_kick(tavro_delivery_t* d);
/* Engine thread: 1 when reading must stop now (too much waits); it is
 * then marked paused. */
int tavro_delivery_pause(tavro_delivery_t* d);
/* Engine thread: 1 when reading was paused and may go on now. */
int tavro_delivery_resume(tavro_delivery_t* d);

#ifdef __cplusplus
}
#endif

#endif
