// The engines' shared receive path: the frame header, the decode and the
// dispatch of received frames against a pending set, the completion of the
// requests of a dropped link, and the guard around stream callbacks.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "engine_fixture.h"
#include "wym_codes.h"

namespace {

TEST(FrameHeader, WritesFieldsBigEndianAtTheirOffsets)
{
    tavro_frame_header_t h = {};
    h.type = WYM_TYPE_REQ;
    h.svr_code = 0x02F12020u;
    h.flags = 30;
    h.req_id = 5;
    h.body_len = 100;
    uint8_t out[TAVRO_FRAME_HEADER_SIZE];
    memset(out, 0xAA, sizeof out);
    wym_header_put(out, &h);
    const Bytes head = {0x00, 0x01, 0x02, 0xF1, 0x20, 0x20, 0x00, 0x00, 0x00, 0x1E};
    EXPECT_EQ(Bytes(out, out + 10), head);
    EXPECT_EQ(Bytes(out + 10, out + 18), Bytes(8, 0));
    EXPECT_EQ(Bytes(out + 18, out + 26), (Bytes{0, 0, 0, 0, 0, 0, 0, 5}));
    EXPECT_EQ(Bytes(out + 26, out + 34), Bytes(8, 0));
    EXPECT_EQ(Bytes(out + 34, out + 38), (Bytes{0, 0, 0, 0x64}));
}

// One input for the decoder and its expected result. body_len is compared only where expected is
// 0.
struct DecodeCase {
    const char* name;
    Bytes data;
    bool null_buffer;
    int expected;
    uint32_t body_len;
};

class FrameDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(FrameDecode, ChecksLengthsAsTheEnginesDo)
{
    const DecodeCase& c = GetParam();
    tavro_frame_header_t h = {};
    const uint8_t* body = nullptr;
    int r = tavro_frame_decode(c.null_buffer ? nullptr : c.data.data(), (int)c.data.size(), &h,
                               &body);
    EXPECT_EQ(r, c.expected);
    if (r == 0) {
        EXPECT_EQ(h.body_len, c.body_len);
        // The body pointer refers into the input buffer itself, so it is valid only as long as
        // that buffer.
        EXPECT_EQ(body, c.data.data() + TAVRO_FRAME_HEADER_SIZE);
        // Each case that decodes is built with request id 9.
        EXPECT_EQ(h.req_id, 9u);
    }
}

// Works on its own copy, so the frame passed in stays whole. Cutting to 37 leaves a header one
// byte short.
Bytes truncated(Bytes b, size_t n)
{
    b.resize(n);
    return b;
}

// The cases sit on both sides of each limit. 37 bytes fail and 38 pass with an empty body; a
// claimed length of 5 with 4 bytes present fails, while 2 with 6 present passes and the rest is
// ignored. A length of 0x80000004 would be negative as a signed int, so it guards against a signed
// comparison.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameDecode,
    ::testing::Values(
        DecodeCase{"no_buffer", Bytes(), true, TAVRO_ERR_NULL, 0},
        DecodeCase{"header_of_37", truncated(frame(2, 9, 0), 37), false, TAVRO_ERR_DECODE, 0},
        DecodeCase{"header_of_38", frame(2, 9, 0), false, 0, 0},
        DecodeCase{"body_one_too_long", frame(2, 9, 0, Bytes(4), 0x02F12020u, 5), false,
                   TAVRO_ERR_DECODE, 0},
        DecodeCase{"body_len_top_bit", frame(2, 9, 0, Bytes(4), 0x02F12020u, 0x80000004), false,
                   TAVRO_ERR_DECODE, 0},
        DecodeCase{"body_shorter_than_rest", frame(2, 9, 0, Bytes(6), 0x02F12020u, 2), false, 0,
                   2},
        DecodeCase{"reserved_and_type_unchecked",
                   [] {
                       // The decoder accepts a type it does not know and non-zero bytes at offsets
                       // 0 and 26. Judging the type is left to the dispatch.
                       Bytes f = frame(0x7f, 9, 0);
                       f[0] = 0xff;
                       f[26] = 0xff;
                       return f;
                   }(),
                   false, 0, 0}),
    [](const ::testing::TestParamInfo<DecodeCase>& tp) { return tp.param.name; });

