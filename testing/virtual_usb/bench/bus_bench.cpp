// What a bulk exchange costs through the virtual bus: a 64-byte round trip
// (OUT, the terminal echoes, IN) and 8 KiB transfers each way, with raw
// libusb. Baseline, measured in the same run: the same exchange over a Unix
// socketpair with an echo thread, i.e. one process-local message hop.
#include "virtual_usb.h"

#include <libusb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The round trip is a mean over the rounds; a megabyte is 1e6 bytes.
struct Figures {
    double round_trip_us;
    double out_mb_s;
    double in_mb_s;
};

// Takes three measurements in turn over one libusb handle. The terminal echoes only during the
// first, so the OUT phase leaves no data queued that the IN phase would read instead of its own.
Figures through_bus(int rounds, int blocks)
{
    vusb::Bus bus;
    vusb::Terminal& t = bus.add_terminal();
    bool echo = true;
    t.on_out([&](const std::uint8_t* p, std::size_t n) {
        if (echo)
            t.push_in(p, n);
    });
    libusb_context* ctx = nullptr;
    libusb_init(&ctx);
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, t.info().vid, t.info().pid);
    // libusb wants the interface claimed before any transfer on its endpoints.
    if (!h || libusb_claim_interface(h, 0) != 0) {
        std::fprintf(stderr, "bus_bench: cannot open the virtual terminal\n");
        std::exit(1);
    }
    std::vector<unsigned char> small(64, 0x5a), block(8192, 0xa5), in(8192);
    int n = 0;
    Figures f{};

    auto t0 = Clock::now();
    for (int i = 0; i < rounds; i++) {
        // Bit 7 of the endpoint address gives the direction: 0x01 is OUT, 0x81 is IN. The timeout
        // is 5000 ms.
        libusb_bulk_transfer(h, 0x01, small.data(), 64, &n, 5000);
        libusb_bulk_transfer(h, 0x81, in.data(), 8192, &n, 5000);
    }
    f.round_trip_us = seconds_since(t0) * 1e6 / rounds;

    echo = false;
    t0 = Clock::now();
    for (int i = 0; i < blocks; i++)
        libusb_bulk_transfer(h, 0x01, block.data(), 8192, &n, 5000);
    // 1000 blocks in 0.1 s would give 81.92 MB/s.
    f.out_mb_s = blocks * 8192.0 / seconds_since(t0) / 1e6;

    t0 = Clock::now();
    for (int i = 0; i < blocks; i++) {
        // Queued ahead of the read, so the figure includes the cost of push_in().
        t.push_in(block);
        libusb_bulk_transfer(h, 0x81, in.data(), 8192, &n, 5000);
    }
    f.in_mb_s = blocks * 8192.0 / seconds_since(t0) / 1e6;

    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
    // The handler refers to locals of this function, so it is removed before they go.
    t.on_out(nullptr);
    return f;
}

// The baseline: the peer thread sends 64-byte messages back and swallows larger ones, so one loop
// serves both measurements.
Figures through_socketpair(int rounds, int blocks)
{
    int sv[2];
    // SOCK_SEQPACKET keeps message boundaries: one read() returns one write(), which lets the peer
    // tell the two kinds apart by size.
    socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv);
    std::thread peer([fd = sv[1]] {
        std::vector<unsigned char> buf(8192);
        ssize_t n;
        while ((n = read(fd, buf.data(), buf.size())) > 0)
            if (n == 64 && write(fd, buf.data(), 64) != 64)
                break;
    });
    std::vector<unsigned char> small(64, 0x5a), block(8192, 0xa5), in(8192);
    Figures f{};
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; i++) {
        if (write(sv[0], small.data(), 64) != 64 || read(sv[0], in.data(), in.size()) != 64)
            break;
    }
    f.round_trip_us = seconds_since(t0) * 1e6 / rounds;
    t0 = Clock::now();
    for (int i = 0; i < blocks; i++)
        if (write(sv[0], block.data(), block.size()) != 8192)
            break;
    f.out_mb_s = blocks * 8192.0 / seconds_since(t0) / 1e6;
    // Only one direction is measured; its figure stands for both.
    f.in_mb_s = f.out_mb_s;
    // Makes the peer's read() return 0 once the queue is empty. Without it the thread would stay
    // blocked and join() would not return.
    shutdown(sv[0], SHUT_WR);
    peer.join();
    close(sv[0]);
    close(sv[1]);
    return f;
}

}  // namespace

int main()
{
    const int rounds = 1000, blocks = 1000;
    Figures base = through_socketpair(rounds, blocks);
    Figures bus = through_bus(rounds, blocks);
    // The ratio is bus time over baseline time, so 10x means the bus takes ten times as long.
    std::printf("64-byte round trip:  bus %8.1f us   baseline (socketpair) %6.1f us   ratio %.0fx\n",
                bus.round_trip_us, base.round_trip_us, bus.round_trip_us / base.round_trip_us);
    std::printf("8 KiB OUT transfers: bus %8.1f MB/s baseline (socketpair) %6.0f MB/s\n", bus.out_mb_s,
                base.out_mb_s);
    std::printf("8 KiB IN transfers:  bus %8.1f MB/s baseline (socketpair) %6.0f MB/s\n", bus.in_mb_s,
                base.in_mb_s);
    return 0;
}
