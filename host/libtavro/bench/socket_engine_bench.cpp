// The direct engine against plain socket code doing the same work, both
// measured in this run:
// 1. a synchronous state request through the SDK against a ping-pong of the
//    same request and answer bytes on a Unix socket (target: at most 2x),
//    and against the least an engine thread between caller and socket
//    costs: the caller writes, a thread waiting in epoll reads the answer
//    and wakes the caller through a condition variable;
// 2. pen events per second into track_cb against a loop that reads the same
//    frames from a socket and unpacks each event with protobuf-c (target: at
//    least 0.9x), with every event received in order.
// The service side is the same blocking thread in both.

#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libtavro.h"
#include "pen_track.h"
#include "tavro_engine_socket.h"
#include "wym.response.pb-c.h"
#include "wym_codes.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

constexpr int kRounds = 3; // each side runs this often, alternately; medians count

double median(std::vector<double> v)
{
    // v is a copy, so sorting leaves the caller's order alone. With three rounds the result is
    // v[1]; an even count would give the upper of the two middle values, and an empty vector is
    // not allowed.
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool read_all(int fd, uint8_t* p, size_t n)
{
    while (n > 0) {
        // A stream socket may return fewer bytes than asked, so the loop goes on until n have
        // arrived. End of stream and errors both give false, with p possibly filled in part.
        ssize_t r = read(fd, p, n);
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= (size_t)r;
    }
    return true;
}

bool write_all(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; a plain write would
        // raise SIGPIPE, which by default ends the process.
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) {
            return false;
        }
        p += r;
        n -= (size_t)r;
    }
    return true;
}

// Socket frames from fd, read in large chunks as the engine reads them.
class FrameReader {
public:
    explicit FrameReader(int fd) : fd_(fd), buf_(65536) {}

    // The next frame in place, length field included; null at the end.
    const uint8_t* next(uint32_t* len)
    {
        for (;;) {
            size_t have = end_ - start_;
            if (have >= 4) {
                uint32_t n = 4 + wym_get_be32(buf_.data() + start_);
                if (have >= n) {
                    const uint8_t* f = buf_.data() + start_;
                    start_ += n;
                    *len = n;
                    return f;
                }
                if (n > buf_.size()) {
                    buf_.resize(n);
                }
            }
            memmove(buf_.data(), buf_.data() + start_, have);
            start_ = 0;
            end_ = have;
            ssize_t r = read(fd_, buf_.data() + end_, buf_.size() - end_);
            if (r <= 0) {
                return nullptr;
            }
            end_ += (size_t)r;
        }
    }

private:
    int fd_;
    Bytes buf_;
    size_t start_ = 0;
    size_t end_ = 0;
};

// One socket frame from fd: its bytes, length field included.
bool read_frame(int fd, Bytes* out)
{
    uint8_t len[4];
    if (!read_all(fd, len, 4)) {
        return false;
    }
    uint32_t n = wym_get_be32(len);
    out->assign(len, len + 4);
    out->resize(4 + (size_t)n);
    return read_all(fd, out->data() + 4, n);
}

Bytes frame(uint8_t type, uint32_t svr_code, uint64_t req_id, const Bytes& body)
{
    Bytes out(TAVRO_SOCK_FRAME_OVERHEAD + body.size());
    // Header fields not set below stay zero.
    tavro_frame_header_t h = {};
    h.type = type;
    h.svr_code = svr_code;
    h.req_id = req_id;
    tavro_sock_frame_build(out.data(), &h, body.data(), (uint32_t)body.size());
    return out;
}

uint64_t req_id_of(const Bytes& f)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        // The id is big-endian, 18 bytes into the header, which itself follows the 4-byte length:
        // bytes 22 to 29 of the frame. Last bytes 0x03 0xE8 give 3 * 256 + 232 = 1000.
        v = v << 8 | f[4 + 18 + (size_t)i];
    }
    return v;
}

template <class Msg, class Pack, class Size>
Bytes packed(const Msg& m, Pack pack, Size size)
{
    // pack gets no buffer size, so the buffer must be measured first with the size function of the
    // same message type.
    Bytes out(size(&m));
    pack(&m, out.data());
    return out;
}