// Runs the dispatch on a bare pending set, with no transport or engine thread. Asynchronous
// messages release their own pool when they complete into a probe; synchronous ones belong to the
// fixture until TearDown.
class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(ec.h, nullptr);
        ASSERT_EQ(tavro_pending_init(&p, tavro_pending_cmp_id), 0);
    }

    // The order matters: ending the requests first takes the messages out of the set, and only
    // then may the synchronous ones be freed and the set destroyed.
    void TearDown() override
    {
        end_all(TAVRO_ERR_LINK);
        for (tavro_msg_t* m : sync_msgs) {
            free_sync_msg(m);
        }
        tavro_pending_destroy(&p);
    }

    // Files a message as an engine would, under the lock, with ids counting up from 0 in each
    // test. A message without event_flags is synchronous and is remembered, because nothing in its
    // completion frees it.
    uint64_t file(tavro_msg_t* msg)
    {
        uv_mutex_lock(&p.lock);
        uint64_t id = next_id++;
        EXPECT_EQ(tavro_pending_file_locked(&p, msg, id), RB_TREE_OK);
        uv_mutex_unlock(&p.lock);
        if (msg->event_flags == 0) {
            sync_msgs.push_back(msg);
        }
        return id;
    }

    int dispatch(const Bytes& f, const tavro_handoff_t* handoff = nullptr)
    {
        return tavro_engine_dispatch(ec.h, &p, f.data(), (int)f.size(), handoff);
    }

    // Only looks the id up; the message may be gone as soon as the lock is released, so no pointer
    // is handed out.
    bool pending(uint64_t id)
    {
        uv_mutex_lock(&p.lock);
        bool found = tavro_pending_find_locked(&p, id) != nullptr;
        uv_mutex_unlock(&p.lock);
        return found;
    }

    // Takes everything out as a dropped link does; the completions are
    // left to tavro_ended_run.
    tavro_ended_t end_pending(int status)
    {
        tavro_ended_t ended;
        uv_mutex_lock(&p.lock);
        tavro_pending_end_locked(&p, status, &ended);
        uv_mutex_unlock(&p.lock);
        return ended;
    }

    // Works in two steps: the requests are taken out under the lock, and their completions run
    // after it is released. StreamGuard tests use the steps separately to act in between.
    void end_all(int status)
    {
        tavro_ended_t ended = end_pending(status);
        tavro_ended_run(ec.h, &p, &ended);
    }

    // Declared first and so destroyed last, after the members that were used with its handle.
    EngineContext ec;
    ProbeStore probes;
    tavro_pending_t p;
    uint64_t next_id = 0;
    std::vector<tavro_msg_t*> sync_msgs;
};

// A frame that must be dropped and the log line that explains the drop.
struct DroppedCase {
    const char* name;
    Bytes frame;
    const char* line;
};

class DroppedFrame : public DispatchTest, public ::testing::WithParamInterface<DroppedCase> {};

// Frames that reach nobody: each leaves the pending request (id 0) pending
// and uncalled, and says why in one line.
TEST_P(DroppedFrame, LeavesThePendingRequestAlone)
{
    MsgProbe& probe = probes.add();
    uint64_t id = file(make_msg(ec.h, true, &probe));
    // The cases are built before the test runs and name id 0 literally, so the filed request must
    // have exactly that id for them to aim at it.
    ASSERT_EQ(id, 0u);
    dispatch(GetParam().frame);
    EXPECT_TRUE(pending(0));
    EXPECT_EQ(probe.calls_now(), 0);
    EXPECT_TRUE(probe.streams.empty());
    EXPECT_TRUE(ec.log.has_text(GetParam().line)) << GetParam().line;
}

// Most cases carry the id of the pending request and fail for another reason; those with 99 match
// nothing. The logged length is that of the whole frame: 38 bytes of header and 3 of body give 41,
// one short of the claimed 4-byte body.
INSTANTIATE_TEST_SUITE_P(
    Cases, DroppedFrame,
    ::testing::Values(
        DroppedCase{"frame_of_37", truncated(frame(2, 0, 0), 37),
                    "on_msg_base_decode parse error, ret-->>-70 lne-->>37\n"},
        DroppedCase{"body_does_not_fit", frame(2, 0, 0, Bytes(3), 0x02F12020u, 4),
                    "on_msg_base_decode parse error, ret-->>-70 lne-->>41\n"},
        DroppedCase{"response_unknown_id", frame(2, 99, 0), "not found req_id 99 ret-->1\n"},
        DroppedCase{"stream_unknown_id", frame(15, 99, 0, Bytes(3)), "not find req-id [99]\n"},
        DroppedCase{"request_frame", frame(1, 0, 0), "error type , type is req\n"},
        DroppedCase{"peer_notice", frame(3, 0, 0), "unknown type [3]\n"},
        DroppedCase{"type_zero", frame(0, 0, 0), "unknown type [0]\n"}),
    [](const ::testing::TestParamInfo<DroppedCase>& tp) { return tp.param.name; });

