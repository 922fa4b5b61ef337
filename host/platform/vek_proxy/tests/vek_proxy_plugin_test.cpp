// The proxy plug-in end to end, loaded by file name as the tray loads it,
// with emulated terminals on the virtual USB bus: the tray's operations and
// frames, SDK clients on the socket, removals and arrivals, and free with
// traffic in flight.
#include "task_terminal.h"
#include "vek_proxy_harness.h"
#include "virtual_usb.h"
#include "wym.request.pb.h"
#include "wym_codes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dlfcn.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using emterm::Frame;
using vpx::answered_serial;
using vpx::Bytes;
using vpx::request;
using vpx::serialize;
using namespace std::chrono_literals;

// The ids are the defaults of TrayHost's constructor, and EnumeratesAndDescribesTerminals compares
// the manufacturer and product texts literally, so a change here has to be made there as well.
vusb::TerminalInfo terminal_info(const std::string& serial, int devnum)
{
    vusb::TerminalInfo info;
    info.vid = vpx::kVid;
    info.pid = vpx::kPid;
    info.serial = serial;
    info.devnum = devnum;
    info.manufacturer = "Tavro";
    info.product = "Virtual terminal " + serial;
    return info;
}

// The served terminals in no particular order (the bus lists them as it likes).
std::vector<std::string> sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// Owns the bus, the terminals on it and one tray. A test adds its terminals, calls tray() and then
// init() on what it returns; tray() by itself does not start the plug-in.
class ProxyPlugin : public ::testing::Test {
  protected:
    // The same serial goes into the USB description, which enumeration reports, and into the
    // profile, which the information answer reports. The returned reference stays valid when
    // further terminals are added, because the vector holds pointers and growing it does not move
    // the terminals.
    emterm::TaskTerminal& add(const std::string& serial, int devnum)
    {
        emterm::Profile profile;
        profile.serial_number = serial;
        terminals_.push_back(
            std::make_unique<emterm::TaskTerminal>(bus_, terminal_info(serial, devnum), profile));
        return *terminals_.back();
    }
    // Built on first use, so a test that makes its own TrayHost objects, as the socket path test
    // does, leaves this one null.
    vpx::TrayHost& tray()
    {
        if (!tray_) {
            tray_ = std::make_unique<vpx::TrayHost>();
        }
        return *tray_;
    }
    // The counter lives in the tray, so it is read before the reset. The reset frees a plug-in
    // that still runs, and does so while the bus and the terminals exist.
    void TearDown() override
    {
        if (tray_) {
            EXPECT_EQ(tray_->nested_callbacks(), 0) << "a callback ran inside an operation";
            tray_.reset();
        }
    }

    // Members are destroyed in reverse order of declaration, and the terminals hold a reference to
    // the bus, so the bus has to stay declared before them.
    vusb::Bus bus_;
    std::vector<std::unique_ptr<emterm::TaskTerminal>> terminals_;
    std::unique_ptr<vpx::TrayHost> tray_;
};

TEST_F(ProxyPlugin, LoadsByFileNameAndFillsItsTable)
{
    // Should the path hold no slash, rfind gives npos, npos + 1 wraps to 0 and the whole path is
    // taken as the name.
    std::string name = vpx::plugin_path().substr(vpx::plugin_path().rfind('/') + 1);
    EXPECT_TRUE(std::regex_search(name, std::regex("vek_proxy", std::regex::icase))) << name;
    // The version may stand before or behind the .so, since this search is not tied to a position;
    // the next pattern lets numbers follow .so but nothing else.
    EXPECT_TRUE(std::regex_search(name, std::regex("\\d+\\.\\d+\\.\\d+"))) << name;
    EXPECT_TRUE(std::regex_search(name, std::regex("\\.so(\\.\\d+)*$"))) << name;

    EXPECT_EQ(vpx::plugin_entry()(nullptr), VEK_PROXY_ERR_ARGUMENT);
    vek_proxy_interface_t iface{};
    ASSERT_EQ(vpx::plugin_entry()(&iface), 0);
    EXPECT_NE(iface.vek_proxy_init, nullptr);
    EXPECT_NE(iface.vek_proxy_free, nullptr);
    EXPECT_NE(iface.vek_proxy_device_state, nullptr);
    EXPECT_NE(iface.vek_proxy_device_enum, nullptr);
    EXPECT_NE(iface.vek_proxy_device_info, nullptr);
    // The link library's functions stay inside the plug-in.
    void* lib = dlopen(vpx::plugin_path().c_str(), RTLD_NOW | RTLD_NOLOAD);
    // RTLD_NOLOAD yields a handle only for a library that is already in the process, so null here
    // would mean that plugin_entry() had loaded something else than plugin_path().
    ASSERT_NE(lib, nullptr);
    // dlsym on a handle also searches the library's dependencies, so null means that neither the
    // plug-in nor a library it links to exports the name.
    EXPECT_EQ(dlsym(lib, "vek_init"), nullptr);
    // This gives back just the reference that the dlopen above took; the plug-in stays loaded
    // through the one plugin_entry() holds.
    dlclose(lib);

    vpx::TrayHost& t = tray();
    EXPECT_EQ(t.worker().writev, nullptr) << "filled at init";
    // The table is usable before init, but with no instance behind it the operations answer with
    // this code; free gives the same answer again further down, once the instance is gone.
    EXPECT_EQ(t.iface().vek_proxy_free(&t.ctx()), VEK_PROXY_ERR_NO_INSTANCE);
    char buf[16];
    int len = sizeof buf;
    EXPECT_EQ(t.iface().vek_proxy_device_enum(&t.ctx(), buf, &len), VEK_PROXY_ERR_NO_INSTANCE);
    ASSERT_EQ(t.init(), 0);
    EXPECT_NE(t.worker().writev, nullptr);
    EXPECT_EQ(t.iface().vek_proxy_init(&t.ctx()), VEK_PROXY_ERR_ARGUMENT) << "already running";
    EXPECT_TRUE(t.enumerate().empty());
    ASSERT_EQ(t.free(), 0);
    EXPECT_EQ(t.free(), VEK_PROXY_ERR_NO_INSTANCE);
    // Started again on the same records.
    ASSERT_EQ(t.init(), 0);
}

