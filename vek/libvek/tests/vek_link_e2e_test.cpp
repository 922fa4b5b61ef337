// The link library end to end on the virtual USB bus: enumeration, device
// information, open failures, a long mixed stream both ways, removal,
// closing paths and hotplug notices.
#include "vek_echo_terminal.h"
#include "vek_link_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <set>
#include <thread>

namespace {

using vek_test::Bytes;
using vek_test::EchoTerminal;
using vek_test::fds_back_to;
using vek_test::kPid;
using vek_test::kVid;
using vek_test::Link;
using vek_test::link_frame;
using vek_test::open_fds;
using vek_test::released;
using vek_test::terminal_info;
using namespace std::chrono_literals;

// Payload i of the mixed stream: mostly short requests, some near the
// 4095/4096 boundary, a few long ones.
Bytes stream_payload(uint32_t i)
{
    // The payload depends on i alone, so the receiving side can work it out again instead of
    // keeping 10000 sent frames. The product wraps modulo 2^32. For i = 0, h is 0 and the size is
    // 4094. For i = 1, h % 20 is 1 and (h >> 8) % 16000 is 889, giving 4985 bytes.
    uint32_t h = i * 2654435761u;
    size_t n;
    switch (h % 20) {
    case 0:
        n = 4094 + (h >> 8) % 4;
        break; // 4094 .. 4097
    case 1:
        n = 4096 + (h >> 8) % 16000;
        break; // long form
    case 2:
    case 3:
    case 4:
    case 5:
        n = 141 + (h >> 8) % 3900;
        break;
    default:
        // Sizes run from 4 to 140. The lower bound of 4 must stay, because the index is copied
        // over the first four bytes below.
        n = 4 + (h >> 8) % 137;
        break; // pool-sized
    }
    Bytes p = vek_test::pattern(n, (uint8_t)i);
    // The pattern's seed is i cut to 8 bits and repeats every 256 frames. The full index at the
    // front keeps two payloads of equal size and seed different, so a lost or swapped frame shows
    // up in the comparison.
    memcpy(p.data(), &i, sizeof i);
    return p;
}

class LinkE2E : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so terminals do not carry over from one test
    // to the next. As a member, the bus also outlives the Link and EchoTerminal objects that are
    // locals of the test body.
    vusb::Bus bus;
};

TEST_F(LinkE2E, EnumerationCapacities)
{
    bus.add_terminal(terminal_info(0x7b01, 4, "A"));
    bus.add_terminal(terminal_info(0x7b01, 5, "B"));
    bus.add_terminal(terminal_info(0x7b02, 6, "other product"));
    Link link(kVid, 0x7b01);
    ASSERT_EQ(vek_init(&link.ctx), VEK_OK);
    // One path such as /dev/bus/usb/001/004 takes 20 characters and a terminating zero, 21 bytes.
    // Two need 42, so a capacity of 41 holds one whole path and 20 holds none. A path that does
    // not fit is left out, not cut short, and the third terminal is not listed because its product
    // differs.
    struct Case {
        int capacity;
        int count;
        int size;
    } cases[] = {{42, 2, 42}, {41, 1, 21}, {21, 1, 21}, {20, 0, 0}, {256, 2, 42}};
    for (const Case& c : cases) {
        char buf[256] = {0};
        // The size goes in as the capacity of the buffer and comes back as the number of bytes
        // used.
        int size = c.capacity;
        EXPECT_EQ(vek_device_enum(&link.ctx, buf, &size), c.count) << c.capacity;
        EXPECT_EQ(size, c.size) << c.capacity;
        std::set<std::string> paths;
        // The paths stand one after another, each with its own zero byte. With 42 bytes used, the
        // walk reads at 0 and 21 and ends at 42.
        for (int at = 0; at < size; at += (int)strlen(buf + at) + 1) {
            paths.insert(buf + at);
        }
        // The set merges equal paths, so a device listed twice would make this count too small.
        EXPECT_EQ(paths.size(), (size_t)c.count);
        for (const std::string& p : paths) {
            EXPECT_TRUE(p == "/dev/bus/usb/001/004" || p == "/dev/bus/usb/001/005") << p;
        }
        // The buffer starts zeroed and is larger than most of the capacities passed. In the
        // 42-byte case this looks at the first byte past the stated capacity, and in the 41-byte
        // case at the place where a second path would have begun.
        EXPECT_EQ(buf[c.size], '\0');
    }
}

