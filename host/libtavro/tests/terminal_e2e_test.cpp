// libtavro.so end to end: the SDK's USB road, the link library and libusb
// under umockdev's preload, the virtual bus, and the emulated terminal that
// answers every task. Enumeration and open, every task synchronously and
// asynchronously, the signature's pen events and image, resource ids that
// the terminal and the SDK derive alike, cancels, timeouts, undecodable
// answers and the terminal's removal with requests pending.

#include <gtest/gtest.h>

#include <QImage>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libtavro.h"
#include "log_capture.h"
#include "sdk_task_cases.h"
#include "task_terminal.h"
#include "tavro_share_mem.h"
#include "wym.request.pb.h"
#include "wym_codes.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace rq = wym::request;

// Public: the task table below works on it.
class TerminalE2e : public ::testing::Test {
public:
    // Brings the fixture to an open device: initialise, enumerate, then open by the id that was
    // found. A skip happens before tavro_init, so both data1 pointers are still null and TearDown
    // has nothing to close.
    void SetUp() override
    {
        tavro_share_mem_t existing;
        if (tavro_share_mem_get(&existing) == 0)
            GTEST_SKIP() << "a service is published on this machine (pid " << existing.pid << ")";
        // Attached before tavro_init, so that lines logged during start-up are captured as well.
        log.attach(&ctx);
        ASSERT_EQ(tavro_init(&ctx), TAVRO_OK);
        char ids[512] = {0};
        // The return value is the number of terminals found; exactly the emulated one is expected.
        ASSERT_EQ(tavro_device_enum(&ctx, ids, sizeof ids), 1);
        ASSERT_EQ(std::string(ids), "usb@" + term.device().node());
        snprintf(dev.id, sizeof dev.id, "%s", ids);
        // Watching starts before the open, so a removal cannot come before anyone listens for it.
        removed.watch(&dev);
        ASSERT_EQ(tavro_device_open(&ctx, &dev), TAVRO_OK);
        ASSERT_NE(dev.data1, nullptr);
    }
    // The device is closed before its context is freed. After a removal or a close in the test,
    // dev.data1 is already null and the close is skipped.
    void TearDown() override
    {
        if (dev.data1 != nullptr) {
            EXPECT_EQ(tavro_device_close(&dev), TAVRO_OK);
        }
        if (ctx.data1 != nullptr) {
            EXPECT_EQ(tavro_free(&ctx), TAVRO_OK);
        }
    }

    bool wait_removed() { return removed.wait(); }
    // The leading :: is needed, since inside the class the plain name would find this member
    // instead of the free function.
    bool wait_requests(uint32_t code, size_t n) { return ::wait_requests(term.tasks(), code, n); }
    // Copies the frames the terminal received under one code, in order of arrival, so tests can
    // count them and parse their bodies.
    std::vector<emterm::Frame> requests(uint32_t code)
    {
        std::vector<emterm::Frame> found;
        for (const emterm::Frame& f : term.tasks().received())
            if (f.svr_code == code)
                found.push_back(f);
        return found;
    }

    // term is built on bus, so bus must be declared first: it is then constructed before term and
    // destroyed after it.
    vusb::Bus bus;
    emterm::TaskTerminal term{bus};
    tavro_ctx_t ctx{};
    tavro_device_ctx_t dev{};
    LogCapture log;
    Removals removed;
};

// ---- every task, synchronously and asynchronously

TEST_F(TerminalE2e, EveryTaskSynchronouslyThenAsynchronously)
{
    // A global outlives a test, so it is reset to keep an earlier test's value out of this one.
    g_session = 0;
    // The whole table runs synchronously first and then again asynchronously, on the same open
    // device.
    for (bool async : {false, true}) {
        for (const TaskCase& c : task_cases()) {
            SCOPED_TRACE(std::string(c.name) + (async ? " async" : " sync"));
            Record r(&dev, c.code);
            if (c.fill)
                c.fill(r, term.tasks());
            ASSERT_EQ(r.run(async), TAVRO_OK);
            // The caller needs this id to cancel a request while it is pending, so 0 is not
            // acceptable.
            if (async) {
                EXPECT_NE(r.base()->req_id, 0u);
            }
            if (c.check)
                c.check(r, term.tasks());
        }
    }
    // One request per task and pass reached the terminal (advertisements twice).
    EXPECT_EQ(requests(WYM_CMD_INFORMATION).size(), 2u);
    EXPECT_EQ(requests(WYM_CMD_ADVERTISEMENT_SET).size(), 2u);
    EXPECT_EQ(requests(WYM_CMD_ADVERTISEMENT_GET).size(), 2u);
    // The advertisement requests travel under their SET and GET codes; the plain code must not
    // appear at the terminal.
    EXPECT_TRUE(requests(WYM_CMD_ADVERTISEMENT).empty());
}

