/* The connection of a socket engine, on its engine thread: connecting and
 * the peer check, writing the queued frames, reading and reassembling the
 * frame stream (stopped while the delivery is too far behind), the timer,
 * the wake-up and the end of the loop. */

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include "tavro_engine_socket.h"
#include "tavro_handle.h"
#include "tavro_log.h"
#include "tavro_request.h"
#include "uv_lock.h"
#include "vek_thread.h"
#include "wym.request.pb-c.h"
#include "wym_codes.h"

namespace {

/* Packed request_cancel: two varints of at most 10 and 5 bytes and their tags. */
constexpr size_t kCancelBodyMax = 32;
/* Passes of the loop that a bounded shutdown gives its last handles. */
constexpr int kShutdownPasses = 1001;

void on_socket_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
void on_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);

/* ---- writing --------------------------------------------------------- */

/* Under the write lock: a free write record, or one made for this write. */
tavro_sock_write_t* write_take_locked(tavro_sock_engine_t* e)
{
    for (tavro_sock_write_t& slot : e->writes) {
        if (!(slot.flags & TAVRO_SOCK_WRITE_BUSY)) {
            slot.flags = TAVRO_SOCK_WRITE_BUSY;
            return &slot;
        }
    }
    auto* w = static_cast<tavro_sock_write_t*>(calloc(1, sizeof(tavro_sock_write_t)));
    if (w != nullptr) {
        w->flags = TAVRO_SOCK_WRITE_ON_DEMAND | TAVRO_SOCK_WRITE_BUSY;
    }
    return w;
}

/* Under the write lock. */
void write_release_locked(tavro_sock_write_t* w)
{
    if (w->flags & TAVRO_SOCK_WRITE_ON_DEMAND) {
        free(w);
    } else {
        w->flags = 0;
    }
}

/* A written frame that did not go out: its memory goes, and its request
 * learns of it. No lock held. */
void write_failed(tavro_sock_engine_t* e, uint8_t* frame, uint64_t req_id, bool async, int err)
{
    vek_mem_pool_free(e->mem_pool, frame);
    if (async) {
        tavro_sock_unwritten(e, req_id, 1, err);
    }
}

void on_write_done(uv_write_t* req, int status)
{
    auto* w = static_cast<tavro_sock_write_t*>(req->data);
    tavro_sock_engine_t* e = w->engine;
    if (status < 0) {
        printf("Write error: %s\n", uv_strerror(status));
    }
    uint8_t* frame = w->buf;
    uint64_t req_id = w->req_id;
    bool async = (w->flags & TAVRO_SOCK_WRITE_ASYNC) != 0;
    {
        uv_mutex_guard hold(&e->wlock);
        e->wbusy--;
        write_release_locked(w);
    }
    if (status < 0) {
        write_failed(e, frame, req_id, async, status);
    } else {
        vek_mem_pool_free(e->mem_pool, frame);
    }
}

/* Under the write lock: 1 when the frame went out whole, 0 when it is
 * held (the engine thread hands it to libuv), or an error. */
int write_locked(tavro_sock_engine_t* e, uint8_t* frame, size_t len, uint64_t req_id, bool async)
{
    if (e->wfd < 0) {
        return UV_ENOTCONN;
    }
    size_t off = 0;
    if (e->wbusy == 0 && tavro_list_empty(&e->held)) {
        /* Nothing of the connection is in libuv's hands, so the frame cannot
         * meet another on the socket; and every record is free, so the rest
         * of a frame the socket did not take finds one. */
        while (off < len) {
            ssize_t n = send(e->wfd, frame + off, len - off, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n >= 0) {
                off += (size_t)n;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                break;
            } else if (errno != EINTR) {
                int err = -errno;
                printf("Write error: %s\n", uv_strerror(err));
                if (off == 0) {
                    return err;
                }
                /* Part of the frame is out: the rest follows it through
                 * libuv, or fails there with the connection. */
                break;
            }
        }
        if (off == len) {
            return 1;
        }
    }
    tavro_sock_write_t* w = write_take_locked(e);
    if (w == nullptr) {
        return UV_ENOMEM;
    }
    w->flags |= async ? TAVRO_SOCK_WRITE_ASYNC : 0;
    w->engine = e;
    w->buf = frame;
    w->len = len;
    w->off = off;
    w->req_id = req_id;
    w->req.data = w;
    tavro_list_push_back(&e->held, &w->link);
    return 0;
}

