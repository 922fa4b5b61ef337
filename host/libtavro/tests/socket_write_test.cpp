// The socket engines' writing from the callers' threads: frames of many
// threads stay whole and in order behind one that the socket took only in
// part, a caller's frame does not overtake what it queued before, and once
// a connection is gone no caller writes to the descriptor number it had.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "socket_engine_fixture.h"
#include "uv_lock.h"

namespace {

class SocketWriteTest : public SocketEngineTest {
protected:
    tavro_sock_engine_t* engine() { return reinterpret_cast<tavro_sock_engine_t*>(h->engine); }

    int wfd()
    {
        uv_mutex_guard hold(&engine()->wlock);
        return engine()->wfd;
    }
};

// A body that tells its sender and place, and fills len bytes with a
// pattern of both, so that a frame cut into by another shows.
Bytes tagged_body(uint8_t sender, uint32_t seq, size_t len)
{
    Bytes b(len);
    for (size_t i = 0; i < len; ++i) {
        b[i] = (uint8_t)(sender * 31 + seq + i);
    }
    b[0] = sender;
    b[1] = (uint8_t)(seq >> 8);
    b[2] = (uint8_t)seq;
    return b;
}

TEST_F(SocketWriteTest, FramesOfManyThreadsStayWholeAndInOrderBehindOneSentInPart)
{
    answering = false;
    ASSERT_TRUE(peer->start());
    ASSERT_EQ(create(tavro_engine_direct), TAVRO_OK);
    ASSERT_EQ(open(0, "direct@"), TAVRO_OK);
    // The service does not read: the big frame fills the socket, and the
    // rest of it waits for the engine thread.
    peer->set_reading(false);
    constexpr size_t kBig = 1536 * 1024;
    constexpr int kThreads = 8;
    constexpr uint32_t kEach = 40;
    MsgProbe& big_probe = probes.add();
    std::vector<MsgProbe*> small;
    for (int i = 0; i < kThreads * (int)kEach; ++i) {
        small.push_back(&probes.add());
    }
    ASSERT_EQ(device(0)->request(device(0), async_msg(0, WYM_CMD_RESOURCE_ADD,
                                                       tagged_body(0xEE, 0, kBig), &big_probe)),
              TAVRO_OK);
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (uint32_t s = 0; s < kEach; ++s) {
                MsgProbe* probe = small[(size_t)t * kEach + s];
                tavro_msg_t* msg =
                    async_msg(0, WYM_CMD_STATUS, tagged_body((uint8_t)t, s, 64 + s), probe);
                refused += device(0)->request(device(0), msg) != TAVRO_OK;
                if (s == kEach / 2) {
                    // Reading resumes while the others still write.
                    peer->set_reading(true);
                }
            }
        });
    }
    for (std::thread& s : senders) {
        s.join();
    }
    peer->set_reading(true);
    EXPECT_EQ(refused, 0);
    ASSERT_TRUE(peer->wait_frames(1 + kThreads * kEach, 20s));
    std::vector<PeerFrame> got = peer->frames();
    ASSERT_EQ(got.size(), 1u + kThreads * kEach);
    EXPECT_EQ(got[0].body, tagged_body(0xEE, 0, kBig)) << "the big frame was cut into";
    uint32_t next[kThreads] = {};
    for (size_t i = 1; i < got.size(); ++i) {
        const PeerFrame& f = got[i];
        ASSERT_GE(f.body.size(), 3u);
        int t = f.body[0];
        ASSERT_LT(t, kThreads) << "frame " << i;
        uint32_t s = (uint32_t)f.body[1] << 8 | f.body[2];
        EXPECT_EQ(s, next[t]) << "thread " << t << " out of order";
        EXPECT_EQ(f.body, tagged_body((uint8_t)t, s, 64 + s)) << "frame " << i << " damaged";
        next[t] = s + 1;
    }
}

// Holds the engine thread at the log line it writes just before a queued
// cancel's frame, while the test thread goes on.
struct CancelGate {
    std::thread::id test_thread;
    std::promise<void> reached;
    std::shared_future<void> open;
    std::atomic<bool> armed{true};

