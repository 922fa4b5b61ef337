// The SDK's USB road on the virtual bus against the link library alone.
// Two emulated terminals sit on the bus: the SDK opens one, a bare link
// client the other, and the link client replays the very request frames
// that the SDK's terminal read, so that both move the same bytes and get
// the same answers. The two take turns request by request (or run by run),
// so that both see the same load of the machine.
// Figures, each beside its baseline:
// - the round trip of a synchronous state request, and the heap
//   allocations per request of the client's and the link's host threads;
// - pen events of a signature: the latency from the terminal's write to the
//   callback (events paced) and the SDK's own part of it, and the rate of
//   delivery of events sent back to back, none lost;
// - a resource add of the largest resource the terminal keeps.
#include "alloc_counter.h"
#include "libtavro.h"
#include "link_receiver.h"
#include "tavro_engine_usb.h"
#include "tavro_share_mem.h"
#include "task_terminal.h"
#include "usb_records.h"
#include "wym_codes.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

using vek_bench::Clock;
using vek_bench::median;
using Bytes = std::vector<uint8_t>;
using std::chrono::duration;

constexpr int kRoundTrips = 300;
constexpr int kWarmUp = 20;
constexpr int kPenRounds = 2;
constexpr int kAdds = 4;
constexpr size_t kResource = 0x1F0000;  // the largest resource the terminal keeps
constexpr int kTimeout = 30;

// A signature of `strokes` strokes of `points` points each: one event per
// point and one for the drawing area.
std::vector<emterm::PenEvent> signature(int strokes, int points)
{
    std::vector<std::vector<emterm::Point>> lines;
    for (int s = 0; s < strokes; ++s) {
        std::vector<emterm::Point> line;
        for (int p = 0; p < points; ++p)
            line.push_back({(uint16_t)(20 + (s * 37 + p * 11) % 560),
                            (uint16_t)(20 + (s * 13 + p * 7) % 260)});
        lines.push_back(line);
    }
    return emterm::pen_events(600, 300, lines, 3.0f);
}

// Paced so that the link is idle between two events.
const std::vector<emterm::PenEvent> kPaced = signature(4, 25);
constexpr std::chrono::milliseconds kPacing{2};
const std::vector<emterm::PenEvent> kFlood = signature(40, 25);  // back to back

void use_signature(emterm::TaskTerminal& term, const std::vector<emterm::PenEvent>& events,
                   std::chrono::milliseconds interval)
{
    term.tasks().update([&](emterm::Profile& p) {
        p.signature = events;
        p.pen_interval = interval;
    });
}

// A terminal whose stream frames go out as its own USB adapter sends them,
// with the time each was handed to its link.
struct Terminal {
    emterm::TaskTerminal term;
    std::mutex mutex;
    std::vector<Clock::time_point> writes;

    Terminal(vusb::Bus& bus, const char* serial) : term(bus, info(serial))
    {
        writes.reserve(1 << 14);
        term.tasks().set_sink([this](emterm::Bytes frame) {
            if (frame.size() > 1 && frame[1] == WYM_TYPE_STREAM) {
                std::lock_guard<std::mutex> guard(mutex);
                writes.push_back(Clock::now());
            }
            term.usb().engine().send(emterm::wrap_frames({frame}, emterm::RecordLayout()));
        });
    }
    static vusb::TerminalInfo info(const char* serial)
    {
        vusb::TerminalInfo i;
        i.serial = serial;
        return i;
    }
    std::vector<Clock::time_point> take_writes()
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<Clock::time_point> out;
        out.swap(writes);
        writes.reserve(1 << 14);
        return out;
    }
    // The latest request of this command that the terminal read.
    emterm::Frame last_request(uint32_t code)
    {
        emterm::Frame out;
        term.tasks().wait_received(
            [&](const std::vector<emterm::Frame>& in) {
                for (auto it = in.rbegin(); it != in.rend(); ++it) {
                    if (it->type == WYM_TYPE_REQ && it->svr_code == code) {
                        out = *it;
                        return true;
                    }
                }
                return false;
            },
            std::chrono::seconds(1));
        return out;
    }
};

// Pen events of the runs of one side.
struct Pen {
    std::vector<double> latency;  // seconds from the terminal's write to the callback
    std::vector<double> own;      // SDK: from the link's delivery to track_cb
    size_t events = 0;            // delivered
    double span = 0;              // seconds from the first to the last event of each run
    size_t runs = 0;
    size_t bytes = 0;             // link payload bytes (link client)

