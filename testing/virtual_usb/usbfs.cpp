// A terminal's node: the usbfs ioctls that libusb uses, answered from the
// terminal's state.
#include "bus_internal.h"

#include <linux/usbdevice_fs.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vusb {

namespace {

// Upper bound for one URB's buffer, 16 MiB; SUBMITURB answers a longer or a negative length with
// ENOMEM before any buffer memory is resolved.
constexpr int max_urb_length = 16 * 1024 * 1024;
// Reported unchanged by GET_CAPABILITIES. The reap-after-disconnect bit is backed by the
// REAPURBNDELAY case, which hands out finished URBs even when the terminal is gone.
constexpr std::uint32_t capabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                       USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                       USBDEVFS_CAP_BULK_SCATTER_GATHER |
                                       USBDEVFS_CAP_REAP_AFTER_DISCONNECT;

// Lets a unique_ptr own one GObject reference. unique_ptr does not call its deleter for a null
// pointer, so a failed resolve needs no special handling.
struct DataUnref {
    void operator()(UMockdevIoctlData* d) const { g_object_unref(d); }
};
using Data = std::unique_ptr<UMockdevIoctlData, DataUnref>;

// Follows the pointer stored at offset inside d and makes len bytes of the caller's memory
// available. The result owns a reference; it is null, with a message on stderr, if the memory
// cannot be read, and the ioctl cases turn that into EFAULT.
Data resolve(UMockdevIoctlData* d, std::size_t offset, std::size_t len)
{
    GError* error = nullptr;
    Data r(umockdev_ioctl_data_resolve(d, offset, len, &error));
    if (!r) {
        std::fprintf(stderr, "virtual USB bus: cannot read the caller's memory: %s\n",
                     error ? error->message : "?");
        g_clear_error(&error);
    }
    return r;
}

// A handler call inside the gate: the State stays until it has ended.
class GateCall {
public:
    // Reads the state and counts the call under one lock, so the State's destructor either sees
    // this call in running or has already cleared the pointer. With the pointer cleared nothing is
    // counted and state() returns null.
    explicit GateCall(gpointer gate) : gate_(static_cast<HandlerGate*>(gate))
    {
        std::lock_guard<std::mutex> lk(gate_->mutex);
        state_ = gate_->state;
        if (state_)
            gate_->running++;
    }
    ~GateCall()
    {
        // An uncounted call must not lower running, or the destructor's wait could end while
        // another call is still inside the State.
        if (!state_)
            return;
        std::lock_guard<std::mutex> lk(gate_->mutex);
        gate_->running--;
        // Wakes ~State, which waits on idle until running is 0.
        gate_->idle.notify_all();
    }
    GateCall(const GateCall&) = delete;
    GateCall& operator=(const GateCall&) = delete;
    Terminal::State* state() const { return state_; }

private:
    HandlerGate* gate_;
    Terminal::State* state_ = nullptr;
};

// Entry point for an ioctl on the node. A client that still calls after the State has shut its
// gate gets ENODEV here, since it would otherwise wait for an answer forever.
gboolean on_handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer gate)
{
    GateCall call(gate);
    if (!call.state()) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    return call.state()->on_ioctl(client);
}

void on_connected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer gate)
{
    GateCall call(gate);
    if (call.state())
        call.state()->on_client_connected(client);
}

void on_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer gate)
{
    GateCall call(gate);
    if (call.state())
        call.state()->on_client_vanished(client);
}

// Destroy notifier of a signal connection: gives back the reference that gate_connect took. The
// gate is deleted with the last connection, which may be later than the end of the State it
// pointed to.
void gate_unref(gpointer gate, GClosure*)
{
    auto* g = static_cast<HandlerGate*>(gate);
    if (g->refs.fetch_sub(1) == 1)
        delete g;
}

// Connects a signal with the gate, not the State, as its data: a callback that arrives late then
// finds a valid gate with a null state. Each connection holds its own reference.
void gate_connect(UMockdevIoctlBase* handler, HandlerGate* gate, const char* signal, GCallback cb)
{
    gate->refs++;
    g_signal_connect_data(handler, signal, cb, gate, gate_unref, GConnectFlags(0));
}

// Appends in order, so URBs within one queue keep their sequence. The moved-from entries are null
// pointers until clear() drops them.
void move_all(std::deque<std::unique_ptr<Urb>>& from, std::deque<std::unique_ptr<Urb>>& to)
{
    for (auto& u : from)
        to.push_back(std::move(u));
    from.clear();
}

}  // namespace

// An Urb owns one reference to the caller's URB structure and one to its buffer. Either may be
// null: a zero-length URB has no buffer, and one whose buffer could not be resolved has neither.
Urb::~Urb()
{
    if (buffer)
        g_object_unref(buffer);
    if (urb)
        g_object_unref(urb);
}

