/* The plug-in's entry, its five operations and the worker's send. */
#include "vek_proxy_internal.h"

#include "wym_codes.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

/* The tray's send: two bytes of key and one frame stream entry. */
#define VP_SEND_MAX (2 + 4 + VP_FRAME_MAX)

vp_instance_t* instance_of(vek_proxy_ctx_t* ctx)
{
    return ctx ? static_cast<vp_instance_t*>(ctx->proxy_data[0]) : nullptr;
}

/* The tray reuses its buffer as soon as this returns: the bytes are copied
 * here, and the link library copies the record it is given. Nothing calls
 * the tray back from here. */
int worker_writev(vek_worker_t* worker, int device_id, const struct iovec* iov, int count,
                  int total)
{
    auto* vp = worker ? static_cast<vp_instance_t*>(worker->proxy_data1) : nullptr;
    if (!vp) {
        return VEK_PROXY_ERR_NO_INSTANCE;
    }
    if (!iov || count <= 0 || total < 0) {
        return VEK_PROXY_ERR_ARGUMENT;
    }
    size_t sum = 0;
    for (int i = 0; i < count; i++) {
        if (iov[i].iov_len && !iov[i].iov_base) {
            return VEK_PROXY_ERR_ARGUMENT;
        }
        sum += iov[i].iov_len;
        if (sum > (size_t)total || sum > VP_SEND_MAX) {
            VP_LOG("send of more than %s refused\n",
                   sum > (size_t)total ? "its total" : "one frame");
            return VEK_PROXY_ERR_ARGUMENT;
        }
    }
    vp_bytes bytes;
    bytes.reserve(sum);
    for (int i = 0; i < count; i++) {
        auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
        bytes.insert(bytes.end(), p, p + iov[i].iov_len);
    }
    vp_header_t h;
    // Exactly one frame, announced by the total, its length field and its
    // header alike: a sender that gets a length wrong is told so.
    if (sum != (size_t)total || sum < 6 + VP_HEADER_LEN || bytes[0] != VEK_PROXY_SEND_KEY0 ||
        bytes[1] != VEK_PROXY_SEND_KEY1 || wym_get_be32(bytes.data() + 2) != sum - 6 ||
        vp_header_read(bytes.data() + 6, sum - 6, &h) != 0 || h.type != WYM_TYPE_REQ ||
        VP_HEADER_LEN + (size_t)h.body_len != sum - 6) {
        VP_LOG("malformed send of %zu bytes for terminal %d refused\n", sum, device_id);
        return VEK_PROXY_ERR_ARGUMENT;
    }
    std::lock_guard<std::mutex> guard(vp->lock);
    if (vp->closed) {
        return VEK_PROXY_ERR_NO_INSTANCE;
    }
    vp_terminal_t* t = vp_terminal_by_id_locked(vp, device_id);
    if (!t) {
        return VEK_PROXY_ERR_DEVICE;
    }
    return vp_terminal_forward_locked(t, VP_ORIGIN_TRAY, bytes.data() + 6, &h);
}

void instance_delete(vp_instance_t* vp)
{
    vp_service_stop(vp);
    if (vp->vek_started) {
        vek_free(&vp->vek);
        vp->vek_started = false;
    }
    for (vp_event_t& ev : vp->events) {
        if (ev.kind == VP_EVENT_REMOVED) {
            vp_terminal_delete(ev.term);
        }
    }
    for (vp_terminal_t* t : vp->terminals) {
        vp_terminal_delete(t);
    }
    delete vp;
}