// ---- the signature

TEST_F(TerminalE2e, SignaturePenEventsArriveInOrderAndItsImageDecodes)
{
    // The fixture's terminal runs on the default profile, so a fresh Profile holds the same pen
    // events it will send.
    const std::vector<emterm::PenEvent> written = emterm::Profile().signature;
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        Record r(&dev, WYM_CMD_SIGN);
        auto* sign = r.as<tavro_sign_param_t>();
        sign->track_cb = on_track;
        sign->base.finish_cb = on_finish;  // pen events need one, also when synchronous
        ASSERT_EQ(r.run(async), TAVRO_OK);
        std::vector<tavro_sign_event_t> events;
        {
            // Events are recorded by callbacks that may run on another thread, so they are copied
            // out under the lock.
            std::lock_guard<std::mutex> guard(r.outcome.mutex);
            events = r.outcome.events;
        }
        ASSERT_EQ(events.size(), written.size());
        for (size_t i = 0; i < events.size(); ++i) {
            const tavro_sign_event_t& e = events[i];
            EXPECT_EQ(e.event, written[i].code) << i;
            // The SDK numbers the events from 1, so the first has id 1. parent_id carries the
            // stroke the point belongs to.
            EXPECT_EQ(e.id, i + 1);
            EXPECT_EQ(e.parent_id, written[i].stroke);
            EXPECT_EQ(e.x, written[i].x);
            EXPECT_EQ(e.y, written[i].y);
            EXPECT_FLOAT_EQ(e.pen_size, written[i].pen);
            EXPECT_EQ(e.width, 600);
            EXPECT_EQ(e.height, 300);
        }
        QImage image;
        ASSERT_TRUE(image.loadFromData(sign->image, (int)sign->image_len, "PNG"));
        ASSERT_EQ(image.size(), QSize(sign->width, sign->height));
        // Each point the pen went through is ink; the corners are paper.
        for (const emterm::PenEvent& e : written) {
            // Only codes from pen down to pen up put ink on the image. The test relies on the
            // codes between these two being pen codes as well.
            if (e.code >= emterm::kPenDown && e.code <= emterm::kPenUp) {
                // qGray gives 0 for black and 255 for white. On a 600 by 300 image the last corner
                // is pixel 599,299.
                EXPECT_EQ(qGray(image.pixel(e.x, e.y)), 0) << e.x << "," << e.y;
            }
        }
        EXPECT_EQ(qGray(image.pixel(0, 0)), 255);
        EXPECT_EQ(qGray(image.pixel(599, 299)), 255);
    }
}

// ---- resource ids and the SDK's cache

TEST_F(TerminalE2e, ContentTheTerminalKeepsGoesAsItsIdTheNextTime)
{
    const std::string style = "a style file the terminal keeps";
    // The record dies at the end of a round, so whatever makes the second request differ must have
    // been kept outside it.
    for (int round = 0; round < 2; ++round) {
        Record r(&dev, WYM_CMD_EVALUATE);
        auto* in = r.as<tavro_evaluate_param_t>();
        in->user_code = r.copy("A-17");
        in->style_type = TAVRO_RESOURCE_DATA_FILE;
        in->style_data = r.bytes(style);
        in->style_len = (int32_t)style.size();
        ASSERT_EQ(r.run(false), TAVRO_OK);
    }
    std::vector<emterm::Frame> sent = requests(WYM_CMD_EVALUATE);
    ASSERT_EQ(sent.size(), 2u);
    rq::evaluate first;
    rq::evaluate second;
    // The sent bodies are parsed, because the caller's record looks the same in both rounds and
    // only the wire shows what changed.
    ASSERT_TRUE(first.ParseFromArray(sent[0].body.data(), (int)sent[0].body.size()));
    ASSERT_TRUE(second.ParseFromArray(sent[1].body.data(), (int)sent[1].body.size()));
    EXPECT_EQ(first.style_type(), TAVRO_RESOURCE_DATA_FILE);
    EXPECT_EQ(first.style_data(), style);
    // The first answer's resource list told the SDK; the bytes stay home.
    EXPECT_EQ(second.style_type(), TAVRO_RESOURCE_DATA_ID);
    // id_of works on the content alone, so the SDK and the terminal must arrive at the same id for
    // the same bytes.
    EXPECT_EQ(second.style_data(), id_of(style));
    EXPECT_FALSE(second.resource_key().empty());
}

