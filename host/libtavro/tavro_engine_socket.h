#ifndef TAVRO_ENGINE_SOCKET_H
#define TAVRO_ENGINE_SOCKET_H

/* What the proxy and the direct engine share: a thread per engine with a
 * private event loop (the connection, a wake-up for the request queue, a
 * retry timer), the socket frame, the connection's writing and reading
 * (tavro_sock_conn.cpp), the devices, requests and cancels
 * (tavro_engine_socket.cpp), and the delivery of completions and pen events
 * on the worker pool (tavro_sock_delivery.h).
 *
 * Socket frame, both ways:
 *   [u32 L = 38 + body + 4 + ext][frame header][body][u32 ext][ext bytes]
 * The engines send ext 0; the reader ignores the extension.
 *
 * Requests are filed in the engine's pending set (its lock is the engine
 * mutex) on the caller's thread. While nothing waits in the queue (nor is
 * being written from it), the caller builds the frame in that hold and
 * writes it to the socket itself, which saves the engine thread's wake-up
 * on the way out. Otherwise, and without a connection, the request is
 * queued by id and the engine thread builds its frame only while it is
 * still pending, so nothing is built from a message that a timeout, a
 * close or a dropped link has released; queued frames wait for a
 * connection attempt under way. An asynchronous request whose frame cannot
 * be written ends with -49; a synchronous one is left to its timeout.
 *
 * Writing, from any thread, under the write lock: a frame goes straight to
 * the socket while libuv holds no write of the connection; otherwise, and
 * for the rest of a frame the socket did not take at once, it waits in the
 * held list for the engine thread to hand it to libuv, so that frames never
 * interleave and leave in the order they were written.
 *
 * The peer check: a connection whose peer is neither this process's user
 * nor root counts as a failed connection attempt. */

#include <stddef.h>
#include <stdint.h>

#include <uv.h>

#include "tavro_engine.h"
#include "tavro_list.h"
#include "tavro_sock_delivery.h"
#include "uv_event.h"
#include "vek_mem_pool.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TAVRO_SOCK_WRITES 32
#define TAVRO_SOCK_POOL_BLOCKS 16
#define TAVRO_SOCK_POOL_BLOCK 1024
/* Length field, header and extension length around a body. */
#define TAVRO_SOCK_FRAME_OVERHEAD (4 + TAVRO_FRAME_HEADER_SIZE + 4)
/* Longest request body: its frame's length field (header, body and
 * extension length) at most TAVRO_FRAME_MAX, as the services take it. */
#define TAVRO_SOCK_BODY_MAX (TAVRO_FRAME_MAX - TAVRO_FRAME_HEADER_SIZE - 4)
#define TAVRO_SOCK_RETRY_MS 1000
#define TAVRO_SOCK_READ_SIZE 65536
/* Longest device id field of a client (tavro_device_ctx_s id). */
#define TAVRO_SOCK_ID_SIZE 256

/* Connection states, kept by the engine thread. */
enum tavro_sock_state {
    TAVRO_SOCK_IDLE = 0, /* no connection handle: waiting for the timer */
    TAVRO_SOCK_CONNECTING,
    TAVRO_SOCK_CONNECTED,
    TAVRO_SOCK_CLOSING, /* the handle is being closed after a loss */
    TAVRO_SOCK_LOST     /* lost for good (direct engine) */
};

/* Queue node kinds. */
#define TAVRO_SOCK_NODE_REQUEST 4
#define TAVRO_SOCK_NODE_CANCEL 5

typedef struct tavro_sock_engine_s tavro_sock_engine_t;
typedef struct tavro_sock_device_s tavro_sock_device_t;
typedef struct tavro_sock_node_s tavro_sock_node_t;
typedef struct tavro_sock_write_s tavro_sock_write_t;
typedef struct tavro_sock_ops_s tavro_sock_ops_t;

struct tavro_sock_device_s {
    tavro_device_t base;
    tavro_sock_engine_t* engine;
    uint64_t remote_id;                 /* the service's id of the terminal; 0 when direct */
    char full_name[TAVRO_SOCK_ID_SIZE]; /* the name as opened */
    tavro_list_t link;                  /* the engine's list, under the engine mutex */
    int closed;                         /* under the engine mutex: requests are refused */
    /* Frees the device on the delivery, behind every job of its requests. */
    tavro_delivery_job_t* release;
    /* Set when the link dropped the device: its client, told by the release
     * job, so that remove_cb follows the -49 completions. */
    tavro_device_ctx_t* removed_from;
};

/* A request to write (by id) or a cancel to send. */
struct tavro_sock_node_s {
    tavro_list_t link;
    uint8_t kind;
    uint64_t req_id;      /* the request's id, or the cancel frame's own */
    uint32_t cancel_code; /* the cancelled request's command */
    uint64_t cancel_id;   /* the cancelled request's id */
    uint64_t remote_id;   /* sid of the cancel frame */
};

