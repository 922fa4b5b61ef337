#ifndef TAVRO_ENGINE_PROXY_H
#define TAVRO_ENGINE_PROXY_H

/* The proxy engine: a client of the proxy service's local socket, whose path
 * the published shared-memory record names. The service serves many
 * terminals: the engine lists them (control request 0x00110011) and opens
 * each one (0x00110012) for the remote id that goes into the sid of every
 * request frame to it. A lost or failed connection drops every open device;
 * the engine tries to connect again every second.
 *
 * Control requests ride in ordinary request frames (flags 0, sid 0):
 * - enumeration, no body; the reply is a u32 big-endian count followed by
 *   that many entries of a u8 length and the name's bytes;
 * - open, the body "<name>:7402" padded with NUL bytes to the name's
 *   length plus 16; the reply's first 8 bytes are the remote id, big-endian. */

#include <stdint.h>

#include "tavro_engine.h"
#include "tavro_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The port number that the open request names. */
#define TAVRO_PROXY_PORT 7402
/* How long enumeration and open wait for the service, in milliseconds; a
 * control request gives up 100 ms after that. */
#define TAVRO_PROXY_CONTROL_MS 1000
#define TAVRO_PROXY_CONTROL_GRACE_MS 100

TAVRO_EXPORT extern const tavro_engine_desc_t tavro_engine_proxy;

/* The engine's create (tavro_engine_proxy.create): 0, the connection is made
 * by the engine's thread; -55 without a context, -56 without memory. */
int tavro_proxy_create(tavro_handle_t* ctx, const tavro_engine_desc_t* desc, const char* address,
                       tavro_engine_t** out);

/* A synchronous control request to the service: *buf and *len hold the body
 * to send (none when *len is 0) and, on 0, the reply's body (the buffer is
 * grown with realloc when needed; an empty reply frees it). The result is
 * the reply's status, -54 after timeout_ms + 100 ms without a reply, -56
 * without memory, -255 without an engine, or the refusal of the request. */
int __proxy_request_send(tavro_engine_t* engine, uint32_t cmd, uint8_t** buf, int* len,
                         int timeout_ms);

#ifdef __cplusplus
}
#endif

#endif
