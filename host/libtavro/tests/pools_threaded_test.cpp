// The pool storage and the block pool taken and given back from 8 threads.
#include "mem_pool.h"
#include "vek_mem_pool.h"

#include <gtest/gtest.h>

#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

// The block pool test has 16 blocks, and 8 threads holding up to 4 buffers each can ask for twice
// that number. The storage test has 10 pools and each thread holds one, so at most 8 are out at
// once.
constexpr int kThreads = 8;

// The pattern counts up from seed and wraps at 256: seed 250 gives 250 to 255, then 0, 1 and so
// on. Buffers with different seeds therefore differ at each offset.
void fill(uint8_t* p, size_t n, uint8_t seed)
{
    for (size_t i = 0; i < n; i++) {
        p[i] = static_cast<uint8_t>(seed + i);
    }
}

// Recomputes the pattern of fill instead of keeping a copy, so n and seed must be the values given
// to fill. A buffer written by another thread with another seed fails here.
bool intact(const uint8_t* p, size_t n, uint8_t seed)
{
    for (size_t i = 0; i < n; i++) {
        if (p[i] != static_cast<uint8_t>(seed + i)) {
            return false;
        }
    }
    return true;
}

// Lets every thread go on only once all of them have arrived.
class StartLine {
  public:
    explicit StartLine(int n) : left_(n) {}
    void arrive_and_wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (--left_ == 0) {
            cond_.notify_all();
        }
        cond_.wait(lock, [this] { return left_ == 0; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable cond_;
    int left_;
};

// Each thread gets its own copy of work, but the lambdas capture by reference, so the copies share
// the counters. Joining all threads before returning keeps those captured locals alive for as long
// as they are used.
template <typename F>
void run_threads(const F& work)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back(work, i);
    }
    for (auto& t : threads) {
        t.join();
    }
}

// The owner's side of the storage, as the SDK context holds it.
struct storage_owner {
    static int lock(mem_pool_storage_conf_t* conf, int on)
    {
        auto* self = static_cast<storage_owner*>(conf->ctx);
        if (on > 0) {
            uv_mutex_lock(&self->mutex);
        } else {
            uv_mutex_unlock(&self->mutex);
        }
        return 0;
    }

    // conf.ctx points back to this object so that lock can find the mutex. An owner must therefore
    // stay at its address while the storage is in use, and must not be copied.
    storage_owner()
    {
        uv_mutex_init(&mutex);
        conf.lock = lock;
        conf.count = 10;
        conf.ctx = this;
    }
    ~storage_owner() { uv_mutex_destroy(&mutex); }

    uv_mutex_t mutex;
    mem_pool_storage_conf_t conf{};
};

