/* The service thread: SDK clients on the local socket, the queued events of
 * the link library, and every callback to the tray. */
#include "vek_proxy_internal.h"

#include "vek_thread.h"
#include "wym_codes.h"

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

/* Status of a control request or relay that the service answers itself. */
#define VP_STATUS_NOT_FOUND ((uint32_t)VEK_PROXY_ERR_NOT_FOUND)

namespace {

// Runs a libuv loop on one thread that accepts local clients, reassembles their byte streams into
// frames, and either answers a request itself or forwards it to a terminal. Events from outside
// the loop are queued under queue_lock and wake it through an async handle; on_wake then passes
// them to the terminal code. Connections in vp->conns are used without a lock and so belong to the
// loop's thread, while the terminals and their relays are guarded by vp->lock. The calls go
// prepare, start, stop, and the ready flags record how far setup got, so that stop undoes just
// that much.
struct vp_write_s {
    uv_write_t req;
    vp_bytes data;
};

void on_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf);
void on_paused_check(uv_timer_t* timer);
void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);

/* Reads the client only while its backlog and the partial frames of all
 * clients stay bounded; it is read again as they shrink. */
void conn_update(vp_conn_t* c)
{
    if (c->closing) {
        return;
    }
    bool read = c->pipe.write_queue_size <= VP_CLIENT_UNREAD_PAUSE &&
                c->in_terminal < VP_CLIENT_IN_TERMINAL_MAX &&
                (c->held < VP_PARTIAL_SMALL || c->vp->partial_held < VP_PARTIAL_BUDGET);
    if (read == c->reading) {
        return;
    }
    auto* stream = reinterpret_cast<uv_stream_t*>(&c->pipe);
    c->reading = read;
    if (read) {
        uv_read_start(stream, on_alloc, on_read);
    } else {
        uv_read_stop(stream);
        if (!uv_is_active(reinterpret_cast<uv_handle_t*>(&c->vp->paused_check))) {
            uv_timer_start(&c->vp->paused_check, on_paused_check, VP_PAUSED_CHECK_MS,
                           VP_PAUSED_CHECK_MS);
        }
    }
}

void conns_update(vp_instance_t* vp)
{
    for (auto& it : vp->conns) {
        conn_update(it.second);
    }
}

void conn_close(vp_conn_t* c);

/* A client that is not read would not be seen leaving: its socket is
 * looked at while any is paused. */
void on_paused_check(uv_timer_t* timer)
{
    auto* vp = static_cast<vp_instance_t*>(timer->data);
    std::vector<vp_conn_t*> gone;
    bool paused = false;
    for (auto& it : vp->conns) {
        vp_conn_t* c = it.second;
        uv_os_fd_t fd;
        if (c->reading || uv_fileno(reinterpret_cast<uv_handle_t*>(&c->pipe), &fd) != 0) {
            continue;
        }
        paused = true;
        struct pollfd p = {fd, 0, 0};
        if (poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) {
            gone.push_back(c);
        }
    }
    for (vp_conn_t* c : gone) {
        VP_LOG("client %llu left while it was not read\n", (unsigned long long)c->id);
        conn_close(c);
    }
    if (!paused) {
        uv_timer_stop(timer);
    }
}

void on_conn_closed(uv_handle_t* handle)
{
    delete static_cast<vp_conn_t*>(handle->data);
}

/* Forgets the client: its relays are dropped, so that late answers go
 * nowhere, and the connection is closed (the client sees the end of the
 * stream). */
void conn_close(vp_conn_t* c)
{
    if (c->closing) {
        return;
    }
    c->closing = true;
    vp_instance_t* vp = c->vp;
    vp->conns.erase(c->id);
    if (c->held) {
        vp->partial_held -= c->held;
        c->held = 0;
        conns_update(vp);
    }
    {
        std::lock_guard<std::mutex> guard(vp->lock);
        for (vp_terminal_t* t : vp->terminals) {
            for (auto it = t->relays.begin(); it != t->relays.end();) {
                it = it->second.origin == c->id ? t->relays.erase(it) : std::next(it);
            }
        }
    }
    uv_close(reinterpret_cast<uv_handle_t*>(&c->pipe), on_conn_closed);
}

