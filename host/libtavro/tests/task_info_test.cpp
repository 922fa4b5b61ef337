// Information, state, login and logout: what goes on the wire, what comes
// back into the record, and what is refused before anything is sent.

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "task_fixture.h"

namespace {

// Checks the information, state, login and logout requests against a fake terminal that records
// what it is sent and replies with a canned status and body. A typical test creates a record, sets
// the reply with answer(), runs the task, then decodes the recorded request and reads the outputs
// in the record. The reply has to be set before the task runs, because the fake may answer inside
// the call itself. Asynchronous tests get their result through a Finished object instead of the
// return value. Further tables cover missing arguments, refused logins and completion handlers
// called directly.
class InfoTask : public TaskFixture {
protected:
    // An information answer with every field the record takes, two screen
    // sizes left out and three resources held.
    void answer_information(int how_thread = 0)
    {
        // These arrays and messages can live on the stack because answer() packs the whole reply
        // into a string before this method returns.
        Wym__Response__ResourceItem items[3];
        Wym__Response__ResourceItem* ptrs[3];
        const char* ids[3] = {"R1", "R2", "R3"};
        for (int i = 0; i < 3; i++) {
            wym__response__resource_item__init(&items[i]);
            items[i].resource_id = const_cast<char*>(ids[i]);
            items[i].has_type = 1;
            // Type, flags and size are derived from the index so that expect_filled can recompute
            // them: R2 gets type 2, flags 11 and size 101.
            items[i].type = i + 1;
            items[i].has_flags = 1;
            items[i].flags = 10 + i;
            items[i].has_size = 1;
            items[i].size = 100u + static_cast<uint32_t>(i);
            ptrs[i] = &items[i];
        }
        Wym__Response__DeviceResource res = WYM__RESPONSE__DEVICE_RESOURCE__INIT;
        res.resource_key = const_cast<char*>("KEY-1");
        res.n_items = 3;
        res.items = ptrs;
        Wym__Response__Information rsp = WYM__RESPONSE__INFORMATION__INIT;
        rsp.flags = 7;
        rsp.serial_number = const_cast<char*>("SN-1");
        rsp.firmware_version = const_cast<char*>("FW-2");
        rsp.produce_model = const_cast<char*>("PM-3");
        rsp.produce_time = 1234;
        // Only the width gets its has_ flag, so height and dpi are left out of the packed answer
        // and the record must keep its own values for them.
        rsp.has_screen_width = 1;
        rsp.screen_width = 800;
        rsp.resource = &res;
        answer(0, &rsp.base, how_thread ? Answer::Thread : Answer::Inline);
    }

    // A failed ASSERT in here leaves only this helper, and the calling test carries on.
    static void expect_filled(const tavro_device_info_t* info)
    {
        EXPECT_EQ(info->flags, 7u);
        EXPECT_STREQ(info->serial_number, "SN-1");
        EXPECT_STREQ(info->firmware_version, "FW-2");
        EXPECT_STREQ(info->produce_model, "PM-3");
        EXPECT_EQ(info->produce_time, 1234u);
        EXPECT_EQ(info->screen_width, 800);
        EXPECT_EQ(info->screen_height, -7) << "absent in the answer: left as it was";
        EXPECT_EQ(info->screen_dpi, -7);
        // The walk checks the order as well as the content, and the null check after the loop
        // proves that no fourth item follows R3.
        const tavro_resource_item_t* node = info->resource_list;
        for (int i = 0; i < 3; i++) {
            ASSERT_NE(node, nullptr);
            EXPECT_STREQ(node->resource_id, std::string("R" + std::to_string(i + 1)).c_str());
            EXPECT_EQ(node->type, i + 1);
            EXPECT_EQ(node->flags, 10 + i);
            EXPECT_EQ(node->size, 100u + static_cast<uint32_t>(i));
            // The answer describes the resources without their content, so no data may be attached
            // to a node.
            EXPECT_EQ(node->data, nullptr);
            node = node->next;
        }
        EXPECT_EQ(node, nullptr);
    }

