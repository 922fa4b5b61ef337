/*
 * Runs the connection, requests and devices of a socket engine whose specific behaviour comes from
 * a tavro_sock_ops_t. Callers file a message in the pending set, queue a node and wake the engine
 * thread, which alone uses the libuv loop and writes the frames. Frames read are dispatched to the
 * pending requests; asynchronous results are staged and, after each read, queued for one worker
 * that runs the callbacks in order. The engine mutex (pending.lock) guards requests, nodes and
 * devices, dlock the delivery queue and slock the staged jobs. ctx->lock is taken before the
 * engine mutex, and dlock before slock.
 */
#include "tavro_engine_socket.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include "tavro_handle.h"
#include "tavro_log.h"
#include "tavro_request.h"
#include "tavro_resource.h"
#include "tavro_utils.h"
#include "uv_lock.h"
#include "vek_thread.h"
#include "wym.request.pb-c.h"
#include "wym_codes.h"

enum { JOB_COMPLETE = 1, JOB_STREAM = 2 };

/* One delivery: a completion, or pen events of one request, their copied
 * payloads one after another, each behind its length (u32, host order). */
struct tavro_sock_job_s {
    tavro_sock_job_t* next;
    int kind;
    int complete_after; /* the request was ended while its pen event ran */
    tavro_msg_t* msg;
    // Null for a request without a device. Otherwise the job is counted in the device's jobs or
    // staged, which keeps the device from being freed.
    tavro_sock_device_t* device;
    size_t len;  /* bytes of data in use */
    size_t room; /* bytes of data */
    // Points right behind the struct in the same allocation, so freeing the job frees the payloads
    // too.
    uint8_t* data;
};

