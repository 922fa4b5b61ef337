// Region pool pieces against malloc for small pieces, and the block pool
// against malloc for 1 KiB buffers. malloc is the baseline of each pair.
#include "mem_pool.h"
#include "vek_mem_pool.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

// A request's worth of small pieces: 48 pieces of 8 to 120 bytes.
constexpr int kPieces = 48;

size_t piece_size(int i)
{
    return 8 + static_cast<size_t>(i * 37 % 113);
}

void BM_small_malloc(benchmark::State& state)
{
    void* pieces[kPieces];
    for (auto _ : state) {
        for (int i = 0; i < kPieces; i++) {
            pieces[i] = std::malloc(piece_size(i));
            benchmark::DoNotOptimize(pieces[i]);
        }
        for (int i = 0; i < kPieces; i++) {
            std::free(pieces[i]);
        }
    }
    state.SetItemsProcessed(state.iterations() * kPieces);
}
BENCHMARK(BM_small_malloc);

// The pool size in bytes is the argument; creation and destruction count.
void BM_small_mem_palloc(benchmark::State& state)
{
    const int size = static_cast<int>(state.range(0));
    for (auto _ : state) {
        mem_pool_t* pool = mem_pool_create(size);
        for (int i = 0; i < kPieces; i++) {
            benchmark::DoNotOptimize(mem_palloc(pool, piece_size(i)));
        }
        mem_pool_destroy(pool);
    }
    state.SetItemsProcessed(state.iterations() * kPieces);
}
BENCHMARK(BM_small_mem_palloc)->Arg(1024)->Arg(4096);

void BM_1k_malloc(benchmark::State& state)
{
    for (auto _ : state) {
        void* p = std::malloc(1024);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_1k_malloc)->ThreadRange(1, 8);

vek_mem_pool_t* g_block_pool;

void BM_1k_vek_mem_pool(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        vek_mem_pool_create(16, 1024, &g_block_pool);
    }
    for (auto _ : state) {
        uint8_t* p = vek_mem_pool_alloc(g_block_pool, 1024);
        benchmark::DoNotOptimize(p);
        vek_mem_pool_free(g_block_pool, p);
    }
    if (state.thread_index() == 0) {
        vek_mem_pool_destroy(&g_block_pool);
    }
}
BENCHMARK(BM_1k_vek_mem_pool)->ThreadRange(1, 8);

} // namespace

BENCHMARK_MAIN();
