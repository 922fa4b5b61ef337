#include "tavro_sock_delivery.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>

#include "tavro_log.h"
#include "tavro_request.h"

namespace {

enum { JOB_STREAM = 1, JOB_COMPLETE = 2, JOB_RELEASE = 3 };

/* Room of a new pen-event job: the events of one read travel together. */
constexpr size_t kStreamRoom = 4096;
/* Pen-event jobs of that room kept for reuse: what the bound lets wait. */
constexpr size_t kSpareMax = TAVRO_DELIVERY_HIGH / kStreamRoom;

/* The delivery whose job the calling thread runs, if any, and the one
 * whose engine thread it is. */
thread_local const tavro_delivery_t* tls_running;
thread_local const tavro_delivery_t* tls_engine;

} // namespace

/* One job: a completion, a device release, or pen events of one request,
 * their payloads one after another, each behind its length (u32, host
 * order). */
struct tavro_delivery_job_s {
    tavro_list_t link;
    int kind;
    std::atomic<int> dropped{0}; /* its request ended: no further pen event */
    uint64_t seq = 0;
    uint64_t req_id = 0;
    tavro_msg_t* msg = nullptr;
    void (*release)(void* arg) = nullptr;
    void* arg = nullptr;
    size_t cost = 0; /* what it counts against the back-pressure bound */
    size_t len = 0;
    size_t room = 0;
    uint8_t* data = nullptr;
};

