#ifndef VEK_INTERNAL_H
#define VEK_INTERNAL_H

/* Records and units inside the device link library (C++ only). */

#include <libusb.h>
#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stddef.h>
#include <stdint.h>
#include <thread>

#include "libvek.h"
#include "vek_log.h"
#include "vek_thread.h"

/* Results of the inner units besides the exported codes. */
#define VEK_QUEUED 1     /* a producer's item went into its queue */
#define VEK_FRAME_OPEN 1 /* reassembly: a frame is still open at the chunk's end */

/* ---- data buffers ---------------------------------------------------- */

#define VEK_DATA_RESERVED 4 /* bytes in front of every payload for the link header */
#define VEK_DATA_POOL_SLOTS 8
#define VEK_DATA_POOL_AREA 144
#define VEK_DATA_HEAP 0x01 /* __data_s.flags: freed when the count drops to 0 */

struct __data_s {
    uint32_t max_len; /* area size, reserved bytes included */
    std::atomic<int> ref;
    uint8_t flags;
    uint8_t offset;    /* where the link frame starts in the area */
    uint8_t hand_size; /* link header size, 2 or 4 */
    uint8_t reserve;
    uint8_t* buffer; /* the area, right behind the block's records */
};

typedef struct vek_data_s {
    __data_s* parent;
    uint8_t flags; /* the link frame's flag byte */
    uint32_t len;  /* payload length */
    uint8_t* buf;  /* payload: area + VEK_DATA_RESERVED */
    struct vek_data_s* next;
} vek_data_t;

typedef struct vek_data_multiple_s {
    int dev_id;
    vek_data_t* data;
    struct vek_data_multiple_s* next;
} vek_data_multiple_t;

/* A queue of nodes in arrival order. */
typedef struct vek_data_list_s {
    vek_data_multiple_t* head;
    vek_data_multiple_t* tail;
} vek_data_list_t;

void vek_data_list_append(vek_data_list_t* list, vek_data_multiple_t* node);
vek_data_multiple_t* vek_data_list_pop(vek_data_list_t* list);
vek_data_list_t vek_data_list_take(vek_data_list_t* list);

typedef struct vek_handle_s vek_handle_t;
typedef struct vek_device_s vek_device_t;

/* Usable payload capacity of a buffer. */
static inline uint32_t vek_data_capacity(const vek_data_t* d)
{
    return d->parent->max_len - VEK_DATA_RESERVED;
}

vek_data_t* on_data_create(vek_handle_t* handle, int size);
void on_data_destroy(vek_handle_t* handle, vek_data_t* data);
/* Frees the pool slots (instance teardown). */
void vek_data_pool_free(vek_handle_t* handle);

/* ---- link frames ----------------------------------------------------- */

#define VEK_FRAME_LONG 0x80     /* flag byte: 4-byte header */
#define VEK_FRAME_INTERNAL 0x40 /* flag byte: link-internal traffic */
#define VEK_FRAME_SHORT_MAX 4095
#define VEK_TRANSFER_SIZE 8192
#define VEK_DEFAULT_FRAME 4095    /* payload size asked for the default receive buffer */
#define VEK_DEFAULT_CAPACITY 4108 /* what that buffer really holds */
#define VEK_RESYNC_SECONDS 3

/* Writes the link header into the reserved bytes in front of the payload. */
void vek_frame_header_write(vek_data_t* data);
/* First byte and length of the whole frame, header included. */
static inline const uint8_t* vek_frame_start(const vek_data_t* d)
{
    return d->parent->buffer + d->parent->offset;
}
static inline uint32_t vek_frame_size(const vek_data_t* d)
{
    return d->parent->hand_size + d->len;
}

enum vek_input_stage { VEK_STAGE_HEAD = 0, VEK_STAGE_HEAD_LONG, VEK_STAGE_PAYLOAD };

#define VEK_INPUT_DROP 0x01

