// Exported functions: argument checks, result codes, the send checks on a
// device whose queue the test inspects, and the real uevent socket.
#include "vek_test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

// Runs the exported calls against contexts without an instance, against a live instance, and
// against a hand-built device whose send queue the test reads back. The fixtures stack: Instance
// starts and frees the library around each test, QueuedDevice adds a device and a uv loop, and
// IovecChecks adds parameters. Sends run on the test thread, and the device's loop runs only in
// teardown, so queued frames and command bits stay put for inspection. Teardown goes in reverse:
// the device leaves the instance before the instance is freed. The hotplug tests at the end use
// the netlink descriptor in the handle.
class Instance : public ::testing::Test {
  protected:
    vek_ctx_t ctx{};
    vek_test::LogCapture log;

    void SetUp() override
    {
        ctx.vid = 0x1209;
        ctx.pid = 0x7a01;
        log.attach(ctx);
        // A fatal failure here skips the test body but TearDown still runs, which is why TearDown
        // looks at data1 before it calls vek_free.
        ASSERT_EQ(vek_init(&ctx), VEK_OK);
        ASSERT_NE(ctx.data1, nullptr);
    }
    void TearDown() override
    {
        // Also skips the second free when a test has already freed the instance itself, since
        // vek_free leaves data1 null.
        if (ctx.data1) {
            EXPECT_EQ(vek_free(&ctx), VEK_OK);
        }
        EXPECT_EQ(ctx.data1, nullptr);
    }
    vek_handle_t* handle()
    {
        return static_cast<vek_handle_t*>(ctx.data1);
    }
};

TEST(Init, MissingContextIsRefused)
{
    EXPECT_EQ(vek_init(nullptr), VEK_ERR_ARGUMENT);
    EXPECT_EQ(vek_free(nullptr), VEK_ERR_ARGUMENT);
    vek_ctx_t ctx{};
    EXPECT_EQ(vek_free(&ctx), VEK_ERR_ARGUMENT);
    vek_device_ctx_t dev{};
    EXPECT_EQ(vek_device_open(&ctx, &dev), VEK_ERR_NO_INSTANCE);
    vek_device_info_t info{};
    EXPECT_EQ(vek_device_info(&ctx, nullptr, "", &info), VEK_ERR_NO_INSTANCE);
    char buf[64] = {0};
    int size = sizeof buf;
    // Enumeration reports a missing instance as VEK_ERR_OTHER, unlike open and info, which have a
    // code of their own for it.
    EXPECT_EQ(vek_device_enum(&ctx, buf, &size), VEK_ERR_OTHER);
}

TEST_F(Instance, SecondInitFailsAndLeavesTheFirstRunning)
{
    void* first = ctx.data1;
    EXPECT_EQ(vek_init(&ctx), VEK_ERR_ARGUMENT);
    // Had the refused call replaced data1, the running instance could no longer be reached or
    // freed. The enumeration that follows shows it still answers.
    EXPECT_EQ(ctx.data1, first);
    char buf[64] = {0};
    int size = sizeof buf;
    EXPECT_EQ(vek_device_enum(&ctx, buf, &size), 0);
    // size is in and out: 64 goes in as the room in buf and 0 comes back, so a caller has to set
    // it again before reusing it.
    EXPECT_EQ(size, 0);
}

TEST_F(Instance, OpenRefusesAnOpenContextAndMissingDevices)
{
    vek_device_ctx_t dev{};
    int marker;
    // A non-null data1 is what marks a context as open. The address of an int is enough, because
    // open has to refuse before it looks at what data1 points to.
    dev.data1 = &marker;
    EXPECT_EQ(vek_device_open(&ctx, &dev), VEK_ERR_DEVICE);
    EXPECT_EQ(dev.data1, &marker);
    EXPECT_EQ(vek_device_open(&ctx, nullptr), VEK_ERR_DEVICE);
    vek_device_ctx_t none{};
    strcpy(none.device_path, "/dev/bus/usb/009/009");
    EXPECT_EQ(vek_device_open(&ctx, &none), VEK_ERR_NOT_FOUND);
    EXPECT_EQ(none.data1, nullptr);
    // 7006 read as hex is 7 * 4096 + 6 = 28678, so this text and the negative decimal expected
    // from the lookup below agree on one number.
    EXPECT_TRUE(log.contains(" _device_open error,ret-->7006"));
    vek_device_info_t info{};
    EXPECT_EQ(vek_device_info(&ctx, nullptr, "/dev/bus/usb/009/009", &info), VEK_ERR_NOT_FOUND);
    EXPECT_TRUE(log.contains("libusb_device_find_ [/dev/bus/usb/009/009] ret-->>-28678"));
}

