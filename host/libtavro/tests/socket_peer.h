#ifndef TAVRO_TESTS_SOCKET_PEER_H
#define TAVRO_TESTS_SOCKET_PEER_H

// A small service on a Unix stream socket for the socket engines' tests and
// benchmarks. It accepts any number of connections, cuts what each sends
// into socket frames ([u32 L][header][body][u32 ext len][ext]) and hands
// every frame to a handler on its own thread; the handler (or the test)
// answers with whole frames or raw bytes. A test can drop the connections,
// stop listening, and start again on the same path.

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavro_engine.h"

using PeerBytes = std::vector<uint8_t>;

struct PeerFrame {
    int conn = 0;      // connection number, from 1
    PeerBytes raw;     // the frame as it came, length field included
    tavro_frame_header_t header = {};
    PeerBytes body;
    uint32_t ext_len = 0;
};

// One socket frame as the service writes it.
PeerBytes peer_frame(uint8_t type, uint32_t svr_code, uint32_t flags, uint64_t sid,
                     uint64_t req_id, const PeerBytes& body, const PeerBytes& ext = {});
// The answer to a frame: type 2 (or type), its req_id, status in flags.
PeerBytes peer_reply(const PeerFrame& to, uint32_t status, const PeerBytes& body,
                     uint8_t type = 2);

class SocketPeer {
public:
    using Handler = std::function<void(SocketPeer&, const PeerFrame&)>;

    explicit SocketPeer(std::string path);
    ~SocketPeer();
    SocketPeer(const SocketPeer&) = delete;
    SocketPeer& operator=(const SocketPeer&) = delete;

    // Binds, listens and serves; false when the socket cannot be made.
    bool start();
    // Closes the listening socket and every connection, removes the path.
    void stop();
    // Closes the connections and keeps listening.
    void drop_connections();

    void set_handler(Handler handler);
    // While reading is paused, the connections' bytes stay in the kernel.
    void set_reading(bool on);
    // Writes to one connection (0: the latest); false when it is gone.
    bool send(int conn, const PeerBytes& bytes);
    // The service stops reading a connection: the client's writes fail.
    void shutdown_read(int conn);

    std::vector<PeerFrame> frames() const;
    size_t connections() const;
    bool wait_frames(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool wait_connections(size_t n,
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

    const std::string& path() const { return path_; }

private:
    struct Conn {
        int fd = -1;
        bool read_shut = false; // no longer polled: its reads end at once
        PeerBytes in;
    };

    void serve();
    void wake();
    void read_conn(int id, Conn& conn);

    std::string path_;
    int listen_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    bool running_ = false;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, Conn> conns_;
    int next_conn_ = 1;
    int latest_ = 0;
    size_t accepted_ = 0;
    bool reading_ = true;
    bool drop_ = false;
    std::vector<PeerFrame> frames_;
    Handler handler_;
    std::mutex write_mutex_;
};

#endif
