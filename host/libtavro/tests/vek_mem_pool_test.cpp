/*
 * Checks a pool that hands out fixed-size blocks from one area and falls back to the heap when a
 * request is too long or the area is full. Four bytes in front of each returned pointer form a
 * head that tells where the block came from and whether an area block is in use. The tests read
 * these heads directly, so they see the pool's state without asking it. Free relies on the same
 * head, and the last test checks that it also verifies the block's position.
 */
#include "vek_mem_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Reads the head in front of a user pointer, lowest byte first: 55 AA 00 01 gives 0x0100AA55.
uint32_t head_of(const uint8_t* p)
{
    const uint8_t* h = p - VEK_MEM_POOL_HEAD_SIZE;
    return static_cast<uint32_t>(h[0]) | static_cast<uint32_t>(h[1]) << 8 | static_cast<uint32_t>(h[2]) << 16
           | static_cast<uint32_t>(h[3]) << 24;
}

bool in_area(const vek_mem_pool_t* pool, const uint8_t* p)
{
    return p >= pool->area && p < pool->area + static_cast<size_t>(pool->count) * pool->block_size;
}

class BlockPool : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(vek_mem_pool_create(16, 1024, &pool), 0); }
    void TearDown() override
    {
        EXPECT_EQ(vek_mem_pool_destroy(&pool), 0);
        EXPECT_EQ(pool, nullptr);
    }

    // Heads of all area blocks, read in place.
    std::vector<uint32_t> area_heads() const
    {
        std::vector<uint32_t> heads;
        for (int i = 0; i < pool->count; i++) {
            // The 4 skips the head, because head_of expects a user pointer and steps back itself.
            heads.push_back(head_of(pool->area + static_cast<size_t>(i) * pool->block_size + 4));
        }
        return heads;
    }

    vek_mem_pool_t* pool = nullptr;
};

TEST_F(BlockPool, LayoutOfSixteenBlocksOf1024Bytes)
{
    EXPECT_EQ(pool->count, 16);
    // 1024 bytes plus the 4-byte head make 1028, rounded up to the next multiple of 16.
    EXPECT_EQ(pool->block_size, 1040);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pool->area) % 16, 0u);
    EXPECT_EQ(area_heads(), std::vector<uint32_t>(16, VEK_MEM_POOL_HEAD_BLOCK));
}

// One request length and its expected source; area and head are not looked at when null is true.
// The limit is 1036, the 1040-byte block less its head, not the 1024 asked for at creation.
struct alloc_case {
    int len;
    bool null;
    bool area;
    uint32_t head;
};

class BlockPoolAlloc : public BlockPool, public testing::WithParamInterface<alloc_case> {};

TEST_P(BlockPoolAlloc, SourceFollowsLength)
{
    const alloc_case& c = GetParam();
    uint8_t* p = vek_mem_pool_alloc(pool, c.len);
    if (c.null) {
        EXPECT_EQ(p, nullptr);
        return;
    }
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(in_area(pool, p), c.area);
    EXPECT_EQ(head_of(p), c.head);
    if (!c.area) {
        // Heap blocks arrive zeroed. Area blocks are left out here because they keep their old
        // contents.
        EXPECT_EQ(std::vector<uint8_t>(p, p + c.len), std::vector<uint8_t>(static_cast<size_t>(c.len), 0));
    }
    // Writes the whole requested length; if the block were too small, this would damage the next
    // head, which the final area_heads check would show.
    std::memset(p, 0xEE, static_cast<size_t>(c.len));
    vek_mem_pool_free(pool, p);
    EXPECT_EQ(area_heads(), std::vector<uint32_t>(16, VEK_MEM_POOL_HEAD_BLOCK));
}

// An area block in use reads 0x0100AA55 (bit 0 of byte 3).
INSTANTIATE_TEST_SUITE_P(Lengths, BlockPoolAlloc,
                         testing::Values(alloc_case{-1, true, false, 0}, alloc_case{0, true, false, 0},
                                         alloc_case{1, false, true, 0x0100AA55u},
                                         alloc_case{1024, false, true, 0x0100AA55u},
                                         alloc_case{1036, false, true, 0x0100AA55u},
                                         alloc_case{1037, false, false, VEK_MEM_POOL_HEAD_LARGE},
                                         alloc_case{65536, false, false, VEK_MEM_POOL_HEAD_LARGE}));

