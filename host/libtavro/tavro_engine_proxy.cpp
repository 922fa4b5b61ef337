#include "tavro_engine_proxy.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include "tavro_engine_socket.h"
#include "tavro_handle.h"
#include "tavro_log.h"
#include "tavro_request.h"
#include "uv_event.h"
#include "uv_lock.h"
#include "wym_codes.h"

namespace {

// The cast holds only while base is the first member of tavro_sock_engine_t, since create hands
// out &e->base as the engine.
tavro_sock_engine_t* proxy_of(tavro_engine_t* engine)
{
    return reinterpret_cast<tavro_sock_engine_t*>(engine);
}

void timer_cb(uv_timer_t* timer);

/* The reconnect timer fires every second while the engine is not
 * connected. */
void reconnect_later(tavro_sock_engine_t* e)
{
    // uv_timer_again restarts an existing timer with its repeat value; without a timer a new one
    // is made, as on_connect closes it after each success.
    if (e->timer != nullptr) {
        printf("uv_timer_again ret -->%d\n", uv_timer_again(e->timer));
        return;
    }
    tavro_sock_timer_start(e, timer_cb, TAVRO_SOCK_RETRY_MS);
}

void on_connect(uv_connect_t* req, int status)
{
    auto* e = static_cast<tavro_sock_engine_t*>(req->data);
    // Shutdown closes the pipe, which ends a running attempt with an error; starting a timer for
    // it would keep the loop from running out.
    if (e->stopping) {
        return;
    }
    tavro_handle_t* ctx = e->base.ctx;
    TAVRO_LOG(ctx, TAVRO_LOG_INFO, "status -->>%d\n", status);
    // A successful connect can still turn into an error here, when the peer is refused or reading
    // cannot start, so the returned status decides.
    status = tavro_sock_connected(e, req, status);
    if (status == 0) {
        tavro_sock_timer_close(e);
        return;
    }
    TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "Connection error: %d:%s\n", status, uv_strerror(status));
    tavro_sock_drop_devices(e);
    // The timer repeats by itself, so a further failure leaves it running; only the first failure
    // has to start it.
    if (e->timer != nullptr) {
        printf("uv_timer_again ret -->%d\n", 0);
    } else {
        tavro_sock_timer_start(e, timer_cb, TAVRO_SOCK_RETRY_MS);
    }
}

void timer_cb(uv_timer_t* timer)
{
    auto* e = static_cast<tavro_sock_engine_t*>(timer->data);
    tavro_handle_t* ctx = e->base.ctx;
    // Between the loss of the connection and on_pipe_close the old handle is still closing. An
    // attempt is made only from the idle state, so at most one pipe is in use; a tick during a
    // running attempt lands in the last branch.
    if (e->state == TAVRO_SOCK_CLOSING) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "Skipping reconnect: pipe is closing\n");
    } else if (e->state == TAVRO_SOCK_IDLE) {
        TAVRO_LOG(ctx, TAVRO_LOG_INFO, "Attempting to reconnect...");
        tavro_sock_connect(e);
    } else {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "Skipping reconnect: already connected");
    }
}

/* The connection is gone once its handle is closed: what was pending ends
 * with -49, the devices are dropped, and the timer reconnects. */
void on_pipe_close(uv_handle_t* handle)
{
    auto* e = static_cast<tavro_sock_engine_t*>(handle->data);
    // The handle can be freed only now that libuv has finished closing it; e is read from it
    // before that.
    tavro_sock_free_handle(handle);
    if (e->stopping) {
        return;
    }
    e->state = TAVRO_SOCK_IDLE;
    // With 1 the pending set accepts requests again at once, so callers can queue new ones while
    // the engine reconnects. Ending the requests before the devices are dropped leaves the closes
    // little to complete.
    tavro_sock_end_pending(e, 1);
    tavro_sock_drop_devices(e);
    reconnect_later(e);
    TAVRO_LOG(e->base.ctx, TAVRO_LOG_INFO, "Pipe fully closed and ready for reconnection\n");
}

void on_proxy_read_lost(tavro_sock_engine_t* e, ssize_t nread)
{
    tavro_handle_t* ctx = e->base.ctx;
    if (nread == UV_EOF) {
        TAVRO_LOG(ctx, TAVRO_LOG_INFO, "Connection closed by peer");
    } else {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "Read error: %s", uv_strerror((int)nread));
    }
    uv_read_stop(reinterpret_cast<uv_stream_t*>(e->pipe));
    // The state changes before the close, so that a timer tick in between does not start a second
    // connection.
    e->state = TAVRO_SOCK_CLOSING;
    tavro_sock_close_pipe(e, on_pipe_close);
}

void proxy_thread_main(void* arg)
{
    tavro_sock_thread_run(static_cast<tavro_sock_engine_t*>(arg));
}

