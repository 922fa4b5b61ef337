// The delivery of the socket engines against a peer that floods pen events:
// no pen event after its request's completion or after the close that ended
// it, a close that meets a synchronous sign's track_cb calling back into
// the SDK, and reading that stops while the delivery is behind, with every
// pen event delivered in order.

#include <gtest/gtest.h>

#include <future>

#include "socket_engine_fixture.h"
#include "tavro_sock_delivery.h"
#include "uv_lock.h"
#include "wym.response.pb-c.h"

namespace {

class SocketDeliveryTest : public SocketEngineTest {
  protected:
    void SetUp() override
    {
        SocketEngineTest::SetUp();
        // A line per frame of a flood would be kept for nothing.
        ctx.log_cb = nullptr;
    }

    tavro_sock_engine_t* engine()
    {
        return reinterpret_cast<tavro_sock_engine_t*>(h->engine);
    }

    bool pending(uint64_t req_id)
    {
        tavro_sock_engine_t* e = engine();
        uv_mutex_guard hold(&e->pending.lock);
        return tavro_pending_find_locked(&e->pending, req_id) != nullptr;
    }

    // Reads the delivery's state under the engine mutex.
    template <typename F> auto delivery(F f)
    {
        tavro_sock_engine_t* e = engine();
        uv_mutex_guard hold(&e->pending.lock);
        return f(e->delivery);
    }

