// The message schemas in both runtimes: hand-checked wire bytes, every
// message type across protobuf-c and Protocol Buffers C++ in both
// directions, required fields, and the tray's registration body.
#include "message_fill.h"
#include "wym_codes.h"

#include "wym.notify.pb-c.h"
#include "wym.notify.pb.h"
#include "wym.request.pb-c.h"
#include "wym.request.pb.h"
#include "wym.response.pb-c.h"
#include "wym.response.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::util::MessageDifferencer;

namespace {

// The protobuf-c side has no pool to search by name, so this table stands in for one; the first
// schema test checks that its names are exactly those of the C++ schemas.
const ProtobufCMessageDescriptor *const kCDescriptors[] = {
#include "wym_c_descriptors.inc"
};

// Returns null for an unknown name, which callers must check before unpacking. The name includes
// the package, as in wym.request.sign.
const ProtobufCMessageDescriptor *c_descriptor(const std::string &full_name)
{
    for (const auto *d : kCDescriptors)
        if (full_name == d->name)
            return d;
    return nullptr;
}

// One message per schema is enough to reach its file descriptor. The order request, response,
// notify is relied on by the expected table of the first schema test, which is matched by
// position.
std::vector<const FileDescriptor *> schema_files()
{
    return {wym::request::sign::descriptor()->file(), wym::response::sign::descriptor()->file(),
            wym::notfiy::sign_track::descriptor()->file()};
}

// Adds a type before the types nested in it, to any depth.
void collect(const Descriptor *d, std::vector<const Descriptor *> &out)
{
    out.push_back(d);
    for (int i = 0; i < d->nested_type_count(); ++i)
        collect(d->nested_type(i), out);
}

std::vector<const Descriptor *> message_types(const FileDescriptor *file)
{
    std::vector<const Descriptor *> out;
    for (int i = 0; i < file->message_type_count(); ++i)
        collect(file->message_type(i), out);
    return out;
}

// Joins the types of the three schemas, nested ones included: 32 + 25 + 2 = 59.
std::vector<const Descriptor *> all_message_types()
{
    std::vector<const Descriptor *> out;
    for (const auto *file : schema_files()) {
        auto types = message_types(file);
        out.insert(out.end(), types.begin(), types.end());
    }
    return out;
}

// Gives the caller a new, empty message of a type known only by name, or null if the generated
// pool has no such type. The prototype stays with the factory; only the result of New() is owned
// here.
std::unique_ptr<Message> new_cpp(const std::string &full_name)
{
    const Descriptor *d = DescriptorPool::generated_pool()->FindMessageTypeByName(full_name);
    if (!d)
        return nullptr;
    return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(d)->New());
}

// Wire bytes are compared in this form so that a failure prints readable text. The loop variable
// is unsigned because a negative char would give a negative index into digits after the shift.
std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        if (!out.empty())
            out += ' ';
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Reads hex numbers separated by blanks, so "08 1e" gives two bytes and an empty text gives an
// empty body. Reading ends at the first token that is not hex, and a number above ff would keep
// only its low eight bits.
std::string unhex(const char *text)
{
    std::string out;
    std::istringstream in(text);
    unsigned value;
    while (in >> std::hex >> value)
        out += char(value);
    return out;
}

// Packs in two passes, first the size and then the bytes, since protobuf-c writes into a buffer
// that the caller must have made large enough. A message with no field set packs to an empty
// string.
std::string pack_c(const ProtobufCMessage *msg)
{
    std::string out(protobuf_c_message_get_packed_size(msg), '\0');
    const size_t n = protobuf_c_message_pack(msg, reinterpret_cast<uint8_t *>(&out[0]));
    out.resize(n);
    return out;
}

