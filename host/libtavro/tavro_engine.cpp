#include "tavro_engine.h"

#include <stdio.h>
#include <stdlib.h>
#include <pthread.h>
#include <string.h>

#include "tavro_handle.h"
#include "tavro_log.h"
#include "tavro_request.h"
#include "tavro_resource.h"
#include "wym_codes.h"

/* ---- frame header ---------------------------------------------------- */

void tavro_msg_header(const tavro_msg_t* msg, tavro_frame_header_t* h)
{
    memset(h, 0, sizeof *h);
    h->type = WYM_TYPE_REQ;
    h->svr_code = msg->cmd;
    h->flags = (uint32_t)msg->status;
    h->sid = msg->remote_id;
    h->req_id = msg->req_id;
    h->body_len = msg->body_len;
}

int tavro_frame_decode(const uint8_t* buf, int len, tavro_frame_header_t* h,
                       const uint8_t** body)
{
    if (buf == nullptr) {
        printf("data is empty\n");
        return TAVRO_ERR_NULL;
    }
    if (len < TAVRO_FRAME_HEADER_SIZE) {
        printf("msg bad package,buf len too short,len --->>[%d] hdr_len-->>%d \n", len,
               TAVRO_FRAME_HEADER_SIZE);
        return TAVRO_ERR_DECODE;
    }
    wym_header_get(buf, h);
    int32_t body_len = (int32_t)h->body_len;
    if (body_len < 0 || body_len > len - TAVRO_FRAME_HEADER_SIZE) {
        printf("decode error msg->body_len-->>[%d] len-->>%d len -hdr_len-(int)sizeof(int) "
               "-->>[%d]\n",
               body_len, len, len - TAVRO_FRAME_HEADER_SIZE);
        return TAVRO_ERR_DECODE;
    }
    h->body_len = (uint32_t)body_len;
    *body = buf + TAVRO_FRAME_HEADER_SIZE;
    return TAVRO_OK;
}

void tavro_print_hex(const uint8_t* data, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        printf(" %02X", data[i]);
        if (i % 16 == 15) {
            printf("\n");
        }
    }
    printf("\n");
}

/* ---- pending set ----------------------------------------------------- */

int tavro_pending_cmp_id(const void* key, const void* node_key)
{
    uint64_t a = *static_cast<const uint64_t*>(key);
    uint64_t b = *static_cast<const uint64_t*>(node_key);
    // The unsigned subtraction wraps, so ids stay in order across an overflow: 1 compared with
    // 0xFFFFFFFFFFFFFFFF gives 2 and sorts after it. The order is consistent as long as the filed
    // ids lie less than 2^63 apart.
    int64_t d = (int64_t)(a - b);
    return d < 0 ? -1 : (d > 0 ? 1 : 0);
}

/* The engine mutex is taken for every frame read and by the delivery
 * between jobs, each time for a few lookups: a taker that finds it held
 * spins a little before it sleeps, rather than paying two system calls and
 * a wake-up for a hold of nanoseconds. */
static int pending_lock_init(uv_mutex_t* lock)
{
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) {
        return -1;
    }
    int r = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    if (r == 0) {
        r = pthread_mutex_init(lock, &attr);
    }
    pthread_mutexattr_destroy(&attr);
    return r;
}

int tavro_pending_init(tavro_pending_t* p, rb_tree_cmp_cb cmp)
{
    memset(p, 0, sizeof *p);
    if (pending_lock_init(&p->lock) != 0) {
        return -1;
    }
    if (uv_cond_init(&p->idle) != 0) {
        uv_mutex_destroy(&p->lock);
        return -1;
    }
    rb_tree_new(&p->tree, cmp);
    return 0;
}

void tavro_pending_destroy(tavro_pending_t* p)
{
    rb_tree_destroy(&p->tree);
    uv_cond_destroy(&p->idle);
    uv_mutex_destroy(&p->lock);
}

// Steps back from the tree node embedded in a message to the message itself, so it must be given
// the node member of a tavro_msg_t.
static tavro_msg_t* msg_of(rb_tree_node_t* node)
{
    return reinterpret_cast<tavro_msg_t*>(reinterpret_cast<char*>(node) -
                                          offsetof(tavro_msg_t, node));
}

int tavro_pending_file_locked(tavro_pending_t* p, tavro_msg_t* msg, uint64_t req_id)
{
    // The id is stored before the insert because the tree is handed the address of msg->req_id as
    // its key. The field must therefore keep its value while the message is filed. Both copies of
    // the id are written even when the insert is refused.
    msg->req_id = req_id;
    if (msg->req_id_out != nullptr) {
        *msg->req_id_out = req_id;
    }
    return rb_tree_insert(&p->tree, &msg->req_id, &msg->node);
}