    // The -7 values are markers that the answer never contains, which makes an untouched field
    // distinguishable from one that was overwritten. The record belongs to the fixture, which
    // destroys it in TearDown.
    tavro_device_info_t* new_info()
    {
        auto* info = static_cast<tavro_device_info_t*>(create(WYM_CMD_INFORMATION));
        info->screen_height = -7;
        info->screen_dpi = -7;
        return info;
    }
};

TEST_F(InfoTask, SendsTheDeviceNameAndTheCachedKeyAndFillsTheRecord)
{
    tavro_device_info_t* info = new_info();
    answer_information();
    ASSERT_EQ(tavro_device_info(&dev, info, 5), TAVRO_OK);

    // only_sent also checks that exactly one request was recorded, so it has to come before the
    // second call below.
    auto* req = only_sent<Wym__Request__Information>(&wym__request__information__descriptor,
                                                     WYM_CMD_INFORMATION);
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(req->device_name, "attached");
    EXPECT_EQ(req->resource_key, nullptr) << "no list has come yet";
    EXPECT_FALSE(req->has_now_time);
    expect_filled(info);

    // The answer's list now stands in the cache.
    ASSERT_EQ(tavro_device_info(&dev, info, 5), TAVRO_OK);
    // Two requests are recorded by now, so the newest is taken with last_sent, as only_sent would
    // fail.
    req = last_sent<Wym__Request__Information>(&wym__request__information__descriptor,
                                               WYM_CMD_INFORMATION);
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(req->resource_key, "KEY-1");
    // Id and type are looked up together, and R2 was sent with type 2.
    EXPECT_EQ(tavro_resource_exists(&device->head, 2, "R2"), TAVRO_OK);
}

TEST_F(InfoTask, AnEmptyDeviceNameIsNotSent)
{
    // The name is emptied in the open device before the request is built, and the field must then
    // be absent, not present as an empty string.
    device->head.name[0] = '\0';
    tavro_device_info_t* info = new_info();
    answer_information();
    ASSERT_EQ(tavro_device_info(&dev, info, 5), TAVRO_OK);
    auto* req = only_sent<Wym__Request__Information>(&wym__request__information__descriptor,
                                                     WYM_CMD_INFORMATION);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->device_name, nullptr);
}

TEST_F(InfoTask, AsynchronousRequestFillsTheRecordOnTheDeliveryThread)
{
    tavro_device_info_t* info = new_info();
    // The object must outlive the report, because the record holds only a plain pointer to it in
    // user_data[0].
    Finished done;
    report_to(&info->base, &done);
    answer_information(1);
    EXPECT_EQ(tavro_device_info(&dev, info, 5), TAVRO_ASYNC_ACCEPTED);
    // The record is filled from another thread, so none of its outputs may be read before this
    // wait has succeeded.
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.status, TAVRO_OK);
    EXPECT_EQ(info->base.req_id, 0u) << "the fake's first id";
    expect_filled(info);
}

TEST_F(InfoTask, AsynchronousWithoutFinishCbIsRefusedUnsent)
{
    tavro_device_info_t* info = new_info();
    // Only the async flag is set here, without report_to, so finish_cb stays unset.
    info->base.async = 1;
    EXPECT_EQ(tavro_device_info(&dev, info, 5), TAVRO_ERR_ARG);
    EXPECT_TRUE(log.has_text("finish_cb is null"));
    EXPECT_TRUE(sent.empty());
}