TEST_F(TerminalE2e, ALargeResourceGoesBothWays)
{
    // One MiB of patterned data. i * 131 repeats after 256 bytes, and the added i >> 9 raises it
    // by one every 512, so byte 0 is 0 and byte 512 is 1. A lost or moved 512-byte block therefore
    // shows in the comparison.
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = (char)(i * 131 + (i >> 9));
    Record add(&dev, WYM_CMD_RESOURCE_ADD);
    add.as<tavro_resource_param_t>()->resource_type = WYM_RESOURCE_SIGN_READER;
    add.as<tavro_resource_param_t>()->data = add.bytes(data);
    add.as<tavro_resource_param_t>()->size = (uint32_t)data.size();
    ASSERT_EQ(add.run(false, 30), TAVRO_OK);
    ASSERT_NE(add.as<tavro_resource_param_t>()->result_list, nullptr);
    EXPECT_EQ(std::string(add.as<tavro_resource_param_t>()->result_list->resource_id), id_of(data));

    Record get(&dev, WYM_CMD_RESOURCE_GET);
    get.as<tavro_resource_param_t>()->resource_id = get.copy(id_of(data));
    ASSERT_EQ(get.run(true, 30), TAVRO_OK);
    tavro_resource_item_t* n = get.as<tavro_resource_param_t>()->result_list;
    ASSERT_NE(n, nullptr);
    // Has to stop the test on a mismatch, because std::equal below reads data.size() bytes from
    // n->data.
    ASSERT_EQ(n->size, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<char*>(n->data)));
}

TEST_F(TerminalE2e, FramesCutIntoTinyRecordsAndShortWritesStillArriveWhole)
{
    emterm::RecordLayout tiny;
    tiny.record_stream = 7;
    tiny.payload = 60;
    tiny.key = 0x33;  // any key byte 1 is the terminal's to choose
    // The layout changes on a device that is already open, so the answers to the two tasks below
    // are the first to arrive in the new shape.
    term.records().set_layout(tiny);
    term.usb().engine().split_writes({100}, true);
    // The first task gets a single answer, while the signature also streams pen events, so both
    // kinds of traffic pass through the small pieces.
    for (uint32_t code : {WYM_CMD_INFORMATION, WYM_CMD_SIGN}) {
        SCOPED_TRACE(code);
        Record r(&dev, code);
        ASSERT_EQ(r.run(true), TAVRO_OK);
    }
}

// ---- what goes wrong

TEST_F(TerminalE2e, TheTerminalsStatusIsPassedOnUnchanged)
{
    // The script stays in force for both passes. The status must come back as it is, not be turned
    // into an error code of the SDK's own.
    emterm::Script failing;
    failing.status = 0x55;
    term.tasks().script(WYM_CMD_INPUT, failing);
    for (bool async : {false, true}) {
        Record input(&dev, WYM_CMD_INPUT);
        input.as<tavro_input_param_t>()->type = 3;
        EXPECT_EQ(input.run(async), 0x55);
        EXPECT_EQ(input.as<tavro_input_param_t>()->result_data, nullptr);

        Record get(&dev, WYM_CMD_RESOURCE_GET);
        // An id the terminal holds nothing for, so this failure comes from the terminal's own
        // lookup and not from a script.
        get.as<tavro_resource_param_t>()->resource_id = get.copy("0123456789ABCDEF");
        EXPECT_EQ(get.run(async), (int)emterm::kStatusNoResource);
        EXPECT_EQ(get.as<tavro_resource_param_t>()->result_list, nullptr);
    }
}

TEST_F(TerminalE2e, AnUndecodableAnswerIsReportedAsSuch)
{
    emterm::Script broken;
    broken.malformed = true;
    term.tasks().script(WYM_CMD_INFORMATION, broken);
    term.tasks().script(WYM_CMD_SIGN, broken);
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        Record info(&dev, WYM_CMD_INFORMATION);
        EXPECT_EQ(info.run(async), TAVRO_ERR_DECODE);
        // A failed decode must leave the result pointers null, so a caller never sees half an
        // answer.
        EXPECT_EQ(info.as<tavro_device_info_t>()->serial_number, nullptr);
        Record sign(&dev, WYM_CMD_SIGN);
        EXPECT_EQ(sign.run(async), TAVRO_ERR_DECODE);
        EXPECT_EQ(sign.as<tavro_sign_param_t>()->image, nullptr);
    }
}