TEST_F(ProxyPlugin, EnumeratesAndDescribesTerminals)
{
    add("PX-A", 4);
    add("PX-B", 5);
    vpx::TrayHost& t = tray();
    ASSERT_EQ(t.init(), 0);
    EXPECT_EQ(sorted(t.enumerate()), (std::vector<std::string>{"PX-A", "PX-B"}));

    vek_proxy_device_info_t a, b;
    ASSERT_EQ(t.info("PX-A", a), 0);
    ASSERT_EQ(t.info("PX-B", b), 0);
    // 0 is kept for "not served", which is what id_of returns for an unknown serial, so a real
    // terminal must not get it.
    EXPECT_NE(a.id, 0);
    EXPECT_NE(a.id, b.id);
    EXPECT_STREQ(a.serial_number, "PX-A");
    EXPECT_STREQ(a.manufacturer, "Tavro");
    EXPECT_STREQ(a.product, "Virtual terminal PX-A");
    EXPECT_EQ(a.speed, 3);
    EXPECT_STREQ(a.speed_desc, "USB 2.0 (480Mbps)");
    vek_proxy_device_info_t none;
    EXPECT_EQ(t.info("PX-C", none), VEK_PROXY_ERR_NOT_FOUND);
    // The record is declared without an initial value, so the 0 has to be written during the
    // failed call; a caller that looks at the id alone still sees that there is no terminal.
    EXPECT_EQ(none.id, 0);

    // Capacity: names with their NULs while they fit.
    struct Case {
        // The value passed in through len, as the size of the buffer.
        int capacity;
        // The expected return value, the number of names written.
        int count;
        // The expected value of len after the call, the bytes filled including the NULs.
        int used;
    } cases[] = {{2048, 2, 10}, {10, 2, 10}, {9, 1, 5}, {5, 1, 5}, {4, 0, 0}, {0, 0, 0}};
    // Both names take 5 bytes, four characters and a NUL. So 10 bytes hold the two, 9 hold one and
    // report 5 used, and 4 hold none because the NUL would not fit. A name is left out whole, not
    // cut, and a short buffer is no error.
    for (const Case& c : cases) {
        char buf[2048] = {0};
        // len goes in as the capacity and comes back as the bytes used, so it is set anew for each
        // case.
        int len = c.capacity;
        EXPECT_EQ(t.iface().vek_proxy_device_enum(&t.ctx(), buf, &len), c.count) << c.capacity;
        EXPECT_EQ(len, c.used) << c.capacity;
    }
    EXPECT_EQ(t.iface().vek_proxy_device_state(&t.ctx(), "PX-B", 1), 0);
    EXPECT_EQ(t.iface().vek_proxy_device_state(&t.ctx(), "PX-C", 1), VEK_PROXY_ERR_NOT_FOUND);
}

TEST_F(ProxyPlugin, TrayRequestComesBackWithItsKey)
{
    emterm::TaskTerminal& term = add("PX-A", 4);
    vpx::TrayHost& t = tray();
    ASSERT_EQ(t.init(), 0);
    int id = t.id_of("PX-A");
    ASSERT_NE(id, 0);

    // The tray's own ids start at 1, as its request engine's do; the
    // harness overwrites the buffer as soon as the send returns.
    wym::request::information req;
    req.set_device_name("tray");
    ASSERT_EQ(t.send(id, request(WYM_CMD_INFORMATION, 1, 0, serialize(req))), 0);
    Frame answer;
    // The answer arrives on another thread, so it is waited for; it carries the tray's id 1,
    // although the terminal saw the request under a different one.
    ASSERT_TRUE(t.wait_response(1, answer));
    EXPECT_EQ(answered_serial(answer), "PX-A");
    EXPECT_EQ(answer.sid, 0u);
    // Checks every chunk handed over and not just the answer, as the tray tells its frames apart
    // by key and device id.
    for (const vpx::Received& r : t.received()) {
        EXPECT_EQ(r.key, VEK_PROXY_SERVICE_KEY);
        EXPECT_EQ(r.device_id, id);
    }
    // The terminal read the request intact, under the plug-in's own id.
    auto seen = term.tasks().received();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].svr_code, WYM_CMD_INFORMATION);
    // In a request the flags field holds the timeout, here the 20 s that request() sets; in a
    // response the same field holds the status, which later tests compare with error codes.
    EXPECT_EQ(seen[0].flags, 20u);
    EXPECT_EQ(seen[0].sid, 0u);
    EXPECT_EQ(seen[0].body, serialize(req));
}

TEST_F(ProxyPlugin, NoticesReachTheTrayAsTheTerminalSentThem)
{
    emterm::TaskTerminal& term = add("PX-A", 4);
    vpx::TrayHost& t = tray();
    ASSERT_EQ(t.init(), 0);
    int id = t.id_of("PX-A");
    ASSERT_NE(id, 0);
    // Header fields a relay would rewrite, here left as they are.
    std::vector<Bytes> sent = {
        emterm::make_frame(WYM_TYPE_P2P, WYM_CMD_TASK_NOTIFY, 7, 99, {1, 2, 3}, 5),
        emterm::make_frame(WYM_TYPE_S2B, WYM_CMD_TASK_NOTIFY, 0, 100, {4}, 0),
        emterm::make_frame(WYM_TYPE_S2B, WYM_CMD_BROADCAST_1001, 0x80000000u, 0, {}, 1u << 31),
        emterm::make_frame(WYM_TYPE_P2P, 0x12345678u, 1, 1, {}, 2),
    };
    for (const Bytes& f : sent) {
        term.tasks().send(f);
    }
    // Waiting for "at least" lets a surplus frame through to the exact count below, where it fails
    // as a wrong number and not as a timeout.
    ASSERT_TRUE(t.wait_received(
        [&](const std::vector<vpx::Received>& r) { return r.size() >= sent.size(); }));
    std::vector<vpx::Received> got = t.received();
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); i++) {
        EXPECT_EQ(got[i].key, VEK_PROXY_SERVICE_KEY) << i;
        EXPECT_EQ(got[i].device_id, id) << i;
        // Compares header and body byte for byte, in the order sent, so a changed field or two
        // swapped notices would both show.
        EXPECT_EQ(got[i].frame, sent[i]) << i;
    }
}