// A service on a Unix socket: one connection, one thread; answer() gives
// the bytes to write for each request frame.
class Service {
public:
    explicit Service(std::string path) : path_(std::move(path))
    {
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
        // bind fails if the path already exists, so a leftover socket file goes first.
        unlink(path_.c_str());
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listen_fd_, 4) != 0) {
            perror("bind");
        }
    }
    ~Service()
    {
        // The thread must be joined before the listening socket it accepts on is closed.
        stop();
        close(listen_fd_);
        unlink(path_.c_str());
    }

    void serve(std::function<Bytes(const Bytes&)> answer)
    {
        // Ends the previous run's thread first. The listening socket stays open, so one Service
        // can serve several runs on the same path, one connection for each call.
        stop();
        thread_ = std::thread([this, answer] {
            int fd = accept(listen_fd_, nullptr, nullptr);
            {
                std::lock_guard<std::mutex> hold(mutex_);
                // Published under the mutex because stop() reads it from another thread.
                conn_ = fd;
            }
            Bytes request;
            while (read_frame(fd, &request)) {
                Bytes out = answer(request);
                // An empty answer writes nothing and the loop goes on to the next request.
                if (!out.empty() && !write_all(fd, out.data(), out.size())) {
                    break;
                }
            }
            close(fd);
        });
    }

    void stop()
    {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> hold(mutex_);
                if (conn_ >= 0) {
                    // shutdown wakes the thread from a blocked read, read_frame then returns false
                    // and the loop ends. Closing the descriptor is left to the thread.
                    shutdown(conn_, SHUT_RDWR);
                }
            }
            thread_.join();
            conn_ = -1;
        }
    }

    const std::string& path() const { return path_; }

private:
    std::string path_;
    int listen_fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    int conn_ = -1;
};

int connect_to(const std::string& path)
{
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        perror("connect");
    }
    return fd;
}

Bytes status_answer(uint64_t req_id)
{
    Wym__Response__Status st = WYM__RESPONSE__STATUS__INIT;
    st.flags = 1;
    st.has_session_id = 1;
    st.session_id = 7;
    // Echoes the request's id, so that the answer can be matched to its request.
    return frame(WYM_TYPE_RSP, WYM_CMD_STATUS, req_id,
                 packed(st, wym__response__status__pack, wym__response__status__get_packed_size));
}

// Seconds for n synchronous state requests through the SDK; the first
// request's bytes into *request.
double sdk_state_requests(Service& service, int n, Bytes* request, int* failures)
{
    service.serve([request](const Bytes& req) {
        if (request->empty()) {
            *request = req;
        }
        return status_answer(req_id_of(req));
    });
    DirectSdk sdk(service.path());
    if (!sdk.ok) {
        ++*failures;
        return 0;
    }
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        void* rec = nullptr;
        tavro_device_request_create(&sdk.dev, WYM_CMD_STATUS, &rec);
        *failures +=
            tavro_device_state(&sdk.dev, static_cast<tavro_state_param_t*>(rec), 5) != TAVRO_OK;
        tavro_device_request_destroy(&sdk.dev, &rec);
    }
    return seconds_since(t0);
}

// Seconds for n ping-pongs of the same bytes on a plain socket.
double plain_state_requests(Service& service, int n, const Bytes& request)
{
    service.serve([](const Bytes& req) { return status_answer(req_id_of(req)); });
    int fd = connect_to(service.path());
    FrameReader reader(fd);
    uint32_t len = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        write_all(fd, request.data(), request.size());
        // Waiting for the answer before the next write keeps one request in flight, as in the
        // synchronous SDK calls.
        reader.next(&len);
    }
    double s = seconds_since(t0);
    close(fd);
    service.stop();
    return s;
}