namespace {

tavro_delivery_job_t* job_of(tavro_list_t* link)
{
    return TAVRO_LIST_ENTRY(link, tavro_delivery_job_t, link);
}

tavro_delivery_job_t* job_new(int kind, tavro_msg_t* msg, size_t room)
{
    size_t size = sizeof(tavro_delivery_job_t) + room;
    void* mem = malloc(size);
    if (mem == nullptr) {
        return nullptr;
    }
    auto* job = new (mem) tavro_delivery_job_t;
    job->room = room;
    tavro_list_init(&job->link);
    job->kind = kind;
    job->msg = msg;
    job->req_id = msg != nullptr ? msg->req_id : 0;
    job->cost = kind == JOB_STREAM ? size : 0;
    job->data = reinterpret_cast<uint8_t*>(job + 1);
    return job;
}

void job_free(tavro_delivery_job_t* job)
{
    job->~tavro_delivery_job_t();
    free(job);
}

/* Under the lock: a pen-event job, from the spare ones when it fits. */
tavro_delivery_job_t* stream_job_new_locked(tavro_delivery_t* d, tavro_msg_t* msg, size_t need)
{
    if (need > kStreamRoom) {
        return job_new(JOB_STREAM, msg, need);
    }
    tavro_list_t* link = tavro_list_pop_front(&d->spare);
    if (link == nullptr) {
        return job_new(JOB_STREAM, msg, kStreamRoom);
    }
    d->spare_count--;
    tavro_delivery_job_t* job = job_of(link);
    job->dropped.store(0, std::memory_order_relaxed);
    job->msg = msg;
    job->req_id = msg->req_id;
    job->len = 0;
    return job;
}

/* Under the lock: a job that has run or was dropped. Pen-event jobs are
 * kept for reuse, so that a flood does not allocate and free all along. */
void job_done_locked(tavro_delivery_t* d, tavro_delivery_job_t* job)
{
    if (job->kind == JOB_STREAM && job->room == kStreamRoom && d->spare_count < kSpareMax) {
        tavro_list_push_back(&d->spare, &job->link);
        d->spare_count++;
        return;
    }
    job_free(job);
}

/* Under the lock: the job joins the queue; a worker is asked for when
 * none drains it and the engine thread would not see it otherwise. */
void append_locked(tavro_delivery_t* d, tavro_delivery_job_t* job)
{
    job->seq = ++d->queued_seq;
    d->bytes += job->cost;
    tavro_list_push_back(&d->jobs, &job->link);
    if (!d->active && tls_engine != d) {
        d->wake(d->wake_arg);
    }
}

void unqueue_locked(tavro_delivery_t* d, tavro_delivery_job_t* job)
{
    tavro_list_remove(&job->link);
    d->bytes -= job->cost;
    job_done_locked(d, job);
}

bool has_jobs_locked(tavro_delivery_t* d, const tavro_msg_t* msg)
{
    if (d->running != nullptr && d->running->msg == msg) {
        return true;
    }
    tavro_list_t* it;
    TAVRO_LIST_FOREACH(it, &d->jobs)
    {
        if (job_of(it)->msg == msg) {
            return true;
        }
    }
    return false;
}

void drop_streams_locked(tavro_delivery_t* d, const tavro_msg_t* msg)
{
    tavro_list_t* it = d->jobs.next;
    while (it != &d->jobs) {
        tavro_delivery_job_t* job = job_of(it);
        it = it->next;
        if (job->kind == JOB_STREAM && job->msg == msg) {
            unqueue_locked(d, job);
        }
    }
    if (d->running != nullptr && d->running->kind == JOB_STREAM && d->running->msg == msg) {
        d->running->dropped.store(1, std::memory_order_relaxed);
    }
}

void resume_check_locked(tavro_delivery_t* d)
{
    if (d->paused && !d->resume_asked && d->bytes <= TAVRO_DELIVERY_LOW) {
        d->resume_asked = 1;
        d->wake(d->wake_arg);
    }
}

void run_job(tavro_delivery_t* d, tavro_delivery_job_t* job)
{
    switch (job->kind) {
    case JOB_STREAM:
        tavro_callbacks_enter();
        for (size_t off = 0; off < job->len && !job->dropped.load(std::memory_order_relaxed);) {
            uint32_t n;
            memcpy(&n, job->data + off, sizeof n);
            job->msg->rt_video_callback(job->msg, (int)n, job->data + off + sizeof n);
            off += sizeof n + n;
        }
        tavro_callbacks_leave();
        break;
    case JOB_COMPLETE:
        if (job->msg->event_flags == 0) {
            uv_event_signal(job->msg->event);
        } else {
            tavro_msg_complete(d->ctx, job->msg);
        }
        break;
    default:
        job->release(job->arg);
        break;
    }
}

void drain_work(uv_work_t* work)
{
    auto* d = static_cast<tavro_delivery_t*>(work->data);
    tls_running = d;
    uv_mutex_lock(d->lock);
    d->active = 1;
    while (tavro_list_t* link = tavro_list_pop_front(&d->jobs)) {
        tavro_delivery_job_t* job = job_of(link);
        d->bytes -= job->cost;
        d->running = job;
        resume_check_locked(d);
        uv_mutex_unlock(d->lock);
        run_job(d, job);
        uv_mutex_lock(d->lock);
        d->running = nullptr;
        d->done_seq = job->seq;
        uv_cond_broadcast(&d->done);
        job_done_locked(d, job);
    }
    d->active = 0;
    uv_mutex_unlock(d->lock);
    tls_running = nullptr;
}

void drain_after(uv_work_t* work, int status)
{
    auto* d = static_cast<tavro_delivery_t*>(work->data);
    d->scheduled = 0;
    tavro_delivery_kick(d);
}

void handoff_complete(void* arg, tavro_msg_t* msg)
{
    tavro_delivery_complete_locked(static_cast<tavro_delivery_t*>(arg), msg);
}

/* A pen event joins the last job when that holds pen events of the same
 * request and has room. */
void handoff_stream(void* arg, tavro_msg_t* msg, int len, const uint8_t* data)
{
    auto* d = static_cast<tavro_delivery_t*>(arg);
    if (len < 0) {
        return;
    }
    size_t need = sizeof(uint32_t) + (size_t)len;
    tavro_delivery_job_t* job = tavro_list_empty(&d->jobs) ? nullptr : job_of(d->jobs.prev);
    if (job == nullptr || job->kind != JOB_STREAM || job->msg != msg ||
        job->room - job->len < need) {
        job = stream_job_new_locked(d, msg, need);
        if (job == nullptr) {
            /* Logged by the engine thread, outside the lock. */
            d->lost_len = (int)len;
            return;
        }
        append_locked(d, job);
    }
    uint32_t n = (uint32_t)len;
    memcpy(job->data + job->len, &n, sizeof n);
    if (len > 0) {
        memcpy(job->data + job->len + sizeof n, data, (size_t)len);
    }
    job->len += need;
}

} // namespace

int tavro_delivery_init(tavro_delivery_t* d, tavro_handle_t* ctx, uv_mutex_t* lock, uv_loop_t* loop,
                        void (*wake)(void* arg), void* wake_arg)
{
    memset(d, 0, sizeof *d);
    if (uv_cond_init(&d->done) != 0) {
        return -1;
    }
    d->ctx = ctx;
    d->lock = lock;
    d->loop = loop;
    d->wake = wake;
    d->wake_arg = wake_arg;
    d->lost_len = -1;
    tavro_list_init(&d->jobs);
    tavro_list_init(&d->spare);
    d->work.data = d;
    return 0;
}

void tavro_delivery_destroy(tavro_delivery_t* d)
{
    while (tavro_list_t* link = tavro_list_pop_front(&d->jobs)) {
        tavro_delivery_job_t* job = job_of(link);
        if (job->kind == JOB_RELEASE) {
            job->release(job->arg);
        }
        job_free(job);
    }
    while (tavro_list_t* link = tavro_list_pop_front(&d->spare)) {
        job_free(job_of(link));
    }
    uv_cond_destroy(&d->done);
}

