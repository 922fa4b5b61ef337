// The USB engine's receive path without a bus: link payloads of USB records
// handed to the received-data callback of a device object, against its
// pending set.

#include <gtest/gtest.h>

#include <thread>

#include "engine_fixture.h"
#include "tavro_engine_usb.h"

namespace {

// Fixture that opens an engine and one device object on a device path, then feeds bytes straight
// into the device's receive callback. file() plays the sender by putting a request into the
// pending set, and receive() plays the bus; a test passes when the right requests complete.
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

    int receive(const Bytes& payload)
    {
        return on_vek_message_cb(&dev->vek, payload.data(), (int)payload.size());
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

// A record with a wrong key is logged and skipped, and the next one is still handled: 0x66 is the
// 102 in the log line against the expected 101, and 0x1002 is 4098 against 4097. In the overlong
// case the remaining size includes the four length bytes: 4 + 6 = 10 bytes are left, but a record
// of size 10 needs 14, so equal numbers are still an error. The answer ahead of it has already
// been delivered. Only a payload too short for a length returns an error.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordCases,
    ::testing::Values(
        RecordCase{"two_records_one_link_frame",
                   {cat({record(answer(0)), record(answer(1))})},
                   0,
                   {true, true},
                   {}},
        RecordCase{"two_frames_one_record", {record(cat({answer(1), answer(0)}))}, 0,
                   {true, true}, {}},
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
        RecordCase{"second_key_byte_is_free", {record(answer(0), 0x65, 0x00)}, 0,
                   {true, false}, {}},
        RecordCase{"record_shorter_than_its_key",
                   {cat({raw_record({0x65, 0x65}), record(answer(1))})},
                   0,
                   {false, true},
                   {"vek record too short,len -->>2\n"}},
        RecordCase{"length_beyond_the_payload",
                   {cat({record(answer(0)), Bytes{0, 0, 0, 10}, Bytes(6)})},
                   0,
                   {true, false},
                   {"error package size-->10, remain size-->10\n"}},
        RecordCase{"payload_shorter_than_a_length", {Bytes{0, 0, 0}}, TAVRO_ERR_USB_MARKER,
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

// A synchronous waiter that gives up just as its answer comes: either it
// withdraws the request (the answer then only logs) or the answer took it
// first and has signalled; in both cases nothing touches the message once
// the waiter frees it.
TEST_F(UsbRecords, TimedOutWaiterAndArrivingAnswerNeverRace)
{
    int answered = 0;
    int withdrawn = 0;
    for (int i = 0; i < 500; ++i) {
        tavro_msg_t* msg = make_msg(ec.h, false, nullptr, 0x02F12001u, pattern(4));
        uv_mutex_lock(&dev->pending.lock);
        uint64_t id = dev->counter++;
        tavro_pending_file_locked(&dev->pending, msg, id);
        uv_mutex_unlock(&dev->pending.lock);
        Bytes payload = record(piece(frame(2, id, 0, pattern(64))));
        // The thread reads payload and id by reference, so it must be joined before the iteration
        // ends.
        std::thread host([&] { receive(payload); });
        // Found, it also writes a cancel, which this unlinked device refuses.
        dev->base.request_delete(&dev->base, TAVRO_DELETE_WITHDRAW, id);
        // Zero time-out is enough: once request_delete returns, the answer has either signalled
        // already or can no longer reach the message. A longer wait would hide a signal that comes
        // too late.
        if (uv_event_timewait(msg->event, 0) == 0) {
            ++answered;
            EXPECT_EQ(msg->body_len, 64u);
        } else {
            ++withdrawn;
        }
        // Freed before the join on purpose, while the host thread may still be running, so that a
        // late access to the message would hit freed memory.
        free_sync_msg(msg);
        host.join();
    }
    EXPECT_EQ(answered + withdrawn, 500);
}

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
