/* Hotplug monitor: kernel uevents on a netlink socket, watched by the host
 * loop; removals mark the open device and call its remove_cb, arrivals are
 * announced half a second later from the worker pool. */
#include "vek_internal.h"

#include <errno.h>
#include <linux/netlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace {

// One announced arrival. It carries its own copy of the path because the caller's array is gone by
// the time the wait ends.
struct async_worker_t {
    uv_work_t req;
    char path[256];
    int wait_time_ms;
    vek_handle_t* handle;
};

// Runs on a pool thread, which the sleep occupies for the whole wait. Arrivals thus reach
// device_change_cb on another thread than removals, and the instance must outlive the job.
void on_msg_async_exec(uv_work_t* req)
{
    auto* job = static_cast<async_worker_t*>(req->data);
    uv_sleep((unsigned)job->wait_time_ms);
    vek_ctx_t* ctx = job->handle->ctx;
    if (ctx->device_change_cb) {
        ctx->device_change_cb(ctx, job->path, CONNECT);
    }
}

// Called on the loop thread once the job is over. The request is a member of the job, so this one
// free releases both.
void worker_exec_finish(uv_work_t* req, int)
{
    free(req->data);
}

void on_uevent_add(vek_handle_t* h, const char* path)
{
    if (!h->ctx->device_change_cb) {
        return;
    }
    auto* job = static_cast<async_worker_t*>(calloc(1, sizeof(async_worker_t)));
    if (!job) {
        printf("worker malloc error,size-->%zd\n", sizeof(async_worker_t));
        return;
    }
    job->handle = h;
    job->wait_time_ms = 500;
    snprintf(job->path, sizeof job->path, "%s", path);
    job->req.data = job;
    if (uv_queue_work(h->loop_ctx, &job->req, on_msg_async_exec, worker_exec_finish) != 0) {
        // A request that was not queued never reaches worker_exec_finish, so the job is released
        // here.
        free(job);
    }
}

void on_uevent_remove(vek_handle_t* h, const char* path)
{
    /* Waits for the mutex: a removal notice must not be lost. */
    vek_device_t* dev;
    {
        std::lock_guard<std::mutex> guard(h->lock);
        dev = dev_item_find(h, path);
        if (dev) {
            // The reference is taken under the mutex, so a close running at the same time cannot
            // free the device before the notice below.
            vek_device_ref(dev);
        }
        /* An open of this path that has not listed its device yet fails. */
        for (vek_opening_t* o = h->opening; o && !dev; o = o->next) {
            if (strcmp(o->path, path) == 0) {
                o->removed = true;
            }
        }
    }
    if (dev) {
        // Made with the mutex released, as std::mutex is not recursive and this path leads into a
        // user callback.
        vek_device_notify_removed(h, dev);
        vek_device_unref(dev);
    } else {
        printf("not found dev ,path -->>%s\n", path);
    }
    if (h->ctx->device_change_cb) {
        // Reported for each matching removal, whether or not the path was open, and after the
        // device's own notice.
        h->ctx->device_change_cb(h->ctx, path, DISCONNECT);
    }
}

} // namespace

int _netlink_init(vek_handle_t* h)
{
    // Non-blocking, so a wake-up with nothing to read returns EAGAIN and does not stall the host
    // loop.
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        VEK_LOG(&h->log, "error getting socket, exit\n");
        return -1;
    }
    // Asks for 131072 bytes, room for a burst of events to wait while the loop is busy with
    // callbacks.
    int size = 0x20000;
    socklen_t optlen = sizeof size;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0 ||
        getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &optlen) < 0) {
        VEK_LOG(&h->log, "error setting receive buffer size for socket, exit\n");
        close(fd);
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    struct sockaddr_nl addr;
    memset(&addr, 0, sizeof addr);
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = 0;
    // Group 1 is the multicast group on which the kernel sends its uevents; nl_pid 0 lets the
    // kernel choose this socket's port.
    addr.nl_groups = 1;
    int r = bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr);
    if (r < 0) {
        // Saved first, because the logging call may change errno.
        int err = errno;
        VEK_LOG(&h->log, "bind failed sock-->%d, exit retval -->>%d:%d:%s \n", fd, r, err,
                strerror(err));
        close(fd);
        return -1;
    }
    return fd;
}

int vek_netlink_watch(vek_handle_t* h)
{
    h->netlink_poll.data = h;
    int r = uv_poll_init(h->loop_ctx, &h->netlink_poll, h->netlink_fd);
    if (r == 0) {
        r = uv_poll_start(&h->netlink_poll, UV_READABLE, on_netlink_ready);
        if (r != 0) {
            // After a successful init the loop knows the handle, so it has to be closed through
            // libuv; its memory must stay until the loop has processed the close.
            uv_close(reinterpret_cast<uv_handle_t*>(&h->netlink_poll), nullptr);
        }
    }
    if (r != 0) {
        VEK_LOG(&h->log, "uv_poll_init error,ret-->>%d:%s\n", r, uv_strerror(r));
        close(h->netlink_fd);
        h->netlink_fd = -1;
        return VEK_ERR_OTHER;
    }
    return VEK_OK;
}

// Reads one message per call. The poll is level-triggered, so libuv calls again while more are
// waiting.
void on_netlink_ready(uv_poll_t* poll, int status, int events)
{
    auto* h = static_cast<vek_handle_t*>(poll->data);
    if (!h) {
        printf("on_netlink_ready  handle is null\n");
        return;
    }
    memset(h->netlink_buf, 0, sizeof h->netlink_buf);
    struct sockaddr_nl sender;
    memset(&sender, 0, sizeof sender);
    // The last byte is held back from the read and was zeroed above, so even a message that fills
    // all 1535 bytes ends in a NUL.
    struct iovec iov = {h->netlink_buf, sizeof h->netlink_buf - 1};
    char control[CMSG_SPACE(sizeof(struct ucred))];
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_name = &sender;
    msg.msg_namelen = sizeof sender;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(h->netlink_fd, &msg, 0);
    if (n < 0) {
        if (errno != EINTR && errno != EAGAIN) {
            printf("error receiving message.\n");
        }
        return;
    }
    // The kernel sends from port 0; messages from other processes carry a nonzero port and are not
    // taken as hotplug events.
    if (sender.nl_pid != 0) {
        VEK_LOG(&h->log, "uevent from port %u ignored\n", sender.nl_pid);
        return;
    }
    // Zeroed heap memory, released by the deleter on every return below.
    std::unique_ptr<uevent_t, decltype(&free)> ev(
        static_cast<uevent_t*>(calloc(1, sizeof(uevent_t))), free);
    if (!ev) {
        VEK_LOG(&h->log, "lost uevent, oom\n");
        return;
    }
    if (vek_uevent_parse(ev.get(), h->netlink_buf, (size_t)n, &h->log) != 0) {
        return;
    }
    char path[256];
    // path is filled only for an add or a remove, so the default branch must not read it.
    switch (vek_uevent_filter(ev.get(), h->vid, h->pid, path)) {
    case VEK_UEVENT_ADD:
        on_uevent_add(h, path);
        break;
    case VEK_UEVENT_REMOVE:
        on_uevent_remove(h, path);
        break;
    default:
        break;
    }
}
