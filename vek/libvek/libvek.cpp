/* The library instance: exported functions, the host thread with its event
 * loop, the queue of received chunks and the device list. */
#include "vek_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <new>

// Runs a library instance around a libuv loop on a host thread. Received chunks are copied into a
// locked queue, a wake-up makes the loop drain it, and the parsed frames go to the device's
// message callback. The instance mutex guards the device list, that queue, the pending command
// bits and the record of which device is inside a callback. Senders look their device up in the
// same list and hold a reference while they queue data. Closing unlists a device, waits for its
// running callback and then tears it down; vek_free does this for the listed devices before it
// stops the thread.
int64_t vek_now_usec(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (int64_t)tv.tv_sec * 1000000 + tv.tv_usec;
}

/* ---- device list ----------------------------------------------------- */

void dev_item_add(vek_handle_t* h, vek_device_t* dev)
{
    // The links are cleared first because a null next marks the tail. New devices go to the end,
    // so the list keeps the order in which they were added.
    dev->next = nullptr;
    dev->pre = nullptr;
    if (!h->dev) {
        h->dev = dev;
        return;
    }
    vek_device_t* last = h->dev;
    while (last->next) {
        last = last->next;
    }
    last->next = dev;
    dev->pre = last;
}

// Matches by pointer, so a device that is not listed leaves the list unchanged. With A, B, C
// listed, removing B links A and C to each other, and removing A makes B the head.
void dev_item_del(vek_handle_t* h, vek_device_t* dev)
{
    for (vek_device_t* d = h->dev; d; d = d->next) {
        if (d != dev) {
            continue;
        }
        if (d->pre) {
            d->pre->next = d->next;
        } else {
            h->dev = d->next;
        }
        if (d->next) {
            d->next->pre = d->pre;
        }
        d->next = d->pre = nullptr;
        return;
    }
}

vek_device_t* dev_item_find(vek_handle_t* h, const char* path)
{
    for (vek_device_t* d = h->dev; d; d = d->next) {
        if (strcmp(d->path, path) == 0) {
            return d;
        }
        printf("d->path -->>%s path-->%p\n", d->path, (const void*)path);
    }
    return nullptr;
}

// Queued chunks carry this id instead of a pointer, so a chunk that outlives its device finds null
// here. The walk takes no lock itself; on_host_async holds the instance mutex around it.
vek_device_t* dev_item_find_for_id(vek_handle_t* h, int dev_id)
{
    for (vek_device_t* d = h->dev; d; d = d->next) {
        if (d->dev_id == dev_id) {
            return d;
        }
    }
    return nullptr;
}

/* ---- receive queue and host thread ----------------------------------- */

int send_message_to_thread(vek_handle_t* h, uint8_t cmd)
{
    if (!h) {
        return VEK_ERR_OTHER;
    }
    {
        std::lock_guard<std::mutex> guard(h->lock);
        // The bits are OR-ed so that a command still waiting is kept. libuv may merge several
        // wake-ups into one, and the host thread then finds all pending bits together.
        h->cmd |= cmd;
    }
    uv_async_send(&h->async);
    return VEK_OK;
}

/* Hands a node to the host thread, behind what waits in its input. */
static void host_input_post(vek_handle_t* h, vek_data_multiple_t* node)
{
    {
        std::lock_guard<std::mutex> guard(h->lock);
        vek_data_list_append(&h->input, node);
        h->cmd |= VEK_CMD_DATA;
    }
    // Sent after the mutex is released, so the woken thread does not have to wait for this one.
    uv_async_send(&h->async);
}

