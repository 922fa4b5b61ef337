// Device open and close through the current engine, the API function table
// and tavro_free with devices still open, on the fake engine.

#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <string>

#include "core_fixture.h"
#include "tavro_log.h"
#include "wym_codes.h"

namespace {

// Adds a second device context, zeroed and unopened, for tests to open through the API, next to
// dev, which the base fixture attaches directly.
class Device : public CoreFixture {
protected:
    void SetUp() override
    {
        CoreFixture::SetUp();
        memset(&other, 0, sizeof(other));
    }

    // A test may leave other open or closed, and data1 tells which. It is closed before the base
    // class frees the context it was opened on.
    void TearDown() override
    {
        if (other.data1 != nullptr) {
            EXPECT_EQ(tavro_device_close(&other), TAVRO_OK);
        }
        CoreFixture::TearDown();
    }

    tavro_device_ctx_t other;
};

// One id passed to open, with the result expected and the name the engine should see.
struct OpenCase {
    const char* name;
    std::string id;
    int result;
    const char* engine_got; // the name open received; null when not called
};

class DeviceOpen : public Device, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(DeviceOpen, IdLessTheEnginesNameAndAtGoesToTheEngine)
{
    const OpenCase& c = GetParam();
    // memcpy is used because one case fills the field without a terminating NUL, which snprintf
    // could not produce. For shorter ids the zeroed context supplies the NUL.
    memcpy(other.id, c.id.data(), std::min(c.id.size(), sizeof(other.id)));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(tavro_device_open(&ctx, &other), c.result);
    std::string printed = ::testing::internal::GetCapturedStdout();
    // A null engine_got means the id must be refused before the engine is called at all.
    if (c.engine_got == nullptr) {
        EXPECT_TRUE(engine->opened.empty());
    } else {
        ASSERT_EQ(engine->opened.size(), 1u);
        EXPECT_EQ(engine->opened[0], c.engine_got);
    }
    // A failed open must leave the context unbound and print nothing.
    if (c.result != TAVRO_OK) {
        EXPECT_EQ(other.data1, nullptr);
        EXPECT_EQ(printed, "");
        return;
    }
    auto* d = static_cast<tavro_device_t*>(other.data1);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->dev_ctx, &other);
    EXPECT_EQ(d->ctx, h);
    EXPECT_EQ(d->engine, &engine->head);
    EXPECT_EQ(other.ctx, h);
    char line[64];
    // On success the address of the caller's context is printed, and the whole output must be
    // exactly this one line.
    snprintf(line, sizeof(line), "dev->dev_ctx -->>%p\n", static_cast<void*>(&other));
    EXPECT_EQ(printed, line);
}

// The prefix is removed by length, not compared: for the engine "usb" the first 4 characters go,
// so "xyz@1-2" gives "1-2" and "proxy@1-2" gives "y@1-2". An id of "usb" is shorter than those 4
// characters and does not reach the engine, while "usb@" reaches it as an empty name.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceOpen,
    ::testing::Values(OpenCase{"Plain", "usb@1-2", TAVRO_OK, "1-2"},
                      OpenCase{"OtherPrefixOfTheSameLength", "xyz@1-2", TAVRO_OK, "1-2"},
                      OpenCase{"LongerPrefixIsCutByLengthOnly", "proxy@1-2", TAVRO_OK, "y@1-2"},
                      OpenCase{"EmptyNameIsTheEnginesToRefuse", "usb@", TAVRO_ERR_ARG, ""},
                      OpenCase{"ShorterThanThePrefix", "usb", TAVRO_ERR_OTHER, nullptr},
                      OpenCase{"Empty", "", TAVRO_ERR_OTHER, nullptr},
                      OpenCase{"NoTerminatingNul", std::string(256, 'u'), TAVRO_ERR_OTHER,
                               nullptr},
                      OpenCase{"OpenInAnotherContext", "usb@attached", TAVRO_ERR_EXISTS,
                               "attached"}),
    [](const ::testing::TestParamInfo<OpenCase>& p) { return p.param.name; });