TEST_F(BlockPool, SeventeenthRequestComesFromTheHeap)
{
    std::vector<uint8_t*> blocks;
    for (int i = 0; i < 16; i++) {
        blocks.push_back(vek_mem_pool_alloc(pool, 1000));
        ASSERT_TRUE(in_area(pool, blocks.back()));
        // Blocks are taken from the lowest free position up, so the i-th pointer is known exactly:
        // the second one is area + 1044.
        EXPECT_EQ(blocks.back(), pool->area + static_cast<size_t>(i) * 1040 + 4);
        std::memset(blocks.back(), 0x77, 1000);
    }
    uint8_t* extra = vek_mem_pool_alloc(pool, 1000);
    ASSERT_NE(extra, nullptr);
    EXPECT_FALSE(in_area(pool, extra));
    EXPECT_EQ(head_of(extra), VEK_MEM_POOL_HEAD_FULL);
    EXPECT_EQ(std::vector<uint8_t>(extra, extra + 1000), std::vector<uint8_t>(1000, 0));
    vek_mem_pool_free(pool, extra);
    // The area is left alone: all sixteen blocks stay in use.
    EXPECT_EQ(area_heads(), std::vector<uint32_t>(16, 0x0100AA55u));
    // Even a tiny request goes to the heap while the area is full; freeing the previous heap block
    // opened no place in it.
    uint8_t* again = vek_mem_pool_alloc(pool, 10);
    EXPECT_FALSE(in_area(pool, again));
    vek_mem_pool_free(pool, again);
    for (uint8_t* b : blocks) {
        vek_mem_pool_free(pool, b);
    }
    EXPECT_EQ(area_heads(), std::vector<uint32_t>(16, VEK_MEM_POOL_HEAD_BLOCK));
}

TEST_F(BlockPool, FreedBlockIsReusedWithItsContents)
{
    uint8_t* a = vek_mem_pool_alloc(pool, 100);
    uint8_t* b = vek_mem_pool_alloc(pool, 100);
    std::memcpy(a, "kept", 5);
    vek_mem_pool_free(pool, a);
    uint8_t* c = vek_mem_pool_alloc(pool, 100);
    // b still holds the second block, so the first free one is the block a just gave back.
    EXPECT_EQ(c, a);
    EXPECT_STREQ(reinterpret_cast<char*>(c), "kept");
    vek_mem_pool_free(pool, b);
    vek_mem_pool_free(pool, c);
}

TEST_F(BlockPool, NullArgumentsAreIgnored)
{
    EXPECT_EQ(vek_mem_pool_alloc(nullptr, 10), nullptr);
    vek_mem_pool_free(nullptr, pool->area + 4);
    vek_mem_pool_free(pool, nullptr);
    EXPECT_EQ(area_heads(), std::vector<uint32_t>(16, VEK_MEM_POOL_HEAD_BLOCK));
}

TEST(BlockPoolCreate, RefusesBadArguments)
{
    vek_mem_pool_t* pool = nullptr;
    EXPECT_EQ(vek_mem_pool_create(0, 1024, &pool), -1);
    EXPECT_EQ(vek_mem_pool_create(-1, 1024, &pool), -1);
    EXPECT_EQ(vek_mem_pool_create(16, -1, &pool), -1);
    EXPECT_EQ(vek_mem_pool_create(16, 1024, nullptr), -1);
    // Adding the head and rounding up would overflow an int, so the size must be refused.
    EXPECT_EQ(vek_mem_pool_create(16, 0x7fffffff, &pool), -1);
    EXPECT_EQ(pool, nullptr);
    // Unlike a repeated free of null, destroying a null pool is reported as an error.
    EXPECT_EQ(vek_mem_pool_destroy(&pool), -1);
    EXPECT_EQ(vek_mem_pool_destroy(nullptr), -1);
}

TEST(BlockPoolCreate, BlockSizeRounding)
{
    // Pairs of requested size and resulting block size. With the head, 12 becomes 16 and fits
    // exactly, while 13 becomes 17 and needs 32; likewise 1037 becomes 1041 and needs 1056.
    const int sizes[][2] = {{0, 16}, {1, 16}, {12, 16}, {13, 32}, {1021, 1040}, {1024, 1040}, {1037, 1056}};
    for (const auto& s : sizes) {
        vek_mem_pool_t* pool = nullptr;
        ASSERT_EQ(vek_mem_pool_create(2, s[0], &pool), 0);
        EXPECT_EQ(pool->block_size, s[1]) << s[0];
        // A block always holds the size asked for.
        EXPECT_GE(pool->block_size - VEK_MEM_POOL_HEAD_SIZE, s[0]);
        EXPECT_EQ(vek_mem_pool_destroy(&pool), 0);
    }
}

using BlockPoolDeathTest = BlockPool;

TEST_F(BlockPoolDeathTest, HeadOffABlockBoundaryAborts)
{
    uint8_t* p = vek_mem_pool_alloc(pool, 100);
    ASSERT_NE(p, nullptr);
    // Bytes inside the block that look like a block head.
    const uint8_t fake[4] = {0x55, 0xAA, 0x00, 0x01};
    // The copy sits at p + 8, so for the pointer p + 12 the four bytes in front read as a valid
    // in-use head. Only the check of the block boundary can reject it.
    std::memcpy(p + 8, fake, sizeof fake);
    EXPECT_DEATH(vek_mem_pool_free(pool, p + 12), "");
    // The death test ran the bad free in a child process, so here the block is still in use and
    // its real head intact.
    vek_mem_pool_free(pool, p);
}

} // namespace
