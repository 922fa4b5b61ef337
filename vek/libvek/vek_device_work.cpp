/* Open devices: finding and opening a terminal, its device thread with the
 * bulk transfers, and the send path. */
#include "vek_internal.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

// Finds a USB terminal by vendor, product and optional path, claims it, and gives it a thread that
// serves both libusb events and a small libuv loop. Received chunks go from the read completion to
// on_device_ready, and the same transfer is then submitted again. Frames to send go from
// _device_send into a queue, and the writer packs them into one bulk OUT transfer at a time.
// xfer_lock guards the running and in-flight state of the transfers, while dev->lock guards the
// send queue. Closing posts a stop, joins the thread and drops a reference; the last reference
// frees the device.
#define VEK_DEVICE_ROOT "/dev/bus/usb"
// Longest single wait for USB events in the device thread's main loop, so its libuv loop is polled
// about ten times a second even if no wake-up arrives.
#define VEK_EVENT_WAIT_MS 100
/* Guard on waiting for cancelled transfers at teardown. */
#define VEK_TEARDOWN_WAIT_MS 10000

static void form_path(libusb_device* d, char path[256])
{
    snprintf(path, 256, "%s/%03d/%03d", VEK_DEVICE_ROOT, libusb_get_bus_number(d),
             libusb_get_device_address(d));
}

int libusb_device_find_(libusb_context* usb_ctx, uint32_t vid, uint32_t pid, const char* path,
                        char found[256], libusb_device_handle** handle)
{
    bool any = !path || !*path;
    if (any) {
        printf("device_path is null or is empyt\n");
    }
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(usb_ctx, &list);
    if (n < 0) {
        return VEK_ERR_NOT_FOUND;
    }
    int result = VEK_ERR_NOT_FOUND;
    for (ssize_t i = 0; i < n && result != 0; ++i) {
        struct libusb_device_descriptor desc;
        int r = libusb_get_device_descriptor(list[i], &desc);
        if (r != 0) {
            printf("libusb_open  vid:pid -->[%d:%d] ret -->>%d:%s\n", vid, pid, r,
                   libusb_error_name(r));
            continue;
        }
        if (desc.idVendor != (vid & 0xffff) || desc.idProduct != (pid & 0xffff)) {
            continue;
        }
        libusb_device_handle* dh = nullptr;
        r = libusb_open(list[i], &dh);
        if (r != 0) {
            printf("libusb_open  i-->>[%d] vid:pid -->[%d:%d] ret -->>%d:%s\n", (int)i, vid, pid, r,
                   libusb_error_name(r));
            printf("libusb_open [线程:%lu] i-->>[%d] vid:pid-->[%d:%d] Serial:%s\n",
                   (unsigned long)xlog_thread_id(), (int)i, vid, pid, "");
            continue;
        }
        char formed[256];
        form_path(list[i], formed);
        if (!any) {
            printf("device_path -->>%s:%s\n", path, formed);
        }
        if (any || strcmp(path, formed) == 0) {
            printf(" [%s]  found device\n", formed);
            memcpy(found, formed, 256);
            *handle = dh;
            result = VEK_OK;
        } else {
            libusb_close(dh);
        }
    }
    libusb_free_device_list(list, 1);
    return result;
}

int on_libusb_active(vek_handle_t* h, libusb_device_handle* dh)
{
    int config = 0;
    int r = libusb_get_configuration(dh, &config);
    if (r != 0) {
        VEK_LOG(&h->log, "***Error in libusb_get_configuration ret-->%d:%s\n", r,
                libusb_error_name(r));
        return VEK_ERR_OTHER;
    }
    if (config != 1) {
        r = libusb_set_configuration(dh, 1);
        if (r != 0) {
            VEK_LOG(&h->log, "Error in libusb_set_configuration ret-->>%d:%s\n", r,
                    libusb_error_name(r));
            return VEK_ERR_OTHER;
        }
    }
    if (libusb_kernel_driver_active(dh, 0) == 1) {
        r = libusb_detach_kernel_driver(dh, 0);
        if (r != 0) {
            VEK_LOG(&h->log, "Couldn't detach kernel driver! ret-->>%d:%s\n", r,
                    libusb_error_name(r));
            return VEK_ERR_OTHER;
        }
    }
    r = libusb_claim_interface(dh, 0);
    if (r != 0) {
        VEK_LOG(&h->log, "Cannot Claim Interface! ret-->>%d:%s\n", r, libusb_error_name(r));
        return VEK_ERR_OTHER;
    }
    return VEK_OK;
}