// Must not run inside a handler call on the same thread: that call is counted in running, so the
// wait below would never end.
Terminal::State::~State()
{
    unregister_node(this);
    if (handler) {
        // No handler call runs on this State once the gate is shut.
        {
            // Clearing state first turns new calls away, then the wait lets the counted ones
            // finish. The other order would let a new call slip in after the wait.
            std::unique_lock<std::mutex> lk(gate->mutex);
            gate->state = nullptr;
            gate->idle.wait(lk, [this] { return gate->running == 0; });
        }
        umockdev_testbed_detach_ioctl(bus.testbed, node.c_str(), nullptr);
        // Disconnecting drops the connections' references and with them the gate, so gate is not
        // to be used after this line.
        g_signal_handlers_disconnect_by_data(handler, gate);
        g_object_unref(handler);
    }
    // Each entry holds the reference taken in on_client_connected; clients that have not vanished
    // by now are released here.
    for (auto& c : clients)
        g_object_unref(c.second.client);
    if (ready_fd >= 0)
        close(ready_fd);
}

// Adds the sysfs device with the configuration from info, not the current one, so a terminal that
// comes back starts as it did the first time. Throws if the test bed refuses it.
void Terminal::State::add_to_testbed()
{
    GError* error = nullptr;
    std::string description = testbed_description(info, devpath, info.configuration);
    if (!umockdev_testbed_add_from_string(bus.testbed, description.c_str(), &error)) {
        std::string what = std::string("virtual USB bus: test bed refused the terminal: ") +
                           (error ? error->message : "?");
        g_clear_error(&error);
        throw std::runtime_error(what);
    }
}

// Puts the terminal on the bus for the first time. Later returns go through Terminal::arrive(),
// which keeps the handler, gate and eventfd made here.
void Terminal::State::attach()
{
    add_to_testbed();
    handler = umockdev_ioctl_base_new();
    gate = new HandlerGate;
    // Set before the signals are connected, because a callback that finds a null state answers
    // ENODEV.
    gate->state = this;
    gate_connect(handler, gate, "handle-ioctl", G_CALLBACK(on_handle_ioctl));
    gate_connect(handler, gate, "client-connected", G_CALLBACK(on_connected));
    gate_connect(handler, gate, "client-vanished", G_CALLBACK(on_vanished));
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(bus.testbed, node.c_str(), handler, &error)) {
        std::string what = std::string("virtual USB bus: cannot serve ") + node + ": " +
                           (error ? error->message : "?");
        g_clear_error(&error);
        throw std::runtime_error(what);
    }
    // Stays readable while finished URBs wait in ready; sync_ready() keeps the two in step.
    // Non-blocking, so that its read or write can never stall a thread that holds the mutex.
    ready_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    register_node(this);
    std::lock_guard<std::mutex> lk(mutex);
    present = true;
    configuration = info.configuration;
    // The kernel's driver is bound only in a configured device; an empty string stands for no
    // driver throughout.
    driver = configuration > 0 ? info.kernel_driver : std::string();
}

void Terminal::State::on_client_connected(UMockdevIoctlClient* client)
{
    std::lock_guard<std::mutex> lk(mutex);
    Client& c = clients[client];
    // The reference keeps the pointer, which is also the map key, from being reused by another
    // client while the entry exists. It is taken once, even if the signal comes twice.
    if (!c.client)
        c.client = static_cast<UMockdevIoctlClient*>(g_object_ref(client));
    // Ties the client to the present stay of the terminal; alive() compares it after a removal.
    c.generation = generation;
    changed.notify_all();
}

// Closing a node ends all that the client had there: its queued URBs are destroyed without being
// completed and its claim falls away, so another client can claim the interface.
void Terminal::State::on_client_vanished(UMockdevIoctlClient* client)
{
    std::lock_guard<std::mutex> lk(mutex);
    auto drop = [client](std::deque<std::unique_ptr<Urb>>& q) {
        q.erase(std::remove_if(q.begin(), q.end(),
                               [client](const std::unique_ptr<Urb>& u) { return u->client == client; }),
                q.end());
    };
    drop(in_pending);
    drop(held_in);
    drop(held_out);
    drop(held_discarded);
    drop(ready);
    // Dropping entries from ready may have emptied it, and the eventfd would otherwise stay
    // readable with nothing to reap.
    sync_ready();
    if (claimed_by == client)
        claimed_by = nullptr;
    auto it = clients.find(client);
    if (it != clients.end()) {
        g_object_unref(it->second.client);
        clients.erase(it);
    }
    changed.notify_all();
}