/* Held frames that will not go out: each is failed. No lock held. */
void fail_writes(tavro_sock_engine_t* e, tavro_list_t* list, int err)
{
    while (tavro_list_t* link = tavro_list_pop_front(list)) {
        tavro_sock_write_t* w = TAVRO_LIST_ENTRY(link, tavro_sock_write_t, link);
        uint8_t* frame = w->buf;
        uint64_t req_id = w->req_id;
        bool async = (w->flags & TAVRO_SOCK_WRITE_ASYNC) != 0;
        {
            uv_mutex_guard hold(&e->wlock);
            write_release_locked(w);
        }
        write_failed(e, frame, req_id, async, err);
    }
}

uint8_t* frame_alloc(tavro_sock_engine_t* e, uint32_t body_len, size_t* len)
{
    if (body_len > (uint32_t)INT_MAX - TAVRO_SOCK_FRAME_OVERHEAD) {
        return nullptr;
    }
    *len = (size_t)body_len + TAVRO_SOCK_FRAME_OVERHEAD;
    return vek_mem_pool_alloc(e->mem_pool, (int)*len);
}

/* Builds and writes the frame of one queue node. A request is built only
 * while it is still pending. */
void send_node(tavro_sock_engine_t* e, const tavro_sock_node_t* node)
{
    tavro_handle_t* ctx = e->base.ctx;
    uint8_t* frame = nullptr;
    size_t len = 0;
    bool async = false;
    if (node->kind == TAVRO_SOCK_NODE_REQUEST) {
        bool pending = false;
        {
            uv_mutex_guard hold(&e->pending.lock);
            tavro_msg_t* msg = tavro_pending_find_locked(&e->pending, node->req_id);
            if (msg != nullptr) {
                pending = true;
                async = msg->event_flags != 0;
                frame = tavro_sock_msg_frame_locked(e, msg, &len);
            }
        }
        if (!pending) {
            TAVRO_LOG(ctx, TAVRO_LOG_TRAFFIC, "req_id [%lu] is no longer pending, not sent\n",
                      (unsigned long)node->req_id);
            return;
        }
        if (frame == nullptr) {
            TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "malloc error,size-->%d\n", (int)len);
            tavro_sock_unwritten(e, node->req_id, async, UV_ENOMEM);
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
        tavro_frame_header_t h = {};
        h.type = WYM_TYPE_REQ;
        h.svr_code = WYM_CMD_REQUEST_CANCEL;
        h.sid = node->remote_id;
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
    int r = tavro_sock_write(e, frame, len, node->req_id, async);
    if (r != 0) {
        vek_mem_pool_free(e->mem_pool, frame);
        if (node->kind == TAVRO_SOCK_NODE_REQUEST) {
            tavro_sock_unwritten(e, node->req_id, async, r);
        }
    }
}

/* ---- reading --------------------------------------------------------- */

void on_alloc(uv_handle_t* handle, size_t suggested, uv_buf_t* buf)
{
    auto* e = static_cast<tavro_sock_engine_t*>(handle->data);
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
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "unknown type [%d]  req_id -->>%ld \n", frame[1],
                  (long)wym_get_be64(frame + 18));
        tavro_print_hex(frame, (size_t)len);
        return 0;
    }
    tavro_engine_dispatch(ctx, &e->pending, frame, len, &e->handoff);
    return 0;
}

int read_start(tavro_sock_engine_t* e)
{
    int r = uv_read_start(reinterpret_cast<uv_stream_t*>(e->pipe), on_alloc, on_socket_read);
    e->reading = r == 0;
    return r;
}