/* ---- references and release ------------------------------------------ */

void vek_device_ref(vek_device_t* dev)
{
    dev->refs.fetch_add(1, std::memory_order_relaxed);
}

/* Frees what the device still holds; its thread has ended and none of its
 * transfers is in flight. */
static void device_release(vek_device_t* dev)
{
    vek_handle_t* h = dev->handle;
    if (dev->dev_handle) {
        if (dev->claimed) {
            libusb_release_interface(dev->dev_handle, 0);
        }
        libusb_close(dev->dev_handle);
    }
    vek_device_data_input_t* in = &dev->libusb_input;
    bool idle = !dev->in_active && !dev->out_active;
    /* A transfer that never completed must not be freed under libusb. */
    if (idle) {
        libusb_free_transfer(in->transfer);
        free(in->transfer_buf);
        if (dev->libusb_output) {
            libusb_free_transfer(dev->libusb_output->transfer);
        }
        vek_output_free(h, dev->libusb_output);
    }
    vek_input_reset(h, in);
    while (vek_data_multiple_t* node = vek_data_list_pop(&dev->output)) {
        on_data_destroy(h, node->data);
        free(node);
    }
    free(dev->loop_ctx);
    dev->~vek_device_s();
    free(dev);
}

void vek_device_unref(vek_device_t* dev)
{
    if (dev->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        device_release(dev);
    }
}

/* ---- transfers ------------------------------------------------------- */

/* The device whose thread this is; null on other threads. */
static thread_local const vek_device_t* t_thread_device = nullptr;

bool vek_thread_may_log(void)
{
    /* The caller of close may hold a lock that its log callback takes. */
    return !(t_thread_device && t_thread_device->closing.load());
}

bool vek_device_may_log(const vek_device_t* dev)
{
    return !dev->closing.load() && vek_thread_may_log();
}

static void on_device_write(vek_device_t* dev);

/* A cancelled transfer of a device that is stopping is the stop's own doing. */
static bool stop_cancelled(vek_device_t* dev, const struct libusb_transfer* transfer)
{
    if (transfer->status != LIBUSB_TRANSFER_CANCELLED) {
        return false;
    }
    std::lock_guard<std::mutex> guard(dev->xfer_lock);
    return !dev->running;
}

/* A device that has left the bus is marked removed; its remove_cb comes
 * with the kernel's notice, which the host thread reads in order with the
 * arrivals. One that stays but cannot receive is ended here. */
static void device_ended(vek_device_t* dev, bool removed)
{
    if (removed) {
        dev->flags.fetch_or(VEK_DEVICE_REMOVED);
    } else {
        vek_device_gone(dev);
    }
}

/* Under the transfer lock: submits the receive transfer; the failure is
 * logged and returned. */
static int submit_in_locked(vek_device_t* dev, struct libusb_transfer* transfer)
{
    int r = libusb_submit_transfer(transfer);
    if (r != 0) {
        VEK_DEV_LOG(dev, " failed endpoint-->>%x,transferred -->>[%d] ret-->>%d:%s\n", dev->usb_in,
                    0, r, libusb_error_name(r));
    }
    return r;
}

static void on_device_read_finish(struct libusb_transfer* transfer)
{
    auto* dev = static_cast<vek_device_t*>(transfer->user_data);
    bool gone = false;
    if (transfer->status == LIBUSB_TRANSFER_COMPLETED) {
        if (transfer->actual_length > 0) {
            on_device_ready(dev->handle, dev->dev_id, transfer->buffer, transfer->actual_length);
        }
    } else if (!stop_cancelled(dev, transfer)) {
        VEK_DEV_LOG(dev, " transfer status %d:%s  actual_length -->>%d \n", transfer->status,
                    libusb_error_name(transfer->status), transfer->actual_length);
        std::lock_guard<std::mutex> guard(dev->xfer_lock);
        /* One retry, after clearing a stall; a second failure in a row ends
         * the device rather than spin on it. */
        gone = transfer->status != LIBUSB_TRANSFER_NO_DEVICE && ++dev->in_failures > 1;
        if (!gone && transfer->status == LIBUSB_TRANSFER_STALL) {
            int r = libusb_clear_halt(dev->dev_handle, dev->usb_in);
            if (r != 0) {
                VEK_DEV_LOG(dev, "libusb_clear_halt ret-->>%d:%s\n", r, libusb_error_name(r));
            }
        }
    }
    std::lock_guard<std::mutex> guard(dev->xfer_lock);
    if (transfer->status == LIBUSB_TRANSFER_COMPLETED) {
        dev->in_failures = 0;
    }
    if (!dev->running) {
        dev->in_active = 0;
        return;
    }
    bool removed =
        transfer->status == LIBUSB_TRANSFER_NO_DEVICE || (dev->flags.load() & VEK_DEVICE_REMOVED);
    if (!gone && !removed) {
        int r = submit_in_locked(dev, transfer);
        if (r == 0) {
            return;
        }
        removed = r == LIBUSB_ERROR_NO_DEVICE;
    }
    dev->in_active = 0;
    device_ended(dev, removed);
}

