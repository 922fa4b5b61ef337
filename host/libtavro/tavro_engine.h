#ifndef TAVRO_ENGINE_H
#define TAVRO_ENGINE_H

/* Transport engines as the SDK core sees them: an exported descriptor per
 * engine, the engine object with three operations and the open-device
 * object with eight, followed by the parts that every engine shares (the
 * frame header, the pending set, the dispatch of received frames, the frame
 * stream reassembler and the completion of requests on a dropped link).
 *
 * One request's life (socket engines: proxy and direct; usb):
 * - filed: the core (tavro_request.cpp) hands the message to the device's
 *   request; it takes the next id and enters the pending set under the
 *   set's lock (tavro_pending_file_locked): socket tavro_sock_request,
 *   usb usb_device_request.
 * - written: socket: tavro_sock_request builds the frame in the hold that
 *   filed it and writes it on the caller's thread (tavro_sock_write) while
 *   nothing waits in the queue; otherwise tavro_sock_send_queued on the
 *   engine thread builds it only while the request is still pending. usb
 *   write_record_locked, at once on the caller's thread.
 * - answered or streamed: the reading thread (socket: the engine thread's
 *   on_socket_read; usb: the link's host thread) passes each frame to
 *   tavro_engine_dispatch. An answer takes the request out of the set;
 *   a stream frame leaves it there.
 * - delivered: socket: under the set's lock the dispatch queues a job
 *   (tavro_sock_delivery.h), which runs on the worker pool in the order
 *   of the frames: pen events, then the completion (finish callback, or
 *   the synchronous waiter's signal). usb: in place on the host thread.
 * - ended by close: socket tavro_sock_device_close takes the device's
 *   requests out with -49, drops their queued pen events, queues their
 *   completions and the device's release behind them and waits for them
 *   (not on the engine or delivery thread); usb usb_device_close.
 * - ended by a drop: socket tavro_sock_end_pending and
 *   tavro_sock_drop_devices on the engine thread; usb on_vek_remove_cb.
 *   Then remove_cb, once per claimed device.
 * - ended by a timeout: the synchronous core calls request_delete with
 *   TAVRO_DELETE_WITHDRAW before it releases the message: socket
 *   tavro_sock_device_request_delete also forgets the jobs of the id and
 *   waits for one that runs; usb usb_device_request_delete.
 *
 * What the core relies on, besides tavro_request.h:
 *
 * - open is called under the context's write lock, and the core fills the
 *   device's dev_ctx, ctx and engine and the client's data1 before it
 *   releases that lock (a removal claims the device under the same lock).
 *   open never calls a client callback.
 * - close is called WITHOUT the context lock. The caller first claims the
 *   device: under the write lock it reads dev_ctx->data1 and clears it, then
 *   releases the lock and calls close. close takes the write lock itself to
 *   unlink the device and to end its pending requests (synchronous ones are
 *   signalled with -49 while it holds it), releases it, runs the -49
 *   completions of the asynchronous ones on the engine's delivery thread
 *   (directly when close is called on that thread, e.g. from a callback),
 *   and returns only after they have run. The device's memory is released
 *   once no delivery uses it any more.
 * - A link drop (device removed, connection lost) and the replacement or
 *   destruction of an engine with devices still open end the pending
 *   requests with -49 in the same way, then claim each device under the
 *   write lock (only when dev_ctx->data1 still points at it: a device that a
 *   client claimed is left to that client's close), close it, and call the
 *   client's remove_cb once, after the write lock is released.
 * - No client callback (finish_cb, track_cb, remove_cb, log_cb) runs under
 *   an engine or device mutex or under the context's write lock.
 * - destroy must not be called from a delivery thread of the engine. */

#include <stddef.h>
#include <stdint.h>

#include <uv.h>

#include "libtavro.h"
#include "rbtree.h"
#include "wym_bytes.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tavro_handle_s tavro_handle_t;
typedef struct tavro_engine_desc_s tavro_engine_desc_t;
typedef struct tavro_engine_s tavro_engine_t;
typedef struct tavro_device_s tavro_device_t;
typedef struct tavro_msg_s tavro_msg_t;
typedef struct Wym__Response__DeviceResource Wym__Response__DeviceResource;

/* Engine types of the descriptors and engine objects. */
#define TAVRO_ENGINE_PROXY 1
#define TAVRO_ENGINE_USB 2
#define TAVRO_ENGINE_DIRECT 3

