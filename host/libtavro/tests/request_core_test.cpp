// Request records, pools and the synchronous and asynchronous cores, on a
// fake device whose requests the tests answer.

#include <gtest/gtest.h>

#include <string.h>

#include <chrono>
#include <string>
#include <thread>

#include "core_fixture.h"
#include "wym.request.pb-c.h"
#include "wym.response.pb-c.h"
#include "wym_codes.h"

namespace {

using Clock = std::chrono::steady_clock;

// A packed wym.response.status with the given flags and user name.
std::string packed_status(uint32_t flags, const char* user_name)
{
    Wym__Response__Status st = WYM__RESPONSE__STATUS__INIT;
    st.flags = flags;
    // The generated field is a non-const char pointer, but packing only reads the string.
    st.user_name = const_cast<char*>(user_name);
    // The string is given the exact packed size first, since protobuf_c_message_pack writes into
    // the buffer without being told its length.
    std::string out(protobuf_c_message_get_packed_size(&st.base), '\0');
    protobuf_c_message_pack(&st.base, reinterpret_cast<uint8_t*>(&out[0]));
    return out;
}

const uint8_t* bytes(const std::string& s)
{
    // Points into the string's own storage, so the string must outlive the use and stay
    // unmodified.
    return reinterpret_cast<const uint8_t*>(s.data());
}

class RequestCore : public CoreFixture {
protected:
    // Creates a status record in its own pool. The caller has to release it with
    // tavro_device_request_destroy.
    tavro_state_param_t* new_record()
    {
        void* rec = nullptr;
        EXPECT_EQ(tavro_device_request_create(&dev, WYM_CMD_STATUS, &rec), TAVRO_OK);
        return static_cast<tavro_state_param_t*>(rec);
    }

    // A synchronous status request of the record; the reply decodes into
    // the record's pool.
    int sync_status(tavro_state_param_t* rec, int timeout_s, Wym__Response__Status** reply,
                    tavro_sent_cb sent_cb = nullptr)
    {
        Wym__Request__Status req = WYM__REQUEST__STATUS__INIT;
        req.resource_key = const_cast<char*>("key");
        // The allocator struct lives on this stack frame, which is enough because decoding is
        // finished when the synchronous call returns. The decoded reply itself lives as long as
        // the record's pool.
        ProtobufCAllocator alloc = tavro_pool_allocator(rec->base.pool);
        return __tavro_sync_request_(pinned(), WYM_CMD_STATUS, &req.base, sent_cb, rec,
                                     &wym__response__status__descriptor,
                                     reinterpret_cast<ProtobufCMessage**>(reply), &alloc,
                                     timeout_s);
    }

    // Answers the request id with status 0 and a status body from a thread
    // of its own, as an engine's delivery thread would.
    std::thread answer_later(uint64_t id)
    {
        // The id is copied into the thread and the body is built there, so nothing refers to the
        // message or to the caller's stack. The caller must join the thread before the fixture
        // goes away.
        return std::thread([this, id] {
            std::string body = packed_status(0, "x");
            fake_answer(device, id, 0, bytes(body), static_cast<uint32_t>(body.size()));
        });
    }

    int async_status(tavro_state_param_t* rec, int timeout_s)
    {
        Wym__Request__Status req = WYM__REQUEST__STATUS__INIT;
        // The record is both the callback's argument and the place where the id is stored, so it
        // must stay alive until the request is answered or refused.
        return __tavro_async_request_(pinned(), WYM_CMD_STATUS, &req.base, timeout_s,
                                      on_test_async, rec, &rec->base.req_id);
    }
};

// ---- Records ----

struct CreateCase {
    uint32_t code;
    // Size of the whole record type for this code; it bounds the zero check on the bytes after the
    // common head.
    size_t size;
};

class RecordCreate : public RequestCore, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(RecordCreate, ZeroedRecordOfTheCodesTypeInItsOwnPool)
{
    const CreateCase& c = GetParam();
    void* rec = nullptr;
    ASSERT_EQ(tavro_device_request_create(&dev, c.code, &rec), TAVRO_OK);
    auto* base = static_cast<tavro_msg_base_t*>(rec);
    // The record keeps just the low 16 bits of the command code; a code such as 0x02F12005 would
    // be reduced to 0x2005.
    EXPECT_EQ(base->type, c.code & 0xFFFFu);
    ASSERT_NE(base->pool, nullptr);
    EXPECT_EQ(base->pool->ctx, h);
    // The head is skipped because creation has already filled in its type and pool. Everything
    // after it must be zero, whichever record type the code selects.
    const auto* after_head = static_cast<const uint8_t*>(rec) + sizeof(tavro_msg_base_t);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(after_head),
                          c.size - sizeof(tavro_msg_base_t)),
              std::string(c.size - sizeof(tavro_msg_base_t), '\0'));
    EXPECT_EQ(tavro_device_request_destroy(&dev, &rec), TAVRO_OK);
    EXPECT_EQ(rec, nullptr);
}

