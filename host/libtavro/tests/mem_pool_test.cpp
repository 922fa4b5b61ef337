/*
 * Pins the sizes, limits and list handling of the memory pool and of the storage that keeps
 * ready-made pools. The pool tests read the pool's own fields, so they depend on its layout: an
 * 80-byte header at the start of the first block, further blocks linked from d.next and large
 * pieces in a list of their own. The Storage fixture supplies the lock function, counts its calls
 * and can make it fail. Its TearDown checks after each storage test that every lock taken was
 * given back.
 */
#include "mem_pool.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The end is exclusive: a pointer just behind the block is outside.
bool inside(const void* p, const void* block, size_t size)
{
    auto* b = static_cast<const uint8_t*>(block);
    auto* q = static_cast<const uint8_t*>(p);
    return q >= b && q < b + size;
}

// The first block is part of the pool itself, so a fresh pool counts 1.
size_t block_count(const mem_pool_t* pool)
{
    size_t n = 0;
    for (const mem_pool_block_t* b = &pool->d; b != nullptr; b = b->next) {
        n++;
    }
    return n;
}

// Counts list nodes, not live pieces: a node whose piece was freed stays in the list and still
// counts.
size_t large_count(const mem_pool_t* pool)
{
    size_t n = 0;
    for (const mem_pool_large_t* l = pool->large; l != nullptr; l = l->next) {
        n++;
    }
    return n;
}

// unique_ptr skips the deleter for null, so a refused mem_pool_create needs no special care.
struct pool_deleter {
    void operator()(mem_pool_t* p) const { mem_pool_destroy(p); }
};
using pool_ptr = std::unique_ptr<mem_pool_t, pool_deleter>;

// max is the largest piece served from a block; it is not looked at when the pool is refused.
struct size_case {
    int size;
    bool created;
    size_t max;
};

class PoolSize : public testing::TestWithParam<size_case> {};

TEST_P(PoolSize, LimitFitsTheFirstBlock)
{
    const size_case& c = GetParam();
    pool_ptr pool(mem_pool_create(c.size));
    ASSERT_EQ(pool != nullptr, c.created);
    if (!c.created) {
        return;
    }
    EXPECT_EQ(pool->max, c.max);
    EXPECT_EQ(pool->current, &pool->d);
    // Header and first block share one allocation of the asked size, so the header's bytes are
    // taken from the size and not added to it.
    EXPECT_EQ(pool->d.end, reinterpret_cast<uint8_t*>(pool.get()) + c.size);
    // A piece of max bytes must come from the first block, inside the allocation.
    void* p = mem_palloc(pool.get(), pool->max);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(inside(p, pool.get(), static_cast<size_t>(c.size)));
    EXPECT_LE(pool->d.last, pool->d.end);
    EXPECT_EQ(pool->d.next, nullptr);
    EXPECT_EQ(pool->large, nullptr);
}

// The limit is the size less the 80-byte header, capped at 4095: 1024 gives 944, 4096 gives 4016
// and 4175 just reaches 4095, while 8192 would give 8112 and is cut. A size of 80 would hold the
// header and nothing else, and is refused.
INSTANTIATE_TEST_SUITE_P(Sizes, PoolSize,
                         testing::Values(size_case{-1024, false, 0}, size_case{-1, false, 0},
                                         size_case{0, false, 0}, size_case{79, false, 0},
                                         size_case{80, false, 0}, size_case{MEM_POOL_MIN_SIZE - 1, false, 0},
                                         size_case{MEM_POOL_MIN_SIZE, true, 16}, size_case{1024, true, 944},
                                         size_case{4096, true, 4016}, size_case{4175, true, 4095},
                                         size_case{8192, true, 4095}));

struct piece_case {
    int pool_size;
    size_t n;
    bool large;
};

class PieceKind : public testing::TestWithParam<piece_case> {};