/* Flag bits of request_delete: take the request out of the pending set;
 * with SIGNAL as well, a synchronous message's event is signalled once the
 * engine no longer touches it (at once, or when a stream callback running
 * for it on another thread has returned) instead of request_delete waiting
 * for that callback. */
#define TAVRO_DELETE_WITHDRAW 0x01
#define TAVRO_DELETE_SIGNAL 0x02

/* One engine, exported as read-only data. */
struct tavro_engine_desc_s {
    char name[256];
    uint32_t reserved; /* 0, never read */
    int32_t type;      /* TAVRO_ENGINE_* */
    /* Creates an engine for the context; address is the service's socket
     * path (unused by the USB engine). 0 with the engine in *out. */
    int (*create)(tavro_handle_t* ctx, const tavro_engine_desc_t* desc, const char* address,
                  tavro_engine_t** out);
};

/* Common head of every engine object; the engine's private state follows. */
struct tavro_engine_s {
    tavro_handle_t* ctx; /* the SDK context that created the engine */
    char name[256];      /* "proxy", "usb" or "direct" */
    uint8_t type;        /* TAVRO_ENGINE_* */
    /* Writes the device ids ("<name>@<device>") one after another, each with
     * its NUL; *size holds the buffer's capacity. The number of ids, or
     * negative. */
    int (*enumerate)(tavro_engine_t* engine, char* buf, int* size);
    /* Drops the devices still open (as a link drop does), stops the
     * engine's thread or link instance, frees the engine and clears
     * *engine; 0, or -55 without an engine. */
    int (*destroy)(tavro_engine_t** engine);
    /* Opens the named device into *out: 0; -55 missing engine or name, -50
     * already open, -56 no memory, or the engine's own failure. */
    int (*open)(tavro_engine_t* engine, const char* name, tavro_device_t** out);
};

/* Common head of every open-device object; the engine's private state
 * follows. */
struct tavro_device_s {
    tavro_device_ctx_t* dev_ctx; /* written by the core after open */
    tavro_handle_t* ctx;         /* written by the core after open */
    tavro_engine_t* engine;      /* written by the core after open */
    char name[64];               /* the device name given to open, cut to 63 characters */
    /* See the head of this file; 0 with *device cleared, -55 without one. */
    int (*close)(tavro_device_t** device);
    /* 0 with the state 1 stored; -55 without a device. */
    int (*state)(tavro_device_t* device, int* state);
    /* USB: writes a raw record; socket engines send nothing. */
    int (*send)(tavro_device_t* device, const uint8_t* data, int len);
    /* 0: the message is pending (see tavro_request.h); negative: refused. */
    int (*request)(tavro_device_t* device, tavro_msg_t* msg);
    /* Tells the terminal to cancel req_id; with TAVRO_DELETE_WITHDRAW the
     * request also leaves the pending set. 0 also when it is not pending. */
    int (*request_delete)(tavro_device_t* device, int flags, uint64_t req_id);
    /* The resource cache, one implementation for every engine (tavro_resource.h). */
    int (*reset)(tavro_device_t* device, const Wym__Response__DeviceResource* res);
    char* (*key)(tavro_device_t* device, tavro_mem_pool_t* pool);
    int (*exists)(tavro_device_t* device, int resource_type, const char* resource_id);
    /* State of the resource cache: the last list the terminal sent (a
     * private copy, default allocator; null until the first) under its own
     * mutex. The engine initialises the mutex at open and releases both at
     * close. */
    uv_mutex_t resource_lock;
    Wym__Response__DeviceResource* resource;
    /* Completions of this device's messages that left the pending set
     * counted (tavro_pending_t) and whose handler has not returned yet;
     * under that set's lock. */
    int completing;
};

/* ---- shared by the engines ------------------------------------------ */

#define TAVRO_FRAME_HEADER_SIZE WYM_HEADER_SIZE
/* Longest frame of a received frame stream. */
#define TAVRO_FRAME_MAX 0x200000

/* The frame header in host order. */
typedef wym_header_t tavro_frame_header_t;

/* Reads the header of one whole frame of len bytes and points *body behind
 * it: 0; -64 without a buffer, -70 for a frame shorter than the header or a
 * body length (read signed) that does not fit. Failures are printed on
 * standard output. */
int tavro_frame_decode(const uint8_t* buf, int len, tavro_frame_header_t* h,
                       const uint8_t** body);