// Each refusal must come before the engine is called, so opened stays empty throughout. A missing
// library context gives TAVRO_ERR_NULL; a missing or already open device context gives
// TAVRO_ERR_OTHER.
TEST_F(Device, OpenRefusesWhatItCannotBind)
{
    snprintf(other.id, sizeof(other.id), "usb@1-3");
    tavro_ctx_t uninit;
    memset(&uninit, 0, sizeof(uninit));
    EXPECT_EQ(tavro_device_open(nullptr, &other), TAVRO_ERR_NULL);
    EXPECT_EQ(tavro_device_open(&uninit, &other), TAVRO_ERR_NULL);
    EXPECT_EQ(tavro_device_open(&ctx, nullptr), TAVRO_ERR_OTHER);
    // Already open: the engine is not asked.
    snprintf(dev.id, sizeof(dev.id), "usb@1-4");
    EXPECT_EQ(tavro_device_open(&ctx, &dev), TAVRO_ERR_OTHER);
    EXPECT_TRUE(engine->opened.empty());
    // No engine yet.
    h->engine = nullptr;
    EXPECT_EQ(tavro_device_open(&ctx, &other), TAVRO_ERR_OTHER);
    // The engine is put back so that the tear-down can still destroy it with the context.
    h->engine = &engine->head;
    EXPECT_EQ(other.data1, nullptr);
}

TEST_F(Device, CloseTwiceReportsTheSecond)
{
    snprintf(other.id, sizeof(other.id), "usb@1-5");
    ASSERT_EQ(tavro_device_open(&ctx, &other), TAVRO_OK);
    EXPECT_EQ(tavro_device_close(&other), TAVRO_OK);
    EXPECT_EQ(other.data1, nullptr);
    ::testing::internal::CaptureStdout();
    // The first close cleared data1, so the second takes the same path as a null context. Both
    // print a line, and glibc writes a null %p as (nil).
    EXPECT_EQ(tavro_device_close(&other), TAVRO_ERR_NULL);
    EXPECT_EQ(tavro_device_close(nullptr), TAVRO_ERR_NULL);
    std::string printed = ::testing::internal::GetCapturedStdout();
    char line[96];
    snprintf(line, sizeof(line), "device [%p] or device data1 is null\n",
             static_cast<void*>(&other));
    EXPECT_EQ(printed, std::string(line) + "device [(nil)] or device data1 is null\n");
    // The same context may be opened again.
    EXPECT_EQ(tavro_device_open(&ctx, &other), TAVRO_OK);
}

// log_cb runs with no context lock held, so that it may call into the
// library: a line an engine logs during open, and the lines a task logs
// while it holds its device. Each line tries the lock the way a close or
// open would take it.
TEST_F(Device, LogLinesReachTheClientOutsideTheContextLocks)
{
    static tavro_handle_t* held_h;
    static std::vector<std::pair<std::string, bool>> seen; // text, lock was free
    held_h = h;
    seen.clear();
    ctx.log_cb = [](tavro_ctx_t*, int, const char*, unsigned long, int, const char* fmt,
                    va_list args) {
        char text[256];
        vsnprintf(text, sizeof text, fmt, args);
        bool free_lock = uv_rwlock_trywrlock(&held_h->lock) == 0;
        if (free_lock) {
            uv_rwlock_wrunlock(&held_h->lock);
        }
        seen.emplace_back(text, free_lock);
        return 0;
    };
    engine->on_open = [this](const char* name) {
        TAVRO_LOG(h, TAVRO_LOG_ERROR, "opening [%s]\n", name);
    };
    snprintf(other.id, sizeof(other.id), "usb@1-7");
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(tavro_device_open(&ctx, &other), TAVRO_OK);
    ::testing::internal::GetCapturedStdout();
    void* rec = nullptr;
    ASSERT_EQ(tavro_device_request_create(&other, WYM_CMD_LOGIN, &rec), TAVRO_OK);
    EXPECT_EQ(tavro_device_login(&other, static_cast<tavro_login_param_t*>(rec), 1), TAVRO_ERR_ARG);
    tavro_device_request_destroy(&other, &rec);
    engine->on_open = nullptr;
    log.attach(&ctx);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("opening [1-7]\n"), true));
    EXPECT_EQ(seen[1], std::make_pair(std::string("UserName is null or is empty!\n"), true));
}