tavro_msg_t* tavro_pending_find_locked(tavro_pending_t* p, uint64_t req_id)
{
    rb_tree_node_t* node = nullptr;
    if (rb_tree_find(&p->tree, &req_id, &node) != RB_TREE_OK || node == nullptr) {
        return nullptr;
    }
    return msg_of(node);
}

// Needs p->lock. False on the streaming thread itself, so a callback that withdraws or closes from
// there does not wait for its own return.
static bool streaming_elsewhere(tavro_pending_t* p)
{
    uv_thread_t self = uv_thread_self();
    return p->streaming != nullptr && !uv_thread_equal(&p->streaming_thread, &self);
}

void tavro_pending_withdraw_locked(tavro_pending_t* p, tavro_msg_t* msg)
{
    // Removed before the wait, so no later frame can find msg. The wait releases p->lock, so other
    // threads may change the set meanwhile, and the loop tests again after each wakeup.
    rb_tree_remove(&p->tree, &msg->node);
    while (p->streaming == msg && streaming_elsewhere(p)) {
        uv_cond_wait(&p->idle, &p->lock);
    }
}

void tavro_pending_take_locked(tavro_pending_t* p, tavro_msg_t* msg, int flags)
{
    if (!(flags & TAVRO_DELETE_WITHDRAW)) {
        return;
    }
    if (!(flags & TAVRO_DELETE_SIGNAL) || msg->event_flags != 0) {
        tavro_pending_withdraw_locked(p, msg);
        return;
    }
    rb_tree_remove(&p->tree, &msg->node);
    if (p->streaming == msg && streaming_elsewhere(p)) {
        /* Its stream callback may be waiting for a lock that the waiter
         * holds: the signal follows when the callback has returned. */
        p->deferred = msg;
    } else {
        uv_event_signal(msg->event);
    }
}

/* Under p's lock: msg, an asynchronous message that just left the set, is
 * counted against its device until its completion has run. */
static void count_completion_locked(tavro_pending_t* p, tavro_msg_t* msg)
{
    if (msg->device != nullptr) {
        msg->device->completing++;
        msg->counted = p;
    }
}

void tavro_pending_end_locked(tavro_pending_t* p, int status, tavro_ended_t* ended)
{
    memset(ended, 0, sizeof *ended);
    ended->status = status;
    p->closed = 1;
    tavro_msg_t* tail = nullptr;
    size_t capacity = 0;
    while (p->tree.root != nullptr) {
        tavro_msg_t* msg = msg_of(p->tree.root);
        rb_tree_remove(&p->tree, &msg->node);
        msg->status = status;
        msg->body_len = 0;
        msg->node.right = nullptr;
        if (msg->event_flags != 0) {
            count_completion_locked(p, msg);
        }
        if (msg == p->streaming) {
            p->deferred = msg;
        } else if (msg->event_flags == 0) {
            if (ended->sync_count == capacity) {
                size_t grown = capacity ? capacity * 2 : 8;
                void* ids = realloc(ended->sync_ids, grown * sizeof(uint64_t));
                if (ids != nullptr) {
                    ended->sync_ids = static_cast<uint64_t*>(ids);
                    capacity = grown;
                }
            }
            if (ended->sync_count < capacity) {
                ended->sync_ids[ended->sync_count++] = msg->req_id;
            }
            uv_event_signal(msg->event);
        } else if (tail == nullptr) {
            ended->async = tail = msg;
        } else {
            tail->node.right = &msg->node;
            tail = msg;
        }
    }
}

namespace {

/* The completions that run on this thread, innermost first. */
struct completion_frame {
    const tavro_device_t* device;
    completion_frame* prev;
};
thread_local completion_frame* tls_completions = nullptr;
thread_local int tls_delivery = 0;

} // namespace

void tavro_callbacks_enter(void)
{
    ++tls_delivery;
}

void tavro_callbacks_leave(void)
{
    --tls_delivery;
}

int tavro_callbacks_inside(void)
{
    return tls_delivery > 0;
}

void tavro_msg_complete(tavro_handle_t* ctx, tavro_msg_t* msg)
{
    /* The handler releases the message: what is needed after it is read now. */
    tavro_pending_t* counted = msg->counted;
    tavro_device_t* device = msg->device;
    completion_frame frame = {device, tls_completions};
    tls_completions = &frame;
    tavro_callbacks_enter();
    if (msg->asyn_callback != nullptr) {
        msg->asyn_callback(msg, msg->status);
    } else {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "asyn_callback is emty\n");
        tavro_mem_pool_t* pool = msg->pool;
        pool->destroy(&pool);
    }
    tavro_callbacks_leave();
    tls_completions = frame.prev;
    if (counted != nullptr) {
        uv_mutex_lock(&counted->lock);
        device->completing--;
        uv_cond_broadcast(&counted->idle);
        uv_mutex_unlock(&counted->lock);
    }
}

