// The USB road under load: eight client threads submit thousands of mixed
// asynchronous and synchronous requests to the emulated terminal, cancel
// some, destroy records and submit again from inside their callbacks; then
// each leaves requests pending that the terminal never answers (waiting in
// synchronous ones, cancelling others) and the terminal is pulled out. Every
// accepted request gets exactly one finish_cb, the device's remove_cb comes
// once, and nothing is left behind (the sanitizer builds check the memory).
//
// The clients stop submitting new tasks before the removal: a task function
// reads the device context's data1 without the context lock, so a
// submission racing with a removal is not part of what is tested here.

#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "libtavro.h"
#include "libvek.h"
#include "log_capture.h"
#include "task_terminal.h"
#include "tavro_share_mem.h"
#include "wym_codes.h"

namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 8;
constexpr int kPerThread = 400;
constexpr int kPendingPerThread = 6;

// One submission and what came back for it; lives until the end of the test
// (the record itself may be gone long before).
struct Ticket {
    std::atomic<int> finished{0};
    std::atomic<int> tracks{0};
    std::atomic<int> status{1};
    std::atomic<bool> accepted{false};
    bool destroy_in_callback = false;
    bool submit_in_callback = false;
};

struct Shared {
    tavro_device_ctx_t* dev = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Ticket> tickets;
    std::atomic<int> accepted{0};
    std::atomic<int> finished{0};
    std::atomic<int> extra_finishes{0};

    Ticket& ticket()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return tickets.emplace_back();
    }
};

Shared* g_shared = nullptr;

int submit_async(uint32_t code, bool destroy_in_callback, bool submit_in_callback,
                 Ticket** out = nullptr, void** record_out = nullptr);

int on_finish(void* record, int status)
{
    auto* base = static_cast<tavro_msg_base_t*>(record);
    auto* t = static_cast<Ticket*>(base->user_data[0]);
    t->status = status;
    if (t->finished.fetch_add(1) != 0) {
        g_shared->extra_finishes++;
    }
    bool destroy = t->destroy_in_callback;
    bool again = t->submit_in_callback;
    if (destroy) {
        void* rec = record;
        tavro_device_request_destroy(g_shared->dev, &rec);
    }
    if (again) {
        submit_async(WYM_CMD_STATUS, true, false);
    }
    g_shared->finished++;
    {
        std::lock_guard<std::mutex> guard(g_shared->mutex);
    }
    g_shared->changed.notify_all();
    return 0;
}

int on_track(tavro_sign_param_t* param, uint64_t, const tavro_sign_event_t*)
{
    static_cast<Ticket*>(param->base.user_data[0])->tracks++;
    return 0;
}

// Creates and submits an asynchronous record; the ticket only counts when
// the library accepted it. A record that finish_cb does not destroy is
// handed back through record_out (or destroyed here when refused).
int submit_async(uint32_t code, bool destroy_in_callback, bool submit_in_callback, Ticket** out,
                 void** record_out)
{
    void* rec = nullptr;
    if (tavro_device_request_create(g_shared->dev, code, &rec) != TAVRO_OK) {
        return TAVRO_ERR_NULL;
    }
    Ticket& t = g_shared->ticket();
    t.destroy_in_callback = destroy_in_callback;
    t.submit_in_callback = submit_in_callback;
    auto* base = static_cast<tavro_msg_base_t*>(rec);
    base->async = 1;
    base->finish_cb = on_finish;
    base->user_data[0] = &t;
    if (code == WYM_CMD_SIGN) {
        static_cast<tavro_sign_param_t*>(rec)->track_cb = on_track;
    }
    if (record_out != nullptr) {
        *record_out = rec;
    }
    // A refusal because the link's send queue stayed busy ("dev busy", -1)
    // leaves the record ours: the client tries again.
    int r;
    while ((r = tavro_device_request(g_shared->dev, code, rec, 5)) == VEK_ERR_OTHER) {
    }
    if (r == TAVRO_ASYNC_ACCEPTED) {
        t.accepted = true;
        g_shared->accepted++;
        if (out != nullptr) {
            *out = &t;
        }
    } else {
        // Refused: nobody calls finish_cb; the record is still ours.
        tavro_device_request_destroy(g_shared->dev, &rec);
        if (record_out != nullptr) {
            *record_out = nullptr;
        }
    }
    return r;
}

