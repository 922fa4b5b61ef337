/* The socket engines' devices, requests and cancels, the ends of requests
 * by a close or a dropped link, and the engine's life. */

#include "tavro_engine_socket.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "tavro_handle.h"
#include "tavro_log.h"
#include "tavro_request.h"
#include "tavro_resource.h"
#include "uv_lock.h"

namespace {

/* What create has made, undone by engine_free in reverse. */
enum {
    MADE_PENDING = 0x01,
    MADE_DELIVERY = 0x02,
    MADE_LOOP = 0x04,
    MADE_WAKEUP = 0x08,
    MADE_WLOCK = 0x10,
};

/* Collections of the engine's, of types of this unit only, so that no
 * instance of them leaves the library. */
struct found_msg {
    tavro_msg_t* msg;
};
struct ended_sync {
    uint64_t req_id;
};
struct claimed_device {
    tavro_sock_device_t* dev;
};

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

/* The delivery's wake-up, under the engine mutex. */
void engine_wake(void* arg)
{
    tavro_sock_wake_locked(static_cast<tavro_sock_engine_t*>(arg));
}

/* Under the engine mutex: a node joins the queue and the loop wakes. */
void queue_node_locked(tavro_sock_engine_t* e, tavro_sock_node_t* node)
{
    tavro_list_push_back(&e->queue, &node->link);
    tavro_sock_wake_locked(e);
}

struct device_search {
    const tavro_device_t* device;
    std::vector<found_msg>* found;
};

void on_search(rb_tree_node_t* node, void* arg)
{
    auto* s = static_cast<device_search*>(arg);
    if (msg_of(node)->device == s->device) {
        s->found->push_back({msg_of(node)});
    }
}

/* Under the engine mutex: ends the device's requests with -49. */
void end_device_locked(tavro_sock_engine_t* e, tavro_sock_device_t* dev)
{
    std::vector<found_msg> found;
    device_search s = {&dev->base, &found};
    rb_tree_inorder(&e->pending.tree, &s, on_search);
    for (const found_msg& f : found) {
        tavro_sock_end_msg_locked(e, f.msg);
    }
}

/* The release job of a device: every job of its requests has run. */
void device_released(void* arg)
{
    auto* dev = static_cast<tavro_sock_device_t*>(arg);
    dev->release = nullptr; /* the delivery frees its job */
    tavro_device_ctx_t* dev_ctx = dev->removed_from;
    tavro_sock_device_free(dev);
    if (dev_ctx != nullptr && dev_ctx->remove_cb != nullptr) {
        tavro_callbacks_enter();
        dev_ctx->remove_cb(dev_ctx);
        tavro_callbacks_leave();
    }
}

void engine_free(tavro_sock_engine_t* e, unsigned made)
{
    if (made & MADE_WAKEUP) {
        uv_close(reinterpret_cast<uv_handle_t*>(&e->wakeup), nullptr);
        uv_run(&e->loop, UV_RUN_DEFAULT);
    }
    if (made & MADE_LOOP) {
        uv_loop_close(&e->loop);
    }
    if (made & MADE_DELIVERY) {
        tavro_delivery_destroy(&e->delivery);
    }
    if (made & MADE_PENDING) {
        tavro_pending_destroy(&e->pending);
    }
    if (made & MADE_WLOCK) {
        uv_mutex_destroy(&e->wlock);
    }
    if (e->first_attempt != nullptr) {
        uv_event_destroy(&e->first_attempt);
    }
    free(e->read_buf);
    if (e->mem_pool != nullptr) {
        if (e->input.buf != nullptr) {
            vek_mem_pool_free(e->mem_pool, e->input.buf);
        }
        vek_mem_pool_destroy(&e->mem_pool);
    }
    free(e->connect_req);
    free(e);
}

} // namespace

void tavro_sock_end_msg_locked(tavro_sock_engine_t* e, tavro_msg_t* msg)
{
    tavro_pending_withdraw_locked(&e->pending, msg);
    msg->status = TAVRO_ERR_LINK;
    msg->body_len = 0;
    tavro_delivery_end_locked(&e->delivery, msg);
}

