#include "mem_pool.h"

#include "rbtree.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Caps the size of small pieces; it is read when a pool is created, so a change affects only later
// pools.
int ngx_pagesize = 4096;

// The header fills 80 bytes, so a 1024-byte pool serves exactly 944 bytes of
// small pieces from its first block and max never exceeds the room there.
static_assert(sizeof(mem_pool_t) == 80, "pool header must fill 80 bytes");
static_assert(sizeof(mem_pool_t) % 8 == 0, "first block data must stay 8-aligned");

namespace {

constexpr uintptr_t kAlignment = 8;
// Large nodes looked at for a free slot before a new node is cut.
constexpr int kLargeSlots = 5;
// A block that failed more often than this is skipped from then on.
constexpr int kFailedLimit = 4;

// Rounds up to the next multiple of 8, so 0x1003 becomes 0x1008 and 0x1008 stays. The mask works
// only while kAlignment is a power of two.
uint8_t* align_ptr(uint8_t* p)
{
    return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + kAlignment - 1)
                                      & ~(kAlignment - 1));
}

// The header sits at the start of the first block, so the distance to that block's end is the size
// given to mem_pool_create.
size_t pool_size(const mem_pool_t* pool)
{
    return static_cast<size_t>(pool->d.end - reinterpret_cast<const uint8_t*>(pool));
}

// The large pieces by address, so that a free finds its piece without
// walking the list (a decoded answer frees every piece it took). The index
// lives behind the end of the pool's first block, outside the pool's
// room; its entries are allocated beside the pieces.
struct large_entry {
    rb_tree_node_t node; // keyed by the piece's address
    mem_pool_large_t* large;
};

size_t index_offset(size_t size)
{
    return (size + alignof(rb_tree_t) - 1) & ~(alignof(rb_tree_t) - 1);
}

rb_tree_t* large_index(mem_pool_t* pool)
{
    return reinterpret_cast<rb_tree_t*>(reinterpret_cast<uint8_t*>(pool) +
                                        index_offset(pool_size(pool)));
}

int address_cmp(const void* key, const void* node_key)
{
    auto a = reinterpret_cast<uintptr_t>(key);
    auto b = reinterpret_cast<uintptr_t>(node_key);
    return a < b ? -1 : (a > b ? 1 : 0);
}

void free_entry(rb_tree_node_t* node, void*)
{
    std::free(node);
}

// Adds a block as large as the first and takes the piece from it. A small request fits because
// this block's header is only a part of the pool header, whose full size was already subtracted
// for max.
void* alloc_block(mem_pool_t* pool, size_t n, bool align)
{
    size_t size = pool_size(pool);
    auto* m = static_cast<uint8_t*>(mem_alloc(size, pool->log));
    if (m == nullptr) {
        return nullptr;
    }
    auto* block = reinterpret_cast<mem_pool_block_t*>(m);
    block->end = m + size;
    block->next = nullptr;
    block->failed = 0;

    uint8_t* piece = m + sizeof(mem_pool_block_t);
    if (align) {
        piece = align_ptr(piece);
    }
    block->last = piece + n;

    mem_pool_block_t* p = pool->current;
    // Each block passed over counts one more failure, except the last in the chain. The counter is
    // compared before it is raised, so current moves on at a block's sixth failure. Skipped blocks
    // stay linked from the first one and are still freed with the pool.
    for (; p->next != nullptr; p = p->next) {
        if (p->failed++ > kFailedLimit) {
            pool->current = p->next;
        }
    }
    p->next = block;
    return piece;
}

void* alloc_small(mem_pool_t* pool, size_t n, bool align)
{
    for (mem_pool_block_t* p = pool->current; p != nullptr; p = p->next) {
        uint8_t* m = align ? align_ptr(p->last) : p->last;
        // Alignment can carry m past the end when the block size is not a multiple of 8. Without
        // the first test the negative distance would turn into a huge size_t and pass.
        if (m <= p->end && static_cast<size_t>(p->end - m) >= n) {
            p->last = m + n;
            return m;
        }
    }
    return alloc_block(pool, n, align);
}

