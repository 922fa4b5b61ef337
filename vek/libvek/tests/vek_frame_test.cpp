// Link frames: header bytes, reassembly of chunk scripts, OUT packing.
#include "vek_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

using vek_test::link_frame;
using vek_test::pattern;
using Bytes = std::vector<uint8_t>;

// ---- header bytes -------------------------------------------------------

struct HeaderCase {
    // Payload length, without the header.
    uint32_t len;
    Bytes header;
};

class FrameHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(FrameHeader, IsWrittenIntoTheReservedBytes)
{
    vek_test::PoolHandle pool;
    const HeaderCase& c = GetParam();
    vek_data_t* d = on_data_create(pool.get(), (int)c.len);
    ASSERT_NE(d, nullptr);
    // Marks the first payload byte, to show that writing the header neither moves nor overwrites
    // it.
    d->buf[0] = 0xAB;
    vek_frame_header_write(d);
    // Fatal on mismatch, because the lines below read this many bytes from the frame start.
    ASSERT_EQ(d->parent->hand_size, c.header.size());
    // The header is pushed up against the payload within the four reserved bytes: a two-byte
    // header starts at offset 2, a four-byte one at 0.
    EXPECT_EQ(d->parent->offset, 4 - c.header.size());
    EXPECT_EQ(vek_frame_size(d), c.len + c.header.size());
    Bytes got(vek_frame_start(d), vek_frame_start(d) + c.header.size());
    EXPECT_EQ(got, c.header);
    EXPECT_EQ(vek_frame_start(d)[c.header.size()], 0xAB) << "payload follows the header";
    on_data_destroy(pool.get(), d);
}

// 4095 is 0x0FFF, the most that twelve length bits hold, so 4096 is the first to need the long
// form with its top bit set. 70000 is 0x11170, written as 01 11 70 after the 80.
INSTANTIATE_TEST_SUITE_P(Lengths, FrameHeader,
                         ::testing::Values(HeaderCase{1, {0x00, 0x01}},
                                           HeaderCase{50, {0x00, 0x32}},
                                           HeaderCase{4095, {0x0F, 0xFF}},
                                           HeaderCase{4096, {0x80, 0x00, 0x10, 0x00}},
                                           HeaderCase{70000, {0x80, 0x01, 0x11, 0x70}},
                                           HeaderCase{0xFFFFFF, {0x80, 0xFF, 0xFF, 0xFF}}));

// ---- reassembly -----------------------------------------------------------

struct Delivered {
    Bytes payload;
    uint8_t flags;
    uint32_t capacity;
};

class Reassembly : public ::testing::Test {
  protected:
    vek_test::PoolHandle pool;
    vek_device_data_input_t in{};
    std::vector<Delivered> frames;
    // The clock, in seconds, as the parser sees it. Tests move it by hand, so the timeout needs no
    // real waiting.
    uint64_t now = 1000;

    static void on_ready(void* arg, vek_data_t* f)
    {
        // Copies payload, flags and capacity at once, so the checks do not depend on the buffer
        // after the callback returns.
        static_cast<Reassembly*>(arg)->frames.push_back(
            {Bytes(f->buf, f->buf + f->len), f->flags, vek_data_capacity(f)});
    }

    int feed(const Bytes& chunk)
    {
        // on_ready is static, so the fixture travels along as the last argument and is cast back
        // there.
        return vek_input_parse(pool.get(), &pool.get()->log, &in, chunk.data(),
                               (uint32_t)chunk.size(), now, on_ready, this);
    }

    // Feeds bytes in chunks of the given size; returns the last result.
    int feed_chunked(const Bytes& bytes, size_t chunk)
    {
        // Stays 0 when there are no bytes to feed.
        int r = 0;
        for (size_t off = 0; off < bytes.size(); off += chunk) {
            size_t n = std::min(chunk, bytes.size() - off);
            r = feed(Bytes(bytes.begin() + (long)off, bytes.begin() + (long)(off + n)));
        }
        return r;
    }

