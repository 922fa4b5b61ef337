// The USB engine on the virtual bus, against a small scripted terminal that
// reads the records the engine writes and answers with raw link frames.

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <set>

#include "engine_fixture.h"
#include "tavro_engine_usb.h"
#include "thread_state.h"
#include "vek_internal.h"
#include "virtual_usb.h"
#include "wym.request.pb-c.h"
#include "wym.response.pb-c.h"

namespace {

using namespace std::chrono_literals;

// A link frame around a payload, as the terminal writes it.
Bytes link_frame(const Bytes& payload)
{
    Bytes b;
    // Lengths below 4096 leave the top four bits of the first byte clear, so its top bit can mark
    // the long form: 150 goes out as 00 96, while 5000 takes four bytes, 80 00 13 88.
    if (payload.size() < 4096) {
        b.push_back((uint8_t)(payload.size() >> 8));
        b.push_back((uint8_t)payload.size());
    } else {
        put32(b, 0x80000000u | (uint32_t)payload.size());
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// One record the engine wrote, taken apart.
struct Written {
    // The whole link payload is kept even when it is too short to take apart, so a raw record can
    // be compared byte for byte.
    Bytes payload;
    uint8_t key1 = 0;
    uint8_t type = 0;
    uint32_t cmd = 0;
    uint32_t flags = 0;
    uint64_t req_id = 0;
    Bytes body;
};

Written take_apart(const Bytes& p)
{
    Written w;
    w.payload = p;
    // The fixed part of a request or cancel record is 50 bytes and the body starts right after it.
    // A shorter payload, such as the 11 bytes of the raw record test, leaves the other fields at
    // zero; exactly 50 bytes gives an empty body.
    if (p.size() >= 50) {
        w.key1 = p[5];
        w.type = p[13];
        w.cmd = get32(&p[14]);
        w.flags = get32(&p[18]);
        w.req_id = get64(&p[30]);
        w.body.assign(p.begin() + 50, p.end());
    }
    return w;
}

// The terminal's side: cuts what the host writes into link payloads and
// hands each to the script (on the bus thread).
class ScriptedTerminal {
public:
    explicit ScriptedTerminal(vusb::Terminal& t) : t_(t)
    {
        // The callback holds a bare pointer to this object, so it must outlive the host's writes.
        // The fixture sees to that by ending the engine in TearDown, before its members are
        // destroyed.
        t.on_out([this](const uint8_t* p, size_t n) { feed(p, n); });
    }

    // The count is a total since the terminal was made, not the number of new records, and the
    // result is a copy of them all. After 10 seconds it returns what there is, so callers check
    // the size themselves.
    std::vector<Written> wait_records(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait_for(lock, 10s, [&] { return records_.size() >= n; });
        return records_;
    }

    // Writes link frames, one device write.
    void send(const Bytes& bytes) { t_.push_in(bytes); }
    void answer(uint64_t id, uint32_t status, const Bytes& body = Bytes())
    {
        // The answer is wrapped from the inside out: frame, piece, record, then the link header.
        // Tests that split an answer build these layers by hand.
        send(link_frame(record(piece(frame(2, id, status, body)))));
    }

    // Read without the lock on the bus thread, so it has to be set before the first request goes
    // out.
    std::function<void(const Written&)> script;

private:
    // One device write may hold part of a link frame or several of them. Bytes collect in in_, and
    // whole frames are cut off the front until the rest is incomplete; that rest waits for the
    // next call.
    void feed(const uint8_t* p, size_t n)
    {
        std::vector<Written> done;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            in_.insert(in_.end(), p, p + n);
            for (;;) {
                if (in_.size() < 2) {
                    break;
                }
                // The length of the header is known from its first byte, but a long header may
                // itself arrive in parts, so its size is checked again before the length is read.
                size_t head = (in_[0] & 0x80) ? 4 : 2;
                if (in_.size() < head) {
                    break;
                }
                // The short form has a 12-bit length and the long form a 28-bit one; the masks
                // strip the marker bits. For 00 96 this gives 150.
                size_t len = head == 2 ? ((size_t)(in_[0] & 0x0f) << 8 | in_[1])
                                       : (get32(in_.data()) & 0x0fffffff);
                if (in_.size() < head + len) {
                    break;
                }
                done.push_back(take_apart(Bytes(in_.begin() + (long)head,
                                                in_.begin() + (long)(head + len))));
                in_.erase(in_.begin(), in_.begin() + (long)(head + len));
            }
            records_.insert(records_.end(), done.begin(), done.end());
        }
        cond_.notify_all();
        // The script runs after the lock is released and the records are stored, so it may answer
        // or even call wait_records without blocking on mutex_.
        if (script) {
            for (const Written& w : done) {
                script(w);
            }
        }
    }

    vusb::Terminal& t_;
    std::mutex mutex_;
    std::condition_variable cond_;
    Bytes in_;
    std::vector<Written> records_;
};

class UsbEngine : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The terminal is plugged in before the engine exists, so the enumeration below has
        // exactly one id to find.
        term = &bus.add_terminal();
        peer = std::make_unique<ScriptedTerminal>(*term);
        ASSERT_NE(ec.h, nullptr);
        ASSERT_EQ(tavro_engine_usb.create(ec.h, &tavro_engine_usb, "", &engine), 0);
        EXPECT_EQ(engine->type, TAVRO_ENGINE_USB);
        EXPECT_STREQ(engine->name, "usb");
        char ids[512] = {0};
        int size = (int)sizeof ids;
        ASSERT_EQ(engine->enumerate(engine, ids, &size), 1);
        ASSERT_EQ(std::string(ids), "usb@" + term->node());
        ASSERT_EQ(open(term->node(), &dev_ctx), 0);
    }