// Owns a message that protobuf-c unpacked, or null when it refused the bytes. It must not hold a
// message from fill_c, whose memory belongs to a CArena and would be freed twice.
struct CMessage {
    ProtobufCMessage *msg;
    explicit CMessage(ProtobufCMessage *m) : msg(m) {}
    ~CMessage()
    {
        if (msg)
            protobuf_c_message_free_unpacked(msg, nullptr);
    }
    // A copy would free the same message twice.
    CMessage(const CMessage &) = delete;
    CMessage &operator=(const CMessage &) = delete;
};

CMessage unpack_c(const ProtobufCMessageDescriptor *d, const std::string &bytes)
{
    // The object is built directly in the caller's variable, as C++17 guarantees, so the deleted
    // copy constructor is not needed. The null allocator selects the default one, matching the
    // null passed when freeing.
    return CMessage(protobuf_c_message_unpack(d, nullptr, bytes.size(),
                                              reinterpret_cast<const uint8_t *>(bytes.data())));
}

// Protocol Buffers logs every refused parse; the tests that refuse on
// purpose keep that out of their output.
class QuietProtobufLog {
public:
    // The handler is global to the process, so the silence covers everything logged until this
    // object is destroyed and the earlier handler is put back.
    QuietProtobufLog()
        : previous_(google::protobuf::SetLogHandler(
              [](google::protobuf::LogLevel, const char *, int, const std::string &) {}))
    {
    }
    ~QuietProtobufLog() { google::protobuf::SetLogHandler(previous_); }

private:
    google::protobuf::LogHandler *previous_;
};

// Pins the size of each schema, so that a type added or dropped in one place is noticed. The
// column all includes nested types: the request schema has 28 at top level and 32 in total, hence
// four nested ones.
TEST(WymSchema, FilesHoldEveryMessageTypeOfBothRuntimes)
{
    struct Expected {
        const char *file, *package;
        int top_level, all, enums;
    };
    const Expected expected[] = {
        {"wym.request.proto", "wym.request", 28, 32, 1},
        {"wym.response.proto", "wym.response", 23, 25, 0},
        {"wym.notify.proto", "wym.notfiy", 2, 2, 0},
    };
    const auto files = schema_files();
    std::set<std::string> cpp_names;
    for (size_t i = 0; i < files.size(); ++i) {
        const FileDescriptor *f = files[i];
        EXPECT_EQ(f->name(), expected[i].file);
        EXPECT_EQ(f->package(), expected[i].package);
        EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO2);
        EXPECT_EQ(f->message_type_count(), expected[i].top_level) << f->name();
        const auto types = message_types(f);
        EXPECT_EQ(int(types.size()), expected[i].all) << f->name();
        // Enums can sit at file level or inside a message, so both places are summed.
        int enums = f->enum_type_count();
        for (const auto *d : types)
            enums += d->enum_type_count();
        EXPECT_EQ(enums, expected[i].enums) << f->name();
        for (const auto *d : types)
            cpp_names.insert(d->full_name());
    }

    std::set<std::string> c_names;
    for (const auto *d : kCDescriptors)
        c_names.insert(d->name);
    // Comparing sets finds a type that is absent on either side, whatever order the table and the
    // schemas list them in.
    EXPECT_EQ(c_names, cpp_names);
}

// The request copy of the pen event is field for field the response's.
TEST(WymSchema, RequestSignEventMatchesResponseSignEvent)
{
    // Fields are paired by their position in the declaration, so the same fields declared in
    // another order would fail too.
    const Descriptor *req = wym::request::sign_evnet::descriptor();
    const Descriptor *rsp = wym::response::sign_evnet::descriptor();
    ASSERT_EQ(req->field_count(), rsp->field_count());
    for (int i = 0; i < req->field_count(); ++i) {
        EXPECT_EQ(req->field(i)->number(), rsp->field(i)->number());
        EXPECT_EQ(req->field(i)->name(), rsp->field(i)->name());
        EXPECT_EQ(req->field(i)->type(), rsp->field(i)->type());
        EXPECT_EQ(req->field(i)->label(), rsp->field(i)->label());
    }
}

