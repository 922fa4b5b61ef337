#include "tavro_device_comm.h"

#include "wym_codes.h"

#include <QtGlobal>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>

namespace {

void put_u32(uint8_t* p, uint32_t value)
{
    value = htonl(value);
    memcpy(p, &value, sizeof value);
}

void put_u64(uint8_t* p, uint64_t value)
{
    value = htonll(value);
    memcpy(p, &value, sizeof value);
}

uint32_t get_u32(const uint8_t* p)
{
    uint32_t value;
    memcpy(&value, p, sizeof value);
    return ntohl(value);
}

uint64_t get_u64(const uint8_t* p)
{
    uint64_t value;
    memcpy(&value, p, sizeof value);
    return ntohll(value);
}

} // namespace

uint64_t ntohll(uint64_t value)
{
    return __builtin_bswap64(value);
}

uint64_t htonll(uint64_t value)
{
    return ntohll(value);
}

int msg_encode(uint8_t* buf, size_t* len, const _Msg* msg)
{
    if (!msg) {
        qCritical("msg is empty\n");
        return -28681;
    }
    if (!buf || !len) {
        qCritical("data is empty\n");
        return -28681;
    }
    // A negative length would pass the capacity check below and let the
    // header overrun a buffer shorter than 38 bytes.
    if (msg->body_len < 0) {
        qCritical("msg body len failed, body len ---->[%d]\n", msg->body_len);
        return -28680;
    }
    const size_t need = static_cast<size_t>(msg->body_len) + hdr_len;
    if (*len < need) {
        qCritical("pData buf too short! len -->>[%ld] need len -->>[%ld]\n",
                  static_cast<long>(*len), static_cast<long>(need));
        return -28680;
    }
    if (msg->type == WYM_TYPE_UNKNOWN) {
        qCritical("msg type failed, msg type ---->[%d]\n", msg->type);
        return -28686;
    }
    buf[0] = msg->reserved0;
    buf[1] = msg->type;
    put_u32(buf + 2, msg->svr_code);
    put_u32(buf + 6, msg->flags);
    put_u64(buf + 10, msg->sid);
    put_u64(buf + 18, msg->req_id);
    put_u64(buf + 26, msg->reserved1);
    put_u32(buf + 34, static_cast<uint32_t>(msg->body_len));
    *len = need;
    return 0;
}

int msg_decode(const uint8_t* buf, int len, _Msg* msg, _Msg_hb* hb, bool* heartbeat)
{
    if (!buf) {
        printf("data is empty\n");
        return -64;
    }
    if (len < hdr_len) {
        printf("msg bad package,buf len too short,len --->>[%d] hdr_len-->>%d \n", len, hdr_len);
        return -70;
    }
    msg->reserved0 = buf[0];
    msg->type = buf[1];
    msg->svr_code = get_u32(buf + 2);
    msg->flags = get_u32(buf + 6);
    msg->sid = get_u64(buf + 10);
    msg->req_id = get_u64(buf + 18);
    msg->reserved1 = get_u64(buf + 26);
    const int32_t body_len = static_cast<int32_t>(get_u32(buf + 34));
    if (body_len < 0 || body_len > len - hdr_len) {
        printf(
            "decode error msg->body_len-->>[%d] len-->>%d len -hdr_len-(int)sizeof(int) -->>[%d]\n",
            body_len, len, len - hdr_len - static_cast<int>(sizeof(int)));
        return -70;
    }
    msg->body_len = body_len;
    msg->body = buf + hdr_len;
    return 0;
}

int msg_decode_hb(const uint8_t* buf, int len, _Msg_hb* hb)
{
    if (!hb) {
        qCritical("msg is empty\n");
        return -28681;
    }
    if (!buf) {
        qCritical("data is empty\n");
        return -28681;
    }
    if (len < 12) {
        qCritical("msg bad package,buf len too short,len --->>[%d]\n", len);
        return -28692;
    }
    hb->len = len;
    hb->reserved = 0;
    memcpy(&hb->word1, buf + 4, sizeof hb->word1);
    memcpy(&hb->word2, buf + 8, sizeof hb->word2);
    return 0;
}