TEST_F(InfoTask, TerminalStatusAndUndecodableAnswerLeaveTheOutputs)
{
    tavro_device_info_t* info = new_info();
    // The reply carries no body, and the terminal's own status must come back unchanged as the
    // return value.
    answer(-1234);
    EXPECT_EQ(tavro_device_info(&dev, info, 5), -1234);
    EXPECT_EQ(info->serial_number, nullptr);

    // An information answer without its required fields cannot be decoded.
    Wym__Response__Login login = WYM__RESPONSE__LOGIN__INIT;
    // Packing needs both required fields of the login answer, although their values play no part
    // in the test.
    login.flags = 1;
    login.session_id = 2;
    answer(0, &login.base);
    // The terminal's status is 0 here, so the error can come only from decoding the body.
    EXPECT_EQ(tavro_device_info(&dev, info, 5), TAVRO_ERR_DECODE);
    EXPECT_EQ(info->serial_number, nullptr);
    EXPECT_EQ(info->screen_height, -7);

    Finished done;
    report_to(&info->base, &done);
    // The same undecodable body is now delivered on a thread. The call has already been accepted
    // by then, so the decode error can reach the caller only through finish_cb.
    answer(0, &login.base, Answer::Thread);
    EXPECT_EQ(tavro_device_info(&dev, info, 5), TAVRO_ASYNC_ACCEPTED);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.status, TAVRO_ERR_DECODE);
}

// ---- Missing device, record or pool: -64 for every task ----

struct MissingCase {
    const char* name;
    uint32_t code;
    // The record is passed as void* so that tasks with different record types fit in one table.
    int (*run)(tavro_device_ctx_t*, void*, int);
};

// Turns a task with a typed record into a function that matches MissingCase::run. F is a template
// argument, so each task gets a plain function of its own and no pointer has to be carried along.
// The cast is right only if the record was created with the code that belongs to R, which is why
// each table row names both.
template <typename R, int (*F)(tavro_device_ctx_t*, R*, int)>
int call(tavro_device_ctx_t* d, void* rec, int t)
{
    return F(d, static_cast<R*>(rec), t);
}

class MissingArgs : public TaskFixture, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingArgs, NullDeviceRecordOrPoolGive64)
{
    const MissingCase& c = GetParam();
    void* rec = create(c.code);
    // A context with an engine but no device: everything except ctx is zero.
    tavro_device_ctx_t closed;
    memset(&closed, 0, sizeof(closed));
    closed.ctx = h;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(c.run(nullptr, rec, 5), TAVRO_ERR_NULL);
    EXPECT_EQ(c.run(&closed, rec, 5), TAVRO_ERR_NULL);
    EXPECT_EQ(c.run(&dev, nullptr, 5), TAVRO_ERR_NULL);
    auto* base = static_cast<tavro_msg_base_t*>(rec);
    // The pool is taken out of the record for one call and put back, so that TearDown destroys the
    // record as it was created.
    tavro_mem_pool_t* pool = base->pool;
    base->pool = nullptr;
    // A logout reads nothing of its record's pool.
    if (c.code != WYM_CMD_LOGOUT) {
        EXPECT_EQ(c.run(&dev, rec, 5), TAVRO_ERR_NULL);
    }
    base->pool = pool;
    ::testing::internal::GetCapturedStdout();
    // One check at the end covers all the calls above, since any request that got through would
    // have been recorded.
    EXPECT_TRUE(sent.empty());
}

INSTANTIATE_TEST_SUITE_P(
    EveryTask, MissingArgs,
    ::testing::Values(
        MissingCase{"Info", WYM_CMD_INFORMATION, call<tavro_device_info_t, tavro_device_info>},
        MissingCase{"State", WYM_CMD_STATUS, call<tavro_state_param_t, tavro_device_state>},
        MissingCase{"Login", WYM_CMD_LOGIN, call<tavro_login_param_t, tavro_device_login>},
        MissingCase{"Logout", WYM_CMD_LOGOUT, call<tavro_logout_param_t, tavro_device_logout>},
        MissingCase{"Evaluate", WYM_CMD_EVALUATE,
                    call<tavro_evaluate_param_t, tavro_device_evaluate_launch>},
        MissingCase{"Message", WYM_CMD_MESSAGER,
                    call<tavro_message_param_t, tavro_device_message_launch>},
        MissingCase{"Input", WYM_CMD_INPUT, call<tavro_input_param_t, tavro_device_input_launch>},
        MissingCase{"Sign", WYM_CMD_SIGN, call<tavro_sign_param_t, tavro_device_sign_launch>},
        MissingCase{"Advertisement", WYM_CMD_ADVERTISEMENT,
                    call<tavro_advertisement_param_t, tavro_device_advertisement>},
        MissingCase{"Resource", WYM_CMD_RESOURCE_SEARCH,
                    call<tavro_resource_param_t, tavro_device_resource>},
        MissingCase{"ResourceSearch", WYM_CMD_RESOURCE_SEARCH,
                    call<tavro_resource_param_t, tavro_device_resource_search>},
        MissingCase{"ResourceAdd", WYM_CMD_RESOURCE_ADD,
                    call<tavro_resource_param_t, tavro_device_resource_add>},
        MissingCase{"ResourceDel", WYM_CMD_RESOURCE_DEL,
                    call<tavro_resource_param_t, tavro_device_resource_del>},
        MissingCase{"ResourceGet", WYM_CMD_RESOURCE_GET,
                    call<tavro_resource_param_t, tavro_device_resource_get>}),
    [](const ::testing::TestParamInfo<MissingCase>& p) { return p.param.name; });