// The four resource codes share one record type, so for them the size is the same and only the
// stored type differs.
INSTANTIATE_TEST_SUITE_P(
    EveryCode, RecordCreate,
    ::testing::Values(CreateCase{WYM_CMD_INFORMATION, sizeof(tavro_device_info_t)},
                      CreateCase{WYM_CMD_STATUS, sizeof(tavro_state_param_t)},
                      CreateCase{WYM_CMD_LOGIN, sizeof(tavro_login_param_t)},
                      CreateCase{WYM_CMD_LOGOUT, sizeof(tavro_logout_param_t)},
                      CreateCase{WYM_CMD_EVALUATE, sizeof(tavro_evaluate_param_t)},
                      CreateCase{WYM_CMD_MESSAGER, sizeof(tavro_message_param_t)},
                      CreateCase{WYM_CMD_SIGN, sizeof(tavro_sign_param_t)},
                      CreateCase{WYM_CMD_INPUT, sizeof(tavro_input_param_t)},
                      CreateCase{WYM_CMD_ADVERTISEMENT, sizeof(tavro_advertisement_param_t)},
                      CreateCase{WYM_CMD_RESOURCE_SEARCH, sizeof(tavro_resource_param_t)},
                      CreateCase{WYM_CMD_RESOURCE_ADD, sizeof(tavro_resource_param_t)},
                      CreateCase{WYM_CMD_RESOURCE_DEL, sizeof(tavro_resource_param_t)},
                      CreateCase{WYM_CMD_RESOURCE_GET, sizeof(tavro_resource_param_t)}));

struct CreateFailure {
    const char* name;
    // Chooses between the fixture's open device and a zeroed one that has only its context set.
    bool open;
    // Takes precedence over open: a null device is passed whatever that field says.
    bool null_dev;
    uint32_t code;
    int result;
    // Text that must occur somewhere in what the call prints to standard output.
    const char* printed;
};

class RecordCreateFailure : public RequestCore,
                            public ::testing::WithParamInterface<CreateFailure> {};

TEST_P(RecordCreateFailure, RefusedWithItsLineAndNothingLeftBehind)
{
    const CreateFailure& c = GetParam();
    tavro_device_ctx_t closed;
    memset(&closed, 0, sizeof(closed));
    // With the context set, the refusal can come only from the missing device and not from a
    // missing context.
    closed.ctx = h;
    tavro_device_ctx_t* target = c.null_dev ? nullptr : c.open ? &dev : &closed;
    // A marker that is never dereferenced. Finding it unchanged afterwards shows that a failed
    // create does not write to the caller's pointer.
    void* rec = reinterpret_cast<void*>(0x1);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(tavro_device_request_create(target, c.code, &rec), c.result);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find(c.printed), std::string::npos) << printed;
    EXPECT_EQ(rec, reinterpret_cast<void*>(0x1));
}

// The printed codes are decimal: 0x02F12005 is 753 * 65536 + 8197 = 49356805. The closed device
// gets past the null check and fails at pool creation, whose result, -255, appears in the line.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordCreateFailure,
    ::testing::Values(
        CreateFailure{"UnknownCode", true, false, 0x02F12005u, TAVRO_ERR_OTHER,
                      "unkown type -->>49356805\n"},
        CreateFailure{"AdvertisementGetCode", true, false, WYM_CMD_ADVERTISEMENT_GET,
                      TAVRO_ERR_OTHER, "unkown type -->>49356865\n"},
        CreateFailure{"NullDevice", true, true, WYM_CMD_STATUS, TAVRO_ERR_OTHER,
                      "device is null\n"},
        CreateFailure{"ClosedDevice", false, false, WYM_CMD_STATUS, TAVRO_ERR_OTHER,
                      "tavro_device_pool_create ret-->-255\n"}),
    [](const ::testing::TestParamInfo<CreateFailure>& p) { return p.param.name; });

TEST_F(RequestCore, DestroyClearsTheCallersPointerAndAcceptsNull)
{
    // Both a null address and a null record behind a valid address count as nothing to do and
    // succeed.
    EXPECT_EQ(tavro_device_request_destroy(nullptr, nullptr), TAVRO_OK);
    void* none = nullptr;
    EXPECT_EQ(tavro_device_request_destroy(&dev, &none), TAVRO_OK);
    void* rec = new_record();
    // Works without a device, so the release has to rely on what the record itself holds.
    EXPECT_EQ(tavro_device_request_destroy(nullptr, &rec), TAVRO_OK);
    EXPECT_EQ(rec, nullptr);
}

