// The direct service in one process, on a private socket path: requests and
// their stream frames, clients with colliding request ids, cancels, bad
// frames, the terminal going away, and what it does with its socket path.
#include "direct_service.h"
#include "vek_proxy_harness.h"
#include "wym.request.pb.h"
#include "wym_bytes.h"
#include "wym_codes.h"

#include <gtest/gtest.h>

#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/resource.h>
#include <time.h>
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

// Gives a terminal a serial number of its own, which the tests then look for in its answers.
emterm::Profile profile(const std::string& serial)
{
    emterm::Profile p;
    p.serial_number = serial;
    return p;
}

// Each test gets a fresh terminal and service on a path in its own temporary directory. Members
// are built in the order written: the path needs dir_, and the service needs both tasks_ and
// path_. They go in reverse, so the service ends before the tasks it was given and before the
// directory that holds its socket.
class Direct : public ::testing::Test {
protected:
    vpx::TempDir dir_;
    std::string path_ = dir_.path() + "/direct.sock";
    emterm::Tasks tasks_{profile("DS-1")};
    std::unique_ptr<dsvc::DirectService> service_ =
        std::make_unique<dsvc::DirectService>(tasks_, path_);
};

TEST_F(Direct, AnswersWithStreamFramesUnderTheRequestsId)
{
    struct stat st;
    // lstat looks at the path itself, and the mask drops the file type bits, which leaves the
    // permissions alone to compare.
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
    // Counts the stream frames up to the first frame of another type, which must be the final
    // answer. Every frame on the way has to carry the request's id 1001. The total must equal the
    // size of the default signature, so a lost or doubled frame shows.
    std::size_t streamed = 0;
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
    EXPECT_EQ(streamed, emterm::Profile::default_signature().size());
}

TEST_F(Direct, CollidingRequestIdsAndACancelStayWithTheirClient)
{
    emterm::Script slow;
    // Two seconds keep both requests running while the cancel is sent.
    slow.delay = 2s;
    tasks_.script(WYM_CMD_INFORMATION, slow);
    vpx::SocketClient c1(path_), c2(path_);
    ASSERT_TRUE(c1.send(request(WYM_CMD_INFORMATION, 1000)));
    ASSERT_TRUE(c2.send(request(WYM_CMD_INFORMATION, 1000)));
    // Until the terminal has both requests, the cancel might arrive before the one it is meant
    // for.
    ASSERT_TRUE(tasks_.wait_received(
        [](const std::vector<emterm::Frame>& f) { return f.size() == 2; }));
    // 1000 is the id to cancel, in use by both clients, and 1001 is the cancel's own. Matching by
    // id alone could end the request of c1 instead.
    ASSERT_TRUE(c2.send(vpx::cancel(1000, WYM_CMD_INFORMATION, 1001)));

    Frame r;
    ASSERT_TRUE(c2.read(r));
    EXPECT_EQ(r.req_id, 1000u);
    EXPECT_EQ(r.flags, (std::uint32_t)emterm::kStatusCancelled);
    ASSERT_TRUE(c1.read(r));
    EXPECT_EQ(r.req_id, 1000u);
    EXPECT_EQ(answered_serial(r), "DS-1");
    // Neither client gets a second frame: no late answer to the cancelled request, none to the
    // cancel itself, and nothing that belongs to the other client.
    EXPECT_FALSE(c1.read(r, 300ms));
    EXPECT_FALSE(c2.read(r, 300ms));
}

TEST_F(Direct, MalformedFramesCloseOnlyThatClient)
{
    // Four bytes with the highest first, the form of a frame's length: 0x200001 becomes 00 20 00
    // 01.
    auto be = [](std::uint32_t v) {
        return Bytes{(std::uint8_t)(v >> 24), (std::uint8_t)(v >> 16), (std::uint8_t)(v >> 8),
                     (std::uint8_t)v};
    };
    Bytes beyond = be(42);
    Bytes f = vpx::bytes(request(WYM_CMD_STATUS, 1));
    f[37] = 9;  // nine body bytes announced, only the extension length follows
    beyond.insert(beyond.end(), f.begin(), f.end());
    // Exactly 42 bytes follow the length, as announced, so the frame arrives whole and just the
    // body size inside it is wrong. A short frame would only leave the service waiting for more.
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
    // Connected before the bad clients and used after them, so it shows that a connection already
    // open outlives their closing.
    vpx::SocketClient good(path_);
    for (const Case& c : cases) {
        vpx::SocketClient bad(path_);
        ASSERT_TRUE(bad.send_raw(c.bytes)) << c.what;
        EXPECT_TRUE(bad.wait_closed(5s)) << c.what;
    }
    // One for each of the four cases; the good client adds none.
    EXPECT_EQ(service_->stats().dropped, 4u);
    ASSERT_TRUE(good.send(request(WYM_CMD_INFORMATION, 5)));
    Frame r;
    ASSERT_TRUE(good.read(r));
    EXPECT_EQ(answered_serial(r), "DS-1");
}

