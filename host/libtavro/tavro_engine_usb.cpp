#include "tavro_engine_usb.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/uio.h>

#include "tavro_handle.h"
#include "tavro_log.h"
#include "tavro_request.h"
#include "tavro_resource.h"
#include "uv_lock.h"
#include "vek_send_retry.h"
#include "wym.request.pb-c.h"
#include "wym_codes.h"

namespace {

// A device starts as USB_OPEN through calloc and moves once to USB_CLOSING, under the engine lock.
// It never goes back.
enum { USB_OPEN = 0, USB_CLOSING = 1 };

/* Longest body that still fits one record and an int total. */
constexpr uint32_t kMaxRecordBody = INT_MAX - TAVRO_USB_RECORD_HEAD - TAVRO_FRAME_HEADER_SIZE;
/* Packed request_cancel: two varints of at most 10 and 5 bytes and their tags. */
constexpr size_t kCancelBodyMax = 32;

// Needs base to be the first member: tavro_usb_create hands out &e->base and this casts the same
// address back.
tavro_usb_engine_t* usb_engine(tavro_engine_t* engine)
{
    return reinterpret_cast<tavro_usb_engine_t*>(engine);
}

// Relies on base being the first member here too, as usb_device_open gives clients &dev->base.
tavro_usb_device_t* usb_device(tavro_device_t* device)
{
    return reinterpret_cast<tavro_usb_device_t*>(device);
}

tavro_handle_t* usb_ctx(const tavro_usb_device_t* dev)
{
    return dev->engine->base.ctx;
}

// Takes no lock, so the receive loop can ask after every record and callback. The acquire load
// pairs with the release store in usb_device_close.
bool device_closing(const tavro_usb_device_t* dev)
{
    return __atomic_load_n(&dev->state, __ATOMIC_ACQUIRE) != USB_OPEN;
}

/* ---- the link's host thread ------------------------------------------ */

void note_host_thread(tavro_usb_engine_t* e)
{
    // Called at the start of the vek callbacks, so after the first one this load is all it costs.
    // The first thread seen is kept for the life of the engine.
    if (__atomic_load_n(&e->host_known, __ATOMIC_ACQUIRE)) {
        return;
    }
    uv_mutex_guard hold(&e->lock);
    if (!e->host_known) {
        // The thread id has to be written before host_known is set with release order:
        // on_host_thread reads host_thread without the lock once it sees the flag.
        e->host_thread = uv_thread_self();
        __atomic_store_n(&e->host_known, 1, __ATOMIC_RELEASE);
    }
}

bool on_host_thread(tavro_usb_engine_t* e)
{
    // Before the first vek callback no host thread is known, so every caller counts as a foreign
    // thread.
    if (!__atomic_load_n(&e->host_known, __ATOMIC_ACQUIRE)) {
        return false;
    }
    uv_thread_t self = uv_thread_self();
    return uv_thread_equal(&e->host_thread, &self) != 0;
}

struct delivered_job {
    void (*fn)(void*);
    void* arg;
};

void run_delivered_job(void* arg)
{
    auto* job = static_cast<delivered_job*>(arg);
    tavro_callbacks_enter();
    job->fn(job->arg);
    tavro_callbacks_leave();
}

/* Runs fn on the engine's delivery thread and returns when it has run:
 * directly on the link's host thread, elsewhere on a thread of its own so
 * that client callbacks never run on the caller's thread. */
void run_delivered(tavro_usb_engine_t* e, void (*fn)(void*), void* arg)
{
    delivered_job job = {fn, arg};
    uv_thread_t thread;
    if (on_host_thread(e) || uv_thread_create(&thread, run_delivered_job, &job) != 0) {
        run_delivered_job(&job);
        return;
    }
    uv_thread_join(&thread);
}

// Serves both closed devices and a device whose open failed. The input buffer goes back to the
// engine's pool, so this must run before the pool is destroyed.
void usb_device_free(tavro_usb_device_t* dev)
{
    if (dev->input.buf != nullptr) {
        vek_mem_pool_free(dev->engine->pool, dev->input.buf);
    }
    tavro_resource_cache_free(&dev->base);
    tavro_pending_destroy(&dev->pending);
    free(dev);
}

/* Frees the closed devices. Only the host thread (between its callbacks)
 * and the engine's destruction do this: then no delivery can still be
 * using them. The write lock's hold waits for a synchronous waiter that
 * may be withdrawing a request from one of them. */
void reap_closed(tavro_usb_engine_t* e)
{
    // A look without the lock keeps the usual case cheap, as the vek callbacks come through here
    // each time and seldom find a closed device.
    if (__atomic_load_n(&e->closed, __ATOMIC_ACQUIRE) == nullptr) {
        return;
    }
    tavro_usb_device_t* list;
    {
        uv_mutex_guard hold(&e->lock);
        // During destruction the devices are left alone, because drop_devices may still use one
        // after letting go of the engine lock. usb_engine_destroy clears the flag and then reaps
        // them itself.
        if (e->destroying) {
            return;
        }
        // The whole list is taken in one step, so the freeing below needs no engine lock and a
        // device closed meanwhile starts a new list.
        list = e->closed;
        __atomic_store_n(&e->closed, nullptr, __ATOMIC_RELEASE);
    }
    uv_rwlock_wrlock(&e->base.ctx->lock);
    uv_rwlock_wrunlock(&e->base.ctx->lock);
    while (list != nullptr) {
        tavro_usb_device_t* next = list->next;
        usb_device_free(list);
        list = next;
    }
}

/* ---- writing records ------------------------------------------------- */

/* Writes one USB record under the device's pending lock, so that nothing
 * is written once the link device is being closed. */
int write_record_locked(tavro_usb_device_t* dev, uint8_t key, const tavro_frame_header_t* h,
                        const uint8_t* body)
{
    if (dev->link_closed) {
        return VEK_ERR_DEVICE;
    }
    if (h->body_len > kMaxRecordBody) {
        return VEK_ERR_ARGUMENT;
    }
    uint8_t len1[4], marker[4], len2[4], header[TAVRO_FRAME_HEADER_SIZE];
    wym_put_be32(len1, TAVRO_USB_KEY_SIZE + 4 + TAVRO_FRAME_HEADER_SIZE + h->body_len);
    marker[0] = TAVRO_USB_KEY;
    marker[1] = key;
    marker[2] = TAVRO_USB_SERVER_KEY >> 8;
    marker[3] = TAVRO_USB_SERVER_KEY & 0xff;
    wym_put_be32(len2, TAVRO_FRAME_HEADER_SIZE + h->body_len);
    wym_header_put(header, h);
    struct iovec iov[5] = {
        {len1, sizeof len1},
        {marker, sizeof marker},
        {len2, sizeof len2},
        {header, sizeof header},
        {const_cast<uint8_t*>(body), h->body_len},
    };
    int count = h->body_len > 0 ? 5 : 4;
    int total = (int)(TAVRO_USB_RECORD_HEAD + TAVRO_FRAME_HEADER_SIZE + h->body_len);
    return vek_device_send_iovec_retry(&dev->vek, iov, count, total);
}

/* ---- device operations ----------------------------------------------- */

int usb_device_send(tavro_device_t* device, const uint8_t* data, int len)
{
    if (device == nullptr || (data == nullptr && len > 0) || len < 0) {
        return TAVRO_ERR_ARG;
    }
    if (len > INT_MAX - TAVRO_USB_KEY_SIZE) {
        return VEK_ERR_ARGUMENT;
    }
    tavro_usb_device_t* dev = usb_device(device);
    uint8_t marker[4] = {TAVRO_USB_KEY, TAVRO_USB_KEY_CANCEL, TAVRO_USB_SERVER_KEY >> 8,
                         TAVRO_USB_SERVER_KEY & 0xff};
    struct iovec iov[2] = {{marker, sizeof marker}, {const_cast<uint8_t*>(data), (size_t)len}};
    uv_mutex_guard hold(&dev->pending.lock);
    if (dev->link_closed) {
        return VEK_ERR_DEVICE;
    }
    return vek_device_send_iovec_retry(&dev->vek, iov, len > 0 ? 2 : 1, TAVRO_USB_KEY_SIZE + len);
}

int usb_device_request(tavro_device_t* device, tavro_msg_t* msg)
{
    if (device == nullptr) {
        printf("dev [%p] is null ", (void*)device);
        return TAVRO_ERR_ARG;
    }
    tavro_usb_device_t* dev = usb_device(device);
    tavro_handle_t* ctx = usb_ctx(dev);
    if (msg == nullptr) {
        return TAVRO_ERR_ARG;
    }
    int r = tavro_engine_check_request(ctx, msg);
    if (r != TAVRO_OK) {
        return r;
    }
    int filed;
    {
        /* Filing and writing happen in one hold of the lock: nothing can
         * complete and release the message while its body is copied, and a
         * failed write takes it out before anyone could see it. */
        uv_mutex_guard hold(&dev->pending.lock);
        if (dev->pending.closed) {
            return TAVRO_ERR_LINK;
        }
        msg->remote_id = dev->remote_id;
        filed = tavro_pending_file_locked(&dev->pending, msg, dev->counter++);
        if (filed == RB_TREE_OK) {
            tavro_frame_header_t h;
            tavro_msg_header(msg, &h);
            r = write_record_locked(dev, TAVRO_USB_KEY_REQUEST, &h, msg->body);
            if (r != 0) {
                rb_tree_remove(&dev->pending.tree, &msg->node);
            }
            return r;
        }
    }
    TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "rb_tree_insert error --->%d\n ", filed);
    return TAVRO_ERR_OTHER;
}