// ---- State ----

class StateTask : public TaskFixture {};

// The reply sets every optional field the test reads back, while the request is expected to carry
// the key and no device name.
TEST_F(StateTask, SendsOnlyTheKeyAndCopiesTheState)
{
    // An empty list still sets the key, which is all this test needs from the cache.
    hold("K-S", {});
    auto* st = static_cast<tavro_state_param_t*>(create(WYM_CMD_STATUS));
    Wym__Response__Status rsp = WYM__RESPONSE__STATUS__INIT;
    rsp.flags = 3;
    rsp.has_req_id = 1;
    rsp.req_id = 77;
    rsp.has_session_id = 1;
    rsp.session_id = 9;
    rsp.user_name = const_cast<char*>("Ann");
    rsp.user_code = const_cast<char*>("A-1");
    rsp.has_machine_date = 1;
    // The value does not fit in 32 bits, so a copy that narrowed it on the way would show.
    rsp.machine_date = 1700000000123ull;
    answer(0, &rsp.base);
    ASSERT_EQ(tavro_device_state(&dev, st, 5), TAVRO_OK);

    auto* req = only_sent<Wym__Request__Status>(&wym__request__status__descriptor, WYM_CMD_STATUS);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->device_name, nullptr);
    EXPECT_STREQ(req->resource_key, "K-S");
    EXPECT_EQ(st->flags, 3u);
    EXPECT_EQ(st->req_id, 77u);
    EXPECT_EQ(st->session_id, 9u);
    EXPECT_STREQ(st->user_name, "Ann");
    EXPECT_STREQ(st->user_code, "A-1");
    EXPECT_EQ(st->machine_date, 1700000000123ull);
    EXPECT_STREQ(tavro_resource_key(&device->head, st->base.pool), "K-S")
        << "an answer without a list keeps the cache";
}

TEST_F(StateTask, AsynchronousWithoutFinishCbIsAcceptedAndItsAnswerDropped)
{
    // Unlike the information task, this one accepts an asynchronous request that has no finish_cb.
    // The inline answer is delivered before the call returns, so the checks below need no waiting.
    auto* st = static_cast<tavro_state_param_t*>(create(WYM_CMD_STATUS));
    st->base.async = 1;
    Wym__Response__Status rsp = WYM__RESPONSE__STATUS__INIT;
    rsp.user_name = const_cast<char*>("Ann");
    answer(0, &rsp.base);
    EXPECT_EQ(tavro_device_state(&dev, st, 5), TAVRO_ASYNC_ACCEPTED);
    EXPECT_EQ(sent.size(), 1u);
    // The reply did carry a name, so a null here shows that the answer was dropped and not copied.
    EXPECT_EQ(st->user_name, nullptr);
    // Dropping the answer must still complete the request, or its entry would stay pending in the
    // device.
    EXPECT_EQ(fake_pending_count(device), 0u);
}