TEST_F(Direct, TerminalLeavingClosesEveryClient)
{
    emterm::Script leave;
    leave.remove_after = 0;
    tasks_.script(WYM_CMD_SIGN, leave);
    vpx::SocketClient c1(path_), c2(path_);
    // connect() on a Unix socket can return before the service has accepted the client. Without
    // this wait the terminal could leave while c2 is still unknown to the service, and the test
    // would not cover closing a client that asked for nothing.
    ASSERT_TRUE(service_->wait_until([](const dsvc::Stats& s) { return s.clients == 2; }));
    wym::request::sign sign;
    sign.set_flags(0);
    ASSERT_TRUE(c1.send(request(WYM_CMD_SIGN, 1000, 0, serialize(sign))));
    EXPECT_TRUE(c1.wait_closed());
    EXPECT_TRUE(c2.wait_closed());
    // A client that comes later is served again.
    vpx::SocketClient c3(path_);
    ASSERT_TRUE(c3.send(request(WYM_CMD_INFORMATION, 1001)));
    Frame r;
    ASSERT_TRUE(c3.read(r));
    EXPECT_EQ(answered_serial(r), "DS-1");
}

TEST_F(Direct, SocketPathRules)
{
    // A live service keeps its path; its file goes with it.
    EXPECT_THROW(dsvc::DirectService(tasks_, path_), std::runtime_error);
    // Destroying the service must remove the socket file, so the lstat below has to fail.
    service_.reset();
    struct stat st;
    EXPECT_NE(lstat(path_.c_str(), &st), 0);

    // A socket file left behind is taken over.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    // bind() creates the file and close() does not remove it. What remains is a socket file with
    // nobody listening, as a killed process leaves one.
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    service_ = std::make_unique<dsvc::DirectService>(tasks_, path_);
    vpx::SocketClient c(path_);
    EXPECT_TRUE(c.connected());
    service_.reset();

    // Anything else stays.
    FILE* file = fopen(path_.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
    // A regular file must make the constructor throw and must still be there afterwards, since it
    // may be somebody's data.
    EXPECT_THROW(dsvc::DirectService(tasks_, path_), std::runtime_error);
    ASSERT_EQ(lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // A name of 200 characters does not fit into sun_path, which has 108 bytes on Linux. The path
    // must be refused, because a shortened one would name a different file.
    EXPECT_THROW(dsvc::DirectService(tasks_, dir_.path() + "/" + std::string(200, 'x')),
                 std::runtime_error);
}

TEST_F(Direct, OnlyTheSdksCommandsAreRelayed)
{
    emterm::Script slow;
    // Keeps the owner's request running while the other client sends its frames, so that a cancel
    // let through would have something to hit.
    slow.delay = 1s;
    tasks_.script(WYM_CMD_INFORMATION, slow);
    vpx::SocketClient owner(path_), other(path_);
    ASSERT_TRUE(owner.send(request(WYM_CMD_INFORMATION, 1000)));
    ASSERT_TRUE(
        tasks_.wait_received([](const std::vector<emterm::Frame>& f) { return f.size() == 1; }));
    // The tray's commands, from an SDK client: none reaches the terminal.
    const std::uint32_t tray[] = {WYM_CMD_TASK_CANCEL,       WYM_CMD_ACT_REGISTER,
                                  WYM_CMD_SYSTEM_DATETIME,   WYM_CMD_SCREEN_CAPTURE,
                                  WYM_CMD_SWITCH_CONNECTION, WYM_CMD_RESTART_PERIPHERAL_DEVICES,
                                  WYM_CMD_PROXY_ENUM};
    // The seven tray commands take the ids 1 to 7 and the status request takes 8. As answers are
    // matched by id, a first answer with id 8 shows that none of the seven was answered before it.
    std::uint64_t id = 1;
    for (std::uint32_t code : tray) {
        emterm::Frame f = code == WYM_CMD_TASK_CANCEL ? vpx::cancel(1000, WYM_CMD_INFORMATION, id)
                                                      : request(code, id);
        f.svr_code = code;
        ASSERT_TRUE(other.send(f));
        id++;
    }
    ASSERT_TRUE(other.send(request(WYM_CMD_STATUS, id)));
    Frame r;
    ASSERT_TRUE(other.read(r));
    EXPECT_EQ(r.req_id, id) << "only the SDK's request was answered";
    EXPECT_EQ(service_->stats().foreign, sizeof tray / sizeof tray[0]);
    // Checks from the terminal's side too: a command could have been passed on without an answer
    // coming back.
    for (const emterm::Frame& f : tasks_.received()) {
        EXPECT_TRUE(WYM_CMD_FROM_SDK(f.svr_code)) << std::hex << f.svr_code;
    }
    // The other client's running task was not cancelled.
    ASSERT_TRUE(owner.read(r));
    EXPECT_EQ(r.req_id, 1000u);
    EXPECT_EQ(answered_serial(r), "DS-1");
}

// A client that writes requests as fast as it can and never reads.
TEST_F(Direct, AClientThatNeverReadsIsNoLongerReadAndOthersAreServed)
{
    vpx::SocketClient hog(path_);
    ASSERT_TRUE(hog.connected());
    int flags = fcntl(hog.fd(), F_GETFL);
    // With a blocking socket the writer would hang in send() once the service stops reading. It
    // would never see its flag cleared, and join() would not return.
    fcntl(hog.fd(), F_SETFL, flags | O_NONBLOCK);
    Bytes frame = vpx::bytes(request(WYM_CMD_STATUS, 1));
    Bytes one = {0, 0, 0, 0};
    // The length counts the frame and the four zero bytes of the empty extension length behind it,
    // but not its own four bytes.
    wym_put_be32(one.data(), (std::uint32_t)frame.size() + 4);
    one.insert(one.end(), frame.begin(), frame.end());
    one.insert(one.end(), 4, 0);
    Bytes batch;
    for (int i = 0; i < 256; ++i) {
        batch.insert(batch.end(), one.begin(), one.end());
    }
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        while (writing) {
            ssize_t n = send(hog.fd(), batch.data(), batch.size(), MSG_NOSIGNAL);
            if (n < 0) {
                // Waits for room instead of spinning, and for 10 ms at most, so the flag is looked
                // at again soon.
                pollfd p = {hog.fd(), POLLOUT, 0};
                poll(&p, 1, 10);
            }
        }
    });
    // Paused for its unread answers, which it never reads: paused for good.
    EXPECT_TRUE(service_->wait_until(
        [](const dsvc::Stats& s) { return s.paused == 1 && s.held > 1024u * 1024; }, 20s));
    dsvc::Stats paused = service_->stats();
    // What it holds for the hog: a bound of answers, the answers to the
    // requests in the terminal's hands and to one read's worth, and a
    // partial frame.
    EXPECT_LE(paused.held, 4u * 1024 * 1024);
    // Connects while the hog is paused and still writing, so its answer shows that one stuck
    // client does not hold up the others.
    vpx::SocketClient polite(path_);
    ASSERT_TRUE(polite.send(request(WYM_CMD_INFORMATION, 77)));
    Frame r;
    ASSERT_TRUE(polite.read(r));
    EXPECT_EQ(r.req_id, 77u);
    EXPECT_EQ(answered_serial(r), "DS-1");
    // Taken before the writer stops, so the hog was still pushing during the whole span that is
    // compared.
    std::size_t taken = service_->stats().frames_in;
    writing = false;
    writer.join();
    // frames_in covers all clients. The polite client's request accounts for one of the two frames
    // allowed here.
    EXPECT_LE(taken, paused.frames_in + 2) << "the hog's requests are no longer taken";
}