// A file that cannot be opened is passed over silently; the ioctl that caused the write still
// succeeds.
void Terminal::State::write_attribute(const char* name, const std::string& value) const
{
    // Straight to the file: the test bed's own calls are not made from the
    // bus thread.
    const std::string path = bus.dir + "/sys" + devpath + "/" + name;
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(value.c_str(), f);
        std::fclose(f);
    }
}

// Takes the terminal off the bus. Every URB still pending or held completes with -ENODEV and stays
// reapable, while queued IN bytes are lost. A second call does nothing.
void Terminal::State::remove()
{
    // Bus mutex first, then the State's, the same order as in arrive(); swapping them in one place
    // could deadlock. It is held to the end so that a removal and an arrival cannot mix their test
    // bed changes and uevents.
    std::lock_guard<std::mutex> bus_lock(bus.mutex);
    {
        std::lock_guard<std::mutex> lk(mutex);
        if (!present)
            return;
        present = false;
        remove_when_drained = false;
        // Clients opened before this point stay dead even if the terminal arrives again. A client
        // that connected in generation 0 finds 1 after the removal and gets ENODEV until it opens
        // the node anew.
        generation++;
        claimed_by = nullptr;
        in_queue.clear();
        fail_all(-ENODEV);
    }
    // The device leaves the test bed before the uevent goes out, so a listener that reacts by
    // scanning sysfs no longer finds it.
    umockdev_testbed_remove_device(bus.testbed, ("/sys" + devpath).c_str());
    broadcast_uevent(bus.dir, kernel_uevent("remove"));
}

// Carries out a removal asked for by remove_when_drained() once in_queue is empty. Only that queue
// counts: bytes already copied into a held URB do not delay it. Call it without the mutex.
void Terminal::State::remove_if_drained()
{
    bool drained;
    {
        std::lock_guard<std::mutex> lk(mutex);
        drained = remove_when_drained && in_queue.empty();
    }
    // remove() locks the same mutex, so the decision is taken in the block above and acted on
    // after its release. If two threads get here, the second finds present false and returns.
    if (drained)
        remove();
}

// Each call uses up a sequence number of the bus, even if the message is only built and not sent.
Bytes Terminal::State::kernel_uevent(const std::string& action) const
{
    return kernel_uevent_for(info, devpath, action, ++bus.seqnum);
}

// Needs the mutex. A client without an entry counts as current, so only present decides for it; a
// known one must also have connected since the last removal.
bool Terminal::State::alive(UMockdevIoctlClient* client) const
{
    auto it = clients.find(client);
    return present && (it == clients.end() || it->second.generation == generation);
}

// The common end of every URB: it becomes reapable, the eventfd is raised and waiters are woken.
// Status and byte count must be set before, and the mutex must be held.
void Terminal::State::complete(std::unique_ptr<Urb> urb)
{
    ready.push_back(std::move(urb));
    sync_ready();
    changed.notify_all();
}

// Ends a hold and completes the held URBs in the order they were queued. The flag passed in must
// belong to the queue passed in; the caller holds the mutex.
void Terminal::State::release_held(bool& holding, std::deque<std::unique_ptr<Urb>>& held)
{
    holding = false;
    while (!held.empty()) {
        complete(std::move(held.front()));
        held.pop_front();
    }
}

// Call it with the mutex held after each change to ready. It acts only when ready turns empty or
// non-empty, so the eventfd's counter is 0 or 1, however many URBs are waiting.
void Terminal::State::sync_ready()
{
    const bool want = !ready.empty();
    if (want == ready_signalled || ready_fd < 0)
        return;
    std::uint64_t v = 1;
    // Writing adds 1 to the counter and makes the descriptor readable; reading resets it to 0. The
    // flag changes only on success, so a failed attempt is repeated at the next call.
    ssize_t n = want ? write(ready_fd, &v, sizeof v) : read(ready_fd, &v, sizeof v);
    if (n == static_cast<ssize_t>(sizeof v))
        ready_signalled = want;
}

// Pairs waiting IN URBs with queued device bytes, oldest first, until one side runs out. Both
// push_in() and SUBMITURB call it, as either can bring the missing half; the mutex must be held.
void Terminal::State::fill_in_urbs()
{
    while (!in_pending.empty() && !in_queue.empty()) {
        std::unique_ptr<Urb> urb = std::move(in_pending.front());
        in_pending.pop_front();
        InChunk& chunk = in_queue.front();
        // One URB never takes bytes from two chunks. With a chunk of 100 bytes and URBs of 64, the
        // first gets 64 and the second 36, even if another chunk is queued behind. An empty chunk
        // completes one URB with 0 bytes.
        std::size_t n = std::min<std::size_t>(urb->length, chunk.bytes.size() - chunk.offset);
        if (n > 0)
            std::memcpy(urb->buffer->data, chunk.bytes.data() + chunk.offset, n);
        chunk.offset += n;
        // A device write ends with a short packet: its last bytes end the URB.
        if (chunk.offset == chunk.bytes.size())
            in_queue.pop_front();
        urb->actual = static_cast<int>(n);
        counters.in_urbs++;
        counters.in_bytes += n;
        // The hold comes after the copy: a held URB already has its bytes and is counted, but the
        // client cannot reap it yet.
        if (holding_in)
            held_in.push_back(std::move(urb));
        else
            complete(std::move(urb));
    }
    changed.notify_all();
}