TEST_F(TerminalE2e, ATimeoutWithdrawsTheRequestAndCancelsItOnTheTerminal)
{
    emterm::Script mute;
    // The terminal still receives the request and lists it among the received ones, but sends
    // nothing back.
    mute.answer = false;
    term.tasks().script(WYM_CMD_STATUS, mute);
    Record st(&dev, WYM_CMD_STATUS);
    Clock::time_point start = Clock::now();
    EXPECT_EQ(st.run(false, 1), TAVRO_ERR_TIMEOUT);
    EXPECT_GE(Clock::now() - start, 2s);  // the timeout plus one second

    // The cancel may reach the terminal after the call has returned, so the test waits for it
    // before counting.
    ASSERT_TRUE(wait_requests(WYM_CMD_REQUEST_CANCEL, 1));
    std::vector<emterm::Frame> asked = requests(WYM_CMD_STATUS);
    std::vector<emterm::Frame> cancels = requests(WYM_CMD_REQUEST_CANCEL);
    ASSERT_EQ(asked.size(), 1u);
    ASSERT_EQ(cancels.size(), 1u);
    rq::request_cancel cancel;
    ASSERT_TRUE(cancel.ParseFromArray(cancels[0].body.data(), (int)cancels[0].body.size()));
    // A cancel is a request with an id of its own. Its body names the withdrawn request by id and
    // task code.
    EXPECT_EQ(cancel.req_id(), asked[0].req_id);
    EXPECT_EQ(cancel.act_code(), WYM_CMD_STATUS);
    EXPECT_NE(cancels[0].req_id, asked[0].req_id);
    EXPECT_EQ(term.records().stats().cancel_records, 1u);
    EXPECT_EQ(asked[0].flags, 1u);  // the timeout in seconds

    // The device goes on working.
    term.tasks().clear_scripts();
    Record again(&dev, WYM_CMD_STATUS);
    EXPECT_EQ(again.run(false), TAVRO_OK);
}

TEST_F(TerminalE2e, ACancelledTaskEndsWithTheTerminalsAnswer)
{
    emterm::Script slow;
    // Longer than the 10 s allowed below, so the test passes only if the cancel cuts the wait
    // short.
    slow.delay = 15s;
    term.tasks().script(WYM_CMD_EVALUATE, slow);
    Record ev(&dev, WYM_CMD_EVALUATE);
    auto* in = ev.as<tavro_evaluate_param_t>();
    in->style_type = TAVRO_RESOURCE_DATA_RAW;
    in->style_data = ev.bytes("x");
    in->style_len = 1;
    in->base.async = 1;
    in->base.finish_cb = on_finish;
    ASSERT_EQ(tavro_device_request(&dev, WYM_CMD_EVALUATE, ev.base(), 30), TAVRO_ASYNC_ACCEPTED);
    // The request must have arrived first, otherwise the cancel could overtake it and test
    // something else.
    ASSERT_TRUE(wait_requests(WYM_CMD_EVALUATE, 1));
    Clock::time_point start = Clock::now();
    EXPECT_EQ(tavro_device_request_cancel(&dev, in->base.req_id), TAVRO_OK);
    ASSERT_TRUE(ev.outcome.wait_finished());
    EXPECT_LT(Clock::now() - start, 10s);
    // Exactly one completion, carrying the terminal's own cancelled status rather than one made up
    // on the host.
    EXPECT_EQ(ev.outcome.statuses_now(), std::vector<int>{(int)emterm::kStatusCancelled});
    EXPECT_EQ(in->result_data, nullptr);
    // A cancel of what is no longer pending is fine and sends nothing.
    EXPECT_EQ(tavro_device_request_cancel(&dev, in->base.req_id), TAVRO_OK);
    EXPECT_EQ(term.records().stats().cancel_records, 1u);
}

