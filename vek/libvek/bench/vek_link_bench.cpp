// The link library on the virtual USB bus against raw libusb doing the same
// transfers on the same bus: the round trip of one small frame on an idle
// device, and the throughput of 1 MiB frames in both directions.
#include "link_receiver.h"
#include "vek_echo_terminal.h"
#include "vek_internal.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using vek_bench::Clock;
using vek_bench::median;
using Bytes = std::vector<uint8_t>;

constexpr int kRoundTrips = 300;
constexpr int kFrames = 6; // 1 MiB frames per direction
constexpr size_t kFrameSize = 1 << 20;

Bytes framed(const Bytes& payload)
{
    Bytes f;
    size_t n = payload.size();
    if (n < 4096) {
        f = {(uint8_t)(n >> 8), (uint8_t)n};
    } else {
        f = {(uint8_t)((n >> 24) | 0x80), (uint8_t)(n >> 16), (uint8_t)(n >> 8), (uint8_t)n};
    }
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// The figures stay zero when a run cannot open the device.
struct Figures {
    double round_trip = 0; // seconds, median
    double out_rate = 0;   // bytes per second
    double in_rate = 0;
};

Figures library_run(vusb::Terminal& t, vek_test::EchoTerminal& echo)
{
    Figures fig;
    vek_ctx_t ctx{};
    ctx.vid = t.info().vid;
    ctx.pid = t.info().pid;
    vek_device_ctx_t dev{};
    vek_bench::Receiver rx;
    rx.attach(dev);
    if (vek_init(&ctx) != 0 || vek_device_open(&ctx, &dev) != 0) {
        fprintf(stderr, "library: open failed\n");
        return fig;
    }
    Bytes small(32, 0x11);
    std::vector<double> rt;
    for (int i = 0; i < kRoundTrips; ++i) {
        auto start = Clock::now();
        while (vek_device_send(&dev, small.data(), (int)small.size()) == VEK_ERR_BUSY) {
        }
        rx.wait_frames((size_t)i + 1);
        rt.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    fig.round_trip = median(rt);

    echo.echo_ = false;
    Bytes big(kFrameSize, 0x22);
    size_t before = t.stats().out_bytes;
    size_t want = before + kFrames * (kFrameSize + 4);
    auto start = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
        while (vek_device_send(&dev, big.data(), (int)big.size()) == VEK_ERR_BUSY) {
        }
    }
    t.wait_until([&](const vusb::Stats& s) { return s.out_bytes >= want; },
                 std::chrono::seconds(60));
    fig.out_rate =
        kFrames * kFrameSize / std::chrono::duration<double>(Clock::now() - start).count();

    Bytes in_frame = framed(big);
    size_t got = rx.frames;
    start = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
        t.push_in(in_frame);
    }
    rx.wait_frames(got + kFrames);
    fig.in_rate =
        kFrames * kFrameSize / std::chrono::duration<double>(Clock::now() - start).count();
    echo.echo_ = true;

    vek_device_close(&dev);
    vek_free(&ctx);
    return fig;
}

struct Idle {
    double wakeups = 0;    // device-thread event waits ended per second, nothing sent
    double round_trip = 0; // seconds, median of sends that find the device idle
};

// One open device left alone, then small sends spaced so that each finds
// the device thread in its event wait.
Idle idle_run(vusb::Terminal& t, bool command_ends_wait)
{
    Idle fig;
    vek_ctx_t ctx{};
    ctx.vid = t.info().vid;
    ctx.pid = t.info().pid;
    vek_device_ctx_t dev{};
    vek_bench::Receiver rx;
    rx.attach(dev);
    if (vek_init(&ctx) != 0) {
        return fig;
    }
    static_cast<vek_handle_t*>(ctx.data1)->hooks.command_leaves_wait = !command_ends_wait;
    if (vek_device_open(&ctx, &dev) != 0) {
        fprintf(stderr, "idle: open failed\n");
        vek_free(&ctx);
        return fig;
    }
    auto* d = static_cast<vek_device_t*>(dev.data1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    uint32_t before = d->event_waits.load();
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    fig.wakeups = (d->event_waits.load() - before) /
                  std::chrono::duration<double>(Clock::now() - start).count();
    Bytes small(32, 0x33);
    std::vector<double> rt;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(37));
        auto sent = Clock::now();
        while (vek_device_send(&dev, small.data(), (int)small.size()) == VEK_ERR_BUSY) {
        }
        rx.wait_frames((size_t)i + 1);
        rt.push_back(std::chrono::duration<double>(Clock::now() - sent).count());
    }
    fig.round_trip = median(rt);
    vek_device_close(&dev);
    vek_free(&ctx);
    return fig;
}

