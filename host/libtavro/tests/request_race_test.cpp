// The cores against completions on other threads: an asynchronous request
// completed and released before the core returned, an answer that meets a
// timed-out waiter, a close that meets one, many requests at once, and
// closes and removals that meet a submission or a synchronous answer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "wym.request.pb-c.h"
#include "wym.response.pb-c.h"
#include "wym_codes.h"

namespace {

class RequestRace : public CoreFixture {
protected:
    tavro_msg_base_t* new_record()
    {
        void* rec = nullptr;
        EXPECT_EQ(tavro_device_request_create(&dev, WYM_CMD_STATUS, &rec), TAVRO_OK);
        return static_cast<tavro_msg_base_t*>(rec);
    }

    int async_request(tavro_msg_base_t* rec)
    {
        Wym__Request__Status req = WYM__REQUEST__STATUS__INIT;
        return __tavro_async_request_(pinned(), WYM_CMD_STATUS, &req.base, 5,
                                      on_test_async, rec, &rec->req_id);
    }

    int sync_request(tavro_msg_base_t* rec, int timeout_s)
    {
        Wym__Request__Status req = WYM__REQUEST__STATUS__INIT;
        return __tavro_sync_request_(pinned(), WYM_CMD_STATUS, &req.base, nullptr, rec,
                                     nullptr, nullptr, nullptr, timeout_s);
    }
};

// What a finish_cb saw before it destroyed its record.
struct Seen {
    std::mutex mutex;
    std::vector<uint64_t> ids;
};
Seen* g_seen;

int record_id_and_destroy(void* record, int status)
{
    auto* base = static_cast<tavro_msg_base_t*>(record);
    {
        std::lock_guard<std::mutex> guard(g_seen->mutex);
        g_seen->ids.push_back(base->req_id);
    }
    void* rec = record;
    tavro_device_request_destroy(nullptr, &rec);
    return 0;
}

TEST_F(RequestRace, CompletionBeforeTheCoreReturnsSeesItsIdAndMayDestroyTheRecord)
{
    Seen seen;
    g_seen = &seen;
    device->next_id = 100;
    // The engine's delivery thread completes every request before request()
    // returns to the core.
    device->on_filed = [this](tavro_msg_t* msg) {
        uint64_t id = msg->req_id;
        std::thread delivery([this, id] { EXPECT_TRUE(fake_answer(device, id, 0)); });
        delivery.join();
    };
    for (int i = 0; i < 20; ++i) {
        tavro_msg_base_t* rec = new_record();
        rec->finish_cb = record_id_and_destroy;
        EXPECT_EQ(async_request(rec), TAVRO_OK);
    }
    ASSERT_EQ(seen.ids.size(), 20u);
    for (uint64_t i = 0; i < 20; ++i) {
        EXPECT_EQ(seen.ids[i], 100 + i);
    }
}

TEST_F(RequestRace, AnswerThatMeetsTheTimeoutIsDroppedOnce)
{
    // The answer arrives after the wait gave up and before the withdrawal
    // takes the lock: the withdrawal finds nothing, the waiter frees once.
    std::vector<uint64_t> answered;
    device->on_delete = [&](uint64_t id) {
        std::thread delivery([&, id] {
            if (fake_answer(device, id, 0, reinterpret_cast<const uint8_t*>("late"), 4)) {
                answered.push_back(id);
            }
        });
        delivery.join();
    };
    tavro_msg_base_t* rec = new_record();
    EXPECT_EQ(sync_request(rec, 0), TAVRO_ERR_TIMEOUT);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(fake_pending_count(device), 0u);
    void* r = rec;
    tavro_device_request_destroy(&dev, &r);
}

TEST_F(RequestRace, TimedOutWaiterLeavesADeviceThatACloseFreedAlone)
{
    // A close holds the write lock across the waiter's time-out, ends the
    // request with -49 and frees the device. The waiter, whether it saw the
    // -49 or timed out first, must not call into the freed device.
    std::mutex m;
    std::condition_variable cv;
    bool filed = false;
    device->on_filed = [&](tavro_msg_t*) {
        std::lock_guard<std::mutex> guard(m);
        filed = true;
        cv.notify_all();
    };
    std::thread closer([&] {
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return filed; });
        }
        uv_rwlock_wrlock(&h->lock);
        // Across the waiter's one-second wait (timeout 0 plus the grace).
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        fake_fail_pending(device);
        device->gone = true;
        uv_rwlock_wrunlock(&h->lock);
    });
    tavro_msg_base_t* rec = new_record();
    int ret = sync_request(rec, 0);
    closer.join();
    EXPECT_TRUE(ret == TAVRO_ERR_TIMEOUT || ret == TAVRO_ERR_LINK) << ret;
    EXPECT_EQ(device->used_when_gone, 0);
    device->gone = false;
    void* r = rec;
    tavro_device_request_destroy(&dev, &r);
}