/* One device's receive state. */
typedef struct vek_device_data_input_s {
    void* parent;
    uint8_t input_flags;
    uint8_t key;
    uint32_t pkg_len;
    uint32_t cur_len;
    struct libusb_transfer* transfer;
    vek_data_t* output;
    uint64_t last_recv_time;
    uint32_t transfer_len;
    uint8_t* transfer_buf;
    uint8_t stage;
    uint8_t frame_flags;
} vek_device_data_input_t;

typedef void (*vek_frame_ready_cb)(void* arg, vek_data_t* frame);

/* Cuts one received chunk into frames and hands each complete non-empty one
 * to ready(); now is the wall clock in whole seconds. 1 when a frame is
 * still open at the chunk's end, 0 on a frame boundary, -1 without buffer. */
int vek_input_parse(vek_handle_t* handle, const xlog_t* log, vek_device_data_input_t* input,
                    const uint8_t* bytes, uint32_t len, uint64_t now, vek_frame_ready_cb ready,
                    void* arg);
/* Releases the frame under assembly. */
void vek_input_reset(vek_handle_t* handle, vek_device_data_input_t* input);

typedef struct _vek_device_data_output_s {
    int ready_buf_offset;
    uint8_t* buf;
} _vek_device_data_output_t;

/* One device's send state; used under the device's transfer lock. */
typedef struct vek_device_data_output_s {
    vek_device_t* dev;
    struct libusb_transfer* transfer;
    int data_offset;
    uint32_t output_index;
    _vek_device_data_output_t output[2];
    _vek_device_data_output_t* transfer_output;
    _vek_device_data_output_t* ready_output;
    vek_data_list_t data;
    uint8_t* aio_buf;
} vek_device_data_output_t;

/* The send state with both halves in one block. */
vek_device_data_output_t* vek_output_create(void);
/* Releases the frames still waiting and the block. */
void vek_output_free(vek_handle_t* handle, vek_device_data_output_t* out);
/* Copies waiting frames into the half being filled; wholly copied frames
 * are released. */
void vek_output_pack(vek_handle_t* handle, vek_device_data_output_t* out);
/* The half to submit, now marked in flight, or null when a transfer is in
 * flight or nothing is filled. */
_vek_device_data_output_t* vek_output_begin(vek_device_data_output_t* out);
/* The transfer in flight has ended. */
void vek_output_done(vek_device_data_output_t* out);

/* ---- hotplug messages ------------------------------------------------ */

#define VEK_UEVENT_BUFFER 1536
#define VEK_UEVENT_ENVP 32

typedef struct netlink_usb_message_s {
    const char* ACTION;
    const char* DEVPATH;
    const char* SUBSYSTEM;
    const char* MAJOR;
    const char* MINOR;
    const char* DEVNAME;
    const char* DEVTYPE;
    const char* DRIVER;
    const char* PRODUCT;
    const char* TYPE;
    const char* BUSNUM;
    const char* DEVNUM;
    const char* SEQNUM;
} netlink_usb_message_t;

typedef struct uevent_s {
    struct uevent_s* next;
    char buffer[VEK_UEVENT_BUFFER];
    const char* devpath;
    const char* action;
    const char* envp[VEK_UEVENT_ENVP];
    netlink_usb_message_t msg;
} uevent_t;

enum vek_uevent_kind { VEK_UEVENT_IGNORE = 0, VEK_UEVENT_ADD, VEK_UEVENT_REMOVE };

/* Splits a kernel message of len bytes; 0, or -1 for a malformed one. */
int vek_uevent_parse(uevent_t* ev, const char* data, size_t len, const xlog_t* log);
/* What a parsed message means for terminals with these ids; path gets
 * "/dev/<DEVNAME>" for an add or a remove. */
int vek_uevent_filter(const uevent_t* ev, uint32_t vid, uint32_t pid, char path[256]);

/* ---- instance and devices -------------------------------------------- */

/* Pending commands, as bits so that none replaces another. */
#define VEK_CMD_DATA 0x01 /* host: received data queued; device: write */
#define VEK_CMD_STOP 0x02

