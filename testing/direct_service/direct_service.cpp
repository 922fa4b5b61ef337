/*
 * Relays frames between local socket clients and the emulated terminal, using one thread that runs
 * a poll loop. The loop reads client bytes, cuts them into requests, stamps the client's session
 * id into them and hands them to the terminal after releasing the mutex. Answers come back through
 * the sink on the terminal's thread, which queues them on the client and wakes the loop to send
 * them. Clients, flags and statistics are shared under that mutex. While the loop runs, it alone
 * closes client descriptors; other threads only set a flag and wake it.
 */
#include "direct_service.h"

#include "tavro_share_mem.h"
#include "wym_bytes.h"
#include "wym_codes.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace dsvc {

namespace {

using emterm::Bytes;

constexpr std::uint32_t kFrameMax = 0x200000;  // longest socket frame
constexpr std::size_t kHeader = WYM_HEADER_SIZE;
constexpr std::size_t kQueueMax = 16u * 1024 * 1024;  // unread bytes before a client is dropped
// A client is not read while this much of its answers waits to be read by it,
// or while this many of its requests wait for the terminal's answer.
constexpr std::size_t kOutPause = 1024 * 1024;
constexpr std::size_t kInTerminalMax = 256;
// Partial frames: every client may hold this much; beyond it only while all
// clients together hold less than the budget.
constexpr std::size_t kInSmall = 64 * 1024;
constexpr std::size_t kInBudget = 8u * 1024 * 1024;
constexpr std::size_t kClientsMax = 32;
// While no descriptor is left for a new client: a pause between attempts.
constexpr int kAcceptRetryMs = 100;

sockaddr_un socket_address(const std::string& path)
{
    sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // The path must leave room for a terminating zero, which the memset above supplies.
    if (path.empty() || path.size() >= sizeof addr.sun_path)
        throw std::runtime_error("socket path unusable: " + path);
    memcpy(addr.sun_path, path.c_str(), path.size());
    return addr;
}

// A socket file whose service is gone goes; anything else stays.
void clear_path(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return;
        throw std::runtime_error(path + ": " + strerror(errno));
    }
    // lstat does not follow links, so a symbolic link at the path is refused here, even one that
    // leads to a socket.
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid())
        throw std::runtime_error(path + " exists and is not a socket of this user");
    sockaddr_un addr = socket_address(path);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Kept before close, which may change errno.
    int err = errno;
    close(fd);
    // Only a refused connection shows that nobody listens on the file any more. A successful
    // connect means a live service, and other errors count as in use too, so the file stays.
    if (r == 0 || err != ECONNREFUSED)
        throw std::runtime_error(path + " is in use");
    unlink(path.c_str());
}

// Asks the kernel for the credentials of the connecting process; when they cannot be had, the
// client is refused.
bool peer_allowed(int fd)
{
    ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    return cred.uid == geteuid() || cred.uid == 0;
}

// One client. `in` starts at a frame boundary and holds what take_frames has not consumed; `out`
// holds queued answers, of which the first out_off bytes are already sent. A dead client takes no
// more traffic and stays in the map until the loop closes it at the end of a round.
struct Conn {
    int fd = -1;
    Bytes in;
    Bytes out;
    std::size_t out_off = 0;
    std::size_t in_terminal = 0;  // requests the terminal has not answered yet
    bool dead = false;
};

}  // namespace

// The mutex guards conns, next_sid, stop, drop_all and stats. The accept pause and the spare
// descriptor belong to the loop thread while it runs, and need no lock.
struct DirectService::Impl {
    emterm::Tasks& tasks;
    std::string path;
    int listen_fd = -1;
    int wake_fd = -1;
    int spare_fd = -1;  // given up to take and close a client when descriptors run out
    bool accept_paused = false;
    std::chrono::steady_clock::time_point accept_again;
    // Identity of the socket file this service bound, so that the destructor does not remove a
    // file that has since taken its place.
    dev_t dev = 0;
    ino_t ino = 0;
    tavro_share_mem_handle_t* record = nullptr;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::map<std::uint64_t, Conn> conns;  // by the session id the terminal sees
    // Ids count up and are not given out again, so a late answer for a closed client finds no
    // entry instead of reaching a newer client.
    std::uint64_t next_sid = 1;
    bool stop = false;
    bool drop_all = false;
    Stats stats;

    Impl(emterm::Tasks& t, const std::string& p) : tasks(t), path(p) {}

    // Makes the eventfd readable, which ends the poll. Several wakes before the loop reads it
    // merge into one, and a write that fails because the counter is full does no harm, as the
    // descriptor is readable then anyway.
    void wake()
    {
        std::uint64_t one = 1;
        ssize_t n = write(wake_fd, &one, sizeof one);
        (void)n;
    }

