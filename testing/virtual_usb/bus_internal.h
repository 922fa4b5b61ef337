// Inner records of the virtual USB bus, shared by its units.
#ifndef TAVRO_VIRTUAL_USB_INTERNAL_H
#define TAVRO_VIRTUAL_USB_INTERNAL_H

#include "virtual_usb.h"

#include <umockdev.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace vusb {

// The test bed. umockdev serves the nodes' ioctls on a thread of its own
// (the bus thread); the Bus's callers change the test bed under `mutex`.
struct Bus::Impl {
    UMockdevTestbed* testbed = nullptr;
    std::string dir;
    std::mutex mutex;  // over the test bed and `terminals`; never held by ioctl handlers
    std::vector<std::unique_ptr<Terminal>> terminals;
    std::atomic<unsigned> seqnum{1000};
};

// One URB between submission and reaping.
struct Urb {
    UMockdevIoctlClient* client = nullptr;  // the submitter (weak: its record owns it)
    UMockdevIoctlData* urb = nullptr;       // the caller's struct usbdevfs_urb
    UMockdevIoctlData* buffer = nullptr;    // its data, null when empty
    unsigned long addr = 0;                 // the URB's address in the caller
    std::uint8_t type = 0;
    std::uint8_t endpoint = 0;
    int length = 0;
    int status = 0;
    int actual = 0;

    Urb() = default;
    Urb(const Urb&) = delete;
    Urb& operator=(const Urb&) = delete;
    ~Urb();
};

struct Client {
    UMockdevIoctlClient* client = nullptr;  // referenced while registered
    unsigned generation = 0;                // the arrival the client opened
};

struct InChunk {
    Bytes bytes;
    std::size_t offset = 0;
};

// What the node's signal handlers are given instead of the State: umockdev
// calls them on its own thread, also while the State goes, so the State
// waits here for the calls that are running, and the gate lives until GLib
// drops the last handler (one reference per signal connection).
struct HandlerGate {
    std::mutex mutex;
    std::condition_variable idle;
    Terminal::State* state = nullptr;  // null once the State is going
    int running = 0;
    std::atomic<int> refs{0};
};

struct Terminal::State {
    Bus::Impl& bus;
    TerminalInfo info;
    std::string node;       // "/dev/bus/usb/BBB/DDD"
    std::string devpath;    // "/devices/usbB/B-D"
    UMockdevIoctlBase* handler = nullptr;
    HandlerGate* gate = nullptr;
    // What poll() reports for the node (poll.cpp): ready_fd is readable while
    // a completed URB waits to be reaped; node_file (the test bed's file of
    // the node) is set under the node registry's mutex.
    int ready_fd = -1;
    bool ready_signalled = false;
    std::string node_file;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;

    OutHandler out_handler;
    bool delivering = false;             // a handler call is running
    std::thread::id delivering_thread;
    bool present = false;
    unsigned generation = 0;   // advanced by every removal
    int configuration = 0;
    std::string driver;
    UMockdevIoctlClient* claimed_by = nullptr;

    int set_configuration_error = 0;
    int detach_error = 0;
    int claim_error = 0;
    int next_out_status = 0;
    bool next_out_short = false;
    std::size_t next_out_accepted = 0;
    bool holding_in = false;
    bool holding_out = false;
    bool releasing_out = false;  // release_out() is handing the held URBs over
    bool remove_when_drained = false;
    int in_status = 0;          // IN URBs end with it at submission
    bool in_status_once = false;
    int in_submit_error = 0;
    bool holding_discarded = false;

    std::map<UMockdevIoctlClient*, Client> clients;
    std::deque<InChunk> in_queue;
    std::deque<std::unique_ptr<Urb>> in_pending;   // IN URBs waiting for data
    std::deque<std::unique_ptr<Urb>> held_in;      // IN URBs filled, completion held
    std::deque<std::unique_ptr<Urb>> held_out;     // OUT URBs not yet taken
    std::deque<std::unique_ptr<Urb>> held_discarded;  // discarded, completion held
    std::deque<std::unique_ptr<Urb>> ready;        // completed, waiting to be reaped
    Stats counters;

    State(Bus::Impl& b, TerminalInfo i) : bus(b), info(std::move(i)) {}
    ~State();

    // Under the bus's mutex.
    void attach();
    void add_to_testbed();
    void write_attribute(const char* name, const std::string& value) const;

    // Bus thread.
    gboolean on_ioctl(UMockdevIoctlClient* client);
    void on_client_connected(UMockdevIoctlClient* client);
    void on_client_vanished(UMockdevIoctlClient* client);

    // Neither `mutex` nor the bus's held.
    void remove();
    void remove_if_drained();
    Bytes kernel_uevent(const std::string& action) const;

    // Caller holds `mutex`.
    bool alive(UMockdevIoctlClient* client) const;
    void fill_in_urbs();
    void complete(std::unique_ptr<Urb> urb);
    // Under the mutex: stops holding and completes what was held, in order.
    void release_held(bool& holding, std::deque<std::unique_ptr<Urb>>& held);
    void sync_ready();
    void fail_all(int status);
    Stats snapshot() const;

    // `mutex` not held: hands an OUT URB's bytes to the terminal and
    // completes it.
    void take_out(std::unique_ptr<Urb> urb);
};

// Kernel-format uevent and the test bed's description of a terminal.
Bytes kernel_uevent_for(const TerminalInfo& info, const std::string& devpath,
                        const std::string& action, unsigned seqnum);
std::string testbed_description(const TerminalInfo& info, const std::string& devpath,
                                int configuration);
Bytes device_descriptor(const TerminalInfo& info);
Bytes configuration_descriptor(const TerminalInfo& info);
Bytes string_descriptor(const TerminalInfo& info, unsigned index);
std::size_t broadcast_uevent(const std::string& dir, const Bytes& message);

// The nodes that poll() answers for (poll.cpp).
void register_node(Terminal::State* s);
void unregister_node(Terminal::State* s);

}  // namespace vusb

#endif
