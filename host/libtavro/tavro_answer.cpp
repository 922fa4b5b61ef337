#include "tavro_answer.h"

#include "tavro_log.h"

namespace {

// Nested messages go no deeper in the schema; deeper bytes are not walked.
constexpr int kMaxDepth = 16;

bool read_varint(const uint8_t*& p, const uint8_t* end, uint64_t* out)
{
    uint64_t v = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
        uint8_t b = *p++;
        v |= (uint64_t)(b & 0x7f) << shift;
        if ((b & 0x80) == 0) {
            *out = v;
            return true;
        }
    }
    return false;
}

bool allocates(const ProtobufCFieldDescriptor* f)
{
    return f == nullptr || f->label == PROTOBUF_C_LABEL_REPEATED ||
           f->type == PROTOBUF_C_TYPE_MESSAGE || f->type == PROTOBUF_C_TYPE_STRING ||
           f->type == PROTOBUF_C_TYPE_BYTES;
}

// Adds the entries of one message's bytes to *count; stops early at cap.
void count(const ProtobufCMessageDescriptor* desc, const uint8_t* p, const uint8_t* end, size_t cap,
           int depth, size_t* entries)
{
    while (p < end && *entries <= cap) {
        uint64_t tag;
        if (!read_varint(p, end, &tag)) {
            return;
        }
        const ProtobufCFieldDescriptor* f =
            desc != nullptr && (tag >> 3) <= UINT32_MAX
                ? protobuf_c_message_descriptor_get_field(desc, (unsigned)(tag >> 3))
                : nullptr;
        const uint8_t* payload = p;
        uint64_t n = 0;
        switch (tag & 7) {
        case 0:
            if (!read_varint(p, end, &n)) {
                return;
            }
            break;
        case 1:
            if (end - p < 8) {
                return;
            }
            p += 8;
            break;
        case 5:
            if (end - p < 4) {
                return;
            }
            p += 4;
            break;
        case 2:
            if (!read_varint(p, end, &n) || n > (uint64_t)(end - p)) {
                return;
            }
            payload = p;
            p += n;
            break;
        default:
            return;
        }
        if (!allocates(f)) {
            continue;
        }
        bool packed = (tag & 7) == 2 && f != nullptr && f->label == PROTOBUF_C_LABEL_REPEATED &&
                      f->type != PROTOBUF_C_TYPE_MESSAGE && f->type != PROTOBUF_C_TYPE_STRING &&
                      f->type != PROTOBUF_C_TYPE_BYTES;
        *entries += packed ? (size_t)n : 1;
        if (f != nullptr && f->type == PROTOBUF_C_TYPE_MESSAGE && (tag & 7) == 2 &&
            depth < kMaxDepth) {
            count(static_cast<const ProtobufCMessageDescriptor*>(f->descriptor), payload,
                  payload + n, cap, depth + 1, entries);
        }
    }
}

} // namespace

size_t tavro_answer_entries(const ProtobufCMessageDescriptor* desc, const uint8_t* data, size_t len,
                            size_t cap)
{
    size_t entries = 0;
    if (data != nullptr) {
        count(desc, data, data + len, cap, 0, &entries);
    }
    return entries;
}

ProtobufCMessage* tavro_answer_unpack(tavro_handle_t* ctx, const ProtobufCMessageDescriptor* desc,
                                      ProtobufCAllocator* alloc, size_t len, const uint8_t* data)
{
    /* Every entry takes at least a byte on the wire: a body no longer than
     * the bound cannot pass it, and is not walked. */
    if (len > TAVRO_ANSWER_MAX_ENTRIES &&
        tavro_answer_entries(desc, data, len, TAVRO_ANSWER_MAX_ENTRIES) >
            TAVRO_ANSWER_MAX_ENTRIES) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "answer of %zu bytes holds more than %d entries\n", len,
                  TAVRO_ANSWER_MAX_ENTRIES);
        return nullptr;
    }
    return protobuf_c_message_unpack(desc, alloc, len, data);
}