static void on_device_write_finish(struct libusb_transfer* transfer)
{
    auto* dev = static_cast<vek_device_t*>(transfer->user_data);
    if (transfer->status != LIBUSB_TRANSFER_COMPLETED && !stop_cancelled(dev, transfer)) {
        VEK_DEV_LOG(dev, "on_notify_cb transfer status %d:%s  actual_length -->>%d \n",
                    transfer->status, libusb_error_name(transfer->status), transfer->actual_length);
    }
    std::lock_guard<std::mutex> guard(dev->xfer_lock);
    vek_output_done(dev->libusb_output);
    dev->out_active = 0;
    if (transfer->status == LIBUSB_TRANSFER_NO_DEVICE) {
        device_ended(dev, true);
    }
    if (dev->running && !(dev->flags.load() & VEK_DEVICE_REMOVED)) {
        on_device_write(dev);
    }
}

/* The writer; runs under xfer_lock on whichever thread needs it. */
static void on_device_write(vek_device_t* dev)
{
    vek_handle_t* h = dev->handle;
    vek_device_data_output_t* out = dev->libusb_output;
    vek_output_pack(h, out);
    if (!out->data.head) {
        {
            std::lock_guard<std::mutex> guard(dev->lock);
            out->data = vek_data_list_take(&dev->output);
        }
        vek_output_pack(h, out);
    }
    _vek_device_data_output_t* half = vek_output_begin(out);
    if (!half) {
        return;
    }
    libusb_fill_bulk_transfer(out->transfer, dev->dev_handle, dev->usb_out, half->buf,
                              half->ready_buf_offset, on_device_write_finish, dev, 0);
    int r = libusb_submit_transfer(out->transfer);
    if (r != 0) {
        VEK_DEV_LOG(dev, " failed endpoint-->>%x,transferred -->>[%d] ret-->>%d:%s\n", dev->usb_out,
                    half->ready_buf_offset, r, libusb_error_name(r));
        vek_output_done(out);
        if (r == LIBUSB_ERROR_NO_DEVICE) {
            device_ended(dev, true);
        }
        return;
    }
    dev->out_active = 1;
}

/* ---- device thread --------------------------------------------------- */

static void on_device_async(uv_async_t* async)
{
    auto* dev = static_cast<vek_device_t*>(async->data);
    uint8_t cmd = dev->cmd.exchange(0);
    std::lock_guard<std::mutex> guard(dev->xfer_lock);
    if (cmd & VEK_CMD_STOP) {
        printf("主线程收到退出请求\n");
        dev->running = 0;
        if (dev->in_active) {
            libusb_cancel_transfer(dev->libusb_input.transfer);
        }
        if (dev->out_active) {
            libusb_cancel_transfer(dev->libusb_output->transfer);
        }
        return;
    }
    if ((cmd & VEK_CMD_DATA) && dev->running) {
        on_device_write(dev);
    }
}

static bool device_thread_running(vek_device_t* dev)
{
    std::lock_guard<std::mutex> guard(dev->xfer_lock);
    return dev->running;
}

static bool device_transfers_active(vek_device_t* dev)
{
    std::lock_guard<std::mutex> guard(dev->xfer_lock);
    return dev->in_active || dev->out_active;
}

static void device_handle_events(vek_device_t* dev, int ms)
{
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    libusb_handle_events_timeout_completed(dev->handle->usb_ctx, &tv, &dev->wake);
    __atomic_store_n(&dev->wake, 0, __ATOMIC_RELEASE);
}