namespace {

/* Packed request_cancel: two varints of at most 10 and 5 bytes and their tags. */
constexpr size_t kCancelBodyMax = 32;
/* Room in a job for pen events; a pen event takes about 25 bytes. */
constexpr size_t kStreamRoom = 4096;

/* Which engine's thread, or whose delivery, the calling thread is. */
thread_local tavro_sock_engine_t* tls_engine_thread;
// Set while drain_work runs. A close called from a callback recognises by it that it must not wait
// for the very job it runs in.
thread_local tavro_sock_engine_t* tls_delivery;

// Valid only while base is the first member of tavro_sock_device_t.
tavro_sock_device_t* sock_device(tavro_device_t* device)
{
    return reinterpret_cast<tavro_sock_device_t*>(device);
}

// Steps back from the embedded tree node to the message that contains it.
tavro_msg_t* msg_of(rb_tree_node_t* node)
{
    return reinterpret_cast<tavro_msg_t*>(reinterpret_cast<char*>(node) -
                                          offsetof(tavro_msg_t, node));
}

tavro_sock_device_t* msg_device(const tavro_msg_t* msg)
{
    return msg->device != nullptr ? sock_device(msg->device) : nullptr;
}

/* ---- chains of ended messages (linked through node.right) ------------ */

tavro_msg_t* chain_next(const tavro_msg_t* msg)
{
    // The link reuses the tree node, so a message may be chained only after it has left the
    // pending tree.
    return msg->node.right != nullptr ? msg_of(msg->node.right) : nullptr;
}

// Appends at the tail, so requests are completed in the order in which they were chained.
void chain_push(tavro_msg_t** head, tavro_msg_t** tail, tavro_msg_t* msg)
{
    msg->node.right = nullptr;
    if (*tail != nullptr) {
        (*tail)->node.right = &msg->node;
    } else {
        *head = msg;
    }
    *tail = msg;
}

bool chain_has(const tavro_msg_t* chain, const tavro_msg_t* msg)
{
    for (const tavro_msg_t* m = chain; m != nullptr; m = chain_next(m)) {
        if (m == msg) {
            return true;
        }
    }
    return false;
}

// Returns the head, which changes when the first message is the one removed. The removed message
// keeps its old link; a message that is not in the chain changes nothing.
tavro_msg_t* chain_remove(tavro_msg_t* chain, const tavro_msg_t* msg)
{
    if (chain == msg) {
        return chain_next(chain);
    }
    for (tavro_msg_t* m = chain; m != nullptr; m = chain_next(m)) {
        tavro_msg_t* next = chain_next(m);
        if (next == msg) {
            m->node.right = next->node.right;
            break;
        }
    }
    return chain;
}

void chain_complete(tavro_handle_t* ctx, tavro_msg_t* chain)
{
    while (chain != nullptr) {
        // The link is read before the completion, after which the message no longer belongs to
        // this chain.
        tavro_msg_t* next = chain_next(chain);
        tavro_msg_complete(ctx, chain);
        chain = next;
    }
}

/* ---- wake-up --------------------------------------------------------- */

/* Under the engine mutex, so that the handle is never signalled once the
 * engine thread has begun to close it. */
void wake_locked(tavro_sock_engine_t* e)
{
    // libuv may merge several sends into one callback, so async_cb has to take the whole queue and
    // not a single node.
    if (!e->wake_closed) {
        uv_async_send(&e->wakeup);
    }
}

/* Under the engine mutex: a node joins the queue and the loop wakes. */
void queue_node_locked(tavro_sock_engine_t* e, tavro_sock_node_t* node)
{
    node->next = nullptr;
    if (e->tail != nullptr) {
        e->tail->next = node;
    } else {
        e->head = node;
    }
    e->tail = node;
    wake_locked(e);
}

/* ---- delivery -------------------------------------------------------- */

void drain_work(uv_work_t* work);
void drain_after(uv_work_t* work, int status);

/* Appends a job to a list: the queue (under dlock) or the staged jobs
 * (under slock). */
void job_append(tavro_sock_job_t** head, tavro_sock_job_t** tail, tavro_sock_job_t* job)
{
    job->next = nullptr;
    if (*tail != nullptr) {
        (*tail)->next = job;
    } else {
        *head = job;
    }
    *tail = job;
}

/* Under dlock: whether nothing refers to the device any more. */
bool device_idle_locked(tavro_sock_engine_t* e, tavro_sock_device_t* dev)
{
    // dlock guards jobs and slock guards staged, so both are needed for a reliable answer. Taking
    // slock inside dlock is the order used throughout.
    uv_mutex_guard staged(&e->slock);
    return dev->jobs == 0 && dev->staged == 0;
}

/* Under dlock: a queued job has run or was dropped; its device, when that
 * waited for its last job to be freed. */
tavro_sock_device_t* job_done_locked(tavro_sock_engine_t* e, tavro_sock_job_t* job)
{
    tavro_sock_device_t* dev = job->device;
    // With jobs at 1 and release set, the count falls to 0 and the device is returned for freeing.
    // If a job is still staged, null is returned and that later job brings the device back here.
    if (dev != nullptr && --dev->jobs == 0 && dev->release && device_idle_locked(e, dev)) {
        return dev;
    }
    return nullptr;
}

/* Engine thread, under dlock: makes sure a worker runs the queued jobs. */
void delivery_schedule_locked(tavro_sock_engine_t* e)
{
    // e->work is a single work request and may not be queued twice. One worker at a time also
    // keeps completions behind the pen events queued before them. If queuing fails, scheduled
    // stays 0 and the next call tries again.
    if (!e->scheduled && e->jhead != nullptr &&
        uv_queue_work(&e->loop, &e->work, drain_work, drain_after) == 0) {
        e->scheduled = 1;
    }
}

void delivery_schedule(tavro_sock_engine_t* e)
{
    uv_mutex_guard hold(&e->dlock);
    delivery_schedule_locked(e);
}

/* Under dlock: jobs join the queue and count against their devices
 * (staged ones are moved over under slock). */
void queue_jobs_locked(tavro_sock_engine_t* e, tavro_sock_job_t* head, tavro_sock_job_t* tail,
                       bool staged)
{
    // Both counters change under both locks for staged jobs, so device_idle_locked cannot see a
    // moved job in neither of them.
    for (tavro_sock_job_t* job = head; job != nullptr; job = job->next) {
        if (job->device != nullptr) {
            job->device->jobs++;
            job->device->staged -= staged ? 1 : 0;
        }
    }
    if (e->jtail != nullptr) {
        e->jtail->next = head;
    } else {
        e->jhead = head;
    }
    e->jtail = tail;
}

/* Engine thread: what was staged joins the queue, and a worker runs it. */
void delivery_flush(tavro_sock_engine_t* e)
{
    uv_mutex_guard hold(&e->dlock);
    tavro_sock_job_t* head;
    tavro_sock_job_t* tail;
    {
        uv_mutex_guard staged(&e->slock);
        head = e->shead;
        tail = e->stail;
        e->shead = e->stail = nullptr;
        // With nothing staged the queue stays as it is, but the scheduling below still picks up
        // jobs left from earlier.
        if (head != nullptr) {
            queue_jobs_locked(e, head, tail, true);
        }
    }
    delivery_schedule_locked(e);
}

/* Under slock: a job waits for the end of the read that brought it. */
void stage_locked(tavro_sock_engine_t* e, tavro_sock_job_t* job)
{
    job_append(&e->shead, &e->stail, job);
    if (job->device != nullptr) {
        job->device->staged++;
    }
}

// Runs on a thread of libuv's pool and empties the queue. dlock is released around each job,
// because the callbacks may close devices or start requests, which take the engine's locks.
void drain_work(uv_work_t* work)
{
    auto* e = static_cast<tavro_sock_engine_t*>(work->data);
    tavro_handle_t* ctx = e->base.ctx;
    tls_delivery = e;
    uv_mutex_lock(&e->dlock);
    while (tavro_sock_job_t* job = e->jhead) {
        e->jhead = job->next;
        if (e->jhead == nullptr) {
            e->jtail = nullptr;
        }
        // Published before the unlock, so that deliver_prepare can tell that a pen event of its
        // chain is being handled right now.
        e->running = job;
        e->running_thread = uv_thread_self();
        uv_mutex_unlock(&e->dlock);
        if (job->kind == JOB_STREAM) {
            /* Stops when a pen event's handler ended the request. */
            for (size_t off = 0; off < job->len && !job->complete_after;) {
                // The records lie unaligned, hence the memcpy. Two payloads of 25 bytes start
                // their length fields at offsets 0 and 29, and the loop ends at 58.
                uint32_t n;
                memcpy(&n, job->data + off, sizeof n);
                job->msg->rt_video_callback(job->msg, (int)n, job->data + off + sizeof n);
                off += sizeof n + n;
            }
        } else {
            tavro_msg_complete(ctx, job->msg);
        }
        if (job->complete_after) {
            /* Its request left every chain: nobody else completes it. */
            tavro_msg_complete(ctx, job->msg);
        }
        uv_mutex_lock(&e->dlock);
        // running is cleared and the device's count lowered before the wake-up, since the waiters
        // test just these two. It is a broadcast because a close waits for jobs and
        // deliver_prepare for running.
        e->running = nullptr;
        tavro_sock_device_t* gone = job_done_locked(e, job);
        uv_cond_broadcast(&e->didle);
        free(job);
        if (gone != nullptr) {
            // The device is freed without dlock; the loop then reads jhead afresh under the lock.
            uv_mutex_unlock(&e->dlock);
            tavro_sock_device_free(gone);
            uv_mutex_lock(&e->dlock);
        }
    }
    uv_mutex_unlock(&e->dlock);
    tls_delivery = nullptr;
}

// Back on the engine thread. A job may have joined after the worker found the queue empty but
// while scheduled was still 1, so nobody started a worker for it; this second look does.
void drain_after(uv_work_t* work, int status)
{
    auto* e = static_cast<tavro_sock_engine_t*>(work->data);
    uv_mutex_guard hold(&e->dlock);
    e->scheduled = 0;
    if (e->jhead != nullptr && uv_queue_work(&e->loop, &e->work, drain_work, drain_after) == 0) {
        e->scheduled = 1;
    }
}

/* Under dlock and slock: drops the pen events of the chain's requests
 * from the queue or the staged jobs; a device whose last claim that was
 * goes into *gone. */
void purge_locked(tavro_sock_engine_t* e, tavro_sock_job_t** head, tavro_sock_job_t** tail,
                  const tavro_msg_t* chain, bool staged, tavro_sock_device_t** gone)
{
    // link points at the pointer that leads to the current job, so a job is taken out the same way
    // at the head and in the middle.
    tavro_sock_job_t** link = head;
    tavro_sock_job_t* last = nullptr;
    while (*link != nullptr) {
        tavro_sock_job_t* job = *link;
        // Completions stay in place even when other jobs around them are dropped.
        if (job->kind == JOB_STREAM && chain_has(chain, job->msg)) {
            *link = job->next;
            tavro_sock_device_t* dev = job->device;
            if (dev != nullptr) {
                (staged ? dev->staged : dev->jobs)--;
                // Nothing else will look at this device again, so it is collected here and freed
                // by the caller once the locks are released.
                if (dev->release && dev->jobs == 0 && dev->staged == 0) {
                    dev->free_next = *gone;
                    *gone = dev;
                }
            }
            free(job);
        } else {
            last = job;
            // The last job kept becomes the new tail; it stays null when the list has run empty.
            link = &job->next;
        }
    }
    *tail = last;
}

/* Before the chain's requests are completed elsewhere than through the
 * queue: drops their queued pen events and waits for one that runs on
 * another thread. A request whose pen event runs on this thread (its
 * track_cb closed the device) leaves the chain: that job completes it when
 * it returns. The chain that is left. */
tavro_msg_t* deliver_prepare(tavro_sock_engine_t* e, tavro_msg_t* chain)
{
    if (chain == nullptr) {
        return chain;
    }
    tavro_sock_device_t* gone = nullptr;
    {
        uv_mutex_guard hold(&e->dlock);
        {
            uv_mutex_guard staged(&e->slock);
            purge_locked(e, &e->jhead, &e->jtail, chain, false, &gone);
            purge_locked(e, &e->shead, &e->stail, chain, true, &gone);
        }
        // The running job is examined again after each wake-up, since a broadcast also comes for
        // other jobs.
        for (;;) {
            tavro_sock_job_t* job = e->running;
            if (job == nullptr || job->kind != JOB_STREAM || !chain_has(chain, job->msg)) {
                break;
            }
            // Only one worker runs at a time, so on the delivery thread the running job is the one
            // that called us. Waiting for it would never end.
            if (tls_delivery == e) {
                chain = chain_remove(chain, job->msg);
                job->complete_after = 1;
                break;
            }
            uv_cond_wait(&e->didle, &e->dlock);
        }
    }
    // Devices are freed after both locks are released; free_next links them, apart from the list
    // links of the engine.
    while (gone != nullptr) {
        tavro_sock_device_t* next = gone->free_next;
        tavro_sock_device_free(gone);
        gone = next;
    }
    return chain;
}

/* Completes the chain on this thread, after its pen events. */
void deliver_now(tavro_sock_engine_t* e, tavro_msg_t* chain)
{
    chain_complete(e->base.ctx, deliver_prepare(e, chain));
}

/* A job with room for that many bytes of payload. */
tavro_sock_job_t* job_new(tavro_sock_engine_t* e, int kind, tavro_msg_t* msg, size_t room)
{
    // Head and payload share one block. Only the head is zeroed below, as payload bytes are
    // written before len covers them.
    size_t size = sizeof(tavro_sock_job_t) + room;
    auto* job = static_cast<tavro_sock_job_t*>(malloc(size));
    if (job == nullptr) {
        if (kind == JOB_STREAM) {
            TAVRO_LOG(e->base.ctx, TAVRO_LOG_ERROR, "malloc error,size-->%d\n", (int)room);
        } else {
            TAVRO_LOG(e->base.ctx, TAVRO_LOG_ERROR, "worker malloc error,size-->%zd\n",
                      (ssize_t)size);
        }
        return nullptr;
    }
    memset(job, 0, sizeof *job);
    job->kind = kind;
    job->msg = msg;
    job->device = msg_device(msg);
    job->room = room;
    job->data = reinterpret_cast<uint8_t*>(job + 1);
    return job;
}

/* Engine thread: an asynchronous request that left the set goes to the
 * delivery behind its pen events. Without memory for the job it is
 * completed here, after its pen events were dropped. */
void on_handoff_complete(void* arg, tavro_msg_t* msg)
{
    auto* e = static_cast<tavro_sock_engine_t*>(arg);
    tavro_sock_job_t* job = job_new(e, JOB_COMPLETE, msg, 0);
    if (job == nullptr) {
        // The message becomes a chain of one, so whatever the tree left in the link must go.
        msg->node.right = nullptr;
        deliver_now(e, msg);
        return;
    }
    // Staging needs slock alone. The job becomes visible to the worker with the next
    // delivery_flush.
    uv_mutex_guard hold(&e->slock);
    stage_locked(e, job);
}

/* Engine thread, with the message protected by the dispatch: a pen event
 * of an asynchronous request is copied for the delivery; one of a
 * synchronous request is handed over in place. */
void on_handoff_stream(void* arg, tavro_msg_t* msg, int len, const uint8_t* data)
{
    auto* e = static_cast<tavro_sock_engine_t*>(arg);
    // The callback of a synchronous request runs right here on the engine thread, so a slow one
    // holds up the whole connection.
    if (msg->event_flags == 0) {
        msg->rt_video_callback(msg, len, data);
        return;
    }
    if (len < 0) {
        return;
    }
    // Each event needs its payload plus 4 bytes for the length: 25 bytes of data take 29, so a job
    // of 4096 bytes holds 141 such events.
    size_t need = sizeof(uint32_t) + (size_t)len;
    uv_mutex_guard hold(&e->slock);
    tavro_sock_job_t* job = e->stail;
    // Only the last staged job may grow, and only for the same request. Any other job in between
    // starts a new one, which keeps the order of arrival. An event that needs more than 4096 bytes
    // gets a job of its own size.
    if (job == nullptr || job->kind != JOB_STREAM || job->msg != msg ||
        job->room - job->len < need) {
        job = job_new(e, JOB_STREAM, msg, need > kStreamRoom ? need : kStreamRoom);
        if (job == nullptr) {
            return;
        }
        stage_locked(e, job);
    }
    uint32_t n = (uint32_t)len;
    memcpy(job->data + job->len, &n, sizeof n);
    if (len > 0) {
        memcpy(job->data + job->len + sizeof n, data, (size_t)len);
    }
    job->len += need;
}

/* Another thread's close: the chain goes to the delivery behind its pen
 * events; the caller then waits for its device's jobs. */
void deliver_queued(tavro_sock_engine_t* e, tavro_msg_t* chain)
{
    bool queued = false;
    while (chain != nullptr) {
        tavro_msg_t* next = chain_next(chain);
        // One completion per message, placed behind the pen events already queued. Without memory
        // that message is completed on this thread, as a chain of one.
        tavro_sock_job_t* job = job_new(e, JOB_COMPLETE, chain, 0);
        if (job == nullptr) {
            chain->node.right = nullptr;
            deliver_now(e, chain);
        } else {
            uv_mutex_guard hold(&e->dlock);
            queue_jobs_locked(e, job, job, false);
            queued = true;
        }
        chain = next;
    }
    if (queued) {
        // uv_queue_work may only be called on the loop's thread, so this thread just wakes the
        // loop, and async_cb schedules the worker.
        uv_mutex_guard hold(&e->pending.lock);
        wake_locked(e);
    }
}

/* Engine thread: frees a closed device now, or lets its last job do it. */
void device_release(tavro_sock_engine_t* e, tavro_sock_device_t* dev)
{
    {
        uv_mutex_guard hold(&e->dlock);
        // The test and the flag share one hold of dlock with job_done_locked. So either the device
        // is idle and freed below, or its last job sees release and frees it.
        if (!device_idle_locked(e, dev)) {
            dev->release = 1;
            return;
        }
    }
    tavro_sock_device_free(dev);
}

/* ---- writing --------------------------------------------------------- */

void write_release(tavro_sock_write_t* w)
{
    // Writes beyond the fixed slots were allocated one by one. A slot is cleared completely, so
    // that its async mark does not pass to the next frame.
    if (w->flags & TAVRO_SOCK_WRITE_ON_DEMAND) {
        free(w);
    } else {
        w->flags = 0;
    }
}

/* Engine thread: a request's frame could not be written. An asynchronous
 * request would wait for an answer that cannot come: it ends with -49. A
 * synchronous one is left to its caller's timeout. */
void unwritten(tavro_sock_engine_t* e, uint64_t req_id, bool async, int err)
{
    TAVRO_LOG(e->base.ctx, TAVRO_LOG_ERROR, "req_id [%lu] not sent: %s\n",
              (unsigned long)req_id, uv_strerror(err));
    if (!async) {
        return;
    }
    tavro_msg_t* msg;
    {
        // The request may have ended meanwhile, so it is looked up by id under the mutex and not
        // reached through a kept pointer.
        uv_mutex_guard hold(&e->pending.lock);
        msg = tavro_pending_find_locked(&e->pending, req_id);
        if (msg != nullptr && msg->event_flags != 0) {
            tavro_pending_withdraw_locked(&e->pending, msg);
            msg->status = TAVRO_ERR_LINK;
            msg->body_len = 0;
        } else {
            msg = nullptr;
        }
    }
    if (msg != nullptr) {
        // Goes behind the pen events that already arrived for the request. No read need follow, so
        // the staged job is flushed at once.
        on_handoff_complete(e, msg);
        delivery_flush(e);
    }
}

void on_write_done(uv_write_t* req, int status)
{
    auto* w = static_cast<tavro_sock_write_t*>(req->data);
    tavro_sock_engine_t* e = w->engine;
    if (status < 0) {
        printf("Write error: %s\n", uv_strerror(status));
    }
    // The frame belongs to the write from the moment uv_write accepts it, so it is returned to the
    // pool here on success and failure alike.
    vek_mem_pool_free(e->mem_pool, w->buf);
    // Read before write_release, which may free w. Writes cancelled by shutdown pass here too, but
    // their requests have already left the pending set.
    uint64_t req_id = w->req_id;
    bool async = (w->flags & TAVRO_SOCK_WRITE_ASYNC) != 0;
    write_release(w);
    if (status < 0 && async) {
        unwritten(e, req_id, true, status);
    }
}

/* Engine thread: 0 when the write is under way; the frame is then the
 * write's. */
int sock_write(tavro_sock_engine_t* e, uint8_t* frame, size_t len, uint64_t req_id, bool async)
{
    // Any result but 0 leaves the frame with the caller, who returns it to the pool.
    if (e->state != TAVRO_SOCK_CONNECTED || e->pipe == nullptr) {
        return UV_ENOTCONN;
    }
    tavro_sock_write_t* w = nullptr;
    // The fixed slots need no lock, as only the engine thread takes and releases them. When they
    // are all busy, an allocated one is used for this write alone.
    for (tavro_sock_write_t& slot : e->writes) {
        if (!(slot.flags & TAVRO_SOCK_WRITE_BUSY)) {
            w = &slot;
            break;
        }
    }
    if (w == nullptr) {
        w = static_cast<tavro_sock_write_t*>(calloc(1, sizeof *w));
        if (w == nullptr) {
            return UV_ENOMEM;
        }
        w->flags = TAVRO_SOCK_WRITE_ON_DEMAND;
    }
    w->flags |= TAVRO_SOCK_WRITE_BUSY | (async ? TAVRO_SOCK_WRITE_ASYNC : 0);
    w->engine = e;
    w->buf = frame;
    w->len = len;
    w->req_id = req_id;
    w->req.data = w;
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(frame), (unsigned)len);
    int r = uv_write(&w->req, reinterpret_cast<uv_stream_t*>(e->pipe), &buf, 1, on_write_done);
    // uv_write will not call on_write_done after a refusal, so the slot is given back here.
    if (r != 0) {
        write_release(w);
    }
    return r;
}

