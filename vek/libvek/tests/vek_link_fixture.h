// The link library's end-to-end fixture on the virtual USB bus: one
// instance and one device context with their callbacks recorded.
#ifndef VEK_LINK_FIXTURE_H
#define VEK_LINK_FIXTURE_H

#include "vek_test_support.h"
#include "virtual_usb.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <thread>

namespace vek_test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr uint16_t kVid = 0x1209;
// The hotplug test spells both ids out in its PRODUCT=1209/7a01/ text, so a change here has to be
// made there too.
constexpr uint16_t kPid = 0x7a01;

// One instance and one device context with their callbacks recorded.
struct Link {
    vek_ctx_t ctx{};
    vek_device_ctx_t dev{};
    LogCapture log;

    // Guards received, removed and changes, which the callbacks write from library threads. The
    // two hooks on_remove and on_message are read without it and so have to be set before
    // callbacks can come.
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<Bytes> received;
    int removed = 0;
    std::vector<std::pair<std::string, VEK_STATE>> changes;
    std::function<void()> on_remove;
    std::function<void(const uint8_t*, int)> on_message;

    Link(uint16_t vid = kVid, uint16_t pid = kPid)
    {
        ctx.vid = vid;
        ctx.pid = pid;
        // The contexts keep this object's address for the callbacks, so a Link must stay where it
        // was built. The mutex member already rules out copying and moving.
        ctx.user_data1 = this;
        log.attach(ctx);
        ctx.device_change_cb = [](vek_ctx_t* c, const char* path, VEK_STATE state) {
            Link* self = static_cast<Link*>(c->user_data1);
            std::lock_guard<std::mutex> guard(self->mutex);
            self->changes.emplace_back(path, state);
            self->cond.notify_all();
            return 0;
        };
        dev.user_data = this;
        dev.message_cb = [](vek_device_ctx_t* d, const uint8_t* buf, int len) {
            Link* self = static_cast<Link*>(d->user_data);
            // The hook runs before the frame is recorded and without the mutex, so it may block,
            // close the device or call the locking helpers. Whoever sees the frame in received
            // knows that the hook for it has ended.
            if (self->on_message) {
                self->on_message(buf, len);
            }
            std::lock_guard<std::mutex> guard(self->mutex);
            self->received.emplace_back(buf, buf + len);
            self->cond.notify_all();
            return 0;
        };
        dev.remove_cb = [](vek_device_ctx_t* d) {
            Link* self = static_cast<Link*>(d->user_data);
            {
                std::lock_guard<std::mutex> guard(self->mutex);
                // The order is the reverse of message_cb: the removal is counted first, so a wait
                // for removed == 1 can return while on_remove is still running.
                ++self->removed;
                self->cond.notify_all();
            }
            if (self->on_remove) {
                self->on_remove();
            }
            return 0;
        };
    }
    ~Link()
    {
        // The device goes before the instance it was opened on. A test that has closed the device
        // itself leaves data1 null, and the close is skipped.
        if (dev.data1) {
            vek_device_close(&dev);
        }
        if (ctx.data1) {
            vek_free(&ctx);
        }
    }

    template <class Pred> bool wait(Pred pred, std::chrono::milliseconds timeout = 30s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate runs with the mutex held and must read the members directly. Calling
        // received_count() or changes_seen() in it would lock the same mutex twice. On timeout the
        // result is the predicate's last value.
        return cond.wait_for(lock, timeout, [&] { return pred(); });
    }
    std::vector<std::pair<std::string, VEK_STATE>> changes_seen()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return changes;
    }
    size_t received_count()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return received.size();
    }

    // Sends, retrying while the queue is busy.
    int send(const Bytes& payload)
    {
        return retried([&] { return vek_device_send(&dev, payload.data(), (int)payload.size()); });
    }

    int send_iovec(const iovec* iov, int count, int len)
    {
        return retried([&] { return vek_device_send_iovec(&dev, iov, count, len); });
    }

    // A send that met a busy queue goes again.
    template <typename Send> static int retried(Send send)
    {
        // There is no limit on the number of tries. Any result but busy, an error included, ends
        // the loop.
        for (;;) {
            int r = send();
            if (r != VEK_ERR_BUSY) {
                return r;
            }
            std::this_thread::yield();
        }
    }
};

inline vusb::TerminalInfo terminal_info(uint16_t pid, int devnum, const char* serial = "VT-E2E")
{
    vusb::TerminalInfo info;
    info.vid = kVid;
    info.pid = pid;
    info.devnum = devnum;
    info.serial = serial;
    info.manufacturer = "Tavro";
    info.product = "Counter terminal";
    return info;
}

// Descriptors the process holds: what the library opens it must close.
inline size_t open_fds()
{
    // The count includes the entries "." and ".." and the descriptor that opendir itself uses.
    // These are the same in each call, so counts can be compared but are not exact.
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) {
            ++n;
        }
        closedir(d);
    }
    return n;
}

// libusb's hotplug thread reads sysfs files of new terminals on its own:
// the count settles back rather than at once.
inline bool fds_back_to(size_t n)
{
    // Waits up to 500 times 10 ms, about 5 seconds, and then counts once more for the answer.
    for (int i = 0; i < 500 && open_fds() != n; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    return open_fds() == n;
}

inline bool released(vusb::Terminal& t)
{
    return t.wait_until([](const vusb::Stats& st) { return !st.claimed; });
}

} // namespace vek_test

#endif