// Registers an allocated large piece; frees it and gives null when no node
// can be had.
void* register_large(mem_pool_t* pool, void* piece)
{
    auto* entry = static_cast<large_entry*>(std::calloc(1, sizeof(large_entry)));
    if (entry == nullptr) {
        std::free(piece);
        return nullptr;
    }
    mem_pool_large_t* found = nullptr;
    int n = 0;
    for (mem_pool_large_t* l = pool->large; l != nullptr; l = l->next) {
        if (l->alloc == nullptr) {
            found = l;
            break;
        }
        if (++n >= kLargeSlots) {
            break;
        }
    }
    if (found == nullptr) {
        found = static_cast<mem_pool_large_t*>(alloc_small(pool, sizeof(mem_pool_large_t), true));
        if (found == nullptr) {
            std::free(entry);
            std::free(piece);
            return nullptr;
        }
        found->next = pool->large;
        pool->large = found;
    }
    found->alloc = piece;
    entry->large = found;
    rb_tree_insert(large_index(pool), piece, &entry->node);
    return piece;
}

void* alloc_large(mem_pool_t* pool, size_t n)
{
    void* piece = mem_alloc(n, pool->log);
    if (piece == nullptr) {
        return nullptr;
    }
    return register_large(pool, piece);
}

void free_large(mem_pool_t* pool)
{
    for (mem_pool_large_t* l = pool->large; l != nullptr; l = l->next) {
        std::free(l->alloc);
        l->alloc = nullptr;
    }
    pool->large = nullptr;
    rb_tree_t* index = large_index(pool);
    rb_tree_inorder(index, nullptr, free_entry);
    rb_tree_new(index, address_cmp);
}

// Frees the blocks after the first; they must not stay reachable from it.
void free_blocks(mem_pool_t* pool)
{
    mem_pool_block_t* p = pool->d.next;
    while (p != nullptr) {
        mem_pool_block_t* next = p->next;
        std::free(p);
        p = next;
    }
    pool->d.next = nullptr;
}

// The limit is inclusive: a request of exactly max bytes is still cut from a block.
void* alloc_piece(mem_pool_t* pool, size_t n, bool align)
{
    if (pool == nullptr) {
        return nullptr;
    }
    if (n > pool->max) {
        return alloc_large(pool, n);
    }
    return alloc_small(pool, n, align);
}

// Holds the storage lock for a scope. A non-zero rc means the lock was not obtained; users must
// check it, and the destructor then does not unlock.
struct storage_lock {
    explicit storage_lock(mem_pool_storage_conf_t* c) : conf(c), rc(c->lock(c, 1)) {}
    ~storage_lock()
    {
        if (rc == 0) {
            conf->lock(conf, 0);
        }
    }
    // A copy would release the same lock twice.
    storage_lock(const storage_lock&) = delete;
    storage_lock& operator=(const storage_lock&) = delete;

    mem_pool_storage_conf_t* conf;
    int rc;
};

bool storage_ready(const mem_pool_storage_conf_t* conf)
{
    return conf != nullptr && conf->storage != nullptr && conf->lock != nullptr;
}

} // namespace

mem_pool_t* mem_pool_create(int size)
{
    if (size < MEM_POOL_MIN_SIZE) {
        return nullptr;
    }
    auto* m = static_cast<uint8_t*>(
        mem_alloc(index_offset(static_cast<size_t>(size)) + sizeof(rb_tree_t), nullptr));
    if (m == nullptr) {
        return nullptr;
    }
    auto* pool = reinterpret_cast<mem_pool_t*>(m);
    pool->d.last = m + sizeof(mem_pool_t);
    pool->d.end = m + size;
    pool->d.next = nullptr;
    pool->d.failed = 0;
    pool->flags = 0;
    size_t room = static_cast<size_t>(size) - sizeof(mem_pool_t);
    size_t limit = static_cast<size_t>(ngx_pagesize - 1);
    pool->max = room < limit ? room : limit;
    pool->current = &pool->d;
    pool->large = nullptr;
    pool->storage_next = nullptr;
    pool->log = nullptr;
    rb_tree_new(large_index(pool), address_cmp);
    return pool;
}

