// Where the link library's threads meet: sends, closes, removals and
// callbacks on different threads, each meeting made certain by a hook of the
// library, a completion the bus holds or a lock the test holds.
#include "vek_echo_terminal.h"
#include "vek_link_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <future>

namespace {

using vek_test::Bytes;
using vek_test::EchoTerminal;
using vek_test::kPid;
using vek_test::link_frame;
using vek_test::released;
using vek_test::terminal_info;
using namespace std::chrono_literals;

// A flag that threads wait for.
class Flag {
  public:
    void set()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        set_ = true;
        // Notifying under the mutex keeps a waiter from returning, and perhaps destroying the
        // flag, before this call is finished with it.
        cond_.notify_all();
    }
    // A flag stays set, so a wait that starts after set() returns at once. The default of 20 s is
    // shorter than the 30 s of Runner, so a missed flag is reported by the test before the program
    // is ended.
    bool wait(std::chrono::milliseconds timeout = 20s)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, timeout, [this] { return set_; });
    }
    bool is_set()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return set_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cond_;
    bool set_ = false;
};

// Runs f on a thread of its own; a meeting that hangs ends the program
// rather than the run.
class Runner {
  public:
    explicit Runner(std::function<void()> f) : done_(std::async(std::launch::async, std::move(f)))
    {}
    // Leaving the scope waits for the thread. Tests use this to make a block end only when the
    // work in it is done.
    ~Runner()
    {
        join();
    }
    // May be called again: get() leaves the future invalid, so the join in the destructor then
    // does nothing. An exception thrown by f comes out of get().
    void join()
    {
        if (done_.valid() && done_.wait_for(30s) != std::future_status::ready) {
            fprintf(stderr, "a meeting of the threads hung\n");
            // Returning would not help, since the destructor of a future from std::async waits for
            // its thread without a limit.
            std::abort();
        }
        if (done_.valid()) {
            done_.get();
        }
    }

  private:
    std::future<void> done_;
};

// The link with the library's hooks routed to its own functions.
struct HookedLink : vek_test::Link {
    // Each slot holds what the test wants done at one point inside the library. An empty slot does
    // nothing.
    std::function<void()> send_read, send_referenced, close_begun, removal_found, open_claimed,
        chunk_arrived;

    static HookedLink* of(vek_device_ctx_t* d)
    {
        // The pointer was stored as a Link*, so it has to be turned back into that type before the
        // step down to HookedLink. This holds only for contexts that belong to a HookedLink.
        return static_cast<HookedLink*>(static_cast<vek_test::Link*>(d->user_data));
    }
    vek_handle_t* handle()
    {
        return static_cast<vek_handle_t*>(ctx.data1);
    }
    // After vek_init; the host thread reads the hooks under the instance mutex.
    void hook()
    {
        std::lock_guard<std::mutex> guard(handle()->lock);
        vek_hooks_t& k = handle()->hooks;
        // The hooks are plain functions without captures, so each finds its link through the
        // context it is given.
        k.send_read = [](vek_device_ctx_t* d) { run(of(d)->send_read); };
        k.send_referenced = [](vek_device_ctx_t* d) { run(of(d)->send_referenced); };
        k.close_begun = [](vek_device_ctx_t* d) { run(of(d)->close_begun); };
        k.removal_found = [](vek_device_ctx_t* d) { run(of(d)->removal_found); };
        k.open_claimed = [](vek_device_ctx_t* d) { run(of(d)->open_claimed); };
        // This hook receives the instance and not a device. With two devices on one instance it
        // therefore reaches the link that owns the instance context.
        k.chunk_arrived = [](vek_handle_t* h) {
            run(static_cast<HookedLink*>(static_cast<vek_test::Link*>(h->ctx->user_data1))
                    ->chunk_arrived);
        };
    }
    // A hook runs once. The threads that run them learn of the test's
    // doings through sockets, which the sanitizer does not see: the slots
    // are set and taken under a mutex.
    static void run(std::function<void()>& f)
    {
        std::function<void()> once;
        {
            std::lock_guard<std::mutex> guard(slots());
            // The swap empties the slot before the function runs, so a second thread or a nested
            // call finds nothing to do. The call itself happens outside the mutex, which lets it
            // block or fill a slot again.
            once.swap(f);
        }
        if (once) {
            once();
        }
    }
    void set(std::function<void()>& slot, std::function<void()> f)
    {
        std::lock_guard<std::mutex> guard(slots());
        slot = std::move(f);
    }
    static std::mutex& slots()
    {
        // One mutex serves the slots of every link. It is held just for a swap or an assignment.
        static std::mutex m;
        return m;
    }
};