int proxy_init(vek_proxy_ctx_t* ctx)
{
    if (!ctx || ctx->proxy_data[0]) {
        return VEK_PROXY_ERR_ARGUMENT;
    }
    auto* vp = new vp_instance_t();
    vp->ctx = ctx;
    vp->worker = ctx->worker;
    char path[sizeof ctx->pipe_path + 1];
    snprintf(path, sizeof path, "%.*s", (int)sizeof ctx->pipe_path, ctx->pipe_path);
    if (vp_service_prepare(vp, path) != 0) {
        instance_delete(vp);
        return VEK_PROXY_ERR_OTHER;
    }
    vp->vek.vid = ctx->vendor_id;
    vp->vek.pid = ctx->product_id;
    vp->vek.user_data1 = vp;
    vp->vek.device_change_cb = vp_on_vek_change;
    vp->vek.log_cb = vp_vek_log;
    int r = vek_init(&vp->vek);
    if (r != 0) {
        VP_LOG("vek_init ret %d\n", r);
        instance_delete(vp);
        return r;
    }
    vp->vek_started = true;

    char paths[4096] = {0};
    int size = (int)sizeof paths;
    int n = vek_device_enum(&vp->vek, paths, &size);
    for (int i = 0, off = 0; i < n && off < size && paths[off]; i++) {
        vp_terminal_t* t = vp_terminal_open(vp, paths + off);
        if (t) {
            VP_LOG("terminal %d (%s) at %s\n", t->info.id, t->info.serial_number, t->path);
        }
        off += (int)strlen(paths + off) + 1;
    }
    if (vp_service_start(vp) != 0) {
        instance_delete(vp);
        return VEK_PROXY_ERR_OTHER;
    }
    if (vp->worker) {
        vp->worker->proxy_data1 = vp;
        vp->worker->writev = worker_writev;
    }
    ctx->proxy_data[0] = vp;
    return 0;
}

int proxy_free(vek_proxy_ctx_t* ctx)
{
    vp_instance_t* vp = instance_of(ctx);
    if (!vp) {
        return VEK_PROXY_ERR_NO_INSTANCE;
    }
    {
        std::lock_guard<std::mutex> guard(vp->lock);
        vp->closed = true;
    }
    if (vp->worker) {
        vp->worker->proxy_data1 = nullptr;
    }
    ctx->proxy_data[0] = nullptr;
    instance_delete(vp);
    return 0;
}

int proxy_device_state(vek_proxy_ctx_t* ctx, const char* serial_number, int)
{
    vp_instance_t* vp = instance_of(ctx);
    if (!vp) {
        return VEK_PROXY_ERR_NO_INSTANCE;
    }
    std::lock_guard<std::mutex> guard(vp->lock);
    return vp_terminal_by_serial_locked(vp, serial_number) ? 0 : VEK_PROXY_ERR_NOT_FOUND;
}

int proxy_device_enum(vek_proxy_ctx_t* ctx, char* buf, int* len)
{
    vp_instance_t* vp = instance_of(ctx);
    if (!vp) {
        return VEK_PROXY_ERR_NO_INSTANCE;
    }
    if (!buf || !len || *len < 0) {
        return VEK_PROXY_ERR_ARGUMENT;
    }
    size_t cap = (size_t)*len, used = 0;
    int count = 0;
    std::lock_guard<std::mutex> guard(vp->lock);
    for (vp_terminal_t* t : vp->terminals) {
        size_t n = strlen(t->info.serial_number) + 1;
        if (used + n > cap) {
            break;
        }
        memcpy(buf + used, t->info.serial_number, n);
        used += n;
        count++;
    }
    *len = (int)used;
    return count;
}

int proxy_device_info(vek_proxy_ctx_t* ctx, const char* serial_number,
                      vek_proxy_device_info_t* info)
{
    vp_instance_t* vp = instance_of(ctx);
    if (!vp) {
        return VEK_PROXY_ERR_NO_INSTANCE;
    }
    if (!info) {
        return VEK_PROXY_ERR_ARGUMENT;
    }
    std::lock_guard<std::mutex> guard(vp->lock);
    vp_terminal_t* t = vp_terminal_by_serial_locked(vp, serial_number);
    if (!t) {
        return VEK_PROXY_ERR_NOT_FOUND;
    }
    *info = t->info;
    return 0;
}

} // namespace

void vp_log(const char* file, int line, const char* fmt, ...)
{
    const char* base = strrchr(file, '/');
    char text[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    fprintf(stderr, "vek_proxy %s:%d] %s", base ? base + 1 : file, line, text);
}

int vp_vek_log(void*, int, const char* file, uint64_t, int line, const char* fmt, va_list args)
{
    char text[512];
    vsnprintf(text, sizeof text, fmt, args);
    fprintf(stderr, "vek %s:%d] %s", file ? file : "", line, text);
    return 0;
}

extern "C" VEK_PROXY_EXPORT int vek_proxy_interface_create(vek_proxy_interface_t* iface)
{
    if (!iface) {
        return VEK_PROXY_ERR_ARGUMENT;
    }
    iface->vek_proxy_init = proxy_init;
    iface->vek_proxy_free = proxy_free;
    iface->vek_proxy_device_state = proxy_device_state;
    iface->vek_proxy_device_enum = proxy_device_enum;
    iface->vek_proxy_device_info = proxy_device_info;
    return 0;
}