TEST_F(TerminalE2e, RemovalEndsEveryPendingRequestOnceThenTellsTheClient)
{
    emterm::Script mute;
    mute.answer = false;
    term.tasks().script(WYM_CMD_EVALUATE, mute);
    term.tasks().script(WYM_CMD_STATUS, mute);
    emterm::Script leave;
    // The terminal leaves after three pieces of the pen stream, which is why at most 3 events are
    // accepted below.
    leave.remove_after = 3;
    term.tasks().script(WYM_CMD_SIGN, leave);

    // Held by pointer, so that a growing vector does not move a record the SDK is still working
    // with.
    std::vector<std::unique_ptr<Record>> evaluations;
    for (int i = 0; i < 2; ++i) {
        evaluations.push_back(std::make_unique<Record>(&dev, WYM_CMD_EVALUATE));
        Record& ev = *evaluations.back();
        auto* in = ev.as<tavro_evaluate_param_t>();
        in->style_type = TAVRO_RESOURCE_DATA_RAW;
        in->style_data = ev.bytes("x");
        in->style_len = 1;
        in->base.async = 1;
        in->base.finish_cb = on_finish;
        ASSERT_EQ(tavro_device_request(&dev, WYM_CMD_EVALUATE, ev.base(), 60), TAVRO_ASYNC_ACCEPTED);
    }
    Record state(&dev, WYM_CMD_STATUS);
    int sync_result = 0;
    // A synchronous request blocks its caller, so it needs a thread. sync_result may be read only
    // after the join.
    std::thread waiter([&] { sync_result = state.run(false, 60); });
    // These requests must be pending at the terminal before the signature starts, because the
    // signature is what triggers the removal.
    ASSERT_TRUE(wait_requests(WYM_CMD_EVALUATE, 2));
    ASSERT_TRUE(wait_requests(WYM_CMD_STATUS, 1));

    // The signature that the terminal leaves in the middle of.
    Record sign(&dev, WYM_CMD_SIGN);
    sign.as<tavro_sign_param_t>()->track_cb = on_track;
    sign.base()->async = 1;
    sign.base()->finish_cb = on_finish;
    Clock::time_point start = Clock::now();
    ASSERT_EQ(tavro_device_request(&dev, WYM_CMD_SIGN, sign.base(), 60), TAVRO_ASYNC_ACCEPTED);

    ASSERT_TRUE(wait_removed());
    waiter.join();
    EXPECT_EQ(sync_result, TAVRO_ERR_LINK);
    // Well below the 60 s timeouts, so the requests were ended by the removal and not by running
    // out of time.
    EXPECT_LT(Clock::now() - start, 20s);
    for (auto& ev : evaluations) {
        ASSERT_TRUE(ev->outcome.wait_finished());
        // A list with one entry also shows that the completion was not called twice.
        EXPECT_EQ(ev->outcome.statuses_now(), std::vector<int>{TAVRO_ERR_LINK});
    }
    ASSERT_TRUE(sign.outcome.wait_finished());
    EXPECT_EQ(sign.outcome.statuses_now(), std::vector<int>{TAVRO_ERR_LINK});
    {
        // Written before the terminal went, in order; what the host had not
        // handed up yet when the removal came goes with the device.
        std::lock_guard<std::mutex> guard(sign.outcome.mutex);
        EXPECT_LE(sign.outcome.events.size(), 3u);
        for (size_t i = 0; i < sign.outcome.events.size(); ++i)
            EXPECT_EQ(sign.outcome.events[i].id, i + 1);
    }
    std::lock_guard<std::mutex> guard(removed.mutex);
    EXPECT_EQ(removed.count, 1);
    EXPECT_EQ(removed.data1, nullptr);
    // The device has already been released at this point, so TearDown must not close it again, and
    // checks this pointer to know.
    EXPECT_EQ(dev.data1, nullptr);
}


TEST_F(TerminalE2e, PenEventsStopWhenASynchronousSignatureTimesOut)
{
    // A slow signature on a terminal that does not stop for the cancel.
    term.tasks().update([](emterm::Profile& p) { p.pen_interval = 400ms; });
    emterm::Script stubborn;
    // The terminal ignores the cancel and goes on sending. The call gives up after about 2 s, and
    // at 400 ms per event roughly five have been sent by then.
    stubborn.cancellable = false;
    term.tasks().script(WYM_CMD_SIGN, stubborn);
    Record r(&dev, WYM_CMD_SIGN);
    r.as<tavro_sign_param_t>()->track_cb = on_track;
    r.base()->finish_cb = on_finish;
    EXPECT_EQ(r.run(false, 1), TAVRO_ERR_TIMEOUT);
    size_t at_return;
    {
        std::lock_guard<std::mutex> guard(r.outcome.mutex);
        at_return = r.outcome.events.size();
    }
    // Shows that the stream was really cut off; had all events arrived in time, the later checks
    // would prove nothing.
    EXPECT_LT(at_return, emterm::Profile().signature.size());
    // The rest of the stream and the late answer reach a withdrawn request.
    ASSERT_TRUE(term.tasks().wait_idle(20s));
    // Frames arrive in the order they were sent, so once this answer is in, the leftover events
    // have been read and had their chance to do harm.
    Record probe(&dev, WYM_CMD_STATUS);
    ASSERT_EQ(probe.run(false), TAVRO_OK);  // everything before it was read
    std::lock_guard<std::mutex> guard(r.outcome.mutex);
    EXPECT_EQ(r.outcome.events.size(), at_return);
    // A synchronous call reports through its return value alone, although finish_cb was set for
    // the sake of the pen events.
    EXPECT_TRUE(r.outcome.statuses.empty());
}

// A completion that submits the next request on the same device.
struct Chain {
    // Travels in user_data[1], because user_data[0] holds the record's outcome. It sits on the
    // test's stack and must live until both requests have finished.
    tavro_device_ctx_t* dev;
    Record* next;
    int submitted = 0;
    int cancelled = 0;
};

// Both calls are made from inside a completion, which would hang if the SDK held a lock they need.
// on_finish comes last because it wakes the test, which then reads submitted and cancelled.
int on_finish_then_submit(void* record, int status)
{
    auto* chain = static_cast<Chain*>(static_cast<tavro_msg_base_t*>(record)->user_data[1]);
    chain->submitted = tavro_device_request(chain->dev, WYM_CMD_STATUS, chain->next->base(), 10);
    chain->cancelled = tavro_device_request_cancel(chain->dev, chain->next->base()->req_id);
    return on_finish(record, status);
}