void tavro_delivery_handoff(tavro_delivery_t* d, tavro_handoff_t* out)
{
    out->complete = handoff_complete;
    out->stream = handoff_stream;
    out->arg = d;
}

void tavro_delivery_complete_locked(tavro_delivery_t* d, tavro_msg_t* msg)
{
    bool sync = msg->event_flags == 0;
    if (sync && !has_jobs_locked(d, msg)) {
        uv_event_signal(msg->event);
        return;
    }
    tavro_delivery_job_t* job = job_new(JOB_COMPLETE, msg, 0);
    if (job == nullptr) {
        d->lost_completion = 1;
        if (sync) {
            /* The waiter may release the message: nothing may run for it. */
            drop_streams_locked(d, msg);
            uv_event_signal(msg->event);
        }
        return;
    }
    append_locked(d, job);
}

void tavro_delivery_end_locked(tavro_delivery_t* d, tavro_msg_t* msg)
{
    drop_streams_locked(d, msg);
    tavro_delivery_complete_locked(d, msg);
}

void tavro_delivery_forget_locked(tavro_delivery_t* d, uint64_t req_id)
{
    tavro_list_t* it = d->jobs.next;
    while (it != &d->jobs) {
        tavro_delivery_job_t* job = job_of(it);
        it = it->next;
        if (job->kind != JOB_RELEASE && job->req_id == req_id) {
            if (job->kind == JOB_COMPLETE && job->msg->event_flags == 0) {
                /* The waiter gets its message back now. */
                uv_event_signal(job->msg->event);
            }
            unqueue_locked(d, job);
        }
    }
    if (tls_running == d) {
        return;
    }
    while (d->running != nullptr && d->running->kind != JOB_RELEASE &&
           d->running->req_id == req_id) {
        d->running->dropped.store(1, std::memory_order_relaxed);
        uv_cond_wait(&d->done, d->lock);
    }
}

tavro_delivery_job_t* tavro_delivery_release_new(void (*release)(void* arg), void* arg)
{
    tavro_delivery_job_t* job = job_new(JOB_RELEASE, nullptr, 0);
    if (job != nullptr) {
        job->release = release;
        job->arg = arg;
    }
    return job;
}

void tavro_delivery_release_free(tavro_delivery_job_t* job)
{
    if (job != nullptr) {
        job_free(job);
    }
}

uint64_t tavro_delivery_release_locked(tavro_delivery_t* d, tavro_delivery_job_t* job)
{
    append_locked(d, job);
    return job->seq;
}

void tavro_delivery_wait_locked(tavro_delivery_t* d, uint64_t seq)
{
    while (d->done_seq < seq) {
        uv_cond_wait(&d->done, d->lock);
    }
}

void tavro_delivery_bind(const tavro_delivery_t* d)
{
    tls_engine = d;
}

int tavro_delivery_on_thread(const tavro_delivery_t* d)
{
    return tls_running == d;
}

int tavro_delivery_on_engine_thread(const tavro_delivery_t* d)
{
    return tls_engine == d;
}

void tavro_delivery_kick(tavro_delivery_t* d)
{
    int lost_len;
    int lost_completion;
    {
        uv_mutex_lock(d->lock);
        if (!d->scheduled && !tavro_list_empty(&d->jobs) &&
            uv_queue_work(d->loop, &d->work, drain_work, drain_after) == 0) {
            d->scheduled = 1;
        }
        lost_len = d->lost_len;
        lost_completion = d->lost_completion;
        d->lost_len = -1;
        d->lost_completion = 0;
        uv_mutex_unlock(d->lock);
    }
    if (lost_len >= 0) {
        TAVRO_LOG(d->ctx, TAVRO_LOG_ERROR, "malloc error,size-->%d\n", lost_len);
    }
    if (lost_completion) {
        TAVRO_LOG(d->ctx, TAVRO_LOG_ERROR, "worker malloc error,size-->%zd\n",
                  (ssize_t)sizeof(tavro_delivery_job_t));
    }
}

int tavro_delivery_pause(tavro_delivery_t* d)
{
    uv_mutex_lock(d->lock);
    int pause = !d->paused && d->bytes > TAVRO_DELIVERY_HIGH;
    if (pause) {
        d->paused = 1;
        d->resume_asked = 0;
    }
    uv_mutex_unlock(d->lock);
    return pause;
}

int tavro_delivery_resume(tavro_delivery_t* d)
{
    uv_mutex_lock(d->lock);
    int resume = d->paused && d->bytes <= TAVRO_DELIVERY_LOW;
    if (resume) {
        d->paused = 0;
    }
    uv_mutex_unlock(d->lock);
    return resume;
}