TEST_F(DispatchTest, ResponseCompletesAnAsynchronousRequestOnceWithStatusAndBody)
{
    MsgProbe& probe = probes.add();
    uint64_t id = file(make_msg(ec.h, true, &probe, 0x02F12001u, pattern(8)));
    Bytes body = pattern(40, 9);
    // In a response the flags field carries the status, here 7.
    EXPECT_EQ(dispatch(frame(2, id, 7, body)), 0);
    EXPECT_EQ(probe.calls_now(), 1);
    EXPECT_EQ(probe.status, 7);
    EXPECT_EQ(probe.body, body);
    // Without a handoff the completion runs inside dispatch, on the calling thread, so the checks
    // need no waiting.
    EXPECT_EQ(probe.thread, std::this_thread::get_id());
    EXPECT_FALSE(pending(id));
    // The same answer again finds nothing.
    dispatch(frame(2, id, 7, body));
    EXPECT_EQ(probe.calls_now(), 1);
    EXPECT_TRUE(ec.log.has_text("not found req_id 0 ret-->1\n"));
}

TEST_F(DispatchTest, FrameOfExactlyTheHeaderCompletesWithAnEmptyBody)
{
    MsgProbe& probe = probes.add();
    uint64_t id = file(make_msg(ec.h, true, &probe, 0x02F12004u, pattern(12)));
    Bytes f = frame(2, id, 0);
    ASSERT_EQ(f.size(), 38u);
    dispatch(f);
    EXPECT_EQ(probe.calls_now(), 1);
    EXPECT_EQ(probe.status, 0);
    EXPECT_TRUE(probe.body.empty());
}

TEST_F(DispatchTest, SynchronousAnswerIsCopiedAndSignalled)
{
    // The answer has 32 bytes. Requests of 0 and 10 bytes are too small to hold it and must get a
    // new body; the one of 64 keeps its buffer.
    for (size_t request_len : {size_t(0), size_t(10), size_t(64)}) {
        tavro_msg_t* msg = make_msg(ec.h, false, nullptr, 0x02F12002u, pattern(request_len));
        uint8_t* old_body = msg->body;
        uint64_t id = file(msg);
        Bytes body = pattern(32, 3);
        dispatch(frame(2, id, 0x1234, body));
        // A zero timeout is enough, as the event is signalled before dispatch returns.
        EXPECT_EQ(uv_event_timewait(msg->event, 0), 0) << "signalled";
        EXPECT_EQ(msg->status, 0x1234);
        ASSERT_EQ(msg->body_len, body.size());
        EXPECT_EQ(Bytes(msg->body, msg->body + msg->body_len), body);
        // The request's body is reused when it is large enough.
        EXPECT_EQ(msg->body == old_body, request_len >= body.size()) << request_len;
        EXPECT_FALSE(pending(id));
    }
}

TEST_F(DispatchTest, StreamFramesKeepTheRequestPendingUntilItsResponse)
{
    MsgProbe& probe = probes.add();
    uint64_t id = file(make_msg(ec.h, true, &probe));
    dispatch(frame(15, id, 0, pattern(5, 1)));
    dispatch(frame(15, id, 0, pattern(6, 2)));
    EXPECT_TRUE(pending(id));
    EXPECT_EQ(probe.calls_now(), 0);
    ASSERT_EQ(probe.streams.size(), 2u);
    EXPECT_EQ(probe.streams[0], pattern(5, 1));
    EXPECT_EQ(probe.streams[1], pattern(6, 2));
    dispatch(frame(2, id, 0));
    EXPECT_EQ(probe.calls_now(), 1);
    // After the response the id is no longer in the set, so a late stream frame is logged and its
    // payload goes nowhere.
    dispatch(frame(15, id, 0, pattern(5)));
    EXPECT_EQ(probe.streams.size(), 2u);
    EXPECT_TRUE(ec.log.has_text("not find req-id [0]\n"));
}

