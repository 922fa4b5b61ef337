/*
 * Checks an event made of a mutex, a condition and a one-bit flag. A signal sets the flag and
 * wakes a waiter; a successful wait clears it again, so each signal state is consumed once. The
 * tests cover signals before, during and without a wait, the deadline of timed waits, and null
 * arguments. The fixture gives each test its own event and checks that destroy clears the pointer.
 */
#include "uv_event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// uv_hrtime counts nanoseconds; the division rounds down, so 1,999,999 ns reads as 1 ms.
uint64_t elapsed_ms(uint64_t since)
{
    return (uv_hrtime() - since) / 1000000;
}

class Event : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(uv_event_create(&event), 0); }
    void TearDown() override
    {
        EXPECT_EQ(uv_event_destroy(&event), 0);
        EXPECT_EQ(event, nullptr);
    }

    uv_event_t* event = nullptr;
};

TEST_F(Event, SignalBeforeWaitIsKept)
{
    EXPECT_EQ(event->flag, 0);
    ASSERT_EQ(uv_event_signal(event), 0);
    EXPECT_EQ(uv_event_timewait(event, 0), 0);
    EXPECT_EQ(event->flag, 0);
}

TEST_F(Event, TimedWaitWithoutSignalTimesOut)
{
    uint64_t start = uv_hrtime();
    EXPECT_EQ(uv_event_timewait(event, 100), UV_ETIMEDOUT);
    EXPECT_GE(elapsed_ms(start), 100u);
    // A time-out of 0 only polls the flag.
    EXPECT_EQ(uv_event_timewait(event, 0), UV_ETIMEDOUT);
}

TEST_F(Event, FlagIsOneBitNotACount)
{
    ASSERT_EQ(uv_event_signal(event), 0);
    ASSERT_EQ(uv_event_signal(event), 0);
    // The first wait uses up both signals, so the second one finds the flag clear and times out.
    EXPECT_EQ(uv_event_wait(event), 0);
    EXPECT_EQ(uv_event_timewait(event, 20), UV_ETIMEDOUT);
}

TEST_F(Event, ResetDropsAPendingSignal)
{
    ASSERT_EQ(uv_event_signal(event), 0);
    ASSERT_EQ(uv_event_reset(event), 0);
    EXPECT_EQ(uv_event_timewait(event, 20), UV_ETIMEDOUT);
}

TEST_F(Event, SignalFromAnotherThreadWakesTheWaiter)
{
    // Repeated because the signal may land before or after the wait begins, and both orders must
    // work.
    for (int round = 0; round < 50; round++) {
        std::thread signaller([this] { uv_event_signal(event); });
        EXPECT_EQ(uv_event_timewait(event, 30000), 0);
        signaller.join();
        EXPECT_EQ(event->flag, 0);
    }
    std::thread signaller([this] { uv_event_signal(event); });
    EXPECT_EQ(uv_event_wait(event), 0);
    signaller.join();
    // The longest time-out is still a wait, not an overflow into the past.
    std::thread late([this] { uv_event_signal(event); });
    EXPECT_EQ(uv_event_timewait(event, UINT64_MAX), 0);
    late.join();
}

// Wake-ups without the flag must not restart the time-out: a thread keeps
// waking the condition while the waiter waits 200 ms.
TEST_F(Event, SpuriousWakeupsKeepTheDeadline)
{
    std::atomic<bool> stop{false};
    std::thread waker([&] {
        uint64_t start = uv_hrtime();
        // The five-second cap ends the wake-ups even if the waiter restarts its time-out each
        // time; without it such a wait would hang the test.
        while (!stop.load() && elapsed_ms(start) < 5000) {
            uv_mutex_lock(&event->mutex);
            // Wakes the condition but leaves the flag at 0, just as a spurious wake-up would.
            uv_cond_signal(&event->cond);
            uv_mutex_unlock(&event->mutex);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    uint64_t start = uv_hrtime();
    int rc = uv_event_timewait(event, 200);
    uint64_t took = elapsed_ms(start);
    // The waker is stopped and joined before the checks, so no thread uses the event when the
    // fixture destroys it.
    stop = true;
    waker.join();
    EXPECT_EQ(rc, UV_ETIMEDOUT);
    EXPECT_GE(took, 200u);
    // A wait that restarted on each wake-up would last until the waker gives up.
    EXPECT_LT(took, 4000u);
}

TEST(EventArgs, NullEvent)
{
    EXPECT_EQ(uv_event_create(nullptr), -1);
    EXPECT_EQ(uv_event_wait(nullptr), -1);
    EXPECT_EQ(uv_event_timewait(nullptr, 1), -1);
    EXPECT_EQ(uv_event_signal(nullptr), -1);
    EXPECT_EQ(uv_event_reset(nullptr), -1);
    uv_event_t* none = nullptr;
    // Destroying nothing counts as success, while the other calls return -1 for null.
    EXPECT_EQ(uv_event_destroy(&none), 0);
    EXPECT_EQ(uv_event_destroy(nullptr), 0);
}

} // namespace