uint8_t* frame_alloc(tavro_sock_engine_t* e, uint32_t body_len, size_t* len)
{
    // The pool takes an int length; the check keeps body plus overhead within INT_MAX before the
    // two are added.
    if (body_len > (uint32_t)INT_MAX - TAVRO_SOCK_FRAME_OVERHEAD) {
        return nullptr;
    }
    *len = (size_t)body_len + TAVRO_SOCK_FRAME_OVERHEAD;
    return vek_mem_pool_alloc(e->mem_pool, (int)*len);
}

/* Engine thread: builds and writes the frame of one queue node. A request
 * is built only while it is still pending. */
void send_node(tavro_sock_engine_t* e, const tavro_sock_node_t* node)
{
    tavro_handle_t* ctx = e->base.ctx;
    tavro_frame_header_t h = {};
    h.type = WYM_TYPE_REQ;
    uint8_t* frame = nullptr;
    size_t len = 0;
    bool async = false;
    if (node->kind == TAVRO_SOCK_NODE_REQUEST) {
        bool pending = false;
        {
            // The node carries only the id, so a request that was withdrawn after queuing is
            // simply not found. The frame is built under the mutex because the caller may free the
            // message once it is out of the set.
            uv_mutex_guard hold(&e->pending.lock);
            tavro_msg_t* msg = tavro_pending_find_locked(&e->pending, node->req_id);
            if (msg != nullptr) {
                pending = true;
                async = msg->event_flags != 0;
                h.svr_code = msg->cmd;
                // Until an answer arrives, status holds the flags with which the request is to be
                // sent.
                h.flags = (uint32_t)msg->status;
                h.sid = msg->remote_id;
                h.req_id = msg->req_id;
                frame = frame_alloc(e, msg->body_len, &len);
                if (frame != nullptr) {
                    tavro_sock_frame_build(frame, &h, msg->body, msg->body_len);
                }
            }
        }
        if (!pending) {
            TAVRO_LOG(ctx, TAVRO_LOG_TRAFFIC, "req_id [%lu] is no longer pending, not sent\n",
                      (unsigned long)node->req_id);
            return;
        }
        if (frame == nullptr) {
            TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "malloc error,size-->%d\n", (int)len);
            // The mutex has been released by now, which unwritten needs, since it takes it again.
            unwritten(e, node->req_id, async, UV_ENOMEM);
            return;
        }
    } else if (node->kind == TAVRO_SOCK_NODE_CANCEL) {
        TAVRO_LOG(ctx, TAVRO_LOG_INFO, "flags  -->>%d code-->%d,%x req_id-->>%ld\n", 0,
                  (int)node->cancel_code, node->cancel_code, (long)node->cancel_id);
        Wym__Request__RequestCancel cancel = WYM__REQUEST__REQUEST_CANCEL__INIT;
        cancel.req_id = node->cancel_id;
        cancel.act_code = node->cancel_code;
        uint8_t body[kCancelBodyMax];
        uint32_t body_len = (uint32_t)wym__request__request_cancel__pack(&cancel, body);
        h.svr_code = WYM_CMD_REQUEST_CANCEL;
        h.sid = node->remote_id;
        // The cancel has an id of its own; the request it is aimed at is named in the body.
        h.req_id = node->req_id;
        frame = frame_alloc(e, body_len, &len);
        if (frame == nullptr) {
            TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "malloc error,size-->%d\n", (int)len);
            return;
        }
        tavro_sock_frame_build(frame, &h, body, body_len);
    } else {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, " cmd [%d] not support\n", node->kind);
        return;
    }
    int r = sock_write(e, frame, len, node->req_id, async);
    if (r != 0) {
        vek_mem_pool_free(e->mem_pool, frame);
        // A cancel that cannot be written is dropped, as nobody waits for it.
        if (node->kind == TAVRO_SOCK_NODE_REQUEST) {
            unwritten(e, node->req_id, async, r);
        }
    }
}