TEST_F(Instance, ClosedDeviceRefusesSendsAndClose)
{
    vek_device_ctx_t dev{};
    uint8_t byte = 1;
    iovec iov{&byte, 1};
    EXPECT_EQ(vek_device_send(&dev, &byte, 1), VEK_ERR_DEVICE);
    EXPECT_EQ(vek_device_send(nullptr, &byte, 1), VEK_ERR_DEVICE);
    EXPECT_EQ(vek_device_send_iovec(&dev, &iov, 1, 1), VEK_ERR_DEVICE);
    EXPECT_EQ(vek_device_close(&dev), VEK_ERR_DEVICE);
    EXPECT_EQ(vek_device_close(nullptr), VEK_ERR_DEVICE);
    int marker;
    dev.data1 = &marker; // open, but without an instance
    // data1 is tested first and data2, still null here, second. The calls must fail on data2
    // before they treat the int behind data1 as a device.
    EXPECT_EQ(vek_device_send(&dev, &byte, 1), VEK_ERR_OTHER);
    EXPECT_EQ(vek_device_send_iovec(&dev, &iov, 1, 1), VEK_ERR_OTHER);
    EXPECT_EQ(vek_device_close(&dev), VEK_ERR_OTHER);
}

TEST(Interface, TableHoldsTheEightFunctions)
{
    // Starts zeroed, so an entry that vek_interface_create leaves out shows up as a null pointer
    // below.
    vek_interface_t table{};
    EXPECT_EQ(vek_interface_create(&table), VEK_OK);
    EXPECT_EQ(table.vek_init, &vek_init);
    EXPECT_EQ(table.vek_free, &vek_free);
    EXPECT_EQ(table.vek_device_enum, &vek_device_enum);
    EXPECT_EQ(table.vek_device_info, &vek_device_info);
    EXPECT_EQ(table.vek_device_open, &vek_device_open);
    EXPECT_EQ(table.vek_device_close, &vek_device_close);
    EXPECT_EQ(table.vek_device_send, &vek_device_send);
    EXPECT_EQ(table.vek_device_send_iovec, &vek_device_send_iovec);
}

// ---- send checks ----------------------------------------------------------

// A device of a real instance with no thread and no USB handle: what the
// sends queue stays in its send queue for the test to read.
class QueuedDevice : public Instance {
  protected:
    vek_device_ctx_t dev_ctx{};
    vek_device_t* dev = nullptr;
    uv_loop_t loop{};

    void SetUp() override
    {
        Instance::SetUp();
        // Placement new constructs the lock and atomic members, which zeroed memory alone would
        // not do, while the block itself comes from calloc.
        dev = new (calloc(1, sizeof(vek_device_t))) vek_device_t{};
        // The test's own reference, given back by vek_device_unref in TearDown.
        dev->refs = 1;
        dev->handle = handle();
        dev->log = handle()->log;
        dev->ctx = &dev_ctx;
        ASSERT_EQ(uv_loop_init(&loop), 0);
        // A successful send wakes the writer through this handle, so it has to be initialised even
        // though its callback does nothing.
        ASSERT_EQ(uv_async_init(&loop, &dev->async, [](uv_async_t*) {}), 0);
        // Without this flag a send returns VEK_ERR_DEVICE and queues nothing.
        dev->accepting = true;
        dev_ctx.data1 = dev;
        dev_ctx.data2 = handle();
        // The instance is already running, so its device list is changed only under its lock, here
        // and in TearDown.
        std::lock_guard<std::mutex> guard(handle()->lock);
        dev_item_add(handle(), dev);
    }
    void TearDown() override
    {
        {
            std::lock_guard<std::mutex> guard(handle()->lock);
            dev_item_del(handle(), dev);
        }
        // uv_close only starts the close, and the handle lies inside dev. The loop has to run once
        // more to finish it; releasing dev earlier would leave the loop pointing into freed
        // memory, and uv_loop_close would report the loop as busy.
        uv_close(reinterpret_cast<uv_handle_t*>(&dev->async), nullptr);
        uv_run(&loop, UV_RUN_DEFAULT);
        uv_loop_close(&loop);
        vek_device_unref(dev); // releases what is still queued
        // Comes last because the device and its queued buffers refer to the instance's handle and
        // pool.
        Instance::TearDown();
    }

