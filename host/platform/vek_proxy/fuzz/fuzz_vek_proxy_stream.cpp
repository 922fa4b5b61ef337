// What an SDK client or a terminal may send: a byte stream cut anywhere,
// read as the plug-in reads it. The first byte picks the chunk size and the
// policy for long frames; every frame handed out must fit the limit and
// decode or be refused.
#include "vek_proxy_wire.h"

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>

namespace {

int on_frame(void* arg, const uint8_t* frame, size_t len)
{
    auto* limit = static_cast<uint32_t*>(arg);
    if (len > *limit) {
        abort();
    }
    vp_header_t h;
    if (vp_header_read(frame, len, &h) == 0 && (size_t)VP_HEADER_LEN + h.body_len > len) {
        abort();
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    size_t cut = (size_t)(data[0] & 0x7F) + 1;
    bool skip = data[0] & 0x80;
    uint32_t limit = 4096;
    vp_stream_t s;
    vp_stream_init(&s, limit, skip);
    for (size_t at = 1; at < size; at += cut) {
        if (vp_stream_feed(&s, data + at, std::min(cut, size - at), on_frame, &limit) != 0) {
            break;
        }
    }
    return 0;
}
