#ifndef TAVRO_TESTS_SOCKET_ENGINE_FIXTURE_H
#define TAVRO_TESTS_SOCKET_ENGINE_FIXTURE_H

// An initialised SDK context, a socket peer on a socket path of the test's
// own, and helpers to run the proxy or direct engine against it: a stand-in
// proxy service, raw asynchronous messages whose completions and pen
// events are recorded, and waits on log lines.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libtavro.h"
#include "engine_fixture.h"
#include "socket_peer.h"
#include "tavro_engine_direct.h"
#include "tavro_engine_proxy.h"
#include "tavro_engine_socket.h"
#include "tavro_handle.h"
#include "tavro_request.h"
#include "temp_dir_test.h"
#include "wym_codes.h"

using namespace std::chrono_literals;

// Keeps the text of every log line and lets a test wait for one.
class WaitableLog {
public:
    void attach(tavro_ctx_t* ctx)
    {
        ctx->reserved = this;
        ctx->log_cb = on_line;
        ctx->log_dump_cb = nullptr;
    }

    size_t count(const std::string& text) const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        size_t n = 0;
        for (const std::string& l : lines_) {
            n += l == text ? 1 : 0;
        }
        return n;
    }

    bool wait(const std::string& text, size_t times, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, timeout, [&] {
            size_t n = 0;
            for (const std::string& l : lines_) {
                n += l == text ? 1 : 0;
            }
            return n >= times;
        });
    }