// The common end of a failed control request: __proxy_request_send leaves the buffer with its
// caller on failure, and free accepts the null that enumeration passes. The code is handed
// through, so callers can return the result directly.
int control_failed(tavro_handle_t* ctx, uint8_t** buf, int r)
{
    TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "__proxy_request_send  ret==>>%d\n", r);
    free(*buf);
    *buf = nullptr;
    return r;
}

int proxy_device_enumeration(tavro_engine_t* engine, char* buf, int* size)
{
    if (engine == nullptr) {
        printf("engine is null");
        return TAVRO_ERR_ARG;
    }
    if (buf == nullptr || size == nullptr) {
        return TAVRO_ERR_ARG;
    }
    tavro_handle_t* ctx = engine->ctx;
    uint8_t* reply = nullptr;
    int reply_len = 0;
    int r = __proxy_request_send(engine, WYM_CMD_PROXY_ENUM, &reply, &reply_len,
                                 TAVRO_PROXY_CONTROL_MS);
    if (r != TAVRO_OK) {
        return control_failed(ctx, &reply, r);
    }
    if (reply_len < 4) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "in_output_len -->>%d\n", reply_len);
        free(reply);
        return TAVRO_ERR_DECODE;
    }
    uint32_t count = wym_get_be32(reply);
    TAVRO_LOG(ctx, TAVRO_LOG_INFO, "device_count  -->>%d\n", (int)count);
    size_t prefix = strlen(engine->name) + 1;
    size_t end = (size_t)reply_len;
    size_t off = 4;
    int written = 0;
    int ids = 0;
    for (uint32_t i = 0; i < count; ++i) {
        /* The entries are read only as far as the reply holds them. */
        if (off >= end || off + 1 + reply[off] > end) {
            TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "device [%u] of %u runs past the reply, len -->>%d\n",
                      i, count, reply_len);
            break;
        }
        size_t name_len = reply[off];
        const uint8_t* name = reply + off + 1;
        off += 1 + name_len;
        size_t id_len = prefix + name_len;
        if (id_len + 1 > TAVRO_SOCK_ID_SIZE) {
            TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "device name of %d bytes does not fit an id, skipped\n",
                      (int)name_len);
            continue;
        }
        if (written + (int)id_len + 1 > *size) {
            break;
        }
        memcpy(buf + written, engine->name, prefix - 1);
        buf[written + prefix - 1] = '@';
        memcpy(buf + written + prefix, name, name_len);
        buf[written + id_len] = '\0';
        written += (int)id_len + 1;
        ++ids;
    }
    free(reply);
    return ids;
}

int proxy_device_open(tavro_engine_t* engine, const char* name, tavro_device_t** out)
{
    if (engine == nullptr || name == nullptr || name[0] == '\0' || out == nullptr) {
        return TAVRO_ERR_ARG;
    }
    tavro_sock_engine_t* e = proxy_of(engine);
    tavro_handle_t* ctx = engine->ctx;
    bool exists;
    {
        uv_mutex_guard hold(&e->pending.lock);
        exists = tavro_sock_device_find_locked(e, name) != nullptr;
    }
    if (exists) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "path [%s] is exists\n", name);
        return TAVRO_ERR_EXISTS;
    }
    size_t name_len = strlen(name);
    if (name_len >= TAVRO_SOCK_ID_SIZE) {
        return TAVRO_ERR_ARG;
    }
    int body_len = (int)name_len + 16;
    auto* body = static_cast<uint8_t*>(calloc(1, (size_t)body_len));
    if (body == nullptr) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "malloc error,size-->%zd\n", (ssize_t)body_len);
        return TAVRO_ERR_NO_MEM;
    }
    snprintf(reinterpret_cast<char*>(body), (size_t)body_len, "%s:%d", name, TAVRO_PROXY_PORT);
    int r = __proxy_request_send(engine, WYM_CMD_PROXY_OPEN, &body, &body_len,
                                 TAVRO_PROXY_CONTROL_MS);
    if (r != TAVRO_OK) {
        return control_failed(ctx, &body, r);
    }
    if (body_len < 8) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "in_output_len -->>%d\n", body_len);
        free(body);
        return TAVRO_ERR_DECODE;
    }
    uint64_t remote_id = wym_get_be64(body);
    free(body);
    tavro_sock_device_t* dev = nullptr;
    r = tavro_sock_device_new(e, name, remote_id, &dev);
    if (r != TAVRO_OK) {
        return r;
    }
    {
        uv_mutex_guard hold(&e->pending.lock);
        tavro_sock_device_link_locked(e, dev);
    }
    *out = &dev->base;
    return TAVRO_OK;
}

