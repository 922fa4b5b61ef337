#ifndef TAVRO_VEK_MEM_POOL_H
#define TAVRO_VEK_MEM_POOL_H

/* Block pool: equal blocks of one aligned area for short-lived buffers of
 * about one kilobyte, with the heap as fallback when the area is full or a
 * request is larger than a block. Every buffer is preceded by a 4-byte head
 * (little-endian u32) that tells vek_mem_pool_free where it came from:
 *   0x0000AA55  block of the area (bit 0 of byte 3: in use)
 *   0x0100AA55  heap buffer, taken because the area was full
 *   0x0200AA55  heap buffer, taken because the request was larger than a block
 * Any thread may allocate and free. */

#include <stddef.h>
#include <stdint.h>
#include <uv.h>

#include "tavro_export.h"

#ifdef __cplusplus
extern "C" {
#endif

#define VEK_MEM_POOL_HEAD_SIZE 4
#define VEK_MEM_POOL_HEAD_BLOCK 0x0000AA55u
#define VEK_MEM_POOL_HEAD_FULL 0x0100AA55u
#define VEK_MEM_POOL_HEAD_LARGE 0x0200AA55u

typedef struct vek_mem_pool_s vek_mem_pool_t;

struct vek_mem_pool_s {
    uv_mutex_t mutex; /* guards the in-use bits */
    int count;        /* number of blocks */
    int block_size;   /* (requested size + 19) rounded down to 16: 1040 for 1024 */
    uint8_t* area;    /* count * block_size bytes aligned to 16 */
};

/* 0 with the pool in *out; -1 for a bad count or size or when memory is
 * short. A block offers block_size - 4 bytes. */
TAVRO_EXPORT int vek_mem_pool_create(int count, int size, vek_mem_pool_t** out);
/* A buffer of at least len bytes; null for a null pool, len <= 0 or no
 * memory. Blocks keep their old contents, heap buffers are zero-filled. */
TAVRO_EXPORT uint8_t* vek_mem_pool_alloc(vek_mem_pool_t* pool, int len);
/* Gives a buffer back; aborts on a pointer whose head lies inside the area
 * off a block boundary. */
TAVRO_EXPORT void vek_mem_pool_free(vek_mem_pool_t* pool, uint8_t* p);
/* Frees the pool and clears *pp; -1 when there is no pool. */
TAVRO_EXPORT int vek_mem_pool_destroy(vek_mem_pool_t** pp);
TAVRO_EXPORT void* aligned_alloc_wrapper(size_t align, size_t size);

#ifdef __cplusplus
}
#endif

#endif
