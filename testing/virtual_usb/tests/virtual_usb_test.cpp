// The virtual bus seen through the real libusb-1.0 under umockdev's preload.
#include "virtual_usb.h"

#include <gtest/gtest.h>
#include <libusb.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <thread>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace {

using vusb::Bytes;

// Drives the virtual bus through libusb's public calls and compares what libusb reports with what
// the terminal saw. A fixture supplies one terminal at bus 1, device 4 and a libusb context, while
// the activation tests build their own bus to vary its starting state. Terminal-side effects can
// happen on the bus thread, so tests wait on the collector or on wait_until() before they check
// them. Asynchronous transfers finish only while the test thread handles libusb events.
Bytes pattern(std::size_t n, unsigned seed = 1)
{
    Bytes b(n);
    // Values wrap modulo 256 and, 7 being odd, repeat only after 256 bytes, so lost or shifted
    // data shows up. Two seeds such as 1 and 2 differ at every position, which lets a test tell
    // two transfers apart.
    for (std::size_t i = 0; i < n; i++)
        b[i] = static_cast<std::uint8_t>(i * 7 + seed);
    return b;
}

// Collects what the host writes on OUT 0x01 (bus thread) for the test thread.
class OutCollector {
public:
    // The handler captures this, so the collector has to stay alive for as long as the terminal
    // can still deliver OUT data.
    explicit OutCollector(vusb::Terminal& t)
    {
        t.on_out([this](const std::uint8_t* p, std::size_t n) {
            std::lock_guard<std::mutex> lk(mutex_);
            bytes_.insert(bytes_.end(), p, p + n);
            writes_++;
            cv_.notify_all();
        });
    }
    // Returns whatever has arrived, also after the 10 s limit. A missing byte therefore shows up
    // as a failed comparison in the caller and not as a hang.
    Bytes wait_bytes(std::size_t n)
    {
        std::unique_lock<std::mutex> lk(mutex_);
        cv_.wait_for(lk, std::chrono::seconds(10), [&] { return bytes_.size() >= n; });
        return bytes_;
    }
    // Takes a snapshot without waiting, for checks that nothing, or nothing more, has arrived.
    Bytes bytes()
    {
        std::lock_guard<std::mutex> lk(mutex_);
        return bytes_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    Bytes bytes_;
    std::size_t writes_ = 0;
};

// bus_ is a member, so the test bed exists before SetUp() starts libusb and is destroyed only
// after TearDown() has closed the handle and the context.
class BusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vusb::TerminalInfo info;
        info.vid = 0x1209;
        info.pid = 0x7a01;
        info.serial = "SER-A";
        info.manufacturer = "Maker";
        info.product = "Counter terminal";
        info.busnum = 1;
        info.devnum = 4;
        // The terminal is added before libusb starts, so the first scan of the bus already finds
        // it. The bus owns it; the fixture keeps only a pointer.
        terminal_ = &bus_.add_terminal(info);
        ASSERT_EQ(libusb_init(&ctx_), 0);
    }
    void TearDown() override
    {
        // Handles have to be closed before their context is destroyed. A test that closes handle_
        // itself sets it back to null.
        if (handle_)
            libusb_close(handle_);
        libusb_exit(ctx_);
    }

    // Gives null when either the open or the claim fails, so one assertion in the test covers
    // both. The handle is kept in handle_ for TearDown(); a handle already stored there has to be
    // closed first, because it is overwritten.
    libusb_device_handle* open_claimed()
    {
        handle_ = libusb_open_device_with_vid_pid(ctx_, 0x1209, 0x7a01);
        if (handle_ && libusb_claim_interface(handle_, 0) != 0) {
            libusb_close(handle_);
            handle_ = nullptr;
        }
        return handle_;
    }

    vusb::Bus bus_;
    vusb::Terminal* terminal_ = nullptr;
    libusb_context* ctx_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};