class Meeting : public ::testing::Test {
  protected:
    vusb::Bus bus;

    // An open link on a new terminal.
    void open(HookedLink& link, vusb::Terminal& t)
    {
        // The path is given in full so that the right terminal is opened when several are on the
        // bus.
        snprintf(link.dev.device_path, sizeof link.dev.device_path, "%s", t.node().c_str());
        ASSERT_EQ(vek_init(&link.ctx), VEK_OK);
        // The hooks live in the instance, so they can be set only after vek_init, and they have to
        // be in place before the open because open_claimed runs inside it.
        link.hook();
        ASSERT_EQ(vek_device_open(&link.ctx, &link.dev), VEK_OK);
    }
};

// ---- a send meets a close ---------------------------------------------------

struct SendCase {
    const char* name;
    bool referenced; // the close runs once the send holds the device
    bool iovec;
};

class SendMeetsClose : public Meeting, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendMeetsClose, SendOfAClosedDeviceIsRefused)
{
    const SendCase& c = GetParam();
    vusb::Terminal& t = bus.add_terminal(terminal_info(kPid, 20));
    HookedLink link;
    open(link, t);
    std::atomic<int> closed{1};
    std::function<void()> close_now = [&] {
        // The Runner is joined at the end of this lambda, so the hook returns to the send only
        // when the close has finished. In the referenced cases the close must therefore not wait
        // for the send to let go of the device, or both would hang.
        Runner closer([&] { closed = vek_device_close(&link.dev); });
    };
    // The choice yields a reference to the slot itself, so set() fills the link's own member.
    link.set(c.referenced ? link.send_referenced : link.send_read, close_now);
    uint8_t bytes[3] = {1, 2, 3};
    iovec iov{bytes, 3};
    int r = c.iovec ? vek_device_send_iovec(&link.dev, &iov, 1, 3)
                    : vek_device_send(&link.dev, bytes, 3);
    EXPECT_EQ(r, VEK_ERR_DEVICE);
    EXPECT_EQ(closed.load(), VEK_OK);
    EXPECT_EQ(link.dev.data1, nullptr);
    // A send that begins after the close gets the same answer as the one that was caught in the
    // middle.
    EXPECT_EQ(vek_device_send(&link.dev, bytes, 3), VEK_ERR_DEVICE);
    EXPECT_TRUE(released(t));
    EXPECT_EQ(t.stats().out_bytes, 0u) << "nothing of the refused send went out";
}

INSTANTIATE_TEST_SUITE_P(Sends, SendMeetsClose,
                         ::testing::Values(SendCase{"read_then_closed", false, false},
                                           SendCase{"referenced_then_closed", true, false},
                                           SendCase{"iovec_read_then_closed", false, true},
                                           SendCase{"iovec_referenced_then_closed", true, true}),
                         [](const ::testing::TestParamInfo<SendCase>& p) {
                             // GoogleTest allows just letters, digits and underscores in these
                             // names, so new cases have to be named in the same style.
                             return std::string(p.param.name);
                         });

// ---- remove_cb meets a close or vek_free ------------------------------------

struct RemovalCase {
    const char* name;
    bool free_instance; // vek_free instead of vek_device_close
};

class RemovalMeetsClose : public Meeting, public ::testing::WithParamInterface<RemovalCase> {};

