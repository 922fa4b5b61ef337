#ifndef TAVRO_REQUEST_H
#define TAVRO_REQUEST_H

/* Request records and the request cores.
 *
 * A client's request record (tavro_msg_base_t head, public in libtavro.h)
 * lives in a pool of its own. A submitted request becomes an in-flight
 * message (tavro_msg_t, private to the library and the engines), also in a
 * pool of its own, which an engine files as pending, sends and completes.
 *
 * What the cores rely on from an engine (the device's request and
 * request_delete operations and its delivery of answers):
 *
 * 1. request: the engine gives the message its request id and, in the same
 *    hold of its pending-set lock and before the message can be found by a
 *    received frame, writes that id to msg->req_id and, when
 *    msg->req_id_out is not null, to *msg->req_id_out. Then it files and
 *    sends. Returning 0 hands the message over: an asynchronous message and
 *    the record its req_id_out points into may be completed and released
 *    before request returns, so the caller touches neither afterwards.
 *    A refused message (negative result) is not pending and still belongs
 *    to the caller.
 * 2. A synchronous message (event_flags 0) is completed (answer, link drop,
 *    device close) by taking it out of the set, writing status and body and
 *    signalling its event in one hold of the pending-set lock; only when a
 *    stream callback of that message runs on another thread at that moment
 *    may the signal follow as soon as the callback has ended. After the
 *    signal the engine touches the message no more.
 * 3. request_delete with TAVRO_DELETE_WITHDRAW takes the message out when
 *    it is still pending. With TAVRO_DELETE_SIGNAL as well (the synchronous
 *    core's time-out) it never waits for a client callback: the message's
 *    event is signalled once the engine no longer touches it, at once or
 *    when a stream callback running for it has returned; when it found
 *    nothing, the completion that took the message first signals.
 * 4. Completions and stream callbacks of asynchronous messages run on the
 *    engine's delivery thread and never under an engine, device or context
 *    lock, so that a handler may submit, cancel or destroy.
 * 5. A device is freed only after a close or link drop claimed it (cleared
 *    its context's data1 under the context's write lock), and every message
 *    still pending on a claimed device is ended (rule 2).
 *
 * A submission pins its device (tavro_device_pin): from the look at data1
 * through building the request and the hand-over to request it holds the
 * context lock for reading, so no close or drop can claim and free the
 * device meanwhile. The cores take the pin over and release it as soon as
 * request returned, before sent_cb runs and before the wait.
 *
 * The synchronous core waits on the event for the timeout plus one second.
 * On a time-out it takes the context lock for reading. While the device is
 * still bound to its context it cannot be freed, and an unsignalled message
 * is withdrawn with request_delete (WITHDRAW | SIGNAL). A claimed device may
 * be gone: the core leaves it alone. Either way, after releasing the lock,
 * it waits for the signal (of the withdraw, the answer, or the close or drop
 * that ends the message), so that no lock is held while a client callback
 * may still run. Then the message is its own again and its pool is
 * released; an answer that came in between is dropped with it. */

#include <stddef.h>
#include <stdint.h>

#include <protobuf-c/protobuf-c.h>

#include "libtavro.h"
#include "rbtree.h"
#include "uv_event.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tavro_handle_s tavro_handle_t;
typedef struct tavro_device_s tavro_device_t;
typedef struct tavro_msg_s tavro_msg_t;

/* Size asked of the pool storage for every record and message pool. */
#define TAVRO_REQUEST_POOL_SIZE 1024
/* Added to a synchronous request's timeout before its waiter gives up. */
#define TAVRO_SYNC_GRACE_MS 1000

/* Per-task completion handler of an asynchronous message: called once with
 * the message and its status; it owns the message and destroys its pool. */
typedef int (*tavro_asyn_cb)(tavro_msg_t* msg, int status);
/* Stream-frame handler (pen events of a sign request); the payload is valid
 * only during the call and the message stays pending. */
typedef int (*tavro_rt_video_cb)(tavro_msg_t* msg, int len, const uint8_t* data);

