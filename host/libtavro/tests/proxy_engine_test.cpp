// The proxy engine against a small proxy service in the test: the socket
// frame both ways, the control requests, the frame stream, request ids and
// cancels, and the faults of the connection.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "socket_engine_fixture.h"
#include "wym.request.pb-c.h"

namespace {

// Adds to the shared fixture a ready-made start with one open terminal, and an enumeration that
// returns the exact bytes the engine wrote.
class ProxyEngineTest : public SocketEngineTest {
protected:
    // A connected engine with devs[0] open on "A12".
    void open_a12()
    {
        // The service has to listen before the open is sent. The ASSERTs leave only this helper,
        // so a test calling it goes on after a failure here.
        serve_proxy({"A12", "B7"});
        ASSERT_TRUE(peer->start());
        ASSERT_EQ(create(tavro_engine_proxy), TAVRO_OK);
        ASSERT_EQ(open(0, "proxy@A12"), TAVRO_OK);
    }

    int enumerate(std::string* ids, int capacity = 512)
    {
        // The 0x7f filler marks bytes the engine did not write. Zeros cannot serve for that,
        // because each id in the result ends with one.
        std::vector<char> buf((size_t)capacity + 1, '\x7f');
        int size = capacity;
        int r = h->engine->enumerate(h->engine, buf.data(), &size);
        EXPECT_EQ(size, capacity);
        ids->assign(buf.data(), (size_t)capacity);
        // Cuts the trailing filler but keeps the zeros between and after the ids. If nothing was
        // written, find_last_not_of returns npos, npos + 1 wraps to 0 and the whole string is
        // erased.
        ids->erase(ids->find_last_not_of('\x7f') + 1);
        return r;
    }
};

TEST_F(ProxyEngineTest, RequestFrameIsLengthHeaderBodyAndEmptyExtension)
{
    open_a12();
    MsgProbe& probe = probes.add();
    Bytes body = pattern(10);
    PeerFrame f = submit(0, async_msg(0, WYM_CMD_STATUS, body, &probe));
    // 4 + 38 + 10 + 4 bytes; the length counts what follows it.
    Bytes expected = {0x00, 0x00, 0x00, 0x34, 0x00, 0x01, 0x02, 0xF1, 0x20, 0x02,
                          0x00, 0x00, 0x00, 0x05};
    // The 38 header bytes are the ten fixed ones above, 8 of remote id, 8 of request id, 8 zeros
    // and 4 of body length, here 0x0A. The length field is 38 + 10 + 4 = 52, or 0x34.
    Bytes sid = be64_bytes(remote_id_of(0));
    expected.insert(expected.end(), sid.begin(), sid.end());
    Bytes id = be64_bytes(1001); // open took 1000
    expected.insert(expected.end(), id.begin(), id.end());
    expected.insert(expected.end(), 8, 0x00);
    expected.insert(expected.end(), {0x00, 0x00, 0x00, 0x0A});
    expected.insert(expected.end(), body.begin(), body.end());
    expected.insert(expected.end(), 4, 0x00);
    EXPECT_EQ(f.raw, expected);
    ASSERT_TRUE(probe.wait_calls(1));
    EXPECT_EQ(probe.status, 0);
}

TEST_F(ProxyEngineTest, RequestFramesOfEverySize)
{
    open_a12();
    for (size_t len : {0u, 1u, 1036u, 1037u, 70000u, 300000u}) {
        SCOPED_TRACE(len);
        MsgProbe& probe = probes.add();
        Bytes body = pattern(len, (uint8_t)len);
        PeerFrame f = submit(0, async_msg(0, WYM_CMD_SIGN, body, &probe));
        ASSERT_EQ(f.raw.size(), len + 46);
        EXPECT_EQ(wym_get_be32(f.raw.data()), len + 42);
        EXPECT_EQ(f.header.type, WYM_TYPE_REQ);
        EXPECT_EQ(f.header.svr_code, WYM_CMD_SIGN);
        EXPECT_EQ(f.header.sid, remote_id_of(0));
        EXPECT_EQ(f.body, body);
        EXPECT_EQ(f.ext_len, 0u);
        ASSERT_TRUE(probe.wait_calls(1));
    }
}

// One enumeration: the service's reply body and status, the buffer size offered, and what the
// caller gets. The result is the number of ids written, an error, or the service's own status when
// that is not zero.
struct EnumCase {
    const char* what;
    Bytes reply;
    uint32_t status;
    int capacity;
    int result;
    std::string ids;
};

TEST_F(ProxyEngineTest, EnumerationReplies)
{
    // With "proxy@" in front and a zero behind, 249 characters make an id of 256 bytes, which is
    // accepted. 250 make 257, and that name is skipped while the ones after it are still returned.
    std::string long249(249, 'x');
    std::string long250(250, 'y');
    // The last entry announces two characters but only one is left. The entries before it still
    // count, so the result is 1.
    Bytes cut = enum_body({"A12", "B7"});
    cut.resize(cut.size() - 1);
    // Byte 3 is the low byte of the count, so the reply announces three names and carries two.
    Bytes overcount = enum_body({"A12", "B7"});
    overcount[3] = 3;
    // Ids are built with an explicit length because a plain literal would end at the first zero.
    // "proxy@A12" and its zero take exactly 10 bytes, so a capacity of 10 holds one id and 9 holds
    // none.
    const std::vector<EnumCase> cases = {
        {"two", {0, 0, 0, 2, 3, 'A', '1', '2', 2, 'B', '7'}, 0, 512, 2,
         std::string("proxy@A12\0proxy@B7\0", 19)},
        {"none", {0, 0, 0, 0}, 0, 512, 0, ""},
        {"short", {0, 0, 0}, 0, 512, TAVRO_ERR_DECODE, ""},
        {"empty", {}, 0, 512, TAVRO_ERR_DECODE, ""},
        {"status", enum_body({"A12"}), 7, 512, 7, ""},
        {"last entry cut", cut, 0, 512, 1, std::string("proxy@A12\0", 10)},
        {"more counted than sent", overcount, 0, 512, 2,
         std::string("proxy@A12\0proxy@B7\0", 19)},
        {"longest name that fits", enum_body({long249}), 0, 512, 1,
         "proxy@" + long249 + std::string(1, '\0')},
        {"name too long skipped", enum_body({long250, "B7"}), 0, 512, 1,
         std::string("proxy@B7\0", 9)},
        {"room for one", enum_body({"A12", "B7"}), 0, 10, 1, std::string("proxy@A12\0", 10)},
        {"room for none", enum_body({"A12", "B7"}), 0, 9, 0, ""},
    };
    std::atomic<size_t> at{0};
    peer->set_handler([&](SocketPeer& p, const PeerFrame& f) {
        const EnumCase& c = cases[at.load()];
        p.send(f.conn, peer_reply(f, c.status, c.reply));
    });
    ASSERT_TRUE(peer->start());
    ASSERT_EQ(create(tavro_engine_proxy), TAVRO_OK);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        // The handler picks its reply by this index, so it has to be set before the request goes
        // out.
        at = i;
        std::string ids;
        EXPECT_EQ(enumerate(&ids, cases[i].capacity), cases[i].result);
        EXPECT_EQ(ids, cases[i].ids);
    }
    // Every enumeration is a control request without a body.
    for (const PeerFrame& f : peer->frames()) {
        EXPECT_EQ(f.header.svr_code, WYM_CMD_PROXY_ENUM);
        EXPECT_EQ(f.header.flags, 0u);
        EXPECT_EQ(f.header.sid, 0u);
        EXPECT_TRUE(f.body.empty());
    }
}

