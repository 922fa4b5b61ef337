// Frame header codec: every check in its order, the texts it logs and the
// exact header bytes.
#include "tavro_device_comm.h"

#include <QString>
#include <QtGlobal>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<uint8_t> hex(const char* text)
{
    std::vector<uint8_t> out;
    std::istringstream in(text);
    unsigned value;
    while (in >> std::hex >> value)
        out.push_back(static_cast<uint8_t>(value));
    return out;
}

std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> filler(size_t n)
{
    return std::vector<uint8_t>(n, 0x5A);
}

// Collects what the codec sends to the Qt log.
std::vector<std::pair<QtMsgType, std::string>> g_qt_log;

class QtLogCapture {
  public:
    QtLogCapture()
    {
        g_qt_log.clear();
        previous_ = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext&, const QString& text) {
                g_qt_log.emplace_back(type, text.toStdString());
            });
    }
    ~QtLogCapture()
    {
        qInstallMessageHandler(previous_);
    }

  private:
    QtMessageHandler previous_;
};

// Redirects standard output into a temporary file for the duration.
class StdoutCapture {
  public:
    StdoutCapture() : file_(tmpfile())
    {
        // Text buffered before the capture has to leave through the real standard output first,
        // otherwise it would turn up in the file.
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(fileno(file_), STDOUT_FILENO);
    }
    ~StdoutCapture()
    {
        restore();
        fclose(file_);
    }
    // Ends the capture before reading, so later output is not collected. The duplicated descriptor
    // shares its file offset with file_, which stands at the end after the writes; rewind brings
    // it back to the start.
    std::string text()
    {
        restore();
        std::string out;
        rewind(file_);
        char chunk[256];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, file_)) > 0)
            out.append(chunk, n);
        return out;
    }

  private:
    void restore()
    {
        if (saved_ < 0)
            return;
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
    }
    FILE* file_;
    int saved_ = -1;
};

// Value initialisation leaves reserved0, sid and reserved1 at 0 and body null, so a row names just
// the fields that vary.
_Msg header(uint8_t type, uint32_t svr_code, uint32_t flags, uint64_t req_id, int32_t body_len)
{
    _Msg msg{};
    msg.type = type;
    msg.svr_code = svr_code;
    msg.flags = flags;
    msg.req_id = req_id;
    msg.body_len = body_len;
    return msg;
}

// The multi-byte patterns differ from field to field and are not symmetric, so a swapped field or
// a wrong byte order changes the header bytes. flags and req_id have their top bit set, which
// exposes a signed or narrowed conversion.
_Msg every_field()
{
    _Msg msg = header(0xFF, 0x01020304, 0x80000000, 0xFFFFFFFFFFFFFFFEull, 3);
    msg.reserved0 = 0x7F;
    msg.sid = 0x1122334455667788ull;
    msg.reserved1 = 0x0102030405060708ull;
    return msg;
}

const std::vector<uint8_t> kGoldenHeader = hex("00 01 02 F1 20 20 00 00 00 1E"
                                               " 00 00 00 00 00 00 00 00"
                                               " 00 00 00 00 00 00 00 05"
                                               " 00 00 00 00 00 00 00 00"
                                               " 00 00 00 64");

const std::vector<uint8_t> kEveryFieldHeader = hex("7F FF 01 02 03 04 80 00 00 00"
                                                   " 11 22 33 44 55 66 77 88"
                                                   " FF FF FF FF FF FF FF FE"
                                                   " 01 02 03 04 05 06 07 08"
                                                   " 00 00 00 03");

// A 38-byte header whose body_len field holds the given big-endian bytes.
std::vector<uint8_t> with_body_len(const char* len_bytes)
{
    return hex("00 02 02 F1 20 02 00 00 00 00"
               " 00 00 00 00 00 00 00 00"
               " 00 00 00 00 00 00 00 09"
               " 00 00 00 00 00 00 00 00") +
           hex(len_bytes);
}

// case_name uses the numeric value as an index into its prefix table, so both must keep the same
// order.
enum class Op { Encode, Decode, DecodeHb };

struct CodecCase {
    const char* name;
    Op op;
    _Msg msg;                  // encode: the record; decode: the fields expected
    std::vector<uint8_t> data; // encode: header expected; decode: the frame
    size_t capacity;           // encode: capacity of the buffer
    int result;
    const char* log; // the one line logged, nullptr for none
    bool no_buf = false;
    bool no_record = false;
    std::optional<int> len = std::nullopt; // decode: len passed instead of the frame size
    _Msg_hb hb = {};                       // decode_hb: the record expected
};

