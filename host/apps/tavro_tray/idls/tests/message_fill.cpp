/*
 * Fills a message in either protobuf runtime by walking its descriptor, so no schema type is named
 * here. Each entry point starts a recursive walk at depth 0 that visits the fields and hands one
 * value at a time to a setter, which returns to the walk for nested messages. Both walks draw
 * numbers, strings and bytes from the same value functions, keyed by field number and element
 * index, which lets a test compare the two results. The C++ message owns its parts, while the C
 * message lives in the caller's CArena and must not outlive it.
 */
#include "message_fill.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

namespace {

// Two is the least that can show swapped elements; both walks use it, so their arrays match in
// length.
constexpr int kRepeatCount = 2;

// The values depend on field number and element index, so that a field read
// under the wrong number or a swapped element shows; integers use their full
// width (negative int32 takes ten bytes on the wire).
int32_t int32_value(int number, int index) { return -(1000 * number + index); }
// Below the int32 range, so a cut to 32 bits changes the value: field 3, element 1 gives
// -1099511627807.
int64_t int64_value(int number, int index) { return -(int64_t(1) << 40) - 10 * number - index; }
// The top bit is set, so reading the value as signed would make it negative: field 3, element 1
// gives 0x8000001F.
uint32_t uint32_value(int number, int index) { return 0x80000000u + 10u * unsigned(number) + unsigned(index); }
uint64_t uint64_value(int number, int index) { return (uint64_t(1) << 63) + 10u * uint64_t(number) + uint64_t(index); }
// Halves are exact in a float, so equality tests hold: field 3, element 1 gives 4.5.
float float_value(int number, int index) { return float(number) + 0.5f + float(index); }

// The tail is six bytes of non-ASCII UTF-8, so a length counted in characters differs from the
// length in bytes.
std::string string_value(int number, int index)
{
    return "f" + std::to_string(number) + "-" + std::to_string(index) + " \xe7\xad\xbe\xe5\x90\x8d";
}

std::string bytes_value(int number, int index)
{
    // The length argument keeps the leading zero byte, at which a plain C string would end; field
    // 3, element 1 gives 00 ff 03 01.
    return std::string("\x00\xff", 2) + char(number) + char(index);
}

void fill_cpp_at(Message &msg, int depth);

// Appends to a repeated field or sets a single one, so calls for a repeated field must come in
// index order.
void set_cpp(Message &msg, const FieldDescriptor *f, int index, int depth)
{
    const Reflection *r = msg.GetReflection();
    const bool rep = f->is_repeated();
    const int n = f->number();
    switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
        rep ? r->AddInt32(&msg, f, int32_value(n, index)) : r->SetInt32(&msg, f, int32_value(n, index));
        break;
    case FieldDescriptor::CPPTYPE_INT64:
        rep ? r->AddInt64(&msg, f, int64_value(n, index)) : r->SetInt64(&msg, f, int64_value(n, index));
        break;
    case FieldDescriptor::CPPTYPE_UINT32:
        rep ? r->AddUInt32(&msg, f, uint32_value(n, index)) : r->SetUInt32(&msg, f, uint32_value(n, index));
        break;
    case FieldDescriptor::CPPTYPE_UINT64:
        rep ? r->AddUInt64(&msg, f, uint64_value(n, index)) : r->SetUInt64(&msg, f, uint64_value(n, index));
        break;
    case FieldDescriptor::CPPTYPE_FLOAT:
        rep ? r->AddFloat(&msg, f, float_value(n, index)) : r->SetFloat(&msg, f, float_value(n, index));
        break;
    case FieldDescriptor::CPPTYPE_BOOL:
        rep ? r->AddBool(&msg, f, true) : r->SetBool(&msg, f, true);
        break;
    case FieldDescriptor::CPPTYPE_ENUM: {
        // The highest value, so that a default cannot pass for it.
        const auto *e = f->enum_type();
        // Takes the last declared value, while set_c searches for the greatest; the two agree only
        // if the enum declares its highest value last.
        const auto *v = e->value(e->value_count() - 1);
        rep ? r->AddEnum(&msg, f, v) : r->SetEnum(&msg, f, v);
        break;
    }
    case FieldDescriptor::CPPTYPE_STRING: {
        // String and bytes fields share this C++ type and differ only in the declared type; the
        // 0xff in bytes_value would not be valid UTF-8 in a string.
        const std::string v = f->type() == FieldDescriptor::TYPE_BYTES ? bytes_value(n, index)
                                                                       : string_value(n, index);
        rep ? r->AddString(&msg, f, v) : r->SetString(&msg, f, v);
        break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
        fill_cpp_at(rep ? *r->AddMessage(&msg, f) : *r->MutableMessage(&msg, f), depth + 1);
        break;
    default:
        throw std::logic_error(std::string("field type not in the schemas: ") + f->full_name());
    }
}

void fill_cpp_at(Message &msg, int depth)
{
    // The top message is depth 0, so nine levels pass. The limit ends the recursion on a type that
    // contains itself, which would otherwise be filled without end.
    if (depth > 8)
        throw std::logic_error("message nesting deeper than the schemas allow");
    const auto *d = msg.GetDescriptor();
    for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor *f = d->field(i);
        const int count = f->is_repeated() ? kRepeatCount : 1;
        for (int k = 0; k < count; ++k)
            set_cpp(msg, f, k, depth);
    }
}

