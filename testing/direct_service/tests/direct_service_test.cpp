// The direct service in one process, on a private socket path: requests and
// their stream frames, clients with colliding request ids, cancels, bad
// frames, the terminal going away, and what it does with its socket path.
#include "direct_service.h"
#include "vek_proxy_harness.h"
#include "wym.request.pb.h"
#include "wym_codes.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using vpx::Bytes;
using emterm::Frame;
using vpx::answered_serial;
using vpx::request;
using vpx::serialize;
using namespace std::chrono_literals;

emterm::Profile profile(const std::string& serial)
{
    emterm::Profile p;
    p.serial_number = serial;
    return p;
}

// The member order matters: the path needs the directory, and the service needs the path and the
// terminal. Destruction runs in reverse, so the service detaches from the terminal while it still
// exists.
class Direct : public ::testing::Test {
protected:
    vpx::TempDir dir_;
    std::string path_ = dir_.path() + "/direct.sock";
    emterm::Tasks tasks_{profile("DS-1")};
    std::unique_ptr<dsvc::DirectService> service_ =
        std::make_unique<dsvc::DirectService>(tasks_, path_);
};

// The service swaps its own session id in and out, so the client must see its request id unchanged
// and session id 0 on stream frames and answers alike.
TEST_F(Direct, AnswersWithStreamFramesUnderTheRequestsId)
{
    struct stat st;
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "others cannot connect";

    vpx::SocketClient c(path_);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(request(WYM_CMD_INFORMATION, 1000)));
    Frame r;
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.req_id, 1000u);
    EXPECT_EQ(r.sid, 0u);
    EXPECT_EQ(answered_serial(r), "DS-1");

    wym::request::sign sign;
    sign.set_flags(0);
    ASSERT_TRUE(c.send(request(WYM_CMD_SIGN, 1001, 0, serialize(sign))));
    std::size_t streamed = 0;
    // Reads stream frames until one of another type comes, which must be the final answer.
    for (;;) {
        ASSERT_TRUE(c.read(r));
        EXPECT_EQ(r.req_id, 1001u);
        EXPECT_EQ(r.sid, 0u);
        if (r.type != WYM_TYPE_STREAM)
            break;
        streamed++;
    }
    EXPECT_EQ(r.type, WYM_TYPE_RSP);
    EXPECT_EQ(r.flags, 0u);
    // One stream frame is expected for each element of the default signature.
    EXPECT_EQ(streamed, emterm::Profile::default_signature().size());
}

// Both clients use request id 1000, so only the session id that the service assigns can tell their
// requests apart.
TEST_F(Direct, CollidingRequestIdsAndACancelStayWithTheirClient)
{
    emterm::Script slow;
    // The delay keeps the requests pending long enough for the cancel to arrive.
    slow.delay = 2s;
    tasks_.script(WYM_CMD_INFORMATION, slow);
    vpx::SocketClient c1(path_), c2(path_);
    ASSERT_TRUE(c1.send(request(WYM_CMD_INFORMATION, 1000)));
    ASSERT_TRUE(c2.send(request(WYM_CMD_INFORMATION, 1000)));
    // Both requests must have reached the terminal before the cancel, or it could come too early
    // to show whose request it hits.
    ASSERT_TRUE(tasks_.wait_received(
        [](const std::vector<emterm::Frame>& f) { return f.size() == 2; }));
    ASSERT_TRUE(c2.send(vpx::cancel(1000, WYM_CMD_INFORMATION, 1001)));

    Frame r;
    ASSERT_TRUE(c2.read(r));
    EXPECT_EQ(r.req_id, 1000u);
    EXPECT_EQ(r.flags, (std::uint32_t)emterm::kStatusCancelled);
    ASSERT_TRUE(c1.read(r));
    EXPECT_EQ(r.req_id, 1000u);
    EXPECT_EQ(answered_serial(r), "DS-1");
    // A frame sent to the wrong client, or a second answer, would show up in these short waits.
    EXPECT_FALSE(c1.read(r, 300ms));
    EXPECT_FALSE(c2.read(r, 300ms));
}