// Completes every unfinished URB with the given status and no bytes, also those already filled or
// discarded. URBs in ready keep their own result. Needs the mutex.
void Terminal::State::fail_all(int status)
{
    std::deque<std::unique_ptr<Urb>> failed;
    move_all(in_pending, failed);
    move_all(held_in, failed);
    move_all(held_out, failed);
    move_all(held_discarded, failed);
    for (auto& u : failed) {
        u->status = status;
        u->actual = 0;
        complete(std::move(u));
    }
}

// Copies the running counters and derives the rest from the queues; the caller holds the mutex so
// that the figures belong together.
Stats Terminal::State::snapshot() const
{
    Stats s = counters;
    s.present = present;
    s.configuration = configuration;
    s.claimed = claimed_by != nullptr;
    s.kernel_driver = driver;
    s.in_urbs_pending = in_pending.size();
    s.in_bytes_queued = 0;
    // Counts what is left of each chunk: one of 100 bytes with 64 already taken adds 36.
    for (const InChunk& c : in_queue)
        s.in_bytes_queued += c.bytes.size() - c.offset;
    // Held discards are reported apart, in discards_held, and are not part of this sum.
    s.held = held_in.size() + held_out.size();
    s.discards_held = held_discarded.size();
    s.open_clients = clients.size();
    return s;
}

// Hands an OUT URB to the handler and completes it. Must be called without the mutex, which it
// takes before and after the handler but not during it. Meanwhile the URB is in no queue, so
// neither a discard nor a removal can reach it.
void Terminal::State::take_out(std::unique_ptr<Urb> urb)
{
    OutHandler deliver;
    std::size_t n = 0;
    {
        std::lock_guard<std::mutex> lk(mutex);
        // An injected status is used up by one URB, which then delivers nothing. A short write set
        // at the same time waits for the URB after it.
        if (next_out_status != 0) {
            urb->status = next_out_status;
            next_out_status = 0;
        } else {
            n = static_cast<std::size_t>(urb->length);
            if (next_out_short) {
                // For a URB of 100 bytes and an accepted count of 40, the handler sees the first
                // 40 and the client reads an actual length of 40. A count above the URB's length
                // changes nothing.
                n = std::min(n, next_out_accepted);
                next_out_short = false;
            }
            // A copy, so that the handler can replace out_handler through on_out() while it is
            // running itself.
            deliver = out_handler;
        }
        urb->actual = static_cast<int>(n);
        // on_out() waits on this flag, and the thread id exempts the handler's own thread. Without
        // a handler the bytes count as accepted and are dropped.
        delivering = deliver && n > 0;
        delivering_thread = std::this_thread::get_id();
    }
    // The handler may answer at once (push_in) or remove the terminal.
    if (deliver && n > 0)
        deliver(urb->buffer->data, n);
    std::lock_guard<std::mutex> lk(mutex);
    delivering = false;
    counters.out_urbs++;
    counters.out_bytes += n;
    // Also notifies changed, which releases an on_out() waiting for delivering to turn false.
    complete(std::move(urb));
}