void on_write_done(uv_write_t* req, int status)
{
    auto* w = static_cast<vp_write_s*>(req->data);
    if (status < 0 && status != UV_ECANCELED) {
        auto* c = static_cast<vp_conn_t*>(req->handle->data);
        VP_LOG("client %llu: write failed: %s\n", (unsigned long long)c->id, uv_strerror(status));
        conn_close(c);
    } else if (status == 0) {
        conn_update(static_cast<vp_conn_t*>(req->handle->data));
    }
    delete w;
}

void conn_write(vp_conn_t* c, vp_bytes&& data)
{
    if (c->closing) {
        return;
    }
    if (c->pipe.write_queue_size > VP_CLIENT_QUEUE_MAX) {
        VP_LOG("client %llu reads too slowly, %zu bytes waiting: closed\n",
               (unsigned long long)c->id, c->pipe.write_queue_size);
        conn_close(c);
        return;
    }
    auto* w = new vp_write_s();
    w->data = std::move(data);
    w->req.data = w;
    uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(w->data.data()), (unsigned)w->data.size());
    int r = uv_write(&w->req, reinterpret_cast<uv_stream_t*>(&c->pipe), &buf, 1, on_write_done);
    if (r != 0) {
        VP_LOG("client %llu: write failed: %s\n", (unsigned long long)c->id, uv_strerror(r));
        delete w;
        conn_close(c);
        return;
    }
    conn_update(c);
}

void conn_answer(vp_conn_t* c, const vp_header_t* req, uint32_t status, const uint8_t* body,
                 uint32_t len)
{
    vp_header_t h = *req;
    h.type = WYM_TYPE_RSP;
    h.flags = status;
    vp_bytes out;
    vp_socket_frame(out, &h, body, len);
    conn_write(c, std::move(out));
}

/* The served terminals: u32 count, then per terminal a u8 length and its
 * serial number. */
void control_enum(vp_conn_t* c, const vp_header_t* h)
{
    vp_instance_t* vp = c->vp;
    vp_bytes body(4);
    uint32_t count = 0;
    {
        std::lock_guard<std::mutex> guard(vp->lock);
        for (vp_terminal_t* t : vp->terminals) {
            size_t n = strnlen(t->info.serial_number, sizeof t->info.serial_number - 1);
            body.push_back((uint8_t)n);
            body.insert(body.end(), t->info.serial_number, t->info.serial_number + n);
            count++;
        }
    }
    wym_put_be32(body.data(), count);
    conn_answer(c, h, 0, body.data(), (uint32_t)body.size());
}

/* The body names the terminal as "<serial>:<port>" padded with NULs; the
 * answer is its remote id, u64 big-endian. */
void control_open(vp_conn_t* c, const vp_header_t* h, const uint8_t* body)
{
    vp_instance_t* vp = c->vp;
    size_t n = 0;
    while (n < h->body_len && body[n] != ':' && body[n] != '\0') {
        n++;
    }
    std::string serial(reinterpret_cast<const char*>(body), n);
    int id = 0;
    {
        std::lock_guard<std::mutex> guard(vp->lock);
        vp_terminal_t* t = vp_terminal_by_serial_locked(vp, serial.c_str());
        if (t) {
            id = t->info.id;
        }
    }
    if (!id) {
        VP_LOG("client %llu: open of unknown terminal \"%s\"\n", (unsigned long long)c->id,
               serial.c_str());
        conn_answer(c, h, VP_STATUS_NOT_FOUND, nullptr, 0);
        return;
    }
    c->opened.insert(id);
    uint8_t remote[8];
    wym_put_be64(remote, (uint64_t)id);
    conn_answer(c, h, 0, remote, sizeof remote);
}

/* A request for the terminal that the client opened under this sid. */
void client_relay(vp_conn_t* c, const vp_header_t* h, const uint8_t* frame)
{
    vp_instance_t* vp = c->vp;
    int id = h->sid <= (uint64_t)INT32_MAX ? (int)h->sid : 0;
    int r = VEK_PROXY_ERR_DEVICE;
    if (id && c->opened.count(id)) {
        std::lock_guard<std::mutex> guard(vp->lock);
        vp_terminal_t* t = vp_terminal_by_id_locked(vp, id);
        if (t) {
            r = vp_terminal_forward_locked(t, c->id, frame, h);
        }
    }
    if (r == 0 && h->svr_code != WYM_CMD_REQUEST_CANCEL) {
        c->in_terminal++;
    }
    if (r == 0 || h->svr_code == WYM_CMD_REQUEST_CANCEL) {
        return; /* cancels are never answered */
    }
    if (r == VEK_PROXY_ERR_DEVICE) {
        VP_LOG("client %llu: request %llu for terminal %llu that it has not opened\n",
               (unsigned long long)c->id, (unsigned long long)h->req_id,
               (unsigned long long)h->sid);
    }
    conn_answer(c, h, (uint32_t)r, nullptr, 0);
}