// ---- Pools and the allocator ----

TEST_F(RequestCore, PoolInterfaceSlotsServeThePoolAndRefuseAMissingOne)
{
    tavro_mem_pool_t* pool = nullptr;
    ASSERT_EQ(tavro_device_pool_create(&dev, &pool), TAVRO_OK);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->ctx, h);

    // The slots are function pointers that take the pool explicitly, as C has no implicit
    // receiver.
    auto* zeroed = static_cast<uint8_t*>(pool->calloc(pool, 16));
    ASSERT_NE(zeroed, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(zeroed) % 8, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(zeroed), 16), std::string(16, '\0'));
    EXPECT_NE(pool->ncalloc(pool, 3), nullptr);
    EXPECT_STREQ(pool->strdup(pool, "abc"), "abc");
    EXPECT_EQ(pool->strdup(pool, nullptr), nullptr);
    // The length comes before the string: 2 and "xyz" give "xy".
    EXPECT_STREQ(pool->strndup(pool, 2, "xyz"), "xy");
    EXPECT_STREQ(pool->pstrdup(pool, "%d-%s", 7, "x"), "7-x");
    void* large = pool->align(pool, 4096);
    ASSERT_NE(large, nullptr);
    // A 4096-byte block can be given back singly, while the 16-byte one is refused with -1 and
    // stays until the pool is destroyed.
    EXPECT_EQ(pool->free(pool, large), 0);
    EXPECT_EQ(pool->free(pool, zeroed), -1);

    // The copy keeps the function pointers but loses the underlying pool, so every slot must
    // notice that and fail instead of using it.
    tavro_mem_pool_t orphan = *pool;
    orphan.pool = nullptr;
    EXPECT_EQ(orphan.calloc(&orphan, 8), nullptr);
    EXPECT_EQ(orphan.ncalloc(&orphan, 8), nullptr);
    EXPECT_EQ(orphan.align(&orphan, 8), nullptr);
    EXPECT_EQ(orphan.strdup(&orphan, "a"), nullptr);
    EXPECT_EQ(orphan.strndup(&orphan, 1, "a"), nullptr);
    EXPECT_EQ(orphan.pstrdup(&orphan, "%s", "a"), nullptr);
    // The block was already freed above, so the call must be refused for the missing pool before
    // the pointer is looked at.
    EXPECT_EQ(orphan.free(&orphan, large), -1);
    tavro_mem_pool_t* orphan_ptr = &orphan;
    // Destroy takes the address of the caller's pointer so that it can clear it, as the successful
    // call at the end shows.
    EXPECT_EQ(orphan.destroy(&orphan_ptr), -1);
    EXPECT_EQ(pool->calloc(nullptr, 8), nullptr);

    EXPECT_EQ(pool->destroy(&pool), 0);
    EXPECT_EQ(pool, nullptr);
}

TEST_F(RequestCore, PoolCreationNeedsAContextAndAnOpenDevice)
{
    tavro_mem_pool_t* pool = nullptr;
    // A missing context has its own code, TAVRO_ERR_UNIT, while a closed or null device gives
    // TAVRO_ERR_OTHER.
    EXPECT_EQ(__tavro_pool_create(nullptr, &pool), TAVRO_ERR_UNIT);
    tavro_device_ctx_t closed;
    memset(&closed, 0, sizeof(closed));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(tavro_device_pool_create(&closed, &pool), TAVRO_ERR_OTHER);
    EXPECT_EQ(tavro_device_pool_create(nullptr, &pool), TAVRO_ERR_OTHER);
    std::string printed = ::testing::internal::GetCapturedStdout();
    // "(nil)" is how glibc prints a null pointer with %p, so this expectation is tied to that C
    // library.
    EXPECT_NE(printed.find("device is null [(nil)]\n"), std::string::npos) << printed;
    EXPECT_EQ(pool, nullptr);
}