// Copies the bytes, so the caller may reuse its buffer on return. The node then belongs to the
// input queue and is released by on_host_async, or by vek_free if the host thread never gets to
// it. The failure paths release what was allocated so far.
int on_device_ready(vek_handle_t* h, int dev_id, const uint8_t* bytes, int len)
{
    if (!h) {
        printf("handle is NULL or ctx->user_data1 is NULL\n");
        return VEK_ERR_DEVICE;
    }
    auto* node = static_cast<vek_data_multiple_t*>(calloc(1, sizeof(vek_data_multiple_t)));
    if (!node) {
        if (vek_thread_may_log()) {
            VEK_LOG(&h->log, "malloc error,size-->%d\n", (int)sizeof(vek_data_multiple_t));
        }
        return VEK_ERR_OTHER;
    }
    node->dev_id = dev_id;
    node->data = on_data_create(h, len);
    if (!node->data) {
        if (vek_thread_may_log()) {
            VEK_LOG(&h->log, "on_output_create error,size-->%d\n", len);
        }
        free(node);
        return VEK_ERR_OTHER;
    }
    memcpy(node->data->buf, bytes, (size_t)len);
    if (h->hooks.chunk_arrived) {
        h->hooks.chunk_arrived(h);
    }
    /* The producer waits for the mutex: a dropped chunk would garble the
     * device's stream. The host thread holds it only for pointer moves. */
    host_input_post(h, node);
    return VEK_QUEUED;
}

/* The host thread enters a callback of dev, unless dev is closing: close
 * waits until the callback has ended. */
static bool callback_begin(vek_handle_t* h, vek_device_t* dev)
{
    std::lock_guard<std::mutex> guard(h->lock);
    // The test and the mark share one critical section. Either close has set closing first and the
    // callback is refused, or close finds in_callback set and waits.
    if (dev->closing.load()) {
        return false;
    }
    h->in_callback = dev;
    return true;
}

// Clears the mark under the mutex and wakes all waiters, since closers of different devices may
// wait on the same condition; each rechecks its own device.
static void callback_end(vek_handle_t* h)
{
    {
        std::lock_guard<std::mutex> guard(h->lock);
        h->in_callback = nullptr;
    }
    h->callback_done.notify_all();
}

/* Under the instance mutex: returns once no callback of dev runs, unless the
 * caller is the host thread, which then runs dev's last callback itself. */
static void callbacks_wait(vek_handle_t* h, vek_device_t* dev, std::unique_lock<std::mutex>& lk)
{
    // The host thread is the one that clears in_callback, so waiting for itself would never end.
    if (std::this_thread::get_id() == h->host_thread) {
        return;
    }
    // The wait gives up the mutex while it sleeps, which callback_end needs to clear the mark.
    h->callback_done.wait(lk, [h, dev] { return h->in_callback != dev; });
}

/* Under the instance mutex: the listed device p of dev_ctx, or null when it
 * is not listed (closed or closing); p is only compared. */
static vek_device_t* device_listed(vek_handle_t* h, const void* p, const vek_device_ctx_t* dev_ctx)
{
    for (vek_device_t* d = h->dev; d; d = d->next) {
        // Both pointers must agree, so a new device at a reused address does not pass for the old
        // one of another context.
        if (d == p && d->ctx == dev_ctx) {
            return d;
        }
    }
    return nullptr;
}

/* Under the instance mutex: takes dev out of the list; from here on no
 * callback of it starts and nothing of it is logged from a device thread. */
static void device_unlist(vek_handle_t* h, vek_device_t* dev)
{
    dev_item_del(h, dev);
    dev->closing.store(true);
}

// Internal frames are logged and go no further. Other frames are delivered between callback_begin
// and callback_end with the mutex free, so the callback may itself send or close. A frame for a
// closing device, or without a callback, is dropped and still returns VEK_OK.
int on_device_message_ready(vek_device_t* dev, vek_data_t* data)
{
    if (data->flags & VEK_FRAME_INTERNAL) {
        VEK_LOG(&dev->log, "internal cmd len-->%d\n", (int)data->len);
        return VEK_OK;
    }
    if (!dev->ctx || !dev->ctx->message_cb || !callback_begin(dev->handle, dev)) {
        return VEK_OK;
    }
    dev->ctx->message_cb(dev->ctx, data->buf, (int)data->len);
    // The callback may have closed dev, yet dev is still read here; the reference held by
    // on_host_async covers this.
    callback_end(dev->handle);
    return VEK_OK;
}