/* One whole socket frame from a client; non-zero closes the client. */
int on_client_frame(void* arg, const uint8_t* frame, size_t len)
{
    auto* c = static_cast<vp_conn_t*>(arg);
    vp_header_t h;
    if (len < VP_SOCKET_MIN || vp_header_read(frame, len, &h) != 0 ||
        (size_t)VP_HEADER_LEN + h.body_len + 4 > len) {
        VP_LOG("client %llu: malformed frame of %zu bytes: closed\n", (unsigned long long)c->id,
               len);
        conn_close(c);
        return 1;
    }
    if (h.type != WYM_TYPE_REQ) {
        VP_LOG("client %llu: frame of type %d dropped\n", (unsigned long long)c->id, h.type);
        return 0;
    }
    switch (h.svr_code) {
    case WYM_CMD_PROXY_ENUM:
        control_enum(c, &h);
        break;
    case WYM_CMD_PROXY_OPEN:
        control_open(c, &h, frame + VP_HEADER_LEN);
        break;
    default:
        if (!WYM_CMD_FROM_SDK(h.svr_code)) {
            /* The tray's commands come from the tray side alone. */
            VP_LOG("client %llu: command 0x%08X is not the SDK's: dropped\n",
                   (unsigned long long)c->id, (unsigned)h.svr_code);
            break;
        }
        client_relay(c, &h, frame);
        break;
    }
    return c->closing ? 1 : 0;
}

void on_alloc(uv_handle_t* handle, size_t, uv_buf_t* buf)
{
    auto* c = static_cast<vp_conn_t*>(handle->data);
    /* One read at a time on this thread: the buffer is used up before the
     * next allocation. */
    *buf = uv_buf_init(c->vp->read_buf, sizeof c->vp->read_buf);
}

void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf)
{
    auto* c = static_cast<vp_conn_t*>(stream->data);
    if (nread < 0) {
        if (nread != UV_EOF) {
            VP_LOG("client %llu: read failed: %s\n", (unsigned long long)c->id,
                   uv_strerror((int)nread));
        }
        conn_close(c);
        return;
    }
    if (nread == 0 || c->closing) {
        return;
    }
    int r = vp_stream_feed(&c->input, reinterpret_cast<const uint8_t*>(buf->base), (size_t)nread,
                           on_client_frame, c);
    if (r == VP_STREAM_TOO_LONG) {
        VP_LOG("client %llu: frame above %u bytes announced: closed\n", (unsigned long long)c->id,
               VP_FRAME_MAX);
        conn_close(c);
    }
    if (c->closing) {
        return;
    }
    vp_instance_t* vp = c->vp;
    if (!c->input.in_frame && c->input.frame.capacity() > VP_PARTIAL_SMALL) {
        vp_bytes().swap(c->input.frame); /* a big frame is not kept for good */
    }
    size_t held = c->input.frame.capacity();
    vp->partial_held += held;
    vp->partial_held -= c->held;
    bool shrunk = held < c->held;
    c->held = held;
    if (shrunk) {
        conns_update(vp);
    } else {
        conn_update(c);
    }
}

/* Same user or root: the socket's mode keeps others out, this makes sure. */
bool peer_allowed(uv_pipe_t* pipe)
{
    uv_os_fd_t fd;
    if (uv_fileno(reinterpret_cast<uv_handle_t*>(pipe), &fd) != 0) {
        return false;
    }
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return false;
    }
    return cred.uid == geteuid() || cred.uid == 0;
}

void on_connection(uv_stream_t* server, int status)
{
    auto* vp = static_cast<vp_instance_t*>(server->data);
    if (status < 0) {
        VP_LOG("accept failed: %s\n", uv_strerror(status));
        return;
    }
    auto* c = new vp_conn_t();
    c->vp = vp;
    c->pipe.data = c;
    vp_stream_init(&c->input, VP_FRAME_MAX, false);
    uv_pipe_init(&vp->loop, &c->pipe, 0);
    if (uv_accept(server, reinterpret_cast<uv_stream_t*>(&c->pipe)) != 0 ||
        !peer_allowed(&c->pipe) || vp->conns.size() >= VP_CLIENTS_MAX) {
        VP_LOG("client refused\n");
        c->closing = true;
        uv_close(reinterpret_cast<uv_handle_t*>(&c->pipe), on_conn_closed);
        return;
    }
    c->id = vp->next_conn++;
    vp->conns[c->id] = c;
    c->reading = true;
    uv_read_start(reinterpret_cast<uv_stream_t*>(&c->pipe), on_alloc, on_read);
}