    // On the terminal's thread: an answer or stream frame goes to the client
    // whose session id it carries, with session id 0.
    void on_terminal_frame(Bytes f)
    {
        if (f.size() < kHeader)
            return;
        std::uint64_t sid = wym_get_be64(&f[10]);
        wym_put_be64(&f[10], 0);
        std::lock_guard<std::mutex> guard(mutex);
        auto it = conns.find(sid);
        if (it == conns.end() || it->second.dead)
            return;
        Conn& c = it->second;
        // Only responses settle a request; other frame types leave the count alone. The test for
        // zero keeps the unsigned count from wrapping when an uncounted request, such as a cancel,
        // is answered.
        if (f[1] == WYM_TYPE_RSP && c.in_terminal > 0)
            c.in_terminal--;
        std::size_t at = c.out.size();
        c.out.resize(at + 4 + f.size() + 4);
        // The length covers the frame and the empty extension's length field: a 48-byte frame
        // gives 52 and takes 56 bytes in the queue.
        wym_put_be32(&c.out[at], (std::uint32_t)(f.size() + 4));
        memcpy(&c.out[at + 4], f.data(), f.size());
        wym_put_be32(&c.out[at + 4 + f.size()], 0);
        // The client is only marked here, because the loop may be polling its descriptor at this
        // moment; the wake below lets the loop close it.
        if (c.out.size() - c.out_off > kQueueMax) {
            c.dead = true;
            stats.dropped++;
        }
        // Counted when queued, before any byte is sent.
        stats.frames_out++;
        wake();
    }

    // Whole socket frames of one client; false when one is malformed.
    bool take_frames(std::uint64_t sid, Conn& c, std::vector<Bytes>& requests)
    {
        std::size_t off = 0;
        bool ok = true;
        while (c.in.size() - off >= 4) {
            std::uint32_t len = wym_get_be32(&c.in[off]);
            // Checked before waiting for the rest, so an oversized length is refused from its
            // first 4 bytes. The lower bound of 42 also keeps the subtraction in the body check
            // below from wrapping.
            if (len > kFrameMax || len < kHeader + 4) {
                ok = false;
                break;
            }
            if (c.in.size() - off - 4 < len)
                break;
            const std::uint8_t* f = &c.in[off + 4];
            std::uint32_t body = wym_get_be32(f + 34);
            // The body may be shorter than the room for it, the rest being the extension: a length
            // of 52 allows bodies of 0 to 10 bytes.
            if (body > len - kHeader - 4) {
                ok = false;
                break;
            }
            std::uint32_t code = wym_get_be32(f + 2);
            if (f[1] == WYM_TYPE_REQ && WYM_CMD_FROM_SDK(code)) {
                // Copies header and body only; the extension is left behind.
                Bytes req(f, f + kHeader + body);
                // Replaces whatever session id the client sent with its key in conns, by which
                // on_terminal_frame finds the way back.
                wym_put_be64(&req[10], sid);
                requests.push_back(std::move(req));
                // Cancels are not counted, so they do not bring the client closer to the limit at
                // which reading pauses.
                c.in_terminal += code != WYM_CMD_REQUEST_CANCEL ? 1 : 0;
            } else if (f[1] == WYM_TYPE_REQ) {
                stats.foreign++;
                fprintf(stderr, "direct service: command 0x%08X is not the SDK's: dropped\n",
                        (unsigned)code);
            }
            off += 4 + len;
        }
        // Erasing once after the loop avoids moving the buffer for each frame. Requests found
        // before a malformed frame are already in the list and still reach the terminal.
        c.in.erase(c.in.begin(), c.in.begin() + (long)off);
        return ok;
    }