    void TearDown() override
    {
        // Both checks are needed: a test may already have closed the device or destroyed the
        // engine, and TearDown also runs when SetUp stopped at a failed assertion.
        if (dev_ctx.data1 != nullptr) {
            close(&dev_ctx);
        }
        if (engine != nullptr) {
            engine->destroy(&engine);
        }
    }

    // Opens and binds as tavro_device_open does.
    int open(const std::string& name, tavro_device_ctx_t* dc)
    {
        tavro_device_t* d = nullptr;
        // The write lock covers both the open and the binding, so code that takes the lock sees
        // either no device or one with its context filled in.
        uv_rwlock_wrlock(&ec.h->lock);
        int r = engine->open(engine, name.c_str(), &d);
        if (r == 0) {
            d->dev_ctx = dc;
            d->ctx = ec.h;
            d->engine = engine;
            dc->data1 = d;
            dc->ctx = ec.h;
            dc->user_data = this;
            dc->remove_cb = on_remove;
            snprintf(dc->id, sizeof dc->id, "usb@%s", name.c_str());
        }
        uv_rwlock_wrunlock(&ec.h->lock);
        // Only the fixture's own context moves the device pointer; a second open with another
        // context must not replace the device the test is using.
        if (dc == &dev_ctx) {
            device = d;
        }
        return r;
    }

    // Claims and closes as tavro_device_close does.
    void close(tavro_device_ctx_t* dc)
    {
        // Whoever takes data1 out under the lock owns the close; finding null means it was already
        // claimed. The close itself runs outside the lock because it ends pending requests, whose
        // callbacks may need that lock.
        uv_rwlock_wrlock(&ec.h->lock);
        auto* d = static_cast<tavro_device_t*>(dc->data1);
        dc->data1 = nullptr;
        uv_rwlock_wrunlock(&ec.h->lock);
        if (d != nullptr) {
            EXPECT_EQ(d->close(&d), 0);
            EXPECT_EQ(d, nullptr);
        }
    }

    static int on_remove(tavro_device_ctx_t* dc)
    {
        auto* self = static_cast<UsbEngine*>(dc->user_data);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->removed++;
        // The value is copied at the moment of the call, so a test can tell whether data1 was
        // cleared before the callback or only afterwards.
        self->data1_at_remove = dc->data1;
        self->remove_thread = std::this_thread::get_id();
        self->cond.notify_all();
        return 0;
    }

    bool wait_removed(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, 10s, [&] { return removed >= n; });
    }

    // The link refuses a frame when its send queue stays busy ("dev busy",
    // -1); a refused request is still the caller's, who may try again.
    int request(tavro_msg_t* msg)
    {
        int r;
        // Tries again at once, without a pause, for the busy result only. Other errors, such as an
        // oversized payload, go straight back to the caller.
        while ((r = device->request(device, msg)) == VEK_ERR_OTHER) {
        }
        return r;
    }

    tavro_msg_t* submit(MsgProbe* probe, const Bytes& body = pattern(20), uint32_t cmd = 0x02F12020u)
    {
        tavro_msg_t* msg = make_msg(ec.h, true, probe, cmd, body);
        msg->device = device; // as the cores hand it over
        msg->req_id_out = &probe_ids[probe];
        EXPECT_EQ(request(msg), 0);
        return msg;
    }

  public:
    void submit_for(MsgProbe* probe)
    {
        submit(probe);
    }
    void close_device()
    {
        close(&dev_ctx);
    }

  protected:
    // Declared first and therefore destroyed last, since term points to a terminal of this bus and
    // peer holds a reference to it.
    vusb::Bus bus;
    vusb::Terminal* term = nullptr;
    std::unique_ptr<ScriptedTerminal> peer;
    EngineContext ec;
    ProbeStore probes;
    tavro_engine_t* engine = nullptr;
    tavro_device_ctx_t dev_ctx{};
    tavro_device_t* device = nullptr;
    std::map<MsgProbe*, uint64_t> probe_ids;

    std::mutex mutex;
    std::condition_variable cond;
    int removed = 0;
    // Starts as a non-null marker, so a null seen later proves that the callback ran and found
    // data1 cleared.
    void* data1_at_remove = reinterpret_cast<void*>(1);
    std::thread::id remove_thread;
};