TEST_F(DispatchTest, StreamWithoutStreamCallbackIsLogged)
{
    MsgProbe& probe = probes.add();
    tavro_msg_t* msg = make_msg(ec.h, true, &probe);
    // A missing stream callback costs only the payload: the request stays pending and can still
    // get its response.
    msg->rt_video_callback = nullptr;
    uint64_t id = file(msg);
    dispatch(frame(15, id, 0, pattern(5)));
    EXPECT_TRUE(ec.log.has_text("msg rt_video_callback is null\n"));
    EXPECT_TRUE(pending(id));
}

TEST_F(DispatchTest, HandoffTakesCompletionsAndStreamPayloads)
{
    struct Seen {
        tavro_msg_t* completed = nullptr;
        Bytes stream;
    } seen;
    // With a handoff, the dispatch passes the message or payload to these functions and does not
    // call the message's own callbacks.
    tavro_handoff_t handoff = {
        [](void* arg, tavro_msg_t* msg) { static_cast<Seen*>(arg)->completed = msg; },
        [](void* arg, tavro_msg_t* msg, int len, const uint8_t* data) {
            static_cast<Seen*>(arg)->stream.assign(data, data + len);
        },
        &seen};
    MsgProbe& probe = probes.add();
    tavro_msg_t* msg = make_msg(ec.h, true, &probe);
    uint64_t id = file(msg);
    dispatch(frame(15, id, 0, pattern(4)), &handoff);
    EXPECT_EQ(seen.stream, pattern(4));
    EXPECT_TRUE(probe.streams.empty());
    // The message leaves the pending set here but is not completed, so whoever took it must finish
    // it.
    dispatch(frame(2, id, 3), &handoff);
    EXPECT_EQ(seen.completed, msg);
    EXPECT_EQ(probe.calls_now(), 0);
    // Completes the message by hand with the status stored at dispatch, 3. It also frees the
    // message through probe_finish, so only the probe is looked at afterwards.
    tavro_msg_complete(ec.h, msg);
    EXPECT_EQ(probe.status, 3);
}

TEST_F(DispatchTest, AsynchronousMessageWithoutCallbackIsRefusedAndReleased)
{
    MsgProbe& probe = probes.add();
    tavro_msg_t* msg = make_msg(ec.h, true, &probe);
    // event_flags stays 1, so the message still counts as asynchronous and file does not keep it
    // for TearDown.
    msg->asyn_callback = nullptr;
    EXPECT_EQ(tavro_engine_check_request(ec.h, msg), TAVRO_ERR_ARG);
    EXPECT_TRUE(ec.log.has_text("asyn_callback is null msg->event_flags -->>1 \n"));
    // Filed anyway, its answer only logs and releases it.
    uint64_t id = file(msg);
    dispatch(frame(2, id, 0));
    EXPECT_TRUE(ec.log.has_text("asyn_callback is emty\n"));
}

TEST_F(DispatchTest, DroppedLinkEndsTwoAsynchronousAndOneSynchronousRequest)
{
    MsgProbe& a = probes.add();
    MsgProbe& b = probes.add();
    file(make_msg(ec.h, true, &a));
    // Filed between the two asynchronous requests and given a body of 9 bytes, so that the
    // body_len of 0 checked below comes from the drop.
    tavro_msg_t* sync = make_msg(ec.h, false, nullptr, 0x02F12001u, pattern(9));
    uint64_t sync_id = file(sync);
    file(make_msg(ec.h, true, &b));
    end_all(TAVRO_ERR_LINK);
    EXPECT_EQ(a.calls_now(), 1);
    EXPECT_EQ(b.calls_now(), 1);
    EXPECT_EQ(a.status, TAVRO_ERR_LINK);
    EXPECT_EQ(b.status, TAVRO_ERR_LINK);
    EXPECT_TRUE(a.body.empty());
    EXPECT_EQ(uv_event_timewait(sync->event, 0), 0);
    EXPECT_EQ(sync->status, TAVRO_ERR_LINK);
    EXPECT_EQ(sync->body_len, 0u);
    EXPECT_TRUE(ec.log.has_text("req_id-->>" + std::to_string(sync_id) +
                                " sync call retrun -49\n"));
    // Ending the requests also marks the set closed.
    EXPECT_EQ(p.closed, 1);
    // A second drop finds nothing.
    end_all(TAVRO_ERR_LINK);
    EXPECT_EQ(a.calls_now(), 1);
}