// CPU time of all threads of this process, the service's included as it runs in here. Time spent
// asleep does not count, which is what tells waiting from spinning.
double process_cpu_seconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

TEST_F(Direct, OutOfDescriptorsNewClientsAreClosedAndNothingSpins)
{
    vpx::SocketClient before(path_);
    ASSERT_TRUE(before.connected());
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    // Lowers just the soft limit, which bounds the number of fillers and can be raised again
    // without privileges because the hard limit stays.
    tight.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // Every descriptor taken, then one given back: a client's own end takes
    // it and the service has none left for that client.
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        fillers.push_back(fd);
    }
    // The loop ends at any failure of open(); this makes sure that the reason was the descriptor
    // limit.
    ASSERT_EQ(errno, EMFILE);
    auto give_back = [&fillers] {
        close(fillers.back());
        fillers.pop_back();
    };
    give_back();
    vpx::SocketClient late(path_);
    // The connection succeeds although the service has no descriptor for it, since the kernel
    // queues it before accept() is called.
    ASSERT_TRUE(late.connected());
    EXPECT_TRUE(late.wait_closed(5s)) << "a client the service cannot take is closed";
    EXPECT_TRUE(service_->wait_until([](const dsvc::Stats& s) { return s.refused == 1; }));
    // Meanwhile nothing spins.
    double cpu0 = process_cpu_seconds();
    std::this_thread::sleep_for(1s);
    double busy = process_cpu_seconds() - cpu0;
    // A connection left in the queue keeps the listening socket readable, so a loop that merely
    // retried accept() would use close to a full second of CPU here.
    EXPECT_LT(busy, 0.5) << "the service spins while it cannot accept";
    // The client it had is still served.
    ASSERT_TRUE(before.send(request(WYM_CMD_INFORMATION, 8)));
    Frame r;
    ASSERT_TRUE(before.read(r));
    EXPECT_EQ(r.req_id, 8u);
    // Descriptors free again: a new client is served.
    for (int fd : fillers) {
        close(fd);
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    vpx::SocketClient c(path_);
    ASSERT_TRUE(c.send(request(WYM_CMD_INFORMATION, 9)));
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.req_id, 9u);
}