// One message in three forms: its full type name, its text format and its bytes in hex.
struct Golden {
    const char *type;
    const char *text; // the message in text format
    const char *wire;
};

// Each wire form is worked out by hand from the field numbers and varints.
const Golden kGolden[] = {
    // 7 ; 0x02F12020 = 0x20 | 0x40 << 7 | 0x44 << 14 | 0x17 << 21
    {"wym.request.request_cancel", "req_id: 7 act_code: 0x02F12020", "08 07 10 a0 c0 c4 17"},
    // no field set: an empty body
    {"wym.request.status", "", ""},
    // type 0 (every type) is sent, not left out
    {"wym.request.resource_search", "resource_type: 0", "08 00"},
    // a negative int32 takes ten bytes
    {"wym.request.advertisement_get", "from: -1", "08 ff ff ff ff ff ff ff ff ff 01"},
    // bytes field 7 keeps its zero byte
    {"wym.request.sign", "flags: 30 read_file_data: \"\\000\\377\"", "08 1e 3a 02 00 ff"},
    // pos 100 << 16 | 50 ; pen_size 1 << 24 | 3000
    {"wym.response.sign_evnet", "req_id: 5 pos: 0x00640032 pen_size: 0x01000BB8",
     "08 05 20 b2 80 90 03 28 b8 97 80 08"},
    // fields 13 to 16 of information: tags 0x6a 0x72 0x7a 0x82 0x01
    {"wym.response.information",
     "flags: 0 serial_number: \"S\" firmware_version: \"F\" produce_model: \"M\" produce_time: 1"
     " produce_model1: \"a\" tavro_id: \"b\" firmware_date: \"c\" produce_model_name: \"d\"",
     "08 00 12 01 53 1a 01 46 22 01 4d 28 01 6a 01 61 72 01 62 7a 01 63 82 01 01 64"},
    // float 1.5 is 0x3fc00000, little-endian after tag 0x2d
    {"wym.notfiy.sign_track", "session_id: 1 event: 2 id: 3 pen_size: 1.5",
     "08 01 10 02 18 03 2d 00 00 c0 3f"},
};

// Each case goes text to C++ message to bytes, then bytes back to a C++ message, and last bytes
// through protobuf-c and back. Comparing with fixed bytes catches an error that both runtimes
// share, which a round trip alone would miss.
TEST(WymMessages, GoldenWireBytesInBothRuntimes)
{
    for (const Golden &g : kGolden) {
        SCOPED_TRACE(g.type);
        auto msg = new_cpp(g.type);
        ASSERT_TRUE(msg);
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(g.text, msg.get()));
        const std::string wire = unhex(g.wire);
        EXPECT_EQ(hex(msg->SerializeAsString()), hex(wire));

        auto parsed = new_cpp(g.type);
        ASSERT_TRUE(parsed->ParseFromString(wire));
        EXPECT_TRUE(MessageDifferencer::Equals(*parsed, *msg));

        const ProtobufCMessageDescriptor *d = c_descriptor(g.type);
        ASSERT_TRUE(d);
        CMessage c = unpack_c(d, wire);
        ASSERT_TRUE(c.msg);
        // Packing again shows that protobuf-c kept every field, as a dropped one would shorten the
        // output.
        EXPECT_EQ(hex(pack_c(c.msg)), hex(wire));
    }
}

// Checks how two numbers share one integer. pen_size 0x01000BB8 holds 1 in its top byte and 3000
// in the low 24 bits, which is 3.0 after division by 1000; pos 0x00640032 holds 100 in the upper
// half and 50 in the lower.
TEST(WymMessages, SignEventCarriesPackedValues)
{
    const std::string wire = unhex("08 05 20 b2 80 90 03 28 b8 97 80 08");
    CMessage c = unpack_c(&wym__response__sign_evnet__descriptor, wire);
    ASSERT_TRUE(c.msg);
    // The cast is valid because a generated protobuf-c struct begins with its ProtobufCMessage
    // base.
    const auto *ev = reinterpret_cast<const Wym__Response__SignEvnet *>(c.msg);
    EXPECT_EQ(ev->req_id, 5u);
    EXPECT_EQ(ev->pen_size >> 24, 1u);
    EXPECT_FLOAT_EQ(float(ev->pen_size & 0xFFFFFF) / 1000.0f, 3.0f);
    EXPECT_EQ(ev->pos >> 16, 100u);
    EXPECT_EQ(ev->pos & 0xFFFF, 50u);
    EXPECT_FALSE(ev->has_id);
}

