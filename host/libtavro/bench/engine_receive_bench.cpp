// The USB engine's receive path on the host thread: link payloads of USB
// records walked, their frame stream reassembled and each frame dispatched
// to a pending request's stream callback (pen events), against copying the
// same bytes once (the least any receive path does).

#include <benchmark/benchmark.h>

#include <string.h>

#include "engine_fixture.h"
#include "tavro_engine_usb.h"

namespace {

// An engine, an unlinked device and one pending request whose stream
// callback only counts.
struct Receiver {
    EngineContext ec;
    tavro_engine_t* engine = nullptr;
    tavro_usb_device_t* dev = nullptr;
    tavro_msg_t* msg = nullptr;
    MsgProbe probe;

    Receiver()
    {
        // No log callbacks: the lines are dropped.
        ec.ctx.log_cb = nullptr;
        ec.ctx.log_dump_cb = nullptr;
        tavro_engine_usb.create(ec.h, &tavro_engine_usb, "", &engine);
        tavro_usb_device_create(reinterpret_cast<tavro_usb_engine_t*>(engine), "bench", &dev);
        msg = make_msg(ec.h, true, &probe);
        msg->rt_video_callback = [](tavro_msg_t*, int len, const uint8_t* data) {
            benchmark::DoNotOptimize(data[len - 1]);
            return 0;
        };
        uv_mutex_lock(&dev->pending.lock);
        tavro_pending_file_locked(&dev->pending, msg, dev->counter++);
        uv_mutex_unlock(&dev->pending.lock);
    }
    ~Receiver()
    {
        tavro_device_t* base = &dev->base;
        base->close(&base); // ends the request with -49
        engine->destroy(&engine);
    }
};

// One link payload: a record of `frames` stream frames of `body` bytes.
Bytes stream_payload(int frames, size_t body)
{
    Bytes stream;
    for (int i = 0; i < frames; ++i) {
        Bytes p = piece(frame(15, 0, 0, pattern(body)));
        stream.insert(stream.end(), p.begin(), p.end());
    }
    return record(stream);
}

void BM_CopyBaseline(benchmark::State& state)
{
    Bytes payload = stream_payload((int)state.range(0), (size_t)state.range(1));
    Bytes out(payload.size());
    for (auto _ : state) {
        memcpy(out.data(), payload.data(), payload.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * payload.size()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_RecordsToStreamCallback(benchmark::State& state)
{
    Receiver r;
    Bytes payload = stream_payload((int)state.range(0), (size_t)state.range(1));
    for (auto _ : state) {
        on_vek_message_cb(&r.dev->vek, payload.data(), (int)payload.size());
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * payload.size()));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Pen events (about 20 bytes each), ten to a link payload; and one frame of
// 60000 bytes, the reassembly's copy at full length.
BENCHMARK(BM_CopyBaseline)->Args({10, 20})->Args({1, 60000});
BENCHMARK(BM_RecordsToStreamCallback)->Args({10, 20})->Args({1, 60000});

} // namespace

BENCHMARK_MAIN();