    // Without a descriptor for a client, the spare one is given up to take
    // the client and close it at once, so that it is not left waiting, and
    // accepting pauses a little instead of meeting the same error at once.
    void refuse_without_descriptor()
    {
        if (spare_fd >= 0) {
            close(spare_fd);
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                close(fd);
                stats.refused++;
            }
            spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
        accept_paused = true;
        accept_again = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAcceptRetryMs);
    }

    void accept_clients()
    {
        // Takes waiting clients until accept4 fails, normally with EAGAIN. The listening socket
        // has to be non-blocking, since this runs under the mutex and would otherwise hold up the
        // terminal's answers.
        for (;;) {
            int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE)
                    refuse_without_descriptor();
                return;
            }
            // Clients that died in this round still count toward the limit, because they are
            // erased only at its end.
            if (!peer_allowed(fd) || conns.size() >= kClientsMax) {
                close(fd);
                stats.refused++;
                continue;
            }
            Conn c;
            c.fd = fd;
            conns[next_sid++] = std::move(c);
            stats.accepted++;
        }
    }

    // Under the lock: whether to read the client now (its backlog and the
    // partial frames of all clients are bounded).
    bool readable(const Conn& c, std::size_t held) const
    {
        // A client that is not read finds its socket buffer filling up, so the pressure reaches
        // the sender without any bytes being lost.
        if (c.out.size() - c.out_off > kOutPause || c.in_terminal >= kInTerminalMax)
            return false;
        // held is measured once per round, before reading, so a round can pass the budget by up to
        // one 64 KiB read per client.
        return c.in.size() < kInSmall || held < kInBudget;
    }

    void run()
    {
        std::vector<pollfd> fds;
        std::vector<std::uint64_t> sids;
        std::uint8_t buf[65536];
        for (;;) {
            fds.clear();
            sids.clear();
            int timeout = -1;
            if (accept_paused) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    accept_again - std::chrono::steady_clock::now());
                accept_paused = left.count() > 0;
                // The cast drops fractions of a millisecond, so one is added to keep poll from
                // returning before the pause is over: 99.6 ms left becomes 99, then a timeout of
                // 100. Without a pause, -1 waits without limit.
                timeout = accept_paused ? (int)left.count() + 1 : -1;
            }
            fds.push_back({wake_fd, POLLIN, 0});
            // No events are asked for during the pause; a client still waiting in the backlog
            // would otherwise end each poll at once.
            fds.push_back({listen_fd, (short)(accept_paused ? 0 : POLLIN), 0});
            {
                std::lock_guard<std::mutex> guard(mutex);
                std::size_t held = 0;
                std::size_t unread = 0;
                for (auto& it : conns) {
                    held += it.second.in.size();
                    unread += it.second.out.size() - it.second.out_off;
                }
                stats.held = held + unread;
                stats.paused = 0;
                for (auto& it : conns) {
                    bool read = readable(it.second, held);
                    stats.paused += read ? 0 : 1;
                    short ev = read ? POLLIN : 0;
                    if (it.second.out.size() > it.second.out_off)
                        ev |= POLLOUT;
                    // Order matters: the client of sids[i] sits at fds[i + 2], behind the wake and
                    // listening descriptors.
                    fds.push_back({it.second.fd, ev, 0});
                    sids.push_back(it.first);
                }
                // Tells wait_until about the fresh held and paused figures before the loop goes to
                // sleep.
                changed.notify_all();
            }
            // After an interrupting signal the round goes on with the revents still 0, so no
            // descriptor is handled by mistake.
            if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
                return;
            if (fds[0].revents & POLLIN) {
                std::uint64_t n;
                // Resets the counter before the lock is taken. A wake that comes later makes the
                // descriptor readable again, so the change behind it is seen in this round or the
                // next.
                ssize_t r = read(wake_fd, &n, sizeof n);
                (void)r;
            }
            std::vector<Bytes> requests;
            {
                std::lock_guard<std::mutex> guard(mutex);
                if (stop)
                    return;
                if (fds[1].revents & POLLIN)
                    accept_clients();
                for (std::size_t i = 0; i < sids.size(); i++) {
                    auto it = conns.find(sids[i]);
                    if (it == conns.end())
                        continue;
                    Conn& c = it->second;
                    short rev = fds[i + 2].revents;
                    // poll reports a hang-up or error even when no events were asked for. Unless a
                    // paused client is closed here, poll would keep returning at once because of
                    // it.
                    if (!c.dead && !(fds[i + 2].events & POLLIN) && (rev & (POLLHUP | POLLERR))) {
                        c.dead = true;  // gone while it was not read
                    }
                    if (!c.dead && (fds[i + 2].events & POLLIN) &&
                        (rev & (POLLIN | POLLHUP | POLLERR))) {
                        // One read of at most 64 KiB per client and round, so that a busy client
                        // cannot starve the others. A hang-up also comes through here: remaining
                        // data is read first, then the result 0 marks the end.
                        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
                        if (n > 0) {
                            c.in.insert(c.in.end(), buf, buf + n);
                            if (!take_frames(it->first, c, requests)) {
                                c.dead = true;
                                stats.dropped++;
                            }
                        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                            c.dead = true;
                        }
                    }
                    if (!c.dead && (rev & POLLOUT)) {
                        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead
                        // of a SIGPIPE, which would by default end the process.
                        ssize_t n = send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off,
                                         MSG_NOSIGNAL);
                        if (n > 0) {
                            c.out_off += (std::size_t)n;
                            // Sent bytes are removed when the queue is empty or more than 1 MiB
                            // (16 MiB / 16) of them has piled up, rather than moving the remainder
                            // after each partial send.
                            if (c.out_off == c.out.size() || c.out_off > kQueueMax / 16) {
                                c.out.erase(c.out.begin(), c.out.begin() + (long)c.out_off);
                                c.out_off = 0;
                            }
                        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                            c.dead = true;
                        }
                    }
                }
                for (auto it = conns.begin(); it != conns.end();) {
                    // drop_all also covers clients accepted earlier in this same round.
                    if (it->second.dead || drop_all) {
                        close(it->second.fd);
                        it = conns.erase(it);
                    } else {
                        ++it;
                    }
                }
                drop_all = false;
                // Counted before the requests are handed over below, so a waiter can see the new
                // number slightly before the terminal has them.
                stats.frames_in += requests.size();
                stats.clients = conns.size();
                changed.notify_all();
            }
            // Outside the lock: the terminal's sink takes it.
            for (const Bytes& r : requests)
                tasks.receive(r.data(), r.size());
        }
    }
};