int usb_device_request_delete(tavro_device_t* device, int flags, uint64_t req_id)
{
    if (device == nullptr) {
        return TAVRO_ERR_ARG;
    }
    tavro_usb_device_t* dev = usb_device(device);
    tavro_handle_t* ctx = usb_ctx(dev);
    uint32_t cmd = 0;
    bool found = false;
    int r = TAVRO_OK;
    {
        uv_mutex_guard hold(&dev->pending.lock);
        tavro_msg_t* msg = tavro_pending_find_locked(&dev->pending, req_id);
        if (msg != nullptr) {
            found = true;
            cmd = msg->cmd;
            tavro_pending_take_locked(&dev->pending, msg, flags);
            Wym__Request__RequestCancel cancel = WYM__REQUEST__REQUEST_CANCEL__INIT;
            cancel.req_id = req_id;
            cancel.act_code = cmd;
            uint8_t body[kCancelBodyMax];
            tavro_frame_header_t h = {};
            h.type = WYM_TYPE_REQ;
            h.svr_code = WYM_CMD_REQUEST_CANCEL;
            h.sid = dev->remote_id;
            h.req_id = dev->counter++;
            h.body_len = (uint32_t)wym__request__request_cancel__pack(&cancel, body);
            r = write_record_locked(dev, TAVRO_USB_KEY_CANCEL, &h, body);
        }
    }
    if (!found) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "%s not found ,ret-->%lu\n", __func__,
                  (unsigned long)req_id);
        return TAVRO_OK;
    }
    TAVRO_LOG(ctx, TAVRO_LOG_INFO, "flags  -->>%d code-->%d,%x req_id-->>%ld\n", 0, (int)cmd,
              cmd, (long)req_id);
    return r;
}

