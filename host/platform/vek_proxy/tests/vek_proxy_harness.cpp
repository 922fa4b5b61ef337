/*
 * Drives the plug-in from both of its sides, so that a test can compare what goes in with what
 * comes out. plugin_entry loads the shared library, TrayHost fills the context and worker tables
 * and calls the operations as the tray would, and SocketClient talks to a Unix socket as an SDK
 * client would. Callbacks from the plug-in append to lists under mutex_ and signal changed_, which
 * the wait functions sleep on. Frames travel behind a big-endian u32 length on both sides. A
 * TrayHost has to be initialised before it is used to send or enumerate.
 */
#include "vek_proxy_harness.h"

#include "wym.request.pb.h"
#include "wym.response.pb.h"
#include "wym_codes.h"

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace vpx {

namespace {

// Set while the test is inside an operation of the plug-in or its send.
thread_local bool t_in_call = false;

// Marks the current thread as being inside a plug-in call, so that note_callback can tell a
// callback made on the calling thread from one made on another. The destructor clears the flag
// instead of restoring it, so two of these must not nest on one thread: the inner one would end
// the mark early.
struct InCall {
    InCall()
    {
        t_in_call = true;
    }
    ~InCall()
    {
        t_in_call = false;
    }
};

void put32(std::uint8_t* p, std::uint32_t v)
{
    // Most significant byte first: 0x01020304 is stored as 01 02 03 04.
    p[0] = (std::uint8_t)(v >> 24);
    p[1] = (std::uint8_t)(v >> 16);
    p[2] = (std::uint8_t)(v >> 8);
    p[3] = (std::uint8_t)v;
}
std::uint32_t get32(const std::uint8_t* p)
{
    return (std::uint32_t)p[0] << 24 | (std::uint32_t)p[1] << 16 | (std::uint32_t)p[2] << 8 | p[3];
}
std::uint64_t get64(const std::uint8_t* p)
{
    // The cast has to come before the shift, because shifting a 32-bit value by 32 is undefined.
    return (std::uint64_t)get32(p) << 32 | get32(p + 4);
}

} // namespace

std::string plugin_path()
{
    return VEK_PROXY_PLUGIN_PATH;
}

vek_proxy_interface_create_fn plugin_entry()
{
    // The static runs the loader once, even when several threads call; if it throws, the next call
    // tries again. The library is never closed here, so the pointer stays usable.
    static vek_proxy_interface_create_fn entry = [] {
        void* lib = dlopen(plugin_path().c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            throw std::runtime_error(std::string("dlopen: ") + dlerror());
        }
        auto* fn = reinterpret_cast<vek_proxy_interface_create_fn>(dlsym(lib, VEK_PROXY_ENTRY));
        if (!fn) {
            throw std::runtime_error("no " VEK_PROXY_ENTRY);
        }
        return fn;
    }();
    return entry;
}

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/vek_proxy_test.XXXXXX";
    if (!mkdtemp(tmpl)) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = tmpl;
}