TEST_F(ProxyPlugin, TraySendRefusesWhatIsNotOneRequest)
{
    add("PX-A", 4);
    vpx::TrayHost& t = tray();
    ASSERT_EQ(t.init(), 0);
    int id = t.id_of("PX-A");
    // A status request without a body, so the frame is the 38-byte header alone. The bad frames
    // below are copies of it with one thing changed.
    Bytes good = vpx::bytes(request(WYM_CMD_STATUS, 1));
    auto piece = [](Bytes b) { return b; };
    // key and rest become the two pieces of one writev call: the 2-byte key, then the length field
    // with the frame.
    struct Case {
        const char* what;
        Bytes key;
        Bytes rest;
        int device;
        int result;
    };
    Bytes len_good(4), len_short(4), len_long(4);
    // Writes the value in network byte order and replaces the four zero bytes; 38 becomes 00 00 00
    // 26.
    auto put = [](Bytes& b, std::uint32_t v) {
        b = {(std::uint8_t)(v >> 24), (std::uint8_t)(v >> 16), (std::uint8_t)(v >> 8),
             (std::uint8_t)v};
    };
    put(len_good, (std::uint32_t)good.size());
    put(len_short, (std::uint32_t)good.size() - 1);
    put(len_long, (std::uint32_t)good.size() + 1);
    Bytes response = good;
    // Byte 1 of the header is the frame type, so this turns the request into a response and leaves
    // its length correct.
    response[1] = WYM_TYPE_RSP;
    Bytes cut = good;
    // The body length is the last field of the 38-byte header and big-endian, so byte 37 is its
    // lowest byte.
    cut[37] = 1; // one body byte announced, none there
    Bytes padded = good;
    padded.push_back(0); // a byte behind the body the header announces
    Bytes len_padded(4);
    // The length field says 39 and matches what is sent; just the body length of 0 in the header
    // gives the extra byte away.
    put(len_padded, (std::uint32_t)padded.size());
    auto cat = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<Case> cases = {
        {"unknown terminal", {0x10, 0x01}, cat(len_good, good), id + 100, VEK_PROXY_ERR_DEVICE},
        {"wrong key", {0x10, 0x02}, cat(len_good, good), id, VEK_PROXY_ERR_ARGUMENT},
        {"length short of the frame",
         {0x10, 0x01},
         cat(len_short, good),
         id,
         VEK_PROXY_ERR_ARGUMENT},
        {"length beyond the frame", {0x10, 0x01}, cat(len_long, good), id, VEK_PROXY_ERR_ARGUMENT},
        {"not a request", {0x10, 0x01}, cat(len_good, response), id, VEK_PROXY_ERR_ARGUMENT},
        {"body beyond the frame", {0x10, 0x01}, cat(len_good, cut), id, VEK_PROXY_ERR_ARGUMENT},
        {"frame beyond the body",
         {0x10, 0x01},
         cat(len_padded, padded),
         id,
         VEK_PROXY_ERR_ARGUMENT},
        {"no frame", {0x10, 0x01}, piece(len_good), id, VEK_PROXY_ERR_ARGUMENT},
        {"well formed", {0x10, 0x01}, cat(len_good, good), id, 0},
    };
    // Not const, because an iovec takes pointers to writable data.
    for (Case& c : cases) {
        struct iovec iov[2] = {{c.key.data(), c.key.size()}, {c.rest.data(), c.rest.size()}};
        // The total matches the pieces in every case of the table, 2 + 4 + 38 = 44 for the
        // well-formed one, so a refusal comes from the fault the case names. Totals that disagree
        // are tried separately below.
        int total = (int)(c.key.size() + c.rest.size());
        EXPECT_EQ(t.worker().writev(&t.worker(), c.device, iov, 2, total), c.result) << c.what;
    }
    struct iovec one = {good.data(), good.size()};
    // The piece is valid here but the count is 0, so there is nothing to read a key from.
    EXPECT_EQ(t.worker().writev(&t.worker(), id, &one, 0, 0), VEK_PROXY_ERR_ARGUMENT);
    EXPECT_EQ(t.worker().writev(&t.worker(), id, nullptr, 1, 10), VEK_PROXY_ERR_ARGUMENT);
    EXPECT_EQ(t.worker().writev(&t.worker(), id, &one, 1, (int)good.size() - 1),
              VEK_PROXY_ERR_ARGUMENT)
        << "pieces beyond the total";
    Bytes whole = cat(Bytes{0x10, 0x01}, cat(len_good, good));
    struct iovec all = {whole.data(), whole.size()};
    // The 44 bytes are a correct request in a single piece; announcing 45 is the one thing wrong
    // with the call.
    EXPECT_EQ(t.worker().writev(&t.worker(), id, &all, 1, (int)whole.size() + 1),
              VEK_PROXY_ERR_ARGUMENT)
        << "a total beyond the pieces";
    // Without a worker no instance can be found, which has a code of its own, apart from the
    // argument errors above.
    EXPECT_EQ(t.worker().writev(nullptr, id, &one, 1, (int)good.size()), VEK_PROXY_ERR_NO_INSTANCE);
    Frame answer;
    // The refused frames carry request id 1 as well, so this shows that an answer came; that the
    // others were refused rests on their return codes.
    ASSERT_TRUE(t.wait_response(1, answer)) << "the well-formed one was answered";
}

TEST_F(ProxyPlugin, TellsTheTrayOfRemovalAndArrival)
{
    emterm::TaskTerminal& term = add("PX-A", 4);
    add("PX-B", 5);
    vpx::TrayHost& t = tray();
    ASSERT_EQ(t.init(), 0);
    // Kept from before the removal, since id_of gives 0 once the terminal is gone.
    int old_id = t.id_of("PX-A");

    term.device().remove();
    // The removal is noticed on a thread of the plug-in, so remove() may return before the tray is
    // told.
    ASSERT_TRUE(t.wait_changes([](const std::vector<vpx::Change>& c) { return !c.empty(); }));
    ASSERT_EQ(t.changes().size(), 1u);
    EXPECT_EQ(t.changes()[0].serial, "PX-A");
    EXPECT_EQ(t.changes()[0].state, VEK_PROXY_REMOVED);
    // Read without a wait of its own, so the test relies on the lost bridge being reported before
    // the change of state. The bridge is named by the terminal's device id.
    EXPECT_EQ(t.bridge_losses(), (std::vector<std::uint32_t>{(std::uint32_t)old_id}));
    EXPECT_EQ(t.enumerate(), (std::vector<std::string>{"PX-B"}));
    EXPECT_EQ(t.send(old_id, request(WYM_CMD_STATUS, 1)), VEK_PROXY_ERR_DEVICE);

    term.arrive();
    ASSERT_TRUE(t.wait_changes([](const std::vector<vpx::Change>& c) { return c.size() == 2; }));
    EXPECT_EQ(t.changes()[1].serial, "PX-A");
    EXPECT_EQ(t.changes()[1].state, VEK_PROXY_ARRIVED);
    // Compared unsorted, unlike in the enumeration test: PX-A came back after PX-B and so moves
    // behind it.
    EXPECT_EQ(t.enumerate(), (std::vector<std::string>{"PX-B", "PX-A"})) << "in arrival order";
    int new_id = t.id_of("PX-A");
    // An id must not be taken up again on return, or a frame meant for the lost link could reach
    // the new one.
    EXPECT_NE(new_id, old_id) << "a returning terminal is a new link";
    ASSERT_EQ(t.send(new_id, request(WYM_CMD_INFORMATION, 2)), 0);
    Frame answer;
    ASSERT_TRUE(t.wait_response(2, answer));
    EXPECT_EQ(answered_serial(answer), "PX-A");
}