TEST_P(PieceKind, SmallUpToMaxLargeBeyond)
{
    const piece_case& c = GetParam();
    pool_ptr pool(mem_pool_create(c.pool_size));
    ASSERT_NE(pool, nullptr);
    // A length of 0 also gives a pointer, not null.
    void* p = mem_palloc(pool.get(), c.n);
    ASSERT_NE(p, nullptr);
    // Writes the whole piece, so that a memory checker sees a piece shorter than asked for.
    std::memset(p, 0xA5, c.n);
    EXPECT_EQ(large_count(pool.get()), c.large ? 1u : 0u);
    EXPECT_EQ(block_count(pool.get()), 1u);
    // Only large pieces can be freed on their own.
    EXPECT_EQ(mem_pool_free(pool.get(), p), c.large ? 0 : -1);
    // A second free of the same piece is refused, because the pool no longer knows the pointer.
    EXPECT_EQ(mem_pool_free(pool.get(), p), -1);
}

// The limit decides, not the pool size: 945 is large in a 1024-byte pool. In the 8192-byte pool
// 4096 bytes would fit the block, but exceed the cap of 4095.
INSTANTIATE_TEST_SUITE_P(Limits, PieceKind,
                         testing::Values(piece_case{1024, 0, false}, piece_case{1024, 943, false},
                                         piece_case{1024, 944, false}, piece_case{1024, 945, true},
                                         piece_case{1024, 1024, true}, piece_case{1024, 100000, true},
                                         piece_case{8192, 4095, false}, piece_case{8192, 4096, true},
                                         piece_case{MEM_POOL_MIN_SIZE, 16, false},
                                         piece_case{MEM_POOL_MIN_SIZE, 17, true}));

TEST(MemPool, FirstBlockServes944BytesThenASecondBlockOpens)
{
    pool_ptr pool(mem_pool_create(1024));
    ASSERT_NE(pool, nullptr);
    void* first = mem_palloc(pool.get(), 944);
    // The piece starts directly behind the 80-byte header, and 80 + 944 = 1024 fills the block to
    // its last byte.
    EXPECT_EQ(first, reinterpret_cast<uint8_t*>(pool.get()) + sizeof(mem_pool_t));
    EXPECT_EQ(pool->d.last, pool->d.end);
    EXPECT_EQ(pool->d.next, nullptr);

    void* second = mem_palloc(pool.get(), 1);
    ASSERT_NE(pool->d.next, nullptr);
    EXPECT_TRUE(inside(second, pool->d.next, 1024));
    // A further block has the same 1024 bytes but carries just a mem_pool_block_t, not the whole
    // pool header, so its pieces start earlier.
    EXPECT_EQ(second, reinterpret_cast<uint8_t*>(pool->d.next) + sizeof(mem_pool_block_t));
    EXPECT_EQ(pool->d.next->end, reinterpret_cast<uint8_t*>(pool->d.next) + 1024);
}

TEST(MemPool, PiecesAreAlignedUnlessUnaligned)
{
    pool_ptr pool(mem_pool_create(1024));
    ASSERT_NE(pool, nullptr);
    // mem_pool_ncalloc does not align. The two pieces take offsets 80 to 82 and 83, so the aligned
    // request that follows finds the free space at 84 and has to round up.
    auto* odd = static_cast<uint8_t*>(mem_pool_ncalloc(pool.get(), 3));
    auto* next = static_cast<uint8_t*>(mem_pool_ncalloc(pool.get(), 1));
    EXPECT_EQ(next, odd + 3);
    void* aligned = mem_palloc(pool.get(), 8);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 8, 0u);
    void* big = mem_pool_align(pool.get(), 32);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(big) % 16, 0u);
    // Freeing it succeeds, which shows that mem_pool_align makes a large piece even for 32 bytes,
    // far below the limit.
    EXPECT_EQ(mem_pool_free(pool.get(), big), 0);
}

TEST(MemPool, CurrentLeavesTheFirstBlockWhenTheEighthBlockIsAppended)
{
    pool_ptr pool(mem_pool_create(1024));
    ASSERT_NE(pool, nullptr);
    ASSERT_NE(mem_palloc(pool.get(), 944), nullptr);
    // Each further piece of 944 bytes fills most of a new block.
    for (size_t blocks = 2; blocks <= 8; blocks++) {
        ASSERT_NE(mem_palloc(pool.get(), 944), nullptr);
        ASSERT_EQ(block_count(pool.get()), blocks);
        if (blocks < 8) {
            EXPECT_EQ(pool->current, &pool->d) << blocks << " blocks";
        }
    }
    // current moves on by one block, not to the newest. The eighth block is the seventh appended,
    // and the first block's failed count stands at 6 by then.
    EXPECT_EQ(pool->current, pool->d.next);
    EXPECT_EQ(pool->d.failed, 6);
}

