// The emulated terminal's engine with a sink that records its writes.
#include "emulated_terminal.h"

#include "byte_pattern.h"

#include <gtest/gtest.h>

namespace {

using emterm::Bytes;

// Keeps each write as an entry of its own, so a test can check the bytes with stream() and the
// places where the engine cut them with sizes(). The tests read it straight after receive() or
// send() without waiting, so they rely on the engine writing before those calls return.
struct RecordingSink : emterm::Sink {
    std::vector<Bytes> writes;
    int disconnects = 0;
    void write(const std::uint8_t* data, std::size_t len) override { writes.emplace_back(data, data + len); }
    void disconnect() override { disconnects++; }
    Bytes stream() const
    {
        Bytes all;
        for (const Bytes& w : writes)
            all.insert(all.end(), w.begin(), w.end());
        return all;
    }
    std::vector<std::size_t> sizes() const
    {
        std::vector<std::size_t> s;
        for (const Bytes& w : writes)
            s.push_back(w.size());
        return s;
    }
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override { engine_.set_sink(&sink_); }
    // Feeds b in pieces of `cut` bytes, the last one shorter: 10 bytes with a cut of 4 arrive as
    // 4, 4 and 2. A cut of 0 would loop for ever on a non-empty b.
    void receive(const Bytes& b, std::size_t cut)
    {
        for (std::size_t i = 0; i < b.size(); i += cut)
            engine_.receive(b.data() + i, std::min(cut, b.size() - i));
    }
    emterm::Engine engine_;
    RecordingSink sink_;
};

TEST_F(EngineTest, EchoesFramesOfEverySize)
{
    // 4095 and 4096 lie on the two sides of the change from the 2-byte to the 4-byte header;
    // 0xFFFFFF is the largest payload a frame can carry.
    const std::size_t sizes[] = {0, 1, 4095, 4096, 70000, 0xFFFFFF};
    Bytes stream;
    for (std::size_t n : sizes)
        emterm::link_encode(pattern(n, static_cast<unsigned>(n)).data(), n, stream);
    // Pieces of 8192 bytes end in the middle of frames, so the engine has to keep a partial frame
    // from one call to the next.
    receive(stream, 8192);
    EXPECT_EQ(sink_.writes.size(), std::size(sizes));  // one device write per answer
    EXPECT_TRUE(sink_.stream() == stream);
    emterm::Counters c = engine_.counters();
    EXPECT_EQ(c.frames_in, std::size(sizes));
    EXPECT_EQ(c.frames_out, std::size(sizes));
    // Headers count too: three of 2 bytes and three of 4 bytes add 18 to the payload bytes.
    EXPECT_EQ(c.bytes_out, stream.size());
}

TEST_F(EngineTest, InternalFramesAreEchoedWithTheirFlag)
{
    Bytes f = emterm::link_frame(pattern(5), true);
    receive(f, 1);
    EXPECT_EQ(engine_.counters().internal_in, 1u);
    EXPECT_EQ(sink_.stream(), f);
}

TEST_F(EngineTest, OversizedAnnouncementIsSkipped)
{
    // 0x80 in the first byte marks the long form and the remaining bits give 0x01000000, one more
    // than the largest length accepted.
    Bytes stream = {0x81, 0x00, 0x00, 0x00};  // 0x1000000 bytes announced
    // The whole announced body follows, so skipping must end exactly at the good frame; one byte
    // too few and a 0x55 would be read as a header.
    stream.resize(4 + 0x1000000, 0x55);
    Bytes good = emterm::link_frame(pattern(10));
    stream.insert(stream.end(), good.begin(), good.end());
    receive(stream, 65536);
    EXPECT_EQ(engine_.counters().oversized, 1u);
    EXPECT_EQ(sink_.stream(), good);
}

// `plan` gives the sizes of successive device writes. Once it is used up the rest goes out in one
// piece, unless `repeat` starts the plan again.
struct SplitCase {
    const char* name;
    std::vector<std::size_t> plan;
    bool repeat;
    std::vector<std::size_t> payloads;  // sent together in one write
    std::vector<std::size_t> writes;    // sizes of the device writes
};

// EngineTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class EngineSplit : public EngineTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(EngineSplit, CutsWritesAsScripted)
{
    const SplitCase& c = GetParam();
    engine_.split_writes(c.plan, c.repeat);
    std::vector<Bytes> payloads;
    Bytes expected;
    for (std::size_t n : c.payloads) {
        payloads.push_back(pattern(n));
        emterm::link_encode(payloads.back().data(), n, expected);
    }
    // One send() with several payloads makes one write before the plan cuts it, which is why frame
    // borders do not show in the sizes.
    ASSERT_TRUE(engine_.send(payloads));
    EXPECT_EQ(sink_.sizes(), c.writes);
    EXPECT_EQ(sink_.stream(), expected);
}

// The sizes include headers: 70000 + 4 bytes are eight writes of 8192 and one of 4468, and
// payloads of 3, 4 and 5 make 5 + 6 + 7 = 18. The case names become part of the test names, so
// they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Plans, EngineSplit,
    ::testing::Values(SplitCase{"header_byte_by_byte", {1, 1}, false, {50}, {1, 1, 50}},
                      SplitCase{"long_frame_in_8k", {8192}, true, {70000},
                                {8192, 8192, 8192, 8192, 8192, 8192, 8192, 8192, 4468}},
                      SplitCase{"three_frames_one_write", {}, false, {3, 4, 5}, {18}},
                      SplitCase{"cut_inside_second_frame", {7}, false, {3, 4}, {7, 4}},
                      SplitCase{"plan_longer_than_write", {3000}, false, {10}, {12}},
                      SplitCase{"zero_sizes_ignored", {0, 2}, false, {4}, {2, 4}}),
    [](const ::testing::TestParamInfo<SplitCase>& i) { return std::string(i.param.name); });