const tavro_sock_ops_t proxy_ops = {
    "proxy",
    TAVRO_ENGINE_PROXY,
    "proxy_device_request_delete",
    0,       /* requests are queued while the connection is down */
    nullptr, /* accepted requests are not logged one by one */
    1,       /* every read is logged */
    0,       /* frames of unknown type are only named */
    1,       /* every copy of the reassembly is logged */
    1,       /* shutdown gives up after a bounded number of passes */
    on_connect,
    on_proxy_read_lost,
    proxy_device_enumeration,
    proxy_device_open,
};

} // namespace

int __proxy_request_send(tavro_engine_t* engine, uint32_t cmd, uint8_t** buf, int* len,
                         int timeout_ms)
{
    if (engine == nullptr) {
        printf("proxy is null");
        return TAVRO_ERR_OTHER;
    }
    tavro_sock_engine_t* e = proxy_of(engine);
    tavro_handle_t* ctx = engine->ctx;
    // The message, its event and the body live in a pool of their own, so one destroy on each way
    // out releases them together.
    tavro_mem_pool_t* pool = nullptr;
    int r = __tavro_pool_create(ctx, &pool);
    if (r != TAVRO_OK) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "__tavro_pool_create ret-->>%d\n", r);
        return r;
    }
    auto* msg = static_cast<tavro_msg_t*>(pool->calloc(pool, (int)sizeof(tavro_msg_t)));
    if (msg == nullptr) {
        pool->destroy(&pool);
        return TAVRO_ERR_UNIT;
    }
    msg->pool = pool;
    msg->cmd = cmd;
    // send_node copies status into the frame's flags, so this is also the flags value of the
    // request; the reply's status replaces it later.
    msg->status = 0;
    msg->timeout_ms = (uint32_t)timeout_ms;
    // Zero marks the request as synchronous: its end is signalled through msg->event and not
    // passed to the delivery worker.
    msg->event_flags = 0;
    if (*buf != nullptr && *len > 0) {
        msg->body = static_cast<uint8_t*>(pool->calloc(pool, *len));
        if (msg->body == nullptr) {
            pool->destroy(&pool);
            return TAVRO_ERR_NO_MEM;
        }
        memcpy(msg->body, *buf, (size_t)*len);
        msg->size = msg->body_len = (uint32_t)*len;
    }
    if (uv_event_create(&msg->event) != 0) {
        pool->destroy(&pool);
        return TAVRO_ERR_NO_MEM;
    }
    // No device belongs to a control request, so only a closed pending set or a failed filing can
    // refuse it.
    r = tavro_sock_request(e, nullptr, msg, nullptr);
    if (r == TAVRO_OK) {
        // With the usual 1000 ms the wait lasts at most 1100 ms. It also covers a frame that could
        // not be written, which the engine leaves to this timeout.
        if (uv_event_timewait(msg->event, (uint64_t)timeout_ms + TAVRO_PROXY_CONTROL_GRACE_MS) !=
            0) {
            // The message must leave the pending set before its pool is destroyed below, or the
            // engine's thread could still find it there.
            tavro_sock_withdraw(e, msg);
            r = TAVRO_ERR_TIMEOUT;
        } else {
            r = msg->status;
        }
    }
    if (r == TAVRO_OK) {
        if (msg->body_len == 0) {
            free(*buf);
            *buf = nullptr;
            *len = 0;
        } else {
            // *len is still the request's length here. An 18-byte open body holds an 8-byte reply
            // without growing, while the null buffer of an enumeration is always allocated.
            if (*buf == nullptr || *len < (int)msg->body_len) {
                auto* grown = static_cast<uint8_t*>(realloc(*buf, msg->body_len));
                if (grown == nullptr) {
                    TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "malloc error size-->>%d\n",
                              (int)msg->body_len);
                    // A failed realloc leaves the old block valid, so *buf still belongs to the
                    // caller, who frees it.
                    r = TAVRO_ERR_NO_MEM;
                } else {
                    *buf = grown;
                }
            }
            if (r == TAVRO_OK) {
                memcpy(*buf, msg->body, msg->body_len);
                *len = (int)msg->body_len;
            }
        }
    }
    uv_event_destroy(&msg->event);
    pool->destroy(&pool);
    return r;
}

int tavro_proxy_create(tavro_handle_t* ctx, const tavro_engine_desc_t* desc, const char* address,
                       tavro_engine_t** out)
{
    tavro_sock_engine_t* e = nullptr;
    // The engine's thread is already running when this returns, and the first attempt may still be
    // under way.
    int r = tavro_sock_engine_create(ctx, address, &proxy_ops, proxy_thread_main, &e);
    if (r != TAVRO_OK) {
        return r;
    }
    *out = &e->base;
    return TAVRO_OK;
}

const tavro_engine_desc_t tavro_engine_proxy = {"proxy", 0, TAVRO_ENGINE_PROXY, tavro_proxy_create};
