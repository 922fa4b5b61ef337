/*
 * Keeps the last resource list a terminal reported and uses it to decide whether a byte field must
 * travel in full or as a short id. tavro_resource_reset swaps a fresh private copy into the
 * device, while the key and exists lookups read that copy; they share device->resource under
 * resource_lock. on_tavro_resouce_reset reaches the list through the device's exists slot. The
 * cache must be initialised before the other cache calls and freed after the last of them.
 */
#include "tavro_resource.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "md5.h"
#include "tavro_log.h"

namespace {

// Holds a device's cache mutex for one scope.
class cache_lock {
public:
    explicit cache_lock(tavro_device_t* device) : mutex_(&device->resource_lock)
    {
        uv_mutex_lock(mutex_);
    }
    ~cache_lock() { uv_mutex_unlock(mutex_); }
    cache_lock(const cache_lock&) = delete;
    cache_lock& operator=(const cache_lock&) = delete;

private:
    uv_mutex_t* mutex_;
};

// The null allocator has to match the one used by the unpack in tavro_resource_reset, because
// protobuf-c frees each part with the allocator it is given.
void release_copy(Wym__Response__DeviceResource* copy)
{
    if (copy != nullptr) {
        wym__response__device_resource__free_unpacked(copy, nullptr);
    }
}

// Writes the resource id of len bytes into a new 17-byte block of pool.
char* content_id(tavro_mem_pool_t* pool, const uint8_t* data, int len)
{
    auto* id = static_cast<char*>(pool->calloc(pool, TAVRO_RESOURCE_ID_LEN + 1));
    if (id == nullptr) {
        printf("malloc error ,size-->%zd\n", static_cast<size_t>(TAVRO_RESOURCE_ID_LEN + 1));
        return nullptr;
    }
    // MD5 yields 16 bytes, of which 16 / 2 = 8 are passed on to become 16 digits; the 17th byte of
    // the block is for the NUL.
    uint8_t digest[16];
    md5_csum(data, len, digest);
    size_t size = TAVRO_RESOURCE_ID_LEN + 1;
    md5_bin2hex(digest, TAVRO_RESOURCE_ID_LEN / 2, id, &size);
    return id;
}

} // namespace

int tavro_resource_cache_init(tavro_device_t* device)
{
    // The null start lets the first reset, or a free with no reset before it, find nothing to
    // release.
    device->resource = nullptr;
    return uv_mutex_init(&device->resource_lock);
}

void tavro_resource_cache_free(tavro_device_t* device)
{
    release_copy(device->resource);
    device->resource = nullptr;
    uv_mutex_destroy(&device->resource_lock);
}

int tavro_resource_reset(tavro_device_t* device, const Wym__Response__DeviceResource* res)
{
    if (device == nullptr) {
        return TAVRO_ERR_ARG;
    }
    // reply_resource gives null for an answer without a list, so this is an ordinary outcome and
    // must not discard what is known.
    if (res == nullptr) {
        TAVRO_LOG(device->ctx, TAVRO_LOG_ERROR, "res is null\n");
        return TAVRO_OK;
    }
    // The answer lives in a request's pool and goes with it: the cache keeps
    // its own copy, made by packing and decoding with the default allocator.
    size_t size = wym__response__device_resource__get_packed_size(res);
    // A message with no fields set packs to 0 bytes; the extra byte avoids calloc(0), whose null
    // result would look like a lack of memory.
    auto* buf = static_cast<uint8_t*>(calloc(size + 1, 1));
    if (buf == nullptr) {
        TAVRO_LOG(device->ctx, TAVRO_LOG_ERROR, "malloc error,size-->>%d\n",
                  static_cast<int>(size));
        return TAVRO_ERR_NO_MEM;
    }
    size_t packed = wym__response__device_resource__pack(res, buf);
    Wym__Response__DeviceResource* copy =
        wym__response__device_resource__unpack(nullptr, packed, buf);
    free(buf);

    Wym__Response__DeviceResource* old;
    {
        cache_lock lock(device);
        old = device->resource;
        device->resource = copy;
    }
    // Freed outside the lock to keep the locked part short. No reader can still hold the old list,
    // since key and exists finish with it before they unlock.
    release_copy(old);
    return TAVRO_OK;
}

