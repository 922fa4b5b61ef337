#include "libtavro.h"

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

#include "tavro_export.h"
#include "tavro_handle.h"

// The client's records are an ABI: clients and the test program are built
// against these sizes and offsets.
static_assert(offsetof(tavro_ctx_t, log_cb) == 0, "tavro_ctx_s layout");
static_assert(offsetof(tavro_ctx_t, log_dump_cb) == 8, "tavro_ctx_s layout");
static_assert(offsetof(tavro_ctx_t, reserved) == 16, "tavro_ctx_s layout");
static_assert(offsetof(tavro_ctx_t, level) == 24, "tavro_ctx_s layout");
static_assert(offsetof(tavro_ctx_t, data1) == 32, "tavro_ctx_s layout");
static_assert(sizeof(tavro_ctx_t) == 40, "tavro_ctx_s layout");
static_assert(offsetof(tavro_device_ctx_t, id) == 0, "tavro_device_ctx_s layout");
static_assert(offsetof(tavro_device_ctx_t, remove_cb) == 256, "tavro_device_ctx_s layout");
static_assert(offsetof(tavro_device_ctx_t, data1) == 264, "tavro_device_ctx_s layout");
static_assert(offsetof(tavro_device_ctx_t, ctx) == 272, "tavro_device_ctx_s layout");
static_assert(offsetof(tavro_device_ctx_t, user_data) == 280, "tavro_device_ctx_s layout");
static_assert(sizeof(tavro_device_ctx_t) == 288, "tavro_device_ctx_s layout");
static_assert(offsetof(tavro_interface_t, tavro_version) == 32, "tavro_interface_s layout");
static_assert(offsetof(tavro_interface_t, tavro_device_request_cancel) == 32 + 19 * 8,
              "tavro_interface_s layout");
static_assert(sizeof(tavro_interface_t) == 24 * 8, "tavro_interface_s layout");

// Lock function of the pool storage: every request pool of the context is
// taken and returned under the context's mutex.
static int mem_lock(mem_pool_storage_conf_t* conf, int on)
{
    auto* h = static_cast<tavro_handle_t*>(conf->ctx);
    if (on > 0) {
        uv_mutex_lock(&h->mutex);
    } else {
        uv_mutex_unlock(&h->mutex);
    }
    return 0;
}

TAVRO_EXPORT int tavro_init(tavro_ctx_t* ctx)
{
    if (ctx == nullptr) {
        return TAVRO_ERR_NULL;
    }
    if (ctx->data1 != nullptr) {
        printf("exists init\n");
        return TAVRO_ERR_EXISTS;
    }
    auto* h = static_cast<tavro_handle_t*>(calloc(1, sizeof(tavro_handle_t)));
    if (h == nullptr) {
        printf("malloc error,size-->>%zd\n", (ssize_t)sizeof(tavro_handle_t));
        return TAVRO_ERR_NO_MEM;
    }
    h->ctx = ctx;
    // A context whose lock or storage is missing would fail later in ways
    // that no caller can trace back: undo and report it here.
    if (uv_rwlock_init(&h->lock) != 0) {
        free(h);
        return TAVRO_ERR_NO_MEM;
    }
    if (uv_mutex_init(&h->mutex) != 0) {
        uv_rwlock_destroy(&h->lock);
        free(h);
        return TAVRO_ERR_NO_MEM;
    }
    h->storage.lock = mem_lock;
    h->storage.count = TAVRO_STORAGE_POOLS;
    h->storage.ctx = h;
    if (mem_pool_storage_create(&h->storage) != 0) {
        uv_mutex_destroy(&h->mutex);
        uv_rwlock_destroy(&h->lock);
        free(h);
        return TAVRO_ERR_NO_MEM;
    }
    h->engine = nullptr;
    ctx->data1 = h;
    return TAVRO_OK;
}

TAVRO_EXPORT int tavro_free(tavro_ctx_t* ctx)
{
    if (ctx == nullptr) {
        return TAVRO_ERR_NULL;
    }
    auto* h = static_cast<tavro_handle_t*>(ctx->data1);
    if (h == nullptr) {
        return TAVRO_OK;
    }
    // Stopping the engine joins or waits for the thread this runs on.
    if (tavro_callbacks_inside()) {
        printf("tavro_free inside a callback of the library\n");
        return TAVRO_ERR_OTHER;
    }
    // The engine goes first: stopping it may still take the context lock
    // (a link drop in progress), log through the context and hand pools
    // back to the storage.
    if (h->engine != nullptr) {
        h->engine->destroy(&h->engine);
        h->engine = nullptr;
    }
    // Waits until no request function holds the lock for reading.
    uv_rwlock_wrlock(&h->lock);
    uv_rwlock_wrunlock(&h->lock);
    uv_rwlock_destroy(&h->lock);
    mem_pool_storage_destroy(&h->storage);
    uv_mutex_destroy(&h->mutex);
    free(h);
    ctx->data1 = nullptr;
    return TAVRO_OK;
}

TAVRO_EXPORT int tavro_level(tavro_ctx_t* ctx, int level)
{
    if (ctx == nullptr || ctx->data1 == nullptr) {
        return TAVRO_ERR_NULL;
    }
    static_cast<tavro_handle_t*>(ctx->data1)->level = level;
    return TAVRO_OK;
}

TAVRO_EXPORT int tavro_version(char* buf)
{
    if (buf == nullptr) {
        return TAVRO_ERR_ARG;
    }
    snprintf(buf, TAVRO_VERSION_SIZE, "%d.%d.%d", TAVRO_VERSION_MAJOR, TAVRO_VERSION_MINOR,
             TAVRO_VERSION_PATCH);
    return TAVRO_OK;
}