TEST_F(ProxyPlugin, SocketClientEnumeratesOpensAndRequests)
{
    add("PX-A", 4);
    add("PX-B", 5);
    vpx::TrayHost& t = tray();
    ASSERT_EQ(t.init(), 0);
    struct stat st;
    // lstat looks at the path itself, so a symbolic link to a socket would not pass the next
    // check.
    ASSERT_EQ(lstat(t.socket_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // On Linux, connecting to a socket file needs write permission on it, which mode 0600 leaves
    // to the owner (and root).
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "others cannot connect";

    vpx::SocketClient c(t.socket_path());
    ASSERT_TRUE(c.connected());
    EXPECT_EQ(sorted(c.enumerate(1000)), (std::vector<std::string>{"PX-A", "PX-B"}));
    std::uint64_t remote = c.open("PX-B", 1001);
    // The remote id a client gets is the terminal's device id as the tray knows it; the client
    // then puts it in sid to say which terminal a request is for.
    EXPECT_EQ(remote, (std::uint64_t)t.id_of("PX-B"));

    ASSERT_TRUE(c.send(request(WYM_CMD_INFORMATION, 1002, remote)));
    Frame r;
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.req_id, 1002u);
    EXPECT_EQ(r.sid, remote);
    EXPECT_EQ(answered_serial(r), "PX-B");

    // Refusals the service answers itself.
    std::string text = "PX-C:7402";
    // Sent by hand because open() turns a failure into 0 and would hide the status. The body is
    // the bare text, without a NUL.
    ASSERT_TRUE(c.send(request(WYM_CMD_PROXY_OPEN, 1003, 0, Bytes(text.begin(), text.end()))));
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.req_id, 1003u);
    EXPECT_EQ((int)r.flags, VEK_PROXY_ERR_NOT_FOUND);
    EXPECT_TRUE(r.body.empty());
    // The id is valid and served, but this client has opened PX-B alone; knowing an id is not
    // enough to use it.
    std::uint64_t other = (std::uint64_t)t.id_of("PX-A");
    ASSERT_TRUE(c.send(request(WYM_CMD_INFORMATION, 1004, other)));
    ASSERT_TRUE(c.read(r));
    EXPECT_EQ(r.req_id, 1004u);
    EXPECT_EQ((int)r.flags, VEK_PROXY_ERR_DEVICE) << "a terminal the client has not opened";
}

TEST_F(ProxyPlugin, CollidingRequestIdsStayApart)
{
    add("PX-A", 4);
    add("PX-B", 5);
    vpx::TrayHost& t = tray();
    ASSERT_EQ(t.init(), 0);
    // The three connections use equal request ids throughout, 1000 for the open and 1001 for the
    // request, so the plug-in cannot tell requests apart by id alone.
    vpx::SocketClient c1(t.socket_path()), c2(t.socket_path()), c3(t.socket_path());
    std::uint64_t a1 = c1.open("PX-A", 1000);
    std::uint64_t b2 = c2.open("PX-B", 1000);
    std::uint64_t a3 = c3.open("PX-A", 1000);
    ASSERT_NE(a1, 0u);
    ASSERT_NE(b2, 0u);
    // Two clients of one terminal share the remote id, so sid and request id together are still
    // ambiguous: c1 and c3 both send 1001 to a1.
    ASSERT_EQ(a3, a1);

    // The same id from three clients and the tray, on both terminals.
    ASSERT_TRUE(c1.send(request(WYM_CMD_INFORMATION, 1001, a1)));
    ASSERT_TRUE(c2.send(request(WYM_CMD_INFORMATION, 1001, b2)));
    ASSERT_TRUE(c3.send(request(WYM_CMD_STATUS, 1001, a3)));
    ASSERT_EQ(t.send(t.id_of("PX-A"), request(WYM_CMD_STATUS, 1001)), 0);

    Frame r;
    ASSERT_TRUE(c1.read(r));
    EXPECT_EQ(r.req_id, 1001u);
    EXPECT_EQ(answered_serial(r), "PX-A");
    ASSERT_TRUE(c2.read(r));
    EXPECT_EQ(r.req_id, 1001u);
    EXPECT_EQ(answered_serial(r), "PX-B");
    ASSERT_TRUE(c3.read(r));
    EXPECT_EQ(r.req_id, 1001u);
    // c1 asked PX-A for information and c3 asked it for the status, so the command shows whether
    // their answers were swapped.
    EXPECT_EQ(r.svr_code, WYM_CMD_STATUS);
    ASSERT_TRUE(t.wait_response(1001, r));
    EXPECT_EQ(r.svr_code, WYM_CMD_STATUS);
    // Nobody gets a second answer.
    EXPECT_FALSE(c1.read(r, 300ms));
    EXPECT_FALSE(c2.read(r, 300ms));
    EXPECT_FALSE(c3.read(r, 300ms));
    // Counts every chunk the tray got, so an answer meant for a client would show here.
    EXPECT_EQ(t.received().size(), 1u);
}