TEST_F(ProxyEngineTest, OpenSendsPaddedNameAndTakesRemoteId)
{
    open_a12();
    std::vector<PeerFrame> got = peer->frames();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header.svr_code, WYM_CMD_PROXY_OPEN);
    EXPECT_EQ(got[0].header.flags, 0u);
    EXPECT_EQ(got[0].header.sid, 0u);
    // The body is the name, a colon and 7402, 8 bytes in all, filled up with zeros to a fixed 19.
    Bytes body = {'A', '1', '2', ':', '7', '4', '0', '2'};
    body.resize(19, 0);
    EXPECT_EQ(got[0].body, body);

    // The remote id goes into every request to the terminal.
    MsgProbe& probe = probes.add();
    // The expected id is the one the service gave in its answer to the open, not the name or a
    // local index.
    EXPECT_EQ(submit(0, async_msg(0, WYM_CMD_STATUS, {}, &probe)).header.sid, remote_id_of(0));
    ASSERT_TRUE(probe.wait_calls(1));

    // A second open of the same terminal is refused before anything is sent.
    size_t frames = peer->frames().size();
    EXPECT_EQ(open(1, "proxy@A12"), TAVRO_ERR_EXISTS);
    EXPECT_EQ(peer->frames().size(), frames);
    // The refusal concerns the terminal, not the device slot: devs[1] can still open another one
    // afterwards.
    EXPECT_EQ(open(1, "proxy@B7"), TAVRO_OK);
    EXPECT_EQ(tavro_device_close(&devs[1]), TAVRO_OK);
}