TEST_F(StateTask, SynchronousFailureIsLogged)
{
    auto* st = static_cast<tavro_state_param_t*>(create(WYM_CMD_STATUS));
    // The terminal's -49 is the same value as TAVRO_ERR_LINK, and it must appear as a number in
    // the log line as well.
    answer(-49);
    EXPECT_EQ(tavro_device_state(&dev, st, 5), TAVRO_ERR_LINK);
    EXPECT_TRUE(log.has_text("__tavro_sync_request_ -->>-49\n"));
}

// ---- Login ----

class LoginTask : public TaskFixture {
protected:
    // Builds a login that passes every check, so that a test changes only the fields it is about.
    // The pointers refer to string literals, which stay valid for the whole run but must not be
    // written through.
    tavro_login_param_t* new_login()
    {
        auto* p = static_cast<tavro_login_param_t*>(create(WYM_CMD_LOGIN));
        p->user_name = const_cast<char*>("Bob");
        p->user_code = const_cast<char*>("B-7");
        p->star = 4;
        p->dept_name = const_cast<char*>("Desk");
        p->flags = 0;
        p->style_type = TAVRO_RESOURCE_DATA_RAW;
        p->style_data = reinterpret_cast<uint8_t*>(const_cast<char*>("style"));
        p->style_len = 5;
        // A photo kind is set without any photo, so that a test can see whether the kind is sent
        // on its own.
        p->user_head_photo_type = TAVRO_RESOURCE_DATA_FILE;
        return p;
    }
};

TEST_F(LoginTask, SendsTheFieldsItHasAndAlwaysTheKindsAndFlags)
{
    hold("K-L", {});
    tavro_login_param_t* p = new_login();
    Wym__Response__Login rsp = WYM__RESPONSE__LOGIN__INIT;
    rsp.flags = 1;
    rsp.session_id = 4242;
    answer(0, &rsp.base);
    ASSERT_EQ(tavro_device_login(&dev, p, 5), TAVRO_OK);
    // The session number is the output a caller needs later, since a logout is sent with a session
    // id.
    EXPECT_EQ(p->session_id, 4242u);

    auto* req = only_sent<Wym__Request__Login>(&wym__request__login__descriptor, WYM_CMD_LOGIN);
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(req->user_name, "Bob");
    EXPECT_STREQ(req->user_code, "B-7");
    EXPECT_EQ(req->star, 4);
    EXPECT_STREQ(req->dept_name, "Desk");
    // new_login() leaves these four unset, and each must be absent from the request.
    EXPECT_EQ(req->telephone, nullptr);
    EXPECT_EQ(req->position, nullptr);
    EXPECT_EQ(req->dept_code, nullptr);
    EXPECT_EQ(req->other_data, nullptr);
    // The flags are 0 in the record, so the has_ flag is what tells a sent zero from a field left
    // out.
    EXPECT_TRUE(req->has_flags);
    EXPECT_EQ(req->flags, 0u);
    EXPECT_TRUE(req->has_style_type);
    EXPECT_EQ(req->style_type, TAVRO_RESOURCE_DATA_RAW);
    ASSERT_TRUE(req->has_style_data);
    EXPECT_EQ(as_string(req->style_data), "style");
    EXPECT_TRUE(req->has_user_head_photo_type) << "sent even without a photo";
    EXPECT_EQ(req->user_head_photo_type, TAVRO_RESOURCE_DATA_FILE);
    EXPECT_FALSE(req->has_user_head_photo);
    EXPECT_STREQ(req->resource_key, "K-L");
}