TEST_F(RequestRace, TimedOutWaiterOfAClaimedDeviceWaitsForItsEnd)
{
    // A close claimed the device before the waiter's time-out but ends its
    // requests only later: the waiter must neither call into the device nor
    // release the message before that end.
    std::mutex m;
    std::condition_variable cv;
    bool filed = false;
    device->on_filed = [&](tavro_msg_t*) {
        std::lock_guard<std::mutex> guard(m);
        filed = true;
        cv.notify_all();
    };
    std::atomic<bool> ended{false};
    std::thread closer([&] {
        {
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return filed; });
        }
        uv_rwlock_wrlock(&h->lock);
        dev.data1 = nullptr;
        device->gone = true;
        uv_rwlock_wrunlock(&h->lock);
        // Past the waiter's one-second wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ended = true;
        fake_fail_pending(device);
    });
    tavro_msg_base_t* rec = new_record();
    int ret = sync_request(rec, 0);
    EXPECT_TRUE(ended);
    closer.join();
    EXPECT_TRUE(ret == TAVRO_ERR_TIMEOUT || ret == TAVRO_ERR_LINK) << ret;
    EXPECT_EQ(device->used_when_gone, 0);
    device->gone = false;
    dev.data1 = device;
    void* r = rec;
    tavro_device_request_destroy(&dev, &r);
}

TEST_F(RequestRace, ManyThreadsSubmitWhileADeliveryThreadAnswers)
{
    constexpr int kThreads = 4;
    constexpr int kRequests = 50;
    std::atomic<bool> stop{false};
    std::atomic<int> finished{0};
    // Answers whatever is pending, in no particular order, until stopped.
    std::thread delivery([&] {
        while (!stop) {
            uint64_t id = UINT64_MAX;
            {
                std::lock_guard<std::mutex> guard(device->mutex);
                if (!device->pending.empty()) {
                    id = device->pending.rbegin()->first;
                }
            }
            if (id != UINT64_MAX) {
                fake_answer(device, id, 0);
            } else {
                std::this_thread::yield();
            }
        }
    });
    static std::atomic<int>* g_finished;
    g_finished = &finished;
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&, t] {
            for (int i = 0; i < kRequests; ++i) {
                tavro_msg_base_t* rec = new_record();
                if ((i + t) % 2 == 0) {
                    rec->finish_cb = [](void* record, int status) {
                        void* r = record;
                        tavro_device_request_destroy(nullptr, &r);
                        ++*g_finished;
                        return 0;
                    };
                    EXPECT_EQ(async_request(rec), TAVRO_OK);
                } else {
                    EXPECT_EQ(sync_request(rec, 5), TAVRO_OK);
                    void* r = rec;
                    tavro_device_request_destroy(&dev, &r);
                    ++finished;
                }
            }
        });
    }
    for (std::thread& c : clients) {
        c.join();
    }
    while (finished < kThreads * kRequests && fake_pending_count(device) > 0) {
        std::this_thread::yield();
    }
    stop = true;
    delivery.join();
    EXPECT_EQ(finished, kThreads * kRequests);
}

// ---- Closes and removals against the task functions ----

// The task functions read the device's resource key while they build the
// request: there a test acts in the middle of a submission.
std::function<void()> g_while_building;

char* key_while_building(tavro_device_t*, tavro_mem_pool_t*)
{
    if (g_while_building) {
        g_while_building();
    }
    return nullptr;
}

struct SubmissionCase {
    const char* name;
    uint32_t code;
    bool in_request; // act inside the engine's request instead of while building
};

class CloseDuringSubmission : public RequestRace,
                              public ::testing::WithParamInterface<SubmissionCase> {};

