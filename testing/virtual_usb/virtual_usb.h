// Virtual USB bus: terminals on a umockdev test bed, served by an emulation
// of usbfs, so that the real libusb-1.0 runs unchanged under umockdev's
// preload (umockdev-wrapper, or LD_PRELOAD=libumockdev-preload.so.0).
//
//   vusb::Bus bus;                          // one per process; create it before
//                                           // libusb_init and before other threads
//   vusb::TerminalInfo info;                // ids, strings, bus number, address ...
//   info.serial = "T-0001";
//   vusb::Terminal& t = bus.add_terminal(info);   // node /dev/bus/usb/001/002
//
//   t.on_out([](const std::uint8_t* p, std::size_t n) { ... });
//                                           // host -> terminal bytes (OUT 0x01),
//                                           // called on the bus thread
//   t.push_in(bytes);                       // terminal -> host (IN 0x81); one push
//                                           // is one device write: no URB holds
//                                           // bytes of two pushes
//   t.fail_set_configuration(EBUSY);        // persistent faults, 0 clears
//   t.fail_detach(EIO); t.fail_claim(EBUSY);
//   t.fail_next_out(-EPIPE);                // one-shot: next OUT URB ends with it
//   t.short_next_out(10);                   // one-shot: next OUT URB takes 10 bytes
//   t.fail_next_in(-EPIPE);                 // one-shot: next IN URB ends with it at once
//   t.fail_in(-EPROTO);                     // every IN URB ends with it (0 clears)
//   t.fail_in_submit(EIO);                  // IN submissions refused (0 clears)
//   t.hold_discarded(); ... t.release_discarded();   // cancelled URBs end later
//   t.hold_in(); ... t.release_in();        // completions kept back, then given
//   t.hold_out(); ... t.release_out();
//   t.remove();                             // URBs end with ENODEV, the node goes,
//                                           // a kernel "remove" uevent reaches every
//                                           // intercepted uevent socket
//   t.remove_when_drained();                // the same, once the host took all IN bytes
//   t.arrive();                             // back at the same address, "add" uevent
//   t.wait_until([](const vusb::Stats& s) { return s.in_urbs_pending > 0; });
//   bus.send_uevent(t.kernel_uevent("bind"));   // any kernel-format message
//
//   vusb::Child c = bus.spawn({"/path/to/program", "arg"});   // same test bed
//   int status = c.wait();
//
// Tests run under the preload: tavro_add_test(... UMOCKDEV). libusb sees
// terminals added after libusb_init through udev's events; close its handles
// and call libusb_exit before the Bus goes. In ThreadSanitizer builds the bus
// brings suppressions for the uninstrumented GLib, umockdev and libudev;
// AddressSanitizer builds need ASAN_OPTIONS=verify_asan_link_order=0, which
// tavro_add_test sets and child_environment() adds.
//
// The test bed lives in UMOCKDEV_DIR, which the Bus sets in the process's
// environment; children inherit it. umockdev answers the ioctls of the
// terminals' nodes on a thread of its own, the bus thread. Handlers given to
// on_out run there (or inside release_out, on its caller's thread), one at a
// time per terminal; they may call push_in, remove, arrive and the fault
// switches, but must not wait for the host.
#ifndef TAVRO_VIRTUAL_USB_H
#define TAVRO_VIRTUAL_USB_H

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vusb {

using Bytes = std::vector<std::uint8_t>;

// What a terminal looks like on the bus.
struct TerminalInfo {
    std::uint16_t vid = 0x1209;
    std::uint16_t pid = 0x7a01;
    std::uint16_t bcd_device = 0x0100;
    std::string manufacturer = "Tavro";
    std::string product = "Virtual terminal";
    std::string serial = "VT0001";
    int busnum = 1;
    int devnum = 0;             // 0: the next free address on the bus, from 2
    int speed = 480;            // Mbit/s as in sysfs: 1.5, 12, 480, 5000 ... (integral)
    int configuration = 1;      // bConfigurationValue at arrival; 0 = unconfigured
    std::string kernel_driver;  // driver bound to interface 0 at arrival; empty: none
    std::uint16_t max_packet = 512;
};

// Counters and state of one terminal, as the host left it.
struct Stats {
    bool present = false;
    int configuration = 0;
    bool claimed = false;
    std::string kernel_driver;
    std::size_t out_urbs = 0;         // OUT URBs completed (any status)
    std::size_t out_bytes = 0;        // bytes handed to the OUT handler
    std::size_t in_urbs = 0;          // IN URBs completed with data (or a zero-length packet)
    std::size_t in_bytes = 0;         // bytes the host took from IN
    std::size_t in_urbs_pending = 0;  // IN URBs waiting for data
    std::size_t in_bytes_queued = 0;  // pushed bytes not yet taken
    std::size_t held = 0;             // completions held back (both directions)
    std::size_t discarded = 0;        // URBs the host discarded
    std::size_t discards_held = 0;    // discarded URBs whose completion is held
    std::size_t in_failed = 0;        // IN URBs ended by fail_next_in / fail_in
    std::size_t clear_halts = 0;      // USBDEVFS_CLEAR_HALT requests
    std::size_t control_urbs = 0;     // control transfers on endpoint 0
    std::size_t open_clients = 0;     // open file descriptors of the node
};

using OutHandler = std::function<void(const std::uint8_t* data, std::size_t len)>;

class Bus;

// One terminal on the bus. Owned by its Bus; the reference stays valid until
// the Bus is destroyed, also across remove() and arrive().
class Terminal {
public:
    struct State;

    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal();

    const TerminalInfo& info() const;
    std::string node() const;         // "/dev/bus/usb/001/002"
    std::string sysfs_path() const;   // "/sys/devices/usb1/1-2"
    std::string devpath() const;      // "/devices/usb1/1-2", as in uevents

    // Replaces the OUT handler; returns when a call of the old one is no
    // longer running (at once when called from inside it).
    void on_out(OutHandler handler);

    void push_in(const void* data, std::size_t len);
    void push_in(const Bytes& bytes) { push_in(bytes.data(), bytes.size()); }

    // Persistent failures of the host's control requests, as errno values
    // (0 clears): set configuration, detach of the kernel driver, claim.
    void fail_set_configuration(int err);
    void fail_detach(int err);
    void fail_claim(int err);
    // One-shot faults of the next OUT URB: it ends with this URB status
    // (negative errno, e.g. -EPIPE) and its bytes are lost; or it is short
    // and only the first `accepted` bytes reach the terminal.
    void fail_next_out(int status);
    void short_next_out(std::size_t accepted);
    // IN faults: the next IN URB, or every one until cleared with 0, ends
    // with this URB status at submission (-EPIPE is a stall); submissions of
    // IN URBs fail with this errno until cleared.
    void fail_next_in(int status);
    void fail_in(int status);
    void fail_in_submit(int err);

    void hold_in();
    void release_in();
    void hold_out();
    void release_out();
    // URBs that the host discards while this holds end (as cancelled) only
    // on release.
    void hold_discarded();
    void release_discarded();

    void remove();
    // Removes the terminal once the host has taken every byte pushed on IN
    // (at once when nothing waits): a device that goes after its last write.
    void remove_when_drained();
    void arrive();

    // The kernel-format uevent of this terminal for an action ("add",
    // "remove", "bind" ...), ready for Bus::send_uevent, e.g. after editing.
    Bytes kernel_uevent(const std::string& action) const;

    Stats stats() const;
    // Waits until pred(stats) holds; false on timeout. Every change of the
    // terminal's state wakes the waiter.
    bool wait_until(const std::function<bool(const Stats&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    friend class Bus;
    Terminal(Bus& bus, TerminalInfo info);
    std::unique_ptr<State> state_;
};

// A program started on the same test bed. Killed and reaped on destruction
// if still running.
class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    pid_t pid() const { return pid_; }
    // Exit status, 128 + signal number for a killed program, or -1 when it
    // did not end within the timeout (it is killed then).
    int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    pid_t pid_ = -1;
};

class Bus {
public:
    Bus();
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Adds a terminal (and sends a kernel "add" uevent). Throws
    // std::runtime_error when the address is taken or the test bed refuses it.
    Terminal& add_terminal(const TerminalInfo& info = TerminalInfo());

    std::string dir() const;  // UMOCKDEV_DIR

    // In this process poll() finds a node's descriptor ready only while a
    // completed URB waits to be reaped, as the kernel's; true restores
    // umockdev's own behaviour (always ready), for comparison.
    static void set_nodes_always_ready(bool always);

    // Sends one kernel-format uevent datagram to every intercepted uevent
    // socket ($UMOCKDEV_DIR/event*); returns how many took it.
    std::size_t send_uevent(const Bytes& message) const;

    // The environment a child needs to see this test bed: the current
    // environment with UMOCKDEV_DIR, umockdev's preload in LD_PRELOAD and
    // verify_asan_link_order=0 in ASAN_OPTIONS, then `extra` ("NAME=value").
    std::vector<std::string> child_environment(const std::vector<std::string>& extra = {}) const;
    // Starts argv[0] (a path) with that environment. Throws std::runtime_error
    // when it cannot be started.
    Child spawn(const std::vector<std::string>& argv,
                const std::vector<std::string>& extra_env = {}) const;

    struct Impl;

private:
    friend class Terminal;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vusb

#endif