/* Engine thread: writes what the queue holds and releases closed devices.
 * While a connection attempt runs, frames wait for its outcome. */
void send_queued(tavro_sock_engine_t* e)
{
    // Only a running attempt holds frames back. When the engine is idle, send_node tries,
    // sock_write refuses with UV_ENOTCONN, and asynchronous requests end at once.
    bool writing = e->state != TAVRO_SOCK_CONNECTING;
    tavro_sock_node_t* list;
    {
        // The whole list is detached in one step, so callers can queue more while the frames are
        // written.
        uv_mutex_guard hold(&e->pending.lock);
        list = e->head;
        e->head = e->tail = nullptr;
    }
    tavro_sock_node_t* keep = nullptr;
    tavro_sock_node_t* keep_last = nullptr;
    while (list != nullptr) {
        tavro_sock_node_t* next = list->next;
        // A release needs no connection, so it is carried out even while frames are held back.
        if (list->kind == TAVRO_SOCK_NODE_RELEASE) {
            device_release(e, list->device);
            free(list);
        } else if (writing) {
            send_node(e, list);
            free(list);
        } else {
            list->next = nullptr;
            if (keep_last != nullptr) {
                keep_last->next = list;
            } else {
                keep = list;
            }
            keep_last = list;
        }
        list = next;
    }
    if (keep != nullptr) {
        /* Back in front of what came meanwhile, in their order. */
        uv_mutex_guard hold(&e->pending.lock);
        // If A and B were kept and C arrived meanwhile, the queue becomes A, B, C. With nothing
        // new, B is the tail. No wake-up is needed, because tavro_sock_connected calls this method
        // again when the attempt ends.
        keep_last->next = e->head;
        e->head = keep;
        if (e->tail == nullptr) {
            e->tail = keep_last;
        }
    }
}

void async_cb(uv_async_t* handle)
{
    auto* e = static_cast<tavro_sock_engine_t*>(handle->data);
    // Comes first because a close on another thread may have queued completions and used this
    // wake-up only to get a worker.
    delivery_schedule(e);
    {
        uv_mutex_guard hold(&e->pending.lock);
        if (e->stop) {
            // uv_run then returns in tavro_sock_thread_run, which does the shutdown. Nodes still
            // queued are freed by the destroy after the join.
            uv_stop(&e->loop);
            return;
        }
    }
    send_queued(e);
}

/* ---- reading --------------------------------------------------------- */

void on_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf)
{
    auto* e = static_cast<tavro_sock_engine_t*>(handle->data);
    // One buffer serves every read, because on_socket_read is done with it before libuv asks for
    // the next; the suggested size is not used.
    buf->base = reinterpret_cast<char*>(e->read_buf);
    buf->len = TAVRO_SOCK_READ_SIZE;
}

bool known_type(uint8_t type)
{
    return type == WYM_TYPE_REQ || type == WYM_TYPE_RSP || type == WYM_TYPE_STREAM;
}

int on_frame(void* arg, const uint8_t* frame, int len)
{
    auto* e = static_cast<tavro_sock_engine_t*>(arg);
    tavro_handle_t* ctx = e->base.ctx;
    if (e->ops->dump_unknown && len >= TAVRO_FRAME_HEADER_SIZE && !known_type(frame[1])) {
        uint64_t req_id;
        // Byte 1 of the header is the type, and the big-endian id starts at byte 18, where it is
        // not aligned for a direct read.
        memcpy(&req_id, frame + 18, sizeof req_id);
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "unknown type [%d]  req_id -->>%ld \n", frame[1],
                  (long)tavro_ntohll(req_id));
        tavro_print_hex(frame, (size_t)len);
        return 0;
    }
    tavro_engine_dispatch(ctx, &e->pending, frame, len, &e->handoff);
    return 0;
}

void on_socket_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf)
{
    auto* e = static_cast<tavro_sock_engine_t*>(stream->data);
    tavro_handle_t* ctx = e->base.ctx;
    if (nread < 0) {
        // The engine's own callback decides what a loss means and closes the pipe; nothing of
        // e->input is touched after it.
        e->ops->lost(e, nread);
        return;
    }
    // libuv reports 0 when there was nothing to read; this is not the end of the stream.
    if (nread == 0) {
        return;
    }
    if (e->ops->log_received) {
        TAVRO_LOG(ctx, TAVRO_LOG_TRAFFIC, "Received %zd bytes from proxy\n", nread);
    }
    TAVRO_LOG_DUMP(ctx, TAVRO_LOG_TRAFFIC, buf->base, (unsigned)nread,
                   "on_device_ready len -->%d\n", (int)nread);
    // Made on the first read and kept across connections until engine_free. Frames cut by a read
    // boundary are put together in it.
    if (e->input.buf == nullptr) {
        e->input.buf = vek_mem_pool_alloc(e->mem_pool, TAVRO_FRAME_MAX);
        if (e->input.buf == nullptr) {
            TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "on_output_create error,size-->%d\n",
                      TAVRO_FRAME_MAX);
            return;
        }
        e->input.max_len = TAVRO_FRAME_MAX;
    }
    tavro_stream_input(&e->input, ctx, reinterpret_cast<const uint8_t*>(buf->base),
                       (size_t)nread, on_frame, e);
    // One flush for everything the read contained, so that many pen events reach the worker
    // together.
    delivery_flush(e);
}