// fetch_or returns the flags from before, so a second notice sees VEK_DEVICE_NOTIFIED and leaves.
// The bits are set even without a remove_cb, which makes later sends fail as removed. The closing
// test and the in_callback mark happen under one lock, as in callback_begin, which cannot be
// called here because the mutex is already held.
void vek_device_notify_removed(vek_handle_t* h, vek_device_t* dev)
{
    void (*hook)(vek_device_ctx_t*) = nullptr;
    {
        std::lock_guard<std::mutex> guard(h->lock);
        if (dev->closing.load()) {
            return;
        }
        uint8_t before = dev->flags.fetch_or(VEK_DEVICE_REMOVED | VEK_DEVICE_NOTIFIED);
        if ((before & VEK_DEVICE_NOTIFIED) || !dev->ctx || !dev->ctx->remove_cb) {
            return;
        }
        h->in_callback = dev;
        hook = h->hooks.removal_found;
    }
    // Called after the lock is released, with in_callback already set, so a close that starts now
    // waits for remove_cb.
    if (hook) {
        hook(dev->ctx);
    }
    dev->ctx->remove_cb(dev->ctx);
    callback_end(h);
}

// Only the caller that finds VEK_DEVICE_GONE unset goes on. VEK_DEVICE_REMOVED stops new sends at
// once, while the remove callback waits for the host thread to reach the queued node.
void vek_device_gone(vek_device_t* dev)
{
    if (dev->flags.fetch_or(VEK_DEVICE_REMOVED | VEK_DEVICE_GONE) & VEK_DEVICE_GONE) {
        return;
    }
    vek_handle_t* h = dev->handle;
    /* A node without data tells the host thread, behind the device's chunks. */
    auto* node = static_cast<vek_data_multiple_t*>(calloc(1, sizeof(vek_data_multiple_t)));
    if (!node) {
        return;
    }
    node->dev_id = dev->dev_id;
    host_input_post(h, node);
}

static void on_frame_ready(void* arg, vek_data_t* frame)
{
    on_device_message_ready(static_cast<vek_device_t*>(arg), frame);
}

int on_device_message_parse(vek_device_t* dev, vek_device_data_input_t* input, const uint8_t* bytes,
                            int len)
{
    // Whole seconds: 2500000 microseconds become 2.
    uint64_t now = (uint64_t)(vek_now_usec() / 1000000);
    return vek_input_parse(dev->handle, &dev->log, input, bytes, (uint32_t)len, now, on_frame_ready,
                           dev);
}

// Takes the commands and the whole chunk list in one locked step and then works on its private
// list, so producers are held up only briefly. Chunks posted meanwhile bring their own wake-up.
static void on_host_async(uv_async_t* async)
{
    auto* h = static_cast<vek_handle_t*>(async->data);
    uint8_t cmd;
    vek_data_list_t chunks;
    {
        std::lock_guard<std::mutex> guard(h->lock);
        cmd = h->cmd;
        h->cmd = 0;
        chunks = vek_data_list_take(&h->input);
    }
    while (vek_data_multiple_t* node = vek_data_list_pop(&chunks)) {
        vek_device_t* dev;
        {
            std::lock_guard<std::mutex> guard(h->lock);
            dev = dev_item_find_for_id(h, node->dev_id);
            if (dev) {
                // Taken under the mutex that also covers unlisting, so a close cannot free the
                // device between the lookup and its use below.
                vek_device_ref(dev);
            }
        }
        // A node with data is parsed, a node without data is the notice from vek_device_gone, and
        // a node whose device is no longer listed is just released. For the queue chunk, chunk,
        // notice, both chunks are parsed before remove_cb runs.
        if (dev && node->data) {
            on_device_message_parse(dev, &dev->libusb_input, node->data->buf, (int)node->data->len);
        } else if (dev) {
            vek_device_notify_removed(h, dev);
        }
        if (dev) {
            vek_device_unref(dev);
        }
        on_data_destroy(h, node->data);
        free(node);
    }
    // Handled after the chunks taken with it. uv_stop only makes uv_run return; the handles are
    // closed in vek_host_thread_main.
    if (cmd & VEK_CMD_STOP) {
        printf("主线程收到退出请求\n");
        uv_stop(async->loop);
    }
}

static void on_handle_close(uv_handle_t*) {}