#define VEK_DEVICE_REMOVED 0x01  /* flags: the device is gone */
#define VEK_DEVICE_NOTIFIED 0x02 /* flags: remove_cb has been called */
#define VEK_DEVICE_GONE 0x04     /* flags: the host thread has been told it is gone */

/* An open in progress: a removal of its path that arrives before the device
 * is listed ends the open. Under the instance mutex. */
typedef struct vek_opening_s {
    char path[256];
    bool removed;
    struct vek_opening_s* next;
} vek_opening_t;

/* Test-only pauses at the points where the threads of the library meet, so
 * that a test can make a meeting certain. All null in use. */
typedef struct vek_hooks_s {
    /* send: the device has been read from the context, not yet looked up */
    void (*send_read)(vek_device_ctx_t* dev_ctx);
    /* send: the device is referenced, its frame not yet queued */
    void (*send_referenced)(vek_device_ctx_t* dev_ctx);
    /* close: the device is out of the list, callbacks not yet waited for */
    void (*close_begun)(vek_device_ctx_t* dev_ctx);
    /* removal: the device has been looked up, remove_cb not yet called */
    void (*removal_found)(vek_device_ctx_t* dev_ctx);
    /* open: interface claimed, device not yet listed */
    void (*open_claimed)(vek_device_ctx_t* dev_ctx);
    /* receive: a chunk has arrived, not yet queued for the host thread */
    void (*chunk_arrived)(vek_handle_t* handle);
    /* device threads: the event wait in ms (0: the usual 100), and whether
     * a command leaves the wait running (the baseline of a bench) */
    int event_wait_ms;
    bool command_leaves_wait;
} vek_hooks_t;

struct vek_handle_s {
    xlog_t log;
    uint32_t vid;
    uint32_t pid;
    uint32_t g_dev_id;
    libusb_context* usb_ctx;
    uv_thread_t main_pthread_id;
    std::mutex lock; /* cmd, input, the device list */
    int netlink_fd;
    vek_ctx_t* ctx;
    uv_loop_t* loop_ctx;
    vek_device_t* dev;
    uv_async_t async;
    uv_poll_t netlink_poll;
    uint8_t cmd;
    vek_data_list_t input;
    int (*device_message_ready)(vek_handle_t* handle, int dev_id, const uint8_t* bytes, int len);
    vek_data_t* (*data_create_cb)(vek_handle_t* handle, int size);
    void (*data_destroy_cb)(vek_handle_t* handle, vek_data_t* data);
    std::mutex data_lock;
    __data_s* data[VEK_DATA_POOL_SLOTS];
    char netlink_buf[VEK_UEVENT_BUFFER]; /* the instance's own uevent receive buffer */
    /* Callbacks run on the host thread; close waits until the one of its
     * device has ended. in_callback and host_thread under lock. */
    std::condition_variable callback_done;
    vek_device_t* in_callback;
    std::thread::id host_thread;
    vek_opening_t* opening; /* under lock */
    vek_hooks_t hooks;
    uv_loop_t loop; /* what loop_ctx points at */
    /* How far vek_init got with the loop: 1 initialised, 2 with its wake-up;
     * 0 again once the host thread has closed it. */
    uint8_t loop_stage;
};

