// The dispatcher tavro_device_request: by code to the per-task functions,
// refusals of what no task can take, and the outcomes the record sees.

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "task_fixture.h"

namespace {

// Records here are destroyed by the tests themselves, some inside finish_cb.
class Dispatch : public TaskFixture {
protected:
    // Creates the record through the fixture's device. A failed creation is only an EXPECT, so the
    // test carries on with whatever rec holds. The caller owns the result and has to destroy it,
    // unless its finish_cb does.
    void* make(uint32_t code)
    {
        void* rec = nullptr;
        EXPECT_EQ(tavro_device_request_create(&dev, code, &rec), TAVRO_OK);
        return rec;
    }
};

// The three codes are kept apart because they can differ: an advertisement record goes in under
// WYM_CMD_ADVERTISEMENT but leaves as WYM_CMD_ADVERTISEMENT_GET, and a search record may be
// submitted as a delete.
struct RouteCase {
    const char* name;
    uint32_t created; // the code the record was made for
    uint32_t code;    // the code it is submitted with
    uint32_t wire;    // the command that reaches the terminal
};

class DispatchRoute : public Dispatch, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(DispatchRoute, GoesByTheCode)
{
    const RouteCase& c = GetParam();
    void* rec = make(c.created);
    // Tests the creation code, not the submitted one, so the search record that is sent as a
    // delete gets its resource_id too.
    if (c.created == WYM_CMD_RESOURCE_SEARCH) {
        static_cast<tavro_resource_param_t*>(rec)->resource_id = const_cast<char*>("abc");
    }
    Finished done;
    report_to(static_cast<tavro_msg_base_t*>(rec), &done);
    answer(5);
    // The return value says only that the request was accepted. The terminal's status 5 arrives
    // separately, through done.
    EXPECT_EQ(tavro_device_request(&dev, c.code, rec, 3), TAVRO_ASYNC_ACCEPTED);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.status, 5);
    // An ASSERT, because the next line indexes sent[0].
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].cmd, c.wire);
    tavro_device_request_destroy(&dev, &rec);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchRoute,
    ::testing::Values(
        RouteCase{"State", WYM_CMD_STATUS, WYM_CMD_STATUS, WYM_CMD_STATUS},
        RouteCase{"Logout", WYM_CMD_LOGOUT, WYM_CMD_LOGOUT, WYM_CMD_LOGOUT},
        RouteCase{"Information", WYM_CMD_INFORMATION, WYM_CMD_INFORMATION, WYM_CMD_INFORMATION},
        RouteCase{"AdvertisementGet", WYM_CMD_ADVERTISEMENT, WYM_CMD_ADVERTISEMENT,
                  WYM_CMD_ADVERTISEMENT_GET},
        RouteCase{"ResourceSearch", WYM_CMD_RESOURCE_SEARCH, WYM_CMD_RESOURCE_SEARCH,
                  WYM_CMD_RESOURCE_SEARCH},
        // A search record sent as a delete runs a delete.
        RouteCase{"SearchRecordAsDelete", WYM_CMD_RESOURCE_SEARCH, WYM_CMD_RESOURCE_DEL,
                  WYM_CMD_RESOURCE_DEL}),
    [](const ::testing::TestParamInfo<RouteCase>& p) { return p.param.name; });

// A submission that must be refused: result is the expected return value, and printed is text that
// must occur somewhere in what the call writes to stdout.
struct RefusalCase {
    const char* name;
    uint32_t created; // 0: no record
    uint32_t code;
    int timeout_s;
    int result;
    const char* printed;
};

class DispatchRefusal : public Dispatch, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DispatchRefusal, NothingReachesTheTerminal)
{
    const RefusalCase& c = GetParam();
    // Made before the capture starts, so output from creating the record cannot satisfy the search
    // for c.printed.
    void* rec = c.created != 0 ? make(c.created) : nullptr;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(tavro_device_request(&dev, c.code, rec, c.timeout_s), c.result);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    EXPECT_TRUE(sent.empty());
    tavro_device_request_destroy(&dev, &rec);
}