TEST_F(ProxyPlugin, CancelReachesOnlyItsClientsRequest)
{
    emterm::TaskTerminal& term = add("PX-A", 4);
    emterm::Script slow;
    // Long enough for both requests to be pending when the cancel arrives; with a quick answer
    // there would be nothing left to cancel.
    slow.delay = 2s;
    term.tasks().script(WYM_CMD_INFORMATION, slow);
    vpx::TrayHost& t = tray();
    ASSERT_EQ(t.init(), 0);
    vpx::SocketClient c1(t.socket_path()), c2(t.socket_path());
    std::uint64_t r1 = c1.open("PX-A", 1000);
    std::uint64_t r2 = c2.open("PX-A", 1000);
    // One after the other, so that the terminal's second frame is client 2's.
    ASSERT_TRUE(c1.send(request(WYM_CMD_INFORMATION, 1001, r1)));
    // Fixes the order at the terminal: seen[0] is client 1's request, seen[1] is client 2's and
    // seen[2] the cancel. The checks at the end index by it.
    ASSERT_TRUE(term.tasks().wait_received(
        [](const std::vector<emterm::Frame>& f) { return f.size() == 1; }));
    ASSERT_TRUE(c2.send(request(WYM_CMD_INFORMATION, 1001, r2)));
    ASSERT_TRUE(term.tasks().wait_received(
        [](const std::vector<emterm::Frame>& f) { return f.size() == 2; }));

    // Client 2 cancels its request 1001, under a cancel id of its own; a
    // cancel of a request it does not have goes nowhere.
    ASSERT_TRUE(c2.send(vpx::cancel(1001, WYM_CMD_INFORMATION, 1002, r2)));
    ASSERT_TRUE(c2.send(vpx::cancel(4711, WYM_CMD_INFORMATION, 1003, r2)));

    Frame r;
    ASSERT_TRUE(c2.read(r));
    EXPECT_EQ(r.req_id, 1001u);
    EXPECT_EQ(r.flags, (std::uint32_t)emterm::kStatusCancelled);
    // Client 1's request has the id 1001 too, the number the cancel named, and still runs to its
    // normal answer.
    ASSERT_TRUE(c1.read(r));
    EXPECT_EQ(r.req_id, 1001u);
    EXPECT_EQ(answered_serial(r), "PX-A");

    auto seen = term.tasks().received();
    // Two requests and one cancel. This is read after client 1's slow answer, which leaves time
    // for a wrongly relayed second cancel to show.
    ASSERT_EQ(seen.size(), 3u) << "the cancel of an unknown request was not passed on";
    wym::request::request_cancel passed;
    ASSERT_TRUE(passed.ParseFromArray(seen[2].body.data(), (int)seen[2].body.size()));
    // The id inside the cancel's body has to be translated too: client 2 wrote 1001, which the
    // terminal does not know, as it holds both requests under ids of the plug-in's.
    EXPECT_EQ(passed.req_id(), seen[1].req_id) << "names the terminal's id of client 2's request";
    EXPECT_EQ(passed.act_code(), WYM_CMD_INFORMATION);
    EXPECT_NE(seen[0].req_id, seen[1].req_id);
    EXPECT_NE(seen[2].req_id, seen[1].req_id);
}

TEST_F(ProxyPlugin, OnlyTheSdksCommandsAreRelayedFromClients)
{
    emterm::TaskTerminal& term = add("PX-A", 4);
    emterm::Script slow;
    // Keeps the owner's request running while the other client sends its commands.
    slow.delay = 1s;
    term.tasks().script(WYM_CMD_INFORMATION, slow);
    vpx::TrayHost& t = tray();
    ASSERT_EQ(t.init(), 0);
    vpx::SocketClient owner(t.socket_path()), other(t.socket_path());
    std::uint64_t r1 = owner.open("PX-A", 1000);
    std::uint64_t r2 = other.open("PX-A", 1000);
    ASSERT_TRUE(owner.send(request(WYM_CMD_INFORMATION, 1001, r1)));
    ASSERT_TRUE(term.tasks().wait_received(
        [](const std::vector<emterm::Frame>& f) { return f.size() == 1; }));
    // The tray's commands from an SDK client: the running task of another
    // client is not cancelled, nothing else reaches the terminal.
    const std::uint32_t tray_codes[] = {WYM_CMD_TASK_CANCEL, WYM_CMD_ACT_REGISTER,
                                        WYM_CMD_SYSTEM_DATETIME, WYM_CMD_SCREEN_CAPTURE};
    std::uint64_t id = 2000;
    for (std::uint32_t code : tray_codes) {
        // Every frame has a cancel body naming the owner's request 1001; just the command is
        // replaced. The ids run from 2000 to 2003, which leaves 2004 in id for the status request
        // below.
        emterm::Frame f = vpx::cancel(1001, WYM_CMD_INFORMATION, id++, r2);
        f.svr_code = code;
        ASSERT_TRUE(other.send(f));
    }
    // Sent last on the same connection. If one of the four frames before it had been answered,
    // that answer would be read first and its id would not be 2004.
    ASSERT_TRUE(other.send(request(WYM_CMD_STATUS, id, r2)));
    Frame r;
    ASSERT_TRUE(other.read(r));
    EXPECT_EQ(r.req_id, id) << "only the SDK's request was answered";
    ASSERT_TRUE(owner.read(r));
    // A normal answer with the serial shows that the request ran to its end, untouched by the
    // cancel sent in the other client's name.
    EXPECT_EQ(r.req_id, 1001u);
    EXPECT_EQ(answered_serial(r), "PX-A");
    for (const emterm::Frame& f : term.tasks().received()) {
        EXPECT_TRUE(WYM_CMD_FROM_SDK(f.svr_code)) << std::hex << f.svr_code;
    }
}

TEST_F(ProxyPlugin, ClientsBeyondTheLimitAreClosedAndTheOthersServed)
{
    add("PX-A", 4);
    vpx::TrayHost& t = tray();
    ASSERT_EQ(t.init(), 0);
    // Has to follow the plug-in's own limit. With a higher limit there the extra client would be
    // served, with a lower one some of these 32 would be closed.
    constexpr int kClientsMax = 32; // VP_CLIENTS_MAX of the plug-in
    // SocketClient can be neither copied nor moved, so the vector holds pointers.
    std::vector<std::unique_ptr<vpx::SocketClient>> clients;
    for (int i = 0; i < kClientsMax; ++i) {
        clients.push_back(std::make_unique<vpx::SocketClient>(t.socket_path()));
        // Shows just that the kernel accepted the connect; the service may not have taken the
        // connection yet. The enumeration after the loop settles that.
        ASSERT_TRUE(clients.back()->connected());
    }
    // The last of them is served: every one before it was taken.
    EXPECT_EQ(clients.back()->enumerate(), std::vector<std::string>{"PX-A"});
    // The 33rd may well connect, as that happens in the kernel before the service decides, so the
    // test looks for the close and not for a failed connect.
    vpx::SocketClient over(t.socket_path());
    EXPECT_TRUE(over.wait_closed(5s));
    EXPECT_EQ(clients.front()->enumerate(), std::vector<std::string>{"PX-A"});
}

TEST_F(ProxyPlugin, RemovedTerminalClosesItsClients)
{
    emterm::TaskTerminal& a = add("PX-A", 4);
    add("PX-B", 5);
    emterm::Script never;
    // The request stays unanswered, so it is certain to be pending when the terminal is removed.
    never.answer = false;
    a.tasks().script(WYM_CMD_INFORMATION, never);
    vpx::TrayHost& t = tray();
    ASSERT_EQ(t.init(), 0);
    vpx::SocketClient on_a(t.socket_path()), on_b(t.socket_path()), idle(t.socket_path());
    std::uint64_t ra = on_a.open("PX-A", 1000);
    std::uint64_t rb = on_b.open("PX-B", 1000);
    // This client lists the terminals without opening one, so the removal of PX-A must not touch
    // it.
    ASSERT_EQ(idle.enumerate(1000).size(), 2u);
    ASSERT_TRUE(on_a.send(request(WYM_CMD_INFORMATION, 1001, ra)));
    // The removal has to wait until the request is at the terminal; otherwise no request would be
    // in flight over the lost link.
    ASSERT_TRUE(
        a.tasks().wait_received([](const std::vector<emterm::Frame>& f) { return !f.empty(); }));

    a.device().remove();
    EXPECT_TRUE(on_a.wait_closed()) << "its pending request ends with the connection";
    ASSERT_TRUE(t.wait_changes([](const std::vector<vpx::Change>& c) { return !c.empty(); }));
    // The others keep their connections.
    EXPECT_EQ(idle.enumerate(1001), (std::vector<std::string>{"PX-B"}));
    ASSERT_TRUE(on_b.send(request(WYM_CMD_INFORMATION, 1001, rb)));
    Frame r;
    ASSERT_TRUE(on_b.read(r));
    EXPECT_EQ(answered_serial(r), "PX-B");
}