    void add_run(const std::vector<Clock::time_point>& writes,
                 const std::vector<Clock::time_point>& arrivals)
    {
        for (size_t i = 0; i < arrivals.size() && i < writes.size(); ++i)
            latency.push_back(duration<double>(arrivals[i] - writes[i]).count());
        events += arrivals.size();
        if (arrivals.size() > 1) {
            span += duration<double>(arrivals.back() - arrivals.front()).count();
            ++runs;
        }
    }
    double rate() const { return span > 0 ? (double)(events - runs) / span : 0; }
};

struct Side {
    std::vector<double> round_trips;
    bench::AllocStats heap;  // of the tracked threads over the round trips
    Pen paced, flood;
    std::vector<double> adds;
    int failures = 0;

    void fail(const char* what, int code)
    {
        std::printf("FAILED: %s (%d)\n", what, code);
        ++failures;
    }
};

// Times one step and adds the tracked threads' allocations to heap.
template <typename Step>
double timed(Step step, bench::AllocStats* heap = nullptr)
{
    bench::AllocStats before = bench::alloc_stats(true);
    Clock::time_point start = Clock::now();
    step();
    double t = duration<double>(Clock::now() - start).count();
    if (heap != nullptr) {
        bench::AllocStats d = bench::alloc_stats(true) - before;
        heap->allocs += d.allocs;
        heap->bytes += d.bytes;
    }
    return t;
}

// ---- the SDK ----------------------------------------------------------

// When the link handed the current link frame to the SDK, on its host
// thread.
thread_local Clock::time_point t_delivered;

int on_sdk_delivery(vek_device_ctx_t* vdev, const uint8_t* buf, int len)
{
    bench::track_this_thread();
    t_delivered = Clock::now();
    return on_vek_message_cb(vdev, buf, len);
}

struct SignTrack {
    std::mutex mutex;
    std::condition_variable cond;
    std::vector<Clock::time_point> arrivals;
    std::vector<double> own;
    uint32_t next_id = 1;  // point ids come 1, 2, ...
    size_t out_of_order = 0;
    bool finished = false;
    int status = 0;

    static SignTrack* of(void* record)
    {
        return static_cast<SignTrack*>(static_cast<tavro_msg_base_t*>(record)->user_data[0]);
    }
    static int on_track(tavro_sign_param_t* param, uint64_t, const tavro_sign_event_t* ev)
    {
        Clock::time_point now = Clock::now();
        SignTrack* self = of(param);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->arrivals.push_back(now);
        self->own.push_back(duration<double>(now - t_delivered).count());
        self->out_of_order += ev->id != self->next_id;
        self->next_id = ev->id + 1;
        return 0;
    }
    static int on_finish(void* record, int status)
    {
        SignTrack* self = of(record);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->finished = true;
        self->status = status;
        self->cond.notify_all();
        return 0;
    }
};

class Sdk {
public:
    Sdk(Terminal& t, Side& side) : t_(t), side_(side)
    {
        std::memset(&ctx_, 0, sizeof ctx_);
        std::memset(&dev_, 0, sizeof dev_);
        int rc = tavro_init(&ctx_);
        char ids[1024] = {0};
        int n = rc == TAVRO_OK ? tavro_device_enum(&ctx_, ids, sizeof ids) : rc;
        std::string want = "usb@" + t.term.device().node();
        for (int i = 0, off = 0; i < n; ++i, off += (int)std::strlen(ids + off) + 1)
            if (want == ids + off)
                std::snprintf(dev_.id, sizeof dev_.id, "%s", want.c_str());
        rc = dev_.id[0] ? tavro_device_open(&ctx_, &dev_) : n;
        if (rc != TAVRO_OK) {
            side_.fail("sdk: open", rc);
            return;
        }
        // The link's deliveries pass by the bench on their way to the SDK
        // (set while nothing is in flight).
        static_cast<tavro_usb_device_t*>(dev_.data1)->vek.message_cb = on_sdk_delivery;
        content_.resize(kResource);
        for (size_t i = 0; i < content_.size(); ++i)
            content_[i] = (uint8_t)(i * 131 + 7);
        if (tavro_device_request_create(&dev_, WYM_CMD_STATUS, &state_) != TAVRO_OK ||
            tavro_device_request_create(&dev_, WYM_CMD_RESOURCE_ADD, &add_) != TAVRO_OK) {
            side_.fail("sdk: records", 0);
            return;
        }
        auto* add = static_cast<tavro_resource_param_t*>(add_);
        add->resource_type = WYM_RESOURCE_SIGN_BACKGROUND;
        add->data = content_.data();
        add->size = (uint32_t)content_.size();
        open_ = true;
    }
    ~Sdk()
    {
        tavro_device_request_destroy(&dev_, &state_);
        tavro_device_request_destroy(&dev_, &add_);
        if (dev_.data1 != nullptr)
            tavro_device_close(&dev_);
        tavro_free(&ctx_);
    }
    bool open() const { return open_; }