TEST_F(UsbEngine, RequestGoesOutAsOneRecordInOneLinkFrame)
{
    MsgProbe& probe = probes.add();
    tavro_msg_t* msg = make_msg(ec.h, true, &probe, 0x02F12020u, pattern(100), 30);
    // Starts at 77 because the expected first id is 0, which an untouched zero could not be told
    // from.
    uint64_t id_out = 77;
    msg->req_id_out = &id_out;
    ASSERT_EQ(request(msg), 0);
    EXPECT_EQ(id_out, 0u) << "ids run from 0 per device";
    std::vector<Written> w = peer->wait_records(1);
    ASSERT_EQ(w.size(), 1u);
    const Bytes& p = w[0].payload;
    // 50 bytes of fixed fields plus the 100-byte body.
    ASSERT_EQ(p.size(), 150u);
    // The first length, 0x92, is 146: the 150 bytes less its own four. The second, 0x8A, is 138,
    // what follows the first twelve bytes. The last four bytes hold 30, the last argument given to
    // make_msg.
    const Bytes golden = {0x00, 0x00, 0x00, 0x92, 0x65, 0x65, 0x10, 0x01,
                          0x00, 0x00, 0x00, 0x8A, 0x00, 0x01, 0x02, 0xF1,
                          0x20, 0x20, 0x00, 0x00, 0x00, 0x1E};
    EXPECT_EQ(Bytes(p.begin(), p.begin() + (long)golden.size()), golden);
    EXPECT_EQ(w[0].req_id, 0u);
    EXPECT_EQ(get32(&p[46]), 100u);
    EXPECT_EQ(w[0].body, pattern(100));

    // The answer completes the request on the link's host thread.
    peer->answer(0, 5, pattern(12));
    ASSERT_TRUE(probe.wait_calls(1));
    EXPECT_EQ(probe.status, 5);
    EXPECT_EQ(probe.body, pattern(12));
    EXPECT_NE(probe.thread, std::this_thread::get_id());
}

