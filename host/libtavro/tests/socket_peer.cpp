#include "socket_peer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tavro_engine_socket.h"

PeerBytes peer_frame(uint8_t type, uint32_t svr_code, uint32_t flags, uint64_t sid,
                     uint64_t req_id, const PeerBytes& body, const PeerBytes& ext)
{
    PeerBytes out(TAVRO_SOCK_FRAME_OVERHEAD + body.size() + ext.size());
    tavro_frame_header_t h = {};
    h.type = type;
    h.svr_code = svr_code;
    h.flags = flags;
    h.sid = sid;
    h.req_id = req_id;
    tavro_sock_frame_build(out.data(), &h, body.data(), (uint32_t)body.size());
    if (!ext.empty()) {
        uint8_t* tail = out.data() + 4 + TAVRO_FRAME_HEADER_SIZE + body.size();
        wym_put_be32(tail, (uint32_t)ext.size());
        memcpy(tail + 4, ext.data(), ext.size());
        wym_put_be32(out.data(), (uint32_t)(out.size() - 4));
    }
    return out;
}

PeerBytes peer_reply(const PeerFrame& to, uint32_t status, const PeerBytes& body, uint8_t type)
{
    return peer_frame(type, to.header.svr_code, status, to.header.sid, to.header.req_id, body);
}

SocketPeer::SocketPeer(std::string path) : path_(std::move(path)) {}

SocketPeer::~SocketPeer()
{
    stop();
}

bool SocketPeer::start()
{
    if (running_) {
        return true;
    }
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // Equality is refused too, because the copy below needs one more byte for the terminating NUL.
    if (path_.size() >= sizeof addr.sun_path) {
        return false;
    }
    memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) {
        return false;
    }
    // A socket file left at this path would make bind fail with EADDRINUSE.
    unlink(path_.c_str());
    // The pipe must not block: the loop drains it until read fails, and a wake on a full pipe has
    // to return at once.
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 16) != 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(listen_fd_);
        listen_fd_ = -1;
        return false;
    }
    // Set before the thread exists, since serve() leaves its loop as soon as it sees this false.
    running_ = true;
    thread_ = std::thread([this] { serve(); });
    return true;
}

// Must not be called from a handler, which runs on the thread joined here. The descriptors are
// closed only after the join, while nothing polls them any more; the connections are closed by
// serve() on its way out.
void SocketPeer::stop()
{
    if (!running_) {
        return;
    }
    {
        std::lock_guard<std::mutex> hold(mutex_);
        running_ = false;
    }
    wake();
    thread_.join();
    close(listen_fd_);
    listen_fd_ = -1;
    close(wake_[0]);
    close(wake_[1]);
    wake_[0] = wake_[1] = -1;
    unlink(path_.c_str());
}

void SocketPeer::drop_connections()
{
    std::unique_lock<std::mutex> hold(mutex_);
    if (!running_) {
        return;
    }
    drop_ = true;
    hold.unlock();
    wake();
    hold.lock();
    // Only serve() clears drop_, after closing the connections, so they are gone on return. A
    // handler calling this would wait for its own thread.
    changed_.wait(hold, [this] { return !drop_; });
}

void SocketPeer::set_handler(Handler handler)
{
    std::lock_guard<std::mutex> hold(mutex_);
    handler_ = std::move(handler);
}

void SocketPeer::set_reading(bool on)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        reading_ = on;
    }
    wake();
}

bool SocketPeer::send(int conn, const PeerBytes& bytes)
{
    // Held for the whole write, so frames from the handler and a test cannot interleave, and the
    // descriptor cannot be closed and reused midway. mutex_ is released before the write, which
    // may block.
    std::lock_guard<std::mutex> write_hold(write_mutex_);
    int fd;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        auto it = conns_.find(conn == 0 ? latest_ : conn);
        if (it == conns_.end()) {
            return false;
        }
        fd = it->second.fd;
    }
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would end the test process.
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        off += (size_t)n;
    }
    return true;
}

void SocketPeer::shutdown_read(int conn)
{
    std::lock_guard<std::mutex> write_hold(write_mutex_);
    std::lock_guard<std::mutex> hold(mutex_);
    auto it = conns_.find(conn == 0 ? latest_ : conn);
    if (it != conns_.end()) {
        ::shutdown(it->second.fd, SHUT_RD);
        // A socket shut for reading polls as readable for good, and its recv of 0 would make
        // read_conn close it. Leaving it out of the poll set keeps it open for sends.
        it->second.read_shut = true;
    }
    wake();
}