TEST_F(LoginTask, HeldPhotoGoesAsItsIdAndAFileStyleAsBytes)
{
    // The cache holds one id, filed under the user head type only. Photo and style below are given
    // the same three bytes, so the resource type alone decides which of them may be replaced by
    // the id.
    hold("K", {{"900150983CD24FB0", WYM_RESOURCE_USER_HEAD}});
    tavro_login_param_t* p = new_login();
    p->user_head_photo = reinterpret_cast<uint8_t*>(const_cast<char*>("abc"));
    p->user_head_photo_len = 3;
    p->style_type = TAVRO_RESOURCE_DATA_FILE;
    p->style_data = reinterpret_cast<uint8_t*>(const_cast<char*>("abc"));
    p->style_len = 3;
    Wym__Response__Login rsp = WYM__RESPONSE__LOGIN__INIT;
    answer(0, &rsp.base);
    ASSERT_EQ(tavro_device_login(&dev, p, 5), TAVRO_OK);
    auto* req = only_sent<Wym__Request__Login>(&wym__request__login__descriptor, WYM_CMD_LOGIN);
    ASSERT_NE(req, nullptr);
    ASSERT_TRUE(req->has_user_head_photo);
    EXPECT_EQ(as_string(req->user_head_photo), "900150983CD24FB0");
    // The record said TAVRO_RESOURCE_DATA_FILE, so the kind must change together with the content,
    // or the terminal would take the id for file bytes.
    EXPECT_EQ(req->user_head_photo_type, TAVRO_RESOURCE_DATA_ID);
    EXPECT_EQ(as_string(req->style_data), "abc") << "held under another type";
    EXPECT_EQ(req->style_type, TAVRO_RESOURCE_DATA_FILE);
}

// One login that must be refused: the fields that replace those of new_login(), the expected
// return code and the text expected in the log.
struct LoginRefusal {
    const char* name;
    const char* user_name;
    const char* user_code;
    int style_type;
    const char* style; // null: none
    int style_len;
    int photo_len;
    int result;
    const char* logged;
};

class LoginRefused : public LoginTask, public ::testing::WithParamInterface<LoginRefusal> {};

TEST_P(LoginRefused, NothingIsSent)
{
    const LoginRefusal& c = GetParam();
    tavro_login_param_t* p = new_login();
    p->user_name = const_cast<char*>(c.user_name);
    p->user_code = const_cast<char*>(c.user_code);
    p->style_type = c.style_type;
    p->style_data = reinterpret_cast<uint8_t*>(const_cast<char*>(c.style));
    p->style_len = c.style_len;
    p->user_head_photo = reinterpret_cast<uint8_t*>(const_cast<char*>("photo"));
    p->user_head_photo_len = c.photo_len;
    // The unknown photo kind is set in every case, but only PhotoOfUnknownKind combines it with a
    // photo length above 0 and an otherwise valid login.
    p->user_head_photo_type = 7;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(tavro_device_login(&dev, p, 5), c.result);
    ::testing::internal::GetCapturedStdout();
    // Several cases share a return code, so the log text is what tells a bad name from a bad code
    // or style.
    EXPECT_TRUE(log.has_text(c.logged)) << c.logged;
    EXPECT_TRUE(sent.empty());
}

// The number in the logged line matches the returned code: -55 goes with TAVRO_ERR_ARG and -255
// with TAVRO_ERR_OTHER. A style is required, so a length of 0 or -1 is an argument error, while a
// usable style of unknown kind 3 gives the other code.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginRefused,
    ::testing::Values(
        LoginRefusal{"NullUserName", nullptr, "c", 2, "s", 1, 0, TAVRO_ERR_ARG,
                     "UserName is null or is empty!\n"},
        LoginRefusal{"EmptyUserName", "", "c", 2, "s", 1, 0, TAVRO_ERR_ARG,
                     "UserName is null or is empty!\n"},
        LoginRefusal{"EmptyUserCode", "n", "", 2, "s", 1, 0, TAVRO_ERR_ARG,
                     "UserCode is null or is empty!\n"},
        LoginRefusal{"NoStyleEvenOfKindId", "n", "c", 0, nullptr, 0, 0, TAVRO_ERR_ARG,
                     "on_tavro_resouce_reset -->>-55\n"},
        LoginRefusal{"StyleOfZeroBytes", "n", "c", 2, "s", 0, 0, TAVRO_ERR_ARG,
                     "on_tavro_resouce_reset -->>-55\n"},
        LoginRefusal{"StyleOfNegativeLength", "n", "c", 2, "s", -1, 0, TAVRO_ERR_ARG,
                     "on_tavro_resouce_reset -->>-55\n"},
        LoginRefusal{"StyleOfUnknownKind", "n", "c", 3, "s", 1, 0, TAVRO_ERR_OTHER,
                     "on_tavro_resouce_reset -->>-255\n"},
        LoginRefusal{"PhotoOfUnknownKind", "n", "c", 2, "s", 1, 5, TAVRO_ERR_OTHER,
                     "on_tavro_resouce_reset -->>-255\n"}),
    [](const ::testing::TestParamInfo<LoginRefusal>& p) { return p.param.name; });

