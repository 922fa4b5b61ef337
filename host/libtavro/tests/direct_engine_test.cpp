// The direct engine against a one-terminal service in the test: the wait in
// create, the one device, requests gated by the connection, the retry of a
// failed connection and the end of a lost one.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "socket_engine_fixture.h"
#include "wym.response.pb-c.h"

namespace {

// Gives the tests a peer that answers by itself while the answering flag is set. A test that needs
// requests to stay in flight clears the flag first and, where it wants an answer after all, sends
// it by hand.
class DirectEngineTest : public SocketEngineTest {
protected:
    void SetUp() override
    {
        SocketEngineTest::SetUp();
        // Cancel frames get no reply even while answering; every other frame is answered with
        // status 0 and answer_body.
        peer->set_handler([this](SocketPeer& p, const PeerFrame& f) {
            if (answering && f.header.svr_code != WYM_CMD_REQUEST_CANCEL) {
                p.send(f.conn, peer_reply(f, 0, answer_body));
            }
        });
    }

    // Calls the engine's enumerate and leaves in ids just the bytes it wrote, NULs included. The
    // buffer is filled with 0x7f beforehand and the trailing filler is cut off afterwards, so
    // untouched space does not show up as part of an id.
    int enumerate(std::string* ids, int capacity = 64, int* size_out = nullptr)
    {
        // The spare byte keeps the buffer non-empty when capacity is 0.
        std::vector<char> buf((size_t)capacity + 1, '\x7f');
        int size = capacity;
        int r = h->engine->enumerate(h->engine, buf.data(), &size);
        if (size_out != nullptr) {
            *size_out = size;
        }
        ids->assign(buf.data(), (size_t)capacity);
        // When nothing was written find_last_not_of returns npos, and npos + 1 wraps to 0, so the
        // whole string is erased.
        ids->erase(ids->find_last_not_of('\x7f') + 1);
        return r;
    }
};

TEST_F(DirectEngineTest, OneDeviceOnceConnected)
{
    ASSERT_TRUE(peer->start());
    ASSERT_EQ(create(tavro_engine_direct), TAVRO_OK);
    // Create has waited for the first attempt.
    std::string ids;
    int size = 0;
    EXPECT_EQ(enumerate(&ids, 64, &size), 1);
    // The explicit length keeps the closing NUL in the comparison: seven characters and the NUL
    // make the 8 bytes that size reports.
    EXPECT_EQ(ids, std::string("direct@\0", 8));
    EXPECT_EQ(size, 8);
    ASSERT_EQ(open(0, "direct@"), TAVRO_OK);
    EXPECT_STREQ(device(0)->name, "");
    // Opening is local to the engine: the peer has seen no frame at this point.
    EXPECT_TRUE(peer->frames().empty());
    EXPECT_EQ(open(1, "direct@"), TAVRO_ERR_EXISTS);
    EXPECT_EQ(log_count("dev is exists\n"), 1u);
}

TEST_F(DirectEngineTest, EnumerationNeedsRoomForTheId)
{
    ASSERT_TRUE(peer->start());
    ASSERT_EQ(create(tavro_engine_direct), TAVRO_OK);
    // The id takes 8 bytes, so 7 is the largest capacity that must fail. A failed call leaves both
    // size and the buffer as they were.
    for (int capacity : {0, 1, 7}) {
        SCOPED_TRACE(capacity);
        std::string ids;
        int size = 0;
        EXPECT_EQ(enumerate(&ids, capacity, &size), 0);
        EXPECT_EQ(size, capacity);
        EXPECT_TRUE(ids.empty());
    }
    std::string ids;
    EXPECT_EQ(enumerate(&ids, 8), 1);
}

TEST_F(DirectEngineTest, RequestFramesWithoutRemoteIdFromThousand)
{
    ASSERT_TRUE(peer->start());
    ASSERT_EQ(create(tavro_engine_direct), TAVRO_OK);
    ASSERT_EQ(open(0, "direct@"), TAVRO_OK);
    for (uint64_t id : {1000u, 1001u}) {
        MsgProbe& probe = probes.add();
        Bytes body = pattern(10);
        PeerFrame f = submit(0, async_msg(0, WYM_CMD_STATUS, body, &probe));
        EXPECT_EQ(f.raw.size(), 56u);
        EXPECT_EQ(wym_get_be32(f.raw.data()), 52u);
        EXPECT_EQ(f.header.sid, 0u);
        EXPECT_EQ(f.header.req_id, id);
        EXPECT_EQ(f.header.flags, 5u);
        EXPECT_EQ(f.body, body);
        EXPECT_EQ(f.ext_len, 0u);
        ASSERT_TRUE(probe.wait_calls(1));
        EXPECT_EQ(probe.status, 0);
    }
    EXPECT_EQ(log_count("tavro_direct_request  req_id-->1000\n"), 1u);
}

TEST_F(DirectEngineTest, NothingListeningThenTheServiceStarts)
{
    // Create succeeds although nobody listens; only enumerate and open report the missing link.
    ASSERT_EQ(create(tavro_engine_direct), TAVRO_OK);
    std::string ids;
    EXPECT_EQ(enumerate(&ids), 0);
    EXPECT_GE(log_count("pipe not connect!\n"), 1u);
    EXPECT_EQ(open(0, "direct@"), TAVRO_ERR_LINK);
    // The second error line proves that a retry has already failed before the service comes up, so
    // the later connection is the work of the retry loop.
    ASSERT_TRUE(wait_log("Connection error: no such file or directory\n", 2));
    ASSERT_TRUE(peer->start());
    ASSERT_TRUE(peer->wait_connections(1, 5s));
    // The connected flag is set on the engine thread right after.
    EXPECT_TRUE(eventually([&] { return enumerate(&ids) == 1; }));
    ASSERT_EQ(open(0, "direct@"), TAVRO_OK);
    MsgProbe& probe = probes.add();
    submit(0, async_msg(0, WYM_CMD_STATUS, {}, &probe));
    ASSERT_TRUE(probe.wait_calls(1));
    EXPECT_EQ(probe.status, 0);
}

TEST_F(DirectEngineTest, LostConnectionEndsEverythingForGood)
{
    ASSERT_TRUE(peer->start());
    ASSERT_EQ(create(tavro_engine_direct), TAVRO_OK);
    ASSERT_EQ(open(0, "direct@"), TAVRO_OK);
    answering = false;
    std::vector<MsgProbe*> pending;
    for (int n = 0; n < 2; ++n) {
        pending.push_back(&probes.add());
    }
    for (MsgProbe* p : pending) {
        submit(0, async_msg(0, WYM_CMD_SIGN, {}, p));
    }
    peer->drop_connections();
    for (MsgProbe* p : pending) {
        ASSERT_TRUE(p->wait_calls(1));
        EXPECT_EQ(p->status, TAVRO_ERR_LINK);
    }
    ASSERT_TRUE(wait_log("--connect disconnect-\n"));
    // remove_cb once, after data1 was cleared.
    ASSERT_TRUE(wait_removed(0));
    EXPECT_EQ(removed_count(0), 1);
    EXPECT_EQ(devs[0].data1, nullptr);
    // No reconnect: the service is there, the engine stays down.
    std::string ids;
    EXPECT_EQ(enumerate(&ids), 0);
    EXPECT_EQ(open(0, "direct@"), TAVRO_ERR_LINK);
    size_t refusals = log_count("pipe not connect!\n");
    MsgProbe& late = probes.add();
    tavro_msg_t* msg = make_msg(h, true, &late);
    auto* e = reinterpret_cast<tavro_sock_engine_t*>(h->engine);
    EXPECT_EQ(tavro_sock_request(e, nullptr, msg, nullptr), TAVRO_ERR_LINK);
    EXPECT_EQ(log_count("pipe not connect!\n"), refusals + 1);
    msg->pool->destroy(&msg->pool);
    EXPECT_EQ(peer->connections(), 1u);
    for (MsgProbe* p : pending) {
        EXPECT_EQ(p->calls_now(), 1);
    }
}

// The client hears of the removal only after the -49 completions of the
// requests the drop ended: a completion held open for a while sees no
// remove_cb, and remove_cb does not run on the thread that reads the socket.
TEST_F(DirectEngineTest, RemovalFollowsTheCompletionsTheDropEnded)
{
    ASSERT_TRUE(peer->start());
    ASSERT_EQ(create(tavro_engine_direct), TAVRO_OK);
    ASSERT_EQ(open(0, "direct@"), TAVRO_OK);
    answering = false;
    MsgProbe& probe = probes.add();
    std::atomic<int> removed_during{-1};
    probe.on_finish = [&](tavro_msg_t*, int) {
        // Long enough for a remove_cb that does not wait to have come.
        removed_during = wait_removed(0, 2s) ? 1 : 0;
    };
    submit(0, async_msg(0, WYM_CMD_SIGN, {}, &probe));
    peer->drop_connections();
    ASSERT_TRUE(probe.wait_calls(1));
    EXPECT_EQ(probe.status, TAVRO_ERR_LINK);
    EXPECT_EQ(removed_during.load(), 0) << "remove_cb ran before the completion had ended";
    ASSERT_TRUE(wait_removed(0));
    EXPECT_EQ(removed_count(0), 1);
    EXPECT_EQ(devs[0].data1, nullptr);
}

TEST_F(DirectEngineTest, UnknownFrameTypeIsLoggedWithItsId)
{
    ASSERT_TRUE(peer->start());
    ASSERT_EQ(create(tavro_engine_direct), TAVRO_OK);
    ASSERT_EQ(open(0, "direct@"), TAVRO_OK);
    answering = false;
    MsgProbe& probe = probes.add();
    PeerFrame f = submit(0, async_msg(0, WYM_CMD_STATUS, {}, &probe));
    // The real answer follows the odd frame on the same connection and is therefore read after it.
    // Once the probe completes, the log line must be there, so no wait is needed, and the
    // connection has evidently survived the unknown type.
    ASSERT_TRUE(peer->send(f.conn, peer_frame(9, 0, 0, 0, 4242, {1, 2})));
    ASSERT_TRUE(peer->send(f.conn, peer_reply(f, 0, {})));
    ASSERT_TRUE(probe.wait_calls(1));
    EXPECT_EQ(log_count("unknown type [9]  req_id -->>4242 \n"), 1u);
}

TEST_F(DirectEngineTest, PeerOfAnotherUserIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to serve as another user";
    }
    ForeignPeer foreign;
    ASSERT_TRUE(foreign.start(dir_, sock));
    ASSERT_EQ(create(tavro_engine_direct), TAVRO_OK);
    std::string ids;
    EXPECT_EQ(enumerate(&ids), 0);
    EXPECT_EQ(open(0, "direct@"), TAVRO_ERR_LINK);
    // Two lines show that a refused peer is tried again, like a missing one.
    ASSERT_TRUE(wait_log("Connection error: operation not permitted\n", 2));
    // The engine goes before the peer is stopped, so its retries have ended by then.
    EXPECT_EQ(h->engine->destroy(&h->engine), TAVRO_OK);
    EXPECT_EQ(foreign.stop(), 0u);
}

TEST_F(DirectEngineTest, DestroyRightAfterCreateReturns)
{
    // The first round destroys engines whose connection attempt fails, the second engines that
    // have a service to connect to. The peer is started once and serves all ten turns of that
    // round.
    for (bool listening : {false, true}) {
        if (listening) {
            ASSERT_TRUE(peer->start());
        }
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(create(tavro_engine_direct), TAVRO_OK);
            EXPECT_EQ(h->engine->destroy(&h->engine), TAVRO_OK);
        }
    }
}

} // namespace