void on_handle_closed(uv_handle_t*) {}

void service_shutdown(vp_instance_t* vp)
{
    while (!vp->conns.empty()) {
        conn_close(vp->conns.begin()->second);
    }
    if (vp->server_ready && !uv_is_closing(reinterpret_cast<uv_handle_t*>(&vp->server))) {
        uv_close(reinterpret_cast<uv_handle_t*>(&vp->server), on_handle_closed);
    }
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&vp->wake))) {
        uv_close(reinterpret_cast<uv_handle_t*>(&vp->wake), on_handle_closed);
    }
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&vp->paused_check))) {
        uv_close(reinterpret_cast<uv_handle_t*>(&vp->paused_check), on_handle_closed);
    }
}

void on_wake(uv_async_t* async)
{
    auto* vp = static_cast<vp_instance_t*>(async->data);
    std::deque<vp_event_t> events;
    {
        std::lock_guard<std::mutex> guard(vp->queue_lock);
        if (vp->stopping) {
            /* What is left is freed by free. */
            service_shutdown(vp);
            return;
        }
        events.swap(vp->events);
    }
    for (vp_event_t& ev : events) {
        switch (ev.kind) {
        case VP_EVENT_DATA:
            vp_terminal_input(ev.term, ev.data.data(), ev.data.size());
            break;
        case VP_EVENT_REMOVED:
            vp_terminal_gone(ev.term);
            break;
        case VP_EVENT_ARRIVED:
            vp_terminal_arrived(vp, ev.path.c_str());
            break;
        }
    }
}

void service_main(void* arg)
{
    auto* vp = static_cast<vp_instance_t*>(arg);
    vek_block_signals();
    uv_run(&vp->loop, UV_RUN_DEFAULT);
}

/* A socket file left by a service that is gone is taken over; anything
 * else at the path (a live service, another user's file) is left alone. */
int socket_path_free(const char* path)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        return errno == ENOENT ? 0 : -1;
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid()) {
        VP_LOG("%s exists and is not a socket of this user\n", path);
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    int r = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    int err = errno;
    close(fd);
    if (r == 0) {
        VP_LOG("%s is served by another process\n", path);
        return -1;
    }
    if (err != ECONNREFUSED) {
        VP_LOG("%s: %s\n", path, strerror(err));
        return -1;
    }
    VP_LOG("%s: left by a service that is gone, taken over\n", path);
    return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
}

} // namespace

bool vp_post_locked(vp_instance_t* vp, vp_event_t&& ev)
{
    if (!vp->accepting) {
        return false;
    }
    vp->events.push_back(std::move(ev));
    uv_async_send(&vp->wake);
    return true;
}

bool vp_post(vp_instance_t* vp, vp_event_t&& ev)
{
    std::lock_guard<std::mutex> guard(vp->queue_lock);
    return vp_post_locked(vp, std::move(ev));
}

int vp_service_prepare(vp_instance_t* vp, const char* path)
{
    if (uv_loop_init(&vp->loop) != 0) {
        return -1;
    }
    vp->loop_ready = true;
    if (uv_async_init(&vp->loop, &vp->wake, on_wake) != 0) {
        uv_loop_close(&vp->loop);
        vp->loop_ready = false;
        return -1;
    }
    vp->wake.data = vp;
    uv_timer_init(&vp->loop, &vp->paused_check);
    vp->paused_check.data = vp;
    {
        std::lock_guard<std::mutex> guard(vp->queue_lock);
        vp->accepting = true;
    }

    struct sockaddr_un addr;
    if (!path || !path[0] || strlen(path) >= sizeof addr.sun_path) {
        VP_LOG("socket path \"%s\" unusable\n", path ? path : "");
        return -1;
    }
    vp->pipe_path = path;
    if (socket_path_free(path) != 0) {
        return -1;
    }
    uv_pipe_init(&vp->loop, &vp->server, 0);
    vp->server.data = vp;
    vp->server_ready = true;
    int r = uv_pipe_bind(&vp->server, path);
    if (r != 0) {
        VP_LOG("bind %s: %s\n", path, uv_strerror(r));
        return -1;
    }
    struct stat st;
    if (lstat(path, &st) == 0) {
        vp->pipe_dev = st.st_dev;
        vp->pipe_ino = st.st_ino;
        vp->pipe_bound = true;
    }
    /* Before listening, so that no other user ever gets in. */
    if (chmod(path, S_IRUSR | S_IWUSR) != 0) {
        VP_LOG("chmod %s: %s\n", path, strerror(errno));
        return -1;
    }
    r = uv_listen(reinterpret_cast<uv_stream_t*>(&vp->server), 16, on_connection);
    if (r != 0) {
        VP_LOG("listen %s: %s\n", path, uv_strerror(r));
        return -1;
    }
    return 0;
}