TEST_F(ProxyEngineTest, OpenReplies)
{
    struct Case {
        Bytes reply;
        uint32_t status;
        int result;
    };
    // A reply must hold the 8 bytes of a remote id, so 7 or none fail to decode, and a status of 3
    // is returned even though the body is complete. The success has to come last, because a second
    // open of a terminal that is already open is refused.
    const std::vector<Case> cases = {
        {Bytes(7, 1), 0, TAVRO_ERR_DECODE},
        {{}, 0, TAVRO_ERR_DECODE},
        {be64_bytes(9), 3, 3},
        {be64_bytes(0xAABBCCDDEEFF0011ull), 0, TAVRO_OK},
    };
    std::atomic<size_t> at{0};
    peer->set_handler([&](SocketPeer& p, const PeerFrame& f) {
        p.send(f.conn, peer_reply(f, cases[at.load()].status, cases[at.load()].reply));
    });
    ASSERT_TRUE(peer->start());
    ASSERT_EQ(create(tavro_engine_proxy), TAVRO_OK);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        at = i;
        EXPECT_EQ(open(0, "proxy@A12"), cases[i].result);
    }
    ASSERT_NE(device(0), nullptr);
    // The eight bytes of the id all differ, so a wrong byte order would show. The cast relies on
    // the device being the first part of the socket device.
    EXPECT_EQ(reinterpret_cast<tavro_sock_device_t*>(device(0))->remote_id,
              0xAABBCCDDEEFF0011ull);
    // The stored name has neither the "proxy@" prefix nor the ":7402" that is sent to the service.
    EXPECT_STREQ(device(0)->name, "A12");
}

TEST_F(ProxyEngineTest, ControlRequestWithoutAnswerTimesOut)
{
    // The handler takes the request and sends nothing, so only the engine's own time limit can end
    // the call.
    peer->set_handler([](SocketPeer&, const PeerFrame&) {});
    ASSERT_TRUE(peer->start());
    ASSERT_EQ(create(tavro_engine_proxy), TAVRO_OK);
    std::string ids;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(enumerate(&ids), TAVRO_ERR_TIMEOUT);
    // Only a lower bound is checked, so a slow machine cannot fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_EQ(log_count("__proxy_request_send  ret==>>-54\n"), 1u);
}

TEST_F(ProxyEngineTest, IdsRunFromThousandAcrossControlRequestsAndCancels)
{
    open_a12(); // enumerations are not needed to open: open takes 1000
    MsgProbe& a = probes.add();
    MsgProbe& b = probes.add();
    PeerFrame fa = submit(0, async_msg(0, WYM_CMD_SIGN, {}, &a));
    EXPECT_EQ(peer->frames()[0].header.req_id, 1000u);
    EXPECT_EQ(fa.header.req_id, 1001u);
    // Keeps the next request pending, so that there is something to cancel.
    answering = false;
    PeerFrame fb = submit(0, async_msg(0, WYM_CMD_STATUS, {}, &b));
    EXPECT_EQ(fb.header.req_id, 1002u);

    ASSERT_EQ(tavro_device_request_cancel(&devs[0], 1002), TAVRO_OK);
    // Frame 0 is the open, 1 and 2 are the two requests and 3 is the cancel. The cancel is a frame
    // of its own and takes the next id, 1003.
    ASSERT_TRUE(peer->wait_frames(4));
    PeerFrame cancel = peer->frames()[3];
    EXPECT_EQ(cancel.header.type, WYM_TYPE_REQ);
    EXPECT_EQ(cancel.header.svr_code, WYM_CMD_REQUEST_CANCEL);
    EXPECT_EQ(cancel.header.flags, 0u);
    EXPECT_EQ(cancel.header.sid, remote_id_of(0));
    EXPECT_EQ(cancel.header.req_id, 1003u);
    Wym__Request__RequestCancel* body =
        wym__request__request_cancel__unpack(nullptr, cancel.body.size(), cancel.body.data());
    // Checked before the fields are read, since unpack returns null for a body it cannot parse.
    // The message belongs to the test and is freed below with the same default allocator.
    ASSERT_NE(body, nullptr);
    // The request being cancelled is named in the body, by its id and its command; the id in the
    // header is the cancel's own.
    EXPECT_EQ(body->req_id, 1002u);
    EXPECT_EQ(body->act_code, WYM_CMD_STATUS);
    wym__request__request_cancel__free_unpacked(body, nullptr);

    // The cancelled request stays pending and completes with the answer.
    EXPECT_EQ(b.calls_now(), 0);
    peer->send(fb.conn, peer_reply(fb, 4, {}));
    ASSERT_TRUE(b.wait_calls(1));
    EXPECT_EQ(b.status, 4);
    // An id no longer pending: nothing is sent.
    EXPECT_EQ(tavro_device_request_cancel(&devs[0], 1002), TAVRO_OK);
    answering = true;
    MsgProbe& c = probes.add();
    // 1004 follows directly on the first cancel's 1003, so cancelling the finished request used up
    // no id.
    EXPECT_EQ(submit(0, async_msg(0, WYM_CMD_STATUS, {}, &c)).header.req_id, 1004u);
    ASSERT_TRUE(c.wait_calls(1));
}

