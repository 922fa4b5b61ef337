/* Frame headers, socket frames and the frame-stream reassembler. */
#include "vek_proxy_wire.h"

#include <string.h>

#include <algorithm>

// Converts between raw frame bytes and header structs, builds socket frames, and cuts a byte
// stream back into frames. The header functions and the socket framing keep no state, while the
// reassembler carries its progress in vp_stream_t from one chunk to the next, so vp_stream_init
// has to run before the first feed. Whole frames leave through the callback, during the feed call
// that completes them.
int vp_header_read(const uint8_t* frame, size_t len, vp_header_t* h)
{
    if (!frame || len < VP_HEADER_LEN) {
        return -70;
    }
    wym_header_t w;
    wym_header_get(frame, &w);
    int32_t body_len = (int32_t)w.body_len;
    // A length of 0xFFFFFFFF reads as -1 and is refused. Bytes after the body are allowed: a
    // 48-byte frame may announce 0 to 10.
    if (body_len < 0 || (size_t)body_len > len - VP_HEADER_LEN) {
        return -70;
    }
    h->type = w.type;
    h->svr_code = w.svr_code;
    h->flags = w.flags;
    h->sid = w.sid;
    h->req_id = w.req_id;
    h->body_len = (uint32_t)body_len;
    return 0;
}

void vp_header_write(uint8_t* out, const vp_header_t* h)
{
    const wym_header_t w = {0, h->type, h->svr_code, h->flags, h->sid, h->req_id, 0, h->body_len};
    wym_header_put(out, &w);
}

void vp_header_retag(uint8_t* hdr, uint64_t sid, uint64_t req_id)
{
    wym_put_be64(hdr + 10, sid);
    wym_put_be64(hdr + 18, req_id);
}

void vp_socket_frame(vp_bytes& out, const vp_header_t* h, const uint8_t* body, uint32_t len)
{
    size_t at = out.size();
    out.resize(at + 4 + VP_HEADER_LEN + len + 4);
    uint8_t* p = out.data() + at;
    // The length does not count its own 4 bytes: a 10-byte body gives 38 + 10 + 4 = 52, and 56
    // bytes are appended.
    wym_put_be32(p, VP_HEADER_LEN + len + 4);
    vp_header_t hh = *h;
    hh.body_len = len;
    vp_header_write(p + 4, &hh);
    if (len) {
        memcpy(p + 4 + VP_HEADER_LEN, body, len);
    }
    wym_put_be32(p + 4 + VP_HEADER_LEN + len, 0);
}

void vp_stream_init(vp_stream_t* s, uint32_t max_len, bool skip_long)
{
    s->max_len = max_len;
    s->skip_long = skip_long;
    s->head_have = 0;
    s->want = 0;
    s->in_frame = false;
    s->skipping = false;
    s->skipped = 0;
    s->frame.clear();
}

int vp_stream_feed(vp_stream_t* s, const uint8_t* data, size_t len, vp_frame_cb cb, void* arg)
{
    for (;;) {
        if (!s->in_frame) {
            if (len == 0) {
                return 0;
            }
            size_t n = std::min<size_t>(4 - s->head_have, len);
            memcpy(s->head + s->head_have, data, n);
            s->head_have += (uint32_t)n;
            data += n;
            len -= n;
            if (s->head_have < 4) {
                return 0;
            }
            s->head_have = 0;
            uint32_t l = wym_get_be32(s->head);
            if (l > s->max_len) {
                if (!s->skip_long) {
                    return VP_STREAM_TOO_LONG;
                }
                s->skipping = true;
                s->skipped++;
            }
            s->want = l;
            s->in_frame = true;
            s->frame.clear();
        }
        // A chunk may end anywhere in the frame; want and in_frame let the next call resume here.
        // With L = 0 nothing is copied and the callback gets an empty frame.
        size_t n = std::min<size_t>(s->want, len);
        if (!s->skipping) {
            s->frame.insert(s->frame.end(), data, data + n);
        }
        data += n;
        len -= n;
        s->want -= (uint32_t)n;
        if (s->want > 0) {
            return 0;
        }
        s->in_frame = false;
        if (s->skipping) {
            s->skipping = false;
            continue;
        }
        // The state is already back at a frame boundary here, but a non-zero result leaves the
        // rest of this chunk unread.
        int r = cb(arg, s->frame.data(), s->frame.size());
        if (r != 0) {
            return r;
        }
    }
}