TEST_F(LoginTask, NegativePhotoLengthMeansNoPhoto)
{
    tavro_login_param_t* p = new_login();
    p->user_head_photo = reinterpret_cast<uint8_t*>(const_cast<char*>("abc"));
    // A photo is optional, so a negative length counts as none and the login still goes out,
    // whereas a style of negative length is refused.
    p->user_head_photo_len = -3;
    Wym__Response__Login rsp = WYM__RESPONSE__LOGIN__INIT;
    answer(0, &rsp.base);
    ASSERT_EQ(tavro_device_login(&dev, p, 5), TAVRO_OK);
    auto* req = only_sent<Wym__Request__Login>(&wym__request__login__descriptor, WYM_CMD_LOGIN);
    ASSERT_NE(req, nullptr);
    EXPECT_FALSE(req->has_user_head_photo);
}

TEST_F(LoginTask, AsynchronousNeedsFinishCbAndReportsTheSession)
{
    tavro_login_param_t* p = new_login();
    // The flag is set alone first. The refused call leaves the record usable, and the same record
    // is sent once report_to has added the callback.
    p->base.async = 1;
    EXPECT_EQ(tavro_device_login(&dev, p, 5), TAVRO_ERR_ARG);
    EXPECT_TRUE(sent.empty());

    Finished done;
    report_to(&p->base, &done);
    Wym__Response__Login rsp = WYM__RESPONSE__LOGIN__INIT;
    rsp.session_id = 31;
    answer(0, &rsp.base, Answer::Thread);
    EXPECT_EQ(tavro_device_login(&dev, p, 5), TAVRO_ASYNC_ACCEPTED);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.status, TAVRO_OK);
    // The session is written into the record before finish_cb runs, so it can be read as soon as
    // the wait is over.
    EXPECT_EQ(p->session_id, 31u);
}

// ---- Logout ----

TEST_F(TaskFixture, LogoutSendsTheSessionAndReportsTheStatusOnly)
{
    auto* p = static_cast<tavro_logout_param_t*>(create(WYM_CMD_LOGOUT));
    // Zero is chosen to show that the session id is sent whatever its value and not treated as
    // unset.
    p->session_id = 0;
    answer(0);
    ASSERT_EQ(tavro_device_logout(&dev, p, 5), TAVRO_OK);
    // The request is decoded before the next call, because only_sent accepts a single recorded
    // one.
    auto* req = only_sent<Wym__Request__Logout>(&wym__request__logout__descriptor,
                                                WYM_CMD_LOGOUT);
    ASSERT_NE(req, nullptr);
    EXPECT_TRUE(req->has_session_id) << "present even when 0";
    EXPECT_EQ(req->session_id, 0u);

    answer(-3);
    EXPECT_EQ(tavro_device_logout(&dev, p, 5), -3);

    // The record has no finish_cb yet, so this call is refused, and the terminal's -3 from the
    // call before plays no part in it.
    p->base.async = 1;
    EXPECT_EQ(tavro_device_logout(&dev, p, 5), TAVRO_ERR_ARG);
    Finished done;
    report_to(&p->base, &done);
    // The reply is a bare status without a body, and -8 must arrive unchanged in finish_cb.
    answer(-8, nullptr, Answer::Thread);
    EXPECT_EQ(tavro_device_logout(&dev, p, 5), TAVRO_ASYNC_ACCEPTED);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.status, -8);
}


// ---- Completion handlers called without what they need ----