// What the service sends after the request's own frame arrived, and what
// the request then sees.
struct StreamCase {
    const char* what;
    std::function<Bytes(const PeerFrame&)> bytes;
    // 0 stands for one byte per write.
    size_t pieces; // the bytes go out in this many writes (1: at once)
    int status;
    std::vector<Bytes> streams;
    Bytes body;
};

TEST_F(ProxyEngineTest, FrameStreamFromTheService)
{
    auto stream = [](const PeerFrame& f, Bytes body) {
        return peer_reply(f, 0, body, WYM_TYPE_STREAM);
    };
    Bytes oversize(4 + 0x200001, 0xEE);
    wym_put_be32(oversize.data(), 0x200001);
    const std::vector<StreamCase> cases = {
        {"answer", [](const PeerFrame& f) { return peer_reply(f, 0, {1, 2, 3}); }, 1, 0, {},
         {1, 2, 3}},
        {"status and empty body", [](const PeerFrame& f) { return peer_reply(f, 9, {}); }, 1, 9,
         {}, {}},
        {"cut into single bytes", [](const PeerFrame& f) { return peer_reply(f, 0, pattern(60)); },
         0, 0, {}, pattern(60)},
        {"extension ignored",
         [](const PeerFrame& f) {
             return peer_frame(2, f.header.svr_code, 0, 0, f.header.req_id, {5}, {7, 7, 7});
         },
         1, 0, {}, {5}},
        {"frame too long is skipped",
         [&](const PeerFrame& f) { return cat({oversize, peer_reply(f, 0, {4})}); }, 1, 0, {},
         {4}},
        {"zero length is skipped",
         [](const PeerFrame& f) { return cat({{0, 0, 0, 0}, peer_reply(f, 0, {6})}); }, 1, 0, {},
         {6}},
        {"unknown id dropped",
         [](const PeerFrame& f) {
             PeerFrame other = f;
             other.header.req_id += 77;
             return cat({peer_reply(other, 0, {1}), peer_reply(f, 0, {2})});
         },
         1, 0, {}, {2}},
        {"short frame dropped",
         [](const PeerFrame& f) {
             return cat({{0, 0, 0, 37}, Bytes(37, 2), peer_reply(f, 0, {3})});
         },
         1, 0, {}, {3}},
        {"pen events then answer",
         [&](const PeerFrame& f) {
             return cat({stream(f, {1}), stream(f, {2, 2}), stream(f, {}), peer_reply(f, 0, {8})});
         },
         3, 0, {{1}, {2, 2}, {}}, {8}},
    };
    serve_proxy({"A12"});
    answering = false;
    ASSERT_TRUE(peer->start());
    ASSERT_EQ(create(tavro_engine_proxy), TAVRO_OK);
    ASSERT_EQ(open(0, "proxy@A12"), TAVRO_OK);
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.what);
        MsgProbe& probe = probes.add();
        std::atomic<int> late{0};
        count_late_streams(probe, &late);
        PeerFrame f = submit(0, async_msg(0, WYM_CMD_SIGN, {}, &probe));
        Bytes bytes = c.bytes(f);
        size_t step = c.pieces == 0 ? 1 : (bytes.size() + c.pieces - 1) / c.pieces;
        for (size_t off = 0; off < bytes.size(); off += step) {
            size_t n = std::min(step, bytes.size() - off);
            ASSERT_TRUE(peer->send(f.conn, Bytes(bytes.begin() + (long)off,
                                                 bytes.begin() + (long)(off + n))));
        }
        ASSERT_TRUE(probe.wait_calls(1));
        std::lock_guard<std::mutex> hold(probe.mutex);
        EXPECT_EQ(probe.calls, 1);
        EXPECT_EQ(probe.status, c.status);
        EXPECT_EQ(probe.body, c.body);
        EXPECT_EQ(probe.streams, c.streams);
        EXPECT_EQ(late.load(), 0);
    }
}

