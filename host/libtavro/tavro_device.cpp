// Engine selection, device enumeration, open and close.

#include "tavro_device.h"

#include <stdio.h>
#include <string.h>

#include "libtavro.h"
#include "tavro_engine_direct.h"
#include "tavro_engine_proxy.h"
#include "tavro_engine_usb.h"
#include "tavro_export.h"
#include "tavro_handle.h"
#include "tavro_log.h"
#include "tavro_share_mem.h"

// The engines built into the library, by type.
static const tavro_engine_desc_t* const engine_descs[] = {
    &tavro_engine_proxy,
    &tavro_engine_usb,
    &tavro_engine_direct,
};

tavro_engine_t* tavro_engine_get(tavro_handle_t* ctx, uint8_t type, const char* address)
{
    for (const tavro_engine_desc_t* desc : engine_descs) {
        if (desc->type == type) {
            tavro_engine_t* engine = nullptr;
            return desc->create(ctx, desc, address, &engine) == TAVRO_OK ? engine : nullptr;
        }
    }
    TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "unknown key [%x]\n", type);
    return nullptr;
}

static const char* engine_missing_text(uint8_t type)
{
    switch (type) {
    case TAVRO_ENGINE_USB:
        return "Not found [usb] engine\n";
    case TAVRO_ENGINE_DIRECT:
        return "Not found [direct] engine\n";
    default:
        return "Not found [proxy] engine\n";
    }
}

TAVRO_EXPORT int tavro_device_enum(tavro_ctx_t* ctx, char* buf, int size)
{
    if (ctx == nullptr || ctx->data1 == nullptr) {
        return TAVRO_ERR_NULL;
    }
    auto* h = static_cast<tavro_handle_t*>(ctx->data1);
    // Listing or replacing the engine waits for, or joins, the engine's
    // threads, one of which this may be.
    if (tavro_callbacks_inside()) {
        TAVRO_LOG(h, TAVRO_LOG_ERROR, "tavro_device_enum inside a callback of the library\n");
        return TAVRO_ERR_OTHER;
    }
    tavro_share_mem_t rec;
    memset(&rec, 0, sizeof(rec));
    uint8_t wanted = TAVRO_ENGINE_USB;
    const char* address = nullptr;
    if (tavro_share_mem_get(&rec) == 0) {
        TAVRO_LOG(h, TAVRO_LOG_INFO, "type -->%d pid -->%d pipe_address --->>[%s]\n", rec.type,
                  rec.pid, rec.pipe_address);
        if (rec.type == TAVRO_SHARE_MEM_DIRECT) {
            wanted = TAVRO_ENGINE_DIRECT;
        } else if (rec.type == TAVRO_SHARE_MEM_PROXY) {
            wanted = TAVRO_ENGINE_PROXY;
        } else {
            TAVRO_LOG(h, TAVRO_LOG_ERROR, "unknown type [%d]\n", rec.type);
            return 0;
        }
        address = rec.pipe_address;
    }
    if (h->engine == nullptr || h->engine->type != wanted) {
        // The old engine's open devices are dropped as by a lost link: each
        // client hears of it through remove_cb.
        if (h->engine != nullptr) {
            h->engine->destroy(&h->engine);
        }
        h->engine = tavro_engine_get(h, wanted, address);
    }
    if (h->engine == nullptr) {
        TAVRO_LOG(h, TAVRO_LOG_ERROR, "%s", engine_missing_text(wanted));
        return 0;
    }
    int capacity = size;
    int count = h->engine->enumerate(h->engine, buf, &capacity);
    return count < 0 ? 0 : count;
}

TAVRO_EXPORT int tavro_device_open(tavro_ctx_t* ctx, tavro_device_ctx_t* dev)
{
    if (ctx == nullptr || ctx->data1 == nullptr) {
        return TAVRO_ERR_NULL;
    }
    if (dev == nullptr) {
        return TAVRO_ERR_OTHER;
    }
    auto* h = static_cast<tavro_handle_t*>(ctx->data1);
    int ret = TAVRO_ERR_OTHER;
    tavro_log_hold();
    uv_rwlock_wrlock(&h->lock);
    tavro_engine_t* engine = h->engine;
    size_t prefix = engine != nullptr ? strlen(engine->name) + 1 : 0;
    // The id must reach past the engine's name and "@", and end inside its
    // field; the prefix itself is not compared.
    size_t id_len = strnlen(dev->id, sizeof(dev->id));
    if (dev->data1 == nullptr && engine != nullptr && id_len >= prefix &&
        id_len < sizeof(dev->id)) {
        tavro_device_t* device = nullptr;
        ret = engine->open(engine, dev->id + prefix, &device);
        if (ret == TAVRO_OK) {
            device->engine = engine;
            device->dev_ctx = dev;
            device->ctx = h;
            dev->ctx = h;
            tavro_device_ctx_bind(dev, device);
        }
    }
    uv_rwlock_wrunlock(&h->lock);
    tavro_log_release();
    if (ret == TAVRO_OK) {
        printf("dev->dev_ctx -->>%p\n", static_cast<void*>(dev));
    }
    return ret;
}

TAVRO_EXPORT int tavro_device_close(tavro_device_ctx_t* dev)
{
    tavro_device_t* device = nullptr;
    // data1 first: a closed context's ctx may be a freed one (tavro_free).
    if (dev != nullptr && tavro_device_ctx_peek(dev) != nullptr) {
        auto* h = static_cast<tavro_handle_t*>(dev->ctx);
        // Claimed under the write lock: a link drop that comes now finds the
        // device taken and leaves it to this close.
        uv_rwlock_wrlock(&h->lock);
        device = static_cast<tavro_device_t*>(dev->data1);
        tavro_device_ctx_unbind(dev);
        uv_rwlock_wrunlock(&h->lock);
    }
    if (device == nullptr) {
        printf("device [%p] or device data1 is null\n", static_cast<void*>(dev));
        return TAVRO_ERR_NULL;
    }
    // Ends the device's pending requests with -49 and returns once their
    // completions have run.
    device->close(&device);
    return TAVRO_OK;
}