const CodecCase kCases[] = {
    // msg_encode
    {"golden header", Op::Encode, header(1, 0x02F12020, 30, 5, 100), kGoldenHeader, 138, 0,
     nullptr},
    {"every field as the record holds it", Op::Encode, every_field(), kEveryFieldHeader, 41, 0,
     nullptr},
    {"empty body into exactly 38 bytes", Op::Encode, header(1, 0x02F12002, 0, 1, 0),
     hex("00 01 02 F1 20 02 00 00 00 00 00 00 00 00 00 00 00 00"
         " 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00"),
     38, 0, nullptr},
    {"one byte short for the header",
     Op::Encode,
     header(1, 0x02F12002, 0, 1, 0),
     {},
     37,
     -28680,
     "pData buf too short! len -->>[37] need len -->>[38]\n"},
    {"one byte short for the body",
     Op::Encode,
     header(1, 0x02F12020, 30, 5, 100),
     {},
     137,
     -28680,
     "pData buf too short! len -->>[137] need len -->>[138]\n"},
    {"largest body length into a small buffer",
     Op::Encode,
     header(1, 0x02F12020, 0, 5, INT32_MAX),
     {},
     64,
     -28680,
     "pData buf too short! len -->>[64] need len -->>[2147483685]\n"},
    {"negative body length",
     Op::Encode,
     header(1, 0x02F12020, 0, 5, -1),
     {},
     37,
     -28680,
     "msg body len failed, body len ---->[-1]\n"},
    {"most negative body length",
     Op::Encode,
     header(1, 0x02F12020, 0, 5, INT32_MIN),
     {},
     0,
     -28680,
     "msg body len failed, body len ---->[-2147483648]\n"},
    {"type 0",
     Op::Encode,
     [] {
         _Msg m = every_field();
         m.type = 0;
         return m;
     }(),
     {},
     200,
     -28686,
     "msg type failed, msg type ---->[0]\n"},
    {"capacity is checked before the type",
     Op::Encode,
     header(0, 0x02F12020, 0, 5, 10),
     {},
     47,
     -28680,
     "pData buf too short! len -->>[47] need len -->>[48]\n"},
    {"missing record", Op::Encode, {}, {}, 100, -28681, "msg is empty\n", false, true},
    {"missing buffer",
     Op::Encode,
     header(1, 0x02F12020, 0, 5, 0),
     {},
     100,
     -28681,
     "data is empty\n",
     true},
    {"missing record is reported before the buffer",
     Op::Encode,
     {},
     {},
     100,
     -28681,
     "msg is empty\n",
     true,
     true},

    // msg_decode
    {"golden frame", Op::Decode, header(1, 0x02F12020, 30, 5, 100), kGoldenHeader + filler(100), 0,
     0, nullptr},
    {"reserved fields and unknown type pass unchanged", Op::Decode, every_field(),
     kEveryFieldHeader + filler(3), 0, 0, nullptr},
    {"exactly 38 bytes with empty body", Op::Decode, header(2, 0x02F12002, 0, 9, 0),
     with_body_len("00 00 00 00"), 0, 0, nullptr},
    {"body shorter than the rest is accepted", Op::Decode, header(2, 0x02F12002, 0, 9, 4),
     with_body_len("00 00 00 04") + filler(10), 0, 0, nullptr},
    {"37 bytes",
     Op::Decode,
     {},
     filler(37),
     0,
     -70,
     "msg bad package,buf len too short,len --->>[37] hdr_len-->>38 \n"},
    {"negative length",
     Op::Decode,
     {},
     filler(38),
     0,
     -70,
     "msg bad package,buf len too short,len --->>[-1] hdr_len-->>38 \n",
     false,
     false,
     -1},
    {"body length one beyond the frame",
     Op::Decode,
     {},
     with_body_len("00 00 00 05") + filler(4),
     0,
     -70,
     "decode error msg->body_len-->>[5] len-->>42 len -hdr_len-(int)sizeof(int) -->>[0]\n"},
    {"body length with its top bit set",
     Op::Decode,
     {},
     with_body_len("80 00 00 00") + filler(4),
     0,
     -70,
     "decode error msg->body_len-->>[-2147483648] len-->>42 len -hdr_len-(int)sizeof(int) "
     "-->>[0]\n"},
    {"missing buffer", Op::Decode, {}, {}, 0, -64, "data is empty\n", true},

    // msg_decode_hb
    {"heartbeat of 12 bytes",
     Op::DecodeHb,
     {},
     hex("01 02 03 04 05 06 07 08 09 0A 0B 0C"),
     0,
     0,
     nullptr,
     false,
     false,
     std::nullopt,
     {12, 0, 0x08070605, 0x0C0B0A09}},
    {"heartbeat of 11 bytes",
     Op::DecodeHb,
     {},
     filler(11),
     0,
     -28692,
     "msg bad package,buf len too short,len --->>[11]\n"},
    {"heartbeat without record",
     Op::DecodeHb,
     {},
     filler(12),
     0,
     -28681,
     "msg is empty\n",
     false,
     true},
    {"heartbeat without buffer", Op::DecodeHb, {}, {}, 0, -28681, "data is empty\n", true},
};

class FrameCodec : public testing::TestWithParam<CodecCase> {};

// The frame in a heap block of exactly its size, so that a read beyond it is caught.
std::unique_ptr<uint8_t[]> heap_copy(const std::vector<uint8_t>& data)
{
    std::unique_ptr<uint8_t[]> buf(new uint8_t[data.empty() ? 1 : data.size()]);
    std::copy(data.begin(), data.end(), buf.get());
    return buf;
}