TEST_F(BusTest, EnumeratesWithIdsAddressAndStrings)
{
    // The second terminal is given no address and is expected at device 2, beside the fixture's
    // explicit 4.
    vusb::TerminalInfo other;
    other.vid = 0x1209;
    other.pid = 0x7a02;
    other.serial = "SER-B";
    vusb::Terminal& second = bus_.add_terminal(other);
    EXPECT_EQ(second.node(), "/dev/bus/usb/001/002");
    EXPECT_EQ(terminal_->node(), "/dev/bus/usb/001/004");

    // libusb learns of terminals added after its start from udev's events.
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx_, &list);
    // The list may hold other devices, hence the lower bound here and the filter on the vendor id
    // below. The count in seen then proves that exactly the two terminals matched.
    ASSERT_GE(n, 2);
    int seen = 0;
    for (ssize_t i = 0; i < n; i++) {
        libusb_device_descriptor d;
        ASSERT_EQ(libusb_get_device_descriptor(list[i], &d), 0);
        if (d.idVendor != 0x1209)
            continue;
        seen++;
        EXPECT_EQ(libusb_get_bus_number(list[i]), 1);
        EXPECT_EQ(libusb_get_device_address(list[i]), d.idProduct == 0x7a01 ? 4 : 2);
        EXPECT_EQ(libusb_get_device_speed(list[i]), LIBUSB_SPEED_HIGH);
        libusb_config_descriptor* config = nullptr;
        ASSERT_EQ(libusb_get_active_config_descriptor(list[i], &config), 0);
        ASSERT_EQ(config->bNumInterfaces, 1);
        const libusb_interface_descriptor& intf = config->interface[0].altsetting[0];
        ASSERT_EQ(intf.bNumEndpoints, 2);
        EXPECT_EQ(intf.endpoint[0].bEndpointAddress, 0x01);
        EXPECT_EQ(intf.endpoint[1].bEndpointAddress, 0x81);
        // The low two bits of bmAttributes hold the transfer type.
        EXPECT_EQ(intf.endpoint[1].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
        libusb_free_config_descriptor(config);

        libusb_device_handle* h = nullptr;
        ASSERT_EQ(libusb_open(list[i], &h), 0);
        unsigned char text[256];
        // Reading a string sends control requests through the opened node, so this also covers the
        // setup packet handling, which the cached descriptors above do not need.
        ASSERT_GT(libusb_get_string_descriptor_ascii(h, d.iSerialNumber, text, sizeof text), 0);
        EXPECT_STREQ(reinterpret_cast<char*>(text), d.idProduct == 0x7a01 ? "SER-A" : "SER-B");
        if (d.idProduct == 0x7a01) {
            ASSERT_GT(libusb_get_string_descriptor_ascii(h, d.iManufacturer, text, sizeof text), 0);
            EXPECT_STREQ(reinterpret_cast<char*>(text), "Maker");
            ASSERT_GT(libusb_get_string_descriptor_ascii(h, d.iProduct, text, sizeof text), 0);
            EXPECT_STREQ(reinterpret_cast<char*>(text), "Counter terminal");
        }
        libusb_close(h);
    }
    // The 1 also drops the list's reference on each device. The handles opened in the loop are
    // closed by then.
    libusb_free_device_list(list, 1);
    EXPECT_EQ(seen, 2);
}

TEST_F(BusTest, BulkBothWays)
{
    // The collector is installed before any OUT transfer is sent, so no bytes go by unseen.
    OutCollector out(*terminal_);
    ASSERT_NE(open_claimed(), nullptr);
    EXPECT_TRUE(terminal_->stats().claimed);

    Bytes sent = pattern(70000);
    int n = 0;
    ASSERT_EQ(libusb_bulk_transfer(handle_, 0x01, sent.data(), static_cast<int>(sent.size()), &n, 5000), 0);
    EXPECT_EQ(n, 70000);
    EXPECT_EQ(out.wait_bytes(sent.size()), sent);

    // Each push is one device write: it ends the transfer that takes it.
    terminal_->push_in(pattern(100, 3));
    terminal_->push_in(pattern(20000, 5));
    Bytes buf(8192);
    ASSERT_EQ(libusb_bulk_transfer(handle_, 0x81, buf.data(), 8192, &n, 5000), 0);
    // The read stops at 100 bytes although 20000 more are queued and the buffer has room, because
    // two pushes are never merged into one transfer.
    ASSERT_EQ(n, 100);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + n), pattern(100, 3));
    Bytes got;
    // The 20000 bytes come back in three reads of 8192, 8192 and 3616 bytes.
    while (got.size() < 20000) {
        ASSERT_EQ(libusb_bulk_transfer(handle_, 0x81, buf.data(), 8192, &n, 5000), 0);
        got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
    EXPECT_EQ(got, pattern(20000, 5));
    // Both pushes are counted: 100 + 20000.
    EXPECT_EQ(terminal_->stats().in_bytes, 20100u);
}