TEST_F(UsbEngine, RequestIdIsWrittenBeforeAnAnswerCanComplete)
{
    // Answered as soon as it is read: completions may run before request()
    // has returned, and each sees its own id already in place.
    peer->script = [&](const Written& w) { peer->answer(w.req_id, 0); };
    constexpr int kCount = 200;
    // Sized in full before the loop, because the engine keeps pointers to its elements and growth
    // would move them. UINT64_MAX marks an id that was not written.
    std::vector<uint64_t> ids(kCount, UINT64_MAX);
    std::atomic<int> wrong{0};
    std::vector<MsgProbe*> all;
    for (int i = 0; i < kCount; ++i) {
        MsgProbe& probe = probes.add();
        all.push_back(&probe);
        probe.on_finish = [&wrong](tavro_msg_t* msg, int) {
            // Runs on the host thread, possibly while request() is still returning on the test
            // thread. An engine that stored the id only after sending would be caught here; hence
            // the atomic counter.
            if (*msg->req_id_out != msg->req_id) {
                wrong++;
            }
        };
        tavro_msg_t* msg = make_msg(ec.h, true, &probe);
        msg->req_id_out = &ids[(size_t)i];
        ASSERT_EQ(request(msg), 0);
    }
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(all[(size_t)i]->wait_calls(1));
        EXPECT_EQ(all[(size_t)i]->status, 0);
        EXPECT_NE(ids[(size_t)i], UINT64_MAX);
        if (i > 0) {
            EXPECT_GT(ids[(size_t)i], ids[(size_t)i - 1]);
        }
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(UsbEngine, CancelIsARecordOfItsOwnAndLeavesTheRequestPending)
{
    MsgProbe* ps[8];
    tavro_msg_t* msgs[8];
    for (int i = 0; i < 8; ++i) {
        ps[i] = &probes.add();
        msgs[i] = submit(ps[i]);
    }
    EXPECT_EQ(probe_ids[ps[7]], 7u);
    // Id 7 is the last of the eight requests, so the cancel becomes the ninth record and draws id
    // 8.
    ASSERT_EQ(device->request_delete(device, 0, 7), 0);
    std::vector<Written> w = peer->wait_records(9);
    ASSERT_EQ(w.size(), 9u);
    const Written& c = w[8];
    // The second key byte is 00 here, where a request has 65; this is how the terminal tells the
    // two apart.
    EXPECT_EQ(Bytes(c.payload.begin() + 4, c.payload.begin() + 8), (Bytes{0x65, 0x00, 0x10, 0x01}));
    EXPECT_EQ(c.type, 1);
    EXPECT_EQ(c.cmd, 0x01020000u);
    EXPECT_EQ(c.flags, 0u);
    EXPECT_EQ(c.req_id, 8u) << "a fresh id from the device's counter";
    Wym__Request__RequestCancel* body =
        wym__request__request_cancel__unpack(nullptr, c.body.size(), c.body.data());
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->req_id, 7u);
    EXPECT_EQ(body->act_code, 0x02F12020u);
    wym__request__request_cancel__free_unpacked(body, nullptr);
    // The code is logged twice, in decimal and in hex: 49356832 is 0x2f12020.
    EXPECT_TRUE(ec.log.has_text("flags  -->>0 code-->49356832,2f12020 req_id-->>7\n"));

    // Still pending: the terminal's answer completes it.
    peer->answer(7, 0x1d);
    ASSERT_TRUE(ps[7]->wait_calls(1));
    EXPECT_EQ(ps[7]->status, 0x1d);

    // Withdrawn: its answer only logs. Not pending: nothing is written.
    ASSERT_EQ(device->request_delete(device, TAVRO_DELETE_WITHDRAW, 3), 0);
    // Cancelling an id that is no longer pending still returns 0; only the log and the missing
    // record show that nothing was done.
    EXPECT_EQ(device->request_delete(device, 0, 3), 0);
    EXPECT_TRUE(ec.log.has_text("usb_device_request_delete not found ,ret-->3\n"));
    peer->answer(3, 0);
    // Request 4 serves as a marker. Its answer is sent after the one for 3, so once it has
    // completed, the answer for 3 has been handled and a zero call count means something.
    peer->answer(4, 0);
    ASSERT_TRUE(ps[4]->wait_calls(1));
    EXPECT_EQ(ps[3]->calls_now(), 0);
    EXPECT_TRUE(ec.log.has_text("not found req_id 3 ret-->1\n"));
    // Eight requests and two cancels; a record for the repeated cancel of 3 would make it eleven.
    EXPECT_EQ(peer->wait_records(10).size(), 10u);
    // The withdrawn request is the caller's again.
    tavro_mem_pool_t* pool = msgs[3]->pool;
    pool->destroy(&pool);
}

TEST_F(UsbEngine, AnswerSplitAcrossLinkFramesIsReassembled)
{
    MsgProbe& probe = probes.add();
    submit(&probe);
    Bytes stream = piece(frame(2, 0, 0, pattern(5000)));
    // The cut falls inside the 5000-byte body. Each part becomes a complete record in its own link
    // frame, so the engine has to join the contents of two records, not two halves of one frame.
    size_t cut = 3000;
    peer->send(link_frame(record(Bytes(stream.begin(), stream.begin() + (long)cut))));
    peer->send(link_frame(record(Bytes(stream.begin() + (long)cut, stream.end()))));
    ASSERT_TRUE(probe.wait_calls(1));
    EXPECT_EQ(probe.body, pattern(5000));
}

TEST_F(UsbEngine, RawRecordCarriesTheCancelKeyAndTheBytes)
{
    // The pattern is a temporary that is gone after this statement, so send must have taken the
    // bytes by the time it returns.
    ASSERT_EQ(device->send(device, pattern(7).data(), 7), 0);
    std::vector<Written> w = peer->wait_records(1);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].payload, cat({Bytes{0x65, 0x00, 0x10, 0x01}, pattern(7)}));
    int state = 0;
    EXPECT_EQ(device->state(device, &state), 0);
    EXPECT_EQ(state, 1);
}