TEST_F(Device, CloseOfANeverOpenedContextIsRefused)
{
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(tavro_device_close(&other), TAVRO_ERR_NULL);
    ::testing::internal::GetCapturedStdout();
}

// What a finish_cb that runs during a close tries.
struct DuringClose {
    tavro_device_ctx_t* closed;
    // A different device that stays open, used to show that the library accepts calls from inside
    // the callback.
    tavro_device_ctx_t* open;
    int status = 0;
    int cancel = 0;
    int resubmit = 0;
    int submit_elsewhere = 0;
    // Created inside the callback and destroyed by the test once its request has been answered.
    void* elsewhere = nullptr;
    bool closed_data1_null = false;
};

// Runs inside tavro_device_close and records what each call returns, leaving the checks to the
// test body. It destroys its own record last, because the record is still needed for the
// resubmission.
int on_finish_during_close(void* record, int status)
{
    auto* base = static_cast<tavro_msg_base_t*>(record);
    auto* t = static_cast<DuringClose*>(base->user_data[0]);
    t->status = status;
    t->closed_data1_null = t->closed->data1 == nullptr;
    t->cancel = tavro_device_request_cancel(t->closed, base->req_id);
    t->resubmit = tavro_device_request(t->closed, WYM_CMD_STATUS, record, 3);
    // A new request on another device goes out from inside the callback.
    tavro_device_request_create(t->open, WYM_CMD_STATUS, &t->elsewhere);
    static_cast<tavro_msg_base_t*>(t->elsewhere)->async = 1;
    t->submit_elsewhere = tavro_device_request(t->open, WYM_CMD_STATUS, t->elsewhere, 3);
    // The destroy call takes the address of a void pointer, so the parameter is copied to a local
    // first. No device is passed, as the one that made the record is being closed.
    void* rec = record;
    tavro_device_request_destroy(nullptr, &rec);
    return 0;
}

// The close must detach the context first and end its requests afterwards. The callback then sees
// a null data1, and both cancelling and resubmitting on that context give TAVRO_ERR_NULL, while a
// request on the other device is accepted. A library lock held across the callback could block
// these calls.
TEST_F(Device, CloseEndsPendingRequestsWhoseCallbacksMayUseTheLibrary)
{
    snprintf(other.id, sizeof(other.id), "usb@1-6");
    ASSERT_EQ(tavro_device_open(&ctx, &other), TAVRO_OK);
    auto* d = static_cast<FakeDevice*>(other.data1);
    // Only the two contexts are given; the other members keep their default initialisers. The
    // struct can live on the stack because the callback runs before the close returns.
    DuringClose t{&other, &dev};
    void* rec = nullptr;
    ASSERT_EQ(tavro_device_request_create(&other, WYM_CMD_STATUS, &rec), TAVRO_OK);
    auto* base = static_cast<tavro_msg_base_t*>(rec);
    base->async = 1;
    base->finish_cb = on_finish_during_close;
    base->user_data[0] = &t;
    // The fake device records nothing of the resource cache: a status request
    // needs its key slot.
    d->head.key = [](tavro_device_t*, tavro_mem_pool_t*) -> char* { return nullptr; };
    device->head.key = d->head.key;
    ASSERT_EQ(tavro_device_request(&other, WYM_CMD_STATUS, rec, 3), TAVRO_ASYNC_ACCEPTED);

    EXPECT_EQ(tavro_device_close(&other), TAVRO_OK);
    EXPECT_EQ(t.status, TAVRO_ERR_LINK);
    EXPECT_TRUE(t.closed_data1_null);
    EXPECT_EQ(t.cancel, TAVRO_ERR_NULL);
    EXPECT_EQ(t.resubmit, TAVRO_ERR_NULL);
    EXPECT_EQ(t.submit_elsewhere, TAVRO_ASYNC_ACCEPTED);
    // The request sent from the callback is still pending on dev. It is answered first so that its
    // record is no longer in use when it is destroyed.
    EXPECT_TRUE(fake_answer(device, fake_pending_id(device), 0));
    tavro_device_request_destroy(&dev, &t.elsewhere);
}