// Decides each request under the mutex and gives one answer at the end: 0, or -1 with err as
// errno. The OUT handler runs between the two, so the client's submit call returns only after the
// handler has.
gboolean Terminal::State::on_ioctl(UMockdevIoctlClient* client)
{
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    long result = 0;
    int err = 0;
    std::unique_ptr<Urb> out;  // an OUT URB to hand over once the mutex is released
    // Declared out here, like slot, so that the reaped URB and the pointer's slot outlive the
    // answer to the client at the end.
    std::unique_ptr<Urb> reaped;
    Data slot;
    {
        std::lock_guard<std::mutex> lk(mutex);
        const bool live = alive(client);
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            Data d = resolve(arg, 0, sizeof(std::uint32_t));
            if (!live || !d) {
                err = live ? EFAULT : ENODEV;
                break;
            }
            std::uint32_t caps = capabilities;
            std::memcpy(d->data, &caps, sizeof caps);
            break;
        }
        // Accepts -1, 0 and 1. Both -1 and 0 leave the device unconfigured, which empties the
        // sysfs attribute. The order of the checks decides which error wins: a missing terminal
        // comes before bad memory, and that before an injected error.
        case USBDEVFS_SETCONFIGURATION: {
            Data d = resolve(arg, 0, sizeof(int));
            int value = 0;
            if (d)
                std::memcpy(&value, d->data, sizeof value);
            if (!live)
                err = ENODEV;
            else if (!d)
                err = EFAULT;
            else if (set_configuration_error)
                err = set_configuration_error;
            else if (value < -1 || value > 1)
                err = EINVAL;
            else if (claimed_by || !driver.empty())
                err = EBUSY;  // the kernel refuses while an interface is claimed
            else {
                // A new configuration binds the kernel's driver again.
                configuration = value < 0 ? 0 : value;
                driver = configuration > 0 ? info.kernel_driver : std::string();
                write_attribute("bConfigurationValue", configuration > 0 ? std::to_string(configuration) : "");
            }
            break;
        }
        case USBDEVFS_GETDRIVER: {
            Data d = resolve(arg, 0, sizeof(usbdevfs_getdriver));
            if (!live || !d) {
                err = live ? EFAULT : ENODEV;
                break;
            }
            auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
            // A claim through the node shows up as the driver usbfs, as in the kernel, and hides
            // the name of the bound one.
            const std::string name = claimed_by ? std::string("usbfs") : driver;
            if (g->interface != 0 || configuration == 0 || name.empty())
                err = ENODATA;
            else {
                std::memset(g->driver, 0, sizeof g->driver);
                // At most size - 1 bytes are copied over the zeroed field, so the name is always
                // terminated, cut if need be.
                std::memcpy(g->driver, name.data(), std::min(name.size(), sizeof g->driver - 1));
            }
            break;
        }
        case USBDEVFS_IOCTL: {
            Data d = resolve(arg, 0, sizeof(usbdevfs_ioctl));
            if (!live || !d) {
                err = live ? EFAULT : ENODEV;
                break;
            }
            // Wrapped requests for the interface's driver: DISCONNECT unbinds it and gives ENODATA
            // if none is bound; CONNECT binds it again but leaves things as they are while a
            // client holds the claim.
            auto* c = reinterpret_cast<usbdevfs_ioctl*>(d->data);
            if (c->ifno != 0 || configuration == 0)
                err = EINVAL;
            else if (c->ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
                if (detach_error)
                    err = detach_error;
                else if (driver.empty())
                    err = ENODATA;
                else
                    driver.clear();
            } else if (c->ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) {
                if (!claimed_by)
                    driver = info.kernel_driver;
            } else {
                err = ENOTTY;
            }
            break;
        }
        // There is one interface, number 0, with one owner. Claiming it again as its owner
        // succeeds; releasing it without owning it is EINVAL. A bound kernel driver blocks a claim
        // until it is detached.
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE: {
            Data d = resolve(arg, 0, sizeof(unsigned int));
            unsigned int ifno = 0;
            if (d)
                std::memcpy(&ifno, d->data, sizeof ifno);
            if (!live)
                err = ENODEV;
            else if (!d)
                err = EFAULT;
            else if (request == USBDEVFS_RELEASEINTERFACE) {
                if (ifno != 0 || claimed_by != client)
                    err = EINVAL;
                else
                    claimed_by = nullptr;
            } else if (ifno != 0 || configuration == 0)
                err = ENOENT;
            else if (claim_error)
                err = claim_error;
            else if (!driver.empty() || (claimed_by && claimed_by != client))
                err = EBUSY;
            else
                claimed_by = client;
            break;
        }
        case USBDEVFS_CLEAR_HALT:
            counters.clear_halts++;
            err = live ? 0 : ENODEV;
            break;
        case USBDEVFS_RESET:
            err = live ? 0 : ENODEV;
            break;
        // Checks the URB, copies its parameters into an Urb and routes it: control is answered at
        // once, IN waits for device bytes, OUT goes to the handler or the held queue. A refused
        // URB leaves no trace in any queue.
        case USBDEVFS_SUBMITURB: {
            Data d = resolve(arg, 0, sizeof(usbdevfs_urb));
            if (!d) {
                err = EFAULT;
                break;
            }
            const auto* u = reinterpret_cast<const usbdevfs_urb*>(d->data);
            // Bit 7 of the endpoint address gives the direction: 0x01 is bulk OUT, 0x81 bulk IN.
            const bool bulk = u->type == USBDEVFS_URB_TYPE_BULK && (u->endpoint == 0x01 || u->endpoint == 0x81);
            const bool control = u->type == USBDEVFS_URB_TYPE_CONTROL && (u->endpoint & 0x7f) == 0;
            if (!live)
                err = ENODEV;
            else if (!bulk && !control)
                err = EINVAL;
            else if (u->buffer_length < 0 || u->buffer_length > max_urb_length)
                err = ENOMEM;
            else if (control && u->buffer_length < 8)
                err = EINVAL;
            else if (bulk && configuration == 0)
                err = ENOENT;
            else if (bulk && (!driver.empty() || (claimed_by && claimed_by != client)))
                err = EBUSY;
            else if (bulk && u->endpoint == 0x81 && in_submit_error)
                err = in_submit_error;
            if (err)
                break;
            auto urb = std::make_unique<Urb>();
            urb->client = client;
            // The address of the structure in the client's memory identifies the URB later:
            // DISCARDURB names it by that address.
            urb->addr = d->client_addr;
            urb->type = u->type;
            urb->endpoint = u->endpoint;
            urb->length = u->buffer_length;
            if (urb->length > 0) {
                Data b = resolve(d.get(), offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(urb->length));
                if (!b) {
                    err = EFAULT;
                    break;
                }
                urb->buffer = b.release();
            }
            // Ownership moves only now: the buffer was resolved through d, and if that failed d
            // would still free itself.
            urb->urb = d.release();
            if (control) {
                counters.control_urbs++;
                // Setup packet, then the data stage.
                const std::uint8_t* setup = urb->buffer->data;
                // The setup packet's 16-bit fields are little-endian. For a descriptor request the
                // value's high byte is the type and its low byte the index, so 0x0302 asks for
                // string 2.
                const unsigned value = setup[2] | setup[3] << 8;
                const unsigned wanted = setup[6] | setup[7] << 8;
                Bytes reply;
                if (setup[0] == 0x80 && setup[1] == 6) {  // GET_DESCRIPTOR
                    const unsigned type = value >> 8;
                    reply = type == 1 ? device_descriptor(info)
                          : type == 2 ? configuration_descriptor(info)
                          : type == 3 ? string_descriptor(info, value & 0xff) : Bytes();
                    if (reply.empty())
                        urb->status = -EPIPE;
                } else if (setup[0] == 0x80 && setup[1] == 8) {  // GET_CONFIGURATION
                    reply = {static_cast<std::uint8_t>(configuration)};
                } else if (setup[0] & 0x80) {
                    // Other requests that read from the device stall. Those that write to it fall
                    // through and succeed with no effect and a length of 0.
                    urb->status = -EPIPE;
                }
                // The reply is cut to what was asked for and to the room behind the 8 setup bytes.
                // An 18-byte reply to a request for 8, in a buffer of 72, gives 8.
                const std::size_t n = std::min<std::size_t>({reply.size(), wanted,
                                                             static_cast<std::size_t>(urb->length - 8)});
                if (n > 0)
                    std::memcpy(urb->buffer->data + 8, reply.data(), n);
                urb->actual = static_cast<int>(n);
                complete(std::move(urb));
            } else if (urb->endpoint == 0x81) {
                if (!claimed_by)
                    claimed_by = client;  // the kernel claims on first use, too
                // An injected status hits URBs as they are submitted; those already in in_pending
                // go on waiting for data.
                if (in_status != 0) {
                    urb->status = in_status;
                    if (in_status_once)
                        in_status = 0;
                    counters.in_failed++;
                    complete(std::move(urb));
                } else {
                    in_pending.push_back(std::move(urb));
                    // Bytes pushed before this URB came in complete it at once.
                    fill_in_urbs();
                }
            } else {
                if (!claimed_by)
                    claimed_by = client;
                // While release_out() is still emptying the queue, a new URB must line up behind
                // it, or it would overtake older bytes.
                if (holding_out || releasing_out)
                    held_out.push_back(std::move(urb));
                else
                    out = std::move(urb);
            }
            break;
        }
        // Gives the client its oldest finished URB. The search comes before the check for a live
        // terminal, so URBs failed by a removal can still be collected; only then does the client
        // see ENODEV.
        case USBDEVFS_REAPURBNDELAY: {
            auto it = std::find_if(ready.begin(), ready.end(),
                                   [client](const std::unique_ptr<Urb>& u) { return u->client == client; });
            if (it == ready.end()) {
                err = live ? EAGAIN : ENODEV;
                break;
            }
            // Resolved before the URB leaves ready: on EFAULT it stays there and can be reaped by
            // a later call.
            slot = resolve(arg, 0, sizeof(void*));
            if (!slot) {
                err = EFAULT;
                break;
            }
            reaped = std::move(*it);
            ready.erase(it);
            sync_ready();
            auto* u = reinterpret_cast<usbdevfs_urb*>(reaped->urb->data);
            u->status = reaped->status;
            u->actual_length = reaped->actual;
            // The client gets back the address of its own URB structure, with status and length
            // filled in just above.
            umockdev_ioctl_data_set_ptr(slot.get(), 0, reaped->urb);
            break;
        }
        // A discarded URB is not dropped: it completes with -ENOENT and must still be reaped. One
        // that is already in ready is not found and gives EINVAL, but keeps its result.
        case USBDEVFS_DISCARDURB: {
            Data d = resolve(arg, 0, sizeof(usbdevfs_urb));
            if (!d) {
                err = EFAULT;
                break;
            }
            const unsigned long addr = d->client_addr;
            bool found = false;
            for (auto* q : {&in_pending, &held_in, &held_out}) {
                auto it = std::find_if(q->begin(), q->end(), [&](const std::unique_ptr<Urb>& u) {
                    return u->client == client && u->addr == addr;
                });
                if (it == q->end())
                    continue;
                std::unique_ptr<Urb> u = std::move(*it);
                q->erase(it);
                u->status = -ENOENT;
                // A held OUT URB never reached the handler, so it reports no bytes. A held IN URB
                // keeps its count, since its bytes have already left in_queue.
                if (q == &held_out)
                    u->actual = 0;
                counters.discarded++;
                if (holding_discarded)
                    held_discarded.push_back(std::move(u));
                else
                    complete(std::move(u));
                found = true;
                break;
            }
            if (!found)
                err = live ? EINVAL : ENODEV;
            break;
        }
        default:
            err = ENOTTY;
            break;
        }
        if (err)
            result = -1;
        // Any request may have changed what a wait_until() predicate looks at, so waiters check
        // again after each one.
        changed.notify_all();
    }
    if (out)
        take_out(std::move(out));
    umockdev_ioctl_client_complete(client, result, err);
    // A submitted IN URB may have taken the last queued bytes. The removal it sets off comes after
    // the answer, so the submit itself still succeeds.
    if (request == USBDEVFS_SUBMITURB)
        remove_if_drained();
    return TRUE;
}