/* The header of a request's frame: the message's command, status flags,
 * remote id, request id and body length. */
void tavro_msg_header(const tavro_msg_t* msg, tavro_frame_header_t* h);
/* Prints bytes on standard output as " %02X", 16 to a line. */
void tavro_print_hex(const uint8_t* data, size_t len);

/* Pending set: the requests that wait for an answer, keyed by request id,
 * under one mutex that the engine also uses for what it keeps beside the
 * set (the USB device's request counter, the socket engines' queue). */
typedef struct tavro_pending_s {
    uv_mutex_t lock;
    uv_cond_t idle;            /* broadcast when a stream callback has returned */
    rb_tree_t tree;
    tavro_msg_t* streaming;    /* the message whose stream callback runs, or null */
    uv_thread_t streaming_thread;
    tavro_msg_t* deferred;     /* ended while its stream callback ran; completed after it */
    int closed;                /* ended: further requests are refused with -49 */
} tavro_pending_t;

/* Messages that tavro_pending_end_locked took out: the asynchronous ones
 * still to be completed, and the ids of the synchronous ones (already
 * signalled) for the log. */
typedef struct tavro_ended_s {
    tavro_msg_t* async;        /* chained through node.right */
    uint64_t* sync_ids;
    size_t sync_count;
    int status;
} tavro_ended_t;

/* How a dispatch hands a completion or a stream payload to its delivery
 * thread; both run under p->lock, and complete also takes synchronous
 * messages (it then signals their waiter). Without one both run on the
 * dispatching thread. */
typedef struct tavro_handoff_s {
    /* msg is out of the set with its status and body written. */
    void (*complete)(void* arg, tavro_msg_t* msg);
    /* msg stays pending; msg and data are valid only during the call. */
    void (*stream)(void* arg, tavro_msg_t* msg, int len, const uint8_t* data);
    void* arg;
} tavro_handoff_t;

/* 0, or -1 when the mutex or condition cannot be made. */
int tavro_pending_init(tavro_pending_t* p, rb_tree_cmp_cb cmp);
void tavro_pending_destroy(tavro_pending_t* p);
/* Orders full 64-bit request ids by the sign of their difference. */
int tavro_pending_cmp_id(const void* key, const void* node_key);

/* The rest of the tavro_pending_* functions run with p->lock held. */
/* Gives msg its id (msg->req_id and *msg->req_id_out) and files it; the
 * tree's code (RB_TREE_EXISTS: not filed). */
int tavro_pending_file_locked(tavro_pending_t* p, tavro_msg_t* msg, uint64_t req_id);
tavro_msg_t* tavro_pending_find_locked(tavro_pending_t* p, uint64_t req_id);
/* Takes msg out and waits until a stream callback running for it on
 * another thread has returned. */
void tavro_pending_withdraw_locked(tavro_pending_t* p, tavro_msg_t* msg);
/* request_delete's withdraw by its flags (TAVRO_DELETE_*): without SIGNAL
 * as tavro_pending_withdraw_locked; with it never waits, and signals a
 * synchronous msg now or after its running stream callback. */
void tavro_pending_take_locked(tavro_pending_t* p, tavro_msg_t* msg, int flags);
/* Closes the set and takes every message out with status and body length
 * 0: synchronous ones are signalled now, asynchronous ones go to *ended; a
 * message whose stream callback runs is completed when it returns. */
void tavro_pending_end_locked(tavro_pending_t* p, int status, tavro_ended_t* ended);

/* Without the lock: waits for a stream callback that runs on another
 * thread (and the completion deferred behind it), logs the synchronous
 * messages and runs the asynchronous completions on this thread. */
void tavro_ended_run(tavro_handle_t* ctx, tavro_pending_t* p, tavro_ended_t* ended);
/* Calls the completion of an asynchronous message that left the set. When
 * the set counted it (dispatch, tavro_pending_end_locked), the device's
 * count drops once the handler has returned. */
void tavro_msg_complete(tavro_handle_t* ctx, tavro_msg_t* msg);
/* Waits until the completions of device that left p have run, except those
 * that this thread is inside of (a handler that closes its own device).
 * Called without any lock, before the device's memory goes. */
void tavro_device_wait_completions(tavro_pending_t* p, tavro_device_t* device);

/* Marks the calling thread as running the engine's deliveries (a link host
 * thread, an engine or worker thread, a client callback): there tavro_free
 * and tavro_device_enum are refused, since they would wait for or join the
 * thread they run on. Nests. */