/* A connection whose peer is neither our user nor root is not ours: the
 * record and the socket path are machine-wide. */
int peer_check(tavro_sock_engine_t* e)
{
    tavro_handle_t* ctx = e->base.ctx;
    uv_os_fd_t fd;
    int r = uv_fileno(reinterpret_cast<uv_handle_t*>(e->pipe), &fd);
    if (r != 0) {
        return r;
    }
    struct ucred cred;
    socklen_t size = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
        // libuv's error codes on Unix are negated errno values, so the result can go to
        // uv_strerror like any other status.
        r = -errno;
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "peer credentials error: %s\n", uv_strerror(r));
        return r;
    }
    uid_t self = geteuid();
    // An engine running as uid 1000 accepts peers with uid 1000 or 0 and refuses 1001; one running
    // as root accepts only root.
    if (cred.uid != self && cred.uid != 0) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "peer uid [%u] pid [%d] is not uid [%u] or root, refused\n",
                  (unsigned)cred.uid, (int)cred.pid, (unsigned)self);
        return UV_EPERM;
    }
    return 0;
}

/* ---- closing and dropping -------------------------------------------- */

struct device_search {
    const tavro_device_t* device;
    tavro_msg_t* found;
};

void on_search(rb_tree_node_t* node, void* arg)
{
    auto* s = static_cast<device_search*>(arg);
    // The walk cannot be stopped early, so later matches are ignored once one is found.
    if (s->found == nullptr && msg_of(node)->device == s->device) {
        s->found = msg_of(node);
    }
}

/* Under the engine mutex: takes the device's requests out with -49; the
 * synchronous ones are signalled, the asynchronous ones chained. */
tavro_msg_t* end_device_locked(tavro_sock_engine_t* e, tavro_sock_device_t* dev)
{
    tavro_msg_t* head = nullptr;
    tavro_msg_t* tail = nullptr;
    for (;;) {
        device_search s = {&dev->base, nullptr};
        // The walk starts afresh after each removal, because taking a node out changes the tree
        // being walked. Three requests of a device take four walks, the last finding none.
        rb_tree_inorder(&e->pending.tree, &s, on_search);
        if (s.found == nullptr) {
            return head;
        }
        tavro_pending_withdraw_locked(&e->pending, s.found);
        // Status and length are set before the signal. Once signalled, the waiting caller may free
        // the message, so it is not touched again.
        s.found->status = TAVRO_ERR_LINK;
        s.found->body_len = 0;
        if (s.found->event_flags == 0) {
            uv_event_signal(s.found->event);
        } else {
            chain_push(&head, &tail, s.found);
        }
    }
}

/* ---- shutdown -------------------------------------------------------- */

void on_walk_close(uv_handle_t* handle, void* arg)
{
    printf("UNCLOSED HANDLE: %s (ref=%d)\n", uv_handle_type_name(handle->type),
           uv_has_ref(handle));
    // uv_close may be called only once on a handle.
    if (!uv_is_closing(handle)) {
        uv_close(handle, nullptr);
    }
}

void sock_shutdown(tavro_sock_engine_t* e)
{
    // Set first, so that callbacks caused by the closes below do not try to reconnect.
    e->stopping = 1;
    tavro_sock_close_pipe(e, nullptr);
    e->state = TAVRO_SOCK_LOST;
    {
        uv_mutex_guard hold(&e->pending.lock);
        tavro_sock_set_connected(e, 0);
    }
    // With 0 the pending set stays closed, so that later requests are refused with -49 and do not
    // wait for a loop that has gone.
    tavro_sock_end_pending(e, 0);
    tavro_sock_drop_devices(e);
    tavro_sock_timer_close(e);
    {
        // From here on wake_locked does nothing, and a device closed later goes to the orphans.
        // This must come before the close of the wake-up handle, which may not be signalled
        // afterwards.
        uv_mutex_guard hold(&e->pending.lock);
        e->wake_closed = 1;
    }
    uv_close(reinterpret_cast<uv_handle_t*>(&e->wakeup), nullptr);
    // A queued work request keeps the loop alive, so the run below does not return before the
    // worker has finished.
    delivery_schedule(e);
    /* Runs the closes, the cancelled writes and every delivery job. */
    uv_run(&e->loop, UV_RUN_DEFAULT);
    while (uv_loop_alive(&e->loop)) {
        uv_walk(&e->loop, on_walk_close, nullptr);
        uv_run(&e->loop, UV_RUN_DEFAULT);
    }
    int r = uv_loop_close(&e->loop);
    if (r != 0) {
        printf("uv_loop_close ret -->%d\n", r);
    }
}

/* Frees the parts of a half-made engine. */
void engine_free(tavro_sock_engine_t* e, int loop_ready)
{
    // Set only when create failed after the loop was ready. The close takes effect in a run of the
    // loop, without which uv_loop_close would refuse. After a normal life sock_shutdown has done
    // this already.
    if (loop_ready) {
        uv_close(reinterpret_cast<uv_handle_t*>(&e->wakeup), nullptr);
        uv_run(&e->loop, UV_RUN_DEFAULT);
        uv_loop_close(&e->loop);
    }
    if (e->first_attempt != nullptr) {
        uv_event_destroy(&e->first_attempt);
    }
    free(e->read_buf);
    if (e->mem_pool != nullptr) {
        // The input buffer comes from the pool and must go back before the pool is destroyed.
        if (e->input.buf != nullptr) {
            vek_mem_pool_free(e->mem_pool, e->input.buf);
        }
        vek_mem_pool_destroy(&e->mem_pool);
    }
    free(e->connect_req);
    free(e);
}

} // namespace

/* ---- shared helpers -------------------------------------------------- */

int tavro_sock_cmp_id(const void* key, const void* node_key)
{
    // Only the low 32 bits count: 1000 and 4294968296 compare as equal. The pending tree uses this
    // order for both filing and lookup.
    uint32_t a = (uint32_t) * static_cast<const uint64_t*>(key);
    uint32_t b = (uint32_t) * static_cast<const uint64_t*>(node_key);
    return a < b ? -1 : (a > b ? 1 : 0);
}

void tavro_sock_frame_build(uint8_t* out, const tavro_frame_header_t* h, const uint8_t* body,
                            uint32_t len)
{
    tavro_frame_header_t header = *h;
    header.body_len = len;
    // The length field does not count itself. A body of 10 bytes gives the header size plus 14
    // here, while the whole frame takes the header size plus 18.
    tavro_put_be32(out, TAVRO_FRAME_HEADER_SIZE + len + 4);
    tavro_frame_header_write(out + 4, &header);
    if (len > 0) {
        memcpy(out + 4 + TAVRO_FRAME_HEADER_SIZE, body, len);
    }
    tavro_put_be32(out + 4 + TAVRO_FRAME_HEADER_SIZE + len, 0);
}

/* ---- engine life ----------------------------------------------------- */