#define TAVRO_SOCK_WRITE_ON_DEMAND 0x01 /* made for this write, freed after it */
#define TAVRO_SOCK_WRITE_BUSY 0x02
#define TAVRO_SOCK_WRITE_ASYNC 0x04 /* the frame of an asynchronous request */

struct tavro_sock_write_s {
    uv_write_t req;
    tavro_list_t link; /* the held list */
    tavro_sock_engine_t* engine;
    uint8_t* buf; /* the frame, from the engine's block pool */
    size_t len;
    size_t off; /* what went out already */
    uint64_t req_id;
    uint8_t flags;
};

/* Where the two engines differ. */
struct tavro_sock_ops_s {
    const char* name;         /* engine name */
    uint8_t type;             /* TAVRO_ENGINE_* */
    const char* cancel_name;  /* the cancel operation, as its log lines name it */
    int gate_connected;       /* requests need the connected flag */
    const char* request_name; /* logs every accepted request's id under this name, or null */
    int log_received;         /* logs "Received %zd bytes from proxy" per read */
    int dump_unknown;         /* frames of unknown type are logged with their id and bytes */
    int log_reassembly;       /* logs every copy of the reassembly */
    int bounded_shutdown;     /* shutdown gives up on handles after a bounded number of passes */
    uv_connect_cb on_connect;
    /* Read error or end of stream, on the engine thread. */
    void (*lost)(tavro_sock_engine_t* e, ssize_t nread);
    int (*enumerate)(tavro_engine_t* engine, char* buf, int* size);
    int (*open)(tavro_engine_t* engine, const char* name, tavro_device_t** out);
};

struct tavro_sock_engine_s {
    tavro_engine_t base;
    const tavro_sock_ops_t* ops;
    /* Its lock is the engine mutex: over the pending set, the queue, the
     * device list, the delivery queue, the connected, stop and wake flags
     * and the counter. */
    tavro_pending_t pending;
    tavro_list_t devices;
    int connected; /* bit 0 = connected */
    int stop;
    int wake_closed; /* the wake-up handle is closed: nobody may signal it */
    uint32_t counter;
    tavro_list_t queue; /* tavro_sock_node_t */
    int unsent;         /* the engine thread writes nodes it took from the queue */

    uv_thread_t thread;
    uv_loop_t loop;
    uv_async_t wakeup;
    /* Engine thread only. */
    uv_pipe_t* pipe; /* the connection's handle, made anew for each attempt */
    uv_connect_t* connect_req;
    int state; /* tavro_sock_state */
    int stopping;
    int reading;       /* reads are started on the connection */
    uv_timer_t* timer; /* reconnect (proxy) or connect (direct) timer, or null */
    tavro_stream_t input;
    uint8_t* read_buf;

    /* The connection's writing, under the write lock. */
    uv_mutex_t wlock;
    int wfd;           /* the connected socket, or -1 */
    unsigned wbusy;    /* writes handed to libuv and not yet done */
    tavro_list_t held; /* tavro_sock_write_t waiting for the engine thread */
    tavro_sock_write_t writes[TAVRO_SOCK_WRITES];

    vek_mem_pool_t* mem_pool; /* frames and the reassembly buffer */
    tavro_handoff_t handoff;
    tavro_delivery_t delivery;
    uv_event_t* first_attempt; /* signalled when the first attempt has ended */
    int first_done;            /* engine thread */

    char* address; /* the socket path, behind the engine */
};

/* Creates and starts an engine: -55 without a context, -56 when memory or
 * a primitive cannot be had. The engine thread runs thread_main, which
 * calls tavro_sock_thread_run. */
int tavro_sock_engine_create(tavro_handle_t* ctx, const char* address, const tavro_sock_ops_t* ops,
                             uv_thread_cb thread_main, tavro_sock_engine_t** out);
/* The destroy operation of both engines: stops the thread (which drops the
 * open devices, ends what is pending with -49 and runs the delivery to its
 * end first), frees the engine and clears *engine; -55 without an engine. */
int tavro_sock_engine_destroy(tavro_engine_t** engine);
/* The engine thread's body: first connection attempt, the loop, shutdown. */
void tavro_sock_thread_run(tavro_sock_engine_t* e);

/* A new device of the engine, not yet listed: -56 without memory. */
int tavro_sock_device_new(tavro_sock_engine_t* e, const char* name, uint64_t remote_id,
                          tavro_sock_device_t** out);
/* Under the engine mutex: the listed device opened under name, or null. */
tavro_sock_device_t* tavro_sock_device_find_locked(tavro_sock_engine_t* e, const char* name);
void tavro_sock_device_link_locked(tavro_sock_engine_t* e, tavro_sock_device_t* dev);
/* Frees a device that was never listed. */
void tavro_sock_device_free(tavro_sock_device_t* dev);

/* Accepts a request for the device (null: a control request): gives it the
 * next id, files it and queues its frame. 0 with the id in *req_id; -55 a
 * body above TAVRO_SOCK_BODY_MAX (nothing is queued or sent), -56 no queue
 * node, -49 the engine is ending, not connected (when gated) or the device
 * closed, -255 the pending set refused it. */