TEST_F(UsbEngine, RemovalEndsTwoAsynchronousAndOneSynchronousRequest)
{
    MsgProbe& a = probes.add();
    MsgProbe& b = probes.add();
    submit(&a);
    tavro_msg_t* sync = make_msg(ec.h, false, nullptr, 0x02F12001u, pattern(4));
    ASSERT_EQ(request(sync), 0);
    submit(&b);
    // All three must have reached the terminal before it is pulled, so that each is ended as a
    // request in flight.
    peer->wait_records(3);
    // A synchronous request has no probe and is signalled through its event, so a second thread
    // waits on it while this one removes the terminal.
    std::thread waiter([&] { EXPECT_EQ(uv_event_timewait(sync->event, 10000), 0); });
    term->remove();
    waiter.join();
    ASSERT_TRUE(a.wait_calls(1));
    ASSERT_TRUE(b.wait_calls(1));
    EXPECT_EQ(a.status, TAVRO_ERR_LINK);
    EXPECT_EQ(b.status, TAVRO_ERR_LINK);
    EXPECT_EQ(sync->status, TAVRO_ERR_LINK);
    EXPECT_EQ(sync->body_len, 0u);
    free_sync_msg(sync);
    ASSERT_TRUE(wait_removed(1));
    EXPECT_EQ(data1_at_remove, nullptr) << "data1 is cleared before remove_cb";
    EXPECT_EQ(dev_ctx.data1, nullptr);
    EXPECT_EQ(a.thread, remove_thread) << "on the link's host thread";
    // The count is written on the host thread, so it is read under the same mutex.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(removed, 1);
}

TEST_F(UsbEngine, CloseEndsPendingRequestsOnAnotherThreadBeforeItReturns)
{
    MsgProbe& a = probes.add();
    MsgProbe& b = probes.add();
    submit(&a);
    submit(&b);
    peer->wait_records(2);
    close(&dev_ctx);
    // Read without waiting: close has returned, so both completions must already have run.
    EXPECT_EQ(a.calls_now(), 1);
    EXPECT_EQ(b.calls_now(), 1);
    EXPECT_EQ(a.status, TAVRO_ERR_LINK);
    EXPECT_NE(a.thread, std::this_thread::get_id()) << "never on the caller's thread";
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(removed, 0) << "a close is no removal";
}

TEST_F(UsbEngine, CallbacksMaySubmitCancelAndCloseOnTheHostThread)
{
    MsgProbe& first = probes.add();
    MsgProbe& second = probes.add();
    MsgProbe& third = probes.add();
    second.on_finish = [&](tavro_msg_t*, int) {
        // Closing from inside a completion: the device goes, the host
        // thread goes on, and the request still pending ends at once, on
        // this thread, before close returns.
        EXPECT_EQ(request(make_msg(ec.h, true, &third)), 0);
        close(&dev_ctx);
        EXPECT_EQ(third.calls_now(), 1);
    };
    first.on_finish = [&](tavro_msg_t*, int) {
        tavro_msg_t* next = make_msg(ec.h, true, &second);
        EXPECT_EQ(request(next), 0);
        EXPECT_EQ(device->request_delete(device, 0, next->req_id), 0);
    };
    peer->script = [&](const Written& w) {
        if (w.key1 == TAVRO_USB_KEY_REQUEST) {
            peer->answer(w.req_id, 0);
        }
    };
    submit(&first);
    ASSERT_TRUE(second.wait_calls(1));
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(third.status, TAVRO_ERR_LINK);
    EXPECT_EQ(third.thread, second.thread);
    EXPECT_EQ(dev_ctx.data1, nullptr);
    // The first two requests and the cancel went out. The third was only
    // queued on the link when the close stopped the device's transfers, so
    // its record may never be written: it ended with -49 all the same.
    std::vector<Written> w = peer->wait_records(3);
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(w[0].key1, TAVRO_USB_KEY_REQUEST);
    EXPECT_EQ(w[1].key1, TAVRO_USB_KEY_REQUEST);
    EXPECT_EQ(w[2].key1, TAVRO_USB_KEY_CANCEL);
    EXPECT_EQ(w[2].cmd, 0x01020000u);
    EXPECT_LE(w.size(), 4u);
}

TEST_F(UsbEngine, SecondOpenOfAPathIsRefusedBeforeTheLink)
{
    tavro_device_ctx_t other{};
    // The context named other is not bound on failure, so there is nothing to close for it.
    EXPECT_EQ(open(term->node(), &other), TAVRO_ERR_EXISTS);
    EXPECT_TRUE(ec.log.has_text("path [" + term->node() + "] is exists\n"));
    EXPECT_EQ(engine->open(engine, "", &device), TAVRO_ERR_ARG);
}