// ---------------------------------------------------------------------------

Terminal::Terminal(Bus& bus, TerminalInfo info) : state_(new State(*bus.impl_, std::move(info)))
{
    // Bus 1, device 5 gives /dev/bus/usb/001/005 and /devices/usb1/1-5. Both paths must be set
    // before attach() uses them.
    char node[32], devpath[48];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", state_->info.busnum, state_->info.devnum);
    std::snprintf(devpath, sizeof devpath, "/devices/usb%d/%d-%d", state_->info.busnum,
                  state_->info.busnum, state_->info.devnum);
    state_->node = node;
    state_->devpath = devpath;
}

Terminal::~Terminal() = default;

const TerminalInfo& Terminal::info() const
{
    return state_->info;
}

std::string Terminal::node() const
{
    return state_->node;
}

std::string Terminal::sysfs_path() const
{
    return "/sys" + state_->devpath;
}

std::string Terminal::devpath() const
{
    return state_->devpath;
}

// May be called from inside the handler: the wait lets the delivering thread through, which would
// otherwise wait for itself.
void Terminal::on_out(OutHandler handler)
{
    State& s = *state_;
    std::unique_lock<std::mutex> lk(s.mutex);
    // Once this returns the old handler is not running, unless it is the
    // caller.
    s.changed.wait(lk, [&s] { return !s.delivering || s.delivering_thread == std::this_thread::get_id(); });
    s.out_handler = std::move(handler);
}

