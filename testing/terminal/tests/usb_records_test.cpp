// USB records on the terminal's side: the host's records walked and their
// frame stream reassembled, and the terminal's own stream laid out in
// records and link payloads.
#include "usb_records.h"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using emterm::Bytes;
using emterm::RecordReader;
using emterm::StreamFrame;

// Writes v most significant byte first: 50 becomes 00 00 00 32. Both record lengths and frame
// lengths are built with it.
Bytes u32(std::uint32_t v)
{
    return {(std::uint8_t)(v >> 24), (std::uint8_t)(v >> 16), (std::uint8_t)(v >> 8), (std::uint8_t)v};
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The bytes count up from seed and wrap after 0xFF, so a frame above 256 bytes repeats. Different
// seeds keep A and B from being mistaken for each other.
Bytes frame_of(std::size_t n, std::uint8_t seed)
{
    Bytes f(n);
    std::iota(f.begin(), f.end(), seed);
    return f;
}

// A record as the host writes it: length, key, then stream bytes.
Bytes record(const Bytes& stream, std::uint8_t key1 = 0x65, std::uint8_t key0 = 0x65, std::uint16_t server = 0x1001)
{
    // The length counts the four key bytes and the stream but not itself, so a 46-byte stream
    // gives 50. On the wire key0 comes before key1, the reverse of the parameter order: record(s,
    // 0x65, 0x66) starts its key with 0x66.
    return cat({u32((std::uint32_t)stream.size() + 4), {key0, key1, (std::uint8_t)(server >> 8), (std::uint8_t)server},
                stream});
}

// A frame as it lies in the record stream: a four-byte length that doesn't count itself, then the
// bytes. Records may cut this stream anywhere, even inside the length.
Bytes framed(const Bytes& frame)
{
    return cat({u32((std::uint32_t)frame.size()), frame});
}

struct ReadCase {
    const char* name;
    std::vector<Bytes> payloads;   // fed one after another
    std::vector<Bytes> frames;     // expected, in order
    int last_result;               // of the last feed
    std::size_t bad_records;
    std::size_t skipped;
};

class RecordReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RecordReadTest, FramesComeOutWhole)
{
    const ReadCase& c = GetParam();
    RecordReader reader;
    std::vector<StreamFrame> got;
    int rc = 0;
    // One reader takes every payload, so a frame begun in one can end in the next. Each feed
    // overwrites rc, which is why the table only states the last result.
    for (const Bytes& p : c.payloads)
        rc = reader.feed(p.data(), p.size(), got);
    EXPECT_EQ(rc, c.last_result);
    // Fatal on purpose: the loop below indexes c.frames by got's size and would run past the end
    // if too many frames came out.
    ASSERT_EQ(got.size(), c.frames.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(got[i].frame, c.frames[i]) << "frame " << i;
    EXPECT_EQ(reader.stats().bad_records, c.bad_records);
    EXPECT_EQ(reader.stats().skipped_frames, c.skipped);
}

const Bytes A = frame_of(42, 1);
const Bytes B = frame_of(100, 50);
// 104 bytes: four of length and B's 100. The split cases cut it at 60, leaving 44 bytes for the
// second record, and at 2, in the middle of the length. It must stay below B, because these
// globals are initialised in order of definition.
const Bytes Bstream = framed(B);

// An error doesn't stop the walk when the record's length can still be followed: a bad key, a bad
// server key or a length of 2 drops that record, and the next one still yields its frame, while
// feed returns the error. A length running past the payload ends the walk, as with 500 announced
// and 4 bytes present. In the raw case the key itself is read as a huge length, 0x65001001.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordReadTest,
    ::testing::Values(
        ReadCase{"OneRecordOneFrame", {record(framed(A))}, {A}, 0, 0, 0},
        ReadCase{"TwoFramesInOneRecord", {record(cat({framed(A), framed(B)}))}, {A, B}, 0, 0, 0},
        ReadCase{"TwoRecordsInOnePayload", {cat({record(framed(A)), record(framed(B))})}, {A, B}, 0, 0, 0},
        ReadCase{"FrameSplitAcrossPayloads",
                 {record(Bytes(Bstream.begin(), Bstream.begin() + 60)),
                  record(Bytes(Bstream.begin() + 60, Bstream.end()))},
                 {B}, 0, 0, 0},
        ReadCase{"LengthFieldSplitAcrossRecords",
                 {cat({record(Bytes(Bstream.begin(), Bstream.begin() + 2)),
                       record(Bytes(Bstream.begin() + 2, Bstream.end()))})},
                 {B}, 0, 0, 0},
        ReadCase{"BadKeyDroppedNextRead",
                 {cat({record(framed(A), 0x65, 0x66), record(framed(B))})}, {B},
                 emterm::kRecordBadKey, 1, 0},
        ReadCase{"BadServerKeyDropped",
                 {cat({record(framed(A), 0x65, 0x65, 0x1002), record(framed(B))})}, {B},
                 emterm::kRecordBadServer, 1, 0},
        ReadCase{"RecordShorterThanItsKey", {cat({u32(2), {0x65, 0x65}, record(framed(A))})}, {A},
                 emterm::kRecordBadKey, 1, 0},
        ReadCase{"TruncatedRecordEndsTheWalk", {cat({record(framed(A)), u32(500), {0x65, 0x65, 0x10, 0x01}})},
                 {A}, emterm::kRecordTruncated, 0, 0},
        ReadCase{"PayloadShorterThanALength", {{0x00, 0x00, 0x01}}, {}, emterm::kRecordTooShort, 0, 0},
        ReadCase{"ZeroLengthFrameSkipped", {record(cat({u32(0), framed(A)}))}, {A}, emterm::kRecordFrameEmpty,
                 0, 1},
        ReadCase{"HostRawRecordHasNoLength", {{0x65, 0x00, 0x10, 0x01, 0x01, 0x02}}, {},
                 emterm::kRecordTruncated, 0, 0}),
    [](const ::testing::TestParamInfo<ReadCase>& p) { return std::string(p.param.name); });