int tavro_sock_cmp_id(const void* key, const void* node_key)
{
    // Only the low 32 bits count: 1000 and 4294968296 compare as equal. The pending tree uses this
    // order for both filing and lookup.
    uint32_t a = (uint32_t) * static_cast<const uint64_t*>(key);
    uint32_t b = (uint32_t) * static_cast<const uint64_t*>(node_key);
    return a < b ? -1 : (a > b ? 1 : 0);
}

void tavro_sock_wake_locked(tavro_sock_engine_t* e)
{
    /* Never once the engine thread has begun to close the handle. */
    if (!e->wake_closed) {
        uv_async_send(&e->wakeup);
    }
}

/* ---- engine life ----------------------------------------------------- */

int tavro_sock_engine_create(tavro_handle_t* ctx, const char* address, const tavro_sock_ops_t* ops,
                             uv_thread_cb thread_main, tavro_sock_engine_t** out)
{
    if (ctx == nullptr || out == nullptr) {
        return TAVRO_ERR_ARG;
    }
    const char* path = address != nullptr ? address : "";
    size_t path_len = strlen(path);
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
    e->counter = 1000;
    tavro_list_init(&e->devices);
    tavro_list_init(&e->queue);
    tavro_list_init(&e->held);
    e->wfd = -1;
    e->input.log_copies = (uint8_t)ops->log_reassembly;

    unsigned made = 0;
    int r = uv_mutex_init(&e->wlock);
    if (r == 0) {
        made |= MADE_WLOCK;
        r = tavro_pending_init(&e->pending, tavro_sock_cmp_id);
    }
    if (r == 0) {
        made |= MADE_PENDING;
        r = uv_loop_init(&e->loop);
    }
    if (r == 0) {
        made |= MADE_LOOP;
        r = tavro_delivery_init(&e->delivery, ctx, &e->pending.lock, &e->loop, engine_wake, e);
    }
    if (r == 0) {
        made |= MADE_DELIVERY;
        tavro_delivery_handoff(&e->delivery, &e->handoff);
        r = uv_async_init(&e->loop, &e->wakeup, tavro_sock_async_cb);
    }
    if (r == 0) {
        made |= MADE_WAKEUP;
        e->wakeup.data = e;
        e->read_buf = static_cast<uint8_t*>(malloc(TAVRO_SOCK_READ_SIZE));
        r = e->read_buf == nullptr ? -1 : 0;
    }
    if (r == 0) {
        r = vek_mem_pool_create(TAVRO_SOCK_POOL_BLOCKS, TAVRO_SOCK_POOL_BLOCK, &e->mem_pool);
    }
    if (r == 0) {
        r = uv_event_create(&e->first_attempt);
    }
    if (r == 0) {
        r = uv_thread_create(&e->thread, thread_main, e);
    }
    if (r != 0) {
        engine_free(e, made);
        return TAVRO_ERR_NO_MEM;
    }
    *out = e;
    return TAVRO_OK;
}

int tavro_sock_engine_destroy(tavro_engine_t** engine)
{
    if (engine == nullptr || *engine == nullptr) {
        return TAVRO_ERR_ARG;
    }
    auto* e = reinterpret_cast<tavro_sock_engine_t*>(*engine);
    *engine = nullptr;
    {
        uv_mutex_guard hold(&e->pending.lock);
        e->stop = 1;
        tavro_sock_wake_locked(e);
    }
    uv_thread_join(&e->thread);
    while (tavro_list_t* link = tavro_list_pop_front(&e->queue)) {
        free(TAVRO_LIST_ENTRY(link, tavro_sock_node_t, link));
    }
    /* Devices that no client context held were never dropped. */
    while (tavro_list_t* link = tavro_list_pop_front(&e->devices)) {
        tavro_sock_device_free(TAVRO_LIST_ENTRY(link, tavro_sock_device_t, link));
    }
    /* The loop ended in the engine thread's shutdown. */
    engine_free(e, MADE_WLOCK | MADE_PENDING | MADE_DELIVERY);
    return TAVRO_OK;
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
    dev->release = tavro_delivery_release_new(device_released, dev);
    if (dev->release == nullptr || tavro_device_head_init(&dev->base, &e->base, name) != TAVRO_OK) {
        tavro_delivery_release_free(dev->release);
        free(dev);
        return TAVRO_ERR_NO_MEM;
    }
    dev->base.close = tavro_sock_device_close;
    dev->base.send = tavro_sock_device_send;
    dev->base.request = tavro_sock_device_request;
    dev->base.request_delete = tavro_sock_device_request_delete;
    dev->engine = e;
    dev->remote_id = remote_id;
    tavro_list_init(&dev->link);
    snprintf(dev->full_name, sizeof dev->full_name, "%s", name);
    *out = dev;
    return TAVRO_OK;
}

