#ifndef TAVRO_ENGINE_USB_H
#define TAVRO_ENGINE_USB_H

/* The USB engine: terminals reached directly over USB through the device
 * link library. It has no thread of its own: requests and cancels are
 * written on the caller's thread, and everything received (answers, stream
 * payloads, removals) arrives on the link's host thread, where completions
 * and stream callbacks run directly.
 *
 * USB record, one per link payload going out:
 *   [u32 record length = 46 + body][key 65 65 10 01 request, 65 00 10 01
 *   cancel][u32 frame length = 38 + body][frame header][body]
 * A raw record (send) is the key 65 00 10 01 and the caller's bytes.
 * Coming in, a link payload holds records [u32 n][n bytes] whose first four
 * bytes are 65 xx 10 01; the bytes behind them form one stream of frames
 * [u32 length][header][body] that runs on across records and payloads. */

#include <stdint.h>

#include <uv.h>

#include "libvek.h"
#include "tavro_engine.h"
#include "tavro_export.h"
#include "vek_mem_pool.h"
#include "wym_codes.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Size of the USB record's fields in front of the frame header. */
#define TAVRO_USB_RECORD_HEAD 12
#define TAVRO_USB_KEY_SIZE 4
#define TAVRO_USB_KEY 0x65
#define TAVRO_USB_KEY_REQUEST 0x65
#define TAVRO_USB_KEY_CANCEL 0x00
#define TAVRO_USB_SERVER_KEY 0x1001

TAVRO_EXPORT extern const tavro_engine_desc_t tavro_engine_usb;

typedef struct tavro_usb_engine_s tavro_usb_engine_t;
typedef struct tavro_usb_device_s tavro_usb_device_t;

struct tavro_usb_engine_s {
    tavro_engine_t base;
    vek_mem_pool_t* pool; /* reassembly buffers */
    vek_ctx_t vek;        /* the link instance */
    uv_mutex_t lock;      /* the device lists, host_thread, destroying, closing */
    uv_cond_t changed;    /* broadcast when a close has left the list or ended */
    tavro_usb_device_t* devices;
    /* Closed devices whose memory waits until the link's host thread can no
     * longer be delivering to them: freed by the host thread when it leaves
     * a callback, or when the engine is destroyed. */
    tavro_usb_device_t* closed;
    uv_thread_t host_thread; /* the link's host thread, once it has called us */
    int host_known;
    int destroying;
    int closing;   /* closes between leaving the list and their end */
    char* address; /* kept, not used */
};

struct tavro_usb_device_s {
    tavro_device_t base;
    vek_device_ctx_t vek;
    tavro_usb_engine_t* engine;
    tavro_stream_t input; /* the frame stream behind the records' keys */
    uint64_t counter;     /* next request id, under pending.lock */
    uint64_t remote_id;   /* always 0 */
    tavro_pending_t pending;
    int link_closed; /* under pending.lock: nothing more is written to the link */
    int state;       /* under the engine's lock: open, closing */
    tavro_usb_device_t* next;
    tavro_usb_device_t* pre;
};

/* The engine's create (tavro_engine_usb.create). */
int tavro_usb_create(tavro_handle_t* ctx, const tavro_engine_desc_t* desc, const char* address,
                     tavro_engine_t** out);

/* A device object for the named bus path, not yet open on the link. */
int tavro_usb_device_create(tavro_usb_engine_t* e, const char* name, tavro_usb_device_t** out);

/* The link's received-data callback: walks the records of one link
 * payload. 0, or -28687 for a payload shorter than a length field. */
int on_vek_message_cb(vek_device_ctx_t* vdev, const uint8_t* buf, int len);

#ifdef __cplusplus
}
#endif

#endif