TEST_F(LinkE2E, DescribesClosedAndOpenDevices)
{
    bus.add_terminal(terminal_info(kPid, 7, "SER-0007"));
    Link link;
    ASSERT_EQ(vek_init(&link.ctx), VEK_OK);
    vek_device_info_t info{};
    // The field is filled beforehand to prove that the call replaces old content.
    strcpy(info.manufacturer, "kept");
    ASSERT_EQ(vek_device_info(&link.ctx, nullptr, "/dev/bus/usb/001/007", &info), VEK_OK);
    EXPECT_STREQ(info.manufacturer, "Tavro");
    EXPECT_STREQ(info.product, "Counter terminal");
    EXPECT_STREQ(info.serial_number, "SER-0007");
    EXPECT_EQ(info.speed, 3);
    EXPECT_STREQ(info.speed_desc, "USB 2.0 (480Mbps)");

    vek_device_info_t first{};
    ASSERT_EQ(vek_device_info(&link.ctx, nullptr, "", &first), VEK_OK)
        << "empty path: first device";
    EXPECT_STREQ(first.serial_number, "SER-0007");

    ASSERT_EQ(vek_device_open(&link.ctx, &link.dev), VEK_OK);
    vek_device_info_t open_info{};
    // For an open device the context identifies it and the path may be null.
    ASSERT_EQ(vek_device_info(&link.ctx, &link.dev, nullptr, &open_info), VEK_OK);
    EXPECT_STREQ(open_info.serial_number, "SER-0007");
}

TEST_F(LinkE2E, OpenFailures)
{
    vusb::TerminalInfo unconfigured = terminal_info(kPid, 8);
    // Configuration 0 means unconfigured in USB, so the open has to select a configuration. This
    // is what lets the first case reach libusb_set_configuration.
    unconfigured.configuration = 0;
    vusb::Terminal& t = bus.add_terminal(unconfigured);
    Link link;
    ASSERT_EQ(vek_init(&link.ctx), VEK_OK);
    strcpy(link.dev.device_path, "/dev/bus/usb/001/008");
    // The count is taken after vek_init, so descriptors of the instance itself belong to the
    // baseline and only what a failed open leaves behind would raise it.
    const size_t fds = open_fds();

    struct Case {
        const char* name;
        std::function<void()> fault;
        int result;
        const char* log;
    } cases[] = {
        {"set configuration", [&] { t.fail_set_configuration(EBUSY); }, VEK_ERR_OTHER,
         "Error in libusb_set_configuration"},
        {"claim",
         [&] {
             // The cases build on each other: the earlier fault has to be lifted first, or the
             // open would stop before it reaches the claim.
             t.fail_set_configuration(0);
             t.fail_claim(EBUSY);
         },
         VEK_ERR_OTHER, "Cannot Claim Interface!"},
    };
    for (const Case& c : cases) {
        c.fault();
        EXPECT_EQ(vek_device_open(&link.ctx, &link.dev), c.result) << c.name;
        // A null data1 marks a context as closed. The destructor of Link relies on it when it
        // decides whether to call vek_device_close.
        EXPECT_EQ(link.dev.data1, nullptr) << c.name;
        EXPECT_TRUE(link.log.contains(c.log)) << c.name;
        EXPECT_TRUE(link.log.contains(" _device_open error,ret-->1")) << c.name;
        EXPECT_TRUE(fds_back_to(fds)) << c.name << ": nothing left open";
        EXPECT_TRUE(released(t)) << c.name;
    }
    // The last fault is still set after the loop and would make the successful open below fail.
    t.fail_claim(0);

    vek_device_ctx_t missing{};
    strcpy(missing.device_path, "/dev/bus/usb/001/099");
    EXPECT_EQ(vek_device_open(&link.ctx, &missing), VEK_ERR_NOT_FOUND);

    ASSERT_EQ(vek_device_open(&link.ctx, &link.dev), VEK_OK);
    EXPECT_TRUE(t.stats().claimed);
    // A second context for the same terminal is refused and stays closed, and so is a second open
    // of the first context. Neither attempt may disturb the claim already held, which the echo
    // below checks.
    vek_device_ctx_t twin{};
    strcpy(twin.device_path, "/dev/bus/usb/001/008");
    EXPECT_EQ(vek_device_open(&link.ctx, &twin), VEK_ERR_DEVICE);
    EXPECT_EQ(twin.data1, nullptr);
    EXPECT_EQ(vek_device_open(&link.ctx, &link.dev), VEK_ERR_DEVICE) << "already open";

    // The open device is undisturbed.
    EchoTerminal echo(t);
    ASSERT_EQ(link.send({1, 2, 3}), VEK_OK);
    ASSERT_TRUE(link.wait([&] { return link.received.size() == 1; }));
    EXPECT_EQ(link.received[0], Bytes({1, 2, 3}));
    EXPECT_EQ(vek_device_close(&link.dev), VEK_OK);
    EXPECT_EQ(link.dev.data1, nullptr);
    EXPECT_TRUE(released(t));
}