TEST_F(ProxyPlugin, MalformedClientFramesCloseOnlyThatClient)
{
    add("PX-A", 4);
    vpx::TrayHost& t = tray();
    ASSERT_EQ(t.init(), 0);
    auto be = [](std::uint32_t v) {
        return Bytes{(std::uint8_t)(v >> 24), (std::uint8_t)(v >> 16), (std::uint8_t)(v >> 8),
                     (std::uint8_t)v};
    };
    Bytes header_only = vpx::bytes(request(WYM_CMD_PROXY_ENUM, 1));
    Bytes body_beyond = header_only;
    body_beyond[37] = 9; // nine body bytes announced, only the extension follows
    // Puts any length in front of any bytes, without checking that they agree.
    auto with_len = [&](std::uint32_t len, Bytes rest) {
        Bytes b = be(len);
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    };
    // L counts the frame and the 4-byte extension length, so the least valid value is 38 + 4 = 42.
    // A length of 38 covers the header but not the extension. The first two cases send four bytes
    // and nothing more, so the service has to refuse on the length itself and not wait for the
    // rest.
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"length above 2 MiB", be(0x200001)},
        {"length of 0", be(0)},
        {"no room for the extension length", with_len(38, header_only)},
        {"body beyond the frame", with_len(42,
                                           [&] {
                                               Bytes b = body_beyond;
                                               // Pads the 38 bytes to 42 with an extension length
                                               // of 0, so L is right and just the nine announced
                                               // body bytes do not fit.
                                               b.resize(42, 0);
                                               return b;
                                           }())},
    };
    // A new connection for each case, since the service closes the one before.
    for (const Case& c : cases) {
        vpx::SocketClient bad(t.socket_path());
        ASSERT_TRUE(bad.send_raw(c.bytes)) << c.what;
        EXPECT_TRUE(bad.wait_closed(5s)) << c.what;
    }
    // A 2 MiB frame is taken (and answered as a request for no terminal).
    vpx::SocketClient big(t.socket_path());
    // 38 header bytes, the body and 4 extension bytes add up to 0x200000, the largest length
    // allowed. This client has opened no terminal, so sid 999 gets the device error, which shows
    // that the frame was read whole.
    ASSERT_TRUE(big.send(request(WYM_CMD_INFORMATION, 7, 999, Bytes(0x200000 - 42, 0x5A))));
    Frame r;
    ASSERT_TRUE(big.read(r));
    EXPECT_EQ(r.req_id, 7u);
    EXPECT_EQ((int)r.flags, VEK_PROXY_ERR_DEVICE);
    vpx::SocketClient good(t.socket_path());
    EXPECT_EQ(good.enumerate(), (std::vector<std::string>{"PX-A"}));
}

// A client that stops reading while its terminal streams is given up
// before what waits for it grows without bound; the others go on.
TEST_F(ProxyPlugin, ClientThatDoesNotReadIsGivenUp)
{
    emterm::TaskTerminal& a = add("PX-A", 4);
    emterm::Script flood;
    flood.stream.assign(320, Bytes(64 * 1024, 0x33)); // 20 MiB of stream frames
    a.tasks().script(WYM_CMD_INFORMATION, flood);
    vpx::TrayHost& t = tray();
    ASSERT_EQ(t.init(), 0);
    vpx::SocketClient idle(t.socket_path()), other(t.socket_path());
    int small = 4096;
    ASSERT_EQ(setsockopt(idle.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    std::uint64_t ra = idle.open("PX-A", 1000);
    ASSERT_TRUE(idle.send(request(WYM_CMD_INFORMATION, 1001, ra)));
    // Not a byte is read until the plug-in has taken all of it off the bus.
    ASSERT_TRUE(
        a.tasks().wait_received([](const std::vector<emterm::Frame>& f) { return !f.empty(); }));
    // Idle means the terminal has finished its script; the wait after it is for the bytes still
    // queued on the bus. Once both hold, the plug-in has taken the whole stream.
    ASSERT_TRUE(a.tasks().wait_idle(60s));
    ASSERT_TRUE(
        a.device().wait_until([](const vusb::Stats& st) { return st.in_bytes_queued == 0; }, 60s));
    // What had already reached the socket is read and dropped on the way to the end of the stream.
    EXPECT_TRUE(idle.wait_closed(30s));
    EXPECT_EQ(other.enumerate(), (std::vector<std::string>{"PX-A"}));
}

// A whole socket frame as a client writes it: [u32 L][frame][u32 ext 0].
Bytes socket_frame(const emterm::Frame& f)
{
    Bytes b = vpx::bytes(f);
    // The length leaves out its own four bytes: a frame of 38 gives L = 42 and 46 bytes in all.
    std::uint32_t len = (std::uint32_t)b.size() + 4;
    Bytes out{(std::uint8_t)(len >> 24), (std::uint8_t)(len >> 16), (std::uint8_t)(len >> 8),
              (std::uint8_t)len};
    out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), 4, 0);
    return out;
}

// Writes data[i] to fds[i] without blocking, round robin, until all is
// written or no socket took a byte for `quiet`; the bytes each took.
std::vector<std::size_t> send_until_stalled(const std::vector<int>& fds,
                                            const std::vector<Bytes>& data,
                                            std::chrono::milliseconds quiet)
{
    std::vector<std::size_t> sent(fds.size(), 0);
    for (;;) {
        std::vector<pollfd> wait;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            while (sent[i] < data[i].size()) {
                std::size_t n = std::min<std::size_t>(data[i].size() - sent[i], 64 * 1024);
                // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE
                // would end the test process. A full socket and an error both leave the inner loop
                // and are left to poll.
                ssize_t r =
                    ::send(fds[i], data[i].data() + sent[i], n, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (r <= 0) {
                    break;
                }
                sent[i] += (std::size_t)r;
            }
            if (sent[i] < data[i].size()) {
                // Sockets that have taken all their data are not polled, since being writable they
                // would wake the loop at once.
                wait.push_back({fds[i], POLLOUT, 0});
            }
        }
        // The empty check comes first, as poll on no descriptors would just sleep through the
        // quiet time. Otherwise one writable socket starts another round over all of them, and a
        // timeout, meaning that none moved, ends the function.
        if (wait.empty() || poll(wait.data(), wait.size(), (int)quiet.count()) <= 0) {
            return sent;
        }
    }
}