// Bundles what run_ended needs, since a thread function takes a single pointer. It lives on the
// stack of usb_device_close, which waits until the job has run.
struct ended_job {
    tavro_handle_t* ctx;
    tavro_pending_t* pending;
    tavro_ended_t ended;
};

void run_ended(void* arg)
{
    auto* job = static_cast<ended_job*>(arg);
    tavro_ended_run(job->ctx, job->pending, &job->ended);
}

int usb_device_close(tavro_device_t** pdevice)
{
    if (pdevice == nullptr || *pdevice == nullptr) {
        return TAVRO_ERR_ARG;
    }
    tavro_usb_device_t* dev = usb_device(*pdevice);
    *pdevice = nullptr;
    tavro_usb_engine_t* e = dev->engine;
    tavro_device_claim(e->base.ctx, &dev->base);
    {
        uv_mutex_guard hold(&e->lock);
        if (dev->state != USB_OPEN) {
            return TAVRO_OK;
        }
        __atomic_store_n(&dev->state, USB_CLOSING, __ATOMIC_RELEASE);
        tavro_device_list_unlink(&e->devices, dev);
        e->closing++;
        uv_cond_broadcast(&e->changed);
    }
    ended_job job = {e->base.ctx, &dev->pending, {}};
    {
        uv_mutex_guard hold(&dev->pending.lock);
        tavro_pending_end_locked(&dev->pending, TAVRO_ERR_LINK, &job.ended);
        dev->link_closed = 1;
    }
    vek_device_close(&dev->vek);
    run_delivered(e, run_ended, &job);
    /* Completions that a dispatch or a removal took out before: they have
     * run when close returns, unless this close is called from one. */
    tavro_device_wait_completions(&dev->pending, &dev->base);
    uv_mutex_guard hold(&e->lock);
    dev->next = e->closed;
    __atomic_store_n(&e->closed, dev, __ATOMIC_RELEASE);
    e->closing--;
    uv_cond_broadcast(&e->changed);
    return TAVRO_OK;
}