TEST_F(ProxyEngineTest, EveryCopyOfTheReassemblyIsLogged)
{
    serve_proxy({"A12"});
    answering = false;
    ASSERT_TRUE(peer->start());
    ASSERT_EQ(create(tavro_engine_proxy), TAVRO_OK);
    ASSERT_EQ(open(0, "proxy@A12"), TAVRO_OK);
    MsgProbe& probe = probes.add();
    PeerFrame f = submit(0, async_msg(0, WYM_CMD_STATUS, {}, &probe));
    // One chunk of 4 + 38 + 1 + 4 bytes: the length, then the frame.
    ASSERT_TRUE(peer->send(f.conn, peer_reply(f, 0, {1})));
    ASSERT_TRUE(probe.wait_calls(1));
    EXPECT_EQ(log_count("offset->0 read_size-->4 max len-->2097152  read_offset1 -->>0 len -->>47 "
                        "input->pkg_len-->>4 \n"),
              1u);
    EXPECT_EQ(log_count("offset->0 read_size-->43 max len-->2097152  read_offset1 -->>4 len "
                        "-->>47 input->pkg_len-->>43 \n"),
              1u);
}

TEST_F(ProxyEngineTest, WritesBeyondThePreparedOnesKeepOrder)
{
    serve_proxy({"A12"});
    ASSERT_TRUE(peer->start());
    ASSERT_EQ(create(tavro_engine_proxy), TAVRO_OK);
    ASSERT_EQ(open(0, "proxy@A12"), TAVRO_OK);
    // The service stops reading: the socket fills and writes stay
    // outstanding, more of them than the engine keeps prepared.
    peer->set_reading(false);
    constexpr int kCount = 48;
    std::vector<MsgProbe*> pending;
    for (int n = 0; n < kCount; ++n) {
        // The pointers are kept while more probes are added, which relies on add leaving the
        // earlier ones in place.
        pending.push_back(&probes.add());
    }
    for (int i = 0; i < kCount; ++i) {
        // Calls the device directly, because submit returns the frame as the service received it,
        // and none arrives while reading is off. The 48 frames come to about 4.8 MB.
        ASSERT_EQ(device(0)->request(device(0), async_msg(0, WYM_CMD_SIGN,
                                                         pattern(100000, (uint8_t)i),
                                                         pending[(size_t)i])),
                  TAVRO_OK);
    }
    peer->set_reading(true);
    // The extra frame is the open, which is also why request i is found at got[1 + i].
    ASSERT_TRUE(peer->wait_frames(1 + kCount, 30s));
    std::vector<PeerFrame> got = peer->frames();
    for (int i = 0; i < kCount; ++i) {
        const PeerFrame& f = got[1 + (size_t)i];
        // Ids and bodies both follow the order of the calls: the last request, i = 47, has id 1048
        // and a pattern seeded with 47.
        EXPECT_EQ(f.header.req_id, 1001u + (unsigned)i);
        EXPECT_EQ(f.body, pattern(100000, (uint8_t)i));
        ASSERT_TRUE(pending[(size_t)i]->wait_calls(1));
    }
}

