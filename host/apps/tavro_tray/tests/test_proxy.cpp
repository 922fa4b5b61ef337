#include "test_proxy.h"

#include <stdio.h>
#include <string.h>

#if TEST_PROXY_KIND == 0

namespace {

test_proxy_state_t g_state;

int test_writev(vek_worker_t*, int device_id, const struct iovec* iov, int count, int total)
{
    test_proxy_state_t& s = g_state;
    if (s.sends < TEST_PROXY_SENDS) {
        int n = 0;
        for (int i = 0; i < count; i++) {
            size_t len = iov[i].iov_len;
            if (n + len > sizeof s.send_bytes[0]) {
                len = sizeof s.send_bytes[0] - n;
            }
            memcpy(s.send_bytes[s.sends] + n, iov[i].iov_base, len);
            n += (int)len;
        }
        s.send_device[s.sends] = device_id;
        s.send_total[s.sends] = total;
        s.send_len[s.sends] = n;
    }
    s.sends++;
    return s.send_result;
}

int test_init(vek_proxy_ctx_t* ctx)
{
    g_state.init_calls++;
    g_state.ctx = *ctx;
    g_state.ctx_given = ctx;
    if (ctx->worker) {
        g_state.worker = *ctx->worker;
        g_state.worker_given = ctx->worker;
        ctx->worker->writev = test_writev;
    }
    return 0;
}

int test_free(vek_proxy_ctx_t*)
{
    g_state.free_calls++;
    return 0;
}

int test_state(vek_proxy_ctx_t*, const char* serial_number, int state)
{
    g_state.state_calls++;
    g_state.last_state = state;
    strncpy(g_state.last_state_serial, serial_number, sizeof g_state.last_state_serial - 1);
    return 0;
}

int test_enum(vek_proxy_ctx_t*, char* buf, int* len)
{
    g_state.enum_calls++;
    g_state.enum_len_in = *len;
    int n = g_state.names_len < *len ? g_state.names_len : *len;
    n = n < 0 ? 0 : n;
    memcpy(buf, g_state.names, (size_t)n);
    *len = g_state.names_len;
    return g_state.count;
}

int test_info(vek_proxy_ctx_t*, const char* serial_number, vek_proxy_device_info_t* info)
{
    g_state.info_calls++;
    if (strcmp(serial_number, g_state.failing) == 0) {
        return VEK_PROXY_ERR_NOT_FOUND;
    }
    // Ids by the name's place in the list, from 1.
    int id = 1;
    for (int off = 0; off < g_state.names_len && g_state.names[off];) {
        if (strcmp(g_state.names + off, serial_number) == 0) {
            break;
        }
        off += (int)strnlen(g_state.names + off, sizeof g_state.names - off) + 1;
        id++;
    }
    info->id = id;
    snprintf(info->serial_number, sizeof info->serial_number, "%s", serial_number);
    strcpy(info->speed_desc, "USB 2.0 (480Mbps)");
    strcpy(info->manufacturer, "Tavro");
    return 0;
}

} // namespace

extern "C" VEK_PROXY_EXPORT test_proxy_state_t* test_proxy_state(void)
{
    return &g_state;
}

extern "C" VEK_PROXY_EXPORT int vek_proxy_interface_create(vek_proxy_interface_t* iface)
{
    iface->vek_proxy_init = test_init;
    iface->vek_proxy_free = test_free;
    iface->vek_proxy_device_state = test_state;
    iface->vek_proxy_device_enum = test_enum;
    iface->vek_proxy_device_info = test_info;
    return 0;
}

#elif TEST_PROXY_KIND == 1

extern "C" VEK_PROXY_EXPORT int vek_proxy_no_entry(void)
{
    return 0;
}

#elif TEST_PROXY_KIND == 2

extern "C" VEK_PROXY_EXPORT int vek_proxy_interface_create(vek_proxy_interface_t*)
{
    return -1;
}

#elif TEST_PROXY_KIND == 3

namespace {
int fake_op(vek_proxy_ctx_t*)
{
    return 0;
}
} // namespace

// Everything but the information call.
extern "C" VEK_PROXY_EXPORT int vek_proxy_interface_create(vek_proxy_interface_t* iface)
{
    iface->vek_proxy_init = fake_op;
    iface->vek_proxy_free = fake_op;
    return 0;
}

#endif