    void state()
    {
        int r = tavro_device_request(&dev_, WYM_CMD_STATUS, state_, kTimeout);
        if (r != 0)
            side_.fail("sdk: state request", r);
    }
    void add()
    {
        auto* add = static_cast<tavro_resource_param_t*>(add_);
        int r = tavro_device_request(&dev_, WYM_CMD_RESOURCE_ADD, add_, kTimeout);
        if (r != 0 || add->result_list == nullptr || add->result_list->resource_id == nullptr)
            side_.fail("sdk: resource add", r);
    }
    // One asynchronous signature with its pen track.
    void sign(Pen& pen, size_t expected)
    {
        void* rec = nullptr;
        int rc = tavro_device_request_create(&dev_, WYM_CMD_SIGN, &rec);
        if (rc != TAVRO_OK) {
            side_.fail("sdk: sign record", rc);
            return;
        }
        SignTrack track;
        track.arrivals.reserve(expected);
        track.own.reserve(expected);
        auto* sign = static_cast<tavro_sign_param_t*>(rec);
        sign->base.async = 1;
        sign->base.finish_cb = SignTrack::on_finish;
        sign->base.user_data[0] = &track;
        sign->track_cb = SignTrack::on_track;
        t_.take_writes();
        rc = tavro_device_request(&dev_, WYM_CMD_SIGN, sign, kTimeout);
        if (rc != TAVRO_ASYNC_ACCEPTED) {
            side_.fail("sdk: sign not accepted", rc);
            tavro_device_request_destroy(&dev_, &rec);
            return;
        }
        // Waits on the terminal as the link client does, so that both
        // clients' threads wake alike while the events come.
        uint64_t id = sign->base.req_id;
        t_.term.tasks().wait_received(
            [id](const std::vector<emterm::Frame>& in) {
                return !in.empty() && in.back().req_id == id;
            },
            std::chrono::seconds(kTimeout));
        t_.term.tasks().wait_idle(std::chrono::seconds(kTimeout));
        {
            std::unique_lock<std::mutex> lock(track.mutex);
            if (!track.cond.wait_for(lock, std::chrono::seconds(kTimeout + 5),
                                     [&] { return track.finished; }))
                side_.fail("sdk: sign never finished", 0);
            else if (track.status != 0)
                side_.fail("sdk: sign finished with", track.status);
        }
        tavro_device_request_destroy(&dev_, &rec);
        if (track.arrivals.size() != expected || track.out_of_order != 0) {
            std::printf("FAILED: sdk: %zu of %zu pen events, %zu out of order\n",
                        track.arrivals.size(), expected, track.out_of_order);
            ++side_.failures;
        }
        pen.add_run(t_.take_writes(), track.arrivals);
        pen.own.insert(pen.own.end(), track.own.begin(), track.own.end());
    }

private:
    Terminal& t_;
    Side& side_;
    tavro_ctx_t ctx_;
    tavro_device_ctx_t dev_;
    void* state_ = nullptr;
    void* add_ = nullptr;
    Bytes content_;
    bool open_ = false;
};

// ---- the link library alone -------------------------------------------

int on_link_delivery(vek_device_ctx_t* dev, const uint8_t* buf, int len)
{
    bench::track_this_thread();
    return vek_bench::Receiver::on_message(dev, buf, len);
}

class Link {
public:
    Link(Terminal& t, Side& side) : t_(t), side_(side)
    {
        ctx_.vid = t.term.device().info().vid;
        ctx_.pid = t.term.device().info().pid;
        std::snprintf(dev_.device_path, sizeof dev_.device_path, "%s",
                      t.term.device().node().c_str());
        rx_.attach(dev_);
        dev_.message_cb = on_link_delivery;
        open_ = vek_init(&ctx_) == 0 && vek_device_open(&ctx_, &dev_) == 0;
        if (!open_)
            side_.fail("link: open", 0);
    }
    ~Link()
    {
        if (dev_.data1 != nullptr)
            vek_device_close(&dev_);
        if (ctx_.data1 != nullptr)
            vek_free(&ctx_);
    }
    bool open() const { return open_; }