TempDir::~TempDir()
{
    // With an error_code a failed removal is ignored; an exception leaving a destructor would end
    // the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

emterm::Frame request(std::uint32_t svr_code, std::uint64_t req_id, std::uint64_t sid, Bytes body)
{
    return emterm::Frame{WYM_TYPE_REQ, svr_code, 20, sid, req_id, std::move(body)};
}

// Two ids are involved: the body names the request to be cancelled, while req_id belongs to the
// cancel frame itself.
emterm::Frame cancel(std::uint64_t cancelled, std::uint32_t act_code, std::uint64_t req_id,
                     std::uint64_t sid)
{
    wym::request::request_cancel body;
    body.set_req_id(cancelled);
    body.set_act_code(act_code);
    emterm::Frame f = request(WYM_CMD_REQUEST_CANCEL, req_id, sid, serialize(body));
    f.flags = 0;
    return f;
}

Bytes bytes(const emterm::Frame& f)
{
    return emterm::make_frame(f.type, f.svr_code, f.flags, f.req_id, f.body, f.sid);
}

Bytes serialize(const google::protobuf::MessageLite& m)
{
    std::string s = m.SerializeAsString();
    return Bytes(s.begin(), s.end());
}

// Returns an empty string unless the frame is an information response with flags 0 and a body that
// parses, so comparing the result with a serial checks all of that at once.
std::string answered_serial(const emterm::Frame& f)
{
    wym::response::information info;
    if (f.type != WYM_TYPE_RSP || f.svr_code != WYM_CMD_INFORMATION || f.flags != 0 ||
        !info.ParseFromArray(f.body.data(), (int)f.body.size())) {
        return std::string();
    }
    return info.serial_number();
}

// ---- TrayHost -------------------------------------------------------------

TrayHost::TrayHost(std::string socket_path, std::uint16_t vid, std::uint16_t pid)
    : socket_path_(socket_path.empty() ? dir_.path() + "/proxy.sock" : std::move(socket_path))
{
    if (plugin_entry()(&iface_) != 0) {
        throw std::runtime_error("entry refused the table");
    }
    // As the tray fills them.
    ctx_.user_data = this;
    ctx_.param1 = 29080;
    ctx_.param2 = 29081;
    snprintf(ctx_.pipe_path, sizeof ctx_.pipe_path, "%s", socket_path_.c_str());
    snprintf(ctx_.domain, sizeof ctx_.domain, "%s", "test");
    snprintf(ctx_.app_dir, sizeof ctx_.app_dir, "%s", dir_.path().c_str());
    ctx_.flags = 3;
    ctx_.vendor_id = vid;
    ctx_.product_id = pid;
    ctx_.param3 = 2;
    ctx_.worker = &worker_;
    ctx_.device_change_cb = on_change;
    // The static callbacks find their TrayHost through this pointer and ctx_.user_data, so the
    // object must stay at one address while the plug-in can call back.
    worker_.user_data1 = this;
    worker_.key = 0x65;
    snprintf(worker_.name, sizeof worker_.name, "%s", "usb");
    worker_.execute_cb = on_execute;
    worker_.bridge_disconnected_cb = on_bridge;
}

TrayHost::~TrayHost()
{
    if (running_) {
        free();
    }
}

int TrayHost::init()
{
    InCall in;
    int r = iface_.vek_proxy_init(&ctx_);
    running_ = r == 0;
    if (running_) {
        freed_ = false;
    }
    return r;
}

// The flags change only after the plug-in's free has returned. A callback that arrives while it is
// still running is therefore not late, and one that arrives afterwards is.
int TrayHost::free()
{
    int r;
    {
        InCall in;
        r = iface_.vek_proxy_free(&ctx_);
    }
    running_ = false;
    freed_ = true;
    return r;
}

std::vector<std::string> TrayHost::enumerate()
{
    InCall in;
    char buf[2048] = {0};
    int len = (int)sizeof buf;
    int n = iface_.vek_proxy_device_enum(&ctx_, buf, &len);
    std::vector<std::string> names;
    // Names lie one after another, each ended by a NUL: with "VT0001" first, the second starts at
    // offset 7. The walk ends after n names, at len, or at an empty name, so a negative n gives an
    // empty list.
    for (int off = 0, i = 0; i < n && off < len && buf[off]; i++) {
        names.emplace_back(buf + off);
        off += (int)names.back().size() + 1;
    }
    return names;
}

int TrayHost::info(const std::string& serial, vek_proxy_device_info_t& out)
{
    InCall in;
    memset(&out, 0, sizeof out);
    return iface_.vek_proxy_device_info(&ctx_, serial.c_str(), &out);
}

int TrayHost::id_of(const std::string& serial)
{
    vek_proxy_device_info_t i;
    // 0 stands for "no such device" here, so a failed lookup and an id of 0 look the same to the
    // caller.
    return info(serial, i) == 0 ? i.id : 0;
}

int TrayHost::send(int device_id, const emterm::Frame& frame)
{
    InCall in;
    Bytes f = bytes(frame);
    // The tray builds every request in one buffer that it reuses at once.
    Bytes buf(4 + f.size());
    put32(buf.data(), (std::uint32_t)f.size());
    std::copy(f.begin(), f.end(), buf.begin() + 4);
    std::uint8_t key[2] = {0x10, 0x01};
    struct iovec iov[2] = {{key, 2}, {buf.data(), buf.size()}};
    int r = worker_.writev(&worker_, device_id, iov, 2, (int)(buf.size() + 2));
    // Overwriting the bytes right after the call exposes a plug-in that kept the pointer instead
    // of a copy: it would send 0xEE.
    std::fill(buf.begin(), buf.end(), 0xEE);
    return r;
}

std::vector<Received> TrayHost::received() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
}