TEST_F(RequestCore, AllocatorDecodesIntoThePool)
{
    tavro_state_param_t* rec = new_record();
    ProtobufCAllocator alloc = tavro_pool_allocator(rec->base.pool);
    // The pool travels as allocator_data, which protobuf-c hands to both the alloc and the free
    // function.
    EXPECT_EQ(alloc.allocator_data, rec->base.pool);
    std::string body = packed_status(3, "amy");
    auto* st = reinterpret_cast<Wym__Response__Status*>(
        protobuf_c_message_unpack(&wym__response__status__descriptor, &alloc, body.size(),
                                  bytes(body)));
    ASSERT_NE(st, nullptr);
    EXPECT_STREQ(st->user_name, "amy");
    // The message has to be freed with the allocator that unpacked it; without it protobuf-c would
    // pass pool memory to the system's free.
    protobuf_c_message_free_unpacked(&st->base, &alloc);

    // Without a pool, allocation yields null and free must leave its argument alone: the record
    // passed here is still destroyed normally below.
    EXPECT_EQ(__protobuf_alloc(nullptr, 8), nullptr);
    __protobuf_free(nullptr, rec);
    void* rec_ptr = rec;
    tavro_device_request_destroy(&dev, &rec_ptr);
}

TEST_F(RequestCore, MessageCreateBindsTheOpenDevice)
{
    tavro_msg_t* msg = nullptr;
    // A null or closed device gives TAVRO_ERR_NULL here, unlike record creation, which reports
    // TAVRO_ERR_OTHER.
    EXPECT_EQ(tavro_device_msg_create(nullptr, &msg), TAVRO_ERR_NULL);
    tavro_device_ctx_t closed;
    memset(&closed, 0, sizeof(closed));
    EXPECT_EQ(tavro_device_msg_create(&closed, &msg), TAVRO_ERR_NULL);
    ASSERT_EQ(tavro_device_msg_create(&dev, &msg), TAVRO_OK);
    // The message refers to the head of the opened device, not to the caller's tavro_device_ctx_t.
    EXPECT_EQ(msg->device, &device->head);
    EXPECT_EQ(msg->event_flags, 0);
    EXPECT_EQ(msg->status, 0);
    EXPECT_EQ(msg->asyn_callback, nullptr);
    EXPECT_EQ(msg->req_id_out, nullptr);
    ASSERT_NE(msg->pool, nullptr);
    // This message is never submitted, so the test has to release it, and does so through the
    // message's own pool. It must not be used afterwards.
    msg->pool->destroy(&msg->pool);
}

// ---- Synchronous core ----

struct SyncCase {
    const char* name;
    int status;       // the answer's status
    std::string body; // the answer's body
    bool want_reply;  // a reply descriptor is given
    int result;
    // For a decoding failure the test makes no claim about the reply pointer.
    const char* user_name; // decoded, or null when the reply stays untouched
};

class SyncOutcome : public RequestCore, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(SyncOutcome, ResultAndReply)
{
    const SyncCase& c = GetParam();
    tavro_state_param_t* rec = new_record();
    std::thread answerer;
    device->on_filed = [&](tavro_msg_t* msg) {
        // The id is copied out of the message now, because the thread runs on its own and must not
        // depend on the message still existing.
        uint64_t id = msg->req_id;
        answerer = std::thread([this, id, &c] {
            EXPECT_TRUE(fake_answer(device, id, c.status, bytes(c.body),
                                    static_cast<uint32_t>(c.body.size())));
        });
    };
    // A marker that is never dereferenced; it tells a reply that was not written from one that was
    // set to null.
    auto* untouched = reinterpret_cast<Wym__Response__Status*>(0x1);
    Wym__Response__Status* reply = untouched;
    int ret;
    if (c.want_reply) {
        ret = sync_status(rec, 5, &reply);
    } else {
        Wym__Request__Status req = WYM__REQUEST__STATUS__INIT;
        // Descriptor, reply address and allocator are all null: the caller wants just the status,
        // so an empty body is not a decoding error.
        ret = __tavro_sync_request_(pinned(), WYM_CMD_LOGOUT, &req.base, nullptr, rec,
                                    nullptr, nullptr, nullptr, 5);
    }
    // Joining first ensures that the answering thread has finished with the device and the case
    // data before the checks run.
    answerer.join();
    EXPECT_EQ(ret, c.result);
    if (c.user_name != nullptr) {
        ASSERT_NE(reply, untouched);
        ASSERT_NE(reply, nullptr);
        EXPECT_STREQ(reply->user_name, c.user_name);
    } else if (c.want_reply && c.result != TAVRO_ERR_DECODE) {
        EXPECT_EQ(reply, untouched);
    }
    // Whatever the outcome, the request must no longer be filed, or a later answer could reach a
    // record that has been destroyed.
    EXPECT_EQ(fake_pending_count(device), 0u);
    void* rec_ptr = rec;
    tavro_device_request_destroy(&dev, &rec_ptr);
}