// Seconds for n requests written by the caller whose answers a reading
// thread takes from the socket and hands over as the engine thread does.
double relay_state_requests(Service& service, int n, const Bytes& request)
{
    service.serve([](const Bytes& req) { return status_answer(req_id_of(req)); });
    int fd = connect_to(service.path());
    int ep = epoll_create1(0);
    epoll_event ev = {};
    ev.events = EPOLLIN;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    std::mutex m;
    std::condition_variable answered;
    int answers = 0;
    std::thread reader([&] {
        FrameReader frames(fd);
        uint32_t len = 0;
        for (int i = 0; i < n; ++i) {
            epoll_event out;
            epoll_wait(ep, &out, 1, -1);
            if (frames.next(&len) == nullptr) {
                break;
            }
            std::lock_guard<std::mutex> hold(m);
            ++answers;
            answered.notify_one();
        }
    });
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        write_all(fd, request.data(), request.size());
        std::unique_lock<std::mutex> hold(m);
        answered.wait(hold, [&] { return answers > i; });
    }
    double s = seconds_since(t0);
    reader.join();
    close(ep);
    close(fd);
    service.stop();
    return s;
}

void bench_state_request(const std::string& dir)
{
    constexpr int kRequests = 2000;
    Service service(dir + "/state.sock");
    Bytes request;
    int failures = 0;
    std::vector<double> sdk_us;
    std::vector<double> plain_us;
    std::vector<double> relay_us;
    for (int round = 0; round < kRounds; ++round) {
        sdk_us.push_back(sdk_state_requests(service, kRequests, &request, &failures) * 1e6 /
                         kRequests);
        plain_us.push_back(plain_state_requests(service, kRequests, request) * 1e6 / kRequests);
        relay_us.push_back(relay_state_requests(service, kRequests, request) * 1e6 / kRequests);
    }
    double sdk = median(sdk_us);
    double plain = median(plain_us);
    double relay = median(relay_us);
    printf("state request, synchronous (median of %d rounds of %d): direct engine %.1f us, "
           "socket ping-pong %.1f us, ratio %.2fx (target <= 2x), failures %d; "
           "bare reading thread %.1f us (%.2fx the ping-pong, %.2fx of it the engine)\n",
           kRounds, kRequests, sdk, plain, sdk / plain, failures, relay, relay / plain,
           sdk / relay);
}