void tavro_device_wait_completions(tavro_pending_t* p, tavro_device_t* device)
{
    int own = 0;
    for (const completion_frame* f = tls_completions; f != nullptr; f = f->prev) {
        own += f->device == device;
    }
    uv_mutex_lock(&p->lock);
    while (device->completing > own) {
        uv_cond_wait(&p->idle, &p->lock);
    }
    uv_mutex_unlock(&p->lock);
}

void tavro_ended_run(tavro_handle_t* ctx, tavro_pending_t* p, tavro_ended_t* ended)
{
    uv_mutex_lock(&p->lock);
    // Waits for a callback of any message in this set, not just of the ended ones.
    while (streaming_elsewhere(p)) {
        uv_cond_wait(&p->idle, &p->lock);
    }
    uv_mutex_unlock(&p->lock);
    for (size_t i = 0; i < ended->sync_count; ++i) {
        TAVRO_LOG(ctx, TAVRO_LOG_TRAFFIC, "req_id-->>%d sync call retrun %d\n",
                  (int)ended->sync_ids[i], ended->status);
    }
    // The list and the chain head are cleared as they are consumed, so a second run on the same
    // tavro_ended_t finds nothing to do.
    free(ended->sync_ids);
    ended->sync_ids = nullptr;
    ended->sync_count = 0;
    tavro_msg_t* msg = ended->async;
    ended->async = nullptr;
    while (msg != nullptr) {
        // Read before the completion, which may release msg and the link in it.
        rb_tree_node_t* next = msg->node.right;
        tavro_msg_complete(ctx, msg);
        msg = next ? msg_of(next) : nullptr;
    }
}

int tavro_engine_check_request(tavro_handle_t* ctx, const tavro_msg_t* msg)
{
    // event_flags of 0 marks a synchronous request, which is signalled through its event and needs
    // no callback.
    if (msg->event_flags != 0 && msg->asyn_callback == nullptr) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "asyn_callback is null msg->event_flags -->>%d \n",
                  msg->event_flags);
        return TAVRO_ERR_ARG;
    }
    return TAVRO_OK;
}

/* ---- dispatch -------------------------------------------------------- */

/* The answer's body goes into the message's pool, reusing its body when it
 * is large enough. */
static void take_answer(tavro_msg_t* msg, const tavro_frame_header_t* h, const uint8_t* body)
{
    // The flags field of a response header carries the request's result.
    msg->status = (int32_t)h->flags;
    if (h->body_len == 0) {
        msg->body_len = 0;
        return;
    }
    // body_len doubles as the capacity of the present body. With 100 bytes there, an answer of 80
    // is copied in place and body_len becomes 80, while one of 120 gets a new block. If that
    // allocation fails, the old body and length stay and the status reports it.
    if (msg->body == nullptr || msg->body_len < h->body_len) {
        auto* block = static_cast<uint8_t*>(msg->pool->calloc(msg->pool, (int)h->body_len));
        if (block == nullptr) {
            msg->status = TAVRO_ERR_NO_MEM;
            return;
        }
        msg->body = block;
    }
    memcpy(msg->body, body, h->body_len);
    msg->body_len = h->body_len;
}

static void dispatch_response(tavro_handle_t* ctx, tavro_pending_t* p,
                              const tavro_frame_header_t* h, const uint8_t* body,
                              const tavro_handoff_t* handoff)
{
    uv_mutex_lock(&p->lock);
    rb_tree_node_t* node = nullptr;
    int r = rb_tree_find(&p->tree, &h->req_id, &node);
    if (r != RB_TREE_OK || node == nullptr) {
        uv_mutex_unlock(&p->lock);
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "not found req_id %lu ret-->%d\n",
                  (unsigned long)h->req_id, r);
        return;
    }
    tavro_msg_t* msg = msg_of(node);
    rb_tree_remove(&p->tree, node);
    take_answer(msg, h, body);
    if (handoff != nullptr && (msg->event_flags == 0 || msg->asyn_callback != nullptr)) {
        bool sync = msg->event_flags == 0;
        int status = msg->status;
        handoff->complete(handoff->arg, msg);
        uv_mutex_unlock(&p->lock);
        if (sync) {
            TAVRO_LOG(ctx, TAVRO_LOG_TRAFFIC, "req id [%d] sync \n", (int)h->req_id);
        } else {
            TAVRO_LOG(ctx, TAVRO_LOG_TRAFFIC, "req [%d] finish flags -->%d \n", (int)h->req_id,
                      status);
        }
        return;
    }
    if (msg->event_flags == 0) {
        /* The waiter owns the message again as soon as it is signalled. */
        uv_event_signal(msg->event);
        uv_mutex_unlock(&p->lock);
        TAVRO_LOG(ctx, TAVRO_LOG_TRAFFIC, "req id [%d] sync \n", (int)h->req_id);
        return;
    }
    /* Out of the set but not yet completed: a close of its device waits
     * for it. */
    count_completion_locked(p, msg);
    uv_mutex_unlock(&p->lock);
    if (msg->asyn_callback == nullptr) {
        tavro_msg_complete(ctx, msg);
        return;
    }
    TAVRO_LOG(ctx, TAVRO_LOG_TRAFFIC, "req [%d] finish flags -->%d \n", (int)h->req_id,
              msg->status);
    tavro_msg_complete(ctx, msg);
}