TEST(MemPool, LargeNodesAreReusedAfterFree)
{
    pool_ptr pool(mem_pool_create(1024));
    ASSERT_NE(pool, nullptr);
    void* a = mem_palloc(pool.get(), 2000);
    ASSERT_EQ(mem_pool_free(pool.get(), a), 0);
    // Takes over the node that freeing a left empty, so the list stays at one node although the
    // new piece is larger.
    void* b = mem_palloc(pool.get(), 3000);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(large_count(pool.get()), 1u);

    // Beyond the first five nodes a free slot is not looked for.
    std::vector<void*> pieces;
    // No node is free at this point, so five new ones go in at the head and push the node of b to
    // sixth place.
    for (int i = 0; i < 5; i++) {
        pieces.push_back(mem_palloc(pool.get(), 2000));
    }
    EXPECT_EQ(large_count(pool.get()), 6u);
    EXPECT_EQ(mem_pool_free(pool.get(), b), 0); // the sixth node, counted from the head
    ASSERT_NE(mem_palloc(pool.get(), 2000), nullptr);
    EXPECT_EQ(large_count(pool.get()), 7u);
}

TEST(MemPool, ResetReleasesBlocksAndLargePiecesAndUnlinksThem)
{
    pool_ptr pool(mem_pool_create(1024));
    ASSERT_NE(pool, nullptr);
    // A 1024-byte block cannot hold two pieces of 600, so this makes a chain of twenty blocks; the
    // 5000-byte pieces are over the limit and fill the large list.
    for (int i = 0; i < 20; i++) {
        ASSERT_NE(mem_palloc(pool.get(), 600), nullptr);
        ASSERT_NE(mem_palloc(pool.get(), 5000), nullptr);
    }
    uint8_t* last = pool->d.last;
    uint8_t failed = pool->d.failed;
    mem_pool_reset(pool.get());
    EXPECT_EQ(pool->d.next, nullptr);
    EXPECT_EQ(pool->large, nullptr);
    EXPECT_EQ(pool->current, &pool->d);
    // Reset does not rewind the first block: space once cut from it is not served again, and its
    // failed count stays. Pieces handed out after a reset come from what is left there or from new
    // blocks.
    EXPECT_EQ(pool->d.last, last);
    EXPECT_EQ(pool->d.failed, failed);

    // The reset pool keeps serving pieces; destroying it frees only live blocks.
    for (int i = 0; i < 20; i++) {
        auto* p = static_cast<uint8_t*>(mem_palloc(pool.get(), 600));
        ASSERT_NE(p, nullptr);
        std::memset(p, 0x5A, 600);
    }
    // The second call meets a pool with nothing left to release.
    mem_pool_reset(pool.get());
    mem_pool_reset(pool.get());
}

TEST(MemPool, NegativeLengthsAreRefused)
{
    pool_ptr pool(mem_pool_create(1024));
    ASSERT_NE(pool, nullptr);
    uint8_t* last = pool->d.last;
    char src[4] = "abc";
    EXPECT_EQ(mem_pool_ncalloc(pool.get(), -1), nullptr);
    EXPECT_EQ(mem_pool_calloc(pool.get(), -1), nullptr);
    EXPECT_EQ(mem_pool_align(pool.get(), -1), nullptr);
    // The source is a valid string, so the length alone is the reason for the refusal.
    EXPECT_EQ(mem_pool_strndup(pool.get(), -1, src), nullptr);
    // The smallest int, written as a difference because 2147483648 does not fit an int.
    EXPECT_EQ(mem_pool_calloc(pool.get(), -2147483647 - 1), nullptr);
    // Refusal comes before any space is cut or any block or large piece is added.
    EXPECT_EQ(pool->d.last, last);
    EXPECT_EQ(pool->large, nullptr);
    EXPECT_EQ(pool->d.next, nullptr);
}