TEST_F(LinkE2E, TenThousandMixedFramesBothWays)
{
    vusb::Terminal& t = bus.add_terminal(terminal_info(kPid, 9));
    EchoTerminal echo(t);
    Link link;
    // Here the count comes before vek_init, unlike in OpenFailures, so after vek_free the
    // descriptors of the instance have to be gone as well as those of the device.
    const size_t fds = open_fds();
    ASSERT_EQ(vek_init(&link.ctx), VEK_OK);
    ASSERT_EQ(vek_device_open(&link.ctx, &link.dev), VEK_OK);
    // An empty path opens a matching device without writing its path back into the context.
    EXPECT_STREQ(link.dev.device_path, "");

    const uint32_t count = 10000;
    std::thread sender([&] {
        for (uint32_t i = 0; i < count; ++i) {
            Bytes p = stream_payload(i);
            // Every third frame goes out in two pieces, cut inside the four-byte index. The
            // shortest payload has 4 bytes, so the second piece has at least one.
            if (i % 3 == 0) {
                iovec iov[2] = {{p.data(), 3}, {p.data() + 3, p.size() - 3}};
                ASSERT_EQ(link.send_iovec(iov, 2, (int)p.size()), VEK_OK);
            } else {
                ASSERT_EQ(link.send(p), VEK_OK);
            }
        }
    });
    sender.join();
    // The callback has been collecting echoes while the sender ran. A failed ASSERT in the sender
    // ends just that thread's function, and the missing frames then show up here as a timeout.
    ASSERT_TRUE(link.wait([&] { return link.received.size() == count; }, 120s))
        << link.received_count() << " of " << count;
    // Comparing by position checks the order as well as the content of the frames.
    for (uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(link.received[i], stream_payload(i)) << "frame " << i;
    }
    EXPECT_EQ(echo.frames(), count);

    EXPECT_EQ(vek_device_close(&link.dev), VEK_OK);
    EXPECT_TRUE(released(t));
    EXPECT_EQ(vek_free(&link.ctx), VEK_OK);
    EXPECT_TRUE(fds_back_to(fds)) << "nothing left behind";
    EXPECT_TRUE(t.wait_until([](const vusb::Stats& st) { return st.in_urbs_pending == 0; }))
        << "the receive transfer was cancelled";
}

TEST_F(LinkE2E, CloseRightAfterOpenIsNotLost)
{
    vusb::Terminal& t = bus.add_terminal(terminal_info(kPid, 15));
    Link link;
    ASSERT_EQ(vek_init(&link.ctx), VEK_OK);
    // Nothing is sent or waited for between the two calls, so the close can come while the open
    // device is still starting up. Twenty rounds on the same contexts also show that a closed
    // context can be opened again.
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(vek_device_open(&link.ctx, &link.dev), VEK_OK) << i;
        ASSERT_EQ(vek_device_close(&link.dev), VEK_OK) << i;
        ASSERT_EQ(link.dev.data1, nullptr);
    }
    EXPECT_TRUE(released(t));
    EXPECT_EQ(vek_free(&link.ctx), VEK_OK);
}

TEST_F(LinkE2E, FailedOutTransferIsLoggedAndTheLinkGoesOn)
{
    vusb::Terminal& t = bus.add_terminal(terminal_info(kPid, 16));
    EchoTerminal echo(t);
    Link link;
    ASSERT_EQ(vek_init(&link.ctx), VEK_OK);
    ASSERT_EQ(vek_device_open(&link.ctx, &link.dev), VEK_OK);
    t.fail_next_out(-EPIPE);
    ASSERT_EQ(link.send({9, 9}), VEK_OK);
    // Waiting for the log line makes sure that the single fault has hit the first frame. Without
    // it the second send could be queued before the failure was handled.
    ASSERT_TRUE(link.log.wait_for("on_notify_cb transfer status"));
    ASSERT_EQ(link.send({7}), VEK_OK);
    ASSERT_TRUE(link.wait([&] { return !link.received.empty(); }));
    EXPECT_EQ(link.received[0], Bytes({7})) << "the failed transfer is not retried";
}