// An unknown code is printed in decimal, so 0x02F12099 shows up as 49356953, while a record that
// does not fit prints its code in hex. The negative timeout is paired with a matching record and
// code, which leaves the timeout as the only ground for refusal.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchRefusal,
    ::testing::Values(
        RefusalCase{"UnknownCode", WYM_CMD_STATUS, 0x02F12099u, 3, TAVRO_ERR_OTHER,
                    "unkown type -->>49356953\n"},
        RefusalCase{"AdvertisementWireCode", WYM_CMD_ADVERTISEMENT, WYM_CMD_ADVERTISEMENT_SET, 3,
                    TAVRO_ERR_OTHER, "unkown type -->>49356866\n"},
        RefusalCase{"NullRecord", 0, WYM_CMD_STATUS, 3, TAVRO_ERR_OTHER, ""},
        // A state record read as a login would have its numbers taken for
        // string pointers.
        RefusalCase{"StateRecordAsLogin", WYM_CMD_STATUS, WYM_CMD_LOGIN, 3, TAVRO_ERR_ARG,
                    "record type [2002] does not fit code [2f12003]\n"},
        RefusalCase{"ResourceRecordAsInformation", WYM_CMD_RESOURCE_GET, WYM_CMD_INFORMATION, 3,
                    TAVRO_ERR_ARG, "record type [2054] does not fit code [2f12001]\n"},
        RefusalCase{"InformationRecordAsResource", WYM_CMD_INFORMATION, WYM_CMD_RESOURCE_ADD, 3,
                    TAVRO_ERR_ARG, "record type [2001] does not fit code [2f12052]\n"},
        RefusalCase{"NegativeTimeout", WYM_CMD_STATUS, WYM_CMD_STATUS, -1, TAVRO_ERR_ARG,
                    "timeout [-1] is negative\n"}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) { return p.param.name; });

TEST_F(Dispatch, NullDeviceIsRefused)
{
    void* rec = make(WYM_CMD_STATUS);
    EXPECT_EQ(tavro_device_request(nullptr, WYM_CMD_STATUS, rec, 3), TAVRO_ERR_OTHER);
    tavro_device_request_destroy(&dev, &rec);
}

TEST_F(Dispatch, SyncTerminalStatusLeavesTheResultsUntouched)
{
    auto* st = static_cast<tavro_state_param_t*>(make(WYM_CMD_STATUS));
    // Preset values make any write visible: a reply copied despite status 9 would turn them into
    // "after" and 1.
    st->user_name = const_cast<char*>("before");
    st->session_id = 77;
    Wym__Response__Status reply = WYM__RESPONSE__STATUS__INIT;
    reply.user_name = const_cast<char*>("after");
    // Protobuf-c packs an optional number only when its has_ flag is set. Without this the reply
    // would carry no session_id, and the check for 77 would prove nothing.
    reply.has_session_id = 1;
    reply.session_id = 1;
    answer(9, &reply.base);
    EXPECT_EQ(tavro_device_request(&dev, WYM_CMD_STATUS, st, 3), 9);
    EXPECT_STREQ(st->user_name, "before");
    EXPECT_EQ(st->session_id, 77u);
    // Destroy takes the address of a void pointer, so the typed pointer is copied into one first.
    void* rec = st;
    tavro_device_request_destroy(&dev, &rec);
}

TEST_F(Dispatch, SyncTimeoutDropsTheLateAnswer)
{
    auto* st = static_cast<tavro_state_param_t*>(make(WYM_CMD_STATUS));
    answer(0, nullptr, Answer::None);
    EXPECT_EQ(tavro_device_request(&dev, WYM_CMD_STATUS, st, 0), TAVRO_ERR_TIMEOUT);
    ASSERT_EQ(device->deletes.size(), 1u);
    EXPECT_EQ(device->deletes[0].first, TAVRO_DELETE_WITHDRAW | TAVRO_DELETE_SIGNAL);
    EXPECT_FALSE(fake_answer(device, device->deletes[0].second, 0));
    EXPECT_EQ(st->user_name, nullptr);
    void* rec = st;
    tavro_device_request_destroy(&dev, &rec);
}

TEST_F(Dispatch, AsyncWithoutFinishCbWhereAllowedIsAcceptedAndReleased)
{
    auto* st = static_cast<tavro_state_param_t*>(make(WYM_CMD_STATUS));
    st->base.async = 1;
    answer(0, nullptr, Answer::None);
    EXPECT_EQ(tavro_device_request(&dev, WYM_CMD_STATUS, st, 3), TAVRO_ASYNC_ACCEPTED);
    // The request is still pending after the call returned, and the id stored in the record must
    // be the one the engine filed it under.
    uint64_t id = fake_pending_id(device);
    EXPECT_EQ(st->base.req_id, id);
    Wym__Response__Status reply = WYM__RESPONSE__STATUS__INIT;
    std::string body = packed(&reply.base);
    EXPECT_TRUE(fake_answer(device, id, 0, bytes_of(body), static_cast<uint32_t>(body.size())));
    // Checked before the record is destroyed: once nothing is pending, no later answer can refer
    // to it.
    EXPECT_EQ(fake_pending_count(device), 0u);
    void* rec = st;
    tavro_device_request_destroy(&dev, &rec);
}