int tavro_sock_engine_create(tavro_handle_t* ctx, const char* address,
                             const tavro_sock_ops_t* ops, uv_thread_cb thread_main,
                             tavro_sock_engine_t** out)
{
    if (ctx == nullptr || out == nullptr) {
        return TAVRO_ERR_ARG;
    }
    const char* path = address != nullptr ? address : "";
    size_t path_len = strlen(path);
    // The address is stored right behind the engine in the same block, so it lives exactly as long
    // and needs no free of its own.
    size_t size = sizeof(tavro_sock_engine_t) + path_len + 1;
    auto* e = static_cast<tavro_sock_engine_t*>(calloc(1, size));
    if (e == nullptr) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "malloc error,size-->%zd\n", (ssize_t)size);
        return TAVRO_ERR_NO_MEM;
    }
    e->base.ctx = ctx;
    snprintf(e->base.name, sizeof e->base.name, "%s", ops->name);
    e->base.type = ops->type;
    e->base.enumerate = ops->enumerate;
    e->base.destroy = tavro_sock_engine_destroy;
    e->base.open = ops->open;
    e->ops = ops;
    e->address = reinterpret_cast<char*>(e + 1);
    memcpy(e->address, path, path_len + 1);
    // Request ids start at 1000; cancels draw theirs from the same counter, under the engine
    // mutex.
    e->counter = 1000;
    /* Cleared here, before the thread starts: a destroy right after create
     * sets it, and nothing may clear it again. */
    e->stop = 0;
    e->handoff.complete = on_handoff_complete;
    e->handoff.stream = on_handoff_stream;
    e->handoff.arg = e;
    e->work.data = e;
    // Each step that fails from here undoes the earlier ones in reverse order before e is freed.
    if (tavro_pending_init(&e->pending, tavro_sock_cmp_id) != 0) {
        free(e);
        return TAVRO_ERR_NO_MEM;
    }
    if (uv_mutex_init(&e->dlock) != 0) {
        tavro_pending_destroy(&e->pending);
        free(e);
        return TAVRO_ERR_NO_MEM;
    }
    if (uv_cond_init(&e->didle) != 0) {
        uv_mutex_destroy(&e->dlock);
        tavro_pending_destroy(&e->pending);
        free(e);
        return TAVRO_ERR_NO_MEM;
    }
    if (uv_mutex_init(&e->slock) != 0) {
        uv_cond_destroy(&e->didle);
        uv_mutex_destroy(&e->dlock);
        tavro_pending_destroy(&e->pending);
        free(e);
        return TAVRO_ERR_NO_MEM;
    }
    int loop_ready = 0;
    int r = uv_loop_init(&e->loop);
    if (r == 0) {
        r = uv_async_init(&e->loop, &e->wakeup, async_cb);
        if (r == 0) {
            e->wakeup.data = e;
            loop_ready = 1;
        } else {
            // engine_free closes the loop only when the wake-up handle exists, so a loop without
            // one is closed here.
            uv_loop_close(&e->loop);
        }
    }
    e->read_buf = static_cast<uint8_t*>(malloc(TAVRO_SOCK_READ_SIZE));
    // The thread is created last, when everything it uses is in place. The chain stops at the
    // first failure, so in the error branch no thread is running and everything can be freed
    // directly.
    if (r != 0 || e->read_buf == nullptr ||
        vek_mem_pool_create(TAVRO_SOCK_POOL_BLOCKS, TAVRO_SOCK_POOL_BLOCK, &e->mem_pool) != 0 ||
        uv_event_create(&e->first_attempt) != 0 ||
        uv_thread_create(&e->thread, thread_main, e) != 0) {
        uv_mutex_destroy(&e->slock);
        uv_cond_destroy(&e->didle);
        uv_mutex_destroy(&e->dlock);
        tavro_pending_destroy(&e->pending);
        engine_free(e, loop_ready);
        return TAVRO_ERR_NO_MEM;
    }
    *out = e;
    return TAVRO_OK;
}

// Stops the engine thread, waits for it and frees what is left. It must not be called on the
// engine thread or from a delivery callback: the join would wait for a thread that cannot end
// before this call returns.
int tavro_sock_engine_destroy(tavro_engine_t** engine)
{
    if (engine == nullptr || *engine == nullptr) {
        return TAVRO_ERR_ARG;
    }
    auto* e = reinterpret_cast<tavro_sock_engine_t*>(*engine);
    *engine = nullptr;
    {
        uv_mutex_guard hold(&e->pending.lock);
        // Set under the mutex together with the wake-up, so async_cb, which reads it under the
        // same mutex, cannot miss it.
        e->stop = 1;
        wake_locked(e);
    }
    uv_thread_join(&e->thread);
    // The engine thread is gone, so the lists are read without the mutex. A release node can be
    // left when the loop was stopped before it was handled; its device is freed here.
    while (e->head != nullptr) {
        tavro_sock_node_t* next = e->head->next;
        if (e->head->kind == TAVRO_SOCK_NODE_RELEASE) {
            tavro_sock_device_free(e->head->device);
        }
        free(e->head);
        e->head = next;
    }
    // These were closed without a release node. They are out of e->devices, so the loop below does
    // not meet them again.
    while (e->orphans != nullptr) {
        tavro_sock_device_t* next = e->orphans->drop_next;
        tavro_sock_device_free(e->orphans);
        e->orphans = next;
    }
    /* Devices that no client context held were never dropped. */
    while (e->devices != nullptr) {
        tavro_sock_device_t* dev = e->devices;
        e->devices = dev->next;
        tavro_sock_device_free(dev);
    }
    uv_mutex_destroy(&e->slock);
    uv_cond_destroy(&e->didle);
    uv_mutex_destroy(&e->dlock);
    tavro_pending_destroy(&e->pending);
    engine_free(e, 0);
    return TAVRO_OK;
}

void tavro_sock_thread_run(tavro_sock_engine_t* e)
{
    // Marks the thread until the end of the shutdown, so that closes made there complete their
    // requests directly.
    tls_engine_thread = e;
    vek_block_signals();
    // One connect request serves every attempt, since the next starts only after the previous has
    // ended. It is freed in engine_free.
    e->connect_req = static_cast<uv_connect_t*>(calloc(1, sizeof(uv_connect_t)));
    if (e->connect_req != nullptr) {
        tavro_sock_connect(e);
    } else {
        printf("malloc error,size-->%zd\n", (ssize_t)sizeof(uv_connect_t));
        // Without the request no attempt will ever run, so whoever waits for the first one is
        // released here.
        tavro_sock_first_attempt_done(e);
    }
    uv_run(&e->loop, UV_RUN_DEFAULT);
    // The shutdown runs on this thread because libuv's handles may only be closed by the thread
    // that runs their loop.
    sock_shutdown(e);
    tls_engine_thread = nullptr;
}

void tavro_sock_first_attempt_done(tavro_sock_engine_t* e)
{
    // Later attempts pass here without effect, so the event is signalled once.
    if (!e->first_done) {
        e->first_done = 1;
        uv_event_signal(e->first_attempt);
    }
}

/* ---- devices --------------------------------------------------------- */

int tavro_sock_device_new(tavro_sock_engine_t* e, const char* name, uint64_t remote_id,
                          tavro_sock_device_t** out)
{
    auto* dev = static_cast<tavro_sock_device_t*>(calloc(1, sizeof(tavro_sock_device_t)));
    if (dev == nullptr) {
        TAVRO_LOG(e->base.ctx, TAVRO_LOG_ERROR, "malloc error,size-->%zd\n",
                  (ssize_t)sizeof(tavro_sock_device_t));
        return TAVRO_ERR_NO_MEM;
    }
    // On failure the device was not linked anywhere, so a plain free is enough. On success it is
    // also unlinked: the caller adds it to the engine with tavro_sock_device_link_locked.
    if (tavro_device_head_init(&dev->base, &e->base, name) != TAVRO_OK) {
        free(dev);
        return TAVRO_ERR_NO_MEM;
    }
    dev->base.close = tavro_sock_device_close;
    dev->base.send = tavro_sock_device_send;
    dev->base.request = tavro_sock_device_request;
    dev->base.request_delete = tavro_sock_device_request_delete;
    dev->engine = e;
    dev->remote_id = remote_id;
    snprintf(dev->full_name, sizeof dev->full_name, "%s", name);
    *out = dev;
    return TAVRO_OK;
}

// The caller holds the engine mutex, and needs it for as long as it uses the result, since a close
// on another thread takes the device out under it.
tavro_sock_device_t* tavro_sock_device_find_locked(tavro_sock_engine_t* e, const char* name)
{
    for (tavro_sock_device_t* dev = e->devices; dev != nullptr; dev = dev->next) {
        if (strcmp(dev->full_name, name) == 0) {
            return dev;
        }
    }
    return nullptr;
}

// New devices go to the front; the caller holds the engine mutex.
void tavro_sock_device_link_locked(tavro_sock_engine_t* e, tavro_sock_device_t* dev)
{
    dev->pre = nullptr;
    dev->next = e->devices;
    if (e->devices != nullptr) {
        e->devices->pre = dev;
    }
    e->devices = dev;
}

void tavro_sock_device_free(tavro_sock_device_t* dev)
{
    tavro_resource_cache_free(&dev->base);
    free(dev);
}