static void device_thread_main(void* arg)
{
    auto* dev = static_cast<vek_device_t*>(arg);
    vek_block_signals();
    t_thread_device = dev;

    vek_device_data_input_t* in = &dev->libusb_input;
    in->pkg_len = in->cur_len = 0;
    libusb_fill_bulk_transfer(in->transfer, dev->dev_handle, dev->usb_in, in->transfer_buf,
                              (int)in->transfer_len, on_device_read_finish, dev, 0);
    {
        std::lock_guard<std::mutex> guard(dev->xfer_lock);
        int r = submit_in_locked(dev, in->transfer);
        if (r != 0) {
            device_ended(dev, r == LIBUSB_ERROR_NO_DEVICE);
        }
        dev->in_active = r == 0;
        dev->running = 1;
    }
    /* A stop sent before this point waits in the wake-up handle. */
    const int wait_ms = dev->handle->hooks.event_wait_ms;
    while (device_thread_running(dev)) {
        device_handle_events(dev, wait_ms > 0 ? wait_ms : VEK_EVENT_WAIT_MS);
        dev->event_waits.fetch_add(1, std::memory_order_relaxed);
        uv_run(dev->loop_ctx, UV_RUN_NOWAIT);
    }
    /* Both transfers were cancelled with the stop: wait until their
     * completions, which may run on any device thread, are done. */
    /* Timed by the clock: an event wait may return early. */
    int64_t give_up = vek_now_usec() + (int64_t)VEK_TEARDOWN_WAIT_MS * 1000;
    while (device_transfers_active(dev) && vek_now_usec() < give_up) {
        device_handle_events(dev, 10);
    }
    if (device_transfers_active(dev)) {
        printf("transfers still in flight at close\n");
    }
    {
        std::lock_guard<std::mutex> post(dev->post_lock);
        std::lock_guard<std::mutex> guard(dev->lock);
        dev->accepting = false;
    }
    uv_close(reinterpret_cast<uv_handle_t*>(&dev->async), nullptr);
    vek_loop_close_all(dev->loop_ctx);
    uv_loop_close(dev->loop_ctx);
    printf("子线程退出\n");
}

/* Under post_lock, while the device thread takes commands. */
static void post_command(vek_device_t* dev, uint8_t cmd)
{
    dev->cmd.fetch_or(cmd);
    uv_async_send(&dev->async);
    if (dev->handle->hooks.command_leaves_wait && !(cmd & VEK_CMD_STOP)) {
        return;
    }
    /* End the device thread's event wait at once, whichever thread of the
     * instance is handling events. */
    __atomic_store_n(&dev->wake, 1, __ATOMIC_RELEASE);
    libusb_interrupt_event_handler(dev->handle->usb_ctx);
}

int send_message_to_work(vek_device_t* dev, uint8_t cmd)
{
    if (!dev) {
        return VEK_ERR_OTHER;
    }
    std::lock_guard<std::mutex> guard(dev->post_lock);
    if (dev->accepting) {
        post_command(dev, cmd);
    }
    return VEK_OK;
}

/* ---- open, close, send ----------------------------------------------- */

