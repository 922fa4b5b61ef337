// The plug-in's framing: the frame-stream reassembler that reads SDK
// clients and terminals, headers and socket frames.
#include "vek_proxy_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

vp_bytes entry(const vp_bytes& frame)
{
    vp_bytes out(4 + frame.size());
    wym_put_be32(out.data(), (uint32_t)frame.size());
    std::copy(frame.begin(), frame.end(), out.begin() + 4);
    return out;
}

vp_bytes pattern(size_t n, uint8_t seed)
{
    vp_bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = (uint8_t)(seed + i * 7);
    }
    return b;
}

struct Collect {
    std::vector<vp_bytes> frames;
    size_t stop_after = 0; // 0: never
    static int on_frame(void* arg, const uint8_t* f, size_t len)
    {
        auto* c = static_cast<Collect*>(arg);
        c->frames.emplace_back(f, f + len);
        // Any value but 0 tells the stream to stop, and 7 is easy to recognise when the feed
        // returns it.
        return c->stop_after && c->frames.size() == c->stop_after ? 7 : 0;
    }
};

TEST(VekProxyStream, FramesSurviveEveryCut)
{
    std::vector<vp_bytes> frames = {pattern(38, 1), pattern(1, 2), pattern(300, 3), {}};
    vp_bytes stream;
    for (const vp_bytes& f : frames) {
        vp_bytes e = entry(f);
        stream.insert(stream.end(), e.begin(), e.end());
    }
    for (size_t cut = 1; cut <= stream.size(); cut++) {
        vp_stream_t s;
        vp_stream_init(&s, VP_FRAME_MAX, true);
        Collect c;
        for (size_t at = 0; at < stream.size(); at += cut) {
            ASSERT_EQ(vp_stream_feed(&s, stream.data() + at, std::min(cut, stream.size() - at),
                                     Collect::on_frame, &c),
                      0);
        }
        EXPECT_EQ(c.frames, frames) << "chunks of " << cut;
    }
}

TEST(VekProxyStream, LongFramesAreSkippedOrRefused)
{
    // One byte over the limit of 100 used below, followed by a frame that fits.
    vp_bytes big = pattern(101, 9), small = pattern(5, 4);
    vp_bytes stream = entry(big), tail = entry(small);
    stream.insert(stream.end(), tail.begin(), tail.end());

    vp_stream_t skip;
    vp_stream_init(&skip, 100, true);
    Collect c;
    EXPECT_EQ(vp_stream_feed(&skip, stream.data(), stream.size(), Collect::on_frame, &c), 0);
    ASSERT_EQ(c.frames.size(), 1u);
    // The small frame comes out whole, so the stream dropped exactly the 101 bytes and found the
    // next length.
    EXPECT_EQ(c.frames[0], small);
    EXPECT_EQ(skip.skipped, 1u);

    vp_stream_t refuse;
    vp_stream_init(&refuse, 100, false);
    Collect d;
    EXPECT_EQ(vp_stream_feed(&refuse, stream.data(), stream.size(), Collect::on_frame, &d),
              VP_STREAM_TOO_LONG);
    // In this mode the feed ends at the long frame, and the one behind it is not delivered.
    EXPECT_TRUE(d.frames.empty());
}

TEST(VekProxyStream, MemoryFollowsWhatArrivesNotWhatIsAnnounced)
{
    vp_stream_t s;
    vp_stream_init(&s, VP_FRAME_MAX, false);
    vp_bytes head(4);
    wym_put_be32(head.data(), VP_FRAME_MAX);
    vp_bytes some = pattern(10, 1);
    Collect c;
    ASSERT_EQ(vp_stream_feed(&s, head.data(), head.size(), Collect::on_frame, &c), 0);
    ASSERT_EQ(vp_stream_feed(&s, some.data(), some.size(), Collect::on_frame, &c), 0);
    EXPECT_TRUE(c.frames.empty());
    EXPECT_LT(s.frame.capacity(), 4096u);
}

TEST(VekProxyStream, StopsWhereTheCallbackSays)
{
    vp_bytes stream;
    for (int i = 0; i < 3; i++) {
        vp_bytes e = entry(pattern(3, (uint8_t)i));
        stream.insert(stream.end(), e.begin(), e.end());
    }
    vp_stream_t s;
    vp_stream_init(&s, VP_FRAME_MAX, true);
    Collect c;
    c.stop_after = 2;
    // All three frames are in the buffer, but the callback's value is returned after the second
    // and the third is not delivered.
    EXPECT_EQ(vp_stream_feed(&s, stream.data(), stream.size(), Collect::on_frame, &c), 7);
    EXPECT_EQ(c.frames.size(), 2u);
}

TEST(VekProxyFrames, HeaderReadRefusesWhatDoesNotFit)
{
    vp_header_t h = {1, 0x02F12020, 30, 9, 5, 100};
    vp_bytes f(38 + 100);
    vp_header_write(f.data(), &h);
    const uint8_t start[] = {0x00, 0x01, 0x02, 0xF1, 0x20, 0x20, 0x00, 0x00, 0x00, 0x1E};
    EXPECT_EQ(vp_bytes(f.begin(), f.begin() + 10), vp_bytes(start, start + 10));
    vp_header_t r;
    ASSERT_EQ(vp_header_read(f.data(), f.size(), &r), 0);
    EXPECT_EQ(r.sid, 9u);
    EXPECT_EQ(r.req_id, 5u);
    EXPECT_EQ(r.body_len, 100u);
    EXPECT_EQ(vp_header_read(f.data(), 37, &r), -70);
    EXPECT_EQ(vp_header_read(f.data(), f.size() - 1, &r), -70) << "body beyond the frame";
    f[34] = 0x80; // top bit: negative read signed
    EXPECT_EQ(vp_header_read(f.data(), f.size(), &r), -70);

    vp_header_retag(f.data(), 0x0102030405060708ull, 0x1112131415161718ull);
    EXPECT_EQ(wym_get_be64(f.data() + 10), 0x0102030405060708ull);
    EXPECT_EQ(wym_get_be64(f.data() + 18), 0x1112131415161718ull);
}

TEST(VekProxyFrames, SocketFrameOfATenByteBody)
{
    vp_header_t h = {2, 0x00110011, 0, 3, 1000, 0};
    vp_bytes body = pattern(10, 1), out;
    vp_socket_frame(out, &h, body.data(), (uint32_t)body.size());
    ASSERT_EQ(out.size(), 56u);
    EXPECT_EQ(wym_get_be32(out.data()), 52u);
    EXPECT_EQ(wym_get_be32(out.data() + 4 + 34), 10u);
    EXPECT_EQ(vp_bytes(out.begin() + 42, out.begin() + 52), body);
    EXPECT_EQ(wym_get_be32(out.data() + 52), 0u);
}

} // namespace