TEST_F(UsbEngine, PayloadLimitOfTheLinkHoldsForRequests)
{
    MsgProbe& probe = probes.add();
    Bytes small = pattern(8);
    tavro_msg_t* msg = make_msg(ec.h, true, &probe, 0x02F12052u, small);
    // 50 fixed bytes plus this length is VEK_MAX_PAYLOAD + 1. Only the length is raised and the
    // buffer still holds 8 bytes, so the refusal must come before the body is read.
    msg->body_len = VEK_MAX_PAYLOAD - 49; // one byte more than a link frame carries
    EXPECT_EQ(device->request(device, msg), VEK_ERR_ARGUMENT);
    // Refused and not pending: it is still the caller's.
    EXPECT_EQ(device->request_delete(device, 0, msg->req_id), 0);
    tavro_mem_pool_t* pool = msg->pool;
    pool->destroy(&pool);
}

TEST_F(UsbEngine, DestroyingTheEngineDropsItsOpenDevicesOnce)
{
    MsgProbe& probe = probes.add();
    submit(&probe);
    peer->wait_records(1);
    engine->destroy(&engine);
    EXPECT_EQ(engine, nullptr);
    EXPECT_EQ(probe.calls_now(), 1);
    EXPECT_EQ(probe.status, TAVRO_ERR_LINK);
    std::lock_guard<std::mutex> lock(mutex);
    // Unlike a plain close, destroying the engine under an open device counts as a removal and
    // calls remove_cb once. TearDown then finds both pointers null and does nothing.
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(data1_at_remove, nullptr);
    EXPECT_EQ(dev_ctx.data1, nullptr);
}

// A removal that comes while tavro_device_open holds the context lock,
// between the engine's open and the binding of the client's context: the
// drop waits for the lock and then finds the bound device, closes it and
// tells the client; the next request finds the context closed.
TEST_F(UsbEngine, RemovalDuringOpenDropsTheDeviceOnceBound)
{
    tavro_device_ctx_t other{};
    vusb::Terminal& second = bus.add_terminal();
    MsgProbe& probe = probes.add();
    std::atomic<pid_t> host_tid{0};
    probe.on_finish = [&](tavro_msg_t*, int) { host_tid = this_tid(); };

    // The test stands in for tavro_device_open: it holds the write lock.
    uv_rwlock_wrlock(&ec.h->lock);
    tavro_device_t* d = nullptr;
    ASSERT_EQ(engine->open(engine, second.node().c_str(), &d), 0);
    tavro_msg_t* msg = make_msg(ec.h, true, &probe);
    ASSERT_EQ(d->request(d, msg), 0);
    second.remove();
    // The removal ended the request on the host thread, which then sleeps
    // on the lock that this open holds.
    ASSERT_TRUE(probe.wait_calls(1));
    ASSERT_TRUE(wait_asleep(host_tid));
    d->dev_ctx = &other;
    d->ctx = ec.h;
    d->engine = engine;
    other.ctx = ec.h;
    other.user_data = this;
    other.remove_cb = on_remove;
    tavro_device_ctx_bind(&other, d);
    uv_rwlock_wrunlock(&ec.h->lock);

    ASSERT_TRUE(wait_removed(1));
    EXPECT_EQ(probe.status, TAVRO_ERR_LINK);
    EXPECT_EQ(other.data1, nullptr);
    EXPECT_EQ(tavro_device_pin(&other), nullptr) << "the next request finds it closed";
}