// A non-zero status is returned as it is and the body is ignored, even a decodable one: status 7
// with "amy" returns 7 and leaves the reply alone. The bytes ff ff ff cannot be decoded because
// each one announces a further varint byte and the input ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, SyncOutcome,
    ::testing::Values(SyncCase{"Decoded", 0, packed_status(1, "amy"), true, 0, "amy"},
                      SyncCase{"TerminalStatusLeavesReply", 7, packed_status(1, "amy"), true,
                               7, nullptr},
                      SyncCase{"LinkDropLeavesReply", TAVRO_ERR_LINK, "", true, TAVRO_ERR_LINK,
                               nullptr},
                      SyncCase{"Undecodable", 0, "\xff\xff\xff", true, TAVRO_ERR_DECODE,
                               nullptr},
                      SyncCase{"NoReplyBody", 0, "", false, 0, nullptr}),
    [](const ::testing::TestParamInfo<SyncCase>& p) { return p.param.name; });

TEST_F(RequestCore, UndecodableAnswerIsDumpedWithItsLength)
{
    tavro_state_param_t* rec = new_record();
    // Answers from inside the filing hook, so the answer is there before the caller begins to wait
    // and must not be lost.
    device->on_filed = [this](tavro_msg_t* msg) {
        fake_answer(device, msg->req_id, 0, reinterpret_cast<const uint8_t*>("\xff\xff\xff"), 3);
    };
    Wym__Response__Status* reply = nullptr;
    EXPECT_EQ(sync_status(rec, 5, &reply), TAVRO_ERR_DECODE);
    bool dumped = false;
    // Other lines may be logged as well, so the test searches for the exact text and then checks
    // its level and the attached bytes, which must be the undecoded body.
    for (const LoggedLine& l : log.lines()) {
        if (l.text == "protobuf_c_message_unpack msg len -->3 error\n") {
            dumped = l.level == TAVRO_LOG_ERROR && l.data == "\xff\xff\xff";
        }
    }
    EXPECT_TRUE(dumped);
    void* rec_ptr = rec;
    tavro_device_request_destroy(&dev, &rec_ptr);
}

TEST_F(RequestCore, SentCbGetsTheIdBeforeTheWait)
{
    // The callback is a plain C function pointer, so the lambda cannot capture and reports through
    // statics. They are reset below because they outlive a single run of the test.
    static uint64_t sent_id;
    static int sent_calls;
    // Zero is a valid request id on the fake device, so the largest value stands for "not called".
    sent_id = UINT64_MAX;
    sent_calls = 0;
    // Sets the id the next request will get, so the callback must report 41.
    device->next_id = 41;
    tavro_state_param_t* rec = new_record();
    std::thread answerer;
    device->on_filed = [&](tavro_msg_t* msg) {
        answerer = answer_later(msg->req_id);
    };
    Wym__Response__Status* reply = nullptr;
    EXPECT_EQ(sync_status(rec, 5, &reply,
                          [](void* record, uint64_t id) {
                              sent_id = id;
                              ++sent_calls;
                              return 0;
                          }),
              0);
    answerer.join();
    EXPECT_EQ(sent_calls, 1);
    EXPECT_EQ(sent_id, 41u);
    void* rec_ptr = rec;
    tavro_device_request_destroy(&dev, &rec_ptr);
}

TEST_F(RequestCore, SyncTimeoutWithdrawsTheRequestAndDropsALateAnswer)
{
    tavro_state_param_t* rec = new_record();
    Wym__Response__Status* reply = nullptr;
    Clock::time_point start = Clock::now();
    EXPECT_EQ(sync_status(rec, 0, &reply), TAVRO_ERR_TIMEOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1000));
    EXPECT_EQ(reply, nullptr);
    ASSERT_EQ(device->deletes.size(), 1u);
    EXPECT_EQ(device->deletes[0],
              std::make_pair(TAVRO_DELETE_WITHDRAW | TAVRO_DELETE_SIGNAL, uint64_t{0}));
    EXPECT_FALSE(fake_answer(device, 0, 0));
    void* rec_ptr = rec;
    tavro_device_request_destroy(&dev, &rec_ptr);
}

TEST_F(RequestCore, SyncRefusalIsReturnedAndNothingStaysPending)
{
    static int sent_calls;
    sent_calls = 0;
    // Makes the fake device reject the request when it is submitted. That code must come back
    // unchanged, with no wait.
    device->refuse = TAVRO_ERR_LINK;
    tavro_state_param_t* rec = new_record();
    Wym__Response__Status* reply = nullptr;
    EXPECT_EQ(sync_status(rec, 5, &reply,
                          [](void*, uint64_t) {
                              ++sent_calls;
                              return 0;
                          }),
              TAVRO_ERR_LINK);
    // The callback reports a request that was sent, so it must stay silent after a refusal.
    EXPECT_EQ(sent_calls, 0);
    EXPECT_EQ(fake_pending_count(device), 0u);
    void* rec_ptr = rec;
    tavro_device_request_destroy(&dev, &rec_ptr);
}

