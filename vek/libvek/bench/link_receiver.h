// What the benches that drive the link library on the virtual bus share: a
// receiver that counts one device's link frames and keeps when each came,
// and the median of a run's samples.
//
//   vek_bench::Receiver rx;
//   rx.attach(dev);                       // before vek_device_open
//   ... rx.wait_frames(n) ...
#ifndef VEK_BENCH_LINK_RECEIVER_H
#define VEK_BENCH_LINK_RECEIVER_H

#include "libvek.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace vek_bench {

using Clock = std::chrono::steady_clock;

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Receiver {
    std::mutex mutex;
    std::condition_variable cond;
    size_t frames = 0;
    size_t bytes = 0;
    std::vector<Clock::time_point> arrivals; // one per frame, in order

    Receiver()
    {
        arrivals.reserve(1 << 16);
    }

    void attach(vek_device_ctx_t& dev)
    {
        dev.user_data = this;
        dev.message_cb = on_message;
    }

    static int on_message(vek_device_ctx_t* dev, const uint8_t*, int len)
    {
        Clock::time_point now = Clock::now();
        auto* self = static_cast<Receiver*>(dev->user_data);
        std::lock_guard<std::mutex> guard(self->mutex);
        ++self->frames;
        self->bytes += (size_t)len;
        self->arrivals.push_back(now);
        self->cond.notify_all();
        return 0;
    }

    // False when fewer than n frames came within the timeout.
    bool wait_frames(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(60))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, timeout, [&] { return frames >= n; });
    }
};

} // namespace vek_bench

#endif
