#ifndef VEK_PROXY_H
#define VEK_PROXY_H

/* The proxy plug-in's boundary: the records that the tray and the plug-in
 * share, byte for byte. The tray allocates every record zeroed and keeps it
 * for as long as the plug-in runs; the plug-in fills the function table and
 * the worker's send function.
 *
 * Calling order (all operations from the tray's GUI thread):
 *   vek_proxy_interface_create(iface)       entry of the loaded file
 *   iface->vek_proxy_init(ctx)              opens the terminals and the socket
 *   iface->vek_proxy_device_enum / _info / _state, worker->writev ...
 *   iface->vek_proxy_free(ctx)              no callback runs after it returns
 *
 * Callbacks run on a thread of the plug-in, never inside an operation of
 * the table or inside writev; their arguments are valid during the call
 * only. Free waits for a callback that runs: a callback must not call free
 * nor wait for the thread that does.
 *
 * Limits of this plug-in:
 * - one loop thread serves every terminal and every SDK client;
 * - serial numbers are cut to 63 characters, and a terminal without one
 *   is not served (an empty name would end the list of names);
 * - stream frames of up to 0x200000 bytes are passed on as they come (the
 *   tray drops lengths above 0x1FFFFC);
 * - notices (frame types 3 and 11) reach execute_cb with the key 0x1001
 *   and their header unchanged; responses carry the requester's ids. */

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEK_PROXY_EXPORT __attribute__((visibility("default")))

/* Name of the entry that a loader resolves. */
#define VEK_PROXY_ENTRY "vek_proxy_interface_create"

/* The tray's local socket for SDK clients (the context's pipe_path). */
#define VEK_PROXY_PIPE_PATH "/tmp/vek_proxy_pipe.sock"

/* The u16 service key in front of every chunk of received data. */
#define VEK_PROXY_SERVICE_KEY 0x1001u
/* The two bytes in front of every frame that the tray sends. */
#define VEK_PROXY_SEND_KEY0 0x10u
#define VEK_PROXY_SEND_KEY1 0x01u

/* Results, the link library's codes: its own results pass through. */
#define VEK_PROXY_OK 0
#define VEK_PROXY_ERR_DEVICE (-28672)      /* no such terminal served */
#define VEK_PROXY_ERR_NO_INSTANCE (-28674) /* not initialised */
#define VEK_PROXY_ERR_NO_MEMORY (-28675)
#define VEK_PROXY_ERR_ARGUMENT (-28677)  /* bad argument, malformed send, initialised */
#define VEK_PROXY_ERR_NOT_FOUND (-28678) /* no terminal with that serial number */
#define VEK_PROXY_ERR_OTHER (-1)         /* the socket cannot be served, and others */

/* Device states of the device-change callback. */
#define VEK_PROXY_ARRIVED 1
#define VEK_PROXY_REMOVED 2

typedef struct vek_proxy_interface_s vek_proxy_interface_t;
typedef struct vek_proxy_ctx_s vek_proxy_ctx_t;
typedef struct vek_worker_s vek_worker_t;
typedef struct vek_proxy_device_info_s vek_proxy_device_info_t;

/* One terminal, as the tray shows it. */
struct vek_proxy_device_info_s {
    int id; /* names the terminal in sends and callbacks */
    char manufacturer[256];
    char serial_number[64];
    char product[256];
    int speed;
    char speed_desc[256];
};