int _device_open(vek_handle_t* h, vek_device_ctx_t* dev_ctx, vek_device_finder finder,
                 vek_device_t** out)
{
    if (!h) {
        return VEK_ERR_NO_INSTANCE;
    }
    if (!dev_ctx || dev_ctx->data1 || !finder || !out) {
        return VEK_ERR_DEVICE;
    }
    char path[256] = {0};
    libusb_device_handle* dh = nullptr;
    int r = finder(h->usb_ctx, h->vid, h->pid, dev_ctx->device_path, path, &dh);
    if (r != 0) {
        VEK_LOG(&h->log, "find dev error, ret-->>%d\n", r);
        return r;
    }
    /* From here a removal of the path is seen by the open (the device is
     * gone before this point only if its claim fails). */
    vek_opening_t opening{};
    snprintf(opening.path, sizeof opening.path, "%s", path);
    bool taken;
    {
        std::lock_guard<std::mutex> guard(h->lock);
        taken = dev_item_find(h, path) != nullptr;
        if (!taken) {
            opening.next = h->opening;
            h->opening = &opening;
        }
    }
    /* libusb_close waits for event handling, whose completions take the
     * instance mutex: never close under it. */
    if (taken) {
        libusb_close(dh);
        return VEK_ERR_DEVICE;
    }
    struct OpeningGuard {
        vek_handle_t* h;
        vek_opening_t* o;
        ~OpeningGuard()
        {
            std::lock_guard<std::mutex> guard(h->lock);
            for (vek_opening_t** p = &h->opening; *p; p = &(*p)->next) {
                if (*p == o) {
                    *p = o->next;
                    break;
                }
            }
        }
    } opening_guard{h, &opening};
    void* mem = calloc(1, sizeof(vek_device_t));
    if (!mem) {
        VEK_LOG(&h->log, "calloc error,size-->%d\n", (int)sizeof(vek_device_t));
        libusb_close(dh);
        return VEK_ERR_NO_MEMORY;
    }
    auto* dev = new (mem) vek_device_t{};
    dev->refs = 1;
    dev->handle = h;
    dev->dev_handle = dh;
    dev->log = h->log;
    dev->ctx = dev_ctx;
    snprintf(dev->path, sizeof dev->path, "%s", path);
    dev->usb_out = 0x01;
    dev->usb_in = 0x81;
    dev->mtu = VEK_TRANSFER_SIZE;
    vek_device_data_input_t* in = &dev->libusb_input;
    in->transfer_len = VEK_TRANSFER_SIZE;

    dev->libusb_output = vek_output_create();
    if (!dev->libusb_output) {
        VEK_LOG(&h->log, "calloc error,size-->%d\n", 2 * VEK_TRANSFER_SIZE);
        vek_device_unref(dev);
        return VEK_ERR_NO_MEMORY;
    }
    dev->libusb_output->dev = dev;
    dev->libusb_output->transfer = libusb_alloc_transfer(0);
    in->transfer = libusb_alloc_transfer(0);
    if (!dev->libusb_output->transfer || !in->transfer) {
        VEK_LOG(&h->log, "libusb_alloc_transfer error\n");
        vek_device_unref(dev);
        return VEK_ERR_OTHER;
    }
    in->transfer_buf = static_cast<uint8_t*>(malloc(VEK_TRANSFER_SIZE));
    if (!in->transfer_buf) {
        vek_device_unref(dev);
        return VEK_ERR_NO_MEMORY;
    }
    if (on_libusb_active(h, dh) != 0) {
        VEK_LOG(&h->log, "on_libusb_active-->%s\n", libusb_strerror(LIBUSB_ERROR_OTHER));
        vek_device_unref(dev);
        return VEK_ERR_OTHER;
    }
    dev->claimed = true;
    if (h->hooks.open_claimed) {
        h->hooks.open_claimed(dev_ctx);
    }

    dev->loop_ctx = static_cast<uv_loop_t*>(calloc(1, sizeof(uv_loop_t)));
    if (!dev->loop_ctx) {
        VEK_LOG(&h->log, "malloc size-->%d", (int)sizeof(uv_loop_t));
        vek_device_unref(dev);
        return VEK_ERR_NO_MEMORY;
    }
    if (uv_loop_init(dev->loop_ctx) != 0) {
        free(dev->loop_ctx);
        dev->loop_ctx = nullptr;
        vek_device_unref(dev);
        return VEK_ERR_OTHER;
    }
    dev->async.data = dev;
    if (uv_async_init(dev->loop_ctx, &dev->async, on_device_async) != 0) {
        uv_loop_close(dev->loop_ctx);
        vek_device_unref(dev);
        return VEK_ERR_OTHER;
    }
    dev->accepting = true;
    /* Numbered, listed and handed to the caller's context before its thread
     * runs: its first chunk finds it, and a removal notice that finds it can
     * close it through the context. */
    {
        std::lock_guard<std::mutex> guard(h->lock);
        if (opening.removed) {
            VEK_LOG(&h->log, "device removed while opening,path-->>%s\n", path);
            r = VEK_ERR_NOT_FOUND;
        } else if (dev_item_find(h, path)) {
            r = VEK_ERR_DEVICE;
        } else {
            dev->dev_id = (int)h->g_dev_id++;
            dev_item_add(h, dev);
            dev_ctx->data2 = h;
            __atomic_store_n(&dev_ctx->data1, dev, __ATOMIC_RELEASE);
        }
    }
    if (r == 0 && uv_thread_create(&dev->device_pthread_id, device_thread_main, dev) != 0) {
        std::lock_guard<std::mutex> guard(h->lock);
        dev_item_del(h, dev);
        __atomic_store_n(&dev_ctx->data1, nullptr, __ATOMIC_RELEASE);
        r = VEK_ERR_OTHER;
    }
    if (r != 0) {
        uv_close(reinterpret_cast<uv_handle_t*>(&dev->async), nullptr);
        vek_loop_close_all(dev->loop_ctx);
        uv_loop_close(dev->loop_ctx);
        vek_device_unref(dev);
        return r;
    }
    dev->thread_started = true;
    *out = dev;
    return VEK_OK;
}