    void start_direct()
    {
        ASSERT_TRUE(peer->start());
        ASSERT_EQ(create(tavro_engine_direct), TAVRO_OK);
    }
};

// Stream frames carrying the numbers from..from+count-1 for one request.
PeerBytes pen_frames(const PeerFrame& to, uint32_t from, uint32_t count)
{
    PeerBytes out;
    for (uint32_t i = from; i < from + count; ++i) {
        PeerBytes ev = peer_reply(
            to, 0, {(uint8_t)(i >> 24), (uint8_t)(i >> 16), (uint8_t)(i >> 8), (uint8_t)i},
            WYM_TYPE_STREAM);
        out.insert(out.end(), ev.begin(), ev.end());
    }
    return out;
}

uint32_t pen_number(const Bytes& b)
{
    return b.size() == 4 ? (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3]
                         : UINT32_MAX;
}

TEST_F(SocketDeliveryTest, NoPenEventAfterItsCompletionOrTheCloseThatEndedIt)
{
    // The peer streams pen events for the latest sign request without end.
    std::mutex m;
    PeerFrame target;
    bool have_target = false;
    std::atomic<bool> flooding{true};
    peer->set_handler([&](SocketPeer&, const PeerFrame& f) {
        if (f.header.svr_code == WYM_CMD_SIGN) {
            std::lock_guard<std::mutex> hold(m);
            target = f;
            have_target = true;
        }
    });
    start_direct();
    std::thread flood([&] {
        uint32_t n = 0;
        while (flooding) {
            PeerFrame to;
            {
                std::lock_guard<std::mutex> hold(m);
                if (!have_target) {
                    to.conn = -1;
                } else {
                    to = target;
                }
            }
            if (to.conn < 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            peer->send(to.conn, pen_frames(to, n, 64));
            n += 64;
        }
    });

    constexpr int kCycles = 300;
    std::atomic<int> closed_cycles{0};
    std::atomic<int> after_completion{0};
    std::atomic<int> after_close{0};
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
        ASSERT_EQ(open(0, "direct@"), TAVRO_OK) << "cycle " << cycle;
        MsgProbe* probe = &probes.add();
        probe->on_stream = [probe, cycle, &closed_cycles, &after_completion,
                            &after_close](tavro_msg_t*) {
            std::lock_guard<std::mutex> hold(probe->mutex);
            after_completion += probe->calls > 0 ? 1 : 0;
            after_close += closed_cycles >= cycle ? 1 : 0;
        };
        tavro_msg_t* msg = async_msg(0, WYM_CMD_SIGN, {}, probe);
        ASSERT_EQ(device(0)->request(device(0), msg), TAVRO_OK);
        // The close meets a running stream: pen events are being delivered.
        {
            std::unique_lock<std::mutex> hold(probe->mutex);
            ASSERT_TRUE(probe->changed.wait_for(hold, 10s, [&] { return !probe->streams.empty(); }))
                << "cycle " << cycle;
        }
        ASSERT_EQ(tavro_device_close(&devs[0]), TAVRO_OK);
        closed_cycles = cycle;
        EXPECT_EQ(probe->calls_now(), 1) << "cycle " << cycle;
        EXPECT_EQ(probe->status, TAVRO_ERR_LINK);
        {
            std::lock_guard<std::mutex> hold(m);
            have_target = false;
        }
    }
    flooding = false;
    flood.join();
    EXPECT_EQ(after_completion.load(), 0);
    EXPECT_EQ(after_close.load(), 0);
}

struct TrackCancel {
    SocketDeliveryTest* test;
    tavro_device_ctx_t* dev;
    std::mutex m;
    std::condition_variable changed;
    bool in_track = false;
    bool track_done = false;
    bool saw_end = false;
    std::function<bool(uint64_t)> ended;
};

int on_track_cancel(tavro_sign_param_t* param, uint64_t req_id, const tavro_sign_event_t*)
{
    auto* t = static_cast<TrackCancel*>(param->base.user_data[0]);
    {
        std::lock_guard<std::mutex> hold(t->m);
        t->in_track = true;
    }
    t->changed.notify_all();
    // Calls back into the SDK once the close has ended the request.
    bool saw_end = eventually([&] { return t->ended(req_id); }, 10s);
    tavro_device_request_cancel(t->dev, req_id);
    {
        std::lock_guard<std::mutex> hold(t->m);
        t->saw_end = saw_end;
        t->track_done = true;
    }
    t->changed.notify_all();
    return 0;
}

int on_finish_nothing(void*, int)
{
    return 0;
}

std::string packed_pen_event()
{
    Wym__Response__SignEvnet e = WYM__RESPONSE__SIGN_EVNET__INIT;
    e.has_id = 1;
    e.id = 1;
    std::string out(wym__response__sign_evnet__get_packed_size(&e), '\0');
    wym__response__sign_evnet__pack(&e, reinterpret_cast<uint8_t*>(&out[0]));
    return out;
}

TEST_F(SocketDeliveryTest, CloseWhileASynchronousSignsTrackCallsCancel)
{
    std::string ev = packed_pen_event();
    peer->set_handler([&](SocketPeer& p, const PeerFrame& f) {
        if (f.header.svr_code == WYM_CMD_SIGN) {
            p.send(f.conn, peer_reply(f, 0, PeerBytes(ev.begin(), ev.end()), WYM_TYPE_STREAM));
        }
    });
    start_direct();
    ASSERT_EQ(open(0, "direct@"), TAVRO_OK);
    TrackCancel t;
    t.test = this;
    t.dev = &devs[0];
    t.ended = [this](uint64_t id) { return !pending(id); };
    tavro_sign_param_t* rec = nullptr;
    ASSERT_EQ(tavro_device_request_create(&devs[0], WYM_CMD_SIGN, reinterpret_cast<void**>(&rec)),
              TAVRO_OK);
    rec->base.async = 0;
    rec->base.finish_cb = on_finish_nothing;
    rec->base.user_data[0] = &t;
    rec->track_cb = on_track_cancel;
    std::atomic<int> sign_result{1};
    std::thread signer([&] { sign_result = tavro_device_sign_launch(&devs[0], rec, 30); });
    {
        std::unique_lock<std::mutex> hold(t.m);
        ASSERT_TRUE(t.changed.wait_for(hold, 10s, [&] { return t.in_track; }));
    }
    auto closer = std::async(std::launch::async, [&] { return tavro_device_close(&devs[0]); });
    if (closer.wait_for(5s) != std::future_status::ready) {
        ADD_FAILURE() << "the close and the pen event wait for each other";
        fflush(stdout);
        _exit(1);
    }
    EXPECT_EQ(closer.get(), TAVRO_OK);
    signer.join();
    EXPECT_EQ(sign_result.load(), TAVRO_ERR_LINK);
    std::lock_guard<std::mutex> hold(t.m);
    EXPECT_TRUE(t.track_done);
    EXPECT_TRUE(t.saw_end);
    tavro_device_request_destroy(&devs[0], reinterpret_cast<void**>(&rec));
}

TEST_F(SocketDeliveryTest, ReadingStopsWhileTheDeliveryIsBehindAndNothingIsLost)
{
    std::mutex m;
    PeerFrame sign;
    bool have_sign = false;
    std::condition_variable got_sign;
    peer->set_handler([&](SocketPeer&, const PeerFrame& f) {
        if (f.header.svr_code == WYM_CMD_SIGN) {
            std::lock_guard<std::mutex> hold(m);
            sign = f;
            have_sign = true;
            got_sign.notify_all();
        }
    });
    start_direct();
    ASSERT_EQ(open(0, "direct@"), TAVRO_OK);
    // The first pen event holds the delivery until the test lets it go.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    MsgProbe& probe = probes.add();
    probe.on_stream = [&probe, released](tavro_msg_t*) {
        bool first;
        {
            std::lock_guard<std::mutex> hold(probe.mutex);
            first = probe.streams.empty();
        }
        if (first) {
            released.wait();
        }
    };
    ASSERT_EQ(device(0)->request(device(0), async_msg(0, WYM_CMD_SIGN, {}, &probe)), TAVRO_OK);
    {
        std::unique_lock<std::mutex> hold(m);
        ASSERT_TRUE(got_sign.wait_for(hold, 10s, [&] { return have_sign; }));
    }
    // Far more than the bound, in writes that the kernel cannot all hold.
    constexpr uint32_t kEvents = 400000;
    constexpr uint32_t kBatch = 4000;
    std::atomic<uint32_t> sent{0};
    std::thread flood([&] {
        for (uint32_t n = 0; n < kEvents; n += kBatch) {
            peer->send(sign.conn, pen_frames(sign, n, kBatch));
            sent = n + kBatch;
        }
        peer->send(sign.conn, peer_reply(sign, 0, {7}));
    });
    bool paused = eventually(
        [&] { return delivery([](tavro_delivery_t& d) { return d.paused; }) != 0; }, 10s);
    size_t held = delivery([](tavro_delivery_t& d) { return d.bytes; });
    uint32_t sent_then = sent;
    release.set_value();
    flood.join();
    EXPECT_TRUE(paused);
    EXPECT_LE(held, (size_t)TAVRO_DELIVERY_HIGH + 2 * TAVRO_SOCK_READ_SIZE);
    EXPECT_LT(sent_then, kEvents) << "the peer's writes went through while the delivery was held";
    ASSERT_TRUE(probe.wait_calls(1, 60000));
    EXPECT_EQ(probe.status, 0);
    std::lock_guard<std::mutex> hold(probe.mutex);
    ASSERT_EQ(probe.streams.size(), (size_t)kEvents);
    for (uint32_t i = 0; i < kEvents; ++i) {
        ASSERT_EQ(pen_number(probe.streams[i]), i);
    }
}

TEST_F(SocketDeliveryTest, ARequestAboveWhatTheServiceTakesIsRefusedAndNothingElseIsTouched)
{
    answering = false;
    std::mutex m;
    std::vector<PeerFrame> got;
    peer->set_handler([&](SocketPeer&, const PeerFrame& f) {
        std::lock_guard<std::mutex> hold(m);
        got.push_back(f);
    });
    start_direct();
    ASSERT_EQ(open(0, "direct@"), TAVRO_OK);
    MsgProbe& sign = probes.add();
    PeerFrame sf = submit(0, async_msg(0, WYM_CMD_SIGN, {}, &sign));
    struct Case {
        const char* what;
        size_t body;
        int result;
    } cases[] = {
        {"frame of exactly 2 MiB", TAVRO_SOCK_BODY_MAX, TAVRO_OK},
        {"one byte more", TAVRO_SOCK_BODY_MAX + 1, TAVRO_ERR_ARG},
        {"2 MiB + 1 of body", 0x200001, TAVRO_ERR_ARG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MsgProbe& probe = probes.add();
        tavro_msg_t* msg = async_msg(0, WYM_CMD_RESOURCE_ADD, Bytes(c.body, 0x5A), &probe);
        size_t before = peer->frames().size();
        int r = device(0)->request(device(0), msg);
        EXPECT_EQ(r, c.result);
        if (r == TAVRO_OK) {
            ASSERT_TRUE(peer->wait_frames(before + 1));
            PeerFrame f = peer->frames()[before];
            EXPECT_EQ(wym_get_be32(f.raw.data()), (uint32_t)TAVRO_FRAME_MAX);
        } else {
            msg->pool->destroy(&msg->pool);
        }
    }
    // The connection and the pending sign are untouched.
    ASSERT_TRUE(peer->send(sf.conn, peer_reply(sf, 0, {9})));
    ASSERT_TRUE(sign.wait_calls(1));
    EXPECT_EQ(sign.status, 0);
    EXPECT_EQ(removed_count(0), 0);
    EXPECT_EQ(peer->connections(), 1u);
}

} // namespace