    void TearDown() override
    {
        // An unfinished frame still holds a buffer, which has to go back while the pool member
        // exists.
        vek_input_reset(pool.get(), &in);
    }
};

TEST_F(Reassembly, ThreeShortFramesInOneChunkArriveInOrder)
{
    Bytes chunk;
    for (uint8_t i = 0; i < 3; ++i) {
        Bytes f = link_frame(pattern(10 + i, i));
        chunk.insert(chunk.end(), f.begin(), f.end());
    }
    // The chunk ends exactly on a frame boundary, so no frame is left open.
    EXPECT_EQ(feed(chunk), VEK_OK);
    ASSERT_EQ(frames.size(), 3u);
    for (uint8_t i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i].payload, pattern(10 + i, i));
    }
}

TEST_F(Reassembly, HeadersSplitByteByByte)
{
    // A short and a long frame, each byte its own chunk.
    Bytes stream = link_frame(pattern(2, 1));
    Bytes long_frame = link_frame(pattern(5000, 2));
    stream.insert(stream.end(), long_frame.begin(), long_frame.end());
    std::vector<int> results;
    for (uint8_t b : stream) {
        // The first frame is 2 + 2 bytes and the second 4 + 5000, so both header forms get cut at
        // every possible place.
        results.push_back(feed(Bytes{b}));
    }
    EXPECT_EQ(results.front(), VEK_FRAME_OPEN) << "half a header leaves the frame open";
    EXPECT_EQ(results.back(), VEK_OK);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, pattern(2, 1));
    EXPECT_EQ(frames[0].payload.size(), 2u);
    EXPECT_EQ(frames[1].payload, pattern(5000, 2));
}

TEST_F(Reassembly, LongFrameIn8192ByteChunksIsDeliveredOnce)
{
    Bytes payload = pattern(70000, 3);
    Bytes stream = link_frame(payload);
    Bytes next = link_frame(pattern(7, 4));
    stream.insert(stream.end(), next.begin(), next.end());
    // The stream is 70004 + 9 = 70013 bytes. Eight full chunks carry 65536 of them, and the last
    // one brings the remaining 4468 of the long frame plus the whole short frame, so the parser
    // has to go on within a chunk after completing a frame.
    feed_chunked(stream, VEK_TRANSFER_SIZE);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].payload, payload);
    EXPECT_GE(frames[0].capacity, 70000u);
    EXPECT_EQ(frames[1].payload, pattern(7, 4));
}

TEST_F(Reassembly, EmptyAndInternalFramesKeepTheStreamInStep)
{
    Bytes stream = link_frame({});
    Bytes internal = link_frame(pattern(3, 5), VEK_FRAME_INTERNAL);
    // The long form announcing length zero: four header bytes must be consumed, not two.
    Bytes empty_long = {0x80, 0x00, 0x00, 0x00};
    Bytes data = link_frame(pattern(9, 6));
    for (const Bytes* b : {&internal, &empty_long, &data}) {
        stream.insert(stream.end(), b->begin(), b->end());
    }
    EXPECT_EQ(feed(stream), VEK_OK);
    // Empty frames are not delivered; the internal one reaches the delivery
    // step with its flag, which drops it there.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].flags & VEK_FRAME_INTERNAL, VEK_FRAME_INTERNAL);
    EXPECT_EQ(frames[1].payload, pattern(9, 6));
    EXPECT_EQ(frames[1].flags, 0);
}

TEST_F(Reassembly, PartialFrameIsDiscardedAfterThreeSeconds)
{
    Bytes cut = link_frame(pattern(100, 7));
    // Leaves the 2 header bytes and 38 of the 100 payload bytes.
    cut.resize(40);
    EXPECT_EQ(feed(cut), VEK_FRAME_OPEN);
    now += 2;
    Bytes more(10, 0x55);
    EXPECT_EQ(feed(more), VEK_FRAME_OPEN) << "within 3 s the chunk continues the open frame";
    // The open frame holds 48 bytes and lacks 52. Were it kept, the 22 bytes of the next frame
    // would be swallowed as its payload and nothing would be delivered.
    now += VEK_RESYNC_SECONDS;
    EXPECT_EQ(feed(link_frame(pattern(20, 8))), VEK_OK);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, pattern(20, 8));
}

