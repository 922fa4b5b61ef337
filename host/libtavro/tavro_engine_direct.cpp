#include "tavro_engine_direct.h"

#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include "tavro_engine_socket.h"
#include "tavro_handle.h"
#include "tavro_log.h"
#include "uv_event.h"
#include "uv_lock.h"

namespace {

// Relies on the public head lying at the start of tavro_sock_engine_t, and on the engine having
// been made by tavro_direct_create.
tavro_sock_engine_t* direct_of(tavro_engine_t* engine)
{
    return reinterpret_cast<tavro_sock_engine_t*>(engine);
}

// Takes the pending lock itself, so it must not be called with that lock held; libuv mutexes are
// not meant to be locked twice by one thread.
bool is_connected(tavro_sock_engine_t* e)
{
    uv_mutex_guard hold(&e->pending.lock);
    return (e->connected & 1) != 0;
}

void set_connected(tavro_sock_engine_t* e, int connected)
{
    uv_mutex_guard hold(&e->pending.lock);
    tavro_sock_set_connected(e, connected);
}

void timer_cb(uv_timer_t* timer)
{
    tavro_sock_connect(static_cast<tavro_sock_engine_t*>(timer->data));
}

void on_connect(uv_connect_t* req, int status)
{
    auto* e = static_cast<tavro_sock_engine_t*>(req->data);
    // Once the engine is stopping, neither the timer nor the connection state is touched, and no
    // new attempt is started.
    if (e->stopping) {
        return;
    }
    tavro_sock_timer_close(e);
    status = tavro_sock_connected(e, req, status);
    if (status == 0) {
        set_connected(e, 1);
    } else {
        TAVRO_LOG(e->base.ctx, TAVRO_LOG_ERROR, "Connection error: %s\n", uv_strerror(status));
        // Cleared before the devices are dropped, so that an open on another thread is refused
        // rather than linking a new device to a dead connection.
        set_connected(e, 0);
        tavro_sock_drop_devices(e);
        tavro_sock_timer_start(e, timer_cb, 0);
    }
    // Reached after success and failure alike, so the wait in tavro_direct_create can end early
    // when the service is not there.
    tavro_sock_first_attempt_done(e);
}

/* A lost connection is final: what is pending ends with -49, the device is
 * dropped, and nothing reconnects. */
void on_direct_read_lost(tavro_sock_engine_t* e, ssize_t nread)
{
    tavro_handle_t* ctx = e->base.ctx;
    TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "--connect disconnect-\n");
    // An orderly end of stream gets just the disconnect line; other codes are logged with their
    // error text too.
    if (nread != UV_EOF) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "Read error %s\n", uv_strerror((int)nread));
    }
    tavro_sock_close_pipe(e, nullptr);
    e->state = TAVRO_SOCK_LOST;
    // The order matters: first new opens are refused, then the pending requests end, and the
    // device is dropped last, when nothing waits on it any more.
    set_connected(e, 0);
    tavro_sock_end_pending(e, 0);
    tavro_sock_drop_devices(e);
}

void direct_thread_main(void* arg)
{
    tavro_sock_thread_run(static_cast<tavro_sock_engine_t*>(arg));
}

int direct_device_enumeration(tavro_engine_t* engine, char* buf, int* size)
{
    if (engine == nullptr) {
        printf("engine is null");
        return TAVRO_ERR_ARG;
    }
    if (buf == nullptr || size == nullptr) {
        return TAVRO_ERR_ARG;
    }
    if (!is_connected(direct_of(engine))) {
        TAVRO_LOG(engine->ctx, TAVRO_LOG_ERROR, "pipe not connect!\n");
        return 0;
    }
    /* The one id: the engine's name, "@" and an empty device name. */
    int id_size = (int)strlen(engine->name) + 2;
    // For the name "direct" the id is "direct@" plus its NUL, 6 + 2 = 8 bytes. A shorter buffer
    // yields 0 ids and leaves *size unchanged, the same result as without a connection.
    if (*size < id_size) {
        TAVRO_LOG(engine->ctx, TAVRO_LOG_ERROR, "buf too short! len -->>[%d] need len -->>[%d]\n",
                  *size, id_size);
        return 0;
    }
    snprintf(buf, (size_t)id_size, "%s@", engine->name);
    *size = id_size;
    return 1;
}

int direct_device_open(tavro_engine_t* engine, const char* name, tavro_device_t** out)
{
    if (engine == nullptr || name == nullptr || out == nullptr) {
        return TAVRO_ERR_ARG;
    }
    tavro_sock_engine_t* e = direct_of(engine);
    tavro_handle_t* ctx = engine->ctx;
    tavro_sock_device_t* dev = nullptr;
    int r = tavro_sock_device_new(e, name, 0, &dev);
    if (r != TAVRO_OK) {
        return r;
    }
    {
        uv_mutex_guard hold(&e->pending.lock);
        if (!tavro_list_empty(&e->devices)) {
            r = TAVRO_ERR_EXISTS;
        } else if (!(e->connected & 1)) {
            r = TAVRO_ERR_LINK;
        } else {
            tavro_sock_device_link_locked(e, dev);
        }
    }
    if (r == TAVRO_ERR_EXISTS) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "dev is exists\n");
    } else if (r == TAVRO_ERR_LINK) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "pipe not connect!\n");
    }
    if (r != TAVRO_OK) {
        tavro_sock_device_free(dev);
        return r;
    }
    *out = &dev->base;
    return TAVRO_OK;
}

const tavro_sock_ops_t direct_ops = {
    "direct",
    TAVRO_ENGINE_DIRECT,
    "on_direct_request_cancel",
    1,                      /* requests need the connection */
    "tavro_direct_request", /* every accepted request is logged */
    0,                      /* reads are only dumped */
    1,                      /* frames of unknown type are printed */
    0,                      /* copies are not logged */
    0,                      /* shutdown waits for every handle */
    on_connect,
    on_direct_read_lost,
    direct_device_enumeration,
    direct_device_open,
};

} // namespace

int tavro_direct_create(tavro_handle_t* ctx, const tavro_engine_desc_t* desc,
                        const char* address, tavro_engine_t** out)
{
    tavro_sock_engine_t* e = nullptr;
    int r = tavro_sock_engine_create(ctx, address, &direct_ops, direct_thread_main, &e);
    if (r != TAVRO_OK) {
        return r;
    }
    // The result of the wait is not examined: creation succeeds even if the first attempt failed
    // or is still running. Until the connection stands, enumeration reports 0 devices and open
    // returns TAVRO_ERR_LINK.
    uv_event_timewait(e->first_attempt, TAVRO_DIRECT_CREATE_WAIT_MS);
    *out = &e->base;
    return TAVRO_OK;
}

const tavro_engine_desc_t tavro_engine_direct = {"direct", 0, TAVRO_ENGINE_DIRECT,
                                                 tavro_direct_create};