TEST_F(EngineTest, SplitPlanRunsOnIntoTheNextWriteThenEnds)
{
    // The frames are 3, 4 and 4 bytes long. The first uses up the 3, the second is cut after 1
    // with 3 left over, and the third finds the plan empty and goes out whole.
    engine_.split_writes({3, 1});
    engine_.send(pattern(1));
    engine_.send(pattern(2));
    engine_.send(pattern(2));
    EXPECT_EQ(sink_.sizes(), (std::vector<std::size_t>{3, 1, 3, 4}));
}

TEST_F(EngineTest, RemovalAfterFramesDropsTheFrameAndWhatFollows)
{
    // The second frame is counted but not answered, and the third is not even counted: frames_in
    // is 2 with a single write.
    engine_.remove_after_frames(2);
    Bytes stream = emterm::link_frame(pattern(3));
    for (int i = 0; i < 2; i++) {
        Bytes more = emterm::link_frame(pattern(3, 9));
        stream.insert(stream.end(), more.begin(), more.end());
    }
    receive(stream, stream.size());
    EXPECT_EQ(sink_.writes.size(), 1u);
    EXPECT_EQ(sink_.disconnects, 1);
    emterm::Counters c = engine_.counters();
    EXPECT_TRUE(c.removed);
    EXPECT_EQ(c.frames_in, 2u);
    EXPECT_FALSE(engine_.send(pattern(1)));
    receive(stream, stream.size());
    EXPECT_EQ(engine_.counters().frames_in, 2u);

    // After reset() frames are answered again, and the earlier removal does not strike a second
    // time.
    engine_.reset();
    receive(emterm::link_frame(pattern(4)), 1);
    EXPECT_EQ(sink_.writes.size(), 2u);
    EXPECT_EQ(sink_.disconnects, 1);
}

TEST_F(EngineTest, RemovalInTheMiddleOfAReply)
{
    engine_.split_writes({4}, true);
    engine_.remove_after_bytes(10);
    // The frame is 102 bytes long, cut every 4; the limit of 10 lets 4 + 4 + 2 through. send()
    // reports false although part of the frame has gone out.
    EXPECT_FALSE(engine_.send(pattern(100)));
    EXPECT_EQ(sink_.sizes(), (std::vector<std::size_t>{4, 4, 2}));
    EXPECT_EQ(sink_.disconnects, 1);
    EXPECT_TRUE(engine_.counters().removed);
}

// A handler of the task layer's kind: it sees whole frames, answers with
// two frames in one write, keeps the link for a later notice and ends the
// session on an empty frame.
struct Reverser : emterm::FrameHandler {
    std::vector<Bytes> seen;
    // Null until the first frame arrives, then used after on_frame() has returned, so the link has
    // to outlive the call that handed it over.
    emterm::Link* link = nullptr;
    void on_frame(emterm::Link& l, emterm::LinkFrame&& frame) override
    {
        link = &l;
        seen.push_back(frame.payload);
        if (frame.payload.empty()) {
            // Without the return the empty frame would go on to be answered with two empty ones on
            // a link just removed.
            l.remove();
            return;
        }
        Bytes r(frame.payload.rbegin(), frame.payload.rend());
        l.send(std::vector<Bytes>{r, r});
    }
};

TEST_F(EngineTest, HandlerTakesWholeFramesAndAnswersThroughTheLink)
{
    Reverser reverser;
    engine_.set_handler(&reverser);
    Bytes stream = emterm::link_frame({1, 2, 3});
    Bytes more = emterm::link_frame({4, 5});
    stream.insert(stream.end(), more.begin(), more.end());
    // Pieces of 2 bytes split both frames (5 and 4 bytes), yet the handler must see each one once
    // and complete.
    receive(stream, 2);
    ASSERT_EQ(reverser.seen, (std::vector<Bytes>{{1, 2, 3}, {4, 5}}));
    ASSERT_EQ(sink_.writes.size(), 2u);
    Bytes twice = emterm::link_frame({3, 2, 1});
    Bytes one = twice;
    twice.insert(twice.end(), one.begin(), one.end());
    EXPECT_EQ(sink_.writes[0], twice);

    // Later, unasked: a notice through the kept link.
    ASSERT_NE(reverser.link, nullptr);
    EXPECT_TRUE(reverser.link->send(Bytes{7}));
    EXPECT_EQ(sink_.writes.back(), emterm::link_frame({7}));

    receive(emterm::link_frame({}), 1);
    EXPECT_EQ(sink_.disconnects, 1);
    // The kept link may still be called after the removal; it refuses the payload instead of
    // writing it.
    EXPECT_FALSE(reverser.link->send(Bytes{8}));
}

}  // namespace