TEST_F(Direct, HalfFramesAndClientsAreBounded)
{
    // Clients that each begin a frame of almost 2 MiB and never end it.
    constexpr int kHogs = 31;
    Bytes half(1024 * 1024, 0);
    // Announces 2097144 bytes, 8 below 2 MiB, so the length is valid. Only 1 MiB is there to send,
    // so the frame stays incomplete.
    wym_put_be32(half.data(), 0x200000 - 8);
    std::vector<std::unique_ptr<vpx::SocketClient>> hogs;
    std::vector<std::thread> writers;
    for (int i = 0; i < kHogs; ++i) {
        hogs.push_back(std::make_unique<vpx::SocketClient>(path_));
        ASSERT_TRUE(hogs.back()->connected());
    }
    for (auto& h : hogs) {
        int fd = h->fd();
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        size_t off = 0;
        // As much as the service takes now; the rest would wait.
        for (int tries = 0; off < half.size() && tries < 5; ++tries) {
            ssize_t n = send(fd, half.data() + off, half.size() - off, MSG_NOSIGNAL);
            if (n > 0) {
                off += (size_t)n;
            } else {
                // At most five tries of up to 20 ms each, so a hog that the service no longer
                // reads costs about 100 ms and the loop moves on.
                pollfd p = {fd, POLLOUT, 0};
                poll(&p, 1, 20);
            }
        }
    }
    EXPECT_TRUE(service_->wait_until([](const dsvc::Stats& s) { return s.paused > 0; }));
    // 8 MiB for all clients together plus 128 KiB for each hog, about 11.9 MiB. Holding everything
    // the hogs offer would take 31 MiB.
    EXPECT_LE(service_->stats().held, 8u * 1024 * 1024 + kHogs * 128u * 1024);
    // One more client is served, and the one after it is over the limit.
    vpx::SocketClient polite(path_);
    ASSERT_TRUE(polite.send(request(WYM_CMD_INFORMATION, 5)));
    Frame r;
    ASSERT_TRUE(polite.read(r));
    EXPECT_EQ(r.req_id, 5u);
    // The 31 hogs and the polite client make 32 connections, so this is the 33rd and must be
    // closed without an answer.
    vpx::SocketClient over(path_);
    EXPECT_TRUE(over.wait_closed(5s));
    EXPECT_EQ(service_->stats().refused, 1u);
}

}  // namespace