class UsbStress : public ::testing::Test {
protected:
    void SetUp() override
    {
        tavro_share_mem_t existing;
        if (tavro_share_mem_get(&existing) == 0) {
            GTEST_SKIP() << "a service is published on this machine";
        }
        // Slow enough that cancels meet pending tasks.
        emterm::Script slow;
        slow.delay = 20ms;
        term.tasks().script(WYM_CMD_INFORMATION, slow);
        log.attach(&ctx);
        ASSERT_EQ(tavro_init(&ctx), TAVRO_OK);
        char ids[512] = {0};
        ASSERT_EQ(tavro_device_enum(&ctx, ids, sizeof ids), 1);
        snprintf(dev.id, sizeof dev.id, "%s", ids);
        dev.remove_cb = on_remove;
        dev.user_data = this;
        ASSERT_EQ(tavro_device_open(&ctx, &dev), TAVRO_OK);
        shared.dev = &dev;
        g_shared = &shared;
    }

    void TearDown() override
    {
        if (dev.data1 != nullptr) {
            tavro_device_close(&dev);
        }
        if (ctx.data1 != nullptr) {
            EXPECT_EQ(tavro_free(&ctx), TAVRO_OK);
        }
        g_shared = nullptr;
    }

    static int on_remove(tavro_device_ctx_t* d)
    {
        auto* self = static_cast<UsbStress*>(d->user_data);
        std::lock_guard<std::mutex> guard(self->shared.mutex);
        self->removals++;
        self->data1_at_removal = d->data1;
        self->shared.changed.notify_all();
        return 0;
    }

    void client(unsigned seed)
    {
        std::mt19937 rng(seed);
        for (int i = 0; i < kPerThread; ++i) {
            switch (rng() % 8) {
            case 0: // synchronous
            case 1: {
                void* rec = nullptr;
                if (tavro_device_request_create(&dev, WYM_CMD_STATUS, &rec) == TAVRO_OK) {
                    // 0, or after the removal -49, -64 or a link code.
                    EXPECT_NE(tavro_device_request(&dev, WYM_CMD_STATUS, rec, 5),
                              TAVRO_ASYNC_ACCEPTED);
                    tavro_device_request_destroy(&dev, &rec);
                }
                break;
            }
            case 2: { // cancelled while pending, destroyed once finished
                Ticket* t = nullptr;
                void* rec = nullptr;
                if (submit_async(WYM_CMD_INFORMATION, false, false, &t, &rec) ==
                    TAVRO_ASYNC_ACCEPTED) {
                    uint64_t id = static_cast<tavro_msg_base_t*>(rec)->req_id;
                    tavro_device_request_cancel(&dev, id);
                    std::unique_lock<std::mutex> lock(shared.mutex);
                    EXPECT_TRUE(shared.changed.wait_for(lock, 30s, [t] { return t->finished > 0; }));
                    lock.unlock();
                    tavro_device_request_destroy(&dev, &rec);
                }
                break;
            }
            case 3: // a signature with pen events
                submit_async(WYM_CMD_SIGN, true, false);
                break;
            case 4: // submits another one from its callback
                submit_async(WYM_CMD_STATUS, true, true);
                break;
            default:
                submit_async(WYM_CMD_STATUS, true, false);
                break;
            }
        }
    }