DirectService::DirectService(emterm::Tasks& tasks, const std::string& path)
    : impl_(std::make_unique<Impl>(tasks, path))
{
    Impl& s = *impl_;
    sockaddr_un addr = socket_address(path);
    clear_path(path);
    s.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    s.listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s.wake_fd < 0 || s.listen_fd < 0 ||
        bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Saved for the message, since the close calls may overwrite errno.
        int err = errno;
        if (s.wake_fd >= 0)
            close(s.wake_fd);
        if (s.listen_fd >= 0)
            close(s.listen_fd);
        throw std::runtime_error(path + ": " + strerror(err));
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
        s.dev = st.st_dev;
        s.ino = st.st_ino;
    }
    // Before listening, so that no other user ever gets in.
    if (chmod(path.c_str(), S_IRUSR | S_IWUSR) != 0 || listen(s.listen_fd, 16) != 0) {
        int err = errno;
        close(s.wake_fd);
        close(s.listen_fd);
        unlink(path.c_str());
        throw std::runtime_error(path + ": " + strerror(err));
    }
    s.spare_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    tasks.set_sink([&s](Bytes f) { s.on_terminal_frame(std::move(f)); });
    tasks.set_remove([this] { drop_clients(); });
    // Started last, because the loop uses the descriptors set up above.
    s.thread = std::thread([&s] { s.run(); });
}

DirectService::~DirectService()
{
    Impl& s = *impl_;
    // Both callbacks point into this object, so they are taken back before anything is torn down.
    s.tasks.set_sink(nullptr);
    s.tasks.set_remove(nullptr);
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        s.stop = true;
        s.wake();
    }
    // Once the thread has ended, the clients can be closed without the lock and no descriptor is
    // closed while it is being polled.
    s.thread.join();
    for (auto& it : s.conns)
        close(it.second.fd);
    close(s.listen_fd);
    close(s.wake_fd);
    if (s.spare_fd >= 0)
        close(s.spare_fd);
    struct stat st;
    if (lstat(s.path.c_str(), &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino)
        unlink(s.path.c_str());
    unpublish();
}

const std::string& DirectService::path() const
{
    return impl_->path;
}

bool DirectService::publish()
{
    // A repeated call keeps the existing record and reports success.
    if (impl_->record)
        return true;
    tavro_share_mem_t rec;
    memset(&rec, 0, sizeof rec);
    rec.type = TAVRO_SHARE_MEM_DIRECT;
    rec.pid = (std::int32_t)getpid();
    snprintf(rec.pipe_address, sizeof rec.pipe_address, "%s", impl_->path.c_str());
    return tavro_share_mem_create(&rec, &impl_->record) == 0;
}

void DirectService::unpublish()
{
    // Does nothing without a record, so the destructor can call it whether or not publish ever
    // ran.
    if (impl_->record)
        tavro_share_mem_destroy(&impl_->record);
}

// Returns before the clients are closed: the loop does that at the end of its next round. To see
// it done, wait with wait_until for stats.clients to reach 0.
void DirectService::drop_clients()
{
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->drop_all = true;
    impl_->wake();
}

Stats DirectService::stats() const
{
    std::lock_guard<std::mutex> guard(impl_->mutex);
    return impl_->stats;
}

// The predicate runs with the mutex held, so it must not call stats() or drop_clients(), which
// lock it again. It is tested at once and after each notification by the loop; on a timeout the
// result is its last value.
bool DirectService::wait_until(const std::function<bool(const Stats&)>& pred,
                               std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->stats); });
}

}  // namespace dsvc