TEST_F(TerminalE2e, ACompletionMaySubmitAndCancelOnTheSameDevice)
{
    Record first(&dev, WYM_CMD_STATUS);
    Record second(&dev, WYM_CMD_STATUS);
    second.base()->async = 1;
    second.base()->finish_cb = on_finish;
    Chain chain{&dev, &second};
    first.base()->user_data[1] = &chain;
    first.base()->async = 1;
    first.base()->finish_cb = on_finish_then_submit;
    ASSERT_EQ(tavro_device_request(&dev, WYM_CMD_STATUS, first.base(), 10), TAVRO_ASYNC_ACCEPTED);
    ASSERT_TRUE(first.outcome.wait_finished());
    ASSERT_TRUE(second.outcome.wait_finished());
    EXPECT_EQ(chain.submitted, TAVRO_ASYNC_ACCEPTED);
    EXPECT_EQ(chain.cancelled, TAVRO_OK);
    EXPECT_EQ(first.outcome.statuses_now(), std::vector<int>{TAVRO_OK});
    // Answered before or after the cancel reached the terminal.
    std::vector<int> second_status = second.outcome.statuses_now();
    ASSERT_EQ(second_status.size(), 1u);
    // A cancel races with the answer, so either status is right, but there must be exactly one.
    EXPECT_TRUE(second_status[0] == TAVRO_OK || second_status[0] == (int)emterm::kStatusCancelled)
        << second_status[0];
}

TEST_F(TerminalE2e, StrayFramesFromTheTerminalAreDropped)
{
    // Stream frames for a task that streams nothing, around its answer.
    emterm::Script chatty;
    // Two stream frames, one with two bytes of body and one empty, for a task whose record has no
    // place for them.
    chatty.stream = {{0x08, 0x01}, {}};
    term.tasks().script(WYM_CMD_INFORMATION, chatty);
    Record info(&dev, WYM_CMD_INFORMATION);
    ASSERT_EQ(info.run(true), TAVRO_OK);
    EXPECT_STREQ(info.as<tavro_device_info_t>()->serial_number, "VT0001");

    // Answers and pen events for ids nobody waits for, a notice, a request,
    // and a frame whose body length runs past its end.
    emterm::Tasks& t = term.tasks();
    // The ids are far above what this test uses, so they match no pending request.
    t.send(emterm::make_frame(WYM_TYPE_RSP, WYM_CMD_STATUS, 0, 987654, {}));
    t.send(emterm::make_frame(WYM_TYPE_STREAM, WYM_CMD_SIGN, 0, 987655, {0x08, 0x01}));
    t.send(emterm::make_frame(WYM_TYPE_P2P, WYM_CMD_TASK_NOTIFY, 0, 0, {}));
    t.send(emterm::make_frame(WYM_TYPE_REQ, WYM_CMD_STATUS, 0, 1, {}));
    emterm::Bytes broken = emterm::make_frame(WYM_TYPE_RSP, WYM_CMD_STATUS, 0, 1, {1, 2, 3});
    // The header still announces three bytes of body, but only one of them is left.
    broken.resize(broken.size() - 2);
    t.send(broken);
    // A late pen event for a signature that has ended.
    Record sign(&dev, WYM_CMD_SIGN);
    sign.as<tavro_sign_param_t>()->track_cb = on_track;
    ASSERT_EQ(sign.run(true), TAVRO_OK);
    size_t events;
    {
        std::lock_guard<std::mutex> guard(sign.outcome.mutex);
        events = sign.outcome.events.size();
    }
    rq::sign_evnet late;
    // Carries the id of the signature that has just ended, so only the fact that it is finished
    // can keep the event away from track_cb.
    late.set_req_id((uint32_t)sign.base()->req_id);
    std::string body = late.SerializeAsString();
    t.send(emterm::make_frame(WYM_TYPE_STREAM, WYM_CMD_SIGN, 0, sign.base()->req_id,
                              emterm::Bytes(body.begin(), body.end())));

    // This round trip comes after the stray frames, so when it succeeds they have been handled,
    // and the counts below are final.
    Record after(&dev, WYM_CMD_STATUS);
    EXPECT_EQ(after.run(false), TAVRO_OK);
    std::lock_guard<std::mutex> guard(sign.outcome.mutex);
    EXPECT_EQ(sign.outcome.events.size(), events);
    EXPECT_EQ(sign.outcome.statuses.size(), 1u);
}