// Queues one device write as a chunk of its own, whose end also ends a URB. Writes to an absent
// terminal are dropped.
void Terminal::push_in(const void* data, std::size_t len)
{
    State& s = *state_;
    const auto* p = static_cast<const std::uint8_t*>(data);
    {
        std::lock_guard<std::mutex> lk(s.mutex);
        if (!s.present)
            return;  // nobody is there to send it
        s.in_queue.push_back(InChunk{Bytes(p, p + len)});
        s.fill_in_urbs();
    }
    // Outside the block, because it takes the mutex itself; the push may have been consumed
    // entirely by waiting URBs.
    s.remove_if_drained();
}

// Here, as in fail_detach(), fail_claim() and fail_in_submit(), err is a positive errno that goes
// to the client as the ioctl's error. It applies to every call until it is set to 0.
void Terminal::fail_set_configuration(int err)
{
    std::lock_guard<std::mutex> lk(state_->mutex);
    state_->set_configuration_error = err;
}

void Terminal::fail_detach(int err)
{
    std::lock_guard<std::mutex> lk(state_->mutex);
    state_->detach_error = err;
}

void Terminal::fail_claim(int err)
{
    std::lock_guard<std::mutex> lk(state_->mutex);
    state_->claim_error = err;
}

// The status is stored in the URB as it is, so it follows the URB convention of negative errno
// values, such as -EPIPE. 0 cancels a failure not yet used.
void Terminal::fail_next_out(int status)
{
    std::lock_guard<std::mutex> lk(state_->mutex);
    state_->next_out_status = status;
}

