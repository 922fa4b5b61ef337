// Link framing on the terminal's side.
#include "link_frame.h"

#include "byte_pattern.h"

#include <gtest/gtest.h>

namespace {

using emterm::Bytes;
using emterm::LinkFrame;
using emterm::LinkReader;

// In the first header byte 0x80 marks the 4-byte form and 0x40 an internal frame; the other bits
// and the following bytes are the length, high byte first. 70000 is 0x011170, hence 80 01 11 70.
struct HeaderCase {
    std::size_t len;
    bool internal;
    Bytes header;
};

class LinkHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(LinkHeader, EncodesAndReadsBack)
{
    const HeaderCase& c = GetParam();
    Bytes payload = pattern(c.len);
    Bytes frame = emterm::link_frame(payload, c.internal);
    // Has to stop the test on failure: the next line takes an iterator header.size() bytes into
    // the frame.
    ASSERT_EQ(frame.size(), c.header.size() + c.len);
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + static_cast<long>(c.header.size())), c.header);

    std::vector<LinkFrame> got;
    LinkReader reader;
    EXPECT_EQ(reader.feed(frame.data(), frame.size(), [&](LinkFrame&& f) { got.push_back(std::move(f)); }),
              frame.size());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].internal, c.internal);
    EXPECT_EQ(got[0].payload, payload);
    // Idle means that no started frame is left over, so the next byte fed begins a header.
    EXPECT_TRUE(reader.idle());
}

INSTANTIATE_TEST_SUITE_P(Lengths, LinkHeader,
                         ::testing::Values(HeaderCase{0, false, {0x00, 0x00}},
                                           HeaderCase{1, false, {0x00, 0x01}},
                                           HeaderCase{50, false, {0x00, 0x32}},
                                           HeaderCase{4095, false, {0x0F, 0xFF}},
                                           HeaderCase{4096, false, {0x80, 0x00, 0x10, 0x00}},
                                           HeaderCase{70000, false, {0x80, 0x01, 0x11, 0x70}},
                                           HeaderCase{0xFFFFFF, false, {0x80, 0xFF, 0xFF, 0xFF}},
                                           HeaderCase{50, true, {0x40, 0x32}},
                                           HeaderCase{4096, true, {0xC0, 0x00, 0x10, 0x00}}));

TEST(LinkEncode, RefusesPayloadBeyondTheLongForm)
{
    // Starts with two bytes in it, to show that a refusal appends nothing, not even a header.
    Bytes out = {1, 2};
    Bytes big(0x1000000);
    EXPECT_FALSE(emterm::link_encode(big.data(), big.size(), out));
    EXPECT_EQ(out, (Bytes{1, 2}));
}

TEST(LinkReader, ReassemblesAStreamCutAtEveryByte)
{
    // Short and long headers alternate, with an empty payload among them, so a reader that loses
    // one byte garbles the frames after it.
    const std::size_t sizes[] = {3, 0, 4095, 1, 4096, 2, 70000};
    Bytes stream;
    for (std::size_t n : sizes)
        emterm::link_encode(pattern(n).data(), n, stream);
    std::vector<LinkFrame> got;
    LinkReader reader;
    // One byte per call ends a piece at each position inside the headers as well as in the
    // payloads.
    for (std::size_t i = 0; i < stream.size(); i++)
        reader.feed(&stream[i], 1, [&](LinkFrame&& f) { got.push_back(std::move(f)); });
    ASSERT_EQ(got.size(), std::size(sizes));
    for (std::size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].payload, pattern(sizes[i])) << "frame " << i;
    EXPECT_TRUE(reader.idle());
}

TEST(LinkReader, SkipsAnOversizedFrameAndStaysInStep)
{
    // The limit itself is still accepted: 101 bytes are skipped, 100 bytes pass.
    LinkReader reader(100);
    Bytes stream = emterm::link_frame(pattern(101));
    Bytes next = emterm::link_frame(pattern(100));
    stream.insert(stream.end(), next.begin(), next.end());
    std::vector<LinkFrame> got;
    // The skipped frame takes 103 bytes, so the piece starting at 98 holds its last 5 bytes and
    // the 2 header bytes of the next frame. Skipping must stop inside a piece.
    for (std::size_t i = 0; i < stream.size(); i += 7)
        reader.feed(&stream[i], std::min<std::size_t>(7, stream.size() - i),
                    [&](LinkFrame&& f) { got.push_back(std::move(f)); });
    EXPECT_EQ(reader.oversized(), 1u);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, pattern(100));
}

TEST(LinkReader, LongHeaderBeyondTheLimitIsSkippedWithoutItsLengthInMemory)
{
    // 0x0FFFFFFF announced: the reader must neither allocate it nor lose step
    // for the bytes it does get.
    LinkReader reader;
    Bytes header = {0x8F, 0xFF, 0xFF, 0xFF};
    std::vector<LinkFrame> got;
    reader.feed(header.data(), header.size(), [&](LinkFrame&& f) { got.push_back(std::move(f)); });
    Bytes some(8192, 0xAA);
    reader.feed(some.data(), some.size(), [&](LinkFrame&& f) { got.push_back(std::move(f)); });
    // Counted once the header is read, long before the announced body has arrived.
    EXPECT_EQ(reader.oversized(), 1u);
    EXPECT_TRUE(got.empty());
    // 8192 of 268435455 announced bytes have come, so the reader is still skipping.
    EXPECT_FALSE(reader.idle());
    // Ends the skip; otherwise the frame below would be swallowed as more of the announced body.
    reader.reset();
    Bytes frame = emterm::link_frame({9});
    reader.feed(frame.data(), frame.size(), [&](LinkFrame&& f) { got.push_back(std::move(f)); });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, Bytes{9});
}

TEST(LinkReader, StopLeavesTheRestUnread)
{
    Bytes stream = emterm::link_frame({1});
    Bytes second = emterm::link_frame({2});
    stream.insert(stream.end(), second.begin(), second.end());
    LinkReader reader;
    int frames = 0;
    // stop() is called from inside the callback, so feed() returns after the first frame with 3
    // bytes taken (2 of header, 1 of payload). The second frame stays with the caller.
    std::size_t taken = reader.feed(stream.data(), stream.size(), [&](LinkFrame&&) {
        frames++;
        reader.stop();
    });
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(taken, 3u);
}

}  // namespace