TEST_P(CloseDuringSubmission, WaitsUntilTheRequestIsHandedOver)
{
    // A close that starts while a request is being built or handed over may
    // neither claim nor free the device before the engine has the request;
    // then it ends the request with -49.
    const SubmissionCase& c = GetParam();
    void* rec = nullptr;
    ASSERT_EQ(tavro_device_request_create(&dev, c.code, &rec), TAVRO_OK);
    device->head.key = key_while_building;
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    bool closed_too_early = false;
    std::thread closer;
    auto close_now = [&] {
        closer = std::thread([&] {
            EXPECT_EQ(tavro_device_close(&dev), TAVRO_OK);
            std::lock_guard<std::mutex> guard(m);
            closed = true;
            cv.notify_all();
        });
        // Ample time for a close that nothing holds back.
        std::unique_lock<std::mutex> lock(m);
        closed_too_early = cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return closed; });
    };
    if (c.in_request) {
        device->on_filed = [&](tavro_msg_t*) { close_now(); };
    } else {
        g_while_building = close_now;
    }
    int ret = tavro_device_request(&dev, c.code, rec, 5);
    g_while_building = nullptr;
    ASSERT_TRUE(closer.joinable());
    closer.join();
    EXPECT_FALSE(closed_too_early);
    EXPECT_EQ(ret, TAVRO_ERR_LINK);
    EXPECT_EQ(dev.data1, nullptr);
    tavro_device_request_destroy(&dev, &rec);
}

INSTANTIATE_TEST_SUITE_P(
    Tasks, CloseDuringSubmission,
    ::testing::Values(SubmissionCase{"State", WYM_CMD_STATUS, false},
                      SubmissionCase{"Information", WYM_CMD_INFORMATION, false},
                      SubmissionCase{"Sign", WYM_CMD_SIGN, false},
                      SubmissionCase{"LogoutInRequest", WYM_CMD_LOGOUT, true}),
    [](const ::testing::TestParamInfo<SubmissionCase>& p) { return p.param.name; });

std::atomic<int> g_resets;

int count_reset(tavro_device_t* device, const Wym__Response__DeviceResource*)
{
    auto* fake = reinterpret_cast<FakeDevice*>(device);
    if (fake->gone) {
        ++fake->used_when_gone;
    } else {
        ++g_resets;
    }
    return TAVRO_OK;
}

TEST_F(RequestRace, SynchronousAnswerThatMeetsARemovalFillsTheRecordOnly)
{
    // The removal claims and frees the device between the answer and the
    // waiter's return: the record still gets the answer, the freed device's
    // resource cache is left alone.
    g_resets = 0;
    device->head.key = key_while_building;
    device->head.reset = count_reset;
    Wym__Response__Status st = WYM__RESPONSE__STATUS__INIT;
    st.user_name = const_cast<char*>("amy");
    std::string body(protobuf_c_message_get_packed_size(&st.base), '\0');
    protobuf_c_message_pack(&st.base, reinterpret_cast<uint8_t*>(&body[0]));
    auto answer = [&](uint64_t id) {
        EXPECT_TRUE(fake_answer(device, id, 0, reinterpret_cast<const uint8_t*>(body.data()),
                                static_cast<uint32_t>(body.size())));
    };
    bool remove = false;
    std::thread terminal;
    device->on_filed = [&](tavro_msg_t* msg) {
        uint64_t id = msg->req_id;
        terminal = std::thread([&, id] {
            if (!remove) {
                answer(id);
                return;
            }
            uv_rwlock_wrlock(&h->lock);
            dev.data1 = nullptr;
            device->gone = true;
            answer(id);
            uv_rwlock_wrunlock(&h->lock);
        });
    };
    for (bool removal : {false, true}) {
        SCOPED_TRACE(removal);
        remove = removal;
        void* rec = nullptr;
        ASSERT_EQ(tavro_device_request_create(&dev, WYM_CMD_STATUS, &rec), TAVRO_OK);
        EXPECT_EQ(tavro_device_request(&dev, WYM_CMD_STATUS, rec, 5), TAVRO_OK);
        terminal.join();
        EXPECT_STREQ(static_cast<tavro_state_param_t*>(rec)->user_name, "amy");
        tavro_device_request_destroy(&dev, &rec);
    }
    EXPECT_EQ(g_resets, 1);
    EXPECT_EQ(device->used_when_gone, 0);
    device->gone = false;
    dev.data1 = device;
}

} // namespace