TEST(MemPool, NullPoolGivesNull)
{
    EXPECT_EQ(mem_palloc(nullptr, 1), nullptr);
    EXPECT_EQ(mem_pool_ncalloc(nullptr, 1), nullptr);
    EXPECT_EQ(mem_pool_calloc(nullptr, 1), nullptr);
    EXPECT_EQ(mem_pool_align(nullptr, 1), nullptr);
    // The calls that return a pointer give null, the one with a status gives -1, and reset and
    // destroy do nothing.
    EXPECT_EQ(mem_pool_free(nullptr, "x"), -1);
    EXPECT_EQ(mem_pool_strdup(nullptr, "x"), nullptr);
    EXPECT_EQ(mem_pool_strndup(nullptr, 1, "x"), nullptr);
    EXPECT_EQ(mem_pool_pstrdup(nullptr, "%d", 1), nullptr);
    mem_pool_reset(nullptr);
    mem_pool_destroy(nullptr);
}

TEST(MemPool, CallocZeroFillsSmallAndLargePieces)
{
    pool_ptr pool(mem_pool_create(1024));
    ASSERT_NE(pool, nullptr);
    // Dirty the first block, then let calloc cut from the space behind it.
    std::memset(pool->d.last, 0xFF, static_cast<size_t>(pool->d.end - pool->d.last));
    // 1 and 100 are cut from the dirtied first block; 944 no longer fits behind them and opens a
    // second one; 945 and 4096 are large pieces. Each way of getting memory has to clear it.
    for (int n : {1, 100, 944, 945, 4096}) {
        auto* p = static_cast<uint8_t*>(mem_pool_calloc(pool.get(), n));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::vector<uint8_t>(p, p + n), std::vector<uint8_t>(static_cast<size_t>(n), 0)) << n;
    }
}

TEST(MemPool, StringCopies)
{
    pool_ptr pool(mem_pool_create(1024));
    ASSERT_NE(pool, nullptr);
    const char unterminated[3] = {'a', 'b', 'c'};
    // The source has no NUL, so the copy must go by the given length and add its own; comparing
    // four bytes includes that NUL.
    char* s = mem_pool_strndup(pool.get(), 3, unterminated);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::memcmp(s, "abc", 4), 0);

    EXPECT_STREQ(mem_pool_strdup(pool.get(), "terminal"), "terminal");
    EXPECT_STREQ(mem_pool_strdup(pool.get(), ""), "");
    EXPECT_EQ(mem_pool_strdup(pool.get(), nullptr), nullptr);
    EXPECT_EQ(mem_pool_strndup(pool.get(), 3, nullptr), nullptr);

    char* f = mem_pool_pstrdup(pool.get(), "%d-%s", 7, "x");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(std::memcmp(f, "7-x", 4), 0);

    // A text longer than the small-piece limit is still complete.
    std::string longer(3000, 'q');
    char* l = mem_pool_pstrdup(pool.get(), "<%s>", longer.c_str());
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(std::string(l), "<" + longer + ">");
    // 3002 characters and the NUL are over the limit of 944, so the text is a large piece and can
    // be freed on its own.
    EXPECT_EQ(mem_pool_free(pool.get(), l), 0);
}

// Storage with a lock function over a std::mutex that can be made to fail.
class Storage : public testing::Test {
protected:
    // Follows the contract of the storage's lock function: a positive on takes the lock, anything
    // else gives it back, and a result other than 0 means it was not taken. A forced failure
    // returns before locking and counting, so no unlock is owed for it.
    static int lock_cb(mem_pool_storage_conf_t* conf, int on)
    {
        auto* self = static_cast<Storage*>(conf->ctx);
        if (on > 0) {
            if (self->lock_result != 0) {
                return self->lock_result;
            }
            self->mutex.lock();
            self->locked++;
        } else {
            self->mutex.unlock();
            self->unlocked++;
        }
        return 0;
    }

    void SetUp() override
    {
        conf.lock = lock_cb;
        conf.count = 10;
        // The way back from the static lock_cb to the fixture.
        conf.ctx = this;
        ASSERT_EQ(mem_pool_storage_create(&conf), 0);
    }

    void TearDown() override
    {
        // Destroying takes the lock too, so a failure still armed by the test would make it return
        // -1 and leave the storage behind.
        lock_result = 0;
        if (conf.storage != nullptr) {
            EXPECT_EQ(mem_pool_storage_destroy(&conf), 0);
        }
        // Differs when some path of the storage returned with the lock held or gave it back
        // without having it.
        EXPECT_EQ(locked, unlocked);
    }