    // The frame as one USB record in one link payload, as the SDK writes it.
    static Bytes record_of(const emterm::Frame& f)
    {
        emterm::RecordLayout whole;
        whole.record_stream = SIZE_MAX;
        whole.payload = SIZE_MAX;
        Bytes frame = emterm::make_frame(WYM_TYPE_REQ, f.svr_code, f.flags, 0, f.body, f.sid);
        return emterm::wrap_frames({frame}, whole).front();
    }

    // Sends the record and waits for an answer of one link frame.
    void exchange(Bytes& record, const char* what)
    {
        size_t want = frames_now() + 1;
        if (!send(record) || !rx_.wait_frames(want, std::chrono::seconds(kTimeout)))
            side_.fail(what, 0);
    }
    // Sends the sign record; the first `expected` link frames back are its
    // pen events, and every frame that the terminal writes for it is read.
    void sign(Bytes& record, Pen& pen, size_t expected)
    {
        t_.take_writes();
        size_t first = frames_now();
        size_t bytes_before;
        {
            std::lock_guard<std::mutex> guard(rx_.mutex);
            bytes_before = rx_.bytes;
        }
        size_t written = t_.term.usb().engine().counters().frames_out;
        uint64_t id = next_id_;
        bool read = send(record) &&
                    t_.term.tasks().wait_received(
                        [id](const std::vector<emterm::Frame>& in) {
                            return !in.empty() && in.back().req_id == id;
                        },
                        std::chrono::seconds(kTimeout)) &&
                    t_.term.tasks().wait_idle(std::chrono::seconds(kTimeout));
        size_t frames = t_.term.usb().engine().counters().frames_out - written;
        if (!read || frames < expected + 1 ||
            !rx_.wait_frames(first + frames, std::chrono::seconds(kTimeout))) {
            side_.fail("link: pen events lost", (int)expected);
            return;
        }
        std::vector<Clock::time_point> arrivals;
        {
            std::lock_guard<std::mutex> guard(rx_.mutex);
            arrivals.assign(rx_.arrivals.begin() + (long)first,
                            rx_.arrivals.begin() + (long)(first + expected));
            pen.bytes += rx_.bytes - bytes_before;
        }
        pen.add_run(t_.take_writes(), arrivals);
    }

private:
    // Gives the record the next request id (header field req_id, big-endian,
    // 18 bytes into the header) and sends it.
    bool send(Bytes& record)
    {
        uint64_t id = next_id_++;
        for (int i = 0; i < 8; ++i)
            record[TAVRO_USB_RECORD_HEAD + 18 + i] = (uint8_t)(id >> (56 - 8 * i));
        int r;
        while ((r = vek_device_send(&dev_, record.data(), (int)record.size())) == -1) {
        }
        return r >= 0;
    }
    size_t frames_now()
    {
        std::lock_guard<std::mutex> guard(rx_.mutex);
        return rx_.frames;
    }

    Terminal& t_;
    Side& side_;
    vek_ctx_t ctx_{};
    vek_device_ctx_t dev_{};
    vek_bench::Receiver rx_;
    uint64_t next_id_ = 1u << 20;
    bool open_ = false;
};

const char* verdict(bool met)
{
    return met ? "met" : "MISSED";
}