/* The tray's frames to the plug-in and the data coming back. */
struct vek_worker_s {
    void* proxy_data1; /* the plug-in's */
    void* proxy_data2; /* the plug-in's */
    void* user_data1;  /* the tray's manager */
    void* proxy_data3; /* the plug-in's */
    uint8_t key;       /* 0x65 */
    char name[255];    /* "usb" */
    void* proxy_data4; /* the plug-in's */
    /* Bytes received from terminal `device_id`: the u16 big-endian service
     * key, then whole [u32 big-endian length][frame header][body] frames.
     * 0, or -1 for a missing worker. */
    int (*execute_cb)(vek_worker_t* worker, int device_id, const uint8_t* data, int len);
    void* proxy_data5; /* the plug-in's */
    /* Sends `total` bytes gathered from `count` pieces to terminal
     * `device_id`: 0x10 0x01, then [u32 big-endian length][frame header,
     * type 1][body]. The bytes are copied before it returns. 0, or a
     * negative link result. Filled by the plug-in's init. */
    int (*writev)(vek_worker_t* worker, int device_id, const struct iovec* iov, int count,
                  int total);
    /* The link to terminal `device_id` is gone. 0, or -1 for a missing worker. */
    int (*bridge_disconnected_cb)(vek_worker_t* worker, uint32_t device_id);
    void* proxy_data6; /* the plug-in's */
    void* proxy_data7; /* the plug-in's */
};

/* Everything the tray hands to the plug-in. */
struct vek_proxy_ctx_s {
    void* proxy_data[5]; /* the plug-in's */
    void* user_data;     /* the tray's manager */
    uint32_t param1;     /* 29080 */
    uint32_t param2;     /* 29081 */
    char pipe_path[256]; /* the local socket that serves SDK clients */
    char domain[48];     /* shown with each serial number */
    char app_dir[256];   /* UTF-8 */
    uint32_t flags;      /* 3 */
    uint16_t vendor_id;  /* USB ids of the terminals */
    uint16_t product_id;
    uint32_t param3; /* 2 */
    vek_worker_t* worker;
    /* A terminal arrived (VEK_PROXY_ARRIVED) or left (any other state).
     * Returns 0. */
    int (*device_change_cb)(vek_proxy_ctx_t* ctx, const char* serial_number, int state);
};

/* The plug-in's operations: 0 or a count on success, VEK_PROXY_ERR_* on
 * failure. */
struct vek_proxy_interface_s {
    void* data1;      /* the plug-in's */
    void* data2;      /* the plug-in's */
    void* user_data1; /* the tray's library object */
    void* user_data2; /* the tray's proxy context */
    /* Opens the terminals with the context's USB ids and serves SDK
     * clients on the context's socket path. */
    int (*vek_proxy_init)(vek_proxy_ctx_t* ctx);
    /* Stops everything; no callback follows. */
    int (*vek_proxy_free)(vek_proxy_ctx_t* ctx);
    /* 0 when the terminal with this serial number is served; `state` is
     * not used. */
    int (*vek_proxy_device_state)(vek_proxy_ctx_t* ctx, const char* serial_number, int state);
    /* Writes the served terminals' serial numbers, each with its NUL, into
     * buf; *len holds the capacity on entry and the bytes used on return.
     * Returns the number of names written. */
    int (*vek_proxy_device_enum)(vek_proxy_ctx_t* ctx, char* buf, int* len);
    /* Fills the record of the terminal with this serial number. */
    int (*vek_proxy_device_info)(vek_proxy_ctx_t* ctx, const char* serial_number,
                                 vek_proxy_device_info_t* info);
    char reserved[1024];
};

typedef int (*vek_proxy_interface_create_fn)(vek_proxy_interface_t* iface);

/* Fills the five operations; 0, or VEK_PROXY_ERR_ARGUMENT without a table. */
VEK_PROXY_EXPORT int vek_proxy_interface_create(vek_proxy_interface_t* iface);

#ifdef __cplusplus
}
#endif

/* The layout is fixed: the tray and the plug-in are built apart. */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define VEK_PROXY_ASSERT(cond, what) static_assert(cond, what)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VEK_PROXY_ASSERT(cond, what) _Static_assert(cond, what)
#endif