TEST_F(BusTest, OutHandlerMayAnswerAndRemoveTheTerminal)
{
    // A terminal that echoes, and pulls itself off the bus on a zero byte.
    terminal_->on_out([this](const std::uint8_t* p, std::size_t n) {
        if (n == 1 && p[0] == 0)
            terminal_->remove();
        else
            terminal_->push_in(p, n);
    });
    ASSERT_NE(open_claimed(), nullptr);
    unsigned char b[2] = {7, 0};
    unsigned char back[8];
    int n = 0;
    // The handler answers from inside the OUT delivery, when no read is waiting yet. The echo
    // stays queued on the terminal until the IN transfer below takes it.
    ASSERT_EQ(libusb_bulk_transfer(handle_, 0x01, b, 1, &n, 5000), 0);
    ASSERT_EQ(libusb_bulk_transfer(handle_, 0x81, back, sizeof back, &n, 5000), 0);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(back[0], 7);
    // The zero byte makes the handler remove the terminal during this very transfer, which still
    // succeeds: it is completed after the handler returns and stays reapable after removal. The
    // terminal is thus already absent when the call comes back.
    ASSERT_EQ(libusb_bulk_transfer(handle_, 0x01, b + 1, 1, &n, 5000), 0);
    EXPECT_FALSE(terminal_->stats().present);
    EXPECT_EQ(libusb_bulk_transfer(handle_, 0x81, back, sizeof back, &n, 5000), LIBUSB_ERROR_NO_DEVICE);
}

// One asynchronous transfer and what its callback saw.
struct Async {
    // Zero isochronous packets, as bulk transfers need none.
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    Bytes buffer;
    bool done = false;
    libusb_transfer_status status = LIBUSB_TRANSFER_ERROR;
    int actual = -1;

    // libusb keeps pointers to both this object and its buffer, so an Async must stay in place
    // until its callback has run. The last argument is a timeout of 0, meaning none: a held
    // transfer ends only by completion, cancellation or removal.
    Async(libusb_device_handle* h, unsigned char endpoint, Bytes data)
        : buffer(std::move(data))
    {
        libusb_fill_bulk_transfer(transfer, h, endpoint, buffer.data(), static_cast<int>(buffer.size()),
                                  &Async::on_done, this, 0);
    }
    // A transfer must not be freed while libusb still has it in flight, so tests wait for the
    // callback first.
    ~Async() { libusb_free_transfer(transfer); }
    // Runs inside libusb's event handling, which these tests do on their own thread, so the plain
    // fields need no lock.
    static void LIBUSB_CALL on_done(libusb_transfer* t)
    {
        auto* self = static_cast<Async*>(t->user_data);
        self->done = true;
        self->status = t->status;
        self->actual = t->actual_length;
    }
    // Handles events on this thread until the callback ran.
    bool wait(libusb_context* ctx)
    {
        // At most 200 rounds of 50 ms, about 10 s. The result is false when the callback has not
        // run by then.
        for (int i = 0; i < 200 && !done; i++) {
            timeval tv{0, 50000};
            libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
        }
        return done;
    }
};

TEST_F(BusTest, HeldInCompletionIsGivenOnRelease)
{
    ASSERT_NE(open_claimed(), nullptr);
    // Holding starts before the submit, so the completion cannot slip through first.
    terminal_->hold_in();
    Async in(handle_, 0x81, Bytes(8192));
    ASSERT_EQ(libusb_submit_transfer(in.transfer), 0);
    terminal_->push_in(pattern(300));
    // held == 1 means that the data has already been moved into the transfer's buffer and only its
    // completion is kept back.
    ASSERT_TRUE(terminal_->wait_until([](const vusb::Stats& s) { return s.held == 1; }));
    // One round of 100 ms gives a wrongly sent completion the chance to arrive before done is
    // checked.
    timeval tv{0, 100000};
    libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    EXPECT_FALSE(in.done);

    terminal_->release_in();
    ASSERT_TRUE(in.wait(ctx_));
    EXPECT_EQ(in.status, LIBUSB_TRANSFER_COMPLETED);
    ASSERT_EQ(in.actual, 300);
    EXPECT_EQ(Bytes(in.buffer.begin(), in.buffer.begin() + 300), pattern(300));
}