struct vek_device_s {
    int dev_id;
    char path[256];
    xlog_t log;
    std::atomic<uint8_t> flags;
    vek_device_ctx_t* ctx;
    vek_handle_t* handle;
    libusb_device_handle* dev_handle;
    int mtu;
    uv_loop_t* loop_ctx;
    uint8_t usb_out;
    uint8_t usb_in;
    uv_thread_t device_pthread_id;
    vek_device_data_input_t libusb_input;
    vek_device_data_output_t* libusb_output;
    vek_data_list_t output;
    std::mutex lock; /* the send queue */
    uv_async_t async;
    vek_device_t* next;
    vek_device_t* pre;
    /* Transfer state, under xfer_lock: completions of this device may run on
     * any device thread of the instance. */
    std::mutex xfer_lock;
    int running;
    int in_active;
    int out_active;
    std::atomic<uint8_t> cmd;
    int wake;              /* libusb's "completed" flag: ends the event wait */
    std::atomic<int> refs; /* the device list, the host thread, senders, the hotplug path */
    /* Set under the instance mutex when close takes the device out of the
     * list: no callback starts and no device thread logs after it. */
    std::atomic<bool> closing;
    /* The device thread still takes commands: cleared under both locks when
     * it ends, read under either; posts to its loop are made under post_lock. */
    bool accepting;
    std::mutex post_lock;
    int in_failures;                   /* receive completions failed in a row; under xfer_lock */
    std::atomic<uint32_t> event_waits; /* event waits the device thread has ended */
    bool thread_started;
    bool claimed;
};

int on_device_ready(vek_handle_t* handle, int dev_id, const uint8_t* bytes, int len);
/* The device cannot go on (no device, or its receive transfer cannot be
 * resubmitted): marks it removed and has the host thread call remove_cb. */
void vek_device_gone(vek_device_t* dev);
/* Calls remove_cb once, on the host thread, unless the device is closing. */
void vek_device_notify_removed(vek_handle_t* handle, vek_device_t* dev);
/* Whether a line about dev may reach the caller's log from this thread:
 * not once the close of dev, or of the device whose thread this is, began. */
bool vek_device_may_log(const vek_device_t* dev);
bool vek_thread_may_log(void);
#define VEK_DEV_LOG(dev, fmt, ...)                                                                 \
    do {                                                                                           \
        if (vek_device_may_log(dev)) {                                                             \
            VEK_LOG(&(dev)->log, fmt, ##__VA_ARGS__);                                              \
        }                                                                                          \
    } while (0)
int send_message_to_thread(vek_handle_t* handle, uint8_t cmd);
int on_device_message_parse(vek_device_t* dev, vek_device_data_input_t* input, const uint8_t* bytes,
                            int len);
int on_device_message_ready(vek_device_t* dev, vek_data_t* data);
int64_t vek_now_usec(void);

/* Device list, under the instance mutex. */
void dev_item_add(vek_handle_t* handle, vek_device_t* dev);
void dev_item_del(vek_handle_t* handle, vek_device_t* dev);
vek_device_t* dev_item_find(vek_handle_t* handle, const char* path);
vek_device_t* dev_item_find_for_id(vek_handle_t* handle, int dev_id);

/* A device stays allocated while a reference is held; the last release
 * frees it. */
void vek_device_ref(vek_device_t* dev);
void vek_device_unref(vek_device_t* dev);

typedef int (*vek_device_finder)(libusb_context* usb_ctx, uint32_t vid, uint32_t pid,
                                 const char* path, char found[256], libusb_device_handle** handle);
int libusb_device_find_(libusb_context* usb_ctx, uint32_t vid, uint32_t pid, const char* path,
                        char found[256], libusb_device_handle** handle);
int on_libusb_active(vek_handle_t* handle, libusb_device_handle* dev_handle);
int _device_open(vek_handle_t* handle, vek_device_ctx_t* dev_ctx, vek_device_finder finder,
                 vek_device_t** out);
int _device_close(vek_handle_t* handle, vek_device_t* dev);
int _device_send(vek_device_t* dev, vek_data_t* data);
int send_message_to_work(vek_device_t* dev, uint8_t cmd);
int vek_device_info_fill(libusb_device_handle* dev_handle, vek_device_info_t* info);

int _netlink_init(vek_handle_t* handle);
/* Watches the hotplug socket on the host loop; when that fails the socket is
 * closed and the instance goes on without hotplug. 0 or -1. */
int vek_netlink_watch(vek_handle_t* handle);
void on_netlink_ready(uv_poll_t* poll, int status, int events);

/* Closes every handle still open on a loop that is being shut down. */
void vek_loop_close_all(uv_loop_t* loop);

#endif