TEST_F(TerminalE2e, CloseEndsPendingRequestsWithoutTellingRemoval)
{
    emterm::Script mute;
    mute.answer = false;
    term.tasks().script(WYM_CMD_INPUT, mute);
    Record a(&dev, WYM_CMD_INPUT);
    a.base()->async = 1;
    a.base()->finish_cb = on_finish;
    ASSERT_EQ(tavro_device_request(&dev, WYM_CMD_INPUT, a.base(), 60), TAVRO_ASYNC_ACCEPTED);
    Record b(&dev, WYM_CMD_INPUT);
    int sync_result = 0;
    std::thread waiter([&] { sync_result = b.run(false, 60); });
    // Both must be pending before the close, one with a callback and one with a blocked thread.
    ASSERT_TRUE(wait_requests(WYM_CMD_INPUT, 2));
    ASSERT_EQ(tavro_device_close(&dev), TAVRO_OK);
    // The asynchronous one has ended when close returns.
    EXPECT_EQ(a.outcome.statuses_now(), std::vector<int>{TAVRO_ERR_LINK});
    // Close need not wait for the blocked caller to return, so its result is read only after the
    // join.
    waiter.join();
    EXPECT_EQ(sync_result, TAVRO_ERR_LINK);
    EXPECT_EQ(dev.data1, nullptr);
    std::lock_guard<std::mutex> guard(removed.mutex);
    // A close asked for by the client itself is not a removal, so the removal callback stays
    // silent.
    EXPECT_EQ(removed.count, 0);
}

TEST_F(TerminalE2e, ATerminalThatCameBackOpensAgain)
{
    emterm::Script leave;
    leave.remove_after = 0;
    // The script applies once only, so the status request after the return gets a normal answer.
    leave.times = 1;
    term.tasks().script(WYM_CMD_STATUS, leave);
    Record gone(&dev, WYM_CMD_STATUS);
    EXPECT_EQ(gone.run(false), TAVRO_ERR_LINK);
    // The old device must be fully released before the terminal comes back, or the open below
    // would meet a device still in use.
    ASSERT_TRUE(wait_removed());
    ASSERT_EQ(dev.data1, nullptr);

    term.arrive();
    char ids[512] = {0};
    ASSERT_EQ(tavro_device_enum(&ctx, ids, sizeof ids), 1);
    // The terminal returns under the same id, so the same dev structure can be opened again
    // without filling it in anew.
    ASSERT_EQ(std::string(ids), dev.id);
    ASSERT_EQ(tavro_device_open(&ctx, &dev), TAVRO_OK);
    Record info(&dev, WYM_CMD_INFORMATION);
    EXPECT_EQ(info.run(false), TAVRO_OK);
    Record st(&dev, WYM_CMD_STATUS);
    EXPECT_EQ(st.run(true), TAVRO_OK);
}

TEST_F(TerminalE2e, ThreadsShareTheDevice)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    std::vector<std::thread> threads;
    // Each thread writes only to its own element, so no lock is needed and the vector is read
    // after the joins.
    std::vector<int> failures(kThreads, 0);
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                // Neighbouring threads use opposite modes in the same round, so blocking and
                // callback requests overlap throughout.
                bool async = (round + i) % 2 == 1;
                Record input(&dev, WYM_CMD_INPUT);
                input.as<tavro_input_param_t>()->type = 3;
                // Checking the value as well as the status catches an answer that was handed to
                // another thread's record.
                if (input.run(async) != TAVRO_OK || input.as<tavro_input_param_t>()->val != 123456)
                    ++failures[(size_t)i];
                Record info(&dev, WYM_CMD_INFORMATION);
                if (info.run(!async) != TAVRO_OK || info.as<tavro_device_info_t>()->serial_number == nullptr)
                    ++failures[(size_t)i];
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
    // Every request reached the terminal once, under an id of its own.
    std::set<uint64_t> ids;
    for (const emterm::Frame& f : term.tasks().received())
        ids.insert(f.req_id);
    // Equal sizes mean no id was used twice. In numbers, 8 threads by 12 rounds by 2 requests make
    // 192.
    EXPECT_EQ(ids.size(), term.tasks().received().size());
    EXPECT_EQ(ids.size(), (size_t)(kThreads * kRounds * 2));
}