// Starts closing each handle still open and runs the loop until their close callbacks are done;
// uv_loop_close would otherwise report the loop as busy. Handles already closing are skipped
// because uv_close must not be called twice on one. No other thread may be running the loop.
void vek_loop_close_all(uv_loop_t* loop)
{
    uv_walk(
        loop,
        [](uv_handle_t* handle, void*) {
            if (uv_is_closing(handle)) {
                return;
            }
            const char* kind;
            switch (handle->type) {
            case UV_ASYNC:
                kind = "async";
                break;
            case UV_CHECK:
                kind = "check";
                break;
            case UV_FS_EVENT:
                kind = "fs_event";
                break;
            case UV_FS_POLL:
                kind = "fs_poll";
                break;
            case UV_IDLE:
                kind = "idle";
                break;
            case UV_POLL:
                kind = "poll";
                break;
            case UV_PREPARE:
                kind = "prepare";
                break;
            case UV_TIMER:
                kind = "timer";
                break;
            case UV_SIGNAL:
                kind = "signal";
                break;
            default:
                kind = "unknown";
                break;
            }
            printf("UNCLOSED HANDLE: %s (ref=%d)\n", kind, uv_has_ref(handle));
            uv_close(handle, on_handle_close);
        },
        nullptr);
    // A non-zero result means that handles are still active, for example when an earlier uv_stop
    // cut the run short, so the loop is run again.
    while (uv_run(loop, UV_RUN_DEFAULT) != 0) {
    }
}

// Records its thread id before the loop starts, so that callbacks_wait can recognise a close made
// from a callback. After the stop it closes the handles and the loop on the thread that ran them.
static void vek_host_thread_main(void* arg)
{
    auto* h = static_cast<vek_handle_t*>(arg);
    vek_block_signals();
    {
        std::lock_guard<std::mutex> guard(h->lock);
        h->host_thread = std::this_thread::get_id();
    }
    int r = uv_run(h->loop_ctx, UV_RUN_DEFAULT);
    // Polling stops before the descriptor is closed, because libuv must not watch a closed one.
    // The -1 keeps vek_handle_delete from closing it again.
    if (h->netlink_fd >= 0) {
        uv_poll_stop(&h->netlink_poll);
        uv_close(reinterpret_cast<uv_handle_t*>(&h->netlink_poll), on_handle_close);
        close(h->netlink_fd);
        h->netlink_fd = -1;
    }
    printf("vek_host_thread_main  exit r-->>%d\n", r);
    uv_close(reinterpret_cast<uv_handle_t*>(&h->async), on_handle_close);
    vek_loop_close_all(h->loop_ctx);
    uv_loop_close(h->loop_ctx);
    // Tells vek_handle_delete that the async handle and the loop are already closed. It is read
    // after the join, so it needs no lock.
    h->loop_stage = 0;
}

/* ---- exported functions ---------------------------------------------- */

/* The one teardown of an instance, from whatever stage vek_init reached;
 * its host thread has ended or never ran. */
static void vek_handle_delete(vek_handle_t* h)
{
    // Stage 2 means loop and async handle exist, stage 1 only the loop, stage 0 neither. If
    // uv_async_init fails the stage is 1; if the thread cannot be created it is 2.
    if (h->loop_stage >= 2) {
        uv_close(reinterpret_cast<uv_handle_t*>(&h->async), on_handle_close);
    }
    if (h->loop_stage >= 1) {
        vek_loop_close_all(h->loop_ctx);
        uv_loop_close(h->loop_ctx);
    }
    // Closed after the loop, which may still have been watching it when the host thread could not
    // be started.
    if (h->netlink_fd >= 0) {
        close(h->netlink_fd);
    }
    vek_data_pool_free(h);
    libusb_context* usb_ctx = h->usb_ctx;
    // The instance was built by placement new in calloc memory, so its destructor is called by
    // hand and free releases the storage. The USB context was read out beforehand and is released
    // last.
    h->~vek_handle_s();
    free(h);
    libusb_exit(usb_ctx);
}