    // The frames in the send queue, header included.
    std::vector<std::vector<uint8_t>> queued()
    {
        std::vector<std::vector<uint8_t>> frames;
        // Walks the list without the device lock, since no writer thread exists for this device.
        for (vek_data_multiple_t* n = dev->output.head; n; n = n->next) {
            frames.emplace_back(vek_frame_start(n->data),
                                vek_frame_start(n->data) + vek_frame_size(n->data));
        }
        return frames;
    }
    vek_data_t* last()
    {
        return dev->output.tail ? dev->output.tail->data : nullptr;
    }
};

TEST_F(QueuedDevice, LengthLimits)
{
    // One byte above the limit: 0x1000000 is 16777216, and the largest payload is 0xFFFFFF or
    // 16777215.
    std::vector<uint8_t> big(0x1000000, 0x5A);
    EXPECT_EQ(vek_device_send(&dev_ctx, big.data(), 0x1000000), VEK_ERR_ARGUMENT);
    EXPECT_TRUE(log.contains("data too long,max size-->16777215 , this len -->16777216"));
    EXPECT_EQ(vek_device_send(&dev_ctx, big.data(), 0xFFFFFF), VEK_OK);
    ASSERT_NE(last(), nullptr);
    const uint8_t* f = vek_frame_start(last());
    // Long header 80 FF FF FF, with the length in its last three bytes, then the first payload
    // byte 5A.
    EXPECT_EQ(std::vector<uint8_t>(f, f + 5), std::vector<uint8_t>({0x80, 0xFF, 0xFF, 0xFF, 0x5A}));

    // An empty payload passes the length check and fails in buffer creation, hence the
    // out-of-memory code and the two log lines.
    EXPECT_EQ(vek_device_send(&dev_ctx, big.data(), 0), VEK_ERR_NO_MEMORY);
    EXPECT_TRUE(log.contains("size is zero\n"));
    EXPECT_TRUE(log.contains("malloc error,size-->0\n"));
    EXPECT_EQ(queued().size(), 1u);
}

TEST_F(QueuedDevice, RemovedDeviceRefusesBothSends)
{
    // accepting stays true, so the refusal can only come from this flag. The two send calls report
    // it with different codes.
    dev->flags |= VEK_DEVICE_REMOVED;
    uint8_t byte = 1;
    iovec iov{&byte, 1};
    EXPECT_EQ(vek_device_send(&dev_ctx, &byte, 1), VEK_ERR_REMOVED);
    EXPECT_EQ(vek_device_send_iovec(&dev_ctx, &iov, 1, 1), VEK_ERR_REMOVED_IOVEC);
    EXPECT_TRUE(queued().empty());
}

struct IovecCase {
    // Becomes part of the test name, so it has to be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::vector<size_t> pieces;
    // The total the caller claims, which may differ from the sum of the pieces.
    int total;
    int result;
    uint32_t buffer_len; // payload length when queued
};

class IovecChecks : public QueuedDevice, public ::testing::WithParamInterface<IovecCase> {};