void mem_pool_destroy(mem_pool_t* pool)
{
    if (pool == nullptr) {
        return;
    }
    free_large(pool);
    free_blocks(pool);
    std::free(pool);
}

void mem_pool_reset(mem_pool_t* pool)
{
    if (pool == nullptr) {
        return;
    }
    free_large(pool);
    free_blocks(pool);
    // current may point at a block that was just freed.
    pool->current = &pool->d;
}

void* mem_palloc(mem_pool_t* pool, size_t n)
{
    return alloc_piece(pool, n, true);
}

// Pieces are neither aligned nor zeroed, which suits the strings built below; mem_pool_calloc does
// both.
void* mem_pool_ncalloc(mem_pool_t* pool, int n)
{
    if (n < 0) {
        return nullptr;
    }
    return alloc_piece(pool, static_cast<size_t>(n), false);
}

void* mem_pool_calloc(mem_pool_t* pool, int n)
{
    if (n < 0) {
        return nullptr;
    }
    void* p = alloc_piece(pool, static_cast<size_t>(n), true);
    if (p != nullptr) {
        std::memset(p, 0, static_cast<size_t>(n));
    }
    return p;
}

// Goes to the large path whatever the size, so even a small piece from here can be given back
// singly with mem_pool_free.
void* mem_pool_align(mem_pool_t* pool, int n)
{
    if (pool == nullptr || n < 0) {
        return nullptr;
    }
    return alloc_large(pool, static_cast<size_t>(n));
}

int mem_pool_free(mem_pool_t* pool, const void* p)
{
    if (pool == nullptr || p == nullptr) {
        return -1;
    }
    rb_tree_t* index = large_index(pool);
    rb_tree_node_t* node = nullptr;
    if (rb_tree_find(index, p, &node) != RB_TREE_OK || node == nullptr) {
        return -1;
    }
    auto* entry = reinterpret_cast<large_entry*>(node);
    std::free(entry->large->alloc);
    entry->large->alloc = nullptr;
    rb_tree_remove(index, node);
    std::free(entry);
    return 0;
}

char* mem_pool_strdup(mem_pool_t* pool, const char* s)
{
    if (pool == nullptr || s == nullptr) {
        return nullptr;
    }
    size_t len = std::strlen(s);
    // Checked before the cast to int; INT_MAX itself is refused because the NUL needs one more
    // byte.
    if (len >= static_cast<size_t>(INT_MAX)) {
        return nullptr;
    }
    return mem_pool_strndup(pool, static_cast<int>(len), s);
}

// Copies exactly len bytes without stopping at a NUL, so src must have that many readable. For
// "hello" and 3 the result is "hel".
char* mem_pool_strndup(mem_pool_t* pool, int len, const void* src)
{
    if (pool == nullptr || src == nullptr || len < 0 || len == INT_MAX) {
        return nullptr;
    }
    auto* d = static_cast<char*>(mem_pool_ncalloc(pool, len + 1));
    if (d == nullptr) {
        return nullptr;
    }
    std::memcpy(d, src, static_cast<size_t>(len));
    d[len] = '\0';
    return d;
}

char* mem_pool_pstrdup(mem_pool_t* pool, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    char* s = mem_pool_pvstrdup(pool, fmt, args);
    va_end(args);
    return s;
}

char* mem_pool_pvstrdup(mem_pool_t* pool, const char* fmt, va_list args)
{
    if (pool == nullptr || fmt == nullptr) {
        return nullptr;
    }
    va_list again;
    // The measuring pass uses up args, so the writing pass needs its own copy.
    va_copy(again, args);
    int len = std::vsnprintf(nullptr, 0, fmt, args);
    char* s = nullptr;
    if (len >= 0 && len < INT_MAX) {
        s = static_cast<char*>(mem_pool_ncalloc(pool, len + 1));
        if (s != nullptr) {
            std::vsnprintf(s, static_cast<size_t>(len) + 1, fmt, again);
        }
    }
    va_end(again);
    return s;
}