/* ---- receiving ------------------------------------------------------- */

int on_frame(void* arg, const uint8_t* frame, int len)
{
    auto* dev = static_cast<tavro_usb_device_t*>(arg);
    tavro_engine_dispatch(usb_ctx(dev), &dev->pending, frame, len, nullptr);
    /* A callback may have closed the device: the rest is not for anyone. */
    return device_closing(dev) ? 1 : 0;
}

/* One record of n bytes: the key, then bytes of the frame stream. */
int on_vek_message_(tavro_usb_device_t* dev, const uint8_t* rec, uint32_t n)
{
    tavro_handle_t* ctx = usb_ctx(dev);
    // Must come before the key bytes are read, as a record's length field may be as small as 0.
    if (n < TAVRO_USB_KEY_SIZE) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "vek record too short,len -->>%u\n", n);
        return TAVRO_ERR_USB_MARKER;
    }
    // High byte first: 0x12 and 0x34 give 0x1234. The second byte, rec[1], is not checked.
    unsigned server_key = ((unsigned)rec[2] << 8) | rec[3];
    if (rec[0] != TAVRO_USB_KEY || server_key != TAVRO_USB_SERVER_KEY) {
        if (rec[0] != TAVRO_USB_KEY) {
            TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "vek key error, [%d:%d]\n", rec[0], TAVRO_USB_KEY);
        } else {
            TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "vek server key error, [%d:%d]\n", (int)server_key,
                      TAVRO_USB_SERVER_KEY);
        }
        tavro_print_hex(rec, n);
        return TAVRO_ERR_USB_MARKER;
    }
    // The buffer is taken at the first record with a good key and kept until usb_device_free, so a
    // device that receives nothing uses no pool memory.
    if (dev->input.buf == nullptr) {
        dev->input.buf = vek_mem_pool_alloc(dev->engine->pool, TAVRO_FRAME_MAX);
        if (dev->input.buf == nullptr) {
            TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "on_output_create error,size-->%d\n", TAVRO_FRAME_MAX);
            return TAVRO_ERR_NO_MEM;
        }
        dev->input.max_len = TAVRO_FRAME_MAX;
    }
    return tavro_stream_input(&dev->input, ctx, rec + TAVRO_USB_KEY_SIZE, n - TAVRO_USB_KEY_SIZE,
                              on_frame, dev);
}

int usb_records_walk(tavro_usb_device_t* dev, const uint8_t* buf, int len)
{
    tavro_handle_t* ctx = usb_ctx(dev);
    if (buf == nullptr || len < 4) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "len too short,len -->>%d\n", len);
        return TAVRO_ERR_USB_MARKER;
    }
    size_t off = 0;
    size_t total = (size_t)len;
    while (off < total && !device_closing(dev)) {
        size_t remain = total - off;
        uint32_t n = remain >= 4 ? wym_get_be32(buf + off) : 0;
        if (remain < 4 || n > remain - 4) {
            TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "error package size-->%u, remain size-->%d\n", n,
                      (int)remain);
            break;
        }
        on_vek_message_(dev, buf + off + 4, n);
        off += 4 + (size_t)n;
    }
    return TAVRO_OK;
}