int tavro_sock_request(tavro_sock_engine_t* e, tavro_sock_device_t* dev, tavro_msg_t* msg,
                       uint64_t* req_id);
/* Under the engine mutex: msg leaves the set with -49 and its completion
 * goes to the delivery, without the pen events still queued for it. */
void tavro_sock_end_msg_locked(tavro_sock_engine_t* e, tavro_msg_t* msg);
/* Synchronous waiters of control requests that timed out: takes the
 * message out when it is still pending. */
void tavro_sock_withdraw(tavro_sock_engine_t* e, tavro_msg_t* msg);

/* The device operations. request checks the message, stamps the device's
 * remote id and accepts it; request_delete is the cancel. */
int tavro_sock_device_request(tavro_device_t* device, tavro_msg_t* msg);
int tavro_sock_device_request_delete(tavro_device_t* device, int flags, uint64_t req_id);
int tavro_sock_device_close(tavro_device_t** device);
int tavro_sock_device_send(tavro_device_t* device, const uint8_t* data, int len);

/* Engine thread: starts a connection attempt with a fresh handle. */
void tavro_sock_connect(tavro_sock_engine_t* e);
/* Engine thread, in on_connect: checks the peer and starts reading. 0 when
 * connected; otherwise the attempt's handle is discarded and the failure
 * (status, or the check's or the read start's) returned. */
int tavro_sock_connected(tavro_sock_engine_t* e, uv_connect_t* req, int status);
/* Engine thread: closes the connection's handle with close_cb (null: just
 * frees it) and forgets it. */
void tavro_sock_close_pipe(tavro_sock_engine_t* e, uv_close_cb close_cb);
/* Engine thread: frees a closed connection handle. */
void tavro_sock_free_handle(uv_handle_t* handle);
/* Engine thread: (re)starts the timer: first after TAVRO_SOCK_RETRY_MS,
 * then every repeat_ms (0: once). Creates it when there is none. */
int tavro_sock_timer_start(tavro_sock_engine_t* e, uv_timer_cb cb, uint64_t repeat_ms);
void tavro_sock_timer_close(tavro_sock_engine_t* e);
/* Engine thread: ends every pending request with -49 (reopen: the set
 * takes requests again afterwards) and completes them. */
void tavro_sock_end_pending(tavro_sock_engine_t* e, int reopen);
/* Engine thread: claims, closes and reports (remove_cb) every open device. */
void tavro_sock_drop_devices(tavro_sock_engine_t* e);
/* Under the engine mutex: sets or clears the connected flag. */
void tavro_sock_set_connected(tavro_sock_engine_t* e, int connected);
/* Engine thread: the first attempt has ended (create may stop waiting). */
void tavro_sock_first_attempt_done(tavro_sock_engine_t* e);
/* Under the engine mutex: wakes the engine loop unless it is closing. */
void tavro_sock_wake_locked(tavro_sock_engine_t* e);
/* Engine thread: writes what the queue holds. While a connection attempt
 * runs, frames wait for its outcome. */
void tavro_sock_send_queued(tavro_sock_engine_t* e);
/* Under the engine mutex: the frame of the pending msg, from the engine's
 * pool (*len its size), or null without memory. */
uint8_t* tavro_sock_msg_frame_locked(tavro_sock_engine_t* e, const tavro_msg_t* msg, size_t* len);
/* Any thread, no engine lock held: writes a frame of the request req_id
 * (async: of an asynchronous request) or of a cancel. 0 when the frame is
 * the writer's: written, or held to go out in order (the engine thread is
 * woken for it). UV_ENOTCONN without a connection, or the socket's or
 * memory's error: the frame is still the caller's then. */
int tavro_sock_write(tavro_sock_engine_t* e, uint8_t* frame, size_t len, uint64_t req_id,
                     int async);
/* Engine thread: hands the held frames to libuv, in order. */
void tavro_sock_write_held(tavro_sock_engine_t* e);
/* An asynchronous request whose frame could not be written ends with -49;
 * a synchronous one is left to its caller's timeout. No engine lock held. */
void tavro_sock_unwritten(tavro_sock_engine_t* e, uint64_t req_id, int async, int err);
/* The wake-up handle's callback: schedules the delivery, resumes reading,
 * writes the queue, or stops the loop. */
void tavro_sock_async_cb(uv_async_t* handle);
/* Engine thread: the end of the loop (drops, delivery to its end, closes). */
void tavro_sock_shutdown(tavro_sock_engine_t* e);

/* The pending set's order: request ids compared on their low 32 bits. */
int tavro_sock_cmp_id(const void* key, const void* node_key);

/* Builds a socket frame for the header (its body_len is taken from len)
 * and body into out, which holds len + TAVRO_SOCK_FRAME_OVERHEAD bytes. */
void tavro_sock_frame_build(uint8_t* out, const tavro_frame_header_t* h, const uint8_t* body,
                            uint32_t len);

#ifdef __cplusplus
}
#endif

#endif