// With a small send buffer little of what is sent can sit in the kernel, so the byte counts stay
// close to what the service has read. ASSERT macros need a void function, and a failure returns
// from this helper but not from the test.
void small_buffers(int fd)
{
    int small = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
}

// Poll with no wait returns 0 if there is nothing to report. Hang-up and error are reported
// unasked, and POLLRDHUP adds a peer that has shut down its side. Unread data does not count,
// because POLLIN is not requested.
bool still_connected(int fd)
{
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 0;
}

// A client that sends and never reads is read no further once its unread
// answers pile up, long before it would be given up; the others are served,
// and it is read again as it drains.
TEST_F(ProxyPlugin, AClientThatNeverReadsIsNoLongerReadAndOthersAreServed)
{
    emterm::TaskTerminal& term = add("PX-A", 4);
    emterm::Script big;
    big.own_body = true;
    // A request takes 46 bytes on the socket and its answer over 2 KiB, so a little input makes
    // much output: 3000 requests are 138,000 bytes, their answers about 6 MiB.
    big.body = Bytes(2048, 0x44);
    term.tasks().script(WYM_CMD_INFORMATION, big);
    vpx::TrayHost& t = tray();
    ASSERT_EQ(t.init(), 0);
    vpx::SocketClient hog(t.socket_path()), polite(t.socket_path());
    small_buffers(hog.fd());
    std::uint64_t rh = hog.open("PX-A", 1000);
    std::uint64_t rp = polite.open("PX-A", 1000);
    constexpr int kFlood = 3000; // 6 MiB of answers, 1 MiB is let wait
    Bytes flood;
    for (int i = 0; i < kFlood; ++i) {
        Bytes f = socket_frame(request(WYM_CMD_INFORMATION, 2000 + i, rh));
        flood.insert(flood.end(), f.begin(), f.end());
    }
    std::size_t sent = send_until_stalled({hog.fd()}, {flood}, 2s)[0];
    // Half the flood is 69,000 bytes, or 1500 requests, whose answers would come to about 3 MiB. A
    // service that holds back at 1 MiB stops well before that, with room for what the kernel
    // buffers.
    EXPECT_LT(sent, flood.size() / 2) << "the service went on reading the client";
    EXPECT_LE(term.tasks().received().size(), (std::size_t)kFlood / 2);

    ASSERT_TRUE(polite.send(request(WYM_CMD_INFORMATION, 1001, rp)));
    Frame r;
    ASSERT_TRUE(polite.read(r));
    EXPECT_EQ(r.req_id, 1001u);
    // Held back is not given up: the connection has to survive, because the rest of the test
    // drains it.
    EXPECT_TRUE(still_connected(hog.fd()));

    // Reading, the client gets every answer and may send the rest.
    int answers = 0;
    // Sending and reading take turns. The send does not block, so a service that is not reading
    // cannot hang the test, and each frame read makes room for the service to go on.
    while (answers < kFlood) {
        if (sent < flood.size()) {
            ssize_t n = ::send(hog.fd(), flood.data() + sent, flood.size() - sent,
                               MSG_DONTWAIT | MSG_NOSIGNAL);
            // Counts bytes and not frames: a send may stop in the middle of a frame, and the next
            // one goes on at exactly that byte.
            sent += n > 0 ? (std::size_t)n : 0;
        }
        ASSERT_TRUE(hog.read(r)) << answers << " answers, " << sent << " bytes sent";
        // The answers come in the order of the requests, without a gap, so none was lost or
        // repeated while the client was held back.
        EXPECT_EQ(r.req_id, 2000u + (unsigned)answers);
        answers++;
    }
    EXPECT_EQ(sent, flood.size());
}

// Partial frames of all clients together are bounded: a client beyond its
// small share waits while the others hold the budget, and goes on as they
// leave; a further client is served meanwhile.
TEST_F(ProxyPlugin, PartialFramesOfAllClientsAreBounded)
{
    add("PX-A", 4);
    vpx::TrayHost& t = tray();
    ASSERT_EQ(t.init(), 0);
    // One less than the plug-in's limit of 32 clients, so that the further client below can still
    // be taken.
    constexpr int kClients = 31;
    Bytes whole = socket_frame(request(WYM_CMD_INFORMATION, 7, 999, Bytes(0x200000 - 42, 0x5A)));
    // With the last byte missing no frame can be completed, so nothing is answered and what the
    // service has read of each has to stay in memory.
    Bytes half(whole.begin(), whole.end() - 1); // all but its last byte
    std::vector<std::unique_ptr<vpx::SocketClient>> clients;
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<vpx::SocketClient>(t.socket_path()));
        ASSERT_TRUE(clients.back()->connected());
        small_buffers(clients.back()->fd());
        fds.push_back(clients.back()->fd());
    }
    // The clients offer 31 times 2,097,155 bytes, about 62 MiB. Sending round robin lets all of
    // them compete for the budget.
    std::vector<std::size_t> sent = send_until_stalled(fds, std::vector<Bytes>(kClients, half), 2s);
    std::size_t total = 0;
    for (std::size_t n : sent) {
        total += n;
    }
    // The sum is what the sockets took, so it includes bytes the kernel holds and the service has
    // not read; the bound leaves room for them.
    EXPECT_LT(total, 16u * 1024 * 1024) << "of " << kClients * half.size() << " bytes";

    vpx::SocketClient further(t.socket_path());
    EXPECT_EQ(further.enumerate(), std::vector<std::string>{"PX-A"});

    // As the others leave, the last one's frame is read whole and answered.
    std::unique_ptr<vpx::SocketClient> last = std::move(clients.back());
    // The last client was moved out just before, so this closes the other 30 connections and
    // leaves an empty pointer in its place.
    clients.clear();
    // sent has the order of the clients, so back() belongs to the last one. Its data goes on at
    // the byte where it stalled, now from the whole frame with the final byte included.
    ASSERT_TRUE(last->send_raw(Bytes(whole.begin() + (long)sent.back(), whole.end())));
    Frame r;
    ASSERT_TRUE(last->read(r));
    EXPECT_EQ(r.req_id, 7u);
    EXPECT_EQ((int)r.flags, VEK_PROXY_ERR_DEVICE);
}