// The removal has found the device; the application's close begins; then
// remove_cb closes too. Only one close goes on, and it returns after
// remove_cb has ended.
TEST_P(RemovalMeetsClose, OneCloseGoesOnAndOutlastsTheCallback)
{
    const RemovalCase& c = GetParam();
    vusb::Terminal& t = bus.add_terminal(terminal_info(kPid, 21));
    HookedLink link;
    link.ctx.device_change_cb = nullptr;
    // Each event takes the next number from seq. The expected order is 1 for the end of the
    // callback and 2 for the return of the application's close.
    std::atomic<int> seq{0}, callback_ended{0}, app_returned{0};
    std::atomic<int> app_result{1}, inner_result{1};
    Flag begun, inner_done;
    // A Runner starts its thread when it is built, so it is created inside the hook and held by
    // pointer. Being declared after the flags, it is joined before they are destroyed.
    std::unique_ptr<Runner> app;
    // Holds the application's close at its start until remove_cb has tried its own. The slot is
    // emptied when it runs, so a nested close could not get stuck in this wait.
    link.set(link.close_begun, [&] {
        begun.set();
        inner_done.wait(); // remove_cb's own close comes while this one is under way
    });
    // Runs on the thread that handles the removal and keeps it there until the other close has
    // begun. That fixes the order: device found, close begun, remove_cb called.
    link.set(link.removal_found, [&] {
        app.reset(new Runner([&] {
            app_result = c.free_instance ? vek_free(&link.ctx) : vek_device_close(&link.dev);
            app_returned = ++seq;
        }));
        ASSERT_TRUE(begun.wait());
    });
    link.on_remove = [&] {
        inner_result = vek_device_close(&link.dev);
        inner_done.set();
        // A close that does not wait for remove_cb returns well within this.
        for (int i = 0; i < 30 && app_returned == 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        // The number is taken as the callback's last step. If the close had returned during the
        // 300 ms above, it would hold 1 and this would get 2.
        callback_ended = ++seq;
    };
    open(link, t);
    t.remove();
    ASSERT_TRUE(link.wait([&] { return link.removed == 1; }));
    ASSERT_TRUE(inner_done.wait()); // after removal_found has started the close
    app->join();
    EXPECT_EQ(app_result.load(), VEK_OK);
    EXPECT_EQ(inner_result.load(), VEK_ERR_DEVICE) << "the second close does not go on";
    EXPECT_LT(callback_ended.load(), app_returned.load()) << "close outlasts remove_cb";
    // In the free case this shows that vek_free has closed the device by itself.
    EXPECT_EQ(link.dev.data1, nullptr);
    EXPECT_EQ(link.removed, 1);
}

INSTANTIATE_TEST_SUITE_P(Closers, RemovalMeetsClose,
                         ::testing::Values(RemovalCase{"close", false}, RemovalCase{"free", true}),
                         [](const ::testing::TestParamInfo<RemovalCase>& p) {
                             return std::string(p.param.name);
                         });

// A removal that comes once close has begun calls no remove_cb.
TEST_F(Meeting, ClosingDeviceGetsNoRemoveCallback)
{
    vusb::Terminal& t = bus.add_terminal(terminal_info(kPid, 22));
    HookedLink link;
    open(link, t);
    // The close is held at its start until the removal has been handled completely, so the removal
    // is certain to find a device that is closing but not yet closed.
    link.set(link.close_begun, [&] {
        t.remove();
        // DISCONNECT follows the removal's look-up and any remove_cb.
        ASSERT_TRUE(link.wait([&] { return !link.changes.empty(); }));
    });
    EXPECT_EQ(vek_device_close(&link.dev), VEK_OK);
    EXPECT_EQ(link.removed, 0);
}

// ---- callbacks end before close returns ---------------------------------------

TEST_F(Meeting, MessageCallbackEndsBeforeCloseReturns)
{
    vusb::Terminal& t = bus.add_terminal(terminal_info(kPid, 23));
    HookedLink link;
    Flag inside, go_on;
    std::atomic<int> seq{0}, callback_ended{0}, close_returned{0};
    // The callback blocks on the first frame, which keeps message_cb running while the other
    // thread closes the device.
    link.on_message = [&](const uint8_t*, int) {
        inside.set();
        go_on.wait();
        callback_ended = ++seq;
    };
    open(link, t);
    t.push_in(link_frame({1}));
    // The second frame is waiting when the close begins. It must be discarded, not delivered once
    // the callback is let go.
    t.push_in(link_frame({2}));
    ASSERT_TRUE(inside.wait());
    Runner closer([&] {
        EXPECT_EQ(vek_device_close(&link.dev), VEK_OK);
        close_returned = ++seq;
    });
    // A close that does not wait returns well within this.
    for (int i = 0; i < 30 && close_returned == 0; ++i) {
        // Thirty rounds of 10 ms give a close that fails to wait about 300 ms to return and take
        // number 1, which the checks below would notice.
        std::this_thread::sleep_for(10ms);
    }
    go_on.set();
    closer.join();
    EXPECT_EQ(callback_ended.load(), 1);
    EXPECT_EQ(close_returned.load(), 2) << "close returned while message_cb ran";
    EXPECT_EQ(link.received_count(), 1u) << "no frame after the close";
}

TEST_F(Meeting, CloseFromInsideMessageCallbackMakesItTheLast)
{
    vusb::Terminal& t = bus.add_terminal(terminal_info(kPid, 24));
    HookedLink link;
    std::atomic<int> closed{1};
    link.on_message = [&](const uint8_t*, int) {
        // Only the first call closes. A second frame, if one were delivered, would pass through
        // here and still be counted in received.
        if (closed == 1) {
            closed = vek_device_close(&link.dev);
        }
    };
    open(link, t);
    Bytes two = link_frame({1});
    Bytes second = link_frame({2});
    // Both frames travel in one chunk, so the library may already hold the second when the
    // callback for the first closes the device. It has to look at the state again before going on
    // to the next frame.
    two.insert(two.end(), second.begin(), second.end());
    t.push_in(two); // both frames in one chunk
    ASSERT_TRUE(link.wait([&] { return !link.received.empty(); }));
    EXPECT_EQ(closed.load(), VEK_OK);
    // Freeing the instance before the last check means that a late callback can no longer change
    // the count.
    EXPECT_EQ(vek_free(&link.ctx), VEK_OK);
    EXPECT_EQ(link.received_count(), 1u);
}

// ---- log_cb under close -------------------------------------------------------

std::timed_mutex g_app_lock;
// Set while the test closes the device with the application's lock held. Lines logged in that time
// are counted before the lock is tried, so a blocked line counts as well.
std::atomic<bool> g_closing{false};
std::atomic<int> g_lines_while_closing{0};

// The format text is argument 6. The 0 tells the compiler that the values come as a va_list and
// cannot be checked against it.
__attribute__((format(printf, 6, 0))) int locking_log(void* ctx, int level, const char* file,
                                                      uint64_t tid, int line, const char* fmt,
                                                      va_list args)
{
    if (g_closing) {
        ++g_lines_while_closing;
    }
    // The application's log takes its own lock; waiting for it under a close
    // that holds it would never end.
    if (!g_app_lock.try_lock_for(2s)) {
        return 0;
    }
    // The lock was taken just to prove that it is free. It is given back before the line is passed
    // on.
    g_app_lock.unlock();
    // Passing the line on keeps link.log working, although its own callback was replaced in this
    // test.
    return vek_test::LogCapture::on_log(ctx, level, file, tid, line, fmt, args);
}

TEST_F(Meeting, CloseUnderTheLockOfItsLogCallbackLogsNothing)
{
    vusb::Terminal& t = bus.add_terminal(terminal_info(kPid, 25));
    EchoTerminal echo(t);
    HookedLink link;
    // Replaces the callback that the constructor attached. This comes before open(), which calls
    // vek_init.
    link.ctx.log_cb = locking_log;
    open(link, t);
    // A full round trip first, so that the close meets a device whose transfers have been running
    // in both directions.
    ASSERT_EQ(link.send({1, 2}), VEK_OK);
    ASSERT_TRUE(link.wait([&] { return link.received.size() == 1; }));
    {
        std::lock_guard<std::timed_mutex> guard(g_app_lock);
        // Switched on after the lock is taken and off before it is given back, so the counter
        // covers just the time in which logging would have to wait.
        g_closing = true;
        EXPECT_EQ(vek_device_close(&link.dev), VEK_OK);
        g_closing = false;
    }
    EXPECT_EQ(g_lines_while_closing.load(), 0);
    EXPECT_FALSE(link.log.contains("transfer status")) << "the close's own cancel is no error";
    EXPECT_EQ(vek_free(&link.ctx), VEK_OK);
}

// ---- a removal during open ------------------------------------------------------

TEST_F(Meeting, RemovalWhileOpeningIsNotLost)
{
    vusb::Terminal& t = bus.add_terminal(terminal_info(kPid, 26));
    HookedLink link;
    snprintf(link.dev.device_path, sizeof link.dev.device_path, "%s", t.node().c_str());
    ASSERT_EQ(vek_init(&link.ctx), VEK_OK);
    link.hook();
    // The open is held here until the removal has been handled, so the notice arrives while the
    // device is neither closed nor fully open.
    link.set(link.open_claimed, [&] {
        t.remove();
        ASSERT_TRUE(link.wait([&] { return !link.changes.empty(); }));
    });
    int r = vek_device_open(&link.ctx, &link.dev);
    // Either outcome is accepted: the open succeeds and remove_cb follows, or it fails and leaves
    // the context closed. Success with no later callback would leave the application with a dead
    // device.
    if (r == VEK_OK) {
        EXPECT_TRUE(link.wait([&] { return link.removed == 1; }, 5s))
            << "open succeeded on a terminal that is gone, with no remove_cb";
    } else {
        EXPECT_EQ(r, VEK_ERR_NOT_FOUND);
        EXPECT_EQ(link.dev.data1, nullptr);
    }
}

// ---- receive faults --------------------------------------------------------------

struct ReceiveCase {
    const char* name;
    std::function<void(vusb::Terminal&)> fault;
    bool recovers;          // frames flow again after the fault
    size_t clear_halts;     // stalls cleared
    size_t max_in_failures; // IN URBs the fault may end: no spinning
};

class ReceiveFault : public Meeting, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(ReceiveFault, RetriedOnceThenTheDeviceEnds)
{
    const ReceiveCase& c = GetParam();
    vusb::Terminal& t = bus.add_terminal(terminal_info(kPid, 27));
    EchoTerminal echo(t);
    HookedLink link;
    open(link, t);
    ASSERT_EQ(link.send({1}), VEK_OK);
    ASSERT_TRUE(link.wait([&] { return link.received.size() == 1; }));
    c.fault(t);
    t.push_in(link_frame({2})); // ends the waiting IN transfer; the next one meets the fault
    if (c.recovers) {
        ASSERT_EQ(link.send({3}), VEK_OK);
        // Three frames are expected: the echo of {1}, the pushed {2} and the echo of {3}. The last
        // one proves that both directions work after the fault.
        ASSERT_TRUE(link.wait([&] { return link.received.size() == 3; }));
        EXPECT_EQ(link.received[2], Bytes({3}));
        EXPECT_EQ(link.removed, 0);
    } else {
        ASSERT_TRUE(link.wait([&] { return link.removed == 1; }, 10s)) << "remove_cb once";
        uint8_t byte = 0;
        // The terminal is still on the bus, yet a device ended by receive faults answers sends in
        // the same way as one that was unplugged.
        EXPECT_EQ(vek_device_send(&link.dev, &byte, 1), VEK_ERR_REMOVED);
        // Leaves time for a second remove_cb, which the next check would catch.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(link.removed, 1);
    }
    // In stall_stays the first failure is cleared and the transfer tried again, and the second
    // failure ends the device: one clear, two failures. A lasting protocol error gets the same
    // retry without a clear. A refused submission counts no failed URB.
    EXPECT_EQ(t.stats().clear_halts, c.clear_halts);
    EXPECT_LE(t.stats().in_failed, c.max_in_failures);
    EXPECT_EQ(vek_device_close(&link.dev), VEK_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReceiveFault,
    ::testing::Values(
        ReceiveCase{"stall_once", [](vusb::Terminal& term) { term.fail_next_in(-EPIPE); }, true, 1,
                    1},
        ReceiveCase{"stall_stays", [](vusb::Terminal& term) { term.fail_in(-EPIPE); }, false, 1, 2},
        ReceiveCase{"error_stays", [](vusb::Terminal& term) { term.fail_in(-EPROTO); }, false, 0,
                    2},
        ReceiveCase{"submission_refused", [](vusb::Terminal& term) { term.fail_in_submit(EIO); },
                    false, 0, 0}),
    [](const ::testing::TestParamInfo<ReceiveCase>& p) { return std::string(p.param.name); });

// ---- received chunks are never dropped -------------------------------------------

TEST_F(Meeting, ChunkThatMeetsABusyInstanceMutexIsQueued)
{
    vusb::Terminal& t = bus.add_terminal(terminal_info(kPid, 28));
    HookedLink link;
    open(link, t);
    Flag arrived;
    link.set(link.chunk_arrived, [&] { arrived.set(); });
    {
        // The test holds the instance mutex itself, so the thread that brings the chunk is sure to
        // find it busy. The arrived flag is awaited under the lock, so the hook has to run before
        // the library needs that mutex.
        std::lock_guard<std::mutex> guard(link.handle()->lock);
        t.push_in(link_frame({4, 5}));
        ASSERT_TRUE(arrived.wait());
        // A producer that gives up logs this at once.
        EXPECT_FALSE(link.log.wait_for("dev busy", 200));
    }
    // Once the guard is gone, the chunk has to come through without being sent again.
    ASSERT_TRUE(link.wait([&] { return link.received.size() == 1; }));
    EXPECT_EQ(link.received[0], Bytes({4, 5}));
}

// ---- stop and write --------------------------------------------------------------

TEST_F(Meeting, SendsWhileClosingNeverLoseTheStop)
{
    vusb::Terminal& t = bus.add_terminal(terminal_info(kPid, 29));
    EchoTerminal echo(t);
    HookedLink link;
    snprintf(link.dev.device_path, sizeof link.dev.device_path, "%s", t.node().c_str());
    ASSERT_EQ(vek_init(&link.ctx), VEK_OK);
    // No hook forces this meeting. It depends on timing, so the test repeats it with a sender that
    // keeps writing while the close asks the same device to stop.
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(vek_device_open(&link.ctx, &link.dev), VEK_OK) << round;
        // A flag cannot be reset, so each round needs a new one.
        Flag sending;
        Runner sender([&] {
            uint8_t byte = (uint8_t)round;
            for (int n = 0;; ++n) {
                int r = vek_device_send(&link.dev, &byte, 1);
                // The close starts after the fourth send, when n is 3, so it meets a sender
                // already in full swing.
                if (n == 3) {
                    sending.set();
                }
                // The refusal after the close is the sender's normal way out. If sends were still
                // accepted then, the join below would run into its limit.
                if (r == VEK_ERR_DEVICE) {
                    break;
                }
                ASSERT_TRUE(r == VEK_OK || r == VEK_ERR_BUSY) << r;
            }
            // Covers a loop that ended before its fourth send, so that the test does not wait for
            // the flag in vain.
            sending.set();
        });
        ASSERT_TRUE(sending.wait());
        ASSERT_EQ(vek_device_close(&link.dev), VEK_OK) << round;
        sender.join();
    }
    EXPECT_TRUE(released(t));
}

// ---- teardown waits for both completions -----------------------------------------

struct TeardownCase {
    const char* name;
    bool out; // the OUT transfer is the one in flight
};

class TeardownWaits : public Meeting, public ::testing::WithParamInterface<TeardownCase> {};

TEST_P(TeardownWaits, CloseReturnsAfterTheHeldCompletion)
{
    const TeardownCase& c = GetParam();
    vusb::Terminal& t = bus.add_terminal(terminal_info(kPid, 30));
    HookedLink link;
    open(link, t);
    // The receive transfer has to be in flight before the close, or there would be no cancelled
    // transfer whose completion could be held.
    ASSERT_TRUE(t.wait_until([](const vusb::Stats& s) { return s.in_urbs_pending == 1; }));
    if (c.out) {
        t.hold_out();
        ASSERT_EQ(link.send({9}), VEK_OK);
        // Makes sure that the outgoing transfer has reached the bus and is held there before the
        // close begins.
        ASSERT_TRUE(t.wait_until([](const vusb::Stats& s) { return s.held == 1; }));
    }
    t.hold_discarded();
    std::atomic<int> seq{0}, close_returned{0}, released_at{0};
    Runner closer([&] {
        EXPECT_EQ(vek_device_close(&link.dev), VEK_OK);
        close_returned = ++seq;
    });
    // The close cancels the waiting receive transfer in both cases and the held send in the
    // second, so one or two cancelled transfers are expected.
    size_t want = c.out ? 2 : 1;
    ASSERT_TRUE(t.wait_until([want](const vusb::Stats& s) { return s.discards_held == want; }));
    for (int i = 0; i < 30 && close_returned == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    // The number is taken before the release. A close that waits gets 2 after this 1, while one
    // that returned early already holds 1 and fails the comparison.
    released_at = ++seq;
    t.release_discarded();
    if (c.out) {
        t.release_out();
    }
    closer.join();
    EXPECT_LT(released_at.load(), close_returned.load()) << "close did not wait";
    EXPECT_TRUE(released(t));
}

INSTANTIATE_TEST_SUITE_P(Transfers, TeardownWaits,
                         ::testing::Values(TeardownCase{"in", false},
                                           TeardownCase{"in_and_out", true}),
                         [](const ::testing::TestParamInfo<TeardownCase>& p) {
                             return std::string(p.param.name);
                         });

// ---- a send ends the idle event wait ----------------------------------------------

TEST_F(Meeting, SendEndsTheIdleEventWait)
{
    vusb::Terminal& t = bus.add_terminal(terminal_info(kPid, 33));
    EchoTerminal echo(t);
    HookedLink link;
    snprintf(link.dev.device_path, sizeof link.dev.device_path, "%s", t.node().c_str());
    ASSERT_EQ(vek_init(&link.ctx), VEK_OK);
    // This is ten minutes, against the 20 s allowed for the echo below. A frame that returns in
    // time shows that the send itself woke the waiting thread. The value is set before the open so
    // that it applies from the device's first wait.
    link.handle()->hooks.event_wait_ms = 600000; // nothing else ends it
    ASSERT_EQ(vek_device_open(&link.ctx, &link.dev), VEK_OK);
    ASSERT_TRUE(t.wait_until([](const vusb::Stats& s) { return s.in_urbs_pending == 1; }));
    ASSERT_EQ(link.send({7, 7}), VEK_OK);
    ASSERT_TRUE(link.wait([&] { return link.received.size() == 1; }, 20s))
        << "the frame waited for the event wait to end";
    EXPECT_EQ(vek_device_close(&link.dev), VEK_OK);
}

// ---- two devices on one instance -----------------------------------------------

TEST_F(Meeting, TwoDevicesStreamBothWaysAtOnce)
{
    vusb::Terminal& ta = bus.add_terminal(terminal_info(kPid, 31));
    vusb::Terminal& tb = bus.add_terminal(terminal_info(kPid, 32));
    EchoTerminal echo_a(ta), echo_b(tb);
    HookedLink a, b;
    open(a, ta);
    snprintf(b.dev.device_path, sizeof b.dev.device_path, "%s", tb.node().c_str());
    // The second device is opened on the first link's instance. The context in b is never
    // initialised, so the destructor of b has no instance to free, and as the later local b is
    // destroyed before a.
    ASSERT_EQ(vek_device_open(&a.ctx, &b.dev), VEK_OK); // the same instance

    const uint32_t count = 1500;
    auto stream = [count](vek_test::Link& l, uint8_t seed) {
        for (uint32_t i = 0; i < count; ++i) {
            // Sizes lie between 1 and 3000 bytes; i = 100 gives 1 + 3700 % 3000 = 701. The sizes
            // are the same for both devices, but the seeds differ by 100, so a frame delivered to
            // the wrong device would not match.
            Bytes p = vek_test::pattern(1 + (i * 37) % 3000, (uint8_t)(seed + i));
            ASSERT_EQ(l.send(p), VEK_OK);
        }
    };
    {
        // The two senders run at the same time, and the end of this block joins both. Echoes may
        // still be on their way then, hence the waits that follow.
        Runner sa([&] { stream(a, 1); });
        Runner sb([&] { stream(b, 101); });
    }
    ASSERT_TRUE(a.wait([&] { return a.received.size() == count; }, 120s));
    ASSERT_TRUE(b.wait([&] { return b.received.size() == count; }, 120s));
    for (uint32_t i = 0; i < count; ++i) {
        ASSERT_EQ(a.received[i], vek_test::pattern(1 + (i * 37) % 3000, (uint8_t)(1 + i))) << i;
        ASSERT_EQ(b.received[i], vek_test::pattern(1 + (i * 37) % 3000, (uint8_t)(101 + i))) << i;
    }
    // This device is closed while the instance is still in use by the other one, which is left to
    // the destructor of its link.
    EXPECT_EQ(vek_device_close(&b.dev), VEK_OK);
}

} // namespace
