// The cores against completions on other threads: an asynchronous request
// completed and released before the core returned, an answer that meets a
// timed-out waiter, a close that meets one, and many requests at once.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "wym.request.pb-c.h"
#include "wym_codes.h"

namespace {

int on_test_async(tavro_msg_t* msg, int status)
{
    auto* base = static_cast<tavro_msg_base_t*>(msg->param);
    if (base != nullptr && base->finish_cb != nullptr) {
        base->finish_cb(base, status);
    }
    msg->pool->destroy(&msg->pool);
    return 0;
}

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
        return __tavro_async_request_(&device->head, WYM_CMD_STATUS, &req.base, 5,
                                      on_test_async, rec, &rec->req_id);
    }

    int sync_request(tavro_msg_base_t* rec, int timeout_s)
    {
        Wym__Request__Status req = WYM__REQUEST__STATUS__INIT;
        return __tavro_sync_request_(&device->head, WYM_CMD_STATUS, &req.base, nullptr, rec,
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

} // namespace
