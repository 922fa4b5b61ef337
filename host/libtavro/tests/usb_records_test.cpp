// The USB engine's receive path without a bus: link payloads of USB records
// handed to the received-data callback of a device object, against its
// pending set.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>

#include "engine_fixture.h"
#include "tavro_engine_usb.h"

namespace {

class UsbRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(ec.h, nullptr);
        ASSERT_EQ(tavro_engine_usb.create(ec.h, &tavro_engine_usb, "", &engine), 0);
        ASSERT_EQ(tavro_usb_device_create(reinterpret_cast<tavro_usb_engine_t*>(engine),
                                          "/dev/bus/usb/001/009", &dev),
                  0);
    }

    void TearDown() override
    {
        // close takes the address of a device pointer, so it gets this local one, not dev itself.
        // The device goes before the engine that was used to create it.
        tavro_device_t* base = &dev->base;
        base->close(&base);
        engine->destroy(&engine);
    }

    // Files an asynchronous message under the next request id and returns that id. Taking the id
    // and filing happen under one hold of the pending lock, so ids enter the set in the order they
    // are drawn.
    uint64_t file(MsgProbe* probe)
    {
        tavro_msg_t* msg = make_msg(ec.h, true, probe);
        uv_mutex_lock(&dev->pending.lock);
        uint64_t id = dev->counter++;
        EXPECT_EQ(tavro_pending_file_locked(&dev->pending, msg, id), RB_TREE_OK);
        uv_mutex_unlock(&dev->pending.lock);
        return id;
    }

    // From a buffer of exactly the payload's size, so that a read beyond it
    // is one beyond a heap block.
    int receive(const Bytes& payload)
    {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[payload.size()]);
        memcpy(exact.get(), payload.data(), payload.size());
        return on_vek_message_cb(&dev->vek, exact.get(), (int)payload.size());
    }

    EngineContext ec;
    ProbeStore probes;
    tavro_engine_t* engine = nullptr;
    tavro_usb_device_t* dev = nullptr;
};

struct RecordCase {
    const char* name;
    std::vector<Bytes> payloads; // one link frame each
    // Compared with the return value of the first payload only; results of later payloads are
    // ignored.
    int first_result;
    std::vector<bool> completed; // requests 0 and 1
    std::vector<std::string> lines;
};

// A complete type 2 frame, the kind that finishes request id, with the six-byte body the cases
// compare against.
Bytes answer(uint64_t id) { return piece(frame(2, id, 0, pattern(6))); }

// A length prefix and the content, with no keys added, so a case can build a record too short to
// hold them. {0x65, 0x65} becomes 00 00 00 02 65 65.
Bytes raw_record(const Bytes& content)
{
    Bytes b;
    put32(b, (uint32_t)content.size());
    b.insert(b.end(), content.begin(), content.end());
    return b;
}

// The split case cuts this one object by iterator; two separate answer(1) calls would give
// iterators into different vectors.
const Bytes kSplitAnswer = answer(1);

class RecordCases : public UsbRecords, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(RecordCases, DispatchWhatTheRecordsCarry)
{
    const RecordCase& c = GetParam();
    MsgProbe* ps[2] = {&probes.add(), &probes.add()};
    // The cases hard-code ids 0 and 1, which holds because the fixture creates a new device, with
    // its counter at 0, for each test.
    EXPECT_EQ(file(ps[0]), 0u);
    EXPECT_EQ(file(ps[1]), 1u);
    for (size_t i = 0; i < c.payloads.size(); ++i) {
        int r = receive(c.payloads[i]);
        if (i == 0) {
            EXPECT_EQ(r, c.first_result);
        }
    }
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(ps[i]->calls_now(), c.completed[i] ? 1 : 0) << "request " << i;
        if (c.completed[i]) {
            EXPECT_EQ(ps[i]->body, pattern(6));
        }
    }
    for (const std::string& line : c.lines) {
        EXPECT_TRUE(ec.log.has_text(line)) << line;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordCases,
    ::testing::Values(
        RecordCase{"two_records_one_link_frame",
                   {cat({record(answer(0)), record(answer(1))})},
                   0,
                   {true, true},
                   {}},
        RecordCase{
            "two_frames_one_record", {record(cat({answer(1), answer(0)}))}, 0, {true, true}, {}},
        RecordCase{"bad_key_then_good_record",
                   {cat({record(answer(0), 0x66), record(answer(1))})},
                   0,
                   {false, true},
                   {"vek key error, [102:101]\n"}},
        RecordCase{"bad_server_key_then_good_record",
                   {cat({record(answer(0), 0x65, 0x65, 0x1002), record(answer(1))})},
                   0,
                   {false, true},
                   {"vek server key error, [4098:4097]\n"}},
        RecordCase{
            "second_key_byte_is_free", {record(answer(0), 0x65, 0x00)}, 0, {true, false}, {}},
        RecordCase{"record_shorter_than_its_key",
                   {cat({raw_record({0x65, 0x65}), record(answer(1))})},
                   0,
                   {false, true},
                   {"vek record too short,len -->>2\n"}},
        RecordCase{"record_shorter_than_its_key_ends_the_payload",
                   {cat({record(answer(1)), raw_record({0x65, 0x65})})},
                   0,
                   {false, true},
                   {"vek record too short,len -->>2\n"}},
        RecordCase{"length_beyond_the_payload",
                   {cat({record(answer(0)), Bytes{0, 0, 0, 10}, Bytes(6)})},
                   0,
                   {true, false},
                   {"error package size-->10, remain size-->10\n"}},
        RecordCase{"payload_shorter_than_a_length",
                   {Bytes{0, 0, 0}},
                   TAVRO_ERR_USB_MARKER,
                   {false, false},
                   {"len too short,len -->>3\n"}},
        RecordCase{"response_split_across_records_and_link_frames",
                   {record(Bytes(kSplitAnswer.begin(), kSplitAnswer.begin() + 7)),
                    cat({record(Bytes(kSplitAnswer.begin() + 7, kSplitAnswer.begin() + 30)),
                         record(Bytes(kSplitAnswer.begin() + 30, kSplitAnswer.end()))})},
                   0,
                   {false, true},
                   {}}),
    [](const ::testing::TestParamInfo<RecordCase>& tp) { return tp.param.name; });