char* tavro_resource_key(tavro_device_t* device, tavro_mem_pool_t* pool)
{
    if (device == nullptr || pool == nullptr) {
        return nullptr;
    }
    cache_lock lock(device);
    const Wym__Response__DeviceResource* res = device->resource;
    if (res == nullptr || res->resource_key == nullptr) {
        return nullptr;
    }
    // Duplicated while the lock is held: after unlocking, a reset on another thread may free the
    // string.
    return pool->strdup(pool, res->resource_key);
}

int tavro_resource_exists(tavro_device_t* device, int resource_type, const char* resource_id)
{
    if (device == nullptr) {
        return TAVRO_ERR_ARG;
    }
    if (resource_id == nullptr) {
        TAVRO_LOG(device->ctx, TAVRO_LOG_ERROR, "resourec_id is null!\n");
        return TAVRO_ERR_ARG;
    }
    if (resource_id[0] == '\0') {
        TAVRO_LOG(device->ctx, TAVRO_LOG_ERROR, "resourec_id is empty!\n");
        return TAVRO_ERR_ARG;
    }
    cache_lock lock(device);
    const Wym__Response__DeviceResource* res = device->resource;
    if (res == nullptr) {
        return TAVRO_ERR_NO_RESOURCE;
    }
    for (size_t i = 0; i < res->n_items; i++) {
        const Wym__Response__ResourceItem* item = res->items[i];
        // Type and id must both match: an id listed under type 2 is not found when asked for under
        // type 3. The null checks come first because strcmp needs two real strings.
        if (item != nullptr && item->type == resource_type && item->resource_id != nullptr &&
            strcmp(item->resource_id, resource_id) == 0) {
            return TAVRO_OK;
        }
    }
    return TAVRO_ERR_NO_RESOURCE;
}

int on_tavro_resouce_reset(tavro_mem_pool_t* pool, tavro_device_t* device, int* kind,
                           int resource_type, const uint8_t* data, int len, size_t* out_len,
                           const uint8_t** out_data)
{
    switch (*kind) {
    case TAVRO_RESOURCE_DATA_FILE:
    case TAVRO_RESOURCE_DATA_ID:
    case TAVRO_RESOURCE_DATA_RAW:
        break;
    default:
        printf("unknown type [%d]\n", *kind);
        return TAVRO_ERR_OTHER;
    }
    // A negative length (a record field above INT32_MAX included) never
    // reaches the message: it would be read as a huge size.
    if (data == nullptr || len <= 0) {
        return TAVRO_ERR_ARG;
    }
    *out_len = static_cast<size_t>(len);
    *out_data = data;
    // Only file content can be swapped for an id; the other kinds, or a device without an exists
    // slot, send the bytes as they are.
    if (*kind != TAVRO_RESOURCE_DATA_FILE || device == nullptr || device->exists == nullptr) {
        return TAVRO_OK;
    }
    char* id = content_id(pool, data, len);
    if (id == nullptr) {
        return TAVRO_ERR_NO_MEM;
    }
    // With a 5000-byte file on the list, the output becomes 16 bytes of id with the kind changed.
    // Otherwise, also when exists reports an error, the 5000 bytes set above go out.
    if (device->exists(device, resource_type, id) == TAVRO_OK) {
        *out_len = TAVRO_RESOURCE_ID_LEN;
        *out_data = reinterpret_cast<const uint8_t*>(id);
        *kind = TAVRO_RESOURCE_DATA_ID;
    }
    return TAVRO_OK;
}
