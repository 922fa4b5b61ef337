// Counts the process's heap allocations for the benches: every call of the
// malloc family, from any thread and any library, goes through counters
// before it reaches the C library. A second set counts only the threads
// that asked for it (track_this_thread), e.g. the client's and the link's
// host thread without the emulated terminal's. Linked into a bench program
// only. Sanitizer builds bring their own allocator: there nothing is
// counted and alloc_counting() is false.
#ifndef TAVRO_BENCH_ALLOC_COUNTER_H
#define TAVRO_BENCH_ALLOC_COUNTER_H

#include <cstddef>
#include <cstdint>

namespace bench {

struct AllocStats {
    std::uint64_t allocs = 0;     // blocks handed out (malloc, calloc, realloc, aligned forms)
    std::uint64_t frees = 0;      // blocks given back
    std::uint64_t bytes = 0;      // bytes asked for by those allocations
    std::int64_t live_bytes = 0;  // usable bytes of the blocks held now
};

bool alloc_counting();
// The whole process's counts, or those of the tracked threads (live_bytes
// stays 0 there: blocks move between threads).
AllocStats alloc_stats(bool tracked_threads = false);
// The most live heap seen since the last reset_peak (the whole process).
std::int64_t peak_live_bytes();
void reset_peak();
// From now on the calling thread's allocations also go to the tracked set.
void track_this_thread();
AllocStats operator-(const AllocStats& after, const AllocStats& before);

// Resident set size of the process in bytes, from /proc/self/statm.
std::size_t resident_bytes();

}  // namespace bench

#endif