int on_vek_remove_cb(vek_device_ctx_t* vdev)
{
    auto* dev = static_cast<tavro_usb_device_t*>(vdev->user_data);
    tavro_usb_engine_t* e = dev->engine;
    note_host_thread(e);
    tavro_callbacks_enter();
    if (!device_closing(dev)) {
        tavro_handle_t* ctx = usb_ctx(dev);
        tavro_ended_t ended;
        {
            uv_mutex_guard hold(&dev->pending.lock);
            tavro_pending_end_locked(&dev->pending, TAVRO_ERR_LINK, &ended);
        }
        tavro_ended_run(ctx, &dev->pending, &ended);
        tavro_device_drop(ctx, &dev->base);
    }
    tavro_callbacks_leave();
    reap_closed(e);
    return TAVRO_OK;
}

// In the attribute, 6 is the position of fmt and 0 says the arguments come as a va_list, so the
// compiler checks the format string alone. The level is not looked at: messages of every level are
// printed.
__attribute__((format(printf, 6, 0))) int on_vek_log_cb(void* ctx, int level, const char* file, uint64_t tid, int line,
                  const char* fmt, va_list args)
{
    auto* vek = static_cast<vek_ctx_t*>(ctx);
    if (vek == nullptr || vek->user_data1 == nullptr) {
        printf("vek_ctx [%p] or vek_ctx->user_data1 is null\n", ctx);
        return 0;
    }
    printf("%s %d] ", file, line);
    vprintf(fmt, args);
    return 0;
}

// Prints the message line only; the dumped bytes in buf are not shown.
__attribute__((format(printf, 6, 0))) int on_log_dump_cb(void* ctx, int level, const char* file, uint64_t tid, int line,
                   const char* fmt, va_list args, const uint8_t* buf, int len)
{
    return on_vek_log_cb(ctx, level, file, tid, line, fmt, args);
}

} // namespace

// Builds a device that is neither opened nor on the engine's list. Each failure undoes the steps
// before it, and out is written only on success. calloc supplies the starting state: open, with no
// input buffer and the link not marked closed.
int tavro_usb_device_create(tavro_usb_engine_t* e, const char* name, tavro_usb_device_t** out)
{
    auto* dev = static_cast<tavro_usb_device_t*>(calloc(1, sizeof(tavro_usb_device_t)));
    if (dev == nullptr) {
        TAVRO_LOG(e->base.ctx, TAVRO_LOG_ERROR, "malloc error,size-->%zd\n",
                  (ssize_t)sizeof(tavro_usb_device_t));
        return TAVRO_ERR_NO_MEM;
    }
    if (tavro_pending_init(&dev->pending, tavro_pending_cmp_id) != 0) {
        free(dev);
        return TAVRO_ERR_NO_MEM;
    }
    if (tavro_device_head_init(&dev->base, &e->base, name) != TAVRO_OK) {
        tavro_pending_destroy(&dev->pending);
        free(dev);
        return TAVRO_ERR_NO_MEM;
    }
    dev->base.close = usb_device_close;
    dev->base.send = usb_device_send;
    dev->base.request = usb_device_request;
    dev->base.request_delete = usb_device_request_delete;
    snprintf(dev->vek.device_path, sizeof dev->vek.device_path, "%s", name);
    dev->vek.remove_cb = on_vek_remove_cb;
    dev->vek.message_cb = on_vek_message_cb;
    dev->vek.user_data = dev;
    dev->engine = e;
    *out = dev;
    return TAVRO_OK;
}