// Each bad client must be closed while a client connected before them all goes on being served.
TEST_F(Direct, MalformedFramesCloseOnlyThatClient)
{
    auto be = [](std::uint32_t v) {
        return Bytes{(std::uint8_t)(v >> 24), (std::uint8_t)(v >> 16), (std::uint8_t)(v >> 8),
                     (std::uint8_t)v};
    };
    // 42 is the smallest length accepted, 38 for the header and 4 for the extension length, so
    // this case passes the length check and fails only on its body: 9 is more than 42 - 38 - 4 =
    // 0.
    Bytes beyond = be(42);
    Bytes f = vpx::bytes(request(WYM_CMD_STATUS, 1));
    f[37] = 9;  // nine body bytes announced, only the extension length follows
    beyond.insert(beyond.end(), f.begin(), f.end());
    beyond.resize(4 + 42, 0);
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"length above 2 MiB", be(0x200001)},
        {"length of 0", be(0)},
        {"no room for the extension length", be(38)},
        {"body beyond the frame", beyond},
    };
    vpx::SocketClient good(path_);
    for (const Case& c : cases) {
        vpx::SocketClient bad(path_);
        // The other three cases send only the four length bytes, which is enough for the service
        // to refuse them.
        ASSERT_TRUE(bad.send_raw(c.bytes)) << c.what;
        EXPECT_TRUE(bad.wait_closed(5s)) << c.what;
    }
    // One for each of the four cases; the closing of a client that simply disconnects is not
    // counted here.
    EXPECT_EQ(service_->stats().dropped, 4u);
    ASSERT_TRUE(good.send(request(WYM_CMD_INFORMATION, 5)));
    Frame r;
    ASSERT_TRUE(good.read(r));
    EXPECT_EQ(answered_serial(r), "DS-1");
}

// One client's request makes the terminal leave, and the idle client must be closed as well.
TEST_F(Direct, TerminalLeavingClosesEveryClient)
{
    emterm::Script leave;
    leave.remove_after = 0;
    tasks_.script(WYM_CMD_SIGN, leave);
    vpx::SocketClient c1(path_), c2(path_);
    // A connect succeeds as soon as the listener queues it, before the service accepts it. Without
    // this wait, c2 could be accepted after the drop and stay open.
    ASSERT_TRUE(service_->wait_until([](const dsvc::Stats& s) { return s.clients == 2; }));
    wym::request::sign sign;
    sign.set_flags(0);
    ASSERT_TRUE(c1.send(request(WYM_CMD_SIGN, 1000, 0, serialize(sign))));
    EXPECT_TRUE(c1.wait_closed());
    EXPECT_TRUE(c2.wait_closed());
    // A client that comes later is served again.
    vpx::SocketClient c3(path_);
    // The drop is a single event: the serving thread clears its flag after the pass, so later
    // clients stay connected.
    ASSERT_TRUE(c3.send(request(WYM_CMD_INFORMATION, 1001)));
    Frame r;
    ASSERT_TRUE(c3.read(r));
    EXPECT_EQ(answered_serial(r), "DS-1");
}

// Goes through what can stand at the path: a live socket, a leftover one, a regular file, and
// finally a path too long for a socket address.
TEST_F(Direct, SocketPathRules)
{
    // A live service keeps its path; its file goes with it.
    EXPECT_THROW(dsvc::DirectService(tasks_, path_), std::runtime_error);
    service_.reset();
    struct stat st;
    EXPECT_NE(lstat(path_.c_str(), &st), 0);

    // A socket file left behind is taken over.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    // Closing a bound socket leaves its file behind, and with no listener a connect to it is
    // refused, just as after a service that ended without cleaning up.
    close(fd);
    service_ = std::make_unique<dsvc::DirectService>(tasks_, path_);
    vpx::SocketClient c(path_);
    EXPECT_TRUE(c.connected());
    // The client is still connected here, so the destructor has to close it too.
    service_.reset();

    // Anything else stays.
    FILE* file = fopen(path_.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    EXPECT_THROW(dsvc::DirectService(tasks_, path_), std::runtime_error);
    // The refused start must leave the file as it was, not replace it with a socket.
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // Refused for its length alone, before the file system is looked at.
    EXPECT_THROW(dsvc::DirectService(tasks_, dir_.path() + "/" + std::string(200, 'x')),
                 std::runtime_error);
}

}  // namespace