TEST_F(Reassembly, DefaultBufferHolds4108Bytes)
{
    feed(link_frame(pattern(4108, 9)));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].capacity, 4108u) << "fits the default buffer";
    feed(link_frame(pattern(4109, 10)));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].payload, pattern(4109, 10));
    // 4109 + 4 = 4113 rounds up to 4128, less the 4 reserved bytes. One byte less, 4108 + 4 =
    // 4112, is already a multiple of 16.
    EXPECT_EQ(frames[1].capacity, 4124u) << "a buffer of its own";
}

TEST_F(Reassembly, OversizedHeaderIsSkippedWithoutAllocation)
{
    // 0x1000000 bytes announced: more than a link frame carries.
    EXPECT_EQ(feed({0x81, 0x00, 0x00, 0x00}), VEK_FRAME_OPEN);
    // The low four bits of the first byte are the top of the length, so 81 00 00 00 announces 1 <<
    // 24 bytes, one more than 0xFFFFFF. The parser then counts the payload off without storing it.
    EXPECT_TRUE(in.input_flags & VEK_INPUT_DROP);
    ASSERT_NE(in.output, nullptr);
    EXPECT_EQ(vek_data_capacity(in.output), 4108u) << "no buffer of the announced size";
    EXPECT_TRUE(pool.log.contains("pkg_len -->>16777216"));
    // 65536 bytes fed 256 times make exactly the 16777216 announced, so the next frame starts
    // right after the skipped one. The clock does not move meanwhile, so the timeout cannot be
    // what brings the stream back in step.
    Bytes junk(1 << 16, 0xEE);
    for (int i = 0; i < 256; ++i) {
        feed(junk);
    }
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(feed(link_frame(pattern(33, 11))), VEK_OK);
    ASSERT_EQ(frames.size(), 1u) << "the stream stays in step";
    EXPECT_EQ(frames[0].payload, pattern(33, 11));
}

TEST_F(Reassembly, LargestHeaderOfTheLinkIsSkippedToo)
{
    // 28 length bits all set: 268,435,455 bytes announced.
    EXPECT_EQ(feed({0x8F, 0xFF, 0xFF, 0xFF}), VEK_FRAME_OPEN);
    EXPECT_TRUE(in.input_flags & VEK_INPUT_DROP);
    EXPECT_EQ(vek_data_capacity(in.output), 4108u);
}

// ---- delivery -----------------------------------------------------------

struct FakeDevice {
    // Declared before dev and therefore destroyed after it, as dev points to this handle.
    vek_test::PoolHandle pool;
    vek_device_ctx_t ctx{};
    std::unique_ptr<vek_device_t> dev{new vek_device_t{}};
    std::vector<Bytes> received;

    FakeDevice()
    {
        dev->handle = pool.get();
        dev->log = pool.get()->log;
        dev->ctx = &ctx;
        // The callback captures nothing and finds its way back to this object through user_data.
        ctx.user_data = this;
        ctx.message_cb = [](vek_device_ctx_t* c, const uint8_t* buf, int len) {
            static_cast<FakeDevice*>(c->user_data)->received.emplace_back(buf, buf + len);
            return 0;
        };
    }
    ~FakeDevice()
    {
        // Runs before the members are destroyed, so the input buffer returns to a pool that still
        // exists.
        vek_input_reset(pool.get(), &dev->libusb_input);
    }
    int feed(const Bytes& b)
    {
        return on_device_message_parse(dev.get(), &dev->libusb_input, b.data(), (int)b.size());
    }
};

TEST(Delivery, InternalFrameIsLoggedAndNotDelivered)
{
    // The parser passes internal frames on with their flag; this test covers the step after it,
    // which logs them and keeps them from message_cb.
    FakeDevice fake;
    Bytes stream = link_frame(pattern(12, 1), VEK_FRAME_INTERNAL);
    Bytes next = link_frame(pattern(13, 2));
    stream.insert(stream.end(), next.begin(), next.end());
    fake.feed(stream);
    ASSERT_EQ(fake.received.size(), 1u);
    EXPECT_EQ(fake.received[0], pattern(13, 2));
    EXPECT_TRUE(fake.pool.log.contains("internal cmd len-->12"));
}