static void dispatch_stream(tavro_handle_t* ctx, tavro_pending_t* p,
                            const tavro_frame_header_t* h, const uint8_t* body,
                            const tavro_handoff_t* handoff)
{
    uv_mutex_lock(&p->lock);
    tavro_msg_t* msg = tavro_pending_find_locked(p, h->req_id);
    if (msg == nullptr || msg->rt_video_callback == nullptr) {
        uv_mutex_unlock(&p->lock);
        if (msg == nullptr) {
            TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "not find req-id [%lu]\n", (unsigned long)h->req_id);
        } else {
            TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "msg rt_video_callback is null\n");
        }
        return;
    }
    if (handoff != nullptr) {
        handoff->stream(handoff->arg, msg, (int)h->body_len, body);
        uv_mutex_unlock(&p->lock);
        return;
    }
    /* The callback runs without the lock; while it runs, whoever takes the
     * message out waits for it (or leaves its completion to us). */
    p->streaming = msg;
    p->streaming_thread = uv_thread_self();
    uv_mutex_unlock(&p->lock);
    tavro_callbacks_enter();
    msg->rt_video_callback(msg, (int)h->body_len, body);
    tavro_callbacks_leave();
    uv_mutex_lock(&p->lock);
    tavro_msg_t* deferred = p->deferred;
    p->deferred = nullptr;
    if (deferred != nullptr && deferred->event_flags == 0) {
        uv_event_signal(deferred->event);
        deferred = nullptr;
    }
    uv_mutex_unlock(&p->lock);
    if (deferred != nullptr) {
        tavro_msg_complete(ctx, deferred);
    }
    uv_mutex_lock(&p->lock);
    p->streaming = nullptr;
    uv_cond_broadcast(&p->idle);
    uv_mutex_unlock(&p->lock);
}

int tavro_engine_dispatch(tavro_handle_t* ctx, tavro_pending_t* p, const uint8_t* frame, int len,
                          const tavro_handoff_t* handoff)
{
    tavro_frame_header_t h;
    const uint8_t* body = nullptr;
    int r = tavro_frame_decode(frame, len, &h, &body);
    if (r != TAVRO_OK) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "on_msg_base_decode parse error, ret-->>%d lne-->>%d\n", r,
                  len);
        return r;
    }
    // A frame that decodes but has an unexpected type, or no matching request, is logged and still
    // yields TAVRO_OK; just a decoding failure reaches the caller as an error.
    switch (h.type) {
    case WYM_TYPE_RSP:
        dispatch_response(ctx, p, &h, body, handoff);
        break;
    case WYM_TYPE_STREAM:
        dispatch_stream(ctx, p, &h, body, handoff);
        break;
    case WYM_TYPE_REQ:
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "error type , type is req\n");
        break;
    default:
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "unknown type [%d]\n", h.type);
        break;
    }
    return TAVRO_OK;
}

/* ---- dropped links --------------------------------------------------- */

int tavro_engine_device_state(tavro_device_t* device, int* state)
{
    if (device == nullptr) {
        printf("dev [%p] is null ", (void*)device);
        return TAVRO_ERR_ARG;
    }
    if (state != nullptr) {
        *state = 1;
    }
    return TAVRO_OK;
}