// Pen events as the terminal sends them, then the signature's answer.
Bytes pen_stream(uint64_t req_id, uint32_t events)
{
    Bytes out;
    for (uint32_t i = 1; i <= events; ++i) {
        Wym__Response__SignEvnet ev = WYM__RESPONSE__SIGN_EVNET__INIT;
        ev.req_id = (uint32_t)req_id;
        ev.has_id = ev.has_parent_id = ev.has_pos = ev.has_pen_size = ev.has_size = 1;
        // Ids run from 1 without gaps; both receivers rely on this to check the order.
        ev.id = i;
        ev.parent_id = i / 50;
        // Two 16-bit halves: i = 1000 gives 400 in the high half and 100 in the low one. Both stay
        // below the matching halves of size, 600 and 300.
        ev.pos = (i % 600) << 16 | (i % 300);
        ev.pen_size = 2 << 24 | 1500;
        ev.size = 600 << 16 | 300;
        Bytes f = frame(WYM_TYPE_STREAM, WYM_CMD_SIGN, req_id,
                        packed(ev, wym__response__sign_evnet__pack,
                               wym__response__sign_evnet__get_packed_size));
        out.insert(out.end(), f.begin(), f.end());
    }
    Wym__Response__Sign sign = WYM__RESPONSE__SIGN__INIT;
    sign.req_id = (uint32_t)req_id;
    uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    sign.data.data = png;
    sign.data.len = sizeof png;
    // This frame's type differs from the events', which is how the plain loop knows where to stop.
    Bytes end = frame(WYM_TYPE_RSP, WYM_CMD_SIGN, req_id,
                      packed(sign, wym__response__sign__pack,
                             wym__response__sign__get_packed_size));
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

int on_track(tavro_sign_param_t* param, uint64_t, const tavro_sign_event_t* event)
{
    pen_track_event(param, event);
    return 0;
}

// Events per second into track_cb through the SDK; *track tells how they came.
double sdk_pen_events(Service& service, const Bytes& stream, uint32_t events, PenTrack* track)
{
    service.serve([&](const Bytes& req) {
        return req_id_of(req) == 1000 ? stream : pen_stream(req_id_of(req), events);
    });
    DirectSdk sdk(service.path());
    if (!sdk.ok) {
        return 0;
    }
    tavro_sign_param_t* sign = pen_track_sign(&sdk.dev, track, on_track);
    void* rec = sign;
    // From the request to the completion.
    auto t0 = Clock::now();
    tavro_device_sign_launch(&sdk.dev, sign, 60);
    {
        std::unique_lock<std::mutex> hold(track->mutex);
        track->done_cv.wait_for(hold, std::chrono::seconds(60), [&] { return track->done; });
    }
    double s = seconds_since(t0);
    tavro_device_request_destroy(&sdk.dev, &rec);
    return (track->next - 1) / s;
}

// Events per second read from a socket in frames and unpacked one by one;
// *bad counts events lost or out of order.
double plain_pen_events(Service& service, const Bytes& stream, uint32_t* bad)
{
    service.serve([&](const Bytes&) { return stream; });
    int fd = connect_to(service.path());
    Bytes request = frame(WYM_TYPE_REQ, WYM_CMD_SIGN, 1000, {});
    auto t0 = Clock::now();
    write_all(fd, request.data(), request.size());
    uint32_t next = 1;
    FrameReader reader(fd);
    uint32_t len = 0;
    const uint8_t* f;
    while ((f = reader.next(&len)) != nullptr && f[5] == WYM_TYPE_STREAM) {
        uint32_t body_len = wym_get_be32(f + 4 + 34);
        Wym__Response__SignEvnet* ev =
            wym__response__sign_evnet__unpack(nullptr, body_len, f + 4 + 38);
        *bad += ev == nullptr || ev->id != next;
        next = ev != nullptr ? ev->id + 1 : next + 1;
        wym__response__sign_evnet__free_unpacked(ev, nullptr);
    }
    double s = seconds_since(t0);
    close(fd);
    service.stop();
    return (next - 1) / s;
}

void bench_pen_events(const std::string& dir)
{
    constexpr uint32_t kEvents = 500000;
    Service service(dir + "/pen.sock");
    // The engine's first request id is 1000: the stream is ready before the
    // clocks start.
    const Bytes stream = pen_stream(1000, kEvents);
    std::vector<double> sdk_rates;
    std::vector<double> plain_rates;
    uint32_t lost = 0;
    uint32_t out_of_order = 0;
    uint32_t plain_bad = 0;
    int failed = 0;
    for (int round = 0; round < kRounds; ++round) {
        PenTrack track;
        sdk_rates.push_back(sdk_pen_events(service, stream, kEvents, &track));
        lost += kEvents - (track.next - 1);
        out_of_order += track.out_of_order;
        failed += track.status != 0;
        plain_rates.push_back(plain_pen_events(service, stream, &plain_bad));
    }
    double sdk = median(sdk_rates);
    double plain = median(plain_rates);
    printf("pen events (median of %d rounds of %u): direct engine %.0f/s, socket loop with "
           "protobuf-c %.0f/s, ratio %.2fx (target >= 0.9x); lost %u, out of order %u, failed "
           "completions %d; baseline bad %u\n",
           kRounds, kEvents, sdk, plain, sdk / plain, lost, out_of_order, failed, plain_bad);
}

} // namespace

// Arguments: "state" or "pen" to run one part; none runs both.
int main(int argc, char** argv)
{
    std::string only = argc > 1 ? argv[1] : "";
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/tavro_bench_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    std::string dir = tmpl;
    if (only.empty() || only == "state") {
        bench_state_request(dir);
    }
    if (only.empty() || only == "pen") {
        bench_pen_events(dir);
    }
    // rmdir removes an empty directory only. The Service in each part has unlinked its socket file
    // by now, as it is destroyed when the part returns.
    rmdir(dir.c_str());
    return 0;
}