int mem_pool_resize(void)
{
    return 0;
}

void* mem_alloc(size_t size, void* log)
{
    return std::malloc(size);
}

void* mem_calloc(size_t size, void* log)
{
    return std::calloc(1, size);
}

int mem_pool_storage_create(mem_pool_storage_conf_t* conf)
{
    if (conf == nullptr || conf->storage != nullptr || conf->lock == nullptr) {
        return -1;
    }
    auto* storage = static_cast<mem_pool_storage_t*>(mem_calloc(sizeof(mem_pool_storage_t), nullptr));
    if (storage == nullptr) {
        return -1;
    }
    storage->conf = conf;
    mem_pool_t** tail = &storage->pools;
    for (int i = 0; i < conf->count; i++) {
        mem_pool_t* pool = mem_pool_create(MEM_POOL_STORAGE_POOL_SIZE);
        if (pool == nullptr) {
            // A shortfall is not an error: the storage works with fewer pools, and
            // mem_pool_storage_get creates others on demand.
            break;
        }
        pool->flags |= MEM_POOL_FLAG_STORAGE;
        *tail = pool;
        tail = &pool->storage_next;
    }
    conf->storage = storage;
    return 0;
}

// Destroys the listed pools even if they are still lent out. Pools created on demand are not in
// the list and must be released before this, as mem_pool_storage_rel refuses them afterwards.
int mem_pool_storage_destroy(mem_pool_storage_conf_t* conf)
{
    if (!storage_ready(conf)) {
        return -1;
    }
    mem_pool_storage_t* storage = conf->storage;
    {
        storage_lock lock(conf);
        if (lock.rc != 0) {
            return -1;
        }
        mem_pool_t* pool = storage->pools;
        while (pool != nullptr) {
            mem_pool_t* next = pool->storage_next;
            mem_pool_destroy(pool);
            pool = next;
        }
        storage->pools = nullptr;
    }
    std::free(storage);
    conf->storage = nullptr;
    return 0;
}

mem_pool_t* mem_pool_storage_get(mem_pool_storage_conf_t* conf, size_t size)
{
    if (!storage_ready(conf)) {
        std::printf("ctx[%p] or ctx->data1 is null\n", static_cast<void*>(conf));
        return nullptr;
    }
    storage_lock lock(conf);
    if (lock.rc != 0) {
        std::printf("%s %d lock ret-->>%d\n", "mem_pool_storage_get", __LINE__, lock.rc);
        return nullptr;
    }
    // Lent pools stay in the list and are told apart by the in-use flag alone; the first free one
    // with a sufficient max wins.
    for (mem_pool_t* pool = conf->storage->pools; pool != nullptr; pool = pool->storage_next) {
        if ((pool->flags & MEM_POOL_FLAG_IN_USE) == 0 && pool->max >= size) {
            pool->flags |= MEM_POOL_FLAG_IN_USE;
            return pool;
        }
    }
    if (size > static_cast<size_t>(INT_MAX)) {
        return nullptr;
    }
    // This pool gets no storage flag, which is how mem_pool_storage_rel knows to destroy it
    // instead of keeping it.
    mem_pool_t* pool = mem_pool_create(static_cast<int>(size));
    if (pool != nullptr) {
        pool->flags |= MEM_POOL_FLAG_IN_USE;
    }
    return pool;
}

int mem_pool_storage_rel(mem_pool_storage_conf_t* conf, mem_pool_t* pool)
{
    if (!storage_ready(conf) || pool == nullptr) {
        return -1;
    }
    storage_lock lock(conf);
    if (lock.rc != 0) {
        return -1;
    }
    if ((pool->flags & MEM_POOL_FLAG_STORAGE) != 0) {
        mem_pool_reset(pool);
        pool->flags &= static_cast<uint8_t>(~MEM_POOL_FLAG_IN_USE);
    } else {
        mem_pool_destroy(pool);
    }
    return 0;
}