private:
    __attribute__((format(printf, 6, 0))) static int on_line(tavro_ctx_t* ctx, int level,
                                                             const char* file,
                                                             unsigned long thread, int line,
                                                             const char* fmt, va_list args)
    {
        auto* self = static_cast<WaitableLog*>(ctx->reserved);
        char buf[512];
        vsnprintf(buf, sizeof buf, fmt, args);
        if (getenv("TAVRO_TEST_LOG") != nullptr) {
            fprintf(stderr, "[%d %s:%d] %s\n", level, file, line, buf);
        }
        {
            std::lock_guard<std::mutex> hold(self->mutex_);
            self->lines_.emplace_back(buf);
        }
        self->changed_.notify_all();
        return 0;
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

inline Bytes be64_bytes(uint64_t v)
{
    Bytes out;
    put64(out, v);
    return out;
}

// Counts the pen events that reach a probe after its completion.
inline void count_late_streams(MsgProbe& probe, std::atomic<int>* late)
{
    probe.on_stream = [&probe, late](tavro_msg_t*) {
        std::lock_guard<std::mutex> hold(probe.mutex);
        *late += probe.calls > 0 ? 1 : 0;
    };
}

// The body of an enumeration reply listing names.
inline PeerBytes enum_body(const std::vector<std::string>& names)
{
    PeerBytes out(4);
    wym_put_be32(out.data(), (uint32_t)names.size());
    for (const std::string& n : names) {
        out.push_back((uint8_t)n.size());
        out.insert(out.end(), n.begin(), n.end());
    }
    return out;
}

// Polls pred for up to timeout: for states that no event announces.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The remote id that serve_proxy gives the terminal at index i.
inline uint64_t remote_id_of(size_t i)
{
    return 0x0102030405060700ull + i;
}

// Runs a listener as another user in a child process; what the child
// received is counted in the pipe it writes to.
class ForeignPeer {
public:
    bool start(const std::string& dir, const std::string& path)
    {
        if (pipe(report_) != 0 || pipe(ready_) != 0) {
            return false;
        }
        chmod(dir.c_str(), 0777);
        child_ = fork();
        if (child_ == 0) {
            serve(path);
        }
        close(report_[1]);
        close(ready_[1]);
        char c = 0;
        return child_ > 0 && read(ready_[0], &c, 1) == 1 && c == 'r';
    }

    // Bytes the engine sent to the foreign listener.
    size_t stop()
    {
        kill(child_, SIGTERM);
        waitpid(child_, nullptr, 0);
        size_t n = 0;
        char buf[256];
        ssize_t r;
        while ((r = read(report_[0], buf, sizeof buf)) > 0) {
            n += (size_t)r;
        }
        close(report_[0]);
        close(ready_[0]);
        return n;
    }

private:
    [[noreturn]] void serve(const std::string& path)
    {
        close(report_[0]);
        close(ready_[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            _exit(1);
        }
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
            _exit(1);
        }
        (void)!write(ready_[1], "r", 1);
        for (;;) {
            int c = accept(fd, nullptr, nullptr);
            if (c < 0) {
                continue;
            }
            char buf[256];
            ssize_t n;
            while ((n = read(c, buf, sizeof buf)) > 0) {
                (void)!write(report_[1], buf, (size_t)n);
            }
            close(c);
        }
    }

    pid_t child_ = -1;
    int report_[2] = {-1, -1};
    int ready_[2] = {-1, -1};
};

class SocketEngineTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        memset(&ctx, 0, sizeof ctx);
        memset(devs, 0, sizeof devs);
        log.attach(&ctx);
        ASSERT_EQ(tavro_init(&ctx), TAVRO_OK);
        h = static_cast<tavro_handle_t*>(ctx.data1);
        sock = path("s.sock");
        peer = std::make_unique<SocketPeer>(sock);
    }

    void TearDown() override
    {
        EXPECT_EQ(tavro_free(&ctx), TAVRO_OK);
        peer.reset();
        TempDirTest::TearDown();
    }

    int create(const tavro_engine_desc_t& desc)
    {
        return desc.create(h, &desc, sock.c_str(), &h->engine);
    }

    // The service side of the proxy: lists names, opens each with
    // remote_id_of(its index), and answers every other request with status
    // 0 and answer_body while answering is on. Cancels get no answer.
    void serve_proxy(std::vector<std::string> names)
    {
        peer->set_handler([this, names](SocketPeer& p, const PeerFrame& f) {
            switch (f.header.svr_code) {
            case WYM_CMD_PROXY_ENUM:
                p.send(f.conn, peer_reply(f, 0, enum_body(names)));
                break;
            case WYM_CMD_PROXY_OPEN: {
                std::string name(f.body.begin(), f.body.end());
                name = name.substr(0, name.find(':'));
                for (size_t i = 0; i < names.size(); ++i) {
                    if (names[i] == name) {
                        p.send(f.conn, peer_reply(f, 0, be64_bytes(remote_id_of(i))));
                        return;
                    }
                }
                p.send(f.conn, peer_reply(f, 1, {}));
                break;
            }
            case WYM_CMD_REQUEST_CANCEL:
                break;
            default:
                if (answering) {
                    p.send(f.conn, peer_reply(f, 0, answer_body));
                }
            }
        });
    }

    // Opens devs[i] as the client does.
    int open(int i, const std::string& id)
    {
        snprintf(devs[i].id, sizeof devs[i].id, "%s", id.c_str());
        devs[i].remove_cb = on_removed;
        devs[i].user_data = this;
        return tavro_device_open(&ctx, &devs[i]);
    }

    tavro_device_t* device(int i) { return static_cast<tavro_device_t*>(devs[i].data1); }

    // A raw asynchronous message on devs[i] that completes (and takes pen
    // events) into probe.
    tavro_msg_t* async_msg(int i, uint32_t cmd, const Bytes& body, MsgProbe* probe)
    {
        tavro_msg_t* msg = make_msg(h, true, probe, cmd, body, 5);
        if (msg != nullptr) {
            msg->device = device(i);
        }
        return msg;
    }

    // Submits a raw message on devs[i] and returns the frame the peer got.
    PeerFrame submit(int i, tavro_msg_t* msg)
    {
        size_t before = peer->frames().size();
        EXPECT_EQ(device(i)->request(device(i), msg), TAVRO_OK);
        EXPECT_TRUE(peer->wait_frames(before + 1));
        std::vector<PeerFrame> got = peer->frames();
        return got.size() > before ? got[before] : PeerFrame();
    }

    size_t log_count(const std::string& text) const { return log.count(text); }

    bool wait_log(const std::string& text, size_t times = 1,
                  std::chrono::milliseconds timeout = 10s)
    {
        return log.wait(text, times, timeout);
    }

    int removed_count(int i)
    {
        std::lock_guard<std::mutex> hold(removed_mutex);
        return removed[i];
    }

    bool wait_removed(int i, std::chrono::milliseconds timeout = 10s)
    {
        std::unique_lock<std::mutex> hold(removed_mutex);
        return removed_changed.wait_for(hold, timeout, [&] { return removed[i] > 0; });
    }

    static int on_removed(tavro_device_ctx_t* dev)
    {
        auto* self = static_cast<SocketEngineTest*>(dev->user_data);
        std::lock_guard<std::mutex> hold(self->removed_mutex);
        self->removed[dev - self->devs] += dev->data1 == nullptr ? 1 : 100;
        self->removed_changed.notify_all();
        return 0;
    }

    tavro_ctx_t ctx;
    WaitableLog log;
    tavro_handle_t* h = nullptr;
    std::string sock;
    std::unique_ptr<SocketPeer> peer;
    // Outlive the engine: a destroy drops the devices still open.
    tavro_device_ctx_t devs[4];
    std::mutex removed_mutex;
    std::condition_variable removed_changed;
    int removed[4] = {0, 0, 0, 0};
    std::atomic<bool> answering{true};
    // Outlive the engine: what is still pending at the end completes into them.
    ProbeStore probes;
    PeerBytes answer_body;
};

#endif