    // Pools that are handed out stay in this list, so the count does not change with use. The walk
    // takes no lock, which is fine as these tests use a single thread.
    size_t pool_count() const
    {
        size_t n = 0;
        for (mem_pool_t* p = conf.storage->pools; p != nullptr; p = p->storage_next) {
            n++;
        }
        return n;
    }

    // Compares addresses only, so it can also be asked about a pool that the storage did not make.
    bool owned(const mem_pool_t* pool) const
    {
        for (mem_pool_t* p = conf.storage->pools; p != nullptr; p = p->storage_next) {
            if (p == pool) {
                return true;
            }
        }
        return false;
    }

    mem_pool_storage_conf_t conf{};
    std::mutex mutex;
    int lock_result = 0;
    int locked = 0;
    int unlocked = 0;
};

TEST_F(Storage, CreatesTenPoolsOf1024Bytes)
{
    ASSERT_EQ(pool_count(), 10u);
    for (mem_pool_t* p = conf.storage->pools; p != nullptr; p = p->storage_next) {
        EXPECT_EQ(p->flags, MEM_POOL_FLAG_STORAGE);
        EXPECT_EQ(p->max, 944u);
        EXPECT_EQ(p->d.end - reinterpret_cast<uint8_t*>(p), 1024);
    }
    // The storage remembers the address of its configuration, so conf must stay where it is while
    // the storage lives.
    EXPECT_EQ(conf.storage->conf, &conf);
}

struct get_case {
    size_t size;
    bool from_storage;
};

class StoragePath : public Storage, public testing::WithParamInterface<get_case> {};

TEST_P(StoragePath, StoragePoolOnlyWithinItsLimit)
{
    const get_case& c = GetParam();
    // The later rounds show that a release leaves the storage able to serve again, with pools that
    // have been through use before.
    for (int round = 0; round < 3; round++) {
        mem_pool_t* pool = mem_pool_storage_get(&conf, c.size);
        ASSERT_NE(pool, nullptr);
        EXPECT_EQ(owned(pool), c.from_storage);
        // The STORAGE flag tells the two kinds apart at release: a pool with it goes back to the
        // list, one without it was made for this caller alone.
        EXPECT_EQ(pool->flags, c.from_storage ? MEM_POOL_FLAG_STORAGE | MEM_POOL_FLAG_IN_USE
                                              : MEM_POOL_FLAG_IN_USE);
        if (!c.from_storage) {
            // A pool from outside has exactly the asked size, header included, so one of 945 bytes
            // serves pieces of up to 865 from its block.
            EXPECT_EQ(pool->d.end - reinterpret_cast<uint8_t*>(pool), static_cast<ptrdiff_t>(c.size));
        }
        ASSERT_NE(mem_palloc(pool, 500), nullptr);
        // 5000 bytes make a large piece in each of these pools, so the release has something to
        // clean up besides the blocks.
        ASSERT_NE(mem_palloc(pool, 5000), nullptr);
        EXPECT_EQ(mem_pool_storage_rel(&conf, pool), 0);
        // Only a storage pool may be read after its release; the pointer to any other is no longer
        // the caller's to use.
        if (c.from_storage) {
            EXPECT_EQ(pool->flags, MEM_POOL_FLAG_STORAGE);
            EXPECT_EQ(pool->large, nullptr);
            EXPECT_EQ(pool->d.next, nullptr);
        }
    }
    EXPECT_EQ(pool_count(), 10u);
}

// 944 is the limit of a 1024-byte storage pool. From 945 on the storage is passed over even though
// all its pools are free.
INSTANTIATE_TEST_SUITE_P(Sizes, StoragePath,
                         testing::Values(get_case{0, true}, get_case{900, true}, get_case{944, true},
                                         get_case{945, false}, get_case{1024, false},
                                         get_case{4096, false}));

TEST_F(Storage, ReleasedStoragePoolIsHandedOutAgain)
{
    mem_pool_t* a = mem_pool_storage_get(&conf, 900);
    mem_pool_t* b = mem_pool_storage_get(&conf, 900);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(mem_pool_storage_rel(&conf, a), 0);
    // b is still held, so the storage has to skip it and find the pool that was given back.
    EXPECT_EQ(mem_pool_storage_get(&conf, 900), a);
    EXPECT_EQ(mem_pool_storage_rel(&conf, a), 0);
    EXPECT_EQ(mem_pool_storage_rel(&conf, b), 0);
}