TEST_P(IovecChecks, SumsThePiecesItself)
{
    const IovecCase& c = GetParam();
    std::vector<std::vector<uint8_t>> storage;
    std::vector<iovec> iov;
    std::vector<uint8_t> expected;
    uint8_t seed = 1;
    for (size_t n : c.pieces) {
        // A new seed for each piece makes swapped or repeated pieces visible in the joined
        // payload.
        storage.push_back(vek_test::pattern(n, seed++));
        expected.insert(expected.end(), storage.back().begin(), storage.back().end());
    }
    for (auto& s : storage) {
        iov.push_back({s.data(), s.size()});
    }
    EXPECT_EQ(vek_device_send_iovec(&dev_ctx, iov.data(), (int)iov.size(), c.total), c.result);
    if (c.result != 0) {
        EXPECT_TRUE(queued().empty());
        return;
    }
    ASSERT_EQ(queued().size(), 1u);
    vek_data_t* d = last();
    EXPECT_EQ(d->len, c.buffer_len);
    // Four reserved bytes are added, the result is rounded up to 16 with a floor of 144, and the
    // four are taken off again. For 3030 that is 3034, then 3040, so 3036; for 15 the floor gives
    // 140. A buffer sized from the claimed 100000 would have 100012.
    EXPECT_EQ(vek_data_capacity(d),
              ((c.buffer_len + 4 + 15) / 16 * 16 < 144 ? 144u : (c.buffer_len + 4 + 15) / 16 * 16) -
                  4)
        << "sized from the real sum";
    EXPECT_EQ(std::vector<uint8_t>(d->buf, d->buf + d->len), expected);
}

// The claimed total is an upper bound: a smaller sum is accepted and sets the frame length, a
// larger one is refused. With no pieces the sum is 0 and the call fails like an empty
// vek_device_send.
INSTANTIATE_TEST_SUITE_P(
    Pieces, IovecChecks,
    ::testing::Values(IovecCase{"exact", {10, 20, 3000}, 3030, 0, 3030},
                      IovecCase{"total_above_sum", {10, 5}, 100000, 0, 15},
                      IovecCase{"sum_above_total", {100, 100}, 150, VEK_ERR_ARGUMENT, 0},
                      IovecCase{"total_too_long", {10}, 0x1000000, VEK_ERR_ARGUMENT, 0},
                      IovecCase{"negative_total", {10}, -1, VEK_ERR_ARGUMENT, 0},
                      IovecCase{"nothing", {}, 0, VEK_ERR_NO_MEMORY, 0},
                      IovecCase{"long_frame", {4000, 4000}, 8000, 0, 8000}),
    [](const ::testing::TestParamInfo<IovecCase>& p) { return std::string(p.param.name); });

TEST_F(QueuedDevice, IovecSumAboveTheLimitIsRefusedWithoutOverflow)
{
    uint8_t byte = 0;
    // With a 64-bit size_t, adding these lengths wraps to 0xFFFFFF - 11 = 16777204, which would
    // pass a check on the finished sum. The refusal must also come before any copy, as only one
    // byte stands behind each piece.
    iovec iov[2] = {{&byte, 0xFFFFFF}, {&byte, SIZE_MAX - 10}};
    EXPECT_EQ(vek_device_send_iovec(&dev_ctx, iov, 2, 0xFFFFFF), VEK_ERR_ARGUMENT);
    // No wrap here: each half is within the limit, but together they make 0x1000000, one too many.
    iovec two[2] = {{&byte, 0x800000}, {&byte, 0x800000}};
    EXPECT_EQ(vek_device_send_iovec(&dev_ctx, two, 2, 0xFFFFFF), VEK_ERR_ARGUMENT);
    EXPECT_TRUE(queued().empty());
}

TEST_F(QueuedDevice, BusyQueueRefusesTheFrame)
{
    uint8_t bytes[4] = {1, 2, 3, 4};
    // The test thread holds the lock itself, so a send that waited for it would never return.
    dev->lock.lock();
    EXPECT_EQ(vek_device_send(&dev_ctx, bytes, 4), VEK_ERR_BUSY);
    dev->lock.unlock();
    EXPECT_TRUE(log.contains("dev busy\n"));
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(vek_device_send(&dev_ctx, bytes, 4), VEK_OK);
    EXPECT_EQ(queued(), std::vector<std::vector<uint8_t>>({{0x00, 0x04, 1, 2, 3, 4}}));
    EXPECT_EQ(dev->cmd.load() & VEK_CMD_DATA, VEK_CMD_DATA) << "the writer is asked to run";
}