struct HandlerCase {
    const char* name;
    tavro_asyn_cb handler;
    uint32_t code;
    int with_record;   // 0 none, 1 without finish_cb
    int result;
};

// The cases call the handlers without sending anything, so the fake terminal takes no part.
class HandlerWithout : public TaskFixture, public ::testing::WithParamInterface<HandlerCase> {};

TEST_P(HandlerWithout, ReleasesTheMessageAndReportsNothing)
{
    const HandlerCase& c = GetParam();
    EXPECT_EQ(c.handler(nullptr, 0), TAVRO_ERR_OTHER);
    // The handler takes over this message and releases it, so the test must not touch it after the
    // call. A record from create() stays with the fixture and is destroyed in TearDown.
    tavro_msg_t* msg = nullptr;
    ASSERT_EQ(tavro_device_msg_create(&dev, &msg), TAVRO_OK);
    msg->param = c.with_record != 0 ? create(c.code) : nullptr;
    // The message's pool goes with it: a leak here fails the sanitizer build.
    EXPECT_EQ(c.handler(msg, 0), c.result);
}

// The handlers differ in what they return: logout and delete give TAVRO_OK even with nobody to
// report to, while the other four give TAVRO_ERR_OTHER.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandlerWithout,
    ::testing::Values(
        HandlerCase{"InfoNoRecord", on_tavro_device_info_async, WYM_CMD_INFORMATION, 0,
                    TAVRO_ERR_OTHER},
        HandlerCase{"StateNoFinishCb", on_tavro_device_state_async, WYM_CMD_STATUS, 1,
                    TAVRO_ERR_OTHER},
        HandlerCase{"SearchNoFinishCb", on_tavro_device_resource_search_async,
                    WYM_CMD_RESOURCE_SEARCH, 1, TAVRO_ERR_OTHER},
        HandlerCase{"SignNoRecord", on_wym_device_sign_async, WYM_CMD_SIGN, 0, TAVRO_ERR_OTHER},
        HandlerCase{"LogoutNoRecord", on_tavro_device_logout_async, WYM_CMD_LOGOUT, 0, TAVRO_OK},
        HandlerCase{"DeleteNoFinishCb", on_tavro_device_resource_del_async, WYM_CMD_RESOURCE_DEL,
                    1, TAVRO_OK}),
    [](const ::testing::TestParamInfo<HandlerCase>& p) { return p.param.name; });

TEST_F(TaskFixture, SignTrackRefusesAMessageWithoutRecordAndANegativeLength)
{
    tavro_msg_t* msg = nullptr;
    ASSERT_EQ(tavro_device_msg_create(&dev, &msg), TAVRO_OK);
    const uint8_t byte = 0;
    // No record has been attached to the message yet, so even a valid length of 1 is refused.
    EXPECT_EQ(on_tavro_device_sign_track(msg, 1, &byte), TAVRO_ERR_OTHER);
    auto* p = static_cast<tavro_sign_param_t*>(create(WYM_CMD_SIGN));
    // Both callbacks are set so that the bad length is the only thing left to object to. No
    // Finished is attached to user_data[0], so finish_cb must not be called here.
    p->base.finish_cb = Finished::on_finish;
    // A lambda without captures converts to the plain function pointer that track_cb needs, and it
    // fails the test if it is ever called.
    p->track_cb = [](tavro_sign_param_t*, uint64_t, const tavro_sign_event_t*) {
        ADD_FAILURE() << "no event was sent";
        return 0;
    };
    msg->param = p;
    ::testing::internal::CaptureStdout();
    // A negative length is reported on standard output, yet the result is TAVRO_OK, so the return
    // value alone does not show that the event was dropped.
    EXPECT_EQ(on_tavro_device_sign_track(msg, -1, &byte), TAVRO_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "wym__response__sign_track_point__unpack  error, len -->-1\n");
    // Unlike the completion handlers, the track handler does not release the message, which is why
    // it could be called twice. The test has to destroy the pool itself.
    msg->pool->destroy(&msg->pool);
}

} // namespace