namespace {

/* ---- engine operations ----------------------------------------------- */

int usb_device_enumeration(tavro_engine_t* engine, char* buf, int* size)
{
    if (engine == nullptr || buf == nullptr || size == nullptr) {
        return TAVRO_ERR_ARG;
    }
    tavro_usb_engine_t* e = usb_engine(engine);
    char paths[2048] = {0};
    int used = (int)sizeof paths;
    int count = vek_device_enum(&e->vek, paths, &used);
    if (count < 0) {
        TAVRO_LOG(engine->ctx, TAVRO_LOG_ERROR, "vek_device_enum  ret-->>%d\n", count);
        return count;
    }
    if (count == 0) {
        return 0;
    }
    TAVRO_LOG(engine->ctx, TAVRO_LOG_INFO, "device_count  -->>%d\n", count);
    // The length comes back from vek, so it is capped to keep the scan inside paths.
    if (used > (int)sizeof paths) {
        used = (int)sizeof paths;
    }
    int written = 0;
    int ids = 0;
    // Paths stand one after another, each ended by a zero byte; an empty one ends the list early.
    for (int off = 0; off < used && paths[off] != '\0';) {
        const char* path = paths + off;
        size_t path_len = strnlen(path, (size_t)(used - off));
        char id[256];
        int id_len = snprintf(id, sizeof id, "usb@%.*s", (int)path_len, path);
        // snprintf returns the length it wanted, not what it stored. A path of 300 characters
        // gives 304, which is cut to the 255 characters really in id.
        if (id_len >= (int)sizeof id) {
            id_len = (int)sizeof id - 1;
        }
        // Counts the zero byte too. With a *size of 16, two ids of 7 characters fill the buffer
        // exactly (8 + 8) and a third is left out, as are all after it.
        if (written + id_len + 1 > *size) {
            break;
        }
        memcpy(buf + written, id, (size_t)id_len);
        buf[written + id_len] = '\0';
        written += id_len + 1;
        ++ids;
        off += (int)path_len + 1;
    }
    return ids;
}

// Refuses a path that is already open, then creates the device, opens the link and only then lists
// it. Until it is listed, a failure can free it directly instead of going through
// usb_device_close.
int usb_device_open(tavro_engine_t* engine, const char* name, tavro_device_t** out)
{
    if (engine == nullptr || name == nullptr || name[0] == '\0' || out == nullptr) {
        return TAVRO_ERR_ARG;
    }
    tavro_usb_engine_t* e = usb_engine(engine);
    // Cut to the same size as device_path, so that an overlong name still matches the device
    // opened under it. The null pointer is never followed, as sizeof does not evaluate its
    // operand.
    char path[sizeof(((vek_device_ctx_t*)nullptr)->device_path)];
    snprintf(path, sizeof path, "%s", name);
    bool exists = false;
    {
        uv_mutex_guard hold(&e->lock);
        for (tavro_usb_device_t* d = e->devices; d != nullptr && !exists; d = d->next) {
            exists = strcmp(d->vek.device_path, path) == 0;
        }
    }
    if (exists) {
        TAVRO_LOG(engine->ctx, TAVRO_LOG_ERROR, "path [%s] is exists\n", path);
        return TAVRO_ERR_EXISTS;
    }
    tavro_usb_device_t* dev;
    int r = tavro_usb_device_create(e, name, &dev);
    if (r != TAVRO_OK) {
        return r;
    }
    r = vek_device_open(&e->vek, &dev->vek);
    if (r != 0) {
        TAVRO_LOG(engine->ctx, TAVRO_LOG_ERROR, "vek_device_open ret-->%d\n", r);
        usb_device_free(dev);
        return r;
    }
    {
        uv_mutex_guard hold(&e->lock);
        dev->next = e->devices;
        if (e->devices != nullptr) {
            e->devices->pre = dev;
        }
        e->devices = dev;
    }
    *out = &dev->base;
    return TAVRO_OK;
}

/* Drops every open device as a removal would. */
void drop_devices(void* arg)
{
    auto* e = static_cast<tavro_usb_engine_t*>(arg);
    tavro_handle_t* ctx = e->base.ctx;
    for (;;) {
        tavro_usb_device_t* dev;
        {
            uv_mutex_guard hold(&e->lock);
            dev = e->devices;
        }
        if (dev == nullptr) {
            break;
        }
        tavro_ended_t ended;
        {
            uv_mutex_guard hold(&dev->pending.lock);
            tavro_pending_end_locked(&dev->pending, TAVRO_ERR_LINK, &ended);
        }
        tavro_ended_run(ctx, &dev->pending, &ended);
        if (!tavro_device_drop(ctx, &dev->base)) {
            /* Claimed by a client's close that has not reached the engine
             * yet: that close takes it off the list and frees it. */
            uv_mutex_guard hold(&e->lock);
            while (e->devices == dev) {
                uv_cond_wait(&e->changed, &e->lock);
            }
        }
    }
}

int usb_engine_destroy(tavro_engine_t** pengine)
{
    if (pengine == nullptr || *pengine == nullptr) {
        return TAVRO_ERR_ARG;
    }
    tavro_usb_engine_t* e = usb_engine(*pengine);
    bool open_devices;
    {
        uv_mutex_guard hold(&e->lock);
        e->destroying = 1;
        open_devices = e->devices != nullptr;
    }
    if (open_devices) {
        run_delivered(e, drop_devices, e);
    }
    {
        /* Closes under way still use the engine. */
        uv_mutex_guard hold(&e->lock);
        while (e->closing > 0) {
            uv_cond_wait(&e->changed, &e->lock);
        }
    }
    vek_free(&e->vek);
    e->destroying = 0;
    reap_closed(e);
    vek_mem_pool_destroy(&e->pool);
    uv_cond_destroy(&e->changed);
    uv_mutex_destroy(&e->lock);
    free(e);
    *pengine = nullptr;
    return TAVRO_OK;
}

} // namespace