// Unlike a status request, an information request needs a finish_cb when async is set, and it is
// refused before anything is sent.
TEST_F(Dispatch, AsyncWithoutFinishCbWhereRequiredIsRefused)
{
    void* rec = make(WYM_CMD_INFORMATION);
    static_cast<tavro_msg_base_t*>(rec)->async = 1;
    EXPECT_EQ(tavro_device_request(&dev, WYM_CMD_INFORMATION, rec, 3), TAVRO_ERR_ARG);
    EXPECT_TRUE(log.has_text("finish_cb is null"));
    EXPECT_TRUE(sent.empty());
    tavro_device_request_destroy(&dev, &rec);
}

// Every task entry point, asynchronous without finish_cb: refused with -55
// unsent where the task needs one, otherwise accepted (99999), sent, and
// its answer released without a report.
struct NoFinishCase {
    const char* name;
    uint32_t code; // the record's
    int (*call)(tavro_device_ctx_t* dev, void* record, int timeout_s);
    void (*fill)(void* record); // what the task needs besides finish_cb
    bool needs_finish;
    uint32_t wire;
};

template <typename R, int (*Task)(tavro_device_ctx_t*, R*, int)>
int entry(tavro_device_ctx_t* dev, void* record, int timeout_s)
{
    return Task(dev, static_cast<R*>(record), timeout_s);
}

void nothing(void*) {}

uint8_t g_style[] = {1, 2, 3};

void staff_and_style(void* record)
{
    auto* p = static_cast<tavro_login_param_t*>(record);
    p->user_name = const_cast<char*>("Alice");
    p->user_code = const_cast<char*>("A-1");
    p->style_type = 2;
    p->style_len = sizeof g_style;
    p->style_data = g_style;
}

void style(void* record)
{
    auto* p = static_cast<tavro_evaluate_param_t*>(record);
    p->style_type = 2;
    p->style_len = sizeof g_style;
    p->style_data = g_style;
}

void resource_id(void* record)
{
    static_cast<tavro_resource_param_t*>(record)->resource_id = const_cast<char*>("ABC");
}

void sub_type_add(void* record)
{
    static_cast<tavro_resource_param_t*>(record)->sub_type = 3;
}

void set_list(void* record)
{
    static_cast<tavro_advertisement_param_t*>(record)->set = 1;
}

const NoFinishCase kNoFinishCases[] = {
    {"information", WYM_CMD_INFORMATION, entry<tavro_device_info_t, tavro_device_info>, nothing,
     true, WYM_CMD_INFORMATION},
    {"state", WYM_CMD_STATUS, entry<tavro_state_param_t, tavro_device_state>, nothing, false,
     WYM_CMD_STATUS},
    {"login", WYM_CMD_LOGIN, entry<tavro_login_param_t, tavro_device_login>, staff_and_style, true,
     WYM_CMD_LOGIN},
    {"logout", WYM_CMD_LOGOUT, entry<tavro_logout_param_t, tavro_device_logout>, nothing, true,
     WYM_CMD_LOGOUT},
    {"evaluate", WYM_CMD_EVALUATE, entry<tavro_evaluate_param_t, tavro_device_evaluate_launch>,
     style, true, WYM_CMD_EVALUATE},
    {"message", WYM_CMD_MESSAGER, entry<tavro_message_param_t, tavro_device_message_launch>,
     nothing, false, WYM_CMD_MESSAGER},
    {"sign", WYM_CMD_SIGN, entry<tavro_sign_param_t, tavro_device_sign_launch>, nothing, true,
     WYM_CMD_SIGN},
    {"input", WYM_CMD_INPUT, entry<tavro_input_param_t, tavro_device_input_launch>, nothing, false,
     WYM_CMD_INPUT},
    {"advertisement", WYM_CMD_ADVERTISEMENT,
     entry<tavro_advertisement_param_t, tavro_device_advertisement>, nothing, false,
     WYM_CMD_ADVERTISEMENT_GET},
    {"advertisement_get", WYM_CMD_ADVERTISEMENT,
     entry<tavro_advertisement_param_t, tavro_device_advertisement_get>, nothing, false,
     WYM_CMD_ADVERTISEMENT_GET},
    {"advertisement_set", WYM_CMD_ADVERTISEMENT,
     entry<tavro_advertisement_param_t, tavro_device_advertisement_set>, set_list, false,
     WYM_CMD_ADVERTISEMENT_SET},
    {"resource", WYM_CMD_RESOURCE_ADD, entry<tavro_resource_param_t, tavro_device_resource>,
     sub_type_add, false, WYM_CMD_RESOURCE_ADD},
    {"resource_search", WYM_CMD_RESOURCE_SEARCH,
     entry<tavro_resource_param_t, tavro_device_resource_search>, nothing, true,
     WYM_CMD_RESOURCE_SEARCH},
    {"resource_add", WYM_CMD_RESOURCE_ADD, entry<tavro_resource_param_t, tavro_device_resource_add>,
     nothing, false, WYM_CMD_RESOURCE_ADD},
    {"resource_del", WYM_CMD_RESOURCE_DEL, entry<tavro_resource_param_t, tavro_device_resource_del>,
     resource_id, false, WYM_CMD_RESOURCE_DEL},
    {"resource_get", WYM_CMD_RESOURCE_GET, entry<tavro_resource_param_t, tavro_device_resource_get>,
     resource_id, false, WYM_CMD_RESOURCE_GET},
};

