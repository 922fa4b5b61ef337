/*
 * Hands out buffers by scanning one preallocated area for the first free block and turns to the
 * heap when none fits. The caller gets the address just past a 4-byte head, and freeing steps back
 * to that head and combines its bytes with the address to choose between clearing the in-use bit
 * and calling free. The mutex covers the scan and the bit changes, while count and block size stay
 * fixed after creation and are read without it. Destruction releases the area, so blocks must no
 * longer be in use by then.
 */
#include "vek_mem_pool.h"

#include <sys/types.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "uv_lock.h"

namespace {

constexpr size_t kAreaAlignment = 16;
constexpr uint8_t kHeadByte0 = 0x55;
constexpr uint8_t kHeadByte1 = 0xAA;
constexpr uint8_t kInUse = 0x01;
// Same bit as kInUse: the head of such a heap buffer equals that of a block in use, so only the
// address tells them apart.
constexpr uint8_t kHeapFull = 0x01;
constexpr uint8_t kHeapLarge = 0x02;

void write_head(uint8_t* head, uint8_t state)
{
    head[0] = kHeadByte0;
    head[1] = kHeadByte1;
    head[2] = 0;
    head[3] = state;
}

bool is_head(const uint8_t* head)
{
    return head[0] == kHeadByte0 && head[1] == kHeadByte1;
}

uint8_t* heap_buffer(int len, uint8_t state)
{
    // The sum is made in size_t, so a len near INT_MAX does not overflow int.
    auto* head = static_cast<uint8_t*>(std::calloc(1, static_cast<size_t>(len) + VEK_MEM_POOL_HEAD_SIZE));
    if (head == nullptr) {
        return nullptr;
    }
    write_head(head, state);
    return head + VEK_MEM_POOL_HEAD_SIZE;
}

} // namespace

void* aligned_alloc_wrapper(size_t align, size_t size)
{
    return std::aligned_alloc(align, size);
}

int vek_mem_pool_create(int count, int size, vek_mem_pool_t** out)
{
    if (out == nullptr || count <= 0 || size < 0 || size > INT_MAX - 19) {
        return -1;
    }
    // Room for the head, rounded up to a multiple of 16: size 12 gives 16, size 13 gives 32. This
    // keeps every head 16-aligned and makes the area size a multiple of the alignment, as
    // aligned_alloc expects.
    int block_size = (size + 19) & ~15;
    auto* pool = static_cast<vek_mem_pool_t*>(std::calloc(1, sizeof(vek_mem_pool_t)));
    if (pool == nullptr) {
        std::printf("pool malloc failed,size-->%zd\n", static_cast<ssize_t>(sizeof(vek_mem_pool_t)));
        return -1;
    }
    size_t area_size = static_cast<size_t>(count) * static_cast<size_t>(block_size);
    pool->area = static_cast<uint8_t*>(aligned_alloc_wrapper(kAreaAlignment, area_size));
    if (pool->area == nullptr) {
        std::printf("aligned_alloc failed");
        std::free(pool);
        return -1;
    }
    if (uv_mutex_init(&pool->mutex) != 0) {
        std::free(pool->area);
        std::free(pool);
        return -1;
    }
    pool->count = count;
    pool->block_size = block_size;
    for (int i = 0; i < count; i++) {
        write_head(pool->area + static_cast<size_t>(i) * static_cast<size_t>(block_size), 0);
    }
    *out = pool;
    return 0;
}

uint8_t* vek_mem_pool_alloc(vek_mem_pool_t* pool, int len)
{
    if (pool == nullptr || len <= 0) {
        return nullptr;
    }
    // With blocks of 1040 bytes, 1036 still fits and 1037 goes to the heap.
    if (len > pool->block_size - VEK_MEM_POOL_HEAD_SIZE) {
        return heap_buffer(len, kHeapLarge);
    }
    {
        uv_mutex_guard lock(&pool->mutex);
        uint8_t* head = pool->area;
        for (int i = 0; i < pool->count; i++, head += pool->block_size) {
            if (is_head(head) && (head[3] & kInUse) == 0) {
                head[3] |= kInUse;
                return head + VEK_MEM_POOL_HEAD_SIZE;
            }
        }
    }
    // Reached with the mutex released, so the heap call does not hold up other threads.
    return heap_buffer(len, kHeapFull);
}

void vek_mem_pool_free(vek_mem_pool_t* pool, uint8_t* p)
{
    if (pool == nullptr || p == nullptr) {
        return;
    }
    uint8_t* head = p - VEK_MEM_POOL_HEAD_SIZE;
    auto at = reinterpret_cast<uintptr_t>(head);
    auto area = reinterpret_cast<uintptr_t>(pool->area);
    size_t area_size = static_cast<size_t>(pool->count) * static_cast<size_t>(pool->block_size);
    // The address is compared with the area's start before subtracting, as the unsigned difference
    // would wrap for a lower address.
    if (is_head(head) && (head[3] & kHeapLarge) == 0 && at >= area && at - area < area_size) {
        size_t offset = at - area;
        if (offset % static_cast<size_t>(pool->block_size) != 0
            || offset / static_cast<size_t>(pool->block_size) >= static_cast<size_t>(pool->count)) {
            // A head inside the area but off a block boundary: the pointer is corrupt.
            std::abort();
        }
        uv_mutex_guard lock(&pool->mutex);
        head[3] &= static_cast<uint8_t>(~kInUse);
        return;
    }
    // The heap allocation began at the head, so free must get head and not p.
    std::free(head);
}

int vek_mem_pool_destroy(vek_mem_pool_t** pp)
{
    if (pp == nullptr || *pp == nullptr) {
        return -1;
    }
    vek_mem_pool_t* pool = *pp;
    {
        uv_mutex_guard lock(&pool->mutex);
        std::free(pool->area);
        pool->area = nullptr;
    }
    uv_mutex_destroy(&pool->mutex);
    std::free(pool);
    *pp = nullptr;
    return 0;
}
