#ifndef TAVRO_TESTS_CORE_FIXTURE_H
#define TAVRO_TESTS_CORE_FIXTURE_H

// An initialised SDK context whose current engine is a fake "usb" engine,
// with one device context open on it.

#include <gtest/gtest.h>

#include <string.h>

#include "fake_engine.h"
#include "log_capture.h"

// Stands in for a task's completion handler: reports to finish_cb, then
// releases the message.
inline int on_test_async(tavro_msg_t* msg, int status)
{
    auto* base = static_cast<tavro_msg_base_t*>(msg->param);
    if (base != nullptr && base->finish_cb != nullptr) {
        base->finish_cb(base, status);
    }
    msg->pool->destroy(&msg->pool);
    return 0;
}

class CoreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        memset(&ctx, 0, sizeof(ctx));
        memset(&dev, 0, sizeof(dev));
        log.attach(&ctx);
        ASSERT_EQ(tavro_init(&ctx), TAVRO_OK);
        h = static_cast<tavro_handle_t*>(ctx.data1);
        engine = fake_engine_new(h, "usb", TAVRO_ENGINE_USB);
        engine->destroyed = &destroyed;
        h->engine = &engine->head;
        device = fake_device_attach(engine, &dev, h);
    }

    // Whatever is still pending ends with -49 when tavro_free drops the
    // engine's devices.
    void TearDown() override { EXPECT_EQ(tavro_free(&ctx), TAVRO_OK); }

    // The device pinned, as a task function hands it to a core.
    tavro_device_t* pinned()
    {
        tavro_device_t* d = tavro_device_pin(&dev);
        EXPECT_EQ(d, &device->head);
        return d;
    }

    // True when nobody holds the context lock (a close could take it now).
    bool lock_free()
    {
        if (uv_rwlock_trywrlock(&h->lock) != 0) {
            return false;
        }
        uv_rwlock_wrunlock(&h->lock);
        return true;
    }

    tavro_ctx_t ctx;
    tavro_device_ctx_t dev;
    LogCapture log;
    tavro_handle_t* h = nullptr;
    FakeEngine* engine = nullptr;
    FakeDevice* device = nullptr;
    std::atomic<int> destroyed{0};
};

#endif
