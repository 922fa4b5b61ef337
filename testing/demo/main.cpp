// Encodes a device state request (wym.request.status, command 0x02F12002)
// into one frame, decodes the frame again and prints what it holds. The
// system grows from here; for now this is all it does.
#include "tavro_device_comm.h"
#include "wym.request.pb.h"
#include "wym_codes.h"

#include <cinttypes>
#include <cstdio>
#include <vector>

int main()
{
    wym::request::status request;
    request.set_device_name("demo");

    const size_t body_len = request.ByteSizeLong();
    std::vector<uint8_t> frame(hdr_len + body_len);
    if (!request.SerializeToArray(frame.data() + hdr_len, int(body_len))) {
        fprintf(stderr, "serialising the request failed\n");
        return 1;
    }

    _Msg header{};
    header.type = WYM_TYPE_REQ;
    header.svr_code = WYM_CMD_STATUS;
    header.req_id = 1;
    header.body_len = int32_t(body_len);
    size_t len = frame.size();
    int rc = msg_encode(frame.data(), &len, &header);
    if (rc != 0) {
        fprintf(stderr, "msg_encode failed: %d\n", rc);
        return 1;
    }

    printf("frame (%zu bytes):", len);
    for (size_t i = 0; i < len; ++i)
        printf("%s%02x", i % 16 ? " " : "\n  ", frame[i]);
    printf("\n");

    _Msg got{};
    rc = msg_decode(frame.data(), int(len), &got, nullptr, nullptr);
    if (rc != 0) {
        fprintf(stderr, "msg_decode failed: %d\n", rc);
        return 1;
    }
    printf("header: type %u svr_code 0x%08" PRIX32 " flags %" PRIu32 " sid %" PRIu64
           " req_id %" PRIu64 " body_len %" PRId32 "\n",
           got.type, got.svr_code, got.flags, got.sid, got.req_id, got.body_len);

    wym::request::status decoded;
    if (!decoded.ParseFromArray(got.body, got.body_len)) {
        fprintf(stderr, "the body is not a wym.request.status\n");
        return 1;
    }
    printf("body: %s %s", decoded.GetTypeName().c_str(), decoded.DebugString().c_str());
    return 0;
}