void run(Terminal& ta, Terminal& tb, Side& sdk_side, Side& link_side)
{
    Sdk sdk(ta, sdk_side);
    Link link(tb, link_side);
    if (!sdk.open() || !link.open())
        return;
    // What the SDK's terminal read last of a command, for the link to send.
    auto replay = [&](uint32_t code) {
        emterm::Frame f = ta.last_request(code);
        if (f.svr_code != code)
            link_side.fail("link: no request of the SDK's to replay", (int)code);
        return Link::record_of(f);
    };
    // The resource first, on both terminals: from then on their lists stay
    // as they are and every request of the SDK's carries the key.
    sdk.add();
    Bytes add = replay(WYM_CMD_RESOURCE_ADD);
    link.exchange(add, "link: resource add");
    for (int i = 0; i < kWarmUp; ++i)
        sdk.state();
    Bytes state = replay(WYM_CMD_STATUS);
    for (int i = 0; i < kWarmUp; ++i)
        link.exchange(state, "link: state request");

    for (int i = 0; i < kRoundTrips; ++i) {
        sdk_side.round_trips.push_back(timed([&] { sdk.state(); }, &sdk_side.heap));
        link_side.round_trips.push_back(
            timed([&] { link.exchange(state, "link: state request"); }, &link_side.heap));
    }

    use_signature(ta.term, kPaced, kPacing);
    use_signature(tb.term, kPaced, kPacing);
    sdk.sign(sdk_side.paced, kPaced.size());
    Bytes sign = replay(WYM_CMD_SIGN);
    link.sign(sign, link_side.paced, kPaced.size());
    for (int i = 1; i < kPenRounds; ++i) {
        sdk.sign(sdk_side.paced, kPaced.size());
        link.sign(sign, link_side.paced, kPaced.size());
    }
    use_signature(ta.term, kFlood, std::chrono::milliseconds(0));
    use_signature(tb.term, kFlood, std::chrono::milliseconds(0));
    for (int i = 0; i < kPenRounds; ++i) {
        sdk.sign(sdk_side.flood, kFlood.size());
        link.sign(sign, link_side.flood, kFlood.size());
    }

    for (int i = 0; i < kAdds; ++i) {
        sdk_side.adds.push_back(timed([&] { sdk.add(); }));
        link_side.adds.push_back(timed([&] { link.exchange(add, "link: resource add"); }));
    }
}

}  // namespace

int main()
{
    // The bus comes before any libusb context.
    vusb::Bus bus;
    Terminal ta(bus, "VT0001");
    Terminal tb(bus, "VT0002");
    tavro_share_mem_t published;
    if (tavro_share_mem_get(&published) == 0) {
        std::printf("skipped: a service is published on this machine (pid %d), the SDK would "
                    "not take the USB road\n",
                    (int)published.pid);
        return 0;
    }
    bench::track_this_thread();
    Side sdk, link;
    run(ta, tb, sdk, link);

    const double ms = 1e3, us = 1e6;
    double rt_sdk = median(sdk.round_trips), rt_link = median(link.round_trips);
    std::printf("synchronous state request, round trip (median of %d, taking turns):\n",
                kRoundTrips);
    std::printf("  SDK %.3f ms, link library %.3f ms, ratio %.2fx (target <= 2x) %s\n",
                rt_sdk * ms, rt_link * ms, rt_sdk / rt_link, verdict(rt_sdk <= 2 * rt_link));
    if (bench::alloc_counting()) {
        double n = kRoundTrips;
        std::printf("  heap per request on the client's thread and the link's host thread (the "
                    "link's transfer thread and the terminal not counted): SDK %.1f allocations "
                    "%.0f bytes, link library %.1f allocations %.0f bytes\n",
                    sdk.heap.allocs / n, sdk.heap.bytes / n, link.heap.allocs / n,
                    link.heap.bytes / n);
    }
    std::printf("pen events, %d runs of %zu sent %d ms apart, terminal's write to the callback "
                "(median):\n",
                kPenRounds, kPaced.size(), (int)kPacing.count());
    double lat_sdk = median(sdk.paced.latency), lat_link = median(link.paced.latency);
    std::printf("  SDK track_cb %.1f us, link library message_cb %.1f us, difference %+.1f us; "
                "the SDK's own part, link delivery to track_cb: %.1f us per event\n",
                lat_sdk * us, lat_link * us, (lat_sdk - lat_link) * us,
                median(sdk.paced.own) * us);
    size_t flood = (size_t)kPenRounds * kFlood.size();
    std::printf("pen events, %d runs of %zu sent back to back (%zu bytes on the link):\n",
                kPenRounds, kFlood.size(), link.flood.bytes);
    std::printf("  SDK %zu of %zu delivered at %.0f/s, link library %zu at %.0f/s, ratio %.2fx "
                "(target >= 0.9x, none lost) %s; SDK's own part %.1f us per event\n",
                sdk.flood.events, flood, sdk.flood.rate(), link.flood.events, link.flood.rate(),
                sdk.flood.rate() / link.flood.rate(),
                verdict(sdk.flood.rate() >= 0.9 * link.flood.rate() && sdk.flood.events == flood),
                median(sdk.flood.own) * us);
    double add_sdk = median(sdk.adds), add_link = median(link.adds);
    std::printf("resource add of %zu bytes (median of %d, taking turns):\n", kResource, kAdds);
    std::printf("  SDK %.1f ms, link library %.1f ms, ratio %.2fx\n", add_sdk * ms, add_link * ms,
                add_sdk / add_link);
    return sdk.failures + link.failures > 0 ? 1 : 0;
}