// Builds the instance step by step and stores it in ctx->data1 only once the host thread has been
// created, so a failed call leaves data1 null. A non-null data1 is refused: the context must be
// zeroed before its first use and holds one instance at a time.
int vek_init(vek_ctx_t* ctx)
{
    if (!ctx) {
        printf("ctx is null\n");
        return VEK_ERR_ARGUMENT;
    }
    if (ctx->data1) {
        printf("ctx.data is not null\n");
        return VEK_ERR_ARGUMENT;
    }
    libusb_context* usb_ctx = nullptr;
    int r = libusb_init(&usb_ctx);
    if (r != 0) {
        printf("libusb_init error,ret-->>%d\n", r);
        return VEK_ERR_OTHER;
    }
    void* mem = calloc(1, sizeof(vek_handle_t));
    if (!mem) {
        printf("malloc memory error");
        libusb_exit(usb_ctx);
        return VEK_ERR_OTHER;
    }
    auto* h = new (mem) vek_handle_t{};
    h->usb_ctx = usb_ctx;
    printf("----------%d------usb ctx -->%p handle-->>%p\n", __LINE__, (void*)usb_ctx, (void*)h);
    h->vid = ctx->vid;
    h->pid = ctx->pid;
    // The instance and its log keep this pointer, so the context must stay in place until vek_free
    // returns.
    h->ctx = ctx;
    h->log.level = 5;
    h->log.log_cb = ctx->log_cb;
    h->log.log_dump_cb = ctx->log_dump_cb;
    h->log.ctx = ctx;
    h->g_dev_id = 10000;
    h->device_message_ready = on_device_ready;
    h->data_create_cb = on_data_create;
    h->data_destroy_cb = on_data_destroy;
    h->netlink_fd = _netlink_init(h);
    printf("----------%d------usb ctx -->%p handle-->>%p\n", __LINE__, (void*)usb_ctx, (void*)h);

    /* The loop and its wake-up exist before the host thread runs, so that a
     * wake-up sent at any time after vek_init is neither lost nor early. */
    h->loop_ctx = &h->loop;
    h->async.data = h;
    r = uv_loop_init(h->loop_ctx);
    if (r == 0) {
        h->loop_stage = 1;
        r = uv_async_init(h->loop_ctx, &h->async, on_host_async);
    }
    if (r == 0) {
        h->loop_stage = 2;
        // Without a netlink descriptor the instance still starts, just without this watch. The
        // watch is set up before the thread exists, because libuv handles may not be changed from
        // another thread while the loop runs.
        if (h->netlink_fd >= 0) {
            vek_netlink_watch(h);
        }
        r = uv_thread_create(&h->main_pthread_id, vek_host_thread_main, h);
    }
    if (r != 0) {
        vek_handle_delete(h);
        return VEK_ERR_OTHER;
    }
    ctx->data1 = h;
    printf("----------%d------usb ctx -->%p handle-->>%p\n", __LINE__, (void*)usb_ctx, (void*)h);
    return VEK_OK;
}

// Must be called from outside the host thread, since it joins that thread.
int vek_free(vek_ctx_t* ctx)
{
    if (!ctx) {
        printf("ctx is null\n");
        return VEK_ERR_ARGUMENT;
    }
    auto* h = static_cast<vek_handle_t*>(ctx->data1);
    if (!h) {
        return VEK_ERR_ARGUMENT;
    }
    for (;;) {
        vek_device_t* dev;
        {
            std::unique_lock<std::mutex> lk(h->lock);
            dev = h->dev;
            if (!dev) {
                break;
            }
            // Unlisting makes the next device the head, so the outer loop ends once the list is
            // empty.
            device_unlist(h, dev);
            if (h->hooks.close_begun) {
                lk.unlock();
                h->hooks.close_begun(dev->ctx);
                lk.lock();
            }
            callbacks_wait(h, dev, lk);
        }
        // Read before _device_close, after which dev may no longer be used.
        vek_device_ctx_t* dev_ctx = dev->ctx;
        _device_close(h, dev);
        if (dev_ctx) {
            __atomic_store_n(&dev_ctx->data1, nullptr, __ATOMIC_RELEASE);
        }
    }
    send_message_to_thread(h, VEK_CMD_STOP);
    uv_thread_join(&h->main_pthread_id);
    // The host thread has ended, so no lock is needed. Chunks that came after its last pass are
    // still queued and would leak.
    while (vek_data_multiple_t* node = vek_data_list_pop(&h->input)) {
        on_data_destroy(h, node->data);
        free(node);
    }
    vek_handle_delete(h);
    ctx->data1 = nullptr;
    ctx->data2 = nullptr;
    return VEK_OK;
}