// A user other than the service's own is kept out by the socket's mode and,
// where the mode lets it in, by the check of its credentials.
TEST_F(ProxyPlugin, OtherUsersAreRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    vpx::TrayHost& t = tray();
    ASSERT_EQ(t.init(), 0);
    std::string path = t.socket_path();
    // The socket lies in a private folder. Opening the folder to others leaves the socket's own
    // mode to decide; otherwise the connect would fail on the way to it.
    ASSERT_EQ(chmod(path.substr(0, path.rfind('/')).c_str(), 0755), 0);
    // 0: refused at connect, 1: connected and then closed, 2: served.
    auto as_nobody = [&]() {
        // The child leaves by _exit on every path, so it runs no destructors; those would act on
        // the parent's plug-in state and remove its folder.
        pid_t pid = fork();
        if (pid == 0) {
            // The group is changed first, because after setuid the process has no right to change
            // it any more.
            if (setgid(65534) != 0 || setuid(65534) != 0) {
                _exit(9);
            }
            int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            struct sockaddr_un addr = {};
            addr.sun_family = AF_UNIX;
            snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
                _exit(0);
            }
            Bytes f = vpx::bytes(request(WYM_CMD_PROXY_ENUM, 1));
            // Length, header and an extension length of 0, 46 bytes in all. 42 is the 38-byte
            // header plus the 4 extension bytes; whatever is not listed is zero.
            std::uint8_t out[4 + 38 + 4] = {0, 0, 0, 42};
            memcpy(out + 4, f.data(), 38);
            // The service may have closed the connection already, so a failed send is expected and
            // ignored; without MSG_NOSIGNAL the signal would end the child before it could report.
            send(fd, out, sizeof out, MSG_NOSIGNAL);
            std::uint8_t in[64];
            // Both an end of stream and an error count as closed; a single byte of answer counts
            // as served.
            _exit(recv(fd, in, sizeof in, 0) > 0 ? 2 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // A child ended by a signal gives -1 and one that could not change its user gives 9;
        // neither matches an expected result.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(as_nobody(), 0);
    // The mode now lets the other user connect, so the close that follows has to come from the
    // check of its credentials.
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
    EXPECT_EQ(as_nobody(), 1);
}

TEST_F(ProxyPlugin, SocketPathIsTakenOverOnlyFromAServiceThatIsGone)
{
    vpx::TempDir dir;
    std::string path = dir.path() + "/proxy.sock";
    // Plays another service at the path, without the plug-in. The caller closes the descriptor it
    // gets.
    auto make_socket = [&](bool listening) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
        if (listening) {
            EXPECT_EQ(listen(fd, 1), 0);
        }
        return fd;
    };
    {
        // A live service keeps its path.
        int fd = make_socket(true);
        vpx::TrayHost t(path);
        EXPECT_EQ(t.init(), VEK_PROXY_ERR_OTHER);
        struct stat st;
        EXPECT_EQ(lstat(path.c_str(), &st), 0);
        // Closing a Unix socket does not delete its file, so the path stays behind with nobody
        // listening, which is the state the next block starts from.
        close(fd);
    }
    {
        // Its file, once it is gone, is taken over; free removes it.
        vpx::TrayHost t(path);
        ASSERT_EQ(t.init(), 0);
        vpx::SocketClient c(path);
        EXPECT_TRUE(c.connected());
        // The client is still connected at this point, which must not keep free from ending or
        // from removing the file.
        ASSERT_EQ(t.free(), 0);
        struct stat st;
        EXPECT_NE(lstat(path.c_str(), &st), 0);
    }
    {
        // Anything else at the path is left alone.
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
        vpx::TrayHost t(path);
        EXPECT_EQ(t.init(), VEK_PROXY_ERR_OTHER);
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        // The path existing is not enough, since the plug-in could have replaced the file with a
        // socket of its own.
        EXPECT_TRUE(S_ISREG(st.st_mode));
    }
    // Linux gives sun_path 108 bytes, so 200 characters do not fit whatever the folder is called;
    // init has to fail and not cut the path.
    std::string too_long(200, 'x');
    vpx::TrayHost t(dir.path() + "/" + too_long);
    EXPECT_EQ(t.init(), VEK_PROXY_ERR_OTHER);
}

// Free returns while terminals stream and clients and the tray wait for
// answers; nothing calls the tray after that.
TEST_F(ProxyPlugin, FreeWithTrafficInFlight)
{
    emterm::TaskTerminal& a = add("PX-A", 4);
    emterm::TaskTerminal& b = add("PX-B", 5);
    for (emterm::TaskTerminal* term : {&a, &b}) {
        emterm::Script chatty;
        // 400 small frames per request keep the terminals writing well past the moment free is
        // called.
        chatty.stream.assign(400, Bytes(64, 0x11));
        term->tasks().script(WYM_CMD_INFORMATION, chatty);
    }
    vpx::TrayHost& t = tray();
    ASSERT_EQ(t.init(), 0);
    vpx::SocketClient c(t.socket_path());
    std::uint64_t ra = c.open("PX-A", 1000);
    // Twelve requests in all, with ids that do not overlap: 2000 to 2003 from the client, 10 to 13
    // from the tray to PX-A and 20 to 23 to PX-B.
    for (std::uint64_t i = 0; i < 4; i++) {
        ASSERT_TRUE(c.send(request(WYM_CMD_INFORMATION, 2000 + i, ra)));
        ASSERT_EQ(t.send(t.id_of("PX-A"), request(WYM_CMD_INFORMATION, 10 + i)), 0);
        ASSERT_EQ(t.send(t.id_of("PX-B"), request(WYM_CMD_INFORMATION, 20 + i)), 0);
    }
    // Makes sure that the stream is already reaching the tray, so that free meets running traffic
    // and not a quiet service.
    ASSERT_TRUE(t.wait_received([](const std::vector<vpx::Received>& r) { return r.size() > 20; }));
    std::string path = t.socket_path();
    ASSERT_EQ(t.free(), 0);
    // Taken after free, as callbacks that run while free is still at work are allowed.
    std::size_t seen = t.received().size();
    // The terminals go on writing for a while; none of it reaches the tray.
    auto written = a.usb().engine().counters().frames_out;
    // The result is not checked: the wait gives the terminal a chance to write 50 more frames, and
    // running into the 2 s is no failure.
    a.usb().engine().wait_until(
        [&](const emterm::Counters& k) { return k.frames_out > written + 50; }, 2s);
    EXPECT_EQ(t.late_callbacks(), 0);
    // Backs up the counter of late callbacks with the record itself, which must not have grown
    // since free returned.
    EXPECT_EQ(t.received().size(), seen);
    EXPECT_TRUE(c.wait_closed());
    struct stat st;
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "the socket file goes with the service";
}

} // namespace