TEST_F(Storage, ExhaustedStorageCreatesPoolsOfTheAskedSize)
{
    std::vector<mem_pool_t*> held;
    for (int i = 0; i < 10; i++) {
        held.push_back(mem_pool_storage_get(&conf, 900));
        ASSERT_TRUE(owned(held.back()));
    }
    mem_pool_t* extra = mem_pool_storage_get(&conf, 900);
    ASSERT_NE(extra, nullptr);
    EXPECT_FALSE(owned(extra));
    // The asked size again includes the header: of these 900 bytes, 820 are left for pieces.
    EXPECT_EQ(extra->d.end - reinterpret_cast<uint8_t*>(extra), 900);
    // Too small to hold a pool header: refused instead of overrun.
    EXPECT_EQ(mem_pool_storage_get(&conf, 10), nullptr);
    EXPECT_EQ(mem_pool_storage_rel(&conf, extra), 0);
    for (mem_pool_t* p : held) {
        EXPECT_EQ(mem_pool_storage_rel(&conf, p), 0);
    }
}

TEST_F(Storage, FailingLockGivesNullOrMinusOne)
{
    // 1024 is over the storage limit, so this pool does not belong to the storage; its release
    // needs the lock all the same.
    mem_pool_t* held = mem_pool_storage_get(&conf, 1024);
    ASSERT_NE(held, nullptr);
    lock_result = -5;
    testing::internal::CaptureStdout();
    EXPECT_EQ(mem_pool_storage_get(&conf, 900), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    // rfind from position 0 finds the text only at the very start, so this tests for a prefix.
    EXPECT_EQ(out.rfind("mem_pool_storage_get ", 0), 0u) << out;
    EXPECT_NE(out.find(" lock ret-->>-5\n"), std::string::npos) << out;
    EXPECT_EQ(mem_pool_storage_rel(&conf, held), -1);
    EXPECT_EQ(mem_pool_storage_destroy(&conf), -1);
    lock_result = 0;
    // A release that failed on the lock leaves the pool with the caller, who can release it again
    // once the lock works.
    EXPECT_EQ(mem_pool_storage_rel(&conf, held), 0);
}

TEST_F(Storage, CreateRefusesBadConfigurations)
{
    EXPECT_EQ(mem_pool_storage_create(nullptr), -1);
    EXPECT_EQ(mem_pool_storage_create(&conf), -1); // already has a storage
    mem_pool_storage_conf_t no_lock{};
    no_lock.count = 10;
    EXPECT_EQ(mem_pool_storage_create(&no_lock), -1);
    // A refused create leaves the configuration without a storage.
    EXPECT_EQ(no_lock.storage, nullptr);
}

TEST_F(Storage, CallsWithoutStorage)
{
    mem_pool_t* outside = mem_pool_storage_get(&conf, 2048);
    ASSERT_NE(outside, nullptr);
    ASSERT_EQ(mem_pool_storage_destroy(&conf), 0);
    EXPECT_EQ(conf.storage, nullptr);
    // Destroy clears conf.storage, so a second call finds nothing and fails instead of freeing
    // twice.
    EXPECT_EQ(mem_pool_storage_destroy(&conf), -1);
    // Refused without a storage, so the pool still belongs to the caller, who destroys it directly
    // further down.
    EXPECT_EQ(mem_pool_storage_rel(&conf, outside), -1);

    testing::internal::CaptureStdout();
    EXPECT_EQ(mem_pool_storage_get(&conf, 900), nullptr);
    EXPECT_EQ(mem_pool_storage_get(nullptr, 900), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    char expected[128];
    std::snprintf(expected, sizeof expected, "ctx[%p] or ctx->data1 is null\n", static_cast<void*>(&conf));
    // The call with conf came first, so its line must open the output; the one for the null
    // configuration follows. "(nil)" is how glibc prints a null pointer with %p.
    EXPECT_EQ(out.rfind(expected, 0), 0u) << out;
    EXPECT_NE(out.find("ctx[(nil)] or ctx->data1 is null\n"), std::string::npos) << out;

    // A pool handed out that the storage did not own outlives it.
    ASSERT_NE(mem_palloc(outside, 100), nullptr);
    mem_pool_destroy(outside);

    // The configuration can take a new storage.
    EXPECT_EQ(mem_pool_storage_create(&conf), 0);
}

} // namespace
