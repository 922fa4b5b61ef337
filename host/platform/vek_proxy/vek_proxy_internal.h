#ifndef VEK_PROXY_INTERNAL_H
#define VEK_PROXY_INTERNAL_H

/* The plug-in's instance. Threads and what they touch:
 *
 * - the tray's GUI thread: init and free, the enumeration, information and
 *   state operations and the worker's writev;
 * - the link library's host thread: received link frames (queued as they
 *   are) and removals (the terminal leaves the served list and its link is
 *   closed there and then, so that the host thread is done with it);
 * - the link library's worker pool: arrivals (queued);
 * - the service thread: its event loop runs the socket, the queued events,
 *   the routing of every terminal frame and every callback to the tray.
 *
 * `lock` guards the served terminals, their relays and `closed`; a writer
 * to a terminal holds it for the link's send, so that a removal never
 * closes a link under a send. `queue_lock` guards the event queue and
 * `accepting`, and is held by a removal from start to end so that free
 * never meets one half done. Order: queue_lock before lock. */

#include "libvek.h"
#include "vek_proxy.h"
#include "vek_proxy_wire.h"

#include <sys/types.h>
#include <uv.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

/* Relay origin of the tray's requests; SDK clients are numbered from 1. */
#define VP_ORIGIN_TRAY 0

/* How many bytes may wait to be written to one SDK client before the
 * service gives the client up. */
#define VP_CLIENT_QUEUE_MAX (16u * 1024 * 1024)
/* SDK clients served at once; a further one is closed at once. */
#define VP_CLIENTS_MAX 32
/* A client is not read while this much of its answers waits to be read by
 * it, or while this many of its requests wait for a terminal's answer. */
#define VP_CLIENT_UNREAD_PAUSE (1024u * 1024)
#define VP_CLIENT_IN_TERMINAL_MAX 256
/* Partial frames: every client may hold this much; beyond it only while
 * all clients together hold less than the budget. */
#define VP_PARTIAL_SMALL (64u * 1024)
#define VP_PARTIAL_BUDGET (8u * 1024 * 1024)
/* While a client is not read: how often its socket is looked at. */
#define VP_PAUSED_CHECK_MS 100

typedef struct vp_instance_s vp_instance_t;

/* One request on its way to a terminal, filed under the relay id that the
 * terminal sees. */
typedef struct vp_relay_s {
    uint64_t origin; /* VP_ORIGIN_TRAY or a client's number */
    uint64_t req_id; /* the requester's id */
    uint64_t sid;    /* the requester's sid */
} vp_relay_t;

/* One terminal. Freed by the service thread when its removal is handled
 * (or by free). */
typedef struct vp_terminal_s {
    vek_device_ctx_t dev; /* dev.user_data: this record */
    vp_instance_t* vp;
    char path[256];
    vek_proxy_device_info_t info; /* info.id is given when it is served */
    /* Under vp->lock. */
    bool served;  /* in vp->terminals */
    bool removed; /* its link is closed */
    uint64_t next_relay;
    std::map<uint64_t, vp_relay_t> relays;
    /* Service thread only. */
    vp_stream_t input;
} vp_terminal_t;

/* One SDK client. */
typedef struct vp_conn_s {
    uv_pipe_t pipe; /* pipe.data: this record */
    vp_instance_t* vp;
    uint64_t id;
    vp_stream_t input;
    std::set<int> opened; /* ids of the terminals it opened */
    size_t held;          /* its part of vp->partial_held */
    size_t in_terminal;   /* its requests a terminal has not answered yet */
    bool reading;
    bool closing;
} vp_conn_t;

enum vp_event_kind { VP_EVENT_DATA, VP_EVENT_REMOVED, VP_EVENT_ARRIVED };

typedef struct vp_event_s {
    vp_event_kind kind;
    vp_terminal_t* term; /* DATA, REMOVED */
    std::string path;    /* ARRIVED */
    vp_bytes data;       /* DATA: one link frame */
} vp_event_t;

struct vp_instance_s {
    vek_proxy_ctx_t* ctx;
    vek_worker_t* worker; /* may be null */
    vek_ctx_t vek;        /* vek.user_data1: this record */
    bool vek_started;

    std::mutex lock;
    std::vector<vp_terminal_t*> terminals; /* served, in arrival order */
    int next_id = 1;
    bool closed = false;