TEST(Delivery, ClosingDeviceGetsNoMoreFrames)
{
    FakeDevice fake;
    // The frame fed next is complete and valid, so only this flag can hold it back.
    fake.dev->closing = true;
    fake.feed(link_frame(pattern(5, 1)));
    EXPECT_TRUE(fake.received.empty());
}

// ---- OUT packing ------------------------------------------------------------

class OutPacking : public ::testing::Test {
  protected:
    vek_test::PoolHandle pool;
    vek_device_data_output_t* out = vek_output_create();

    void queue(const Bytes& payload)
    {
        // The payload must not be empty, since on_data_create returns null for size 0 and the copy
        // below would write through it.
        vek_data_t* d = on_data_create(pool.get(), (int)payload.size());
        memcpy(d->buf, payload.data(), payload.size());
        vek_frame_header_write(d);
        auto* node = static_cast<vek_data_multiple_t*>(calloc(1, sizeof(vek_data_multiple_t)));
        node->data = d;
        // The list takes over node and buffer; packing releases them once sent, and
        // vek_output_free takes what is left.
        vek_data_list_append(&out->data, node);
    }

    Bytes take()
    {
        vek_output_pack(pool.get(), out);
        _vek_device_data_output_t* half = vek_output_begin(out);
        if (!half) {
            return {};
        }
        // Copied before vek_output_done, which gives the half back for refilling.
        Bytes sent(half->buf, half->buf + half->ready_buf_offset);
        // Until vek_output_done is called, a second begin must return null even if more data is
        // ready.
        EXPECT_EQ(vek_output_begin(out), nullptr) << "one transfer in flight";
        vek_output_done(out);
        return sent;
    }

    void TearDown() override
    {
        vek_output_free(pool.get(), out);
    }
};

// Each frame is 3002 bytes, 9006 in all. Two whole frames take 6004 bytes of the first transfer,
// the third fills the remaining 2188, and its other 814 go into the second, so a frame may be
// split between transfers.
TEST_F(OutPacking, ThreePayloadsOf3000BytesFill8192Then814)
{
    Bytes expected;
    for (uint8_t i = 0; i < 3; ++i) {
        Bytes p = pattern(3000, i);
        queue(p);
        Bytes f = link_frame(p);
        expected.insert(expected.end(), f.begin(), f.end());
    }
    Bytes first = take();
    Bytes second = take();
    ASSERT_EQ(first.size(), 8192u);
    ASSERT_EQ(second.size(), 814u);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, expected);
    EXPECT_EQ(out->data.head, nullptr) << "all frames released";
    // Nothing is pending any more, so begin returns null and take gives back an empty vector.
    EXPECT_TRUE(take().empty());
}

TEST_F(OutPacking, FramesArriveWhileATransferIsInFlight)
{
    queue(pattern(100, 1));
    vek_output_pack(pool.get(), out);
    _vek_device_data_output_t* half = vek_output_begin(out);
    ASSERT_NE(half, nullptr);
    // 100 payload bytes and a two-byte header.
    EXPECT_EQ(half->ready_buf_offset, 102);
    queue(pattern(9000, 2));
    // Packing may go on during a transfer, but must not touch the half in flight; only the start
    // of the next transfer has to wait.
    vek_output_pack(pool.get(), out);
    EXPECT_EQ(vek_output_begin(out), nullptr);
    vek_output_done(out);
    Bytes rest = take();
    // The second frame is 9004 bytes, so a full transfer of 8192 is followed by 812. Joined, they
    // must equal that frame alone, with nothing of the first one repeated.
    EXPECT_EQ(rest.size(), 8192u);
    Bytes tail = take();
    rest.insert(rest.end(), tail.begin(), tail.end());
    EXPECT_EQ(rest, link_frame(pattern(9000, 2)));
}