// Returns the number of paths written. A path that does not fit is skipped whole and not counted,
// and the search goes on.
int vek_device_enum(vek_ctx_t* ctx, char* buf, int* size)
{
    auto* h = ctx ? static_cast<vek_handle_t*>(ctx->data1) : nullptr;
    if (!h || !buf || !size) {
        return VEK_ERR_OTHER;
    }
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(h->usb_ctx, &list);
    if (n < 0) {
        return VEK_ERR_OTHER;
    }
    int capacity = *size;
    int used = 0;
    int count = 0;
    for (ssize_t i = 0; i < n; ++i) {
        struct libusb_device_descriptor desc;
        if (libusb_get_device_descriptor(list[i], &desc) != 0) {
            continue;
        }
        // The mask applies to the configured ids: a vid of 0x11209 matches a device with 0x1209.
        if (desc.idVendor != (h->vid & 0xffff) || desc.idProduct != (h->pid & 0xffff)) {
            continue;
        }
        char path[64];
        int len = snprintf(path, sizeof path, "%s/%03d/%03d", "/dev/bus/usb",
                           libusb_get_bus_number(list[i]), libusb_get_device_address(list[i]));
        // len leaves out the NUL, so the comparison keeps a byte for it. The 20 characters of
        // /dev/bus/usb/001/005 need a capacity of 21 in an empty buffer, and used then becomes 21.
        if (used + len >= capacity) {
            continue;
        }
        memcpy(buf + used, path, (size_t)len + 1);
        used += len + 1;
        ++count;
    }
    // The 1 also drops the list's reference on each device.
    libusb_free_device_list(list, 1);
    *size = used;
    return count;
}

// If dev_ctx has an open device, its handle answers and path is ignored. Otherwise the device is
// looked up by path, opened for this query and closed again.
int vek_device_info(vek_ctx_t* ctx, vek_device_ctx_t* dev_ctx, const char* path,
                    vek_device_info_t* info)
{
    auto* h = ctx ? static_cast<vek_handle_t*>(ctx->data1) : nullptr;
    if (!h) {
        return VEK_ERR_NO_INSTANCE;
    }
    if (!info) {
        return VEK_ERR_ARGUMENT;
    }
    vek_device_t* dev = nullptr;
    // Another thread may close the device after this read, so the value counts only once
    // device_listed has found it under the mutex.
    void* open = dev_ctx ? __atomic_load_n(&dev_ctx->data1, __ATOMIC_ACQUIRE) : nullptr;
    if (open) {
        std::lock_guard<std::mutex> guard(h->lock);
        dev = device_listed(h, open, dev_ctx);
        if (dev) {
            // The reference lets the query below run without holding the mutex.
            vek_device_ref(dev);
        }
    }
    if (dev) {
        int r = vek_device_info_fill(dev->dev_handle, info);
        vek_device_unref(dev);
        return r;
    }
    char found[256] = {0};
    libusb_device_handle* dev_handle = nullptr;
    int r = libusb_device_find_(h->usb_ctx, h->vid, h->pid, path, found, &dev_handle);
    if (r != 0) {
        VEK_LOG(&h->log, "libusb_device_find_ [%s] ret-->>%d\n", path ? path : "", r);
        return VEK_ERR_NOT_FOUND;
    }
    r = vek_device_info_fill(dev_handle, info);
    libusb_close(dev_handle);
    return r;
}

int vek_device_open(vek_ctx_t* ctx, vek_device_ctx_t* dev_ctx)
{
    auto* h = ctx ? static_cast<vek_handle_t*>(ctx->data1) : nullptr;
    if (!h) {
        return VEK_ERR_NO_INSTANCE;
    }
    if (!dev_ctx || dev_ctx->data1) {
        return VEK_ERR_DEVICE;
    }
    vek_device_t* dev = nullptr;
    int r = _device_open(h, dev_ctx, libusb_device_find_, &dev);
    if (r != 0) {
        // The code is logged as a positive hex number: -28672 appears as 7000.
        VEK_LOG(&h->log, " _device_open error,ret-->%x\n", (unsigned)(r < 0 ? -r : r));
        return r;
    }
    printf(" %s %d device -->>%p: dev-->> %p\n", __func__, __LINE__, (void*)dev_ctx, (void*)dev);
    return VEK_OK;
}