// A synchronous request times out while a pen event's track_cb runs and
// closes the device: the waiter holds no lock while it waits for the
// callback, so the close goes through and both end.
TEST_F(UsbEngine, TimedOutSyncSignMeetsATrackCbThatCloses)
{
    Wym__Response__SignEvnet ev = WYM__RESPONSE__SIGN_EVNET__INIT;
    Bytes event_body(wym__response__sign_evnet__get_packed_size(&ev));
    wym__response__sign_evnet__pack(&ev, event_body.data());
    peer->script = [&](const Written& w) {
        if (w.key1 == TAVRO_USB_KEY_REQUEST) {
            peer->send(link_frame(record(piece(frame(15, w.req_id, 0, event_body)))));
        }
    };
    static std::atomic<int> tracks;
    static std::atomic<int> close_result;
    static tavro_usb_device_t* dev;
    static tavro_handle_t* h;
    static tavro_device_ctx_t* dc;
    tracks = 0;
    close_result = 1;
    dev = reinterpret_cast<tavro_usb_device_t*>(device);
    h = ec.h;
    dc = &dev_ctx;
    void* rec = nullptr;
    ASSERT_EQ(tavro_device_request_create(&dev_ctx, 0x02F12020u, &rec), 0);
    auto* sign = static_cast<tavro_sign_param_t*>(rec);
    sign->base.finish_cb = [](void*, int) { return 0; };
    sign->track_cb = [](tavro_sign_param_t*, uint64_t, const tavro_sign_event_t*) {
        ++tracks;
        // Until the timed-out waiter has given the request up: it holds
        // the context lock while it does, or has left it deferred behind
        // this callback.
        for (;;) {
            uv_mutex_lock(&dev->pending.lock);
            bool deferred = dev->pending.deferred != nullptr;
            uv_mutex_unlock(&dev->pending.lock);
            if (deferred || uv_rwlock_trywrlock(&h->lock) != 0) {
                break;
            }
            uv_rwlock_wrunlock(&h->lock);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        close_result = tavro_device_close(dc);
        return 0;
    };
    // A deadlock cannot be undone: it ends the test program.
    std::promise<void> done;
    std::thread watchdog([f = done.get_future()]() mutable {
        if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            fprintf(stderr, "the timed-out waiter and the close wait for each other\n");
            std::_Exit(1);
        }
    });
    EXPECT_EQ(tavro_device_sign_launch(&dev_ctx, sign, 0), TAVRO_ERR_TIMEOUT);
    done.set_value();
    watchdog.join();
    EXPECT_EQ(tracks.load(), 1);
    EXPECT_EQ(close_result.load(), 0);
    EXPECT_EQ(dev_ctx.data1, nullptr);
    tavro_device_request_destroy(&dev_ctx, &rec);
}

// A completion that left the pending set runs while a client closes the
// device on another thread: close returns only after it. trigger makes the
// completion come (an answer, a removal).
void expect_close_waits_for_completion(UsbEngine* t, MsgProbe& probe,
                                       const std::function<void()>& trigger)
{
    std::atomic<bool> started{false};
    std::atomic<bool> closed{false};
    std::atomic<bool> closed_during_finish{false};
    probe.on_finish = [&](tavro_msg_t*, int) {
        started = true;
        // Long enough for a close that does not wait to have returned.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!closed && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        closed_during_finish = closed.load();
    };
    t->submit_for(&probe);
    trigger();
    while (!started) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::thread closer([&] {
        t->close_device();
        closed = true;
    });
    closer.join();
    EXPECT_FALSE(closed_during_finish) << "close returned while finish_cb ran";
    EXPECT_EQ(probe.calls_now(), 1);
}

TEST_F(UsbEngine, CloseWaitsForAnAnswersCompletionAlreadyTakenOut)
{
    MsgProbe& probe = probes.add();
    peer->script = [&](const Written& w) {
        if (w.key1 == TAVRO_USB_KEY_REQUEST) {
            peer->answer(w.req_id, 0);
        }
    };
    expect_close_waits_for_completion(this, probe, [] {});
    EXPECT_EQ(probe.status, 0);
}

TEST_F(UsbEngine, CloseWaitsForARemovalsCompletions)
{
    MsgProbe& probe = probes.add();
    expect_close_waits_for_completion(this, probe, [&] {
        peer->wait_records(1);
        term->remove();
    });
    EXPECT_EQ(probe.status, TAVRO_ERR_LINK);
}

// The engine goes while a client's close has claimed a device and not yet
// reached the engine: destroy leaves the device to that close and waits
// for it, instead of freeing it under it.
TEST_F(UsbEngine, DestroyLeavesAClaimedDeviceToItsClose)
{
    ASSERT_EQ(tavro_device_claim(ec.h, device), &dev_ctx);
    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        engine->destroy(&engine);
        destroyed = true;
    });
    // Long enough for a destroy that does not wait to have ended.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!destroyed && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bool destroyed_first = destroyed;
    EXPECT_FALSE(destroyed_first) << "the device was closed under its client's close";
    if (!destroyed_first) {
        tavro_device_t* d = device;
        EXPECT_EQ(d->close(&d), 0);
    }
    destroyer.join();
    EXPECT_EQ(engine, nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(removed, 0) << "a closed device is no removal";
}

