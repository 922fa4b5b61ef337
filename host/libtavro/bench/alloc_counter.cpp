#include "alloc_counter.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAVRO_ALLOC_COUNTER_OFF 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAVRO_ALLOC_COUNTER_OFF 1
#endif
#endif

namespace {

std::atomic<std::uint64_t> g_allocs{0};
std::atomic<std::uint64_t> g_frees{0};
std::atomic<std::uint64_t> g_bytes{0};
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};
std::atomic<std::uint64_t> g_tracked_allocs{0};
std::atomic<std::uint64_t> g_tracked_frees{0};
std::atomic<std::uint64_t> g_tracked_bytes{0};
thread_local bool t_tracked = false;

}  // namespace

namespace bench {

AllocStats operator-(const AllocStats& after, const AllocStats& before)
{
    AllocStats d;
    d.allocs = after.allocs - before.allocs;
    d.frees = after.frees - before.frees;
    d.bytes = after.bytes - before.bytes;
    d.live_bytes = after.live_bytes - before.live_bytes;
    return d;
}

std::int64_t peak_live_bytes()
{
    return g_peak.load(std::memory_order_relaxed);
}

void reset_peak()
{
    g_peak.store(g_live.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

AllocStats alloc_stats(bool tracked_threads)
{
    AllocStats s;
    if (tracked_threads) {
        s.allocs = g_tracked_allocs.load(std::memory_order_relaxed);
        s.frees = g_tracked_frees.load(std::memory_order_relaxed);
        s.bytes = g_tracked_bytes.load(std::memory_order_relaxed);
        return s;
    }
    s.allocs = g_allocs.load(std::memory_order_relaxed);
    s.frees = g_frees.load(std::memory_order_relaxed);
    s.bytes = g_bytes.load(std::memory_order_relaxed);
    s.live_bytes = g_live.load(std::memory_order_relaxed);
    return s;
}

void track_this_thread()
{
    t_tracked = true;
}

std::size_t resident_bytes()
{
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return 0;
    unsigned long size = 0, resident = 0;
    int n = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return n == 2 ? (std::size_t)resident * (std::size_t)sysconf(_SC_PAGESIZE) : 0;
}

#ifdef TAVRO_ALLOC_COUNTER_OFF

bool alloc_counting()
{
    return false;
}

}  // namespace bench

#else

bool alloc_counting()
{
    return true;
}

}  // namespace bench

// The C library's own entry points, which the replacements below call.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t n, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* ptr);
}

namespace {

void count_alloc(size_t asked)
{
    g_allocs.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(asked, std::memory_order_relaxed);
    if (t_tracked) {
        g_tracked_allocs.fetch_add(1, std::memory_order_relaxed);
        g_tracked_bytes.fetch_add(asked, std::memory_order_relaxed);
    }
}

void count_free()
{
    g_frees.fetch_add(1, std::memory_order_relaxed);
    if (t_tracked)
        g_tracked_frees.fetch_add(1, std::memory_order_relaxed);
}

void raise_peak(std::int64_t live)
{
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

void* counted(void* p, size_t asked)
{
    if (p != nullptr) {
        count_alloc(asked);
        std::int64_t size = (std::int64_t)malloc_usable_size(p);
        raise_peak(g_live.fetch_add(size, std::memory_order_relaxed) + size);
    }
    return p;
}

void uncount(void* p)
{
    if (p != nullptr) {
        count_free();
        g_live.fetch_sub((std::int64_t)malloc_usable_size(p), std::memory_order_relaxed);
    }
}

bool power_of_two(size_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

}  // namespace

// The malloc family as the C library documents its replacement; operator
// new and the C library's own allocations come through here as well.
extern "C" {

void* malloc(size_t size)
{
    return counted(__libc_malloc(size), size);
}

void* calloc(size_t n, size_t size)
{
    return counted(__libc_calloc(n, size), n * size);
}

void* realloc(void* ptr, size_t size)
{
    if (ptr == nullptr)
        return malloc(size);
    if (size == 0) {
        free(ptr);
        return nullptr;
    }
    std::int64_t old_size = (std::int64_t)malloc_usable_size(ptr);
    void* p = __libc_realloc(ptr, size);
    if (p != nullptr) {
        count_alloc(size);
        count_free();
        std::int64_t grown = (std::int64_t)malloc_usable_size(p) - old_size;
        raise_peak(g_live.fetch_add(grown, std::memory_order_relaxed) + grown);
    }
    return p;
}

void* reallocarray(void* ptr, size_t n, size_t size)
{
    size_t total;
    if (__builtin_mul_overflow(n, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(ptr, total);
}

void free(void* ptr)
{
    uncount(ptr);
    __libc_free(ptr);
}

void* memalign(size_t alignment, size_t size)
{
    return counted(__libc_memalign(alignment, size), size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    return memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size)
{
    if (!power_of_two(alignment) || alignment % sizeof(void*) != 0)
        return EINVAL;
    void* p = memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(size_t size)
{
    return memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

void* pvalloc(size_t size)
{
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    return memalign(page, (size + page - 1) / page * page);
}

}  // extern "C"

#endif