TEST_F(RequestCore, NegativeTimeoutIsRefusedBeforeAnythingIsSent)
{
    tavro_state_param_t* rec = new_record();
    Wym__Response__Status* reply = nullptr;
    EXPECT_EQ(sync_status(rec, -1, &reply), TAVRO_ERR_ARG);
    EXPECT_EQ(async_status(rec, -1), TAVRO_ERR_ARG);
    // The empty command list shows that the timeout is checked before the device is asked, for the
    // synchronous and the asynchronous call alike.
    EXPECT_TRUE(device->commands.empty());
    void* rec_ptr = rec;
    tavro_device_request_destroy(&dev, &rec_ptr);
}

TEST_F(RequestCore, MessageSentCarriesCommandTimeoutAndBody)
{
    tavro_state_param_t* rec = new_record();
    tavro_msg_t seen;
    std::string body;
    device->on_filed = [&](tavro_msg_t* msg) {
        // Copies the message and its body inside the hook, while both are known to exist. The
        // pointers in the copy are compared later but not followed.
        seen = *msg;
        body.assign(reinterpret_cast<char*>(msg->body), msg->body_len);
    };
    EXPECT_EQ(async_status(rec, 30), TAVRO_OK);
    EXPECT_EQ(seen.cmd, WYM_CMD_STATUS);
    // On the way out, status carries the timeout in seconds and timeout_ms the same value in
    // milliseconds: 30 becomes 30000.
    EXPECT_EQ(seen.status, 30);
    EXPECT_EQ(seen.timeout_ms, 30000u);
    EXPECT_EQ(seen.event_flags, 1);
    // Nobody waits for an asynchronous request, so there is no event; completion goes through the
    // callback.
    EXPECT_EQ(seen.event, nullptr);
    EXPECT_EQ(seen.param, rec);
    EXPECT_EQ(seen.device, &device->head);
    EXPECT_EQ(seen.req_id_out, &rec->base.req_id);
    // async_status sets no field, and a message with no field set packs to zero bytes.
    EXPECT_EQ(body, "");
    // The pending message still points at the record, so it has to be answered before the record
    // is destroyed.
    EXPECT_TRUE(fake_answer(device, seen.req_id, 0));
    void* rec_ptr = rec;
    tavro_device_request_destroy(&dev, &rec_ptr);
}

// ---- Asynchronous core ----

TEST_F(RequestCore, AsyncRefusalKeepsRecordAndMessageOurs)
{
    device->refuse = TAVRO_ERR_OTHER;
    tavro_state_param_t* rec = new_record();
    static int finished;
    finished = 0;
    rec->base.finish_cb = [](void*, int) {
        ++finished;
        return 0;
    };
    EXPECT_EQ(async_status(rec, 5), TAVRO_ERR_OTHER);
    // A refusal is reported by the return value alone. The finish callback must not run as well,
    // or the caller would handle the same failure twice.
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(fake_pending_count(device), 0u);
    void* rec_ptr = rec;
    // After a refusal the record still belongs to the caller, who destroys it as usual.
    tavro_device_request_destroy(&dev, &rec_ptr);
}

TEST_F(RequestCore, AsyncIdIsInTheRecordBeforeALaterAnswer)
{
    device->next_id = 9;
    tavro_state_param_t* rec = new_record();
    static int finished_status;
    // Starts at 1 so that the 3 seen later can only come from the callback.
    finished_status = 1;
    rec->base.finish_cb = [](void*, int status) {
        finished_status = status;
        return 0;
    };
    EXPECT_EQ(async_status(rec, 5), TAVRO_OK);
    // Checked before any answer is given: the id must already be stored when the call returns,
    // since the caller needs it to cancel.
    EXPECT_EQ(rec->base.req_id, 9u);
    EXPECT_TRUE(fake_answer(device, 9, 3));
    EXPECT_EQ(finished_status, 3);
    void* rec_ptr = rec;
    tavro_device_request_destroy(&dev, &rec_ptr);
}

