// What the emulated terminal costs per answer, against copying the same
// bytes once: the USB record layout of a 2 MiB frame both ways, a whole
// signature answer (pen events, drawing, PNG), and a screen capture.
#include "terminal_tasks.h"
#include "usb_records.h"
#include "wym_codes.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

constexpr std::size_t kFrame = 2 * 1024 * 1024 - 64;

void BM_copy_2MiB(benchmark::State& state)
{
    emterm::Bytes in(kFrame, 0x5A);
    emterm::Bytes out(kFrame);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), kFrame);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((std::int64_t)(state.iterations() * kFrame));
}
BENCHMARK(BM_copy_2MiB);

// Laid out in records by the terminal, walked back as the host reads them.
void BM_records_2MiB_both_ways(benchmark::State& state)
{
    emterm::Bytes frame(kFrame, 0x5A);
    emterm::RecordLayout layout;
    for (auto _ : state) {
        std::vector<emterm::Bytes> payloads = emterm::wrap_frames({frame}, layout);
        emterm::RecordReader reader;
        std::vector<emterm::StreamFrame> frames;
        for (const emterm::Bytes& p : payloads)
            reader.feed(p.data(), p.size(), frames);
        benchmark::DoNotOptimize(frames.data());
    }
    state.SetBytesProcessed((std::int64_t)(state.iterations() * kFrame));
}
BENCHMARK(BM_records_2MiB_both_ways);

// A sign request in, its pen events and its answer out.
void BM_sign_answer(benchmark::State& state)
{
    emterm::Profile profile;
    profile.pen_interval = std::chrono::milliseconds(0);
    emterm::Tasks tasks(profile);
    std::mutex mutex;
    std::condition_variable answered;
    std::size_t answers = 0;
    tasks.set_sink([&](emterm::Bytes f) {
        if (f.size() > 1 && f[1] == WYM_TYPE_RSP) {
            std::lock_guard<std::mutex> guard(mutex);
            ++answers;
            answered.notify_one();
        }
    });
    const emterm::Bytes request = emterm::make_frame(WYM_TYPE_REQ, WYM_CMD_SIGN, 30, 1, {0x08, 0x00});
    std::size_t sent = 0;
    for (auto _ : state) {
        tasks.receive(request.data(), request.size());
        ++sent;
        std::unique_lock<std::mutex> lock(mutex);
        answered.wait(lock, [&] { return answers == sent; });
    }
    tasks.set_sink(nullptr);
}
BENCHMARK(BM_sign_answer)->Unit(benchmark::kMicrosecond);

void BM_screen_png(benchmark::State& state)
{
    emterm::GreyImage screen(1280, 800, 230);
    screen.segment(0, 0, 1279, 799, 8, 40);
    for (auto _ : state)
        benchmark::DoNotOptimize(emterm::encode_png(screen));
    state.SetBytesProcessed((std::int64_t)(state.iterations() * 1280 * 800));
}
BENCHMARK(BM_screen_png)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