TEST_F(LinkE2E, RemovedMidStream)
{
    vusb::Terminal& t = bus.add_terminal(terminal_info(kPid, 10));
    EchoTerminal echo(t);
    Link link;
    ASSERT_EQ(vek_init(&link.ctx), VEK_OK);
    strcpy(link.dev.device_path, "/dev/bus/usb/001/010");
    ASSERT_EQ(vek_device_open(&link.ctx, &link.dev), VEK_OK);

    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::thread sender([&] {
        for (uint32_t i = 0; !stop; ++i) {
            // The sender stays about 50 frames ahead of the echoes at most, so the removal meets a
            // running stream and not a long backlog. After the removal no more echoes come, which
            // is why this loop must test stop too.
            while (!stop && i > link.received_count() + 50) {
                std::this_thread::sleep_for(100us);
            }
            Bytes p = stream_payload(i % 500);
            // The library is called directly because link.send would hide a busy result by trying
            // again. Here busy is accepted and the loop moves on to the next payload.
            int r = vek_device_send(&link.dev, p.data(), (int)p.size());
            if (r == VEK_ERR_REMOVED) {
                ++refused;
                std::this_thread::sleep_for(1ms);
            } else {
                ASSERT_TRUE(r == VEK_OK || r == VEK_ERR_BUSY) << r;
            }
        }
    });
    // The removal waits for 200 echoes so that traffic is flowing both ways when it happens.
    ASSERT_TRUE(link.wait([&] { return link.received.size() >= 200; }));
    t.remove();
    ASSERT_TRUE(link.wait([&] { return link.removed == 1; }));
    ASSERT_TRUE(link.wait(
        [&] { return !link.changes.empty() && link.changes.back().second == DISCONNECT; }));
    EXPECT_EQ(link.changes_seen().back().first, "/dev/bus/usb/001/010");
    uint8_t byte = 0;
    iovec iov{&byte, 1};
    // Both send functions refuse a removed device, but each reports it with its own code.
    EXPECT_EQ(vek_device_send(&link.dev, &byte, 1), VEK_ERR_REMOVED);
    EXPECT_EQ(vek_device_send_iovec(&link.dev, &iov, 1, 1), VEK_ERR_REMOVED_IOVEC);
    stop = true;
    sender.join();
    EXPECT_GT(refused.load(), 0);

    // A second removal notice does not call remove_cb again.
    bus.send_uevent(t.kernel_uevent("remove"));
    // The second DISCONNECT proves that the repeated notice has been handled. Checking the removal
    // count earlier would prove nothing.
    ASSERT_TRUE(link.wait([&] { return link.changes.size() >= 2; }));
    EXPECT_EQ(link.removed, 1);

    // A removed device still belongs to the application, which has to close it like any other, and
    // the close succeeds.
    EXPECT_EQ(vek_device_close(&link.dev), VEK_OK);
    EXPECT_EQ(vek_free(&link.ctx), VEK_OK);
}

TEST_F(LinkE2E, CloseFromRemoveCallback)
{
    vusb::Terminal& t = bus.add_terminal(terminal_info(kPid, 11));
    Link link;
    // The start value 1 differs from success, so a 0 later shows that the callback ran and its
    // close went through.
    std::atomic<int> closed{1};
    link.on_remove = [&] { closed = vek_device_close(&link.dev); };
    ASSERT_EQ(vek_init(&link.ctx), VEK_OK);
    ASSERT_EQ(vek_device_open(&link.ctx, &link.dev), VEK_OK);
    t.remove();
    ASSERT_TRUE(link.wait([&] { return link.removed == 1; }));
    // The fixture counts the removal before it calls on_remove, so the wait above can end while
    // the close is still running. The change notice comes after remove_cb has returned, and from
    // then on the results can be read.
    ASSERT_TRUE(link.wait([&] { return !link.changes.empty(); }));
    EXPECT_EQ(closed.load(), 0);
    EXPECT_EQ(link.dev.data1, nullptr);
    EXPECT_EQ(vek_free(&link.ctx), VEK_OK);
}