tavro_sock_device_t* tavro_sock_device_find_locked(tavro_sock_engine_t* e, const char* name)
{
    tavro_list_t* it;
    TAVRO_LIST_FOREACH(it, &e->devices)
    {
        tavro_sock_device_t* dev = TAVRO_LIST_ENTRY(it, tavro_sock_device_t, link);
        if (strcmp(dev->full_name, name) == 0) {
            return dev;
        }
    }
    return nullptr;
}

void tavro_sock_device_link_locked(tavro_sock_engine_t* e, tavro_sock_device_t* dev)
{
    tavro_list_push_back(&e->devices, &dev->link);
}

void tavro_sock_device_free(tavro_sock_device_t* dev)
{
    tavro_delivery_release_free(dev->release);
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
    uint64_t released = 0;
    uv_rwlock_wrlock(&ctx->lock);
    uv_mutex_lock(&e->pending.lock);
    if (!dev->closed) {
        dev->closed = 1;
        tavro_list_remove(&dev->link);
        end_device_locked(e, dev);
        /* The device goes behind the completions of its requests. */
        tavro_delivery_job_t* job = dev->release;
        dev->release = nullptr;
        released = tavro_delivery_release_locked(&e->delivery, job);
    }
    uv_mutex_unlock(&e->pending.lock);
    uv_rwlock_wrunlock(&ctx->lock);
    if (released == 0) {
        return TAVRO_OK;
    }
    if (tavro_delivery_on_engine_thread(&e->delivery)) {
        tavro_delivery_kick(&e->delivery);
    } else if (!tavro_delivery_on_thread(&e->delivery)) {
        /* Without any lock: what runs until then may call the SDK. */
        uv_mutex_guard hold(&e->pending.lock);
        tavro_delivery_wait_locked(&e->delivery, released);
    }
    return TAVRO_OK;
}

void tavro_sock_drop_devices(tavro_sock_engine_t* e)
{
    tavro_handle_t* ctx = e->base.ctx;
    std::vector<claimed_device> claimed;
    uv_rwlock_wrlock(&ctx->lock);
    {
        uv_mutex_guard hold(&e->pending.lock);
        tavro_list_t* it;
        TAVRO_LIST_FOREACH(it, &e->devices)
        {
            tavro_sock_device_t* dev = TAVRO_LIST_ENTRY(it, tavro_sock_device_t, link);
            if (tavro_device_claim_locked(&dev->base) != nullptr) {
                claimed.push_back({dev});
            }
        }
    }
    uv_rwlock_wrunlock(&ctx->lock);
    for (const claimed_device& c : claimed) {
        tavro_sock_device_t* dev = c.dev;
        /* The client hears of it on the delivery, once the completions of the
         * requests the drop ended have run. */
        dev->removed_from = dev->base.dev_ctx;
        tavro_device_t* base = &dev->base;
        base->close(&base);
    }
}