    __attribute__((format(printf, 6, 0))) static int on_line(tavro_ctx_t* ctx, int, const char*,
                                                             unsigned long, int, const char* fmt,
                                                             va_list)
    {
        auto* gate = static_cast<CancelGate*>(ctx->reserved);
        if (strncmp(fmt, "flags  -->>", 11) == 0 &&
            std::this_thread::get_id() != gate->test_thread && gate->armed.exchange(false)) {
            gate->reached.set_value();
            gate->open.wait();
        }
        return 0;
    }
};

TEST_F(SocketWriteTest, AFrameWrittenByItsCallerDoesNotOvertakeWhatItQueuedBefore)
{
    answering = false;
    std::promise<void> opener;
    CancelGate gate;
    gate.test_thread = std::this_thread::get_id();
    gate.open = opener.get_future().share();
    ctx.reserved = &gate;
    ctx.log_cb = CancelGate::on_line;
    ASSERT_TRUE(peer->start());
    ASSERT_EQ(create(tavro_engine_direct), TAVRO_OK);
    ASSERT_EQ(open(0, "direct@"), TAVRO_OK);
    MsgProbe& first = probes.add();
    PeerFrame a = submit(0, async_msg(0, WYM_CMD_SIGN, {}, &first));
    // The cancel is queued; the engine thread takes it and stops at its
    // log line, before its frame is written.
    ASSERT_EQ(device(0)->request_delete(device(0), 0, a.header.req_id), TAVRO_OK);
    ASSERT_EQ(gate.reached.get_future().wait_for(10s), std::future_status::ready);
    MsgProbe& second = probes.add();
    EXPECT_EQ(device(0)->request(device(0), async_msg(0, WYM_CMD_STATUS, {1}, &second)),
              TAVRO_OK);
    opener.set_value();
    ASSERT_TRUE(peer->wait_frames(3));
    std::vector<PeerFrame> got = peer->frames();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1].header.svr_code, (uint32_t)WYM_CMD_REQUEST_CANCEL)
        << "the later request went out before the cancel queued ahead of it";
    EXPECT_EQ(got[2].header.svr_code, (uint32_t)WYM_CMD_STATUS);
}

TEST_F(SocketWriteTest, AfterTheConnectionWentNoCallerWritesToItsDescriptorNumber)
{
    answering = false;
    serve_proxy({"T1"});
    ASSERT_TRUE(peer->start());
    ASSERT_EQ(create(tavro_engine_proxy), TAVRO_OK);
    ASSERT_TRUE(peer->wait_connections(1));
    ASSERT_TRUE(eventually([&] { return wfd() >= 0; }));
    int old_fd = wfd();
    peer->drop_connections();
    ASSERT_TRUE(wait_log("Pipe fully closed and ready for reconnection\n"));
    // Sockets of the process's own take the lowest numbers, the old one
    // among them.
    std::vector<int> fds;
    int reused = -1;
    while (reused < 0 && fds.size() < 128) {
        int sp[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sp), 0);
        fds.push_back(sp[0]);
        fds.push_back(sp[1]);
        reused = sp[0] == old_fd ? sp[1] : (sp[1] == old_fd ? sp[0] : -1);
    }
    ASSERT_GE(reused, 0) << "descriptor " << old_fd << " was not given out again";
    MsgProbe& probe = probes.add();
    tavro_msg_t* msg = make_msg(h, true, &probe, WYM_CMD_STATUS, Bytes(32, 0x42), 5);
    uint64_t id = 0;
    int r = tavro_sock_request(engine(), nullptr, msg, &id);
    if (r != TAVRO_OK) {
        msg->pool->destroy(&msg->pool);
    }
    // Not written while there is no connection: it ends unsent.
    EXPECT_TRUE(r != TAVRO_OK || probe.wait_calls(1));
    uint8_t buf[64];
    EXPECT_EQ(recv(reused, buf, sizeof buf, MSG_DONTWAIT), -1)
        << "a request went to the descriptor the connection had";
    for (int fd : fds) {
        close(fd);
    }
}

} // namespace