// The order matters: unlist, so that no new callback or send finds the device; wait for the
// running callback; tear down; clear data1.
int vek_device_close(vek_device_ctx_t* dev_ctx)
{
    void* open = dev_ctx ? __atomic_load_n(&dev_ctx->data1, __ATOMIC_ACQUIRE) : nullptr;
    if (!open) {
        return VEK_ERR_DEVICE;
    }
    auto* h = static_cast<vek_handle_t*>(dev_ctx->data2);
    if (!h) {
        printf("handle is null\n");
        return VEK_ERR_OTHER;
    }
    printf(" %s %d device -->>%p: dev->-->> %p  \n", __func__, __LINE__, (void*)dev_ctx, open);
    std::unique_lock<std::mutex> lk(h->lock);
    /* Only the caller that takes the device out of the list closes it. */
    vek_device_t* dev = device_listed(h, open, dev_ctx);
    if (!dev) {
        return VEK_ERR_DEVICE;
    }
    device_unlist(h, dev);
    if (h->hooks.close_begun) {
        // The hook runs without the mutex. The device is already unlisted, so a second close
        // arriving now gets VEK_ERR_DEVICE.
        lk.unlock();
        h->hooks.close_begun(dev_ctx);
        lk.lock();
    }
    callbacks_wait(h, dev, lk);
    lk.unlock();
    int r = _device_close(h, dev);
    // Cleared last, so vek_device_open refuses this context until the teardown is over.
    __atomic_store_n(&dev_ctx->data1, nullptr, __ATOMIC_RELEASE);
    return r;
}

/* The open device of a sender's context, referenced; null when it is
 * closed or closing. */
static vek_device_t* send_device(vek_handle_t* h, vek_device_ctx_t* dev_ctx, void* open)
{
    // Runs between the sender's read of data1 and the lookup. A close that falls into this gap is
    // noticed because the device is no longer listed.
    if (h->hooks.send_read) {
        h->hooks.send_read(dev_ctx);
    }
    std::lock_guard<std::mutex> guard(h->lock);
    vek_device_t* dev = device_listed(h, open, dev_ctx);
    if (dev) {
        // Taken before the mutex is released, so a close that follows cannot free the device under
        // the sender. The sender must drop it.
        vek_device_ref(dev);
    }
    return dev;
}

static int send_too_long(vek_device_t* dev, size_t len)
{
    // The length is capped to fit %d: 3000000000 is logged as 2147483647.
    VEK_LOG(&dev->log, "data too long,max size-->%d , this len -->%d\n", VEK_MAX_PAYLOAD,
            (int)(len > INT32_MAX ? INT32_MAX : len));
    return VEK_ERR_ARGUMENT;
}

static int send_queue(vek_device_t* dev, vek_data_t* data)
{
    if (dev->handle->hooks.send_referenced) {
        dev->handle->hooks.send_referenced(dev->ctx);
    }
    int r = _device_send(dev, data);
    // A positive result means that the buffer has been handed over. Otherwise it still belongs to
    // this function and is destroyed here.
    if (r > 0) {
        return VEK_OK;
    }
    on_data_destroy(dev->handle, data);
    return r;
}

// The length is checked before the removed flag, so an oversized payload gets VEK_ERR_ARGUMENT
// even on a removed device. The data is copied, so the caller keeps its own buffer.
static int send_bytes(vek_device_t* dev, const uint8_t* data, int len)
{
    if (len > VEK_MAX_PAYLOAD) {
        return send_too_long(dev, (size_t)len);
    }
    if (dev->flags.load() & VEK_DEVICE_REMOVED) {
        return VEK_ERR_REMOVED;
    }
    vek_data_t* buf = on_data_create(dev->handle, len);
    if (!buf) {
        VEK_LOG(&dev->log, "malloc error,size-->%d\n", len);
        return VEK_ERR_NO_MEMORY;
    }
    memcpy(buf->buf, data, (size_t)len);
    return send_queue(dev, buf);
}

/* The open device of a sender's context, referenced, or null with the
 * result for the sender in *r. */