    std::mutex queue_lock;
    std::deque<vp_event_t> events;
    bool accepting = false;
    bool stopping = false;

    /* The service thread and its loop. */
    uv_loop_t loop;
    bool loop_ready = false;
    uv_async_t wake;
    uv_pipe_t server;
    bool server_ready = false;
    uv_thread_t thread;
    bool thread_started = false;
    std::string pipe_path;
    dev_t pipe_dev = 0; /* the socket file this service made */
    ino_t pipe_ino = 0;
    bool pipe_bound = false;
    /* Service thread only. */
    std::map<uint64_t, vp_conn_t*> conns;
    uint64_t next_conn = 1;
    size_t partial_held = 0; /* bytes of the clients' partial frames */
    uv_timer_t paused_check; /* looks for clients gone while not read */
    char read_buf[65536];
};

/* Log lines of the plug-in, on standard error. */
void vp_log(const char* file, int line, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
#define VP_LOG(...) vp_log(__FILE__, __LINE__, __VA_ARGS__)
int vp_vek_log(void* ctx, int level, const char* file, uint64_t tid, int line, const char* fmt,
               va_list args) __attribute__((format(printf, 6, 0)));

/* ---- terminals (vek_proxy_link.cpp) ---------------------------------- */

/* Opens the terminal at `path` and serves it under a new id; null when it
 * cannot be opened or left before it was served. */
vp_terminal_t* vp_terminal_open(vp_instance_t* vp, const char* path);
void vp_terminal_delete(vp_terminal_t* t);
/* Under vp->lock. */
vp_terminal_t* vp_terminal_by_id_locked(vp_instance_t* vp, int id);
vp_terminal_t* vp_terminal_by_serial_locked(vp_instance_t* vp, const char* serial);
/* Under vp->lock: a request frame from `origin` to the terminal; a cancel
 * of one of its requests is rewritten to the relay id. 0 or the link's
 * result. */
int vp_terminal_forward_locked(vp_terminal_t* t, uint64_t origin, const uint8_t* frame,
                               const vp_header_t* h);
/* Under vp->lock: writes one USB record holding header `hdr` and the body. */
int vp_terminal_write_locked(vp_terminal_t* t, uint8_t key, const uint8_t* hdr, const uint8_t* body,
                             uint32_t body_len);
/* Service thread: one link frame received from the terminal. */
void vp_terminal_input(vp_terminal_t* t, const uint8_t* payload, size_t len);
/* Service thread: a terminal whose link is closed leaves the tray and the
 * clients that opened it; the record is freed. */
void vp_terminal_gone(vp_terminal_t* t);
/* Service thread: a new terminal at `path`. */
void vp_terminal_arrived(vp_instance_t* vp, const char* path);

/* Link library callbacks. */
int vp_on_vek_change(vek_ctx_t* ctx, const char* path, VEK_STATE state);

/* ---- the service (vek_proxy_service.cpp) ----------------------------- */

/* On the caller's thread: the loop, its wake-up and the listening socket.
 * 0, or -1 (logged) when the socket path cannot be served. */
int vp_service_prepare(vp_instance_t* vp, const char* path);
int vp_service_start(vp_instance_t* vp);
/* Stops the service thread and joins it; no tray callback runs after. */
void vp_service_stop(vp_instance_t* vp);
/* Queues an event for the service thread; false (nothing queued) once the
 * instance stopped accepting. Takes queue_lock. */
bool vp_post(vp_instance_t* vp, vp_event_t&& ev);
bool vp_post_locked(vp_instance_t* vp, vp_event_t&& ev);

/* Service thread: a frame of a terminal for client `origin`, already
 * carrying the client's ids. */
void vp_service_deliver(vp_instance_t* vp, uint64_t origin, const vp_header_t* h,
                        const uint8_t* body);
/* Service thread: closes every client that opened terminal `id`. */
void vp_service_drop_terminal(vp_instance_t* vp, int id);

/* Service thread: the tray's callbacks. */
void vp_tray_data(vp_instance_t* vp, int id, const vp_header_t* h, const uint8_t* body);
void vp_tray_removed(vp_instance_t* vp, const vek_proxy_device_info_t* info);
void vp_tray_arrived(vp_instance_t* vp, const vek_proxy_device_info_t* info);

#endif