class AsyncWithoutFinish : public Dispatch, public ::testing::WithParamInterface<NoFinishCase> {};

TEST_P(AsyncWithoutFinish, IsRefusedOrAcceptedAsTheTaskSays)
{
    const NoFinishCase& c = GetParam();
    void* rec = make(c.code);
    c.fill(rec);
    auto* base = static_cast<tavro_msg_base_t*>(rec);
    base->async = 1;
    answer(0);
    int ret = c.call(&dev, rec, 3);
    if (c.needs_finish) {
        EXPECT_EQ(ret, TAVRO_ERR_ARG);
        EXPECT_TRUE(log.has_text("finish_cb is null"));
        EXPECT_TRUE(sent.empty());
    } else {
        EXPECT_EQ(ret, TAVRO_ASYNC_ACCEPTED);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].cmd, c.wire);
        EXPECT_EQ(base->req_id, device->next_id - 1);
        // Answered at once: the completion released the message unreported.
        EXPECT_EQ(fake_pending_count(device), 0u);
    }
    tavro_device_request_destroy(&dev, &rec);
}

INSTANTIATE_TEST_SUITE_P(EveryEntryPoint, AsyncWithoutFinish, ::testing::ValuesIn(kNoFinishCases),
                         [](const ::testing::TestParamInfo<NoFinishCase>& tp) {
                             return tp.param.name;
                         });

// The record is destroyed inside finish_cb, which a delivery thread runs
// before the submission has returned.
int destroy_in_finish(void* record, int status)
{
    auto* base = static_cast<tavro_msg_base_t*>(record);
    // Fetched before the destroy below, since user_data goes away with the record. The Finished
    // object belongs to the test and outlives it.
    auto* done = static_cast<Finished*>(base->user_data[0]);
    // The id must already be in the record when the callback runs, even though the submission has
    // not returned yet.
    EXPECT_EQ(base->req_id, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(base->user_data[1])));
    void* rec = record;
    tavro_device_request_destroy(nullptr, &rec);
    std::lock_guard<std::mutex> guard(done->mutex);
    done->calls++;
    done->status = status;
    done->cond.notify_all();
    return 0;
}

TEST_F(Dispatch, FinishBeforeReturnMayDestroyTheRecord)
{
    Finished done;
    device->next_id = 12;
    // Runs while the request is being filed. Joining the delivery thread here forces the callback
    // to finish, and the record to be gone, before tavro_device_request can return.
    device->on_filed = [this](tavro_msg_t* msg) {
        uint64_t id = msg->req_id;
        std::thread delivery([this, id] { fake_answer(device, id, 4); });
        delivery.join();
    };
    for (uint32_t code : {WYM_CMD_STATUS, WYM_CMD_LOGOUT, WYM_CMD_INFORMATION}) {
        void* rec = make(code);
        auto* base = static_cast<tavro_msg_base_t*>(rec);
        base->async = 1;
        base->finish_cb = destroy_in_finish;
        base->user_data[0] = &done;
        // Predicts the id this submission will get, 12 in the first round, so that the callback
        // can compare it with req_id.
        base->user_data[1] = reinterpret_cast<void*>(static_cast<uintptr_t>(device->next_id));
        // The record no longer exists after this call, so the loop neither reads nor destroys it.
        EXPECT_EQ(tavro_device_request(&dev, code, rec, 3), TAVRO_ASYNC_ACCEPTED);
    }
    // Read without the mutex, which is fine because every delivery thread has been joined. The
    // count covers all three codes, while status holds only what the last callback stored.
    EXPECT_EQ(done.calls, 3);
    EXPECT_EQ(done.status, 4);
}

} // namespace