static vek_device_t* send_begin(vek_device_ctx_t* dev_ctx, bool plain_send, int* r)
{
    void* open = dev_ctx ? __atomic_load_n(&dev_ctx->data1, __ATOMIC_ACQUIRE) : nullptr;
    *r = VEK_ERR_DEVICE;
    if (!open) {
        // plain_send only decides whether this message is printed; the result is the same for both
        // kinds of send.
        if (plain_send) {
            printf("dev [%p] is null  or dev->data1 is null\n", (void*)dev_ctx);
        }
        return nullptr;
    }
    auto* h = static_cast<vek_handle_t*>(dev_ctx->data2);
    if (!h) {
        printf("handle is null\n");
        *r = VEK_ERR_OTHER;
        return nullptr;
    }
    return send_device(h, dev_ctx, open);
}

// Holds the reference from send_begin across the whole send and drops it whether the send worked
// or not.
int vek_device_send(vek_device_ctx_t* dev_ctx, const uint8_t* data, int len)
{
    int r;
    vek_device_t* dev = send_begin(dev_ctx, true, &r);
    if (!dev) {
        return r;
    }
    r = send_bytes(dev, data, len);
    vek_device_unref(dev);
    return r;
}

static int send_pieces(vek_device_t* dev, const struct iovec* iov, int count, int total)
{
    /* The pieces are summed here: the buffer is sized from what is really
     * copied, and pieces that exceed the given total are refused. */
    size_t sum = 0;
    for (int i = 0; i < count; ++i) {
        // Comparing with the space left avoids an overflow of sum. With sum at 0xFFFFF0 a piece of
        // 15 bytes still fits and one of 16 does not; sum is then set just past the limit, as a
        // mark for the check below.
        if (iov[i].iov_len > VEK_MAX_PAYLOAD - sum) {
            sum = VEK_MAX_PAYLOAD + 1;
            break;
        }
        sum += iov[i].iov_len;
    }
    if (total > VEK_MAX_PAYLOAD) {
        return send_too_long(dev, (size_t)total);
    }
    if (sum > VEK_MAX_PAYLOAD) {
        return send_too_long(dev, sum);
    }
    // total is an upper bound: pieces of 10 and 20 bytes pass with a total of 40 and are sent as
    // 30 bytes, but are refused with 25. The signed cast makes a negative total fail too, instead
    // of turning into a huge unsigned number.
    if ((long long)sum > total) {
        VEK_LOG(&dev->log, "data longer than its total,total-->%d , this len -->%d\n", total,
                (int)sum);
        return VEK_ERR_ARGUMENT;
    }
    if (dev->flags.load() & VEK_DEVICE_REMOVED) {
        return VEK_ERR_REMOVED_IOVEC;
    }
    vek_data_t* buf = on_data_create(dev->handle, (int)sum);
    if (!buf) {
        VEK_LOG(&dev->log, "malloc error,size-->%d\n", (int)sum);
        return VEK_ERR_NO_MEMORY;
    }
    // Pieces are joined without gaps, so off ends at sum, the size allocated above.
    size_t off = 0;
    for (int i = 0; i < count; ++i) {
        memcpy(buf->buf + off, iov[i].iov_base, iov[i].iov_len);
        off += iov[i].iov_len;
    }
    return send_queue(dev, buf);
}

// Differs from vek_device_send in its result for a removed device, VEK_ERR_REMOVED_IOVEC, and in
// printing nothing when the context is not open.
int vek_device_send_iovec(vek_device_ctx_t* dev_ctx, const struct iovec* iov, int count, int total)
{
    int r;
    vek_device_t* dev = send_begin(dev_ctx, false, &r);
    if (!dev) {
        return r;
    }
    r = send_pieces(dev, iov, count, total);
    vek_device_unref(dev);
    return r;
}

// Sets only the function pointers; the other fields keep what the caller put there.
int vek_interface_create(vek_interface_t* iface)
{
    if (!iface) {
        return VEK_ERR_ARGUMENT;
    }
    iface->vek_init = vek_init;
    iface->vek_free = vek_free;
    iface->vek_device_enum = vek_device_enum;
    iface->vek_device_info = vek_device_info;
    iface->vek_device_open = vek_device_open;
    iface->vek_device_close = vek_device_close;
    iface->vek_device_send = vek_device_send;
    iface->vek_device_send_iovec = vek_device_send_iovec;
    return VEK_OK;
}