/* The in-flight message, allocated zeroed in a pool of its own. */
struct tavro_msg_s {
    rb_tree_node_t node;      /* links the message into an engine's pending set */
    tavro_mem_pool_t* pool;   /* the message's own pool; destroying it frees the message */
    tavro_device_t* device;   /* the engine device it was sent on */
    uint64_t req_id;          /* written by the engine when it accepts the message */
    int32_t status;           /* timeout in seconds when handed over; the outcome after */
    uint32_t timeout_ms;      /* the timeout in milliseconds */
    uint32_t cmd;             /* the command code (svr_code of the frame) */
    uint64_t remote_id;       /* the terminal's id at the proxy service, written by the engine */
    uint32_t size;            /* bytes reserved for the body */
    uint32_t body_len;        /* length of the packed body; after completion, of the answer */
    uint8_t* body;            /* in the message's pool; after completion, the answer's body */
    tavro_asyn_cb asyn_callback;         /* asynchronous requests; null for synchronous */
    tavro_rt_video_cb rt_video_callback; /* set only by the sign request */
    /* Where the engine also writes the request id, under its pending-set
     * lock before the message can complete (the record's base.req_id of an
     * asynchronous request); null: nowhere. */
    uint64_t* req_id_out;
    /* The pending set that counted this message's completion against its
     * device (tavro_device_s::completing); null when none did. */
    struct tavro_pending_s* counted;
    void* param;              /* the client's request record */
    uv_event_t* event;        /* synchronous requests: what the caller waits on */
    uint8_t event_flags;      /* 0 synchronous, 1 asynchronous */
};

/* A new pool from the context's storage with its interface inside: -1 for a
 * null ctx, -255 when no pool or interface can be had. */
int __tavro_pool_create(tavro_handle_t* ctx, tavro_mem_pool_t** out);

/* Takes the context lock of dev for reading and returns its open engine
 * device; null, without the lock, when dev, its context or its data1 is
 * missing. Released by the core that the device is handed to, or by
 * tavro_device_unpin. One pin per thread at a time: a second read hold
 * could queue behind a writer that waits for the first. */
tavro_device_t* tavro_device_pin(tavro_device_ctx_t* dev);
void tavro_device_unpin(tavro_device_t* device);

/* A new in-flight message for the open device dev, which the caller has
 * pinned: -64 when dev or its data1 is null, the pool's error, -1 when the
 * message cannot be allocated. */
int tavro_device_msg_create(tavro_device_ctx_t* dev, tavro_msg_t** out);

/* The message's timeout: status holds timeout_s, timeout_ms its
 * milliseconds (capped at UINT32_MAX). */
void tavro_msg_set_timeout(tavro_msg_t* msg, int timeout_s);

/* protobuf-c allocator over a pool interface (data): the calloc and free
 * slots. A decoded message then lives in that pool. */
void* __protobuf_alloc(void* data, size_t size);
void __protobuf_free(void* data, void* ptr);
/* {__protobuf_alloc, __protobuf_free, pool}. */
ProtobufCAllocator tavro_pool_allocator(tavro_mem_pool_t* pool);

/* Each core is entered with device pinned and releases the pin on every
 * path (a null device holds none). */

/* The synchronous core: packs req, hands it to the device and waits for the
 * answer for timeout_s seconds plus one. sent_cb (may be null) gets record
 * and the request id once the engine accepted it. On status 0 with a
 * reply_desc the answer is decoded with alloc into *reply. Result: the
 * answer's status, -54 on time-out, -70 for an undecodable answer, -55 for
 * a negative timeout, -56 when the body cannot be allocated, or the
 * engine's refusal. */
int __tavro_sync_request_(tavro_device_t* device, uint32_t cmd, const ProtobufCMessage* req,
                          tavro_sent_cb sent_cb, void* record,
                          const ProtobufCMessageDescriptor* reply_desc,
                          ProtobufCMessage** reply, ProtobufCAllocator* alloc, int timeout_s);

/* The asynchronous core: packs req and hands it to the device with
 * asyn_callback and record. On 0 the engine owns the message and has
 * written the request id through req_id (may be null) before the request
 * could complete; the caller then touches neither the record nor req_id
 * (the handler may already have released both). */
int __tavro_async_request_(tavro_device_t* device, uint32_t cmd, const ProtobufCMessage* req,
                           int timeout_s, tavro_asyn_cb asyn_callback, void* record,
                           uint64_t* req_id);

/* The same on a message from tavro_device_msg_create that the caller
 * prepared: cmd, status (the timeout in seconds), timeout_ms and, for a
 * sign request, rt_video_callback. The wait is timeout_ms plus one second.
 * On every failure the message's pool is released. */
int __tavro_sync_request_msg_(tavro_device_t* device, tavro_msg_t* msg,
                              const ProtobufCMessage* req, tavro_sent_cb sent_cb, void* record,
                              const ProtobufCMessageDescriptor* reply_desc,
                              ProtobufCMessage** reply, ProtobufCAllocator* alloc);
int __tavro_async_request_msg_(tavro_device_t* device, tavro_msg_t* msg,
                               const ProtobufCMessage* req, tavro_asyn_cb asyn_callback,
                               void* record, uint64_t* req_id);

#ifdef __cplusplus
}
#endif

#endif
