#ifndef TAVRO_DEVICE_COMM_H
#define TAVRO_DEVICE_COMM_H

#include <cstddef>
#include <cstdint>

/* Frame header codec. A frame is a 38-byte header, every multi-byte field
 * big-endian and no gaps, followed by body_len bytes of serialised message:
 *   0 reserved0 u8 | 1 type u8 | 2 svr_code u32 | 6 flags u32 | 10 sid u64 |
 *   18 req_id u64 | 26 reserved1 u64 | 34 body_len u32 (read as signed) */
constexpr int hdr_len = 38;

struct _Msg {
    uint8_t reserved0;
    uint8_t type;
    uint32_t svr_code;
    uint32_t flags;
    uint64_t sid;
    uint64_t req_id;
    uint64_t reserved1;
    int32_t body_len;
    /* Set by msg_decode to the byte behind the header in the caller's buffer;
     * the encoder does not read it. */
    const uint8_t* body;
};

/* Heartbeat header: the received length and the 32-bit words at offsets 4
 * and 8, in the buffer's own byte order. `reserved` has no meaning yet and
 * is set to 0. */
struct _Msg_hb {
    int32_t len;
    uint16_t reserved;
    uint32_t word1;
    uint32_t word2;
};

/* Reverse the byte order of a 64-bit value; one implementation serves both
 * directions. */
uint64_t ntohll(uint64_t value);
uint64_t htonll(uint64_t value);

/* Write the header of `msg` at buf. On entry *len is the capacity of buf,
 * which already holds the body at buf + 38; on success *len is the frame
 * length body_len + 38. 0, or -28681 missing msg or buf, -28680 buffer too
 * short or negative body_len, -28686 frame type 0. Nothing is written on
 * failure. */
int msg_encode(uint8_t* buf, size_t* len, const _Msg* msg);

/* Read the header of one whole frame of len bytes; msg->body points into
 * buf. 0, or -64 missing buf, -70 frame shorter than the header or a
 * body_len that is negative or beyond the frame. hb and heartbeat are not
 * used. */
int msg_decode(const uint8_t* buf, int len, _Msg* msg, _Msg_hb* hb, bool* heartbeat);

/* Read a heartbeat header of at least 12 bytes. 0, or -28681 missing hb or
 * buf, -28692 shorter than 12 bytes. */
int msg_decode_hb(const uint8_t* buf, int len, _Msg_hb* hb);

#endif