std::vector<Change> TrayHost::changes() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return changes_;
}

std::vector<std::uint32_t> TrayHost::bridge_losses() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return losses_;
}

// The predicate is tried before any waiting, so frames that came earlier count. It runs with
// mutex_ held and must not call received() or the other accessors, which would lock the same mutex
// again.
bool TrayHost::wait_received(const std::function<bool(const std::vector<Received>&)>& pred,
                             std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(received_); });
}

bool TrayHost::wait_changes(const std::function<bool(const std::vector<Change>&)>& pred,
                            std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pred(changes_); });
}

bool TrayHost::wait_response(std::uint64_t req_id, emterm::Frame& out,
                             std::chrono::milliseconds timeout) const
{
    return wait_received(
        [&](const std::vector<Received>& all) {
            // The search starts at the oldest frame, so reusing a req_id finds the earlier answer
            // again. Frames are decoded straight into out, which means nothing when the wait
            // fails.
            for (const Received& r : all) {
                if (emterm::read_frame(r.frame.data(), r.frame.size(), out) &&
                    out.type == WYM_TYPE_RSP && out.req_id == req_id) {
                    return true;
                }
            }
            return false;
        },
        timeout);
}

// Counts callbacks that break the rules the tests check: late_ for those after free has returned,
// nested_ for those made on a thread that is itself inside a plug-in call. One callback can count
// as both.
void TrayHost::note_callback()
{
    if (freed_) {
        late_++;
    }
    if (t_in_call) {
        nested_++;
    }
}

TrayHost* TrayHost::self(vek_worker_t* worker)
{
    return worker ? static_cast<TrayHost*>(worker->user_data1) : nullptr;
}

int TrayHost::on_change(vek_proxy_ctx_t* ctx, const char* serial, int state)
{
    auto* t = ctx ? static_cast<TrayHost*>(ctx->user_data) : nullptr;
    if (!t || !serial) {
        return 0;
    }
    t->note_callback();
    std::lock_guard<std::mutex> guard(t->mutex_);
    t->changes_.push_back(Change{serial, state});
    t->changed_.notify_all();
    return 0;
}

// Chunks less their keys form one stream of [u32 L][frame] frames.
int TrayHost::on_execute(vek_worker_t* worker, int id, const std::uint8_t* data, int len)
{
    TrayHost* t = self(worker);
    if (!t) {
        return -1;
    }
    t->note_callback();
    // A chunk with nothing behind its two key bytes adds nothing to the stream, and a shorter one
    // has no full key to read.
    if (len <= 2) {
        return 0;
    }
    std::uint16_t key = (std::uint16_t)(data[0] << 8 | data[1]);
    std::lock_guard<std::mutex> guard(t->mutex_);
    t->stream_.insert(t->stream_.end(), data + 2, data + len);
    // One chunk may complete several frames or none. With L = 5, a stream of 7 bytes waits because
    // 9 are needed; two more bytes complete the frame. It is recorded with the id and key of the
    // chunk that completed it.
    while (t->stream_.size() >= 4) {
        std::uint32_t l = get32(t->stream_.data());
        if (t->stream_.size() < 4 + (std::size_t)l) {
            break;
        }
        t->received_.push_back(
            Received{id, key, Bytes(t->stream_.begin() + 4, t->stream_.begin() + 4 + l)});
        t->stream_.erase(t->stream_.begin(), t->stream_.begin() + 4 + l);
    }
    t->changed_.notify_all();
    return 0;
}

int TrayHost::on_bridge(vek_worker_t* worker, std::uint32_t id)
{
    TrayHost* t = self(worker);
    if (!t) {
        return -1;
    }
    t->note_callback();
    std::lock_guard<std::mutex> guard(t->mutex_);
    t->losses_.push_back(id);
    t->changed_.notify_all();
    return 0;
}

// ---- SocketClient ---------------------------------------------------------

SocketClient::SocketClient(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
        fd_ = fd;
    } else if (fd >= 0) {
        close(fd);
    }
}

SocketClient::~SocketClient()
{
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool SocketClient::send_raw(const Bytes& bytes)
{
    std::size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the
        // test program. The loop is needed because send may take only part of the bytes.
        ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        off += (std::size_t)n;
    }
    return true;
}