int vp_service_start(vp_instance_t* vp)
{
    if (uv_thread_create(&vp->thread, service_main, vp) != 0) {
        return -1;
    }
    vp->thread_started = true;
    return 0;
}

void vp_service_stop(vp_instance_t* vp)
{
    if (!vp->loop_ready) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(vp->queue_lock);
        vp->accepting = false;
        vp->stopping = true;
        uv_async_send(&vp->wake);
    }
    if (vp->thread_started) {
        uv_thread_join(&vp->thread);
        vp->thread_started = false;
    } else {
        service_shutdown(vp);
        uv_run(&vp->loop, UV_RUN_DEFAULT);
    }
    uv_loop_close(&vp->loop);
    vp->loop_ready = false;
    /* Only the socket file this service made: another may have taken the
     * path over since. */
    struct stat st;
    if (vp->pipe_bound && lstat(vp->pipe_path.c_str(), &st) == 0 && st.st_dev == vp->pipe_dev &&
        st.st_ino == vp->pipe_ino) {
        unlink(vp->pipe_path.c_str());
    }
    vp->pipe_bound = false;
}

void vp_service_deliver(vp_instance_t* vp, uint64_t origin, const vp_header_t* h,
                        const uint8_t* body)
{
    auto it = vp->conns.find(origin);
    if (it == vp->conns.end()) {
        return;
    }
    vp_conn_t* c = it->second;
    if (h->type == WYM_TYPE_RSP && c->in_terminal > 0) {
        c->in_terminal--;
    }
    vp_bytes out;
    vp_socket_frame(out, h, body, h->body_len);
    conn_write(c, std::move(out));
}

void vp_service_drop_terminal(vp_instance_t* vp, int id)
{
    std::vector<vp_conn_t*> drop;
    for (auto& it : vp->conns) {
        if (it.second->opened.count(id)) {
            drop.push_back(it.second);
        }
    }
    for (vp_conn_t* c : drop) {
        VP_LOG("client %llu closed: its terminal %d is gone\n", (unsigned long long)c->id, id);
        conn_close(c);
    }
}

void vp_tray_data(vp_instance_t* vp, int id, const vp_header_t* h, const uint8_t* body)
{
    vek_worker_t* w = vp->worker;
    if (!w || !w->execute_cb) {
        return;
    }
    vp_bytes out(2 + 4 + VP_HEADER_LEN + h->body_len);
    wym_put_be16(out.data(), VEK_PROXY_SERVICE_KEY);
    wym_put_be32(out.data() + 2, VP_HEADER_LEN + h->body_len);
    vp_header_write(out.data() + 6, h);
    if (h->body_len) {
        memcpy(out.data() + 6 + VP_HEADER_LEN, body, h->body_len);
    }
    w->execute_cb(w, id, out.data(), (int)out.size());
}

void vp_tray_removed(vp_instance_t* vp, const vek_proxy_device_info_t* info)
{
    if (vp->worker && vp->worker->bridge_disconnected_cb) {
        vp->worker->bridge_disconnected_cb(vp->worker, (uint32_t)info->id);
    }
    if (vp->ctx->device_change_cb) {
        vp->ctx->device_change_cb(vp->ctx, info->serial_number, VEK_PROXY_REMOVED);
    }
}

void vp_tray_arrived(vp_instance_t* vp, const vek_proxy_device_info_t* info)
{
    if (vp->ctx->device_change_cb) {
        vp->ctx->device_change_cb(vp->ctx, info->serial_number, VEK_PROXY_ARRIVED);
    }
}
