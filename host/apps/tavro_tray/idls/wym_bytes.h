#ifndef WYM_BYTES_H
#define WYM_BYTES_H

/* Big-endian fields and the 38-byte frame header, for every codec of the
 * frame header (the SDK's engines, the tray's codec, the proxy stand-in).
 * Header only; the codecs keep their own checks, result codes and log
 * texts. */

#include <stdint.h>

#define WYM_HEADER_SIZE 38

static inline void wym_put_be16(uint8_t* p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static inline void wym_put_be32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static inline void wym_put_be64(uint8_t* p, uint64_t v)
{
    wym_put_be32(p, (uint32_t)(v >> 32));
    wym_put_be32(p + 4, (uint32_t)v);
}

static inline uint16_t wym_get_be16(const uint8_t* p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

static inline uint32_t wym_get_be32(const uint8_t* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static inline uint64_t wym_get_be64(const uint8_t* p)
{
    return ((uint64_t)wym_get_be32(p) << 32) | wym_get_be32(p + 4);
}

/* The header's fields in host order, one after another as on the wire. */
typedef struct wym_header_s {
    uint8_t reserved0;
    uint8_t type;
    uint32_t svr_code;
    uint32_t flags;
    uint64_t sid;
    uint64_t req_id;
    uint64_t reserved1;
    uint32_t body_len;
} wym_header_t;

/* Writes the 38 header bytes. */
static inline void wym_header_put(uint8_t* out, const wym_header_t* h)
{
    out[0] = h->reserved0;
    out[1] = h->type;
    wym_put_be32(out + 2, h->svr_code);
    wym_put_be32(out + 6, h->flags);
    wym_put_be64(out + 10, h->sid);
    wym_put_be64(out + 18, h->req_id);
    wym_put_be64(out + 26, h->reserved1);
    wym_put_be32(out + 34, h->body_len);
}

/* Reads the 38 header bytes; body_len as it stands, unchecked. */
static inline void wym_header_get(const uint8_t* in, wym_header_t* h)
{
    h->reserved0 = in[0];
    h->type = in[1];
    h->svr_code = wym_get_be32(in + 2);
    h->flags = wym_get_be32(in + 6);
    h->sid = wym_get_be64(in + 10);
    h->req_id = wym_get_be64(in + 18);
    h->reserved1 = wym_get_be64(in + 26);
    h->body_len = wym_get_be32(in + 34);
}

#endif
