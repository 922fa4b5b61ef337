// The proxy engine when its service misbehaves: down at start, killed with
// requests pending, run by another user, half a frame before a reconnect, a
// socket that takes no more writes; and an engine destroyed at once.

#include <gtest/gtest.h>


#include <future>

#include "socket_engine_fixture.h"
#include "wym.response.pb-c.h"

namespace {

Bytes packed_status()
{
    Wym__Response__Status st = WYM__RESPONSE__STATUS__INIT;
    st.flags = 0;
    Bytes out(wym__response__status__get_packed_size(&st));
    wym__response__status__pack(&st, out.data());
    return out;
}

class ProxyFaultsTest : public SocketEngineTest {
protected:
    void SetUp() override
    {
        SocketEngineTest::SetUp();
        answer_body = packed_status();
        serve_proxy({"A12", "B7"});
    }

    // A synchronous state request through the SDK on devs[i].
    int state_request(int i, int timeout_s = 5)
    {
        void* rec = nullptr;
        int r = tavro_device_request_create(&devs[i], WYM_CMD_STATUS, &rec);
        if (r != TAVRO_OK) {
            return r;
        }
        r = tavro_device_state(&devs[i], static_cast<tavro_state_param_t*>(rec), timeout_s);
        tavro_device_request_destroy(&devs[i], &rec);
        return r;
    }

    int enumerate()
    {
        char buf[512] = {0};
        int size = sizeof buf;
        return h->engine->enumerate(h->engine, buf, &size);
    }
};

TEST_F(ProxyFaultsTest, ServiceDownAtStartIsReachedOnceItListens)
{
    ASSERT_EQ(create(tavro_engine_proxy), TAVRO_OK);
    // The first attempt and two reconnects, two seconds: a handle reused
    // after its failed connect would not connect any more.
    ASSERT_TRUE(wait_log("Connection error: -2:no such file or directory\n", 3));
    ASSERT_TRUE(peer->start());
    ASSERT_TRUE(peer->wait_connections(1, 5s));
    EXPECT_EQ(enumerate(), 2);
    ASSERT_EQ(open(0, "proxy@A12"), TAVRO_OK);
    EXPECT_EQ(state_request(0), TAVRO_OK);
}

TEST_F(ProxyFaultsTest, ServiceKilledWithRequestsPending)
{
    ASSERT_TRUE(peer->start());
    ASSERT_EQ(create(tavro_engine_proxy), TAVRO_OK);
    ASSERT_EQ(open(0, "proxy@A12"), TAVRO_OK);
    answering = false;
    std::vector<MsgProbe*> pending;
    for (int n = 0; n < 3; ++n) {
        pending.push_back(&probes.add());
    }
    for (MsgProbe* p : pending) {
        submit(0, async_msg(0, WYM_CMD_SIGN, {}, p));
    }
    auto sync = std::async(std::launch::async, [this] { return state_request(0, 30); });
    ASSERT_TRUE(peer->wait_frames(1 + 3 + 1));

    peer->stop();
    EXPECT_EQ(sync.get(), TAVRO_ERR_LINK);
    for (MsgProbe* p : pending) {
        ASSERT_TRUE(p->wait_calls(1));
    }
    // remove_cb once, after data1 was cleared.
    ASSERT_TRUE(wait_removed(0));
    EXPECT_EQ(removed_count(0), 1);
    EXPECT_EQ(devs[0].data1, nullptr);

    // The service comes back: the engine reconnects and the terminal opens again.
    answering = true;
    ASSERT_TRUE(peer->start());
    ASSERT_TRUE(peer->wait_connections(2, 5s));
    EXPECT_EQ(enumerate(), 2);
    ASSERT_EQ(open(0, "proxy@A12"), TAVRO_OK);
    EXPECT_EQ(state_request(0), TAVRO_OK);
    for (MsgProbe* p : pending) {
        EXPECT_EQ(p->calls_now(), 1);
        EXPECT_EQ(p->status, TAVRO_ERR_LINK);
    }
    EXPECT_EQ(removed_count(0), 1);
}

TEST_F(ProxyFaultsTest, ReassemblyStartsAfreshOnEveryConnection)
{
    ASSERT_TRUE(peer->start());
    ASSERT_EQ(create(tavro_engine_proxy), TAVRO_OK);
    ASSERT_EQ(open(0, "proxy@A12"), TAVRO_OK);
    // Half a frame, then the service drops the connection.
    Bytes half = {0x00, 0x00, 0x00, 0x64};
    half.resize(14, 0x55);
    ASSERT_TRUE(peer->send(0, half));
    peer->drop_connections();
    ASSERT_TRUE(wait_log("Pipe fully closed and ready for reconnection\n"));
    ASSERT_TRUE(peer->wait_connections(2, 5s));
    // The open's answer is the first frame of the new connection.
    ASSERT_EQ(open(0, "proxy@A12"), TAVRO_OK);
    EXPECT_EQ(state_request(0), TAVRO_OK);
}

TEST_F(ProxyFaultsTest, AsyncRequestWhoseFrameCannotBeWrittenEndsWithLinkDown)
{
    ASSERT_TRUE(peer->start());
    ASSERT_EQ(create(tavro_engine_proxy), TAVRO_OK);
    ASSERT_EQ(open(0, "proxy@A12"), TAVRO_OK);
    peer->shutdown_read(0);
    MsgProbe& probe = probes.add();
    ASSERT_EQ(device(0)->request(device(0), async_msg(0, WYM_CMD_STATUS, pattern(10), &probe)),
              TAVRO_OK);
    ASSERT_TRUE(probe.wait_calls(1));
    EXPECT_EQ(probe.status, TAVRO_ERR_LINK);
}

TEST_F(ProxyFaultsTest, DestroyRightAfterCreateReturns)
{
    for (bool listening : {false, true}) {
        if (listening) {
            ASSERT_TRUE(peer->start());
        }
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(create(tavro_engine_proxy), TAVRO_OK);
            EXPECT_EQ(h->engine->destroy(&h->engine), TAVRO_OK);
            EXPECT_EQ(h->engine, nullptr);
        }
    }
}

TEST_F(ProxyFaultsTest, PeerOfAnotherUserIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to serve as another user";
    }
    ForeignPeer foreign;
    ASSERT_TRUE(foreign.start(dir_, sock));
    ASSERT_EQ(create(tavro_engine_proxy), TAVRO_OK);
    ASSERT_TRUE(wait_log("Connection error: -1:operation not permitted\n", 2));
    // What is asked meanwhile is never written to that socket.
    EXPECT_EQ(enumerate(), TAVRO_ERR_TIMEOUT);
    EXPECT_EQ(h->engine->destroy(&h->engine), TAVRO_OK);
    EXPECT_EQ(foreign.stop(), 0u);
}

} // namespace