TEST_F(BusTest, HeldOutTransfersReachTheTerminalInOrderOnRelease)
{
    OutCollector out(*terminal_);
    ASSERT_NE(open_claimed(), nullptr);
    terminal_->hold_out();
    Async first(handle_, 0x01, pattern(3000, 1));
    Async second(handle_, 0x01, pattern(3000, 2));
    ASSERT_EQ(libusb_submit_transfer(first.transfer), 0);
    ASSERT_EQ(libusb_submit_transfer(second.transfer), 0);
    // Both transfers have to be in the held queue before the release, or the order check would
    // prove nothing.
    ASSERT_TRUE(terminal_->wait_until([](const vusb::Stats& s) { return s.held == 2; }));
    EXPECT_TRUE(out.bytes().empty());

    // The held bytes are handed to the collector from within this call, on the test thread.
    terminal_->release_out();
    ASSERT_TRUE(first.wait(ctx_));
    ASSERT_TRUE(second.wait(ctx_));
    EXPECT_EQ(first.status, LIBUSB_TRANSFER_COMPLETED);
    EXPECT_EQ(second.actual, 3000);
    Bytes both = pattern(3000, 1);
    Bytes tail = pattern(3000, 2);
    // The two halves have different seeds, so swapped transfers would not compare equal.
    both.insert(both.end(), tail.begin(), tail.end());
    EXPECT_EQ(out.wait_bytes(6000), both);
}

TEST_F(BusTest, CancelledTransfersAreDiscarded)
{
    ASSERT_NE(open_claimed(), nullptr);
    Async waiting(handle_, 0x81, Bytes(8192));
    ASSERT_EQ(libusb_submit_transfer(waiting.transfer), 0);
    // Waits until the read is really pending on the terminal, so that the cancel has something to
    // discard.
    ASSERT_TRUE(terminal_->wait_until([](const vusb::Stats& s) { return s.in_urbs_pending == 1; }));
    ASSERT_EQ(libusb_cancel_transfer(waiting.transfer), 0);
    ASSERT_TRUE(waiting.wait(ctx_));
    EXPECT_EQ(waiting.status, LIBUSB_TRANSFER_CANCELLED);

    // A held OUT transfer is discarded before the terminal sees its bytes.
    OutCollector out(*terminal_);
    terminal_->hold_out();
    Async held(handle_, 0x01, pattern(64));
    ASSERT_EQ(libusb_submit_transfer(held.transfer), 0);
    ASSERT_TRUE(terminal_->wait_until([](const vusb::Stats& s) { return s.held == 1; }));
    ASSERT_EQ(libusb_cancel_transfer(held.transfer), 0);
    ASSERT_TRUE(held.wait(ctx_));
    EXPECT_EQ(held.status, LIBUSB_TRANSFER_CANCELLED);
    // Releasing after the cancel shows that the discarded transfer has left the held queue:
    // nothing reaches the collector.
    terminal_->release_out();
    EXPECT_TRUE(out.bytes().empty());
    // One discarded IN transfer and one discarded OUT transfer.
    EXPECT_EQ(terminal_->stats().discarded, 2u);

    // The next data goes to the next transfer, not the cancelled one.
    terminal_->push_in(pattern(10));
    unsigned char buf[64];
    int n = 0;
    ASSERT_EQ(libusb_bulk_transfer(handle_, 0x81, buf, sizeof buf, &n, 5000), 0);
    EXPECT_EQ(n, 10);
}

TEST_F(BusTest, DiscardedTransferEndsOnRelease)
{
    ASSERT_NE(open_claimed(), nullptr);
    terminal_->hold_discarded();
    Async waiting(handle_, 0x81, Bytes(8192));
    ASSERT_EQ(libusb_submit_transfer(waiting.transfer), 0);
    ASSERT_TRUE(terminal_->wait_until([](const vusb::Stats& s) { return s.in_urbs_pending == 1; }));
    ASSERT_EQ(libusb_cancel_transfer(waiting.transfer), 0);
    ASSERT_TRUE(terminal_->wait_until([](const vusb::Stats& s) { return s.discards_held == 1; }));
    timeval tv{0, 100000};
    libusb_handle_events_timeout_completed(ctx_, &tv, nullptr);
    EXPECT_FALSE(waiting.done);
    terminal_->release_discarded();
    ASSERT_TRUE(waiting.wait(ctx_));
    EXPECT_EQ(waiting.status, LIBUSB_TRANSFER_CANCELLED);
}

struct InFaultCase {
    const char* name;
    std::function<void(vusb::Terminal&)> inject;
    std::vector<int> results;  // of the IN transfers that follow, in order
    std::size_t failed;        // IN URBs the fault ended
};

class BusInFault : public BusTest, public ::testing::WithParamInterface<InFaultCase> {};