// Raw libusb: the same bytes in the same 8 KiB bulk transfers, one at a time.
Figures raw_run(vusb::Terminal& t, vek_test::EchoTerminal& echo)
{
    Figures fig;
    libusb_context* usb = nullptr;
    libusb_init(&usb);
    libusb_device_handle* h = libusb_open_device_with_vid_pid(usb, t.info().vid, t.info().pid);
    if (!h || libusb_claim_interface(h, 0) != 0) {
        fprintf(stderr, "raw: open failed\n");
        return fig;
    }
    Bytes small = framed(Bytes(32, 0x11));
    uint8_t in[8192];
    std::vector<double> rt;
    for (int i = 0; i < kRoundTrips; ++i) {
        int n = 0;
        auto start = Clock::now();
        libusb_bulk_transfer(h, 0x01, small.data(), (int)small.size(), &n, 0);
        libusb_bulk_transfer(h, 0x81, in, sizeof in, &n, 0);
        rt.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    fig.round_trip = median(rt);

    echo.echo_ = false;
    Bytes big = framed(Bytes(kFrameSize, 0x22));
    auto start = Clock::now();
    for (int i = 0; i < kFrames; ++i) {
        for (size_t off = 0; off < big.size(); off += 8192) {
            int n = 0;
            int len = (int)std::min<size_t>(8192, big.size() - off);
            libusb_bulk_transfer(h, 0x01, big.data() + off, len, &n, 0);
        }
    }
    fig.out_rate =
        kFrames * kFrameSize / std::chrono::duration<double>(Clock::now() - start).count();

    start = Clock::now();
    size_t total = 0;
    for (int i = 0; i < kFrames; ++i) {
        t.push_in(big);
    }
    while (total < kFrames * big.size()) {
        int n = 0;
        if (libusb_bulk_transfer(h, 0x81, in, sizeof in, &n, 5000) != 0) {
            break;
        }
        total += (size_t)n;
    }
    fig.in_rate =
        kFrames * kFrameSize / std::chrono::duration<double>(Clock::now() - start).count();
    echo.echo_ = true;

    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(usb);
    return fig;
}

} // namespace

int main()
{
    vusb::Bus bus;
    vusb::TerminalInfo info;
    info.devnum = 4;
    vusb::Terminal& t = bus.add_terminal(info);
    vek_test::EchoTerminal echo(t);

    Figures raw = raw_run(t, echo);
    Figures lib = library_run(t, echo);
    Idle idle = idle_run(t, true);
    Idle no_wake = idle_run(t, false);
    vusb::Bus::set_nodes_always_ready(true);
    Idle always_ready = idle_run(t, true);
    vusb::Bus::set_nodes_always_ready(false);

    printf("round trip, one 32-byte frame on an idle device (median of %d):\n", kRoundTrips);
    printf("  library %.3f ms, raw libusb %.3f ms, ratio %.2fx (target <= 1.25x)\n",
           lib.round_trip * 1e3, raw.round_trip * 1e3, lib.round_trip / raw.round_trip);
    printf("throughput, %d frames of 1 MiB host -> terminal:\n", kFrames);
    printf("  library %.1f MB/s, raw libusb %.1f MB/s, ratio %.2fx (target >= 0.8x)\n",
           lib.out_rate / 1e6, raw.out_rate / 1e6, lib.out_rate / raw.out_rate);
    printf("throughput, %d frames of 1 MiB terminal -> host:\n", kFrames);
    printf("  library %.1f MB/s, raw libusb %.1f MB/s, ratio %.2fx (target >= 0.8x)\n",
           lib.in_rate / 1e6, raw.in_rate / 1e6, lib.in_rate / raw.in_rate);
    printf("idle device, event waits ended per second (target <= 10, the 100 ms wait):\n");
    printf("  node ready only on a completed URB %.1f/s, node always ready (umockdev's own) "
           "%.1f/s\n",
           idle.wakeups, always_ready.wakeups);
    printf("round trip of a 32-byte frame sent to an idle device (median of 20):\n");
    printf("  a send ends the event wait %.3f ms, a send leaves it running %.3f ms, ratio "
           "%.1fx\n",
           idle.round_trip * 1e3, no_wake.round_trip * 1e3, no_wake.round_trip / idle.round_trip);
    return 0;
}