// Leaves dev_ctx and the close, send, request and request_delete slots alone, so the engine has to
// fill those itself. The cache comes first, so on failure the other fields are not yet written.
int tavro_device_head_init(tavro_device_t* device, tavro_engine_t* e, const char* name)
{
    if (tavro_resource_cache_init(device) != 0) {
        return TAVRO_ERR_NO_MEM;
    }
    device->ctx = e->ctx;
    device->engine = e;
    snprintf(device->name, sizeof device->name, "%s", name);
    device->state = tavro_engine_device_state;
    device->reset = tavro_resource_reset;
    device->key = tavro_resource_key;
    device->exists = tavro_resource_exists;
    return TAVRO_OK;
}

tavro_device_ctx_t* tavro_device_claim_locked(tavro_device_t* device)
{
    /* dev_ctx is read under the lock too: an open binds it under the same
     * lock after the engine's open returned, and a removal may come first. */
    tavro_device_ctx_t* dev_ctx = device->dev_ctx;
    if (dev_ctx == nullptr || dev_ctx->data1 != device) {
        return nullptr;
    }
    tavro_device_ctx_unbind(dev_ctx);
    return dev_ctx;
}

tavro_device_ctx_t* tavro_device_claim(tavro_handle_t* ctx, tavro_device_t* device)
{
    uv_rwlock_wrlock(&ctx->lock);
    tavro_device_ctx_t* claimed = tavro_device_claim_locked(device);
    uv_rwlock_wrunlock(&ctx->lock);
    return claimed;
}

int tavro_device_drop(tavro_handle_t* ctx, tavro_device_t* device)
{
    tavro_device_ctx_t* dev_ctx = tavro_device_claim(ctx, device);
    if (dev_ctx == nullptr) {
        return 0;
    }
    device->close(&device);
    if (dev_ctx->remove_cb != nullptr) {
        tavro_callbacks_enter();
        dev_ctx->remove_cb(dev_ctx);
        tavro_callbacks_leave();
    }
    return 1;
}

/* ---- frame stream ---------------------------------------------------- */

enum { STAGE_LENGTH = 0, STAGE_FRAME = 1 };

static void stream_begin_length(tavro_stream_t* s)
{
    s->stage = STAGE_LENGTH;
    s->pkg_len = 4;
    s->cur_len = 0;
}

int tavro_stream_input(tavro_stream_t* s, tavro_handle_t* ctx, const uint8_t* data, size_t len,
                       tavro_frame_cb frame_cb, void* arg)
{
    const size_t chunk = len;
    while (len > 0) {
        if (s->cur_len == s->pkg_len) {
            stream_begin_length(s);
        }
        size_t n = s->pkg_len - s->cur_len;
        if (n > len) {
            n = len;
        }
        if (!(s->flags & TAVRO_STREAM_SKIP)) {
            /* A stage never needs more than the buffer holds: longer frames
             * are skipped. */
            memcpy(s->buf + s->cur_len, data, n);
        }
        if (s->log_copies) {
            TAVRO_LOG(ctx, TAVRO_LOG_TRAFFIC,
                      "offset->%d read_size-->%d max len-->%d  read_offset1 -->>%d len -->>%d "
                      "input->pkg_len-->>%d \n",
                      (int)s->cur_len, (int)n, (int)s->max_len, (int)(chunk - len), (int)chunk,
                      (int)s->pkg_len);
        }
        s->cur_len += (uint32_t)n;
        data += n;
        len -= n;
        if (s->cur_len < s->pkg_len) {
            break;
        }
        if (s->stage == STAGE_LENGTH) {
            uint32_t frame_len = wym_get_be32(s->buf);
            if (frame_len > TAVRO_FRAME_MAX || frame_len > s->max_len) {
                TAVRO_LOG(ctx, TAVRO_LOG_OVERFLOW, "net buf too long ,size --->>%d max size--->>%d \n",
                          (int)frame_len, TAVRO_FRAME_MAX);
                s->flags |= TAVRO_STREAM_SKIP;
            } else if (frame_len == 0) {
                TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "pkg_len is zero\n");
                continue;
            }
            s->stage = STAGE_FRAME;
            s->pkg_len = frame_len;
            s->cur_len = 0;
            continue;
        }
        if (s->flags & TAVRO_STREAM_SKIP) {
            TAVRO_LOG(ctx, TAVRO_LOG_OVERFLOW, "Net buf too long ,size -->>%d max size --->%d\n",
                      (int)s->pkg_len, TAVRO_FRAME_MAX);
            s->flags &= (uint8_t)~TAVRO_STREAM_SKIP;
            continue;
        }
        TAVRO_LOG(ctx, TAVRO_LOG_INFO, "Receive buf size --->>%d  ret-->[%d]\n", (int)s->pkg_len,
                  (int)n);
        int r = frame_cb(arg, s->buf, (int)s->pkg_len);
        if (r != 0) {
            return r;
        }
    }
    return 0;
}