std::vector<PeerFrame> SocketPeer::frames() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return frames_;
}

size_t SocketPeer::connections() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return accepted_;
}

bool SocketPeer::wait_frames(size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout, [&] { return frames_.size() >= n; });
}

bool SocketPeer::wait_connections(size_t n, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, timeout, [&] { return accepted_ >= n; });
}

void SocketPeer::wake()
{
    // No pipe exists before start(). A failed write on a full pipe is harmless, as the bytes
    // already there wake the poll.
    if (wake_[1] >= 0) {
        char c = 1;
        (void)!write(wake_[1], &c, 1);
    }
}

void SocketPeer::read_conn(int id, Conn& conn)
{
    uint8_t buf[65536];
    ssize_t n = recv(conn.fd, buf, sizeof buf, 0);
    if (n <= 0) {
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            return;
        }
        std::lock_guard<std::mutex> write_hold(write_mutex_);
        std::lock_guard<std::mutex> hold(mutex_);
        close(conn.fd);
        conn.fd = -1;
        return;
    }
    conn.in.insert(conn.in.end(), buf, buf + n);
    size_t off = 0;
    std::vector<PeerFrame> got;
    while (conn.in.size() - off >= 4) {
        uint32_t len = wym_get_be32(conn.in.data() + off);
        if (conn.in.size() - off - 4 < len) {
            break;
        }
        PeerFrame f;
        f.conn = id;
        f.raw.assign(conn.in.begin() + (long)off, conn.in.begin() + (long)(off + 4 + len));
        const uint8_t* body = nullptr;
        if (tavro_frame_decode(f.raw.data() + 4, (int)len, &f.header, &body) == 0) {
            f.body.assign(body, body + f.header.body_len);
            size_t ext_at = 4 + TAVRO_FRAME_HEADER_SIZE + f.header.body_len;
            if (ext_at + 4 <= f.raw.size()) {
                f.ext_len = wym_get_be32(f.raw.data() + ext_at);
            }
        }
        got.push_back(std::move(f));
        off += 4 + len;
    }
    conn.in.erase(conn.in.begin(), conn.in.begin() + (long)off);
    for (PeerFrame& f : got) {
        Handler handler;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            frames_.push_back(f);
            handler = handler_;
        }
        changed_.notify_all();
        if (handler) {
            handler(*this, f);
        }
    }
}

void SocketPeer::serve()
{
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<int> ids;
        {
            std::lock_guard<std::mutex> write_hold(write_mutex_);
            std::lock_guard<std::mutex> hold(mutex_);
            if (!running_ || drop_) {
                for (auto& c : conns_) {
                    if (c.second.fd >= 0) {
                        close(c.second.fd);
                    }
                }
                conns_.clear();
                if (!running_) {
                    break;
                }
                drop_ = false;
                changed_.notify_all();
            }
            fds.push_back({wake_[0], POLLIN, 0});
            fds.push_back({listen_fd_, POLLIN, 0});
            if (reading_) {
                for (auto& c : conns_) {
                    if (!c.second.read_shut) {
                        fds.push_back({c.second.fd, POLLIN, 0});
                        ids.push_back(c.first);
                    }
                }
            }
        }
        // There is no timeout, so a state change takes effect only through wake() or socket
        // activity.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            continue;
        }
        if (fds[0].revents) {
            char drain[64];
            while (read(wake_[0], drain, sizeof drain) > 0) {
            }
        }
        if (fds[1].revents & POLLIN) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                std::lock_guard<std::mutex> hold(mutex_);
                int id = next_conn_++;
                conns_[id].fd = fd;
                latest_ = id;
                ++accepted_;
                changed_.notify_all();
            }
        }
        // Connections start at index 2, after the pipe and the listener, so fds[3] belongs to
        // ids[1]. One accepted above is polled from the next round.
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            Conn* conn;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                auto it = conns_.find(ids[i - 2]);
                // Checked again because shutdown_read may have run since the poll set was built.
                // The pointer outlives the lock: map nodes do not move, and only this thread
                // erases them.
                conn = it != conns_.end() && !it->second.read_shut ? &it->second : nullptr;
            }
            if (conn != nullptr) {
                read_conn(ids[i - 2], *conn);
                if (conn->fd < 0) {
                    std::lock_guard<std::mutex> hold(mutex_);
                    conns_.erase(ids[i - 2]);
                }
            }
        }
    }
}