void tavro_sock_end_pending(tavro_sock_engine_t* e, int reopen)
{
    std::vector<ended_sync> sync_ids;
    {
        uv_mutex_guard hold(&e->pending.lock);
        e->pending.closed = 1;
        while (e->pending.tree.root != nullptr) {
            tavro_msg_t* msg = msg_of(e->pending.tree.root);
            if (msg->event_flags == 0) {
                sync_ids.push_back({msg->req_id});
            }
            tavro_sock_end_msg_locked(e, msg);
        }
        if (reopen) {
            e->pending.closed = 0;
        }
    }
    tavro_delivery_kick(&e->delivery);
    for (const ended_sync& ended : sync_ids) {
        TAVRO_LOG(e->base.ctx, TAVRO_LOG_TRAFFIC, "req_id-->>%d sync call retrun %d\n",
                  (int)ended.req_id, TAVRO_ERR_LINK);
    }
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
    if (msg->body_len > TAVRO_SOCK_BODY_MAX) {
        /* The service would end the whole connection for it. */
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "request too long ,size -->>%u max size --->%d\n",
                  msg->body_len, TAVRO_SOCK_BODY_MAX);
        return TAVRO_ERR_ARG;
    }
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
    uint8_t* frame = nullptr;
    size_t len = 0;
    bool async = msg->event_flags != 0;
    {
        uv_mutex_guard hold(&e->pending.lock);
        if (e->ops->gate_connected && !(e->connected & 1)) {
            /* Also after a lost connection, which is final here. */
            unconnected = true;
            r = TAVRO_ERR_LINK;
        } else if (e->pending.closed || (dev != nullptr && dev->closed)) {
            r = TAVRO_ERR_LINK;
        } else {
            id = e->counter++;
            filed = tavro_pending_file_locked(&e->pending, msg, id);
            node->kind = TAVRO_SOCK_NODE_REQUEST;
            node->req_id = id;
            if (filed != RB_TREE_OK) {
                r = TAVRO_ERR_OTHER;
            } else if (tavro_list_empty(&e->queue) && e->unsent == 0) {
                /* Nothing queued that it would overtake: written here. Built
                 * in this hold, as the message may end once it is left. */
                frame = tavro_sock_msg_frame_locked(e, msg, &len);
            }
            if (filed == RB_TREE_OK && frame == nullptr) {
                queue_node_locked(e, node);
                node = nullptr;
            }
        }
    }
    if (frame != nullptr) {
        int w = tavro_sock_write(e, frame, len, id, async);
        if (w == UV_ENOTCONN) {
            /* No connection: the engine thread has it, as any queued frame
             * (it waits for an attempt under way, and fails without one). */
            vek_mem_pool_free(e->mem_pool, frame);
            uv_mutex_guard hold(&e->pending.lock);
            queue_node_locked(e, node);
            node = nullptr;
        } else if (w != 0) {
            vek_mem_pool_free(e->mem_pool, frame);
            tavro_sock_unwritten(e, id, async, w);
        }
    }
    free(node);
    if (unconnected) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "pipe not connect!\n");
    } else if (r == TAVRO_ERR_OTHER) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "rb_tree_insert error --->%d\n ", filed);
    }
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
    msg->remote_id = dev->remote_id;
    uint64_t id = 0;
    r = tavro_sock_request(e, dev, msg, &id);
    if (r == TAVRO_OK && e->ops->request_name != nullptr) {
        TAVRO_LOG(e->base.ctx, TAVRO_LOG_ERROR, "%s  req_id-->%d\n", e->ops->request_name, (int)id);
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
            cancelled = msg->req_id;
            /* The cancel goes where the request went. */
            uint64_t remote_id = msg->remote_id;
            tavro_pending_take_locked(&e->pending, msg, flags);
            if (node != nullptr) {
                node->kind = TAVRO_SOCK_NODE_CANCEL;
                node->req_id = e->counter++;
                node->cancel_code = code;
                node->cancel_id = cancelled;
                node->remote_id = remote_id;
                queue_node_locked(e, node);
                node = nullptr;
                queued = true;
            }
        }
        if (flags & TAVRO_DELETE_WITHDRAW) {
            /* Its owner releases it next: an answer already on its way to
             * the delivery must not reach it. */
            tavro_delivery_forget_locked(&e->delivery, req_id);
        }
    }
    free(node);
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
    TAVRO_LOG(ctx, TAVRO_LOG_INFO, "flags  -->>%d code-->%d,%x req_id-->>%ld\n", 0, (int)code, code,
              (long)cancelled);
    return TAVRO_OK;
}

void tavro_sock_withdraw(tavro_sock_engine_t* e, tavro_msg_t* msg)
{
    uv_mutex_guard hold(&e->pending.lock);
    if (tavro_pending_find_locked(&e->pending, msg->req_id) == msg) {
        tavro_pending_withdraw_locked(&e->pending, msg);
    }
    tavro_delivery_forget_locked(&e->delivery, msg->req_id);
}
