// The resource identifier rule digests a whole byte field once per request
// to save sending it. Baseline: copying the same 2 MiB once, which sending
// the bytes costs at the least.
#include "md5.h"
#include "tavro_handle.h"
#include "tavro_request.h"
#include "tavro_resource.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// Both the digest and the rule call cast this size to int; 2,097,152 fits.
constexpr size_t kFile = 2 * 1024 * 1024;

std::vector<uint8_t> file_bytes()
{
    std::vector<uint8_t> file(kFile);
    for (size_t i = 0; i < kFile; i++) {
        // The low byte of i * 131 + 7: 7, 138, then 269 wraps to 13. The multiplier is odd, so the
        // pattern repeats after 256 bytes.
        file[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    return file;
}

void BM_copy_2MiB(benchmark::State& state)
{
    std::vector<uint8_t> file = file_bytes();
    std::vector<uint8_t> out(kFile);
    for (auto _ : state) {
        memcpy(out.data(), file.data(), kFile);
        // Without this and the clobber below, the compiler could drop the copy, as nothing reads
        // its result.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFile));
}
BENCHMARK(BM_copy_2MiB);

// Kind 1 on a 2 MiB file; the argument says whether the device's list holds
// it (then the field becomes the 16-digit id).
void BM_rule_2MiB_file(benchmark::State& state)
{
    std::vector<uint8_t> file = file_bytes();
    tavro_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    tavro_init(&ctx);
    auto* handle = static_cast<tavro_handle_t*>(ctx.data1);
    tavro_device_t device;
    memset(&device, 0, sizeof(device));
    device.ctx = handle;
    device.exists = tavro_resource_exists;
    tavro_resource_cache_init(&device);

    tavro_mem_pool_t* pool = nullptr;
    __tavro_pool_create(handle, &pool);
    // Argument 0 skips this block, so the device's list stays as the init left it, without the
    // file's id.
    if (state.range(0) != 0) {
        char hex[TAVRO_RESOURCE_ID_LEN + 1];
        uint8_t digest[16];
        md5_csum(file.data(), static_cast<int>(kFile), digest);
        size_t size = sizeof(hex);
        // Each digest byte gives two hex digits, so the 16-digit id uses the first 8 of the 16
        // bytes.
        md5_bin2hex(digest, TAVRO_RESOURCE_ID_LEN / 2, hex, &size);
        Wym__Response__ResourceItem item = WYM__RESPONSE__RESOURCE_ITEM__INIT;
        item.resource_id = hex;
        item.has_type = 1;
        item.type = 3;
        Wym__Response__ResourceItem* items[1] = {&item};
        Wym__Response__DeviceResource res = WYM__RESPONSE__DEVICE_RESOURCE__INIT;
        res.resource_key = const_cast<char*>("K");
        res.n_items = 1;
        res.items = items;
        tavro_resource_reset(&device, &res);
    }
    int kind = TAVRO_RESOURCE_DATA_FILE;
    size_t len = 0;
    const uint8_t* out = nullptr;
    for (auto _ : state) {
        // The rule gets kind by address, so it is set again before each call; a change made by one
        // iteration must not reach the next.
        kind = TAVRO_RESOURCE_DATA_FILE;
        on_tavro_resouce_reset(pool, &device, &kind, 3, file.data(), static_cast<int>(kFile),
                               &len, &out);
        benchmark::DoNotOptimize(out);
    }
    // Counts the field's bytes, not those left to send, so the rate compares directly with the
    // copy's.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFile));
    state.counters["sent_bytes"] = static_cast<double>(len);
    // Teardown reverses the setup: the pool and the device were both built on the handle that ctx
    // holds.
    pool->destroy(&pool);
    tavro_resource_cache_free(&device);
    tavro_free(&ctx);
}
BENCHMARK(BM_rule_2MiB_file)->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