TEST(PoolStorageThreads, PoolsAreHandedToOneThreadAtATime)
{
    storage_owner owner;
    ASSERT_EQ(mem_pool_storage_create(&owner.conf), 0);
    // Recorded before any thread runs, so that a pool handed out later can be matched by its
    // address to a fixed slot.
    std::vector<mem_pool_t*> storage_pools;
    for (mem_pool_t* p = owner.conf.storage->pools; p != nullptr; p = p->storage_next) {
        storage_pools.push_back(p);
    }
    ASSERT_EQ(storage_pools.size(), 10u);
    // A slot holds 0 while its pool is free and the thread's id + 1 while it is taken. The + 1
    // keeps thread 0 apart from a free slot.
    std::vector<std::atomic<int>> holder(storage_pools.size());
    std::atomic<int> failures{0};
    std::atomic<int> from_storage{0};

    auto work = [&](int id) {
        std::mt19937 rng(static_cast<unsigned>(id));
        for (int round = 0; round < 3000; round++) {
            // Mostly requests that a storage pool can serve, some that it cannot.
            size_t size = rng() % 4 == 0 ? 1024 : 512 + rng() % 400;
            mem_pool_t* pool = mem_pool_storage_get(&owner.conf, size);
            if (pool == nullptr) {
                failures++;
                continue;
            }
            // A pool that is not in the list keeps slot -1. It is still used and released, but has
            // no holder to check.
            int slot = -1;
            for (size_t i = 0; i < storage_pools.size(); i++) {
                if (storage_pools[i] == pool) {
                    slot = static_cast<int>(i);
                }
            }
            if (slot >= 0) {
                from_storage++;
                int expected = 0;
                // The exchange succeeds only from 0, so a pool handed to two threads at once is
                // counted as a failure by the second.
                if (!holder[static_cast<size_t>(slot)].compare_exchange_strong(expected, id + 1)) {
                    failures++;
                }
            }
            size_t small = 1 + rng() % 200;
            size_t large = 1000 + rng() % 3000;
            auto* a = static_cast<uint8_t*>(mem_palloc(pool, small));
            auto* b = static_cast<uint8_t*>(mem_palloc(pool, large));
            char* s = mem_pool_pstrdup(pool, "thread %d round %d", id, round);
            if (a == nullptr || b == nullptr || s == nullptr) {
                failures++;
            } else {
                fill(a, small, static_cast<uint8_t>(id));
                fill(b, large, static_cast<uint8_t>(round));
                // Gives other threads a chance to run between writing and checking, when memory
                // shared by mistake would be overwritten.
                std::this_thread::yield();
                if (!intact(a, small, static_cast<uint8_t>(id)) || !intact(b, large, static_cast<uint8_t>(round))) {
                    failures++;
                }
            }
            // Cleared before the release, since another thread may get this pool immediately
            // afterwards and must find 0 in the slot.
            if (slot >= 0) {
                holder[static_cast<size_t>(slot)] = 0;
            }
            if (mem_pool_storage_rel(&owner.conf, pool) != 0) {
                failures++;
            }
        }
    };
    run_threads(work);
    EXPECT_EQ(failures.load(), 0);
    // Without this the test could pass with no storage pool ever handed out.
    EXPECT_GT(from_storage.load(), 0);
    for (mem_pool_t* p : storage_pools) {
        EXPECT_EQ(p->flags, MEM_POOL_FLAG_STORAGE);
    }
    EXPECT_EQ(mem_pool_storage_destroy(&owner.conf), 0);
}

TEST(BlockPoolThreads, BuffersAreNeverShared)
{
    vek_mem_pool_t* pool = nullptr;
    ASSERT_EQ(vek_mem_pool_create(16, 1024, &pool), 0);
    std::atomic<int> failures{0};
    std::atomic<int> full{0};
    StartLine start(kThreads);

    auto work = [&](int id) {
        std::mt19937 rng(static_cast<unsigned>(id) + 100);
        struct held {
            uint8_t* p;
            size_t n;
            uint8_t seed;
        };
        std::vector<held> mine;
        auto take = [&](size_t n) {
            uint8_t* p = vek_mem_pool_alloc(pool, static_cast<int>(n));
            if (p == nullptr) {
                failures++;
                return;
            }
            bool outside = p < pool->area || p >= pool->area + 16 * 1040;
            if (outside && p[-1] == 0x01) {
                full++;
            }
            auto seed = static_cast<uint8_t>(rng());
            fill(p, n, seed);
            mine.push_back({p, n, seed});
        };
        // Every thread holds four block-sized buffers at once before the
        // rounds begin, whatever the schedule: 32 for 16 blocks.
        for (int i = 0; i < 4; i++) {
            take(1 + rng() % 1036);
        }
        start.arrive_and_wait();
        for (int round = 0; round < 20000; round++) {
            if (mine.size() < 4 && rng() % 2 == 0) {
                take(1 + rng() % 1100);
            } else if (!mine.empty()) {
                size_t i = rng() % mine.size();
                if (!intact(mine[i].p, mine[i].n, mine[i].seed)) {
                    failures++;
                }
                vek_mem_pool_free(pool, mine[i].p);
                mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(i));
            }
        }
        for (const held& h : mine) {
            if (!intact(h.p, h.n, h.seed)) {
                failures++;
            }
            vek_mem_pool_free(pool, h.p);
        }
    };
    run_threads(work);
    EXPECT_EQ(failures.load(), 0);
    // 32 buffers were held at once: at least 16 fell back to the heap.
    EXPECT_GE(full.load(), 16);
    for (int i = 0; i < 16; i++) {
        const uint8_t* head = pool->area + i * 1040;
        EXPECT_EQ(head[3], 0) << "block " << i << " still in use";
    }
    EXPECT_EQ(vek_mem_pool_destroy(&pool), 0);
}

} // namespace