void on_socket_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf)
{
    auto* e = static_cast<tavro_sock_engine_t*>(stream->data);
    tavro_handle_t* ctx = e->base.ctx;
    if (nread < 0) {
        e->reading = 0;
        e->ops->lost(e, nread);
        return;
    }
    if (nread == 0) {
        return;
    }
    if (e->ops->log_received) {
        TAVRO_LOG(ctx, TAVRO_LOG_TRAFFIC, "Received %zd bytes from proxy\n", nread);
    }
    TAVRO_LOG_DUMP(ctx, TAVRO_LOG_TRAFFIC, buf->base, (unsigned)nread,
                   "on_device_ready len -->%d\n", (int)nread);
    if (e->input.buf == nullptr) {
        e->input.buf = vek_mem_pool_alloc(e->mem_pool, TAVRO_FRAME_MAX);
        if (e->input.buf == nullptr) {
            TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "on_output_create error,size-->%d\n", TAVRO_FRAME_MAX);
            return;
        }
        e->input.max_len = TAVRO_FRAME_MAX;
    }
    tavro_stream_input(&e->input, ctx, reinterpret_cast<const uint8_t*>(buf->base), (size_t)nread,
                       on_frame, e);
    tavro_delivery_kick(&e->delivery);
    if (tavro_delivery_pause(&e->delivery)) {
        /* The delivery wakes the loop once it has caught up. */
        uv_read_stop(stream);
        e->reading = 0;
    }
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
        r = -errno;
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "peer credentials error: %s\n", uv_strerror(r));
        return r;
    }
    uid_t self = geteuid();
    if (cred.uid != self && cred.uid != 0) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "peer uid [%u] pid [%d] is not uid [%u] or root, refused\n",
                  (unsigned)cred.uid, (int)cred.pid, (unsigned)self);
        return UV_EPERM;
    }
    return 0;
}

/* ---- the end of the loop --------------------------------------------- */

void on_walk_close(uv_handle_t* handle, void* arg)
{
    printf("UNCLOSED HANDLE: %s (ref=%d)\n", uv_handle_type_name(handle->type), uv_has_ref(handle));
    if (!uv_is_closing(handle)) {
        uv_close(handle, nullptr);
    }
}

void on_walk_print(uv_handle_t* handle, void* arg)
{
    printf("UNCLOSED HANDLE: %s (ref=%d)\n", uv_handle_type_name(handle->type), uv_has_ref(handle));
}

} // namespace

void tavro_sock_async_cb(uv_async_t* handle)
{
    auto* e = static_cast<tavro_sock_engine_t*>(handle->data);
    tavro_delivery_kick(&e->delivery);
    {
        uv_mutex_guard hold(&e->pending.lock);
        if (e->stop) {
            uv_stop(&e->loop);
            return;
        }
    }
    if (tavro_delivery_resume(&e->delivery) && !e->reading && e->state == TAVRO_SOCK_CONNECTED &&
        e->pipe != nullptr) {
        read_start(e);
    }
    tavro_sock_send_queued(e);
}

/* ---- frames ---------------------------------------------------------- */

void tavro_sock_frame_build(uint8_t* out, const tavro_frame_header_t* h, const uint8_t* body,
                            uint32_t len)
{
    tavro_frame_header_t header = *h;
    header.body_len = len;
    wym_put_be32(out, TAVRO_FRAME_HEADER_SIZE + len + 4);
    wym_header_put(out + 4, &header);
    if (len > 0) {
        memcpy(out + 4 + TAVRO_FRAME_HEADER_SIZE, body, len);
    }
    wym_put_be32(out + 4 + TAVRO_FRAME_HEADER_SIZE + len, 0);
}

uint8_t* tavro_sock_msg_frame_locked(tavro_sock_engine_t* e, const tavro_msg_t* msg, size_t* len)
{
    tavro_frame_header_t h;
    tavro_msg_header(msg, &h);
    uint8_t* frame = frame_alloc(e, msg->body_len, len);
    if (frame != nullptr) {
        tavro_sock_frame_build(frame, &h, msg->body, msg->body_len);
    }
    return frame;
}