// Every message type with every field set: what one runtime packs, the other
// parses to the same values and packs to the same bytes.
TEST(WymCrossRuntime, EveryMessageTypeBothWays)
{
    const auto types = all_message_types();
    // Guards the loop below, which would pass without testing anything if the list were empty.
    ASSERT_EQ(types.size(), 59u);
    for (const Descriptor *type : types) {
        SCOPED_TRACE(type->full_name());
        const ProtobufCMessageDescriptor *cd = c_descriptor(type->full_name());
        ASSERT_TRUE(cd);

        auto filled = new_cpp(type->full_name());
        fill_cpp(*filled);
        // Covers the required fields of nested messages as well, so a gap in fill_cpp shows here
        // and not as a puzzling parse failure later.
        ASSERT_TRUE(filled->IsInitialized());
        const std::string cpp_wire = filled->SerializeAsString();
        ASSERT_FALSE(cpp_wire.empty());

        // C++ -> protobuf-c -> C++
        CMessage c = unpack_c(cd, cpp_wire);
        ASSERT_TRUE(c.msg) << "protobuf-c refuses what C++ packed";
        const std::string c_repacked = pack_c(c.msg);
        // Equal bytes demand more than equal values: field order, varint lengths and the packing
        // of repeated fields must match too.
        EXPECT_EQ(hex(c_repacked), hex(cpp_wire));
        auto back = new_cpp(type->full_name());
        ASSERT_TRUE(back->ParseFromString(c_repacked));
        std::string diff;
        MessageDifferencer differ;
        differ.ReportDifferencesToString(&diff);
        EXPECT_TRUE(differ.Compare(*filled, *back)) << diff;

        // protobuf-c -> C++ -> protobuf-c
        CArena arena;
        // The filled message is packed while the arena is alive and is not wrapped in CMessage,
        // because the arena frees it.
        const std::string c_wire = pack_c(fill_c(cd, arena));
        auto from_c = new_cpp(type->full_name());
        ASSERT_TRUE(from_c->ParseFromString(c_wire)) << "C++ refuses what protobuf-c packed";
        diff.clear();
        // Compares with the message that fill_cpp made, so this also proves that the two fillers
        // chose the same values.
        EXPECT_TRUE(differ.Compare(*filled, *from_c)) << diff;
        const std::string cpp_repacked = from_c->SerializeAsString();
        CMessage c_back = unpack_c(cd, cpp_repacked);
        ASSERT_TRUE(c_back.msg);
        EXPECT_EQ(hex(pack_c(c_back.msg)), hex(c_wire));
    }
}

