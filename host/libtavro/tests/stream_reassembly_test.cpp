// Reassembly of a frame stream ([u32 length][frame] ...) from chunks of any
// size: frames are delivered whole and in order, empty and oversize frames
// are skipped without losing step.

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace {

// Drives tavro_stream_input with a byte stream cut into chunks and gathers what it delivers.
// feed() cuts the data, the stream state s assembles each frame in buffer_, and on_frame copies
// every finished frame into frames while its return value tells the engine whether to go on. The
// parameterised cases compare the gathered frames and the engine's log with a table. Two further
// tests look at the skip state after a huge length and at a callback that stops a chunk.
class Reassembler {
public:
    Reassembler() : buffer_(TAVRO_FRAME_MAX)
    {
        memset(&s, 0, sizeof s);
        s.buf = buffer_.data();
        s.max_len = (uint32_t)buffer_.size();
    }

    // Feeds data in chunks of `step` bytes (0: all at once).
    void feed(const Bytes& data, size_t step = 0)
    {
        size_t off = 0;
        while (off < data.size()) {
            size_t n = step == 0 ? data.size() - off : std::min(step, data.size() - off);
            // Only the newest chunk's result is kept, and a non-zero one does not end the loop, so
            // a test of last should feed a single chunk.
            last = tavro_stream_input(&s, ec.h, data.data() + off, n, on_frame, this);
            off += n;
        }
    }

    static int on_frame(void* arg, const uint8_t* f, int len)
    {
        auto* self = static_cast<Reassembler*>(arg);
        // The frame is copied because s.buf is used again for the next one.
        self->frames.emplace_back(f, f + len);
        return self->stop_after != 0 && (int)self->frames.size() >= self->stop_after ? 7 : 0;
    }

    EngineContext ec;
    tavro_stream_t s;
    std::vector<Bytes> frames;
    int stop_after = 0;
    int last = 0;

private:
    // s.buf points into this storage, so it must not be resized once the constructor has run.
    Bytes buffer_;
};

struct StreamCase {
    const char* name;
    Bytes stream;
    size_t step;
    std::vector<Bytes> expected;
    std::vector<std::string> lines;
};

Bytes length_only(uint32_t len)
{
    Bytes b;
    put32(b, len);
    return b;
}

const Bytes kA = pattern(50, 1);
const Bytes kB = pattern(3, 2);
const Bytes kBig = pattern(TAVRO_FRAME_MAX, 3);

class StreamCases : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamCases, DeliversTheFramesInOrder)
{
    const StreamCase& c = GetParam();
    Reassembler r;
    r.feed(c.stream, c.step);
    // A wrong count has to end the test here, since the loop below indexes both vectors.
    ASSERT_EQ(r.frames.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(r.frames[i], c.expected[i]) << i;
    }
    for (const std::string& line : c.lines) {
        EXPECT_TRUE(r.ec.log.has_text(line)) << line;
    }
}

// In split_inside_length the first piece takes 4 + 3 = 7 bytes, so a 9-byte chunk ends after two
// of the next length's four bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamCases,
    ::testing::Values(
        StreamCase{"one_frame_one_chunk", piece(kA), 0, {kA},
                   {"Receive buf size --->>50  ret-->[50]\n"}},
        StreamCase{"byte_by_byte", cat({piece(kA), piece(kB)}), 1, {kA, kB},
                   {"Receive buf size --->>50  ret-->[1]\n"}},
        StreamCase{"two_frames_one_chunk", cat({piece(kA), piece(kB)}), 0, {kA, kB}, {}},
        StreamCase{"split_inside_length", cat({piece(kB), piece(kA)}), 9, {kB, kA}, {}},
        StreamCase{"zero_length_skipped", cat({length_only(0), piece(kB)}), 0, {kB},
                   {"pkg_len is zero\n"}},
        StreamCase{"largest_frame", cat({piece(kBig), piece(kB)}), 8192, {kBig, kB}, {}},
        StreamCase{"oversize_skipped_in_step",
                   cat({length_only(TAVRO_FRAME_MAX + 1), Bytes(TAVRO_FRAME_MAX + 1, 0xEE),
                        piece(kA)}),
                   8192,
                   {kA},
                   {"net buf too long ,size --->>2097153 max size--->>2097152 \n",
                    "Net buf too long ,size -->>2097153 max size --->2097152\n"}}),
    [](const ::testing::TestParamInfo<StreamCase>& tp) { return tp.param.name; });

TEST(StreamReassembly, LengthWithTopBitIsReadUnsignedAndSkippedWithoutStalling)
{
    Reassembler r;
    r.feed(length_only(0x80000010u));
    // The length is read unsigned and skipped; the line prints it as the
    // log text has it, with %d.
    EXPECT_TRUE(r.ec.log.has_text("net buf too long ,size --->>-2147483632 max size--->>2097152 \n"));
    // Every byte goes on counting towards the skipped frame, none is kept.
    Bytes junk(3 * TAVRO_FRAME_MAX, 0x11);
    r.feed(junk, 65536);
    EXPECT_TRUE(r.frames.empty());
    EXPECT_TRUE(r.s.flags & TAVRO_STREAM_SKIP);
    EXPECT_EQ(r.s.pkg_len, 0x80000010u);
    EXPECT_EQ(r.s.cur_len, junk.size());
}

TEST(StreamReassembly, NonZeroFrameResultStopsTheChunk)
{
    Reassembler r;
    r.stop_after = 1;
    r.feed(cat({piece(kA), piece(kB)}));
    EXPECT_EQ(r.last, 7);
    ASSERT_EQ(r.frames.size(), 1u);
    // The stream stays in step: what follows starts a new frame.
    r.stop_after = 0;
    // The kB behind kA in the stopped chunk was dropped, so this second copy is the one that
    // arrives.
    r.feed(piece(kB));
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[1], kB);
}

} // namespace