int tavro_sock_write(tavro_sock_engine_t* e, uint8_t* frame, size_t len, uint64_t req_id,
                     int async)
{
    int r = 0;
    {
        uv_mutex_guard hold(&e->wlock);
        r = write_locked(e, frame, len, req_id, async != 0);
    }
    if (r == 1) {
        vek_mem_pool_free(e->mem_pool, frame);
        return 0;
    }
    if (r == 0 && !tavro_delivery_on_engine_thread(&e->delivery)) {
        uv_mutex_guard hold(&e->pending.lock);
        tavro_sock_wake_locked(e);
    }
    return r;
}

void tavro_sock_write_held(tavro_sock_engine_t* e)
{
    tavro_list_t refused;
    tavro_list_init(&refused);
    {
        uv_mutex_guard hold(&e->wlock);
        while (tavro_list_t* link = tavro_list_pop_front(&e->held)) {
            tavro_sock_write_t* w = TAVRO_LIST_ENTRY(link, tavro_sock_write_t, link);
            uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(w->buf + w->off),
                                       (unsigned)(w->len - w->off));
            int r = uv_write(&w->req, reinterpret_cast<uv_stream_t*>(e->pipe), &buf, 1,
                             on_write_done);
            if (r == 0) {
                e->wbusy++;
            } else {
                printf("Write error: %s\n", uv_strerror(r));
                tavro_list_push_back(&refused, &w->link);
            }
        }
    }
    fail_writes(e, &refused, UV_ECANCELED);
}

void tavro_sock_send_queued(tavro_sock_engine_t* e)
{
    if (e->state == TAVRO_SOCK_CONNECTING) {
        return;
    }
    tavro_list_t list;
    tavro_list_init(&list);
    {
        uv_mutex_guard hold(&e->pending.lock);
        e->unsent = !tavro_list_empty(&e->queue);
        tavro_list_splice_back(&list, &e->queue);
    }
    if (!tavro_list_empty(&list)) {
        while (tavro_list_t* link = tavro_list_pop_front(&list)) {
            tavro_sock_node_t* node = TAVRO_LIST_ENTRY(link, tavro_sock_node_t, link);
            send_node(e, node);
            free(node);
        }
        /* Written or held in order: a caller's own write may follow them. */
        uv_mutex_guard hold(&e->pending.lock);
        e->unsent = 0;
    }
    tavro_sock_write_held(e);
}

void tavro_sock_unwritten(tavro_sock_engine_t* e, uint64_t req_id, int async, int err)
{
    TAVRO_LOG(e->base.ctx, TAVRO_LOG_ERROR, "req_id [%lu] not sent: %s\n", (unsigned long)req_id,
              uv_strerror(err));
    if (!async) {
        return;
    }
    {
        uv_mutex_guard hold(&e->pending.lock);
        tavro_msg_t* msg = tavro_pending_find_locked(&e->pending, req_id);
        if (msg != nullptr && msg->event_flags != 0) {
            tavro_sock_end_msg_locked(e, msg);
        }
    }
    /* Elsewhere the delivery wakes the engine thread for the job. */
    if (tavro_delivery_on_engine_thread(&e->delivery)) {
        tavro_delivery_kick(&e->delivery);
    }
}

/* ---- the connection -------------------------------------------------- */

void tavro_sock_free_handle(uv_handle_t* handle)
{
    free(handle);
}

