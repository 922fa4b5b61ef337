#ifndef TAVRO_MEM_POOL_H
#define TAVRO_MEM_POOL_H

/* Region pools and the pool storage.
 *
 * A region pool is a chain of equal-sized blocks from which small pieces are
 * cut by moving a pointer, plus a list of separately allocated large pieces;
 * everything is released at once by mem_pool_destroy or mem_pool_reset.
 * A pool is used by one thread at a time and has no lock.
 *
 * The pool storage keeps a set of 1024-byte pools for reuse and hands them
 * out under the lock function of its configuration, so pools may be taken
 * and returned from any thread. */

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "tavro_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Small pieces are limited to ngx_pagesize - 1 bytes. */
TAVRO_EXPORT extern int ngx_pagesize;

/* Flags of a pool. */
#define MEM_POOL_FLAG_STORAGE 0x01 /* owned by a pool storage */
#define MEM_POOL_FLAG_IN_USE 0x02  /* handed out by a pool storage */

/* Size of the pools that a storage creates. */
#define MEM_POOL_STORAGE_POOL_SIZE 1024

typedef struct mem_pool_block_s mem_pool_block_t;
typedef struct mem_pool_large_s mem_pool_large_t;
typedef struct mem_pool_s mem_pool_t;
typedef struct mem_pool_storage_s mem_pool_storage_t;
typedef struct mem_pool_storage_conf_s mem_pool_storage_conf_t;

/* Head of every block; the block's data follows it. */
struct mem_pool_block_s {
    uint8_t* last;          /* first free byte of the block */
    uint8_t* end;           /* end of the block */
    mem_pool_block_t* next; /* next block of the chain */
    uint8_t failed;         /* how often this block failed to serve a small piece */
};

/* One large piece, registered in the pool's list. */
struct mem_pool_large_s {
    mem_pool_large_t* next;
    void* alloc; /* the piece, or null after it was freed */
};

/* Pool header: the head of the pool's one allocation; the first block's data
 * follows it. Its first four fields are those of a block head. */
struct mem_pool_s {
    mem_pool_block_t d;        /* last, end, next, failed of the first block */
    uint8_t flags;             /* MEM_POOL_FLAG_* */
    size_t max;                /* small-piece limit */
    mem_pool_block_t* current; /* first block tried for small pieces */
    mem_pool_large_t* large;   /* list of large pieces */
    mem_pool_t* storage_next;  /* next pool of the same storage */
    void* log;                 /* passed to the allocation function; always null */
};

/* Smallest pool: the header and one piece (a large node) in the first block. */
#define MEM_POOL_MIN_SIZE ((int)(sizeof(mem_pool_t) + sizeof(mem_pool_large_t)))

/* Locks (on > 0) or unlocks the storage of conf; 0 on success. */
typedef int (*mem_pool_storage_lock_cb)(mem_pool_storage_conf_t* conf, int on);

/* Pool storage configuration, embedded in the storage's owner. */
struct mem_pool_storage_conf_s {
    mem_pool_storage_lock_cb lock;
    int count;                   /* number of pools created with the storage */
    mem_pool_storage_t* storage; /* the storage, null until created */
    void* ctx;                   /* the owner, for the lock function */
};

/* The storage: its configuration and the first of its pools, chained
 * through storage_next. */
struct mem_pool_storage_s {
    mem_pool_storage_conf_t* conf;
    mem_pool_t* pools;
};

/* One allocation of size bytes; null when size is below MEM_POOL_MIN_SIZE
 * or the allocation fails. */
TAVRO_EXPORT mem_pool_t* mem_pool_create(int size);
/* Frees every large piece, then every block including the pool. */
TAVRO_EXPORT void mem_pool_destroy(mem_pool_t* pool);
/* Frees every large piece and every block after the first. The first block
 * keeps its last and failed, so its used space is not regained. */
TAVRO_EXPORT void mem_pool_reset(mem_pool_t* pool);

/* A small piece aligned to 8 bytes, or a large piece when n > max. */
TAVRO_EXPORT void* mem_palloc(mem_pool_t* pool, size_t n);
/* The same without alignment; null for a negative n. */
TAVRO_EXPORT void* mem_pool_ncalloc(mem_pool_t* pool, int n);
/* mem_palloc, zero-filled; null for a negative n. */
TAVRO_EXPORT void* mem_pool_calloc(mem_pool_t* pool, int n);
/* Always a large piece, aligned as the system allocator aligns; null for a
 * negative n. */
TAVRO_EXPORT void* mem_pool_align(mem_pool_t* pool, int n);
/* Frees p when it is one of the pool's large pieces (0); -1 otherwise. */
TAVRO_EXPORT int mem_pool_free(mem_pool_t* pool, const void* p);

TAVRO_EXPORT char* mem_pool_strdup(mem_pool_t* pool, const char* s);
/* len bytes of src followed by a NUL; null for a negative len. */
TAVRO_EXPORT char* mem_pool_strndup(mem_pool_t* pool, int len, const void* src);
TAVRO_EXPORT char* mem_pool_pstrdup(mem_pool_t* pool, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
TAVRO_EXPORT char* mem_pool_pvstrdup(mem_pool_t* pool, const char* fmt, va_list args)
    __attribute__((format(printf, 2, 0)));
/* Does nothing; 0. */
TAVRO_EXPORT int mem_pool_resize(void);

TAVRO_EXPORT void* mem_alloc(size_t size, void* log);
TAVRO_EXPORT void* mem_calloc(size_t size, void* log);

/* Creates conf->count pools of 1024 bytes; -1 for a null configuration, one
 * that already has a storage or has no lock function, or no memory. */
TAVRO_EXPORT int mem_pool_storage_create(mem_pool_storage_conf_t* conf);
/* Destroys every storage pool and the storage; pools handed out that the
 * storage does not own are not touched. */
TAVRO_EXPORT int mem_pool_storage_destroy(mem_pool_storage_conf_t* conf);
/* An idle storage pool whose max is at least size, else a new pool of size
 * bytes; null on failure. */
TAVRO_EXPORT mem_pool_t* mem_pool_storage_get(mem_pool_storage_conf_t* conf, size_t size);
/* Resets a storage pool for reuse, destroys any other pool; 0, or -1. */
TAVRO_EXPORT int mem_pool_storage_rel(mem_pool_storage_conf_t* conf, mem_pool_t* pool);

#ifdef __cplusplus
}
#endif

#endif