int tavro_sock_device_send(tavro_device_t* device, const uint8_t* data, int len)
{
    return TAVRO_OK;
}

int tavro_sock_device_close(tavro_device_t** pdevice)
{
    if (pdevice == nullptr || *pdevice == nullptr) {
        printf("dev  is null ");
        return TAVRO_ERR_ARG;
    }
    tavro_sock_device_t* dev = sock_device(*pdevice);
    *pdevice = nullptr;
    tavro_sock_engine_t* e = dev->engine;
    tavro_handle_t* ctx = e->base.ctx;
    /* Called directly, close also takes the device from its client. */
    tavro_device_claim(ctx, &dev->base);
    tavro_msg_t* ended = nullptr;
    // The context lock first, then the engine mutex, as in tavro_sock_drop_devices; the opposite
    // order could deadlock with it.
    uv_rwlock_wrlock(&ctx->lock);
    uv_mutex_lock(&e->pending.lock);
    bool was_closed = dev->closed != 0;
    if (!was_closed) {
        // tavro_sock_request checks closed under the same mutex, so no request can be filed for
        // the device after its pending ones were taken out.
        dev->closed = 1;
        tavro_device_list_unlink(&e->devices, dev);
        ended = end_device_locked(e, dev);
    }
    uv_mutex_unlock(&e->pending.lock);
    uv_rwlock_wrunlock(&ctx->lock);
    if (was_closed) {
        return TAVRO_OK;
    }

    bool on_engine = tls_engine_thread == e;
    bool on_delivery = tls_delivery == e;
    // Neither thread may wait for the queue to empty: the delivery would wait for its own job, and
    // the engine thread is the one that starts workers. Both complete the requests themselves.
    if (on_engine || on_delivery) {
        deliver_now(e, ended);
    } else {
        deliver_queued(e, ended);
        /* Returns once the completions of what was pending have run. */
        uv_mutex_guard hold(&e->dlock);
        // Counts the completions just queued as well as older pen events. didle is signalled after
        // each job, and the count is tested again each time.
        while (dev->jobs > 0) {
            uv_cond_wait(&e->didle, &e->dlock);
        }
    }
    if (on_engine) {
        // On this thread nothing can be between dispatch and delivery, so the release needs no
        // detour through the queue.
        device_release(e, dev);
        return TAVRO_OK;
    }
    /* An answer of the device's may be between the dispatch and the
     * delivery on the engine thread: that thread releases it. */
    auto* node = static_cast<tavro_sock_node_t*>(calloc(1, sizeof(tavro_sock_node_t)));
    uv_mutex_guard hold(&e->pending.lock);
    // After wake_closed the loop takes no more nodes, and the same holds without memory for one.
    // The orphan list shares the engine mutex.
    if (node == nullptr || e->wake_closed) {
        /* Kept until the engine goes: it frees what was never released. */
        free(node);
        dev->drop_next = e->orphans;
        e->orphans = dev;
        return TAVRO_OK;
    }
    node->kind = TAVRO_SOCK_NODE_RELEASE;
    node->device = dev;
    queue_node_locked(e, node);
    return TAVRO_OK;
}

void tavro_sock_drop_devices(tavro_sock_engine_t* e)
{
    tavro_handle_t* ctx = e->base.ctx;
    tavro_sock_device_t* claimed = nullptr;
    uv_rwlock_wrlock(&ctx->lock);
    {
        uv_mutex_guard hold(&e->pending.lock);
        for (tavro_sock_device_t* dev = e->devices; dev != nullptr; dev = dev->next) {
            tavro_device_ctx_t* dev_ctx = dev->base.dev_ctx;
            // Clearing data1 under the locks makes this thread the only one to close the device.
            // Devices that no client holds are left in the list.
            if (dev_ctx != nullptr && dev_ctx->data1 == dev) {
                dev_ctx->data1 = nullptr;
                dev->drop_next = claimed;
                claimed = dev;
            }
        }
    }
    uv_rwlock_wrunlock(&ctx->lock);
    while (claimed != nullptr) {
        tavro_sock_device_t* dev = claimed;
        // Both values are read before the close, which may free the device.
        claimed = dev->drop_next;
        /* The client's context outlives the device: read it first. */
        tavro_device_ctx_t* dev_ctx = dev->base.dev_ctx;
        tavro_device_t* base = &dev->base;
        // The locks are released by now, since close takes them itself. The client's callback
        // comes after it, when the device's requests have ended.
        base->close(&base);
        if (dev_ctx->remove_cb != nullptr) {
            dev_ctx->remove_cb(dev_ctx);
        }
    }
}

void tavro_sock_end_pending(tavro_sock_engine_t* e, int reopen)
{
    tavro_ended_t ended;
    {
        uv_mutex_guard hold(&e->pending.lock);
        tavro_pending_end_locked(&e->pending, TAVRO_ERR_LINK, &ended);
        if (reopen) {
            // Reopened within the same hold of the mutex, so that no caller meets the closed state
            // during a reconnect.
            e->pending.closed = 0;
        }
    }
    // The asynchronous chain is taken out of ended, because deliver_prepare may remove a message
    // from it. tavro_ended_run then handles the rest, and the chain is completed last.
    tavro_msg_t* chain = ended.async;
    ended.async = nullptr;
    chain = deliver_prepare(e, chain);
    tavro_ended_run(e->base.ctx, &e->pending, &ended);
    chain_complete(e->base.ctx, chain);
}

void tavro_sock_set_connected(tavro_sock_engine_t* e, int connected)
{
    if (connected) {
        // Only bit 0 is changed here, and it is the bit that tavro_sock_request tests for engines
        // with gate_connected.
        e->connected |= 1;
    } else {
        e->connected &= ~1;
    }
}

/* ---- requests and cancels -------------------------------------------- */

int tavro_sock_request(tavro_sock_engine_t* e, tavro_sock_device_t* dev, tavro_msg_t* msg,
                       uint64_t* req_id)
{
    tavro_handle_t* ctx = e->base.ctx;
    // Allocated before the mutex is taken, so nothing can fail between filing the request and
    // queuing its frame.
    auto* node = static_cast<tavro_sock_node_t*>(calloc(1, sizeof(tavro_sock_node_t)));
    if (node == nullptr) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "malloc error, size-->>%zd\n",
                  (ssize_t)sizeof(tavro_sock_node_t));
        return TAVRO_ERR_NO_MEM;
    }
    int r = TAVRO_OK;
    int filed = RB_TREE_OK;
    bool unconnected = false;
    uint64_t id = 0;
    {
        uv_mutex_guard hold(&e->pending.lock);
        if (e->pending.closed || (dev != nullptr && dev->closed)) {
            r = TAVRO_ERR_LINK;
        } else if (e->ops->gate_connected && !(e->connected & 1)) {
            unconnected = true;
            r = TAVRO_ERR_LINK;
        } else {
            // Id, filing and queuing share one hold of the mutex. Frames are therefore queued in
            // the order of their ids, and the engine thread finds the request when it handles the
            // node.
            id = e->counter++;
            filed = tavro_pending_file_locked(&e->pending, msg, id);
            if (filed != RB_TREE_OK) {
                r = TAVRO_ERR_OTHER;
            } else {
                node->kind = TAVRO_SOCK_NODE_REQUEST;
                node->req_id = id;
                queue_node_locked(e, node);
                // The queue owns the node now, so the free below only catches one that was not
                // used.
                node = nullptr;
            }
        }
    }
    free(node);
    if (unconnected) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "pipe not connect!\n");
    } else if (r == TAVRO_ERR_OTHER) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "rb_tree_insert error --->%d\n ", filed);
    }
    // The id comes from the local copy: once the mutex is released, the request may already have
    // been answered and msg must not be read.
    if (r == TAVRO_OK && req_id != nullptr) {
        *req_id = id;
    }
    return r;
}