int on_vek_message_cb(vek_device_ctx_t* vdev, const uint8_t* buf, int len)
{
    auto* dev = static_cast<tavro_usb_device_t*>(vdev->user_data);
    tavro_usb_engine_t* e = dev->engine;
    note_host_thread(e);
    tavro_callbacks_enter();
    int r = usb_records_walk(dev, buf, len);
    tavro_callbacks_leave();
    reap_closed(e);
    return r;
}

int tavro_usb_create(tavro_handle_t* ctx, const tavro_engine_desc_t* desc, const char* address,
                     tavro_engine_t** out)
{
    if (ctx == nullptr || out == nullptr) {
        return TAVRO_ERR_ARG;
    }
    size_t address_len = address != nullptr ? strlen(address) : 0;
    size_t size = sizeof(tavro_usb_engine_t) + address_len + 1;
    auto* e = static_cast<tavro_usb_engine_t*>(calloc(1, size));
    if (e == nullptr) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "malloc error,size-->%d\n", (int)size);
        return TAVRO_ERR_NO_MEM;
    }
    e->base.ctx = ctx;
    e->vek.vid = TAVRO_USB_VID;
    e->vek.pid = TAVRO_USB_PID;
    e->vek.user_data1 = ctx;
    e->vek.log_cb = on_vek_log_cb;
    e->vek.log_dump_cb = on_log_dump_cb;
    int r = vek_init(&e->vek);
    if (r != 0) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "vek_init error,ret-->>%d\n", r);
        free(e);
        return r;
    }
    if (vek_mem_pool_create(16, 1024, &e->pool) != 0 || uv_mutex_init(&e->lock) != 0) {
        vek_free(&e->vek);
        if (e->pool != nullptr) {
            vek_mem_pool_destroy(&e->pool);
        }
        free(e);
        return TAVRO_ERR_NO_MEM;
    }
    if (uv_cond_init(&e->changed) != 0) {
        vek_free(&e->vek);
        vek_mem_pool_destroy(&e->pool);
        uv_mutex_destroy(&e->lock);
        free(e);
        return TAVRO_ERR_NO_MEM;
    }
    snprintf(e->base.name, sizeof e->base.name, "%s", "usb");
    e->base.type = (uint8_t)(desc != nullptr ? desc->type : TAVRO_ENGINE_USB);
    e->base.enumerate = usb_device_enumeration;
    e->base.destroy = usb_engine_destroy;
    e->base.open = usb_device_open;
    e->address = reinterpret_cast<char*>(e + 1);
    if (address_len > 0) {
        memcpy(e->address, address, address_len);
    }
    *out = &e->base;
    return TAVRO_OK;
}

const tavro_engine_desc_t tavro_engine_usb = {"usb", 0, TAVRO_ENGINE_USB, tavro_usb_create};