TEST_F(RequestCore, CancelAsksTheDeviceAndNeedsAnOpenOne)
{
    // Id 77 was never issued, yet the call succeeds: cancelling passes the id on to the device and
    // does not look for a pending request first.
    EXPECT_EQ(tavro_device_request_cancel(&dev, 77), TAVRO_OK);
    ASSERT_EQ(device->deletes.size(), 1u);
    // A plain cancel is passed on with 0, where an expired wait passes TAVRO_DELETE_WITHDRAW.
    EXPECT_EQ(device->deletes[0], std::make_pair(0, uint64_t{77}));
    EXPECT_EQ(tavro_device_request_cancel(nullptr, 77), TAVRO_ERR_NULL);
    tavro_device_ctx_t never;
    memset(&never, 0, sizeof(never));
    EXPECT_EQ(tavro_device_request_cancel(&never, 77), TAVRO_ERR_NULL);
    never.ctx = h;
    // Having a context is not enough; without an opened device the cancel is still refused.
    EXPECT_EQ(tavro_device_request_cancel(&never, 77), TAVRO_ERR_NULL);
}

// ---- Prepared messages ----

TEST_F(RequestCore, PreparedMessageWaitsOnItsOwnTimeout)
{
    tavro_state_param_t* rec = new_record();
    tavro_msg_t* msg = nullptr;
    ASSERT_EQ(tavro_device_msg_create(&dev, &msg), TAVRO_OK);
    msg->cmd = WYM_CMD_SIGN;
    // The two timeouts disagree on purpose. If the wait followed status it would last about 60
    // seconds and miss the 30-second bound below.
    msg->status = 60;
    msg->timeout_ms = 0; // the wait is the grace second alone
    Wym__Request__Status req = WYM__REQUEST__STATUS__INIT;
    Clock::time_point start = Clock::now();
    // A prepared message brings its own command and timeout, so this call takes neither. The
    // message passes to the core, and the test does not release it.
    EXPECT_EQ(__tavro_sync_request_msg_(pinned(), msg, &req.base, nullptr, rec, nullptr,
                                        nullptr, nullptr),
              TAVRO_ERR_TIMEOUT);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    ASSERT_EQ(device->commands.size(), 1u);
    EXPECT_EQ(device->commands[0], WYM_CMD_SIGN);
    void* rec_ptr = rec;
    tavro_device_request_destroy(&dev, &rec_ptr);
}

TEST_F(RequestCore, PreparedMessageFailuresReleaseIt)
{
    Wym__Request__Status req = WYM__REQUEST__STATUS__INIT;
    tavro_msg_t* msg = nullptr;
    ASSERT_EQ(tavro_device_msg_create(&dev, &msg), TAVRO_OK);
    // A negative value in status is refused as a bad timeout. The core releases the message on
    // this failure, so msg must not be used again and is simply overwritten below.
    msg->status = -1;
    EXPECT_EQ(__tavro_async_request_msg_(pinned(), msg, &req.base, on_test_async, nullptr,
                                         nullptr),
              TAVRO_ERR_ARG);
    ASSERT_EQ(tavro_device_msg_create(&dev, &msg), TAVRO_OK);
    // With a null device the message is still released by the call, so the caller must not free
    // it.
    EXPECT_EQ(__tavro_sync_request_msg_(nullptr, msg, &req.base, nullptr, nullptr, nullptr,
                                        nullptr, nullptr),
              TAVRO_ERR_NULL);
    EXPECT_EQ(__tavro_sync_request_msg_(pinned(), nullptr, &req.base, nullptr, nullptr,
                                        nullptr, nullptr, nullptr),
              TAVRO_ERR_NULL);
    // None of the three failures may have reached the device.
    EXPECT_TRUE(device->commands.empty());
}

TEST_F(RequestCore, PreparedAsyncMessageKeepsItsStreamHandler)
{
    tavro_state_param_t* rec = new_record();
    tavro_msg_t* msg = nullptr;
    ASSERT_EQ(tavro_device_msg_create(&dev, &msg), TAVRO_OK);
    tavro_rt_video_cb stream = [](tavro_msg_t*, int, const uint8_t*) { return 0; };
    msg->cmd = WYM_CMD_SIGN;
    msg->status = 5;
    msg->timeout_ms = 5000;
    // Set before the hand-over. The core fills in fields of its own and must leave this one as the
    // caller prepared it.
    msg->rt_video_callback = stream;
    tavro_rt_video_cb seen = nullptr;
    device->on_filed = [&](tavro_msg_t* m) { seen = m->rt_video_callback; };
    Wym__Request__Status req = WYM__REQUEST__STATUS__INIT;
    // The command and both timeouts come from the message; the callback, the record and the place
    // for the id are still passed separately.
    EXPECT_EQ(__tavro_async_request_msg_(pinned(), msg, &req.base, on_test_async, rec,
                                         &rec->base.req_id),
              TAVRO_OK);
    EXPECT_EQ(seen, stream);
    EXPECT_EQ(rec->base.req_id, 0u);
    // Completes the request while the record still exists, as the message refers to it.
    EXPECT_TRUE(fake_answer(device, 0, 0));
    void* rec_ptr = rec;
    tavro_device_request_destroy(&dev, &rec_ptr);
}