#if defined(VEK_PROXY_ASSERT) && UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
VEK_PROXY_ASSERT(sizeof(vek_proxy_interface_t) == 1096, "vek_proxy_interface_s size");
VEK_PROXY_ASSERT(offsetof(vek_proxy_interface_t, user_data1) == 16, "interface user_data1");
VEK_PROXY_ASSERT(offsetof(vek_proxy_interface_t, user_data2) == 24, "interface user_data2");
VEK_PROXY_ASSERT(offsetof(vek_proxy_interface_t, vek_proxy_init) == 32, "interface init");
VEK_PROXY_ASSERT(offsetof(vek_proxy_interface_t, vek_proxy_free) == 40, "interface free");
VEK_PROXY_ASSERT(offsetof(vek_proxy_interface_t, vek_proxy_device_state) == 48, "interface state");
VEK_PROXY_ASSERT(offsetof(vek_proxy_interface_t, vek_proxy_device_enum) == 56, "interface enum");
VEK_PROXY_ASSERT(offsetof(vek_proxy_interface_t, vek_proxy_device_info) == 64, "interface info");
VEK_PROXY_ASSERT(offsetof(vek_proxy_interface_t, reserved) == 72, "interface reserved");

VEK_PROXY_ASSERT(sizeof(vek_proxy_ctx_t) == 648, "vek_proxy_ctx_s size");
VEK_PROXY_ASSERT(offsetof(vek_proxy_ctx_t, user_data) == 40, "ctx user_data");
VEK_PROXY_ASSERT(offsetof(vek_proxy_ctx_t, param1) == 48, "ctx param1");
VEK_PROXY_ASSERT(offsetof(vek_proxy_ctx_t, param2) == 52, "ctx param2");
VEK_PROXY_ASSERT(offsetof(vek_proxy_ctx_t, pipe_path) == 56, "ctx pipe_path");
VEK_PROXY_ASSERT(offsetof(vek_proxy_ctx_t, domain) == 312, "ctx domain");
VEK_PROXY_ASSERT(offsetof(vek_proxy_ctx_t, app_dir) == 360, "ctx app_dir");
VEK_PROXY_ASSERT(offsetof(vek_proxy_ctx_t, flags) == 616, "ctx flags");
VEK_PROXY_ASSERT(offsetof(vek_proxy_ctx_t, vendor_id) == 620, "ctx vendor_id");
VEK_PROXY_ASSERT(offsetof(vek_proxy_ctx_t, product_id) == 622, "ctx product_id");
VEK_PROXY_ASSERT(offsetof(vek_proxy_ctx_t, param3) == 624, "ctx param3");
VEK_PROXY_ASSERT(offsetof(vek_proxy_ctx_t, worker) == 632, "ctx worker");
VEK_PROXY_ASSERT(offsetof(vek_proxy_ctx_t, device_change_cb) == 640, "ctx device_change_cb");

VEK_PROXY_ASSERT(sizeof(vek_worker_t) == 344, "vek_worker_s size");
VEK_PROXY_ASSERT(offsetof(vek_worker_t, user_data1) == 16, "worker user_data1");
VEK_PROXY_ASSERT(offsetof(vek_worker_t, key) == 32, "worker key");
VEK_PROXY_ASSERT(offsetof(vek_worker_t, name) == 33, "worker name");
VEK_PROXY_ASSERT(offsetof(vek_worker_t, execute_cb) == 296, "worker execute_cb");
VEK_PROXY_ASSERT(offsetof(vek_worker_t, writev) == 312, "worker writev");
VEK_PROXY_ASSERT(offsetof(vek_worker_t, bridge_disconnected_cb) == 320,
                 "worker bridge_disconnected_cb");

VEK_PROXY_ASSERT(sizeof(vek_proxy_device_info_t) == 840, "vek_proxy_device_info_s size");
VEK_PROXY_ASSERT(offsetof(vek_proxy_device_info_t, manufacturer) == 4, "info manufacturer");
VEK_PROXY_ASSERT(offsetof(vek_proxy_device_info_t, serial_number) == 260, "info serial_number");
VEK_PROXY_ASSERT(offsetof(vek_proxy_device_info_t, product) == 324, "info product");
VEK_PROXY_ASSERT(offsetof(vek_proxy_device_info_t, speed) == 580, "info speed");
VEK_PROXY_ASSERT(offsetof(vek_proxy_device_info_t, speed_desc) == 584, "info speed_desc");
#endif

#endif
