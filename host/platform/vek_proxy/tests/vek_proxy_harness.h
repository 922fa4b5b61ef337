// The proxy plug-in in a test, loaded by file name as the tray loads it and
// started on a private socket path, with the tray's side captured:
//
//   vusb::Bus bus;                               // first, before any libusb use
//   emterm::TaskTerminal terminal(bus);          // a terminal on the bus
//   vpx::TrayHost tray;                          // dlopen, entry, table filled
//   ASSERT_EQ(tray.init(), 0);                   // serves tray.socket_path()
//   auto names = tray.enumerate();               // serial numbers
//   tray.send(id, vpx::request(WYM_CMD_STATUS, 1));  // 0x10 0x01 [u32 L][frame]
//   emterm::Frame answer;
//   tray.wait_response(1, answer);
//   vpx::SocketClient client(tray.socket_path());    // an SDK client's framing
//   client.open("VT0001"); client.send(...); client.read(answer);
//
// Every callback of the plug-in is recorded, with the thread it ran on and
// whether it came after free returned.
#ifndef VEK_PROXY_HARNESS_H
#define VEK_PROXY_HARNESS_H

#include "terminal_tasks.h"
#include "vek_proxy.h"

#include <google/protobuf/message_lite.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vpx {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr std::uint16_t kVid = 0x1209; // the virtual bus's terminals
constexpr std::uint16_t kPid = 0x7a01;

// The plug-in file in the build's bin folder.
std::string plugin_path();
// The entry of the plug-in, loaded once per process and never unloaded.
vek_proxy_interface_create_fn plugin_entry();

// A private folder, removed with what it holds.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const
    {
        return path_;
    }

  private:
    std::string path_;
};

// A request frame as the SDK and the tray send them (timeout 20 s).
emterm::Frame request(std::uint32_t svr_code, std::uint64_t req_id, std::uint64_t sid = 0,
                      Bytes body = Bytes());
// An SDK engine's cancel of request `cancelled` (command `act_code`), under
// a request id of its own and no timeout.
emterm::Frame cancel(std::uint64_t cancelled, std::uint32_t act_code, std::uint64_t req_id,
                     std::uint64_t sid = 0);
// The whole frame (header and body).
Bytes bytes(const emterm::Frame& f);
Bytes serialize(const google::protobuf::MessageLite& m);
// The serial number of a successful information answer; empty otherwise.
std::string answered_serial(const emterm::Frame& f);

// What the plug-in handed the tray.
struct Received {
    int device_id = 0;
    std::uint16_t key = 0;
    Bytes frame; // one whole frame, without its length field
};
struct Change {
    std::string serial;
    int state = 0;
};

class TrayHost {
  public:
    // A private socket path in its own folder, unless one is given.
    explicit TrayHost(std::string socket_path = std::string(), std::uint16_t vid = kVid,
                      std::uint16_t pid = kPid);
    ~TrayHost(); // frees the plug-in if it runs
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;

    int init();
    int free();
    bool running() const
    {
        return running_;
    }

    vek_proxy_interface_t& iface()
    {
        return iface_;
    }
    vek_proxy_ctx_t& ctx()
    {
        return ctx_;
    }
    vek_worker_t& worker()
    {
        return worker_;
    }
    const std::string& socket_path() const
    {
        return socket_path_;
    }

    std::vector<std::string> enumerate();
    int info(const std::string& serial, vek_proxy_device_info_t& out);
    int id_of(const std::string& serial); // 0 when not served
    // The tray's framing: 0x10 0x01 and [u32 L][frame], in two pieces.
    int send(int device_id, const emterm::Frame& f);

    std::vector<Received> received() const;
    std::vector<Change> changes() const;
    std::vector<std::uint32_t> bridge_losses() const;
    bool wait_received(const std::function<bool(const std::vector<Received>&)>& pred,
                       std::chrono::milliseconds timeout = 10s) const;
    bool wait_changes(const std::function<bool(const std::vector<Change>&)>& pred,
                      std::chrono::milliseconds timeout = 10s) const;
    // Waits for the response to a request id the tray sent.
    bool wait_response(std::uint64_t req_id, emterm::Frame& out,
                       std::chrono::milliseconds timeout = 10s) const;

    // Callbacks that ran after free returned, or on the thread that called
    // an operation or send (they must not).
    int late_callbacks() const
    {
        return late_.load();
    }
    int nested_callbacks() const
    {
        return nested_.load();
    }

  private:
    static int on_change(vek_proxy_ctx_t* ctx, const char* serial, int state);
    static int on_execute(vek_worker_t* worker, int id, const std::uint8_t* data, int len);
    static int on_bridge(vek_worker_t* worker, std::uint32_t id);
    static TrayHost* self(vek_worker_t* worker);
    void note_callback();

    TempDir dir_;
    std::string socket_path_;
    vek_proxy_interface_t iface_{};
    vek_proxy_ctx_t ctx_{};
    vek_worker_t worker_{};
    bool running_ = false;
    std::atomic<bool> freed_{false};
    std::atomic<int> late_{0};
    std::atomic<int> nested_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Received> received_;
    Bytes stream_; // received chunks less their keys
    std::vector<Change> changes_;
    std::vector<std::uint32_t> losses_;
};

// An SDK client's side of the socket: [u32 L][header][body][u32 ext].
class SocketClient {
  public:
    explicit SocketClient(const std::string& path);
    ~SocketClient();
    SocketClient(const SocketClient&) = delete;
    SocketClient& operator=(const SocketClient&) = delete;

    bool connected() const
    {
        return fd_ >= 0;
    }
    int fd() const
    {
        return fd_;
    }
    bool send_raw(const Bytes& bytes);
    bool send(const emterm::Frame& f);
    // The next frame (the extension dropped); false on timeout or at the
    // end of the stream.
    bool read(emterm::Frame& f, std::chrono::milliseconds timeout = 10s);
    // True when the service closed the connection (end of stream) in time;
    // what arrives meanwhile is dropped.
    bool wait_closed(std::chrono::milliseconds timeout = 10s);

    // The control requests: serial numbers; remote id (0 on failure).
    std::vector<std::string> enumerate(std::uint64_t req_id = 1);
    std::uint64_t open(const std::string& serial, std::uint64_t req_id = 2);

  private:
    bool fill(std::size_t n, std::chrono::milliseconds timeout);
    int fd_ = -1;
    Bytes in_;
    bool eof_ = false;
};

} // namespace vpx

#endif