int tavro_sock_device_request(tavro_device_t* device, tavro_msg_t* msg)
{
    if (device == nullptr) {
        printf("dev [%p] is null ", (void*)device);
        return TAVRO_ERR_ARG;
    }
    tavro_sock_device_t* dev = sock_device(device);
    tavro_sock_engine_t* e = dev->engine;
    if (msg == nullptr) {
        return TAVRO_ERR_ARG;
    }
    int r = tavro_engine_check_request(e->base.ctx, msg);
    if (r != TAVRO_OK) {
        return r;
    }
    // Set before filing, because the engine thread may build the frame as soon as the request is
    // in the set.
    msg->remote_id = dev->remote_id;
    uint64_t id = 0;
    r = tavro_sock_request(e, dev, msg, &id);
    if (r == TAVRO_OK && e->ops->request_name != nullptr) {
        TAVRO_LOG(e->base.ctx, TAVRO_LOG_ERROR, "%s  req_id-->%d\n", e->ops->request_name,
                  (int)id);
    }
    return r;
}

int tavro_sock_device_request_delete(tavro_device_t* device, int flags, uint64_t req_id)
{
    if (device == nullptr) {
        printf("dev [%p] is null ", (void*)device);
        return TAVRO_ERR_ARG;
    }
    tavro_sock_device_t* dev = sock_device(device);
    tavro_sock_engine_t* e = dev->engine;
    tavro_handle_t* ctx = e->base.ctx;
    auto* node = static_cast<tavro_sock_node_t*>(calloc(1, sizeof(tavro_sock_node_t)));
    bool found = false;
    bool queued = false;
    uint32_t code = 0;
    uint64_t cancelled = 0;
    {
        uv_mutex_guard hold(&e->pending.lock);
        tavro_msg_t* msg = tavro_pending_find_locked(&e->pending, req_id);
        if (msg != nullptr) {
            found = true;
            code = msg->cmd;
            // The values are copied under the mutex, since the message may be completed as soon as
            // it is released.
            cancelled = msg->req_id;
            /* The cancel goes where the request went. */
            uint64_t remote_id = msg->remote_id;
            // Without this flag the request stays pending and still ends through its answer; with
            // it, a late answer no longer finds it.
            if (flags & TAVRO_DELETE_WITHDRAW) {
                tavro_pending_withdraw_locked(&e->pending, msg);
            }
            if (node != nullptr) {
                node->kind = TAVRO_SOCK_NODE_CANCEL;
                // The id is drawn but not filed in the pending set, so an answer to the cancel
                // itself is not awaited.
                node->req_id = e->counter++;
                node->cancel_code = code;
                node->cancel_id = cancelled;
                node->remote_id = remote_id;
                queue_node_locked(e, node);
                node = nullptr;
                queued = true;
            }
        }
    }
    free(node);
    // An unknown id counts as success, because the request may have ended just before the call.
    if (!found) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "%s not found ,ret-->%lu\n", e->ops->cancel_name,
                  (unsigned long)req_id);
        return TAVRO_OK;
    }
    if (!queued) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "malloc error, size-->>%zd\n",
                  (ssize_t)sizeof(tavro_sock_node_t));
        return TAVRO_ERR_NO_MEM;
    }
    TAVRO_LOG(ctx, TAVRO_LOG_INFO, "flags  -->>%d code-->%d,%x req_id-->>%ld\n", 0, (int)code,
              code, (long)cancelled);
    return TAVRO_OK;
}

void tavro_sock_withdraw(tavro_sock_engine_t* e, tavro_msg_t* msg)
{
    uv_mutex_guard hold(&e->pending.lock);
    // The pointer is compared because the id may be gone, or may match another request in its low
    // 32 bits. Afterwards the caller may free msg.
    if (tavro_pending_find_locked(&e->pending, msg->req_id) == msg) {
        tavro_pending_withdraw_locked(&e->pending, msg);
    }
}

/* ---- the connection -------------------------------------------------- */

void tavro_sock_free_handle(uv_handle_t* handle)
{
    // Used as a close callback: libuv refers to a handle until then, so freeing it any earlier is
    // not allowed.
    free(handle);
}

void tavro_sock_close_pipe(tavro_sock_engine_t* e, uv_close_cb close_cb)
{
    if (e->pipe == nullptr) {
        return;
    }
    auto* handle = reinterpret_cast<uv_handle_t*>(e->pipe);
    // Cleared at once, although the close ends later: sock_write then refuses frames, and a second
    // call does nothing. A close callback passed in has to free the handle itself.
    e->pipe = nullptr;
    if (!uv_is_closing(handle)) {
        uv_close(handle, close_cb != nullptr ? close_cb : tavro_sock_free_handle);
    }
}

void tavro_sock_connect(tavro_sock_engine_t* e)
{
    if (e->connect_req == nullptr) {
        TAVRO_LOG(e->base.ctx, TAVRO_LOG_ERROR, "connect_req is null\n");
        return;
    }
    e->connect_req->data = e;
    /* A pipe handle whose connection failed cannot be connected again: each
     * attempt gets a new one. */
    auto* pipe = static_cast<uv_pipe_t*>(calloc(1, sizeof(uv_pipe_t)));
    if (pipe == nullptr) {
        // Idle, so that a retry is possible. The callback is called directly, so every attempt
        // reports its outcome in the same way.
        e->state = TAVRO_SOCK_IDLE;
        e->ops->on_connect(e->connect_req, UV_ENOMEM);
        return;
    }
    uv_pipe_init(&e->loop, pipe, 0);
    pipe->data = e;
    e->pipe = pipe;
    e->state = TAVRO_SOCK_CONNECTING;
    // sun_path holds 108 bytes on Linux with the NUL, so a path of 107 bytes is accepted and one
    // of 108 refused.
    if (strlen(e->address) >= sizeof(((struct sockaddr_un*)nullptr)->sun_path)) {
        /* libuv would connect to the path cut short. */
        e->connect_req->handle = reinterpret_cast<uv_stream_t*>(pipe);
        e->ops->on_connect(e->connect_req, UV_ENAMETOOLONG);
        return;
    }
    uv_pipe_connect(e->connect_req, pipe, e->address, e->ops->on_connect);
}

int tavro_sock_connected(tavro_sock_engine_t* e, uv_connect_t* req, int status)
{
    if (status == 0) {
        // Comes before reading starts, so nothing from a refused peer is processed and no request
        // is written to it.
        status = peer_check(e);
    }
    if (status == 0) {
        status = uv_read_start(reinterpret_cast<uv_stream_t*>(e->pipe), on_alloc, on_socket_read);
        if (status != 0) {
            TAVRO_LOG(e->base.ctx, TAVRO_LOG_ERROR, "uv_read_start error: %s\n",
                      uv_strerror(status));
        }
    }
    if (status != 0) {
        // Closes what is left of the failed attempt; without a pipe, as after UV_ENOMEM, it does
        // nothing.
        tavro_sock_close_pipe(e, nullptr);
        e->state = TAVRO_SOCK_IDLE;
    } else {
        e->state = TAVRO_SOCK_CONNECTED;
        /* A frame cut off by the last connection does not continue here. */
        e->input.flags = 0;
        e->input.stage = 0;
        e->input.pkg_len = 0;
        e->input.cur_len = 0;
    }
    // Frames held back during the attempt are dealt with now that the state is set: written after
    // a success, otherwise refused, which ends the asynchronous requests with -49.
    send_queued(e);
    return status;
}

// Makes the timer on first use and restarts it on later calls. The first firing comes after
// TAVRO_SOCK_RETRY_MS whatever repeat_ms is; a repeat_ms of 0 makes it fire once.
int tavro_sock_timer_start(tavro_sock_engine_t* e, uv_timer_cb cb, uint64_t repeat_ms)
{
    if (e->timer == nullptr) {
        auto* timer = static_cast<uv_timer_t*>(calloc(1, sizeof(uv_timer_t)));
        if (timer == nullptr) {
            return UV_ENOMEM;
        }
        uv_timer_init(&e->loop, timer);
        timer->data = e;
        e->timer = timer;
    }
    return uv_timer_start(e->timer, cb, TAVRO_SOCK_RETRY_MS, repeat_ms);
}

void tavro_sock_timer_close(tavro_sock_engine_t* e)
{
    if (e->timer == nullptr) {
        return;
    }
    uv_timer_stop(e->timer);
    uv_close(reinterpret_cast<uv_handle_t*>(e->timer), tavro_sock_free_handle);
    // The closed timer cannot be started again, so the null pointer makes the next start allocate
    // a new one.
    e->timer = nullptr;
}