TEST_F(QueuedDevice, StopAndWriteAreBothKept)
{
    uint8_t byte = 1;
    // Commands are bits gathered in cmd. The loop is not running, so nothing clears the stop
    // before the write adds its own bit.
    EXPECT_EQ(send_message_to_work(dev, VEK_CMD_STOP), VEK_OK);
    EXPECT_EQ(vek_device_send(&dev_ctx, &byte, 1), VEK_OK);
    EXPECT_EQ(dev->cmd.load(), VEK_CMD_STOP | VEK_CMD_DATA) << "a write does not replace the stop";
}

TEST_F(QueuedDevice, DeviceWhoseThreadEndedRefusesTheFrame)
{
    dev->accepting = false;
    uint8_t byte = 1;
    EXPECT_EQ(vek_device_send(&dev_ctx, &byte, 1), VEK_ERR_DEVICE);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(dev->cmd.load(), 0) << "nothing is posted to a loop that is gone";
}

// The hotplug socket cannot be watched (a descriptor that epoll refuses):
// it is closed and the instance goes on without hotplug.
TEST(Hotplug, SocketThatCannotBeWatchedIsClosed)
{
    vek_test::PoolHandle h;
    uv_loop_t loop;
    ASSERT_EQ(uv_loop_init(&loop), 0);
    h.get()->loop_ctx = &loop;
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    h.get()->netlink_fd = fd;
    EXPECT_EQ(vek_netlink_watch(h.get()), VEK_ERR_OTHER);
    // Reset to -1 so that later cleanup does not close a number the system may have handed out
    // again.
    EXPECT_EQ(h.get()->netlink_fd, -1);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "the socket is closed";
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(h.log.contains("uv_poll_init error"));
    // uv_run returns 0 only when no active handles or requests remain, and uv_loop_close would
    // fail if a handle were still open.
    EXPECT_EQ(uv_run(&loop, UV_RUN_NOWAIT), 0) << "no handle left on the loop";
    EXPECT_EQ(uv_loop_close(&loop), 0);
}

// ---- the real uevent socket -------------------------------------------------

std::atomic<int> g_changes{0};

TEST_F(Instance, UeventFromUserSpaceIsIgnored)
{
    // The fixture's instance was started without a change callback, so it is replaced by one that
    // has it. The lambda captures nothing and therefore counts in a global, atomic because the
    // call may come from another thread.
    vek_free(&ctx);
    ctx.device_change_cb = [](vek_ctx_t*, const char*, VEK_STATE) {
        ++g_changes;
        return 0;
    };
    ASSERT_EQ(vek_init(&ctx), VEK_OK);
    int fd = handle()->netlink_fd;
    if (fd < 0) {
        GTEST_SKIP() << "no kobject-uevent netlink socket here";
    }
    sockaddr_nl own{};
    socklen_t len = sizeof own;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len), 0);

    int sender = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    ASSERT_GE(sender, 0);
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = own.nl_pid; // unicast to the library's socket only
    // Laid out as NUL-separated fields, with the vendor and product of the fixture's context, so
    // that the sender is the reason for ignoring it and not a mismatch. Each '\0' is appended as a
    // character because a NUL inside a literal would end the string there.
    std::string msg = std::string("add@/devices/usb1/1-4") + '\0' + "ACTION=add" + '\0' +
                      "DEVNAME=bus/usb/001/004" + '\0' + "DEVTYPE=usb_device" + '\0' +
                      "PRODUCT=1209/7a01/100" + '\0';
    ssize_t n =
        sendto(sender, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(sender);
    if (n < 0) {
        GTEST_SKIP() << "unicast to a uevent socket refused here: " << strerror(errno);
    }
    // Proves that the message was read. Without this wait, a count of zero could simply mean that
    // it had not arrived yet.
    ASSERT_TRUE(log.wait_for("uevent from port")) << "the message reached the host thread";
    EXPECT_EQ(vek_free(&ctx), VEK_OK); // waits for any arrival job
    EXPECT_EQ(g_changes.load(), 0);
}

} // namespace
