// Enumeration, open and close through the real USB engine on the virtual
// bus: the engine chosen without a record, kept, and replaced when a service
// is published; close ending a pending request before it returns.

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "libtavro.h"
#include "log_capture.h"
#include "tavro_engine.h"
#include "tavro_handle.h"
#include "tavro_share_mem.h"
#include "virtual_usb.h"
#include "wym_codes.h"

namespace {

// Uses the real USB engine over a virtual bus that holds one terminal. No engine is installed by
// hand: the first enumeration has to choose it.
class UsbDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A service already published on the machine would be chosen instead of USB, so the test
        // is skipped before anything is created and h stays null.
        tavro_share_mem_t existing;
        if (tavro_share_mem_get(&existing) == 0) {
            GTEST_SKIP() << "a service is published on this machine (pid " << existing.pid << ")";
        }
        term = &bus.add_terminal();
        log.attach(&ctx);
        ASSERT_EQ(tavro_init(&ctx), TAVRO_OK);
        h = static_cast<tavro_handle_t*>(ctx.data1);
        dev.remove_cb = on_remove;
        // Gives the static on_remove a way back to this test's counters.
        dev.user_data = this;
    }

    void TearDown() override
    {
        // The record goes first, then the device if it is still open, and the context last, since
        // closing a device needs its context alive.
        if (published != nullptr) {
            tavro_share_mem_destroy(&published);
        }
        if (dev.data1 != nullptr) {
            tavro_device_close(&dev);
        }
        if (h != nullptr) {
            EXPECT_EQ(tavro_free(&ctx), TAVRO_OK);
        }
    }

    // Enumerates and opens the only terminal.
    void open_terminal()
    {
        char buf[512] = {0};
        ASSERT_EQ(tavro_device_enum(&ctx, buf, sizeof(buf)), 1);
        // With a single terminal the buffer holds one id, so it can be read as an ordinary string
        // and copied into dev.id as it stands.
        ASSERT_EQ(std::string(buf), "usb@" + term->node());
        snprintf(dev.id, sizeof(dev.id), "%s", buf);
        ASSERT_EQ(tavro_device_open(&ctx, &dev), TAVRO_OK);
    }

    static int on_remove(tavro_device_ctx_t* d)
    {
        auto* self = static_cast<UsbDevice*>(d->user_data);
        ++self->removed;
        self->data1_at_remove = d->data1;
        return 0;
    }

    // Declared before the contexts and the log, so it is destroyed after them.
    vusb::Bus bus;
    vusb::Terminal* term = nullptr;
    tavro_ctx_t ctx{};
    tavro_device_ctx_t dev{};
    LogCapture log;
    tavro_handle_t* h = nullptr;
    tavro_share_mem_handle_t* published = nullptr;
    std::atomic<int> removed{0};
    // Starts as a non-null marker, so a null seen later proves that the callback ran and found the
    // context detached.
    void* data1_at_remove = reinterpret_cast<void*>(1);
};

TEST_F(UsbDevice, SecondEnumerationKeepsTheEngineAndTheOpenDevice)
{
    open_terminal();
    tavro_engine_t* first = h->engine;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->type, TAVRO_ENGINE_USB);
    char buf[512] = {0};
    EXPECT_EQ(tavro_device_enum(&ctx, buf, sizeof(buf)), 1);
    EXPECT_EQ(h->engine, first);
    EXPECT_NE(dev.data1, nullptr);
    EXPECT_EQ(removed, 0);
}

// The record appears while a USB device is open. The next enumeration must replace the engine and
// report the lost device exactly once, with data1 already null at that moment.
TEST_F(UsbDevice, ProxyRecordAfterUsbDestroysTheEngineAndDropsTheDeviceOnce)
{
    open_terminal();
    tavro_share_mem_t rec{};
    rec.type = TAVRO_SHARE_MEM_PROXY;
    rec.pid = getpid();
    snprintf(rec.pipe_address, sizeof(rec.pipe_address), "/tmp/tavro_core_usb_test.sock");
    ASSERT_EQ(tavro_share_mem_create(&rec, &published), 0);
    char buf[512] = {0};
    // Nothing serves the path: the proxy engine takes over and lists nothing.
    EXPECT_EQ(tavro_device_enum(&ctx, buf, sizeof(buf)), 0);
    ASSERT_NE(h->engine, nullptr);
    EXPECT_EQ(h->engine->type, 1);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(data1_at_remove, nullptr);
    EXPECT_EQ(dev.data1, nullptr);
    ::testing::internal::CaptureStdout();
    // The drop has already unbound the context, so closing it now is refused. Output is captured
    // because that refusal prints a line.
    EXPECT_EQ(tavro_device_close(&dev), TAVRO_ERR_NULL);
    ::testing::internal::GetCapturedStdout();
}

struct Finish {
    // Atomic, so the callback may run on a different thread from the one that checks the values.
    std::atomic<int> calls{0};
    std::atomic<int> status{0};
};

TEST_F(UsbDevice, CloseEndsAPendingRequestBeforeItReturns)
{
    open_terminal();
    Finish finish;
    void* rec = nullptr;
    ASSERT_EQ(tavro_device_request_create(&dev, WYM_CMD_STATUS, &rec), TAVRO_OK);
    auto* base = static_cast<tavro_msg_base_t*>(rec);
    base->async = 1;
    base->user_data[0] = &finish;
    base->finish_cb = [](void* record, int status) {
        auto* f = static_cast<Finish*>(static_cast<tavro_msg_base_t*>(record)->user_data[0]);
        f->status = status;
        // Counted after the status is stored, so whoever sees the call also sees its status.
        ++f->calls;
        void* r = record;
        tavro_device_request_destroy(nullptr, &r);
        return 0;
    };
    // The terminal never answers.
    ASSERT_EQ(tavro_device_request(&dev, WYM_CMD_STATUS, rec, 30), TAVRO_ASYNC_ACCEPTED);
    EXPECT_EQ(tavro_device_close(&dev), TAVRO_OK);
    // Checked with no waiting: the callback has to be finished by the time the close returns,
    // since finish lives on this stack.
    EXPECT_EQ(finish.calls, 1);
    EXPECT_EQ(finish.status, TAVRO_ERR_LINK);
    EXPECT_EQ(dev.data1, nullptr);
    // remove_cb reports devices that were lost; a close the caller asked for must not trigger it.
    EXPECT_EQ(removed, 0);
    // Opened again on the same engine.
    ASSERT_EQ(tavro_device_open(&ctx, &dev), TAVRO_OK);
}

} // namespace