// ---- The device's pin ----

tavro_handle_t* g_pin_ctx;
// These are globals because the sent callback cannot capture anything, so it finds the context
// lock and leaves its result here.
bool g_free_in_sent_cb;

// The pin is a hold on the context's lock. It must last while the device is given the request and
// be released before the sent callback, the wait and every return, including early failures; a
// leaked pin would block whoever needs the lock for writing.
TEST_F(RequestCore, ThePinHoldsThroughTheHandOverAndEndsOnEveryPath)
{
    g_pin_ctx = h;
    g_free_in_sent_cb = false;
    tavro_state_param_t* rec = new_record();
    int held_in_request = 0;
    std::thread answerer;
    device->on_filed = [&](tavro_msg_t* msg) {
        // Counts the requests during which the lock was held: one synchronous and one asynchronous
        // make 2.
        held_in_request += lock_free() ? 0 : 1;
        answerer = answer_later(msg->req_id);
    };
    Wym__Response__Status* reply = nullptr;
    EXPECT_EQ(sync_status(rec, 5, &reply,
                          [](void*, uint64_t) {
                              // The try-lock succeeds only if nobody holds the lock, for reading
                              // or writing. Success here proves that the pin was dropped before
                              // the callback ran.
                              g_free_in_sent_cb = uv_rwlock_trywrlock(&g_pin_ctx->lock) == 0;
                              if (g_free_in_sent_cb) {
                                  // Must be undone at once, or the checks after the call would
                                  // find the lock taken by the test itself.
                                  uv_rwlock_wrunlock(&g_pin_ctx->lock);
                              }
                              return 0;
                          }),
              TAVRO_OK);
    // The hook assigns a new thread to answerer for the next request, and assigning to a thread
    // that is still joinable ends the process.
    answerer.join();
    EXPECT_TRUE(g_free_in_sent_cb);
    EXPECT_TRUE(lock_free());
    EXPECT_EQ(async_status(rec, 5), TAVRO_OK);
    answerer.join();
    EXPECT_TRUE(lock_free());
    EXPECT_EQ(held_in_request, 2);

    // Refusals and failures before the hand-over.
    device->on_filed = nullptr;
    device->refuse = TAVRO_ERR_LINK;
    EXPECT_EQ(sync_status(rec, 5, &reply), TAVRO_ERR_LINK);
    EXPECT_TRUE(lock_free());
    EXPECT_EQ(async_status(rec, 5), TAVRO_ERR_LINK);
    EXPECT_TRUE(lock_free());
    // Refusals are switched off again so that the next errors come from the timeout check and not
    // from the fake device.
    device->refuse = 0;
    EXPECT_EQ(sync_status(rec, -1, &reply), TAVRO_ERR_ARG);
    EXPECT_TRUE(lock_free());
    EXPECT_EQ(async_status(rec, -1), TAVRO_ERR_ARG);
    EXPECT_TRUE(lock_free());
    Wym__Request__Status req = WYM__REQUEST__STATUS__INIT;
    tavro_msg_t* msg = nullptr;
    ASSERT_EQ(tavro_device_msg_create(&dev, &msg), TAVRO_OK);
    msg->status = -1;
    EXPECT_EQ(__tavro_sync_request_msg_(pinned(), msg, &req.base, nullptr, rec, nullptr, nullptr,
                                        nullptr),
              TAVRO_ERR_ARG);
    EXPECT_TRUE(lock_free());
    // Even with no message to send, the call has been given the pin and has to release it.
    EXPECT_EQ(__tavro_async_request_msg_(pinned(), nullptr, &req.base, on_test_async, rec,
                                         nullptr),
              TAVRO_ERR_NULL);
    EXPECT_TRUE(lock_free());
    void* rec_ptr = rec;
    tavro_device_request_destroy(&dev, &rec_ptr);
}

TEST_F(RequestCore, PinNeedsAnOpenDevice)
{
    EXPECT_EQ(tavro_device_pin(nullptr), nullptr);
    tavro_device_ctx_t never;
    memset(&never, 0, sizeof(never));
    EXPECT_EQ(tavro_device_pin(&never), nullptr);
    never.ctx = h;
    // A context without an opened device yields no pin.
    EXPECT_EQ(tavro_device_pin(&never), nullptr);
    // A failed pin returns nothing that could be released later, so it must not leave the lock
    // held.
    EXPECT_TRUE(lock_free());
}

} // namespace