TEST_F(Device, FreeDestroysTheEngineAndDropsItsOpenDevicesOnce)
{
    // A lambda converted to a plain function pointer cannot capture, so the results go into
    // statics, which are reset for repeated runs.
    static int removed;
    static void* data1_at_remove;
    removed = 0;
    dev.remove_cb = [](tavro_device_ctx_t* d) {
        ++removed;
        data1_at_remove = d->data1;
        return 0;
    };
    EXPECT_EQ(tavro_free(&ctx), TAVRO_OK);
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(data1_at_remove, nullptr);
    EXPECT_EQ(dev.data1, nullptr);
    // Tear-down finds the context freed already.
}

TEST(InterfaceTable, FillsTheTwentySlotsInOrderAndLeavesTheHead)
{
    tavro_interface_t table;
    // The fill pattern is not zero, so a write of zeros to the reserved head would be noticed as
    // well.
    memset(&table, 0xAB, sizeof(table));
    void* head[4];
    memcpy(head, table.reserved, sizeof(head));
    EXPECT_EQ(tavro_interface_create(&table), TAVRO_OK);
    EXPECT_EQ(memcmp(head, table.reserved, sizeof(head)), 0);
    using slot = void (*)();
    // Users of the table reach functions by position, so this order is a binary contract. The
    // casts to one common pointer type serve comparison only; nothing is called through them.
    const slot want[20] = {
        reinterpret_cast<slot>(tavro_version),
        reinterpret_cast<slot>(tavro_init),
        reinterpret_cast<slot>(tavro_free),
        reinterpret_cast<slot>(tavro_device_enum),
        reinterpret_cast<slot>(tavro_device_open),
        reinterpret_cast<slot>(tavro_device_close),
        reinterpret_cast<slot>(tavro_device_info),
        reinterpret_cast<slot>(tavro_device_login),
        reinterpret_cast<slot>(tavro_device_logout),
        reinterpret_cast<slot>(tavro_device_sign_launch),
        reinterpret_cast<slot>(tavro_device_evaluate_launch),
        reinterpret_cast<slot>(tavro_device_message_launch),
        reinterpret_cast<slot>(tavro_device_input_launch),
        reinterpret_cast<slot>(tavro_device_state),
        reinterpret_cast<slot>(tavro_device_advertisement),
        reinterpret_cast<slot>(tavro_device_resource),
        reinterpret_cast<slot>(tavro_device_request_create),
        reinterpret_cast<slot>(tavro_device_request_destroy),
        reinterpret_cast<slot>(tavro_device_request),
        reinterpret_cast<slot>(tavro_device_request_cancel),
    };
    slot got[20];
    // Reads the slots as consecutive pointers directly after the reserved head, so a slot that was
    // moved, or padding between them, would show as a mismatch.
    memcpy(got, reinterpret_cast<const char*>(&table) + sizeof(table.reserved), sizeof(got));
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(got[i], want[i]) << "slot " << i;
    }
    EXPECT_EQ(tavro_interface_create(nullptr), TAVRO_ERR_ARG);
}

} // namespace