// Leaving out any one required field makes the message undecodable in both
// runtimes, at the top level and inside a nested message.
TEST(WymCrossRuntime, MissingRequiredFieldFailsInBoth)
{
    // Lives to the end of the test, because the nested case after the loop refuses a parse as
    // well.
    QuietProtobufLog quiet;
    int required_fields = 0;
    for (const Descriptor *type : all_message_types()) {
        const ProtobufCMessageDescriptor *cd = c_descriptor(type->full_name());
        ASSERT_TRUE(cd);
        for (int i = 0; i < type->field_count(); ++i) {
            const FieldDescriptor *f = type->field(i);
            if (!f->is_required())
                continue;
            ++required_fields;
            SCOPED_TRACE(f->full_name());
            auto msg = new_cpp(type->full_name());
            fill_cpp(*msg);
            // The message was complete before this, so the refusals below can only come from this
            // one field.
            msg->GetReflection()->ClearField(msg.get(), f);
            EXPECT_FALSE(msg->IsInitialized());
            // The partial variant is needed because the normal one expects every required field to
            // be set.
            const std::string wire = msg->SerializePartialAsString();

            auto parsed = new_cpp(type->full_name());
            EXPECT_FALSE(parsed->ParseFromString(wire));
            CMessage c = unpack_c(cd, wire);
            EXPECT_EQ(c.msg, nullptr);
        }
    }
    // Pins how many fields the loop tried; a schema change that turns a required field optional
    // would otherwise just test less.
    EXPECT_EQ(required_fields, 92);

    // The outer message keeps all its own required fields and only the nested resource lacks its
    // key, so a refusal shows that the check goes down into nested messages.
    wym::response::sign sign;
    fill_cpp(sign);
    sign.mutable_resource()->clear_resource_key();
    const std::string wire = sign.SerializePartialAsString();
    EXPECT_FALSE(wym::response::sign().ParseFromString(wire));
    CMessage c = unpack_c(&wym__response__sign__descriptor, wire);
    EXPECT_EQ(c.msg, nullptr);
}

// The registration body with the tray's values (pid 1234): three broadcast
// codes in their order, nothing else set.
TEST(WymRegistration, BodyCarriesTheTrayValues)
{
    wym::request::act_register reg;
    reg.set_name(WYM_REGISTER_NAME);
    reg.set_pid(1234);
    reg.set_group_id(WYM_REGISTER_GROUP_ID);
    reg.set_range(WYM_REGISTER_RANGE);
    // The size is the declared count, so a longer list would not compile, while a shorter one
    // would leave a zero code at the end and fail the byte comparison.
    const uint32_t broadcast[WYM_REGISTER_BROADCAST_COUNT] = WYM_REGISTER_BROADCAST;
    // Each code is written with its own tag, since the field is not packed, and the order added is
    // the order on the wire.
    for (uint32_t code : broadcast)
        reg.add_broadcast(code);
    ASSERT_TRUE(reg.IsInitialized());

    // name "TavroTray"; pid 1234; group_id 35216; range 0xF0212000;
    // broadcast (tag 0x60) 0x08801002, 0x08801001, 0x02F1FFFF
    EXPECT_EQ(hex(reg.SerializeAsString()),
              "0a 09 54 61 76 72 6f 54 72 61 79 10 d2 09 18 90 93 02 20 80 c0 84 81 0f"
              " 60 82 a0 80 44 60 81 a0 80 44 60 ff ff c7 17");

    // Reads the same body through protobuf-c to check that the values land in the right struct
    // members, which the byte comparison cannot show.
    CMessage c = unpack_c(&wym__request__act_register__descriptor, reg.SerializeAsString());
    ASSERT_TRUE(c.msg);
    const auto *r = reinterpret_cast<const Wym__Request__ActRegister *>(c.msg);
    ASSERT_EQ(r->n_broadcast, 3u);
    EXPECT_EQ(r->broadcast[0], 0x08801002u);
    EXPECT_EQ(r->broadcast[1], 0x08801001u);
    EXPECT_EQ(r->broadcast[2], 0x02F1FFFFu);
    EXPECT_STREQ(r->name, "TavroTray");
    EXPECT_EQ(r->group_id, 0x8990u);
    EXPECT_EQ(r->range, 0xF0212000u);
    // Fields left out of the body read as absent and zero, a missing nested message as a null
    // pointer, and empty repeated fields as a count of 0.
    EXPECT_FALSE(r->has_blocking);
    EXPECT_FALSE(r->blocking);
    EXPECT_FALSE(r->has_svr_count);
    EXPECT_EQ(r->svr_count, 0u);
    EXPECT_EQ(r->act, nullptr);
    EXPECT_EQ(r->n_ex_range + r->n_filter, 0u);
}

} // namespace