void tavro_callbacks_enter(void);
void tavro_callbacks_leave(void);
int tavro_callbacks_inside(void);
/* Common checks of an accepted request: -55 for an asynchronous message
 * without asyn_callback; 0. */
int tavro_engine_check_request(tavro_handle_t* ctx, const tavro_msg_t* msg);

/* Decodes one whole frame and dispatches it by type against the pending
 * set: responses complete their request, stream frames go to the request's
 * stream callback, everything else is logged and dropped. Callbacks run
 * without p->lock. 0, or the decoder's code. */
int tavro_engine_dispatch(tavro_handle_t* ctx, tavro_pending_t* p, const uint8_t* frame, int len,
                          const tavro_handoff_t* handoff);

/* The state operation, alike in every engine: 0 with the state 1 stored;
 * -55 (with a line on standard output) without a device. */
int tavro_engine_device_state(tavro_device_t* device, int* state);
/* Fills the common part of a new device's head for engine e: ctx, engine,
 * name (cut to 63 characters), the state operation, the resource cache's
 * slots and its empty cache. 0, or -56 when the cache's mutex cannot be
 * made. */
int tavro_device_head_init(tavro_device_t* device, tavro_engine_t* e, const char* name);

/* A device context's data1 is written under the context's write lock and
 * also looked at without it (so that a call on a closed context, perhaps
 * after tavro_free, never reaches the context behind it): both go through
 * these. */
static inline void tavro_device_ctx_bind(tavro_device_ctx_t* dev, tavro_device_t* device)
{
    __atomic_store_n(&dev->data1, (void*)device, __ATOMIC_RELEASE);
}
static inline void tavro_device_ctx_unbind(tavro_device_ctx_t* dev)
{
    __atomic_store_n(&dev->data1, (void*)0, __ATOMIC_RELEASE);
}
static inline void* tavro_device_ctx_peek(tavro_device_ctx_t* dev)
{
    return __atomic_load_n(&dev->data1, __ATOMIC_ACQUIRE);
}

/* Under the context's write lock: clears the client's data1 when it still
 * points at the device, and returns the client's context it cleared (the
 * caller now owns the close); null when the device was not bound. */
tavro_device_ctx_t* tavro_device_claim_locked(tavro_device_t* device);
/* tavro_device_claim_locked in a hold of the context's write lock. */
tavro_device_ctx_t* tavro_device_claim(tavro_handle_t* ctx, tavro_device_t* device);
/* The end of a dropped link for one device whose requests were ended:
 * claims it, closes it and calls the client's remove_cb after the lock is
 * released. 1 when the device was claimed. */
int tavro_device_drop(tavro_handle_t* ctx, tavro_device_t* device);

/* Reassembly of a frame stream: [u32 big-endian length][frame] ... in a
 * buffer of the engine's (max_len bytes, TAVRO_FRAME_MAX normally). */
#define TAVRO_STREAM_SKIP 0x01 /* flags: the current frame is too long and skipped */

typedef struct tavro_stream_s {
    uint8_t flags;
    uint8_t stage;    /* length or frame */
    uint32_t pkg_len; /* bytes the stage needs */
    uint32_t cur_len; /* bytes of the stage received */
    uint32_t max_len; /* capacity of buf */
    uint8_t* buf;
    uint8_t log_copies; /* every copy into buf is logged (the proxy engine) */
} tavro_stream_t;

/* Called with each whole frame; a non-zero result stops the chunk. */
typedef int (*tavro_frame_cb)(void* arg, const uint8_t* frame, int len);

/* Cuts one chunk of the stream into frames. 0 when the chunk is used up,
 * or the non-zero result of frame_cb that stopped it. */
int tavro_stream_input(tavro_stream_t* s, tavro_handle_t* ctx, const uint8_t* data, size_t len,
                       tavro_frame_cb frame_cb, void* arg);

#ifdef __cplusplus
}

/* Takes dev out of an engine's doubly linked device list (`pre`, `next`);
 * the caller holds the lock over the list. */
template <typename Device>
void tavro_device_list_unlink(Device** head, Device* dev)
{
    if (dev->pre != nullptr) {
        dev->pre->next = dev->next;
    } else if (*head == dev) {
        *head = dev->next;
    }
    if (dev->next != nullptr) {
        dev->next->pre = dev->pre;
    }
    dev->next = dev->pre = nullptr;
}
#endif

#endif