void tavro_sock_close_pipe(tavro_sock_engine_t* e, uv_close_cb close_cb)
{
    if (e->pipe == nullptr) {
        return;
    }
    auto* handle = reinterpret_cast<uv_handle_t*>(e->pipe);
    tavro_list_t held;
    tavro_list_init(&held);
    {
        /* No writer may reach the descriptor once it is closed. */
        uv_mutex_guard hold(&e->wlock);
        e->wfd = -1;
        tavro_list_splice_back(&held, &e->held);
    }
    e->pipe = nullptr;
    e->reading = 0;
    if (!uv_is_closing(handle)) {
        uv_close(handle, close_cb != nullptr ? close_cb : tavro_sock_free_handle);
    }
    fail_writes(e, &held, UV_ECANCELED);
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
        e->state = TAVRO_SOCK_IDLE;
        e->ops->on_connect(e->connect_req, UV_ENOMEM);
        return;
    }
    uv_pipe_init(&e->loop, pipe, 0);
    pipe->data = e;
    e->pipe = pipe;
    e->state = TAVRO_SOCK_CONNECTING;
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
        status = peer_check(e);
    }
    if (status == 0) {
        status = read_start(e);
        if (status != 0) {
            TAVRO_LOG(e->base.ctx, TAVRO_LOG_ERROR, "uv_read_start error: %s\n",
                      uv_strerror(status));
        }
    }
    if (status != 0) {
        tavro_sock_close_pipe(e, nullptr);
        e->state = TAVRO_SOCK_IDLE;
    } else {
        e->state = TAVRO_SOCK_CONNECTED;
        /* A frame cut off by the last connection does not continue here. */
        e->input.flags = 0;
        e->input.stage = 0;
        e->input.pkg_len = 0;
        e->input.cur_len = 0;
        uv_os_fd_t fd = -1;
        uv_fileno(reinterpret_cast<uv_handle_t*>(e->pipe), &fd);
        uv_mutex_guard hold(&e->wlock);
        e->wfd = fd;
    }
    tavro_sock_send_queued(e);
    return status;
}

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
    e->timer = nullptr;
}

/* ---- the engine thread ----------------------------------------------- */

void tavro_sock_thread_run(tavro_sock_engine_t* e)
{
    vek_block_signals();
    tavro_delivery_bind(&e->delivery);
    e->connect_req = static_cast<uv_connect_t*>(calloc(1, sizeof(uv_connect_t)));
    if (e->connect_req != nullptr) {
        tavro_sock_connect(e);
    } else {
        printf("malloc error,size-->%zd\n", (ssize_t)sizeof(uv_connect_t));
        tavro_sock_first_attempt_done(e);
    }
    uv_run(&e->loop, UV_RUN_DEFAULT);
    tavro_sock_shutdown(e);
}

void tavro_sock_first_attempt_done(tavro_sock_engine_t* e)
{
    if (!e->first_done) {
        e->first_done = 1;
        uv_event_signal(e->first_attempt);
    }
}

void tavro_sock_shutdown(tavro_sock_engine_t* e)
{
    e->stopping = 1;
    tavro_sock_close_pipe(e, nullptr);
    e->state = TAVRO_SOCK_LOST;
    {
        uv_mutex_guard hold(&e->pending.lock);
        tavro_sock_set_connected(e, 0);
    }
    tavro_sock_end_pending(e, 0);
    tavro_sock_drop_devices(e);
    if (e->ops->bounded_shutdown) {
        printf("proxy->auto_reconnect_timer --->>%p\n", (void*)e->timer);
    }
    tavro_sock_timer_close(e);
    {
        uv_mutex_guard hold(&e->pending.lock);
        e->wake_closed = 1;
    }
    uv_close(reinterpret_cast<uv_handle_t*>(&e->wakeup), nullptr);
    tavro_delivery_kick(&e->delivery);
    /* Runs the closes, the cancelled writes and the delivery to its end. */
    uv_run(&e->loop, UV_RUN_DEFAULT);
    if (uv_loop_alive(&e->loop)) {
        uv_walk(&e->loop, on_walk_close, nullptr);
        int passes = 0;
        while (uv_loop_alive(&e->loop) && (!e->ops->bounded_shutdown || passes < kShutdownPasses)) {
            uv_run(&e->loop, UV_RUN_ONCE);
            ++passes;
        }
        if (uv_loop_alive(&e->loop)) {
            uv_walk(&e->loop, on_walk_print, nullptr);
            printf("count -->%d\n", passes);
        }
    }
    int r = uv_loop_close(&e->loop);
    if (r != 0) {
        printf("uv_loop_close ret -->%d\n", r);
    }
}