// Stride of a repeated field's array. It must equal the size of what set_c stores for the same
// type, or elements would overlap or leave gaps.
size_t c_element_size(ProtobufCType type)
{
    switch (type) {
    case PROTOBUF_C_TYPE_INT32:
    case PROTOBUF_C_TYPE_UINT32:
    case PROTOBUF_C_TYPE_ENUM:
    case PROTOBUF_C_TYPE_FLOAT:
        return 4;
    case PROTOBUF_C_TYPE_INT64:
    case PROTOBUF_C_TYPE_UINT64:
        return 8;
    case PROTOBUF_C_TYPE_BOOL:
        return sizeof(protobuf_c_boolean);
    case PROTOBUF_C_TYPE_STRING:
        return sizeof(char *);
    case PROTOBUF_C_TYPE_BYTES:
        return sizeof(ProtobufCBinaryData);
    case PROTOBUF_C_TYPE_MESSAGE:
        return sizeof(ProtobufCMessage *);
    default:
        throw std::logic_error("field type not in the schemas");
    }
}

ProtobufCMessage *fill_c_at(const ProtobufCMessageDescriptor *desc, CArena &arena, int depth);

// Copies exactly sizeof(T) bytes to a struct member known only by its address, so the argument
// must have the member's own type; a repeated count, for one, has to be size_t.
template <typename T>
void put(void *slot, T value)
{
    memcpy(slot, &value, sizeof value);
}

void set_c(void *slot, const ProtobufCFieldDescriptor &f, int index, CArena &arena, int depth)
{
    const int n = int(f.id);
    switch (f.type) {
    case PROTOBUF_C_TYPE_INT32:
        return put(slot, int32_value(n, index));
    case PROTOBUF_C_TYPE_INT64:
        return put(slot, int64_value(n, index));
    case PROTOBUF_C_TYPE_UINT32:
        return put(slot, uint32_value(n, index));
    case PROTOBUF_C_TYPE_UINT64:
        return put(slot, uint64_value(n, index));
    case PROTOBUF_C_TYPE_FLOAT:
        return put(slot, float_value(n, index));
    case PROTOBUF_C_TYPE_BOOL:
        return put(slot, protobuf_c_boolean(1));
    case PROTOBUF_C_TYPE_ENUM: {
        const auto *e = static_cast<const ProtobufCEnumDescriptor *>(f.descriptor);
        int v = e->values[0].value;
        for (unsigned i = 1; i < e->n_values; ++i)
            v = std::max(v, e->values[i].value);
        return put(slot, v);
    }
    case PROTOBUF_C_TYPE_STRING: {
        const std::string v = string_value(n, index);
        char *s = static_cast<char *>(arena.alloc(v.size() + 1));
        memcpy(s, v.c_str(), v.size() + 1);
        return put(slot, s);
    }
    case PROTOBUF_C_TYPE_BYTES: {
        const std::string v = bytes_value(n, index);
        ProtobufCBinaryData b;
        b.len = v.size();
        b.data = static_cast<uint8_t *>(arena.alloc(v.size()));
        memcpy(b.data, v.data(), v.size());
        return put(slot, b);
    }
    case PROTOBUF_C_TYPE_MESSAGE:
        return put(slot, fill_c_at(static_cast<const ProtobufCMessageDescriptor *>(f.descriptor),
                                   arena, depth + 1));
    default:
        throw std::logic_error(std::string("field type not in the schemas: ") + f.name);
    }
}

ProtobufCMessage *fill_c_at(const ProtobufCMessageDescriptor *desc, CArena &arena, int depth)
{
    if (depth > 8)
        throw std::logic_error("message nesting deeper than the schemas allow");
    auto *base = static_cast<unsigned char *>(arena.alloc(desc->sizeof_message));
    auto *msg = reinterpret_cast<ProtobufCMessage *>(base);
    // Must run before any field is stored, because it sets the descriptor pointer and writes the
    // defaults over the struct.
    desc->message_init(msg);
    for (unsigned i = 0; i < desc->n_fields; ++i) {
        const ProtobufCFieldDescriptor &f = desc->fields[i];
        if (f.label == PROTOBUF_C_LABEL_REPEATED) {
            const size_t count = kRepeatCount;
            // The quantifier of a repeated field is its element count; that of an optional field,
            // further down, is its presence flag.
            put(base + f.quantifier_offset, count);
            const size_t size = c_element_size(f.type);
            auto *array = static_cast<unsigned char *>(arena.alloc(size * count));
            for (int k = 0; k < kRepeatCount; ++k)
                set_c(array + size_t(k) * size, f, k, arena, depth);
            put(base + f.offset, array);
            continue;
        }
        set_c(base + f.offset, f, 0, arena, depth);
        // Optional scalars and bytes say that they are present; strings and
        // messages are present when not null.
        if (f.label == PROTOBUF_C_LABEL_OPTIONAL && f.type != PROTOBUF_C_TYPE_STRING &&
            f.type != PROTOBUF_C_TYPE_MESSAGE) {
            put(base + f.quantifier_offset, protobuf_c_boolean(1));
        }
    }
    return msg;
}

} // namespace

// Blocks start zeroed and live as long as the arena. Growth of the vector moves the owning
// pointers, not the blocks, so earlier addresses stay valid; a size of 0 still yields a non-null
// address.
void *CArena::alloc(size_t size)
{
    blocks_.emplace_back(new unsigned char[size ? size : 1]());
    return blocks_.back().get();
}

void fill_cpp(Message &msg)
{
    fill_cpp_at(msg, 0);
}

ProtobufCMessage *fill_c(const ProtobufCMessageDescriptor *desc, CArena &arena)
{
    return fill_c_at(desc, arena, 0);
}