TEST_F(LinkE2E, KernelDriverIsDetachedOrTheOpenFails)
{
    vusb::TerminalInfo bound = terminal_info(kPid, 12);
    bound.kernel_driver = "usbhid";
    vusb::Terminal& t = bus.add_terminal(bound);
    Link link;
    ASSERT_EQ(vek_init(&link.ctx), VEK_OK);
    strcpy(link.dev.device_path, "/dev/bus/usb/001/012");
    ASSERT_EQ(t.stats().kernel_driver, "usbhid");

    // When detaching fails, the open must stop before the claim and leave the driver bound as it
    // was.
    t.fail_detach(EIO);
    EXPECT_EQ(vek_device_open(&link.ctx, &link.dev), VEK_ERR_OTHER);
    EXPECT_EQ(link.dev.data1, nullptr);
    EXPECT_TRUE(link.log.contains("Couldn't detach kernel driver!"));
    EXPECT_EQ(t.stats().kernel_driver, "usbhid");
    EXPECT_FALSE(t.stats().claimed);

    t.fail_detach(0);
    ASSERT_EQ(vek_device_open(&link.ctx, &link.dev), VEK_OK);
    EXPECT_EQ(t.stats().kernel_driver, "");
    EXPECT_TRUE(t.stats().claimed);
    EXPECT_EQ(vek_device_close(&link.dev), VEK_OK);
    EXPECT_TRUE(released(t));
}

TEST_F(LinkE2E, HotplugNotices)
{
    vusb::Terminal& t = bus.add_terminal(terminal_info(kPid, 13));
    Link link;
    ASSERT_EQ(vek_init(&link.ctx), VEK_OK);

    // Ignored: an interface, another product, a bind.
    Bytes iface = t.kernel_uevent("remove");
    // Kernel messages separate their fields with zero bytes. Building the string from iterators
    // keeps them, where a C string would end at the first one.
    std::string text(iface.begin(), iface.end());
    // If the text to replace is missing, the message comes back unchanged and would count as a
    // real removal. The assertion on DEVTYPE below rules that out for the first message.
    auto swap = [](std::string s, const std::string& from, const std::string& to) {
        size_t at = s.find(from);
        if (at != std::string::npos) {
            s.replace(at, from.size(), to);
        }
        return Bytes(s.begin(), s.end());
    };
    ASSERT_NE(text.find("DEVTYPE=usb_device"), std::string::npos);
    bus.send_uevent(swap(text, "DEVTYPE=usb_device", "DEVTYPE=usb_interface"));
    bus.send_uevent(swap(text, "PRODUCT=1209/7a01/", "PRODUCT=1209/7a02/"));
    bus.send_uevent(t.kernel_uevent("bind"));

    // Removal of a device that is not open still sends DISCONNECT.
    t.remove();
    ASSERT_TRUE(link.wait([&] { return !link.changes.empty(); }));
    EXPECT_EQ(link.changes_seen()[0],
              std::make_pair(std::string("/dev/bus/usb/001/013"), DISCONNECT));

    // The clock is read before the terminal arrives, so the measured time cannot be shorter than
    // the real delay. The bound of 450 ms leaves 50 ms of tolerance below the half second.
    auto before = std::chrono::steady_clock::now();
    t.arrive();
    ASSERT_TRUE(link.wait([&] { return link.changes.size() >= 2; }));
    auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(link.changes_seen()[1], std::make_pair(std::string("/dev/bus/usb/001/013"), CONNECT));
    EXPECT_GE(waited, 450ms) << "announced half a second later";
    EXPECT_EQ(link.changes_seen().size(), 2u) << "the ignored messages produced nothing";
}

TEST_F(LinkE2E, RemoveCallbackWithoutChangeCallback)
{
    vusb::Terminal& t = bus.add_terminal(terminal_info(kPid, 14));
    Link link;
    // With no change callback there is no notice to wait for, so the test follows the removal
    // through remove_cb alone.
    link.ctx.device_change_cb = nullptr;
    ASSERT_EQ(vek_init(&link.ctx), VEK_OK);
    ASSERT_EQ(vek_device_open(&link.ctx, &link.dev), VEK_OK);
    t.remove();
    ASSERT_TRUE(link.wait([&] { return link.removed == 1; }));
    EXPECT_EQ(vek_device_close(&link.dev), VEK_OK);
    EXPECT_EQ(vek_free(&link.ctx), VEK_OK);
    EXPECT_TRUE(link.changes.empty());
}

} // namespace