    // Requests the terminal never answers, then a synchronous one whose
    // caller waits until the removal ends it, cancelling the others
    // meanwhile.
    void leave_pending()
    {
        std::vector<std::pair<Ticket*, void*>> kept;
        for (int i = 0; i < kPendingPerThread; ++i) {
            Ticket* t = nullptr;
            void* rec = nullptr;
            bool keep = i % 2 == 0;
            if (submit_async(WYM_CMD_LOGOUT, !keep, i % 3 == 0, &t, keep ? &rec : nullptr) ==
                    TAVRO_ASYNC_ACCEPTED &&
                keep) {
                kept.emplace_back(t, rec);
            }
        }
        std::thread canceller([&] {
            for (auto& k : kept) {
                tavro_device_request_cancel(&dev, static_cast<tavro_msg_base_t*>(k.second)->req_id);
            }
        });
        void* rec = nullptr;
        if (tavro_device_request_create(&dev, WYM_CMD_LOGOUT, &rec) == TAVRO_OK) {
            pending_sync++;
            int r;
            while ((r = tavro_device_request(&dev, WYM_CMD_LOGOUT, rec, 60)) == VEK_ERR_OTHER) {
            }
            EXPECT_EQ(r, TAVRO_ERR_LINK);
            tavro_device_request_destroy(&dev, &rec);
        }
        canceller.join();
        for (auto& k : kept) {
            std::unique_lock<std::mutex> lock(shared.mutex);
            EXPECT_TRUE(shared.changed.wait_for(lock, 30s, [&] { return k.first->finished > 0; }));
            lock.unlock();
            EXPECT_EQ(k.first->status.load(), TAVRO_ERR_LINK);
            tavro_device_request_destroy(&dev, &k.second);
        }
    }

    vusb::Bus bus;
    emterm::TaskTerminal term{bus};
    tavro_ctx_t ctx{};
    tavro_device_ctx_t dev{};
    LogCapture log;
    Shared shared;
    std::atomic<int> removals{0};
    std::atomic<int> pending_sync{0};
    void* data1_at_removal = reinterpret_cast<void*>(1);
};

TEST_F(UsbStress, EveryAcceptedRequestFinishesOnceThroughARemoval)
{
    std::vector<std::thread> clients;
    for (int i = 0; i < kThreads; ++i) {
        clients.emplace_back([this, i] { client(1234u + (unsigned)i); });
    }
    for (std::thread& c : clients) {
        c.join();
    }
    clients.clear();
    // Everything so far is answered; from now on logouts stay pending.
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        EXPECT_TRUE(shared.changed.wait_for(lock, 60s, [&] {
            return shared.finished.load() == shared.accepted.load();
        }));
    }
    const int answered = shared.accepted.load();
    emterm::Script never;
    never.answer = false;
    term.tasks().script(WYM_CMD_LOGOUT, never);
    for (int i = 0; i < kThreads; ++i) {
        clients.emplace_back([this] { leave_pending(); });
    }
    // Once every synchronous caller waits and the terminal holds every
    // logout, the terminal goes.
    EXPECT_TRUE(term.tasks().wait_received([&](const std::vector<emterm::Frame>& frames) {
        size_t logouts = 0;
        for (const emterm::Frame& f : frames) {
            logouts += f.type == WYM_TYPE_REQ && f.svr_code == WYM_CMD_LOGOUT;
        }
        return logouts >= (size_t)(kThreads * (kPendingPerThread + 1)) &&
               pending_sync.load() == kThreads;
    }));
    term.device().remove();
    for (std::thread& c : clients) {
        c.join();
    }
    EXPECT_GT(answered, kThreads * kPerThread / 2);
    printf("accepted %d asynchronous requests, %d of them answered before the removal\n",
           shared.accepted.load(), answered);
    // Whatever was still pending has ended with the removal.
    {
        std::unique_lock<std::mutex> lock(shared.mutex);
        EXPECT_TRUE(shared.changed.wait_for(lock, 60s, [&] {
            return shared.finished.load() == shared.accepted.load();
        })) << shared.finished.load() << " of " << shared.accepted.load();
    }
    EXPECT_EQ(shared.extra_finishes.load(), 0);
    int wrong = 0;
    size_t signatures_tracked = 0;
    {
        std::lock_guard<std::mutex> guard(shared.mutex);
        for (const Ticket& t : shared.tickets) {
            wrong += t.finished.load() != (t.accepted ? 1 : 0);
            signatures_tracked += t.tracks.load() > 0;
        }
    }
    EXPECT_EQ(wrong, 0) << "accepted requests finish once, refused ones never";
    EXPECT_GT(signatures_tracked, 0u);
    std::unique_lock<std::mutex> lock(shared.mutex);
    EXPECT_TRUE(shared.changed.wait_for(lock, 30s, [&] { return removals.load() > 0; }));
    EXPECT_EQ(removals.load(), 1);
    EXPECT_EQ(data1_at_removal, nullptr);
    lock.unlock();
}

} // namespace