// A stream callback that runs on the dispatching thread while another
// thread takes its request out: the other thread waits for the callback.
class StreamGuard : public DispatchTest {
protected:
    void SetUp() override
    {
        DispatchTest::SetUp();
        // The hook reports that the callback has been entered, then holds it until the test lets
        // go. Both promises can be used only once, so a test may send one stream frame and must
        // set release, or the dispatching thread never ends.
        probe.on_stream = [this](tavro_msg_t*) {
            in_callback.set_value();
            release.get_future().wait();
            // Set as the hook's last act, so a reader that sees true knows the wait is over.
            callback_done = true;
        };
    }

    // Files a message and dispatches a stream frame to it on thread t,
    // returning once its callback runs.
    tavro_msg_t* stream_into_callback(bool async, std::thread& t)
    {
        tavro_msg_t* msg = make_msg(ec.h, async, &probe);
        uint64_t id = file(msg);
        // The dispatch needs a thread of its own because it does not return while the callback is
        // held.
        t = std::thread([this, id] { dispatch(frame(15, id, 0, pattern(3))); });
        in_callback.get_future().wait();
        return msg;
    }

    // Lives in the base fixture's store, whose deque keeps references valid, so teardown can still
    // complete into it.
    MsgProbe& probe = probes.add();
    std::promise<void> in_callback;
    std::promise<void> release;
    std::atomic<bool> callback_done{false};
};

TEST_F(StreamGuard, WithdrawWaitsForTheRunningStreamCallback)
{
    std::thread t;
    tavro_msg_t* msg = stream_into_callback(false, t);
    uint64_t id = msg->req_id;
    std::atomic<bool> done_before_withdraw_returned{false};
    // The withdraw blocks until the callback is done, so it cannot run on the test's thread, which
    // has to release the callback.
    std::thread w([&] {
        uv_mutex_lock(&p.lock);
        tavro_pending_withdraw_locked(&p, msg);
        uv_mutex_unlock(&p.lock);
        // Taken right after the withdraw returned. Had it not waited, the callback would still be
        // held and this would read false.
        done_before_withdraw_returned = callback_done.load();
    });
    // Give the withdraw time to reach its wait; it cannot return before the
    // callback has, however late it gets there.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    release.set_value();
    w.join();
    t.join();
    EXPECT_TRUE(done_before_withdraw_returned.load());
    EXPECT_FALSE(pending(id));
    EXPECT_EQ(probe.streams.size(), 1u);
}

TEST_F(StreamGuard, EndingDuringTheCallbackCompletesTheRequestAfterIt)
{
    std::thread t;
    stream_into_callback(true, t);
    // Ended while the callback runs: the completion is left to it.
    tavro_ended_t ended = end_pending(TAVRO_ERR_LINK);
    // The only request has its stream callback running, so nothing is handed to the caller for
    // completion.
    EXPECT_EQ(ended.async, nullptr);
    std::thread closer([&] { tavro_ended_run(ec.h, &p, &ended); });
    // Holds however far the closer has come, because the callback is still held.
    EXPECT_EQ(probe.calls_now(), 0);
    release.set_value();
    closer.join();
    // tavro_ended_run returned only after the deferred completion ran, on
    // the thread that ran the stream callback.
    EXPECT_EQ(probe.calls_now(), 1);
    EXPECT_EQ(probe.status, TAVRO_ERR_LINK);
    // Compared before the join, since a joined thread no longer reports its id.
    EXPECT_EQ(probe.thread, t.get_id());
    t.join();
}

TEST_F(StreamGuard, SynchronousRequestEndedDuringTheCallbackIsSignalledAfterIt)
{
    std::thread t;
    tavro_msg_t* msg = stream_into_callback(false, t);
    tavro_ended_t ended = end_pending(TAVRO_ERR_LINK);
    // A non-zero result is the timeout: waking the waiter now would let it free a message the
    // callback is still using.
    EXPECT_NE(uv_event_timewait(msg->event, 0), 0) << "not before the callback returned";
    release.set_value();
    // The callback's thread is finished before tavro_ended_run is called, so that call has nothing
    // to wait for and can run here.
    t.join();
    tavro_ended_run(ec.h, &p, &ended);
    EXPECT_EQ(uv_event_timewait(msg->event, 0), 0);
    EXPECT_EQ(msg->status, TAVRO_ERR_LINK);
}

} // namespace