TEST_P(BusInFault, EndsTheInTransfers)
{
    const InFaultCase& c = GetParam();
    ASSERT_NE(open_claimed(), nullptr);
    c.inject(*terminal_);
    for (std::size_t i = 0; i < c.results.size(); i++) {
        terminal_->push_in(pattern(10));
        unsigned char buf[64];
        int n = -1;
        EXPECT_EQ(libusb_bulk_transfer(handle_, 0x81, buf, sizeof buf, &n, 5000), c.results[i]) << i;
        if (c.results[i] != 0) {
            EXPECT_EQ(libusb_clear_halt(handle_, 0x81), 0);
        }
    }
    vusb::Stats st = terminal_->stats();
    EXPECT_EQ(st.in_failed, c.failed);
    EXPECT_EQ(st.clear_halts,
              static_cast<std::size_t>(std::count_if(c.results.begin(), c.results.end(), [](int r) { return r != 0; })));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BusInFault,
    ::testing::Values(
        InFaultCase{"stall_once", [](vusb::Terminal& term) { term.fail_next_in(-EPIPE); },
                    {LIBUSB_ERROR_PIPE, 0, 0}, 1},
        InFaultCase{"error_until_cleared", [](vusb::Terminal& term) { term.fail_in(-EPROTO); },
                    {LIBUSB_ERROR_IO, LIBUSB_ERROR_IO, LIBUSB_ERROR_IO}, 3},
        InFaultCase{"submission_refused", [](vusb::Terminal& term) { term.fail_in_submit(EIO); },
                    {LIBUSB_ERROR_IO, LIBUSB_ERROR_IO}, 0}),
    [](const ::testing::TestParamInfo<InFaultCase>& i) { return std::string(i.param.name); });

// The way the link library brings a terminal up: configuration 1, the kernel
// driver off interface 0, the interface claimed.
int activate(libusb_device_handle* h)
{
    // r carries the first failure to the end, and each later step runs only while it is 0. The
    // order matters: interfaces exist only once a configuration is set, and a claim is refused
    // while a kernel driver is bound.
    int config = -1;
    int r = libusb_get_configuration(h, &config);
    // An already configured terminal is not configured again; one of the fault cases depends on
    // this.
    if (r == 0 && config != 1)
        r = libusb_set_configuration(h, 1);
    // Only an answer of 1 leads to a detach. With 0 or an error code the claim below decides the
    // result.
    if (r == 0 && libusb_kernel_driver_active(h, 0) == 1)
        r = libusb_detach_kernel_driver(h, 0);
    if (r == 0)
        r = libusb_claim_interface(h, 0);
    return r;
}

TEST(BusActivation, UnconfiguredTerminalWithKernelDriverComesUp)
{
    // Walks through the activation steps by hand and checks the state after each one, including
    // the refusals that activate() avoids by its order.
    vusb::Bus bus;
    vusb::TerminalInfo info;
    info.configuration = 0;
    info.kernel_driver = "cdc_acm";
    vusb::Terminal& t = bus.add_terminal(info);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, info.vid, info.pid);
    ASSERT_NE(h, nullptr);
    int config = -1;
    ASSERT_EQ(libusb_get_configuration(h, &config), 0);
    EXPECT_EQ(config, 0);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);  // no interfaces yet
    ASSERT_EQ(libusb_set_configuration(h, 1), 0);
    // Setting the configuration binds the kernel driver, so the claim is refused until the driver
    // has been detached.
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 1);
    EXPECT_EQ(libusb_claim_interface(h, 0), LIBUSB_ERROR_BUSY);
    ASSERT_EQ(libusb_detach_kernel_driver(h, 0), 0);
    EXPECT_EQ(libusb_kernel_driver_active(h, 0), 0);
    ASSERT_EQ(libusb_claim_interface(h, 0), 0);
    vusb::Stats s = t.stats();
    EXPECT_EQ(s.configuration, 1);
    EXPECT_TRUE(s.claimed);
    EXPECT_EQ(s.kernel_driver, "");
    // The driver is gone by now, so it is the claim alone that makes the terminal refuse a new
    // configuration.
    EXPECT_EQ(libusb_set_configuration(h, 1), LIBUSB_ERROR_BUSY);  // claimed
    ASSERT_EQ(libusb_release_interface(h, 0), 0);
    EXPECT_FALSE(t.stats().claimed);
    libusb_close(h);
    libusb_exit(ctx);
}

// One starting state, one injected fault and the result activate() should give. An empty driver
// means that none is bound.
struct FaultCase {
    const char* name;
    int configuration;
    const char* driver;
    std::function<void(vusb::Terminal&)> inject;
    int expected;  // result of activate()
};

class BusFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(BusFault, ActivationReportsIt)
{
    const FaultCase& c = GetParam();
    vusb::Bus bus;
    vusb::TerminalInfo info;
    info.configuration = c.configuration;
    info.kernel_driver = c.driver;
    vusb::Terminal& t = bus.add_terminal(info);
    // The fault is in place before libusb opens the terminal, and opening must still succeed:
    // these faults touch only the activation steps.
    c.inject(t);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, info.vid, info.pid);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(activate(h), c.expected);
    libusb_close(h);
    libusb_exit(ctx);
}

// The expected values are libusb's translation of the errno: EBUSY and ENODEV have codes of their
// own, while EIO falls under LIBUSB_ERROR_OTHER for these calls. One case injects a configuration
// fault into a terminal that is already configured and expects 0, which proves that the request is
// not sent.
INSTANTIATE_TEST_SUITE_P(
    Faults, BusFault,
    ::testing::Values(
        FaultCase{"none", 0, "usbhid", [](vusb::Terminal&) {}, 0},
        FaultCase{"set_configuration_busy", 0, "", [](vusb::Terminal& term) { term.fail_set_configuration(EBUSY); },
                  LIBUSB_ERROR_BUSY},
        FaultCase{"set_configuration_io", 0, "", [](vusb::Terminal& term) { term.fail_set_configuration(EIO); },
                  LIBUSB_ERROR_OTHER},
        FaultCase{"set_configuration_not_asked_when_configured", 1, "",
                  [](vusb::Terminal& term) { term.fail_set_configuration(EIO); }, 0},
        FaultCase{"detach_io", 1, "usbhid", [](vusb::Terminal& term) { term.fail_detach(EIO); }, LIBUSB_ERROR_OTHER},
        FaultCase{"detach_gone", 1, "usbhid", [](vusb::Terminal& term) { term.fail_detach(ENODEV); },
                  LIBUSB_ERROR_NO_DEVICE},
        FaultCase{"claim_busy", 1, "", [](vusb::Terminal& term) { term.fail_claim(EBUSY); }, LIBUSB_ERROR_BUSY},
        FaultCase{"claim_gone", 1, "", [](vusb::Terminal& term) { term.fail_claim(ENODEV); }, LIBUSB_ERROR_NO_DEVICE}),
    [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

// result and transferred are what the host is told; delivered is the number of bytes that the
// terminal's handler got.
struct OutFaultCase {
    const char* name;
    std::function<void(vusb::Terminal&)> inject;
    int result;
    int transferred;
    std::size_t delivered;
};

class BusOutFault : public BusTest, public ::testing::WithParamInterface<OutFaultCase> {};

TEST_P(BusOutFault, NextOutTransferOnly)
{
    const OutFaultCase& c = GetParam();
    OutCollector out(*terminal_);
    ASSERT_NE(open_claimed(), nullptr);
    // Injected after the claim, so the next OUT transfer is the one below.
    c.inject(*terminal_);
    Bytes data = pattern(100);
    int n = -1;
    EXPECT_EQ(libusb_bulk_transfer(handle_, 0x01, data.data(), 100, &n, 5000), c.result);
    EXPECT_EQ(n, c.transferred);
    // A transfer is counted also when it fails, so one OUT transfer is expected in every case.
    ASSERT_TRUE(terminal_->wait_until([](const vusb::Stats& s) { return s.out_urbs == 1; }));
    EXPECT_EQ(out.bytes(), Bytes(data.begin(), data.begin() + static_cast<long>(c.delivered)));

    // The fault is spent: the next transfer goes through whole.
    ASSERT_EQ(libusb_bulk_transfer(handle_, 0x01, data.data(), 100, &n, 5000), 0);
    EXPECT_EQ(n, 100);
    // The collector still holds the bytes of the faulted transfer: in the short case 10 + 100 =
    // 110.
    EXPECT_EQ(out.wait_bytes(c.delivered + 100).size(), c.delivered + 100);
}

// The stall and the protocol error fail the call with nothing transferred. A short transfer is no
// error for libusb: it returns 0 and only the count, 10 or 0, tells.
INSTANTIATE_TEST_SUITE_P(
    Faults, BusOutFault,
    ::testing::Values(
        OutFaultCase{"stall", [](vusb::Terminal& term) { term.fail_next_out(-EPIPE); }, LIBUSB_ERROR_PIPE, 0, 0},
        OutFaultCase{"protocol_error", [](vusb::Terminal& term) { term.fail_next_out(-EPROTO); }, LIBUSB_ERROR_IO, 0, 0},
        OutFaultCase{"short", [](vusb::Terminal& term) { term.short_next_out(10); }, 0, 10, 10},
        OutFaultCase{"nothing_taken", [](vusb::Terminal& term) { term.short_next_out(0); }, 0, 0, 0}),
    [](const ::testing::TestParamInfo<OutFaultCase>& i) { return std::string(i.param.name); });

// A kernel uevent socket as the link library opens one; umockdev's preload
// turns it into $UMOCKDEV_DIR/event<fd>.
class UeventSocket {
public:
    // Joins multicast group 1, on which the kernel sends its uevents. When the socket or the bind
    // fails, fd() stays -1 and the test has to check it.
    UeventSocket()
    {
        fd_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = 1;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~UeventSocket()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    int fd() const { return fd_; }
    // The next message and its sender's port id, or nothing within 5 s.
    bool receive(std::string* message, unsigned* port)
    {
        pollfd p{fd_, POLLIN, 0};
        // A timeout and a poll error both count as no message.
        if (poll(&p, 1, 5000) != 1)
            return false;
        char buf[2048];
        sockaddr_nl from{};
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // recvmsg is used because the sender's address is needed as well: a message from the
        // kernel has port id 0.
        ssize_t n = recvmsg(fd_, &msg, 0);
        if (n <= 0)
            return false;
        // The length is passed explicitly because the fields are separated by zero bytes.
        message->assign(buf, static_cast<std::size_t>(n));
        *port = from.nl_family == AF_NETLINK ? from.nl_pid : ~0u;
        return true;
    }
    // Skips messages in udev's own format ("libudev" magic) that umockdev
    // sends beside the kernel's.
    bool receive_kernel(std::string* message, unsigned* port)
    {
        // Each skipped message starts a new wait of up to 5 s.
        while (receive(message, port))
            if (message->compare(0, 7, "libudev") != 0)
                return true;
        return false;
    }

private:
    int fd_ = -1;
};

// Gives the leading part of the uevent for the fixture's terminal, to be compared as a prefix. The
// minor follows from bus 1, device 4: (1 - 1) * 128 + 4 - 1 = 3.
std::string expected_uevent(const char* action)
{
    std::string m = std::string(action) + "@/devices/usb1/1-4";
    const char* fields[] = {"ACTION=", "DEVPATH=/devices/usb1/1-4", "SUBSYSTEM=usb", "MAJOR=189", "MINOR=3",
                            "DEVNAME=bus/usb/001/004", "DEVTYPE=usb_device", "PRODUCT=1209/7a01/100",
                            "TYPE=0/0/0", "BUSNUM=001", "DEVNUM=004"};
    for (const char* f : fields) {
        // The zero byte goes in front of each field and so ends the one before it.
        m += '\0';
        m += f;
        if (std::strcmp(f, "ACTION=") == 0)
            m += action;
    }
    m += "\0SEQNUM=";
    return m;
}

TEST_F(BusTest, RemovalEndsTransfersAndSendsKernelUevent)
{
    // The socket is opened before the removal, since a uevent goes only to sockets that exist when
    // it is sent.
    UeventSocket uevents;
    ASSERT_GE(uevents.fd(), 0);
    ASSERT_NE(open_claimed(), nullptr);
    Async pending(handle_, 0x81, Bytes(8192));
    ASSERT_EQ(libusb_submit_transfer(pending.transfer), 0);
    // The read has to be pending on the terminal first, or the removal would have no transfer to
    // end.
    ASSERT_TRUE(terminal_->wait_until([](const vusb::Stats& s) { return s.in_urbs_pending == 1; }));

    terminal_->remove();
    ASSERT_TRUE(pending.wait(ctx_));
    EXPECT_EQ(pending.status, LIBUSB_TRANSFER_NO_DEVICE);
    unsigned char b = 0;
    int n = 0;
    EXPECT_EQ(libusb_bulk_transfer(handle_, 0x01, &b, 1, &n, 1000), LIBUSB_ERROR_NO_DEVICE);
    struct stat st;
    // The device node disappears together with the terminal.
    EXPECT_NE(stat("/dev/bus/usb/001/004", &st), 0);
    EXPECT_FALSE(terminal_->stats().present);

    std::string message;
    unsigned port = ~0u;
    ASSERT_TRUE(uevents.receive_kernel(&message, &port));
    EXPECT_EQ(port, 0u);
    const std::string want = expected_uevent("remove");
    EXPECT_EQ(message.substr(0, want.size()), want);
    // The last field is terminated too, not just separated from the others.
    EXPECT_EQ(message.back(), '\0');

    // Back at the same address: an "add" uevent, and the old handle stays dead.
    terminal_->arrive();
    ASSERT_TRUE(uevents.receive_kernel(&message, &port));
    const std::string add = expected_uevent("add");
    EXPECT_EQ(message.substr(0, add.size()), add);
    EXPECT_EQ(libusb_bulk_transfer(handle_, 0x01, &b, 1, &n, 1000), LIBUSB_ERROR_NO_DEVICE);
    // open_claimed() overwrites handle_, so the old handle is closed here. The handle opened next
    // belongs to the new arrival and works.
    libusb_close(handle_);
    handle_ = nullptr;

    OutCollector out(*terminal_);
    ASSERT_NE(open_claimed(), nullptr);
    ASSERT_EQ(libusb_bulk_transfer(handle_, 0x01, &b, 1, &n, 1000), 0);
    EXPECT_EQ(out.wait_bytes(1).size(), 1u);
}

TEST_F(BusTest, EditedUeventReachesEverySocketUnchanged)
{
    UeventSocket first, second;
    ASSERT_GE(second.fd(), 0);
    // Only builds the message; nothing is sent until send_uevent().
    Bytes message = terminal_->kernel_uevent("bind");
    std::string text(message.begin(), message.end());
    const std::string from = "DEVTYPE=usb_device";
    text.replace(text.find(from), from.size(), "DEVTYPE=usb_interface");
    // At least two, because other uevent sockets in the process may get it as well.
    EXPECT_GE(bus_.send_uevent(Bytes(text.begin(), text.end())), 2u);
    for (UeventSocket* s : {&first, &second}) {
        std::string got;
        unsigned port = ~0u;
        ASSERT_TRUE(s->receive_kernel(&got, &port));
        // The whole message is compared, zero bytes included, so neither the edit nor the
        // transport may change anything.
        EXPECT_EQ(got, text);
        EXPECT_EQ(port, 0u);
    }
}

TEST_F(BusTest, ChildProcessUsesTheSameBed)
{
    // The echo runs in this process, while the host side runs in the child.
    terminal_->on_out([this](const std::uint8_t* p, std::size_t n) { terminal_->push_in(p, n); });
    vusb::Child child = bus_.spawn({CHILD_PROBE, "1209", "7a01", "hello from the child"});
    // Status 0 means that the child got its text back unchanged; the 20 bytes counted below are
    // the length of that text.
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(terminal_->stats().out_bytes, 20u);
}

// The bus goes while umockdev's thread is inside a terminal's ioctl handler
// (an OUT handler that the test holds): the terminal's state is freed only
// after the call has ended.
TEST(BusTeardown, WaitsForAHandlerCallInFlight)
{
    auto bus = std::make_unique<vusb::Bus>();
    vusb::TerminalInfo info;
    info.devnum = 4;
    vusb::Terminal& t = bus->add_terminal(info);
    std::mutex mutex;
    std::condition_variable cv;
    bool inside = false, release = false;
    t.on_out([&](const std::uint8_t*, std::size_t) {
        std::unique_lock<std::mutex> lk(mutex);
        inside = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
    });
    int fd = open(t.node().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    std::thread client([fd] {
        unsigned char byte = 1;
        usbdevfs_urb urb{};
        urb.type = USBDEVFS_URB_TYPE_BULK;
        urb.endpoint = 0x01;
        urb.buffer = &byte;
        urb.buffer_length = 1;
        ioctl(fd, USBDEVFS_SUBMITURB, &urb);  // answered once the handler returns
        close(fd);  // the test bed's teardown waits for its clients
    });
    {
        std::unique_lock<std::mutex> lk(mutex);
        ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return inside; }));
    }
    std::atomic<bool> gone{false};
    std::atomic<bool> released_first{false};
    std::thread teardown([&] {
        bus.reset();
        gone = true;
    });
    // Without the wait the bus would be gone well before this.
    for (int i = 0; i < 30 && !gone; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        std::lock_guard<std::mutex> lk(mutex);
        released_first = !gone;
        release = true;
        cv.notify_all();
    }
    client.join();
    teardown.join();
    EXPECT_TRUE(released_first) << "the bus went while its handler ran";
}

}  // namespace
