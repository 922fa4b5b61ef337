#ifndef TAVRO_ENGINE_H
#define TAVRO_ENGINE_H

/* Transport engines as the SDK core sees them: an exported descriptor per
 * engine, the engine object with three operations and the open-device
 * object with eight, followed by the parts that every engine shares (the
 * frame header, the pending set, the dispatch of received frames, the frame
 * stream reassembler and the completion of requests on a dropped link).
 *
 * What the core relies on, besides tavro_request.h:
 *
 * - open is called under the context's write lock; it never calls a client
 *   callback.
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

/* Flag bit of request_delete: take the request out of the pending set. */
#define TAVRO_DELETE_WITHDRAW 0x01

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
};

#ifdef __cplusplus
}
#endif

#endif