void expect_header_fields(const _Msg& got, const _Msg& want)
{
    EXPECT_EQ(got.reserved0, want.reserved0);
    EXPECT_EQ(got.type, want.type);
    EXPECT_EQ(got.svr_code, want.svr_code);
    EXPECT_EQ(got.flags, want.flags);
    EXPECT_EQ(got.sid, want.sid);
    EXPECT_EQ(got.req_id, want.req_id);
    EXPECT_EQ(got.reserved1, want.reserved1);
    EXPECT_EQ(got.body_len, want.body_len);
}

TEST_P(FrameCodec, ChecksResultsAndTexts)
{
    const CodecCase& c = GetParam();
    QtLogCapture qt_log;
    StdoutCapture out;
    int result = 0;

    if (c.op == Op::Encode) {
        // Exactly `capacity` bytes on the heap, so that an overrun is caught.
        std::unique_ptr<uint8_t[]> buf(new uint8_t[c.capacity ? c.capacity : 1]);
        memset(buf.get(), 0xAA, c.capacity);
        size_t len = c.capacity;
        result = msg_encode(c.no_buf ? nullptr : buf.get(), &len, c.no_record ? nullptr : &c.msg);
        const std::vector<uint8_t> written(buf.get(), buf.get() + c.capacity);
        if (result == 0) {
            EXPECT_EQ(len, static_cast<size_t>(c.msg.body_len) + 38);
            EXPECT_EQ(std::vector<uint8_t>(written.begin(), written.begin() + 38), c.data);
            EXPECT_EQ(std::vector<uint8_t>(written.begin() + 38, written.end()),
                      std::vector<uint8_t>(c.capacity - 38, 0xAA))
                << "the body is not touched";
        } else {
            EXPECT_EQ(len, c.capacity);
            EXPECT_EQ(written, std::vector<uint8_t>(c.capacity, 0xAA)) << "nothing is written";
        }
    } else if (c.op == Op::Decode) {
        const auto buf = heap_copy(c.data);
        _Msg msg{};
        result = msg_decode(c.no_buf ? nullptr : buf.get(), c.len.value_or(int(c.data.size())),
                            &msg, nullptr, nullptr);
        if (result == 0) {
            expect_header_fields(msg, c.msg);
            EXPECT_EQ(msg.body, buf.get() + 38);
        }
    } else {
        const auto buf = heap_copy(c.data);
        _Msg_hb hb{};
        result = msg_decode_hb(c.no_buf ? nullptr : buf.get(), int(c.data.size()),
                               c.no_record ? nullptr : &hb);
        if (result == 0) {
            EXPECT_EQ(hb.len, c.hb.len);
            EXPECT_EQ(hb.word1, c.hb.word1);
            EXPECT_EQ(hb.word2, c.hb.word2);
        }
    }
    EXPECT_EQ(result, c.result);

    // Encoder and heartbeat reader log critical lines to Qt; the decoder
    // prints on standard output.
    const std::string printed = out.text();
    if (c.op == Op::Decode) {
        EXPECT_TRUE(g_qt_log.empty());
        EXPECT_EQ(printed, c.log ? c.log : "");
    } else {
        EXPECT_EQ(printed, "");
        if (c.log) {
            ASSERT_EQ(g_qt_log.size(), 1u);
            EXPECT_EQ(g_qt_log[0].first, QtCriticalMsg);
            EXPECT_EQ(g_qt_log[0].second, c.log);
        } else {
            EXPECT_TRUE(g_qt_log.empty());
        }
    }
}

std::string case_name(const testing::TestParamInfo<CodecCase>& info)
{
    static const char* const ops[] = {"encode", "decode", "hb"};
    std::string name = std::string(ops[int(info.param.op)]) + "_" + info.param.name;
    for (char& ch : name)
        if (!isalnum(static_cast<unsigned char>(ch)))
            ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameCodec, testing::ValuesIn(kCases), case_name);

// Compares bytes in memory rather than integer values, so the expectation does not depend on the
// host's byte order.
TEST(FrameCodecByteOrder, SwapsAllEightBytes)
{
    const uint8_t in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t swapped[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    uint64_t value;
    memcpy(&value, in, sizeof value);

    const uint64_t net = ntohll(value);
    EXPECT_EQ(memcmp(&net, swapped, sizeof net), 0);
    const uint64_t back = htonll(net);
    EXPECT_EQ(memcmp(&back, in, sizeof back), 0);
    EXPECT_EQ(htonll(0x0102030405060708ull), ntohll(0x0102030405060708ull));
}

// A header written by the encoder reads back field for field with the body
// where the sender serialised it.
TEST(FrameCodecRoundTrip, DecodeReadsWhatEncodeWrote)
{
    std::vector<uint8_t> frame(38 + 3);
    memcpy(frame.data() + 38, "abc", 3);
    size_t len = frame.size();
    const _Msg sent = every_field();
    ASSERT_EQ(msg_encode(frame.data(), &len, &sent), 0);

    _Msg got{};
    ASSERT_EQ(msg_decode(frame.data(), int(len), &got, nullptr, nullptr), 0);
    expect_header_fields(got, sent);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.body), size_t(got.body_len)), "abc");
}

} // namespace
