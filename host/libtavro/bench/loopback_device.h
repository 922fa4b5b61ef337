// A device for the benches, bound to a client's device context as an open
// device of its SDK context, that answers every request with one canned
// body before request() returns: the message is filed in a pending set and
// an answer frame with its id goes through the engines' dispatch, as a
// received frame would.
#ifndef TAVRO_BENCH_LOOPBACK_DEVICE_H
#define TAVRO_BENCH_LOOPBACK_DEVICE_H

#include <cstdio>
#include <cstring>
#include <vector>

#include "libtavro.h"
#include "tavro_engine.h"
#include "tavro_handle.h"
#include "tavro_request.h"
#include "tavro_resource.h"
#include "uv_lock.h"
#include "wym_codes.h"

struct LoopbackDevice {
    tavro_device_t base; // first: the core sees a tavro_device_t
    tavro_pending_t pending;
    uint64_t counter = 0;
    std::vector<uint8_t> frame; // header and answer body

    void answer_with(const std::vector<uint8_t>& body)
    {
        frame.assign(TAVRO_FRAME_HEADER_SIZE, 0);
        frame.insert(frame.end(), body.begin(), body.end());
    }

    static int on_request(tavro_device_t* device, tavro_msg_t* msg)
    {
        auto* self = reinterpret_cast<LoopbackDevice*>(device);
        int r = tavro_engine_check_request(device->ctx, msg);
        if (r != TAVRO_OK)
            return r;
        uint64_t id;
        {
            uv_mutex_guard hold(&self->pending.lock);
            id = self->counter++;
            if (tavro_pending_file_locked(&self->pending, msg, id) != RB_TREE_OK)
                return TAVRO_ERR_OTHER;
        }
        tavro_frame_header_t h = {};
        h.type = WYM_TYPE_RSP;
        h.svr_code = msg->cmd;
        h.req_id = id;
        h.body_len = (uint32_t)(self->frame.size() - TAVRO_FRAME_HEADER_SIZE);
        wym_header_put(self->frame.data(), &h);
        tavro_engine_dispatch(device->ctx, &self->pending, self->frame.data(),
                              (int)self->frame.size(), nullptr);
        return TAVRO_OK;
    }

    static int on_request_delete(tavro_device_t* device, int flags, uint64_t req_id)
    {
        auto* self = reinterpret_cast<LoopbackDevice*>(device);
        uv_mutex_guard hold(&self->pending.lock);
        tavro_msg_t* msg = tavro_pending_find_locked(&self->pending, req_id);
        if (msg != nullptr)
            tavro_pending_take_locked(&self->pending, msg, flags);
        return TAVRO_OK;
    }

    // Bound to dev as an open device of the context.
    bool open(tavro_ctx_t& ctx, tavro_device_ctx_t& dev)
    {
        std::memset(&base, 0, sizeof base);
        auto* handle = static_cast<tavro_handle_t*>(ctx.data1);
        if (tavro_pending_init(&pending, tavro_pending_cmp_id) != 0)
            return false;
        if (tavro_resource_cache_init(&base) != 0) {
            tavro_pending_destroy(&pending);
            return false;
        }
        base.ctx = handle;
        base.dev_ctx = &dev;
        std::snprintf(base.name, sizeof base.name, "loopback");
        base.request = on_request;
        base.request_delete = on_request_delete;
        base.reset = tavro_resource_reset;
        base.key = tavro_resource_key;
        base.exists = tavro_resource_exists;
        dev.ctx = handle;
        dev.data1 = &base;
        return true;
    }

    void close(tavro_device_ctx_t& dev)
    {
        dev.data1 = nullptr;
        tavro_resource_cache_free(&base);
        tavro_pending_destroy(&pending);
    }
};

// An SDK context with one device context bound to a loopback device.
struct LoopbackClient {
    tavro_ctx_t ctx{};
    tavro_device_ctx_t dev{};
    LoopbackDevice device;

    bool start()
    {
        if (tavro_init(&ctx) != TAVRO_OK) {
            std::fprintf(stderr, "tavro_init failed\n");
            return false;
        }
        if (!device.open(ctx, dev)) {
            std::fprintf(stderr, "loopback device failed\n");
            return false;
        }
        return true;
    }

    void stop()
    {
        device.close(dev);
        tavro_free(&ctx);
    }
};

#endif