TEST_F(TerminalE2e, RemovalWhileThreadsKeepRequesting)
{
    emterm::Script leave;
    leave.remove_after = 0;
    // The script is set on the code sent over the wire. The request below is made with
    // WYM_CMD_ADVERTISEMENT, which reaches the terminal as the GET variant.
    term.tasks().script(WYM_CMD_ADVERTISEMENT_GET, leave);
    constexpr int kThreads = 6;
    std::atomic<int> answered{0};
    std::vector<std::vector<int>> results(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 400; ++round) {
                void* rec = nullptr;
                uint32_t code = round % 2 ? WYM_CMD_INFORMATION : WYM_CMD_INPUT;
                // Uses the plain calls instead of Record, because creating a request is expected
                // to fail once the device has gone, and that ends the thread's loop.
                if (tavro_device_request_create(&dev, code, &rec) != TAVRO_OK)
                    return;  // the device is gone
                // Lives on this loop's stack, so an accepted request must have finished before the
                // round ends; the wait below sees to that.
                Outcome outcome;
                auto* base = static_cast<tavro_msg_base_t*>(rec);
                base->user_data[0] = &outcome;
                bool async = (round + i) % 3 == 0;
                if (async) {
                    base->async = 1;
                    base->finish_cb = on_finish;
                }
                int ret = tavro_device_request(&dev, code, rec, 10);
                // The callback is due only for an accepted request. A refused one has already
                // given its result as the return value, and waiting for it would be in vain.
                if (async && ret == TAVRO_ASYNC_ACCEPTED) {
                    EXPECT_TRUE(outcome.wait_finished());
                    std::vector<int> statuses = outcome.statuses_now();
                    EXPECT_EQ(statuses.size(), 1u);
                    ret = statuses.empty() ? 1 : statuses[0];
                }
                results[(size_t)i].push_back(ret);
                tavro_device_request_destroy(&dev, &rec);
                // The counter is atomic, so exactly one thread sees 60 and sends the request that
                // makes the terminal leave, while the others keep going.
                if (++answered == 60) {
                    Record bye(&dev, WYM_CMD_ADVERTISEMENT);
                    bye.base()->async = 1;
                    bye.base()->finish_cb = on_finish;
                    tavro_device_request(&dev, WYM_CMD_ADVERTISEMENT, bye.base(), 10);
                    bye.outcome.wait_finished();
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    ASSERT_TRUE(wait_removed());
    // Answered, ended by the drop, refused for a closed device, or refused by
    // the link for a device that is gone or going (before the SDK heard of
    // it): not open, removed, or its handle already released.
    const std::set<int> allowed = {TAVRO_OK, TAVRO_ERR_LINK, TAVRO_ERR_NULL, -28672, -28679, -28680, -1};
    for (const std::vector<int>& r : results) {
        for (int ret : r)
            EXPECT_EQ(allowed.count(ret), 1u) << ret;
    }
    std::lock_guard<std::mutex> guard(removed.mutex);
    // However many threads hit the lost device at once, the client is told a single time.
    EXPECT_EQ(removed.count, 1);
}

// The removal races the waiter that its answer just woke; each round the
// terminal comes back and is opened again.
TEST_F(TerminalE2e, RemovalRightAfterASynchronousAnswer)
{
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // Drops scripts left from the round before, so each round starts with the two set here.
        term.tasks().clear_scripts();
        emterm::Script soon;
        soon.delay = 30ms;
        soon.times = 1;
        term.tasks().script(WYM_CMD_INFORMATION, soon);
        // A copy, so both answers have the same 30 ms delay. As the requests go out one right
        // after the other, the answer and the removal fall close together.
        emterm::Script leave = soon;
        leave.remove_after = 0;
        term.tasks().script(WYM_CMD_MESSAGER, leave);
        Record info(&dev, WYM_CMD_INFORMATION);
        int ret = 1;
        std::thread waiter([&] { ret = info.run(false); });
        // The terminal's list of received frames is not cleared between rounds, so round 0 waits
        // for one, round 1 for two, and so on.
        ASSERT_TRUE(wait_requests(WYM_CMD_INFORMATION, (size_t)round + 1));
        {
            Record bye(&dev, WYM_CMD_MESSAGER);
            bye.base()->async = 1;
            bye.base()->finish_cb = on_finish;
            ASSERT_EQ(tavro_device_request(&dev, WYM_CMD_MESSAGER, bye.base(), 10), TAVRO_ASYNC_ACCEPTED);
            EXPECT_TRUE(bye.outcome.wait_finished());
        }
        waiter.join();
        // The answer may win or lose the race, so both results are fine; a hang or any other
        // status is not.
        EXPECT_TRUE(ret == TAVRO_OK || ret == TAVRO_ERR_LINK) << ret;
        ASSERT_TRUE(wait_removed());
        {
            std::lock_guard<std::mutex> guard(removed.mutex);
            // Reset so that the next round waits for its own removal and does not take this one
            // for it.
            removed.count = 0;
        }
        term.arrive();
        char ids[512] = {0};
        ASSERT_EQ(tavro_device_enum(&ctx, ids, sizeof ids), 1);
        // Gives the next round, and TearDown after the last one, an open device again.
        ASSERT_EQ(tavro_device_open(&ctx, &dev), TAVRO_OK);
    }
}

}  // namespace