// A synchronous waiter that gives up just as its answer comes, in each
// order the two can meet: the answer took the message first (it has
// signalled, the withdraw finds nothing), the withdraw came first (it
// signals, the answer only logs), or the withdraw meets a stream callback
// of the message that is still running on the host thread (the signal
// follows the callback). In every case the waiter gets the message back
// exactly once and nothing touches it afterwards.
struct MeetCase {
    const char* name;
    bool answer_first;
    bool during_stream;
};

class WaiterMeetsAnswer : public UsbRecords, public ::testing::WithParamInterface<MeetCase> {};

std::mutex g_stream_gate;

TEST_P(WaiterMeetsAnswer, MessageComesBackOnce)
{
    const MeetCase& c = GetParam();
    tavro_msg_t* msg = make_msg(ec.h, false, nullptr, 0x02F12020u, pattern(4));
    uv_mutex_lock(&dev->pending.lock);
    uint64_t id = dev->counter++;
    tavro_pending_file_locked(&dev->pending, msg, id);
    uv_mutex_unlock(&dev->pending.lock);
    Bytes answer_payload = record(piece(frame(2, id, 0, pattern(64))));
    const int withdraw = TAVRO_DELETE_WITHDRAW | TAVRO_DELETE_SIGNAL;

    if (c.answer_first) {
        receive(answer_payload);
        dev->base.request_delete(&dev->base, withdraw, id);
        EXPECT_EQ(uv_event_timewait(msg->event, 0), 0);
        EXPECT_EQ(msg->body_len, 64u);
    } else if (!c.during_stream) {
        dev->base.request_delete(&dev->base, withdraw, id);
        EXPECT_EQ(uv_event_timewait(msg->event, 0), 0);
        receive(answer_payload);
        EXPECT_TRUE(ec.log.has_text("not found req_id " + std::to_string(id) + " ret-->1\n"));
    } else {
        // The stream callback holds the gate that the test holds until the
        // withdraw has returned.
        msg->rt_video_callback = [](tavro_msg_t*, int, const uint8_t*) {
            std::lock_guard<std::mutex> wait(g_stream_gate);
            return 0;
        };
        std::unique_lock<std::mutex> gate(g_stream_gate);
        std::thread host([&] { receive(record(piece(frame(15, id, 0, pattern(3))))); });
        for (;;) {
            uv_mutex_lock(&dev->pending.lock);
            bool streaming = dev->pending.streaming == msg;
            uv_mutex_unlock(&dev->pending.lock);
            if (streaming) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        dev->base.request_delete(&dev->base, withdraw, id);
        EXPECT_NE(uv_event_timewait(msg->event, 0), 0) << "signalled before its callback ended";
        gate.unlock();
        EXPECT_EQ(uv_event_timewait(msg->event, 10000), 0);
        host.join();
        receive(answer_payload);
    }
    EXPECT_NE(uv_event_timewait(msg->event, 0), 0) << "signalled once";
    free_sync_msg(msg);
}

INSTANTIATE_TEST_SUITE_P(Orders, WaiterMeetsAnswer,
                         ::testing::Values(MeetCase{"answer_first", true, false},
                                           MeetCase{"withdraw_first", false, false},
                                           MeetCase{"withdraw_during_stream", false, true}),
                         [](const ::testing::TestParamInfo<MeetCase>& tp) {
                             return tp.param.name;
                         });

// Filled by the stream callback below, which is a plain function pointer, so its lambda can't
// capture a local.
const uint8_t* g_stream_data = nullptr;

TEST_F(UsbRecords, StreamFrameKeepsTheRequestPendingAndPassesThePayloadInPlace)
{
    MsgProbe& probe = probes.add();
    uint64_t id = file(&probe);
    uv_mutex_lock(&dev->pending.lock);
    tavro_msg_t* msg = tavro_pending_find_locked(&dev->pending, id);
    uv_mutex_unlock(&dev->pending.lock);
    ASSERT_NE(msg, nullptr);
    msg->rt_video_callback = [](tavro_msg_t* m, int len, const uint8_t* data) {
        g_stream_data = data;
        return probe_stream(m, len, data);
    };
    // Type 15 carries stream data: it reaches rt_video_callback but must not finish the request.
    receive(record(piece(frame(15, id, 0, pattern(9)))));
    ASSERT_EQ(probe.streams.size(), 1u);
    EXPECT_EQ(probe.streams[0], pattern(9));
    EXPECT_EQ(probe.calls_now(), 0);
    // No copy: the payload is read where the reassembly put it.
    EXPECT_EQ(g_stream_data, dev->input.buf + TAVRO_FRAME_HEADER_SIZE);
    // The same id can still be answered, which shows that the stream frame left the request in the
    // pending set.
    receive(record(answer(id)));
    EXPECT_EQ(probe.calls_now(), 1);
}

} // namespace