int _device_close(vek_handle_t* h, vek_device_t* dev)
{
    dev->closing.store(true, std::memory_order_release);
    if (dev->thread_started) {
        send_message_to_work(dev, VEK_CMD_STOP);
        uv_thread_join(&dev->device_pthread_id);
    }
    /* The host thread or the hotplug path may still hold a reference; the
     * last one frees the device. */
    vek_device_unref(dev);
    return VEK_OK;
}

int _device_send(vek_device_t* dev, vek_data_t* data)
{
    if (!dev || !data) {
        printf("dev [%p] or data [%p] is null\n", (void*)dev, (void*)data);
        return VEK_ERR_OTHER;
    }
    vek_frame_header_write(data);
    if (data->len > VEK_FRAME_SHORT_MAX) {
        printf("bag packaget size-->>%d\n", (int)data->len);
    }
    auto* node = static_cast<vek_data_multiple_t*>(calloc(1, sizeof(vek_data_multiple_t)));
    if (!node) {
        VEK_LOG(&dev->log, "malloc error,size-->%d\n", (int)sizeof(vek_data_multiple_t));
        return VEK_ERR_NO_MEMORY;
    }
    node->dev_id = dev->dev_id;
    node->data = data;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!dev->lock.try_lock()) {
            continue;
        }
        /* A device whose thread has ended is closed, whatever its caller saw. */
        bool accepting = dev->accepting;
        if (accepting) {
            vek_data_list_append(&dev->output, node);
        }
        dev->lock.unlock();
        if (!accepting) {
            free(node);
            return VEK_ERR_DEVICE;
        }
        /* Posted outside the queue's mutex, which other senders only try. A
         * thread that ended meanwhile releases the frame with the device. */
        send_message_to_work(dev, VEK_CMD_DATA);
        return VEK_QUEUED;
    }
    VEK_LOG(&dev->log, "dev busy\n");
    free(node);
    return VEK_ERR_BUSY;
}

/* ---- device information ---------------------------------------------- */

static const char* speed_text(int speed)
{
    switch (speed) {
    case 0:
        return "unknown";
    case 1:
        return "USB 1.0 (1.5Mbps)";
    case 2:
        return "USB 1.1 (12Mbps)";
    case 3:
        return "USB 2.0 (480Mbps)";
    case 4:
        return "USB 3.x (5Gbps)";
    case 5:
        return "USB 3.2 (10-20Gbps)";
    default:
        return "USB SuperSpeed+";
    }
}

int vek_device_info_fill(libusb_device_handle* dh, vek_device_info_t* info)
{
    libusb_device* d = libusb_get_device(dh);
    info->speed = libusb_get_device_speed(d);
    snprintf(info->speed_desc, sizeof info->speed_desc, "%s", speed_text(info->speed));
    struct libusb_device_descriptor desc;
    int r = libusb_get_device_descriptor(d, &desc);
    if (r != 0) {
        fprintf(stderr, "获取设备描述符失败: %s\n", libusb_error_name(r));
        return VEK_ERR_OTHER;
    }
    info->id_vendor = desc.idVendor;
    info->id_product = desc.idProduct;
    auto read_string = [dh](uint8_t index, char* field, int size) {
        return index ? libusb_get_string_descriptor_ascii(dh, index,
                                                          reinterpret_cast<uint8_t*>(field), size)
                     : 0;
    };
    r = read_string(desc.iManufacturer, info->manufacturer, 256);
    if (r < 0) {
        fprintf(stderr, "获取制造商失败: %s\n", libusb_error_name(r));
    }
    r = read_string(desc.iProduct, info->product, 256);
    if (r < 0) {
        fprintf(stderr, "获取产品信息失败: %s\n", libusb_error_name(r));
    }
    r = read_string(desc.iSerialNumber, info->serial_number, 64);
    if (r < 0) {
        fprintf(stderr, "获取序列号失败: %s\n", libusb_error_name(r));
    }
    printf("制造商: %s\n", info->manufacturer);
    printf("产品: %s\n", info->product);
    printf("序列号: %s\n", info->serial_number);
    return VEK_OK;
}