bool SocketClient::send(const emterm::Frame& frame)
{
    Bytes f = bytes(frame);
    // Four zero bytes follow the frame and are counted in the length: a 30-byte frame is announced
    // as 34 and takes 38 bytes on the socket.
    Bytes out(4 + f.size() + 4);
    put32(out.data(), (std::uint32_t)(f.size() + 4));
    std::copy(f.begin(), f.end(), out.begin() + 4);
    return send_raw(out);
}

// Reads until in_ holds at least n bytes; what comes beyond that stays there for the next call.
// The deadline is fixed on entry, so interrupted or partial reads do not extend it. Bytes already
// buffered satisfy it even after the peer has closed.
bool SocketClient::fill(std::size_t n, std::chrono::milliseconds timeout)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    while (in_.size() < n && !eof_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        struct pollfd p = {fd_, POLLIN, 0};
        int r = poll(&p, 1, (int)left.count());
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        std::uint8_t buf[65536];
        ssize_t got = recv(fd_, buf, sizeof buf, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // A receive error is treated like an orderly close, so wait_closed accepts a reset
            // connection as well.
            eof_ = true;
            break;
        }
        in_.insert(in_.end(), buf, buf + got);
    }
    return in_.size() >= n;
}

// The timeout applies to the length and to the frame separately, so a call can take up to twice as
// long. After a timeout the bytes stay in in_ and a later read carries on from them.
bool SocketClient::read(emterm::Frame& out, std::chrono::milliseconds timeout)
{
    if (fd_ < 0 || !fill(4, timeout)) {
        return false;
    }
    std::uint32_t l = get32(in_.data());
    if (!fill(4 + (std::size_t)l, timeout)) {
        return false;
    }
    Bytes f(in_.begin() + 4, in_.begin() + 4 + l);
    // The frame is removed before decoding, so one that does not decode still leaves the stream at
    // the next length.
    in_.erase(in_.begin(), in_.begin() + 4 + l);
    return emterm::read_frame(f.data(), f.size(), out);
}

bool SocketClient::wait_closed(std::chrono::milliseconds timeout)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    while (!eof_ && std::chrono::steady_clock::now() < until) {
        // Unread frames are thrown away while waiting for the end, so read anything still wanted
        // first.
        in_.clear();
        fill(1, std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now()));
    }
    return eof_;
}

// The next frame on the socket must be the answer; any other frame gives an empty list, just like
// an error.
std::vector<std::string> SocketClient::enumerate(std::uint64_t req_id)
{
    std::vector<std::string> names;
    emterm::Frame r;
    if (!send(request(WYM_CMD_PROXY_ENUM, req_id)) || !read(r) || r.type != WYM_TYPE_RSP ||
        r.req_id != req_id || r.flags != 0 || r.body.size() < 4) {
        return names;
    }
    std::uint32_t count = get32(r.body.data());
    std::size_t off = 4;
    for (std::uint32_t i = 0; i < count && off < r.body.size(); i++) {
        // Each name has a one-byte length in front: 06 and "VT0001" take 7 bytes. A name reaching
        // past the body ends the list, keeping those already read.
        std::size_t n = r.body[off];
        if (off + 1 + n > r.body.size()) {
            break;
        }
        names.emplace_back(r.body.begin() + (long)off + 1, r.body.begin() + (long)(off + 1 + n));
        off += 1 + n;
    }
    return names;
}

std::uint64_t SocketClient::open(const std::string& serial, std::uint64_t req_id)
{
    // As the SDK sends it: "<name>:7402" and NULs to the name's length + 16.
    std::string text = serial + ":7402";
    Bytes body(text.begin(), text.end());
    // For "VT0001" the text has 11 characters and the body becomes 22 bytes, so 11 NULs follow
    // whatever the name's length.
    body.resize(serial.size() + 16, 0);
    emterm::Frame r;
    if (!send(request(WYM_CMD_PROXY_OPEN, req_id, 0, body)) || !read(r) || r.type != WYM_TYPE_RSP ||
        r.req_id != req_id || r.flags != 0 || r.body.size() < 8) {
        return 0;
    }
    // The answer's first eight bytes are the result, most significant first; 0 is what the caller
    // gets on failure.
    return get64(r.body.data());
}

} // namespace vpx