TEST(RecordReader, FrameAboveTheLimitIsSkippedAndTheStreamStaysInStep)
{
    RecordReader reader;
    std::vector<StreamFrame> got;
    // One byte over the limit, the smallest length that must be refused.
    const std::size_t too_long = emterm::kMaxFrame + 1;
    // Announced in one record, its bytes arrive over several more.
    EXPECT_EQ(reader.feed(record(u32((std::uint32_t)too_long)).data(), 12, got), emterm::kRecordFrameTooLong);
    // The bytes are fed in pieces of up to 65536, each in its own record. Exactly too_long bytes
    // must be sent, since the reader counts them off to find the next frame's length.
    Bytes chunk(0x10000, 0xEE);
    std::size_t left = too_long;
    while (left > 0) {
        std::size_t n = std::min(left, chunk.size());
        Bytes r = record(Bytes(chunk.begin(), chunk.begin() + (long)n));
        // The error was returned once, with the announcement; swallowing the refused bytes gives
        // 0.
        EXPECT_EQ(reader.feed(r.data(), r.size(), got), 0);
        left -= n;
    }
    Bytes next = record(framed(A));
    EXPECT_EQ(reader.feed(next.data(), next.size(), got), 0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, A);
    EXPECT_EQ(reader.stats().skipped_frames, 1u);
}

TEST(RecordReader, CancelRecordsAreCountedAndMarked)
{
    RecordReader reader;
    std::vector<StreamFrame> got;
    // The cancel key goes in as key1, the second byte of the record's key. Its frame is still
    // delivered, marked with that key, and the record counts in both records and cancel_records.
    Bytes p = cat({record(framed(A)), record(framed(B), emterm::kKeyCancel)});
    EXPECT_EQ(reader.feed(p.data(), p.size(), got), 0);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].key, emterm::kKeyRequest);
    EXPECT_EQ(got[1].key, emterm::kKeyCancel);
    EXPECT_EQ(reader.stats().records, 2u);
    EXPECT_EQ(reader.stats().cancel_records, 1u);
}

TEST(RecordReader, ResetForgetsAHalfFrame)
{
    RecordReader reader;
    std::vector<StreamFrame> got;
    // The length and 26 of B's 100 bytes. Without the reset, the 46 stream bytes of the next
    // record would be taken as more of B, giving 72 of 100 and no frame at all.
    Bytes half = record(Bytes(Bstream.begin(), Bstream.begin() + 30));
    reader.feed(half.data(), half.size(), got);
    reader.reset();
    Bytes whole = record(framed(A));
    reader.feed(whole.data(), whole.size(), got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].frame, A);
}

TEST(WrapFrames, OneFrameIsOneRecordInOnePayload)
{
    std::vector<Bytes> out = emterm::wrap_frames({A}, emterm::RecordLayout());
    ASSERT_EQ(out.size(), 1u);
    // 0x32 is 50: four key bytes, four of frame length and the 42 bytes of A. 0x2A is that 42.
    Bytes expected = cat({{0x00, 0x00, 0x00, 0x32, 0x65, 0x65, 0x10, 0x01, 0x00, 0x00, 0x00, 0x2A}, A});
    EXPECT_EQ(out[0], expected);
}

// record_stream limits the stream bytes in one record, payload the size of one payload with its
// record headers, and key is the key byte expected back on each frame.
struct LayoutCase {
    std::size_t record_stream;
    std::size_t payload;
    std::uint8_t key;
};

class WrapLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

// Whatever the layout, the host's walk gets the frames back, no payload is
// longer than asked (unless one record alone is), and every key is the one set.
TEST_P(WrapLayoutTest, HostReadsTheFramesBack)
{
    const LayoutCase& c = GetParam();
    emterm::RecordLayout layout;
    layout.record_stream = c.record_stream;
    layout.payload = c.payload;
    layout.key = c.key;
    const Bytes big = frame_of(70000, 3);
    std::vector<Bytes> frames = {A, B, big};
    std::vector<Bytes> payloads = emterm::wrap_frames(frames, layout);
    // Each of the three frames adds a four-byte length: 42 + 100 + 70000 + 12 = 70154 stream
    // bytes.
    const std::size_t stream = A.size() + B.size() + big.size() + 3 * 4;
    // A record adds eight bytes, its length and its key. With a limit of 1 << 20 the whole stream
    // fits one record of 70162 bytes, far above the payload of 10, so the bound below takes the
    // larger of the two.
    const std::size_t longest_record = std::min(c.record_stream, stream) + 8;
    RecordReader reader;
    std::vector<StreamFrame> got;
    for (const Bytes& p : payloads) {
        EXPECT_LE(p.size(), std::max(c.payload, longest_record));
        ASSERT_EQ(reader.feed(p.data(), p.size(), got), 0);
    }
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].frame, frames[i]);
        EXPECT_EQ(got[i].key, c.key);
    }
}

// The first layout fits exactly, 16376 + 8 = 16384. A record_stream of 1 spreads every frame
// length over four records. With 5 and 9, a full record of 13 bytes is already longer than the
// payload asked for.
INSTANTIATE_TEST_SUITE_P(Layouts, WrapLayoutTest,
                         ::testing::Values(LayoutCase{16376, 16384, 0x65}, LayoutCase{1, 64, 0x01},
                                           LayoutCase{5, 9, 0x65}, LayoutCase{4096, 100000, 0x00},
                                           LayoutCase{1 << 20, 10, 0x65}));

}  // namespace