void Terminal::short_next_out(std::size_t accepted)
{
    std::lock_guard<std::mutex> lk(state_->mutex);
    state_->next_out_short = true;
    state_->next_out_accepted = accepted;
}

void Terminal::fail_next_in(int status)
{
    std::lock_guard<std::mutex> lk(state_->mutex);
    state_->in_status = status;
    state_->in_status_once = true;
}

// Unlike fail_next_in(), the status stays for every IN URB submitted from now on, until it is set
// to 0.
void Terminal::fail_in(int status)
{
    std::lock_guard<std::mutex> lk(state_->mutex);
    state_->in_status = status;
    state_->in_status_once = false;
}

void Terminal::fail_in_submit(int err)
{
    std::lock_guard<std::mutex> lk(state_->mutex);
    state_->in_submit_error = err;
}

void Terminal::hold_discarded()
{
    std::lock_guard<std::mutex> lk(state_->mutex);
    state_->holding_discarded = true;
}

void Terminal::release_discarded()
{
    std::lock_guard<std::mutex> lk(state_->mutex);
    state_->release_held(state_->holding_discarded, state_->held_discarded);
}

void Terminal::hold_in()
{
    std::lock_guard<std::mutex> lk(state_->mutex);
    state_->holding_in = true;
}

void Terminal::release_in()
{
    std::lock_guard<std::mutex> lk(state_->mutex);
    state_->release_held(state_->holding_in, state_->held_in);
}

void Terminal::hold_out()
{
    std::lock_guard<std::mutex> lk(state_->mutex);
    state_->holding_out = true;
}

void Terminal::release_out()
{
    State& s = *state_;
    // The held bytes reach the handler here, in order; URBs that come in
    // meanwhile queue behind them, so the bus thread hands nothing over
    // until the queue is empty.
    {
        std::lock_guard<std::mutex> lk(s.mutex);
        // A second caller, or the handler itself, returns at once and must not take this to mean
        // that the queue is empty.
        if (s.releasing_out)
            return;
        s.releasing_out = true;
        s.holding_out = false;
    }
    for (;;) {
        std::unique_ptr<Urb> urb;
        {
            std::lock_guard<std::mutex> lk(s.mutex);
            // The check and the clearing of releasing_out share one lock, so no URB can join the
            // queue unseen between them.
            if (s.held_out.empty()) {
                s.releasing_out = false;
                s.changed.notify_all();
                return;
            }
            urb = std::move(s.held_out.front());
            s.held_out.pop_front();
        }
        // The mutex is free here, so the handler may call back into the terminal, and further URBs
        // can queue up while it runs.
        s.take_out(std::move(urb));
    }
}

void Terminal::remove()
{
    state_->remove();
}

// Removes at once if no IN bytes are queued; otherwise the push_in() or SUBMITURB that empties the
// queue does it.
void Terminal::remove_when_drained()
{
    {
        std::lock_guard<std::mutex> lk(state_->mutex);
        state_->remove_when_drained = true;
    }
    state_->remove_if_drained();
}

// Brings a removed terminal back; on a present one it does nothing. Clients from before the
// removal are not revived and have to open the node again.
void Terminal::arrive()
{
    State& s = *state_;
    std::lock_guard<std::mutex> bus_lock(s.bus.mutex);
    {
        std::lock_guard<std::mutex> lk(s.mutex);
        if (s.present)
            return;
    }
    // Runs without the State's mutex, while the bus mutex keeps other arrivals and removals out.
    // If it throws, present is still false.
    s.add_to_testbed();
    {
        std::lock_guard<std::mutex> lk(s.mutex);
        s.present = true;
        s.configuration = s.info.configuration;
        s.driver = s.configuration > 0 ? s.info.kernel_driver : std::string();
        s.changed.notify_all();
    }
    // Sent last, so that a listener which opens the node on the event finds the terminal present
    // and configured.
    broadcast_uevent(s.bus.dir, s.kernel_uevent("add"));
}

Bytes Terminal::kernel_uevent(const std::string& action) const
{
    return state_->kernel_uevent(action);
}

Stats Terminal::stats() const
{
    std::lock_guard<std::mutex> lk(state_->mutex);
    return state_->snapshot();
}

// Returns pred's last result, so false means that the time ran out. pred runs with the mutex held
// and must judge by the Stats alone: a call from it to a method that locks, such as stats(), would
// deadlock.
bool Terminal::wait_until(const std::function<bool(const Stats&)>& pred,
                          std::chrono::milliseconds timeout) const
{
    const State& s = *state_;
    std::unique_lock<std::mutex> lk(s.mutex);
    return s.changed.wait_for(lk, timeout, [&] { return pred(s.snapshot()); });
}

}  // namespace vusb
