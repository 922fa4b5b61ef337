#ifndef VEK_PROXY_WIRE_H
#define VEK_PROXY_WIRE_H

/* What the plug-in reads and writes on its two links:
 *
 * - the frame: a 38-byte header (every multi-byte field big-endian, no
 *   gaps: 0 reserved0 u8 | 1 type u8 | 2 svr_code u32 | 6 flags u32 |
 *   10 sid u64 | 18 req_id u64 | 26 reserved1 u64 | 34 body_len u32) and
 *   body_len bytes of body;
 * - a frame stream: [u32 big-endian length L][L bytes of frame] ...;
 * - on the socket: [u32 L = 38 + body + 4 + ext][frame][u32 ext][ext];
 * - toward a terminal, one USB record per link frame:
 *   [u32 46 + body][0x65 key 0x10 0x01][u32 38 + body][frame], key 0x65 for
 *   requests and 0x00 for cancels; from a terminal, link frames of records
 *   [u32 n][0x65 any 0x10 0x01][n - 4 bytes of a frame stream]. */

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "wym_bytes.h"

#define VP_HEADER_LEN 38
#define VP_FRAME_MAX 0x200000u            /* longest frame of a stream */
#define VP_SOCKET_MIN (VP_HEADER_LEN + 4) /* header and extension length */
#define VP_RECORD_HEAD 12                 /* record length, key, frame length */
#define VP_RECORD_MARK 0x65
#define VP_KEY_REQUEST 0x65
#define VP_KEY_CANCEL 0x00

typedef std::vector<uint8_t> vp_bytes;

/* The header fields the plug-in looks at, in host order. */
typedef struct vp_header_s {
    uint8_t type;
    uint32_t svr_code;
    uint32_t flags;
    uint64_t sid;
    uint64_t req_id;
    uint32_t body_len;
} vp_header_t;

/* Reads the header of a frame of len bytes: 0, or -70 when len is below the
 * header or the body (read signed) does not fit. */
int vp_header_read(const uint8_t* frame, size_t len, vp_header_t* h);
/* Writes 38 header bytes, reserved fields 0. */
void vp_header_write(uint8_t* out, const vp_header_t* h);
/* Rewrites sid and req_id of a header in place. */
void vp_header_retag(uint8_t* hdr, uint64_t sid, uint64_t req_id);

/* Appends a socket frame: header `h` (its body_len replaced by len), body
 * and an empty extension. */
void vp_socket_frame(vp_bytes& out, const vp_header_t* h, const uint8_t* body, uint32_t len);

/* Reassembles a frame stream cut anywhere. Memory grows with the bytes that
 * arrive, never with what a length field announces. */
typedef struct vp_stream_s {
    uint32_t max_len; /* longest frame taken */
    bool skip_long;   /* longer frames: skipped (true) or an error (false) */
    uint8_t head[4];
    uint32_t head_have;
    uint32_t want; /* bytes of the current frame still to come */
    bool in_frame;
    bool skipping;
    size_t skipped; /* frames skipped for their length */
    vp_bytes frame;
} vp_stream_t;

/* Called with each whole frame (also an empty one); a non-zero result
 * stops the chunk. */
typedef int (*vp_frame_cb)(void* arg, const uint8_t* frame, size_t len);

#define VP_STREAM_TOO_LONG (-2)

void vp_stream_init(vp_stream_t* s, uint32_t max_len, bool skip_long);
/* 0 when the chunk is used up; the callback's non-zero result that stopped
 * it; VP_STREAM_TOO_LONG for a frame above max_len without skip_long (the
 * stream is out of step then). */
int vp_stream_feed(vp_stream_t* s, const uint8_t* data, size_t len, vp_frame_cb cb, void* arg);

#endif