TEST_F(ProxyEngineTest, PenEventsReachTrackInOrderBeforeTheCompletion)
{
    serve_proxy({"A12"});
    answering = false;
    ASSERT_TRUE(peer->start());
    ASSERT_EQ(create(tavro_engine_proxy), TAVRO_OK);
    ASSERT_EQ(open(0, "proxy@A12"), TAVRO_OK);
    constexpr int kEvents = 2000;
    for (int round = 0; round < 3; ++round) {
        MsgProbe* probe = &probes.add();
        std::atomic<int> late{0};
        count_late_streams(*probe, &late);
        PeerFrame f = submit(0, async_msg(0, WYM_CMD_SIGN, {}, probe));
        Bytes bytes;
        for (int i = 0; i < kEvents; ++i) {
            // Each event carries its own number, high byte first, so a lost, repeated or swapped
            // one is noticed: event 1999 is {0x07, 0xCF}.
            Bytes ev = peer_reply(f, 0, {(uint8_t)(i >> 8), (uint8_t)i}, WYM_TYPE_STREAM);
            bytes.insert(bytes.end(), ev.begin(), ev.end());
        }
        Bytes end = peer_reply(f, 0, {});
        bytes.insert(bytes.end(), end.begin(), end.end());
        // Events and answer go out in one send, so the completion is already behind the last event
        // while the engine is still delivering them.
        ASSERT_TRUE(peer->send(f.conn, bytes));
        ASSERT_TRUE(probe->wait_calls(1));
        {
            std::lock_guard<std::mutex> hold(probe->mutex);
            // Has to hold before the loop, which reads kEvents entries by index.
            ASSERT_EQ(probe->streams.size(), (size_t)kEvents);
            for (int i = 0; i < kEvents; ++i) {
                ASSERT_EQ(probe->streams[(size_t)i], Bytes({(uint8_t)(i >> 8), (uint8_t)i}));
            }
        }
        EXPECT_EQ(late.load(), 0);
    }
}

TEST_F(ProxyEngineTest, CloseEndsItsOwnPendingRequestsBeforeItReturns)
{
    serve_proxy({"A12", "B7"});
    answering = false;
    ASSERT_TRUE(peer->start());
    ASSERT_EQ(create(tavro_engine_proxy), TAVRO_OK);
    ASSERT_EQ(open(0, "proxy@A12"), TAVRO_OK);
    ASSERT_EQ(open(1, "proxy@B7"), TAVRO_OK);
    std::vector<MsgProbe*> pending;
    for (int n = 0; n < 3; ++n) {
        pending.push_back(&probes.add());
    }
    // submit returns once the service has the frame, so all three requests are really outstanding
    // when the close begins.
    for (MsgProbe* p : pending) {
        submit(0, async_msg(0, WYM_CMD_SIGN, {}, p));
    }
    MsgProbe& other = probes.add();
    PeerFrame of = submit(1, async_msg(1, WYM_CMD_STATUS, {}, &other));
    EXPECT_EQ(tavro_device_close(&devs[0]), TAVRO_OK);
    for (MsgProbe* p : pending) {
        // Read without waiting: the completions must have run by the time close returns, each
        // exactly once and with the link error.
        EXPECT_EQ(p->calls_now(), 1);
        EXPECT_EQ(p->status, TAVRO_ERR_LINK);
    }
    // A close by the caller is not reported as a removal, unlike a connection that is lost.
    EXPECT_EQ(removed_count(0), 0);
    // The other terminal's request is still pending and gets its answer.
    EXPECT_EQ(other.calls_now(), 0);
    peer->send(of.conn, peer_reply(of, 0, {1}));
    ASSERT_TRUE(other.wait_calls(1));
    EXPECT_EQ(other.status, 0);
}

} // namespace

namespace {

// The shutdown names the reconnect timer it closes (none while connected)
// and ends without a handle left over, connected or waiting to reconnect.
TEST_F(ProxyEngineTest, ShutdownNamesTheReconnectTimerAndLeavesNoHandle)
{
    struct Case {
        const char* what;
        bool lost;
    } cases[] = {{"connected", false}, {"waiting to reconnect", true}};
    serve_proxy({"A12"});
    ASSERT_TRUE(peer->start());
    size_t engines = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(create(tavro_engine_proxy), TAVRO_OK);
        ASSERT_TRUE(peer->wait_connections(++engines));
        if (c.lost) {
            peer->drop_connections();
            ASSERT_TRUE(wait_log("Pipe fully closed and ready for reconnection\n"));
        }
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(h->engine->destroy(&h->engine), TAVRO_OK);
        std::string out = ::testing::internal::GetCapturedStdout();
        const std::string line = "proxy->auto_reconnect_timer --->>";
        size_t at = out.find(line);
        ASSERT_NE(at, std::string::npos) << out;
        std::string timer = out.substr(at + line.size(), out.find('\n', at) - at - line.size());
        EXPECT_EQ(timer == "(nil)", !c.lost) << timer;
        EXPECT_EQ(out.find("UNCLOSED HANDLE"), std::string::npos) << out;
        EXPECT_EQ(out.find("count -->"), std::string::npos) << out;
    }
}

} // namespace