// tavro_free and enumeration from inside callbacks on the host thread are
// refused: they would join or wait for the thread they run on.
TEST_F(UsbEngine, FreeAndEnumerationInsideACallbackAreRefused)
{
    ec.h->engine = engine;
    MsgProbe& probe = probes.add();
    std::atomic<int> freed{1};
    std::atomic<int> listed{1};
    probe.on_finish = [&](tavro_msg_t*, int) {
        freed = tavro_free(&ec.ctx);
        char ids[256] = {0};
        listed = tavro_device_enum(&ec.ctx, ids, (int)sizeof ids);
    };
    peer->script = [&](const Written& w) {
        if (w.key1 == TAVRO_USB_KEY_REQUEST) {
            peer->answer(w.req_id, 0);
        }
    };
    submit(&probe);
    ASSERT_TRUE(probe.wait_calls(1));
    EXPECT_EQ(freed.load(), TAVRO_ERR_OTHER);
    EXPECT_EQ(listed.load(), TAVRO_ERR_OTHER);
    EXPECT_EQ(ec.ctx.data1, ec.h);
    ec.h->engine = nullptr;
}

// The link's send queue is busy when a request goes out (another thread holds
// the device's queue lock through the link's three attempts): the engine tries
// again instead of failing the client's request.
struct BusyQueue {
    static BusyQueue* self;
    std::mutex* lock = nullptr;
    int sends = 0;
    std::thread holder;
    std::promise<void> held;
    std::promise<void> release;

    // The first send finds the queue taken; the next one frees it.
    static void on_send(vek_device_ctx_t*)
    {
        BusyQueue& q = *self;
        if (++q.sends == 1) {
            q.holder = std::thread([&q] {
                std::lock_guard<std::mutex> hold(*q.lock);
                q.held.set_value();
                q.release.get_future().wait();
            });
            q.held.get_future().wait();
        } else if (q.sends == 2) {
            q.release.set_value();
            q.holder.join();
        }
    }
};
BusyQueue* BusyQueue::self = nullptr;

TEST_F(UsbEngine, RequestMeetingABusySendQueueGoesOut)
{
    auto* usb = reinterpret_cast<tavro_usb_engine_t*>(engine);
    auto* link = static_cast<vek_handle_t*>(usb->vek.data1);
    auto* vdev =
        static_cast<vek_device_t*>(reinterpret_cast<tavro_usb_device_t*>(device)->vek.data1);
    BusyQueue queue;
    queue.lock = &vdev->lock;
    BusyQueue::self = &queue;
    link->hooks.send_referenced = BusyQueue::on_send;

    MsgProbe& probe = probes.add();
    tavro_msg_t* msg = make_msg(ec.h, true, &probe, 0x02F12020u, pattern(20));
    msg->device = device;
    int r = device->request(device, msg);
    link->hooks.send_referenced = nullptr;
    if (queue.holder.joinable()) {
        queue.release.set_value();
        queue.holder.join();
    }
    BusyQueue::self = nullptr;
    ASSERT_EQ(r, 0) << "a busy queue failed the request";
    EXPECT_EQ(queue.sends, 2);
    std::vector<Written> w = peer->wait_records(1);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].body, pattern(20));
    peer->answer(w[0].req_id, 0);
    ASSERT_TRUE(probe.wait_calls(1));
    EXPECT_EQ(probe.status, 0);
}

TEST(UsbEngineBus, EnumeratesEveryTerminalWithItsBusPath)
{
    vusb::Bus bus;
    vusb::Terminal& t1 = bus.add_terminal();
    vusb::TerminalInfo info;
    info.serial = "VT0002";
    vusb::Terminal& t2 = bus.add_terminal(info);
    EngineContext ec;
    tavro_engine_t* engine = nullptr;
    ASSERT_EQ(tavro_engine_usb.create(ec.h, &tavro_engine_usb, "", &engine), 0);
    char ids[512];
    // The ids lie one after another, each ended by a zero byte. The cleared buffer supplies the
    // empty string at which the loop below stops.
    memset(ids, 0, sizeof ids);
    int size = (int)sizeof ids;
    ASSERT_EQ(engine->enumerate(engine, ids, &size), 2);
    EXPECT_EQ(size, (int)sizeof ids) << "the size is left alone";
    // A set, so the test does not depend on the order in which terminals are listed.
    std::set<std::string> got;
    for (size_t at = 0; ids[at] != '\0'; at += strlen(ids + at) + 1) {
        got.insert(ids + at);
    }
    EXPECT_EQ(got, (std::set<std::string>{"usb@" + t1.node(), "usb@" + t2.node()}));
    // Room for one id only.
    memset(ids, 0, sizeof ids);
    // Exactly "usb@", the node and its zero byte. The second id no longer fits, and the result
    // counts the ids written, not the terminals found.
    size = (int)(strlen("usb@") + t1.node().size() + 1);
    EXPECT_EQ(engine->enumerate(engine, ids, &size), 1);
    engine->destroy(&engine);
}

} // namespace
