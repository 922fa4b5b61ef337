// A peer that streams pen events for 10 s to a track_cb that takes 0.5 ms:
// the direct engine stops reading while its delivery is behind, so that the
// process's memory stays bounded however long the stream, and every event
// still reaches track_cb in order. Printed: the resident set and the live
// heap before the stream (the baseline) and at their highest during it,
// the events sent and delivered, lost and out of order.

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "alloc_counter.h"
#include "libtavro.h"
#include "pen_track.h"
#include "socket_peer.h"
#include "wym.response.pb-c.h"
#include "wym_codes.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kStream = std::chrono::seconds(10);
// At 0.5 ms a call, one batch of 256 events needs at least 128 ms of callbacks, so a faster peer
// builds up a backlog.
constexpr auto kTrackCost = std::chrono::microseconds(500);
constexpr uint32_t kBatch = 256;

int on_track(tavro_sign_param_t* param, uint64_t, const tavro_sign_event_t* event)
{
    pen_track_event(param, event);
    std::this_thread::sleep_for(kTrackCost);
    return 0;
}

PeerBytes pen_event(const PeerFrame& to, uint32_t id)
{
    Wym__Response__SignEvnet ev = WYM__RESPONSE__SIGN_EVNET__INIT;
    ev.req_id = (uint32_t)to.header.req_id;
    // Optional fields are packed only when their has_ flag is set; without these the values below
    // would be left out of the message.
    ev.has_id = ev.has_parent_id = ev.has_pos = ev.has_pen_size = ev.has_size = 1;
    ev.id = id;
    // Fifty consecutive ids share a stroke key: ids 50 to 99 all get 1.
    ev.parent_id = id / 50;
    // One coordinate in each 16-bit half, kept inside the 600 by 300 area of ev.size: id 650 gives
    // 50 in both halves.
    ev.pos = (id % 600) << 16 | (id % 300);
    ev.pen_size = 2 << 24 | 1500;
    ev.size = 600 << 16 | 300;
    PeerBytes body(wym__response__sign_evnet__get_packed_size(&ev));
    wym__response__sign_evnet__pack(&ev, body.data());
    return peer_reply(to, 0, body, WYM_TYPE_STREAM);
}

// The flood through a service on path; 0 when it ran.
int flood(const std::string& path)
{
    SocketPeer peer(path);
    std::mutex m;
    std::condition_variable got;
    PeerFrame sign;
    bool have_sign = false;
    // Keeps the sign request's frame, since its connection and header address every event and the
    // final answer. The flag is set under the mutex, so a request that arrives before the wait
    // below is still seen.
    peer.set_handler([&](SocketPeer&, const PeerFrame& f) {
        if (f.header.svr_code == WYM_CMD_SIGN) {
            std::lock_guard<std::mutex> hold(m);
            sign = f;
            have_sign = true;
            got.notify_all();
        }
    });
    if (!peer.start()) {
        return 1;
    }

    DirectSdk sdk(path);
    if (!sdk.ok) {
        fprintf(stderr, "open failed\n");
        return 1;
    }
    PenTrack track;
    tavro_sign_param_t* param = pen_track_sign(&sdk.dev, &track, on_track);
    // The destroy call takes a void** and clears what it points to, hence a void* variable beside
    // the typed pointer.
    void* rec = param;

    // The baselines are read once the device is open and the record made, so that neither counts
    // as growth of the stream.
    size_t rss_before = bench::resident_bytes();
    bench::reset_peak();
    int64_t heap_before = bench::alloc_stats().live_bytes;
    tavro_device_sign_launch(&sdk.dev, param, 120);
    {
        std::unique_lock<std::mutex> hold(m);
        got.wait(hold, [&] { return have_sign; });
    }
    std::atomic<bool> streaming{true};
    std::atomic<size_t> rss_peak{rss_before};
    // After its start value only this thread writes rss_peak, so a plain compare and store is
    // enough. A peak shorter than the 50 ms between samples can be missed.
    std::thread sampler([&] {
        while (streaming) {
            size_t rss = bench::resident_bytes();
            if (rss > rss_peak) {
                rss_peak = rss;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    uint32_t sent = 0;
    auto until = Clock::now() + kStream;
    // The clock is read between batches only, so sent stays a multiple of 256 and the last batch
    // may end after the deadline.
    while (Clock::now() < until) {
        PeerBytes batch;
        for (uint32_t i = 0; i < kBatch; ++i) {
            // Ids run on across batches from 1: 1 to 256, then 257 to 512.
            PeerBytes ev = pen_event(sign, sent + i + 1);
            batch.insert(batch.end(), ev.begin(), ev.end());
        }
        peer.send(sign.conn, batch);
        sent += kBatch;
    }
    Wym__Response__Sign answer = WYM__RESPONSE__SIGN__INIT;
    answer.req_id = (uint32_t)sign.header.req_id;
    uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    answer.data.data = png;
    answer.data.len = sizeof png;
    PeerBytes body(wym__response__sign__get_packed_size(&answer));
    wym__response__sign__pack(&answer, body.data());
    peer.send(sign.conn, peer_reply(sign, 0, body));
    {
        std::unique_lock<std::mutex> hold(track.mutex);
        track.done_cv.wait_for(hold, std::chrono::seconds(600), [&] { return track.done; });
    }
    // Stopped only after the wait, so that the samples also cover the time in which the backlog
    // drains.
    streaming = false;
    sampler.join();
    int64_t heap_peak = bench::peak_live_bytes();
    // Ids start at 1, so a next of 513 means 512 delivered.
    uint32_t delivered = track.next - 1;
    printf("pen-event flood for %lld s into a track_cb of %lld us: resident %.1f MiB before "
           "(baseline), %.1f MiB at most (+%.1f MiB); live heap +%.1f MiB at most%s; sent %u, "
           "delivered %u, lost %u, out of order %u, completion %d\n",
           (long long)kStream.count(), (long long)kTrackCost.count(), rss_before / 1048576.0,
           rss_peak / 1048576.0, ((double)rss_peak - (double)rss_before) / 1048576.0,
           (double)(heap_peak - heap_before) / 1048576.0,
           bench::alloc_counting() ? "" : " (not counted)", sent, delivered, sent - delivered,
           track.out_of_order.load(), track.status);
    tavro_device_request_destroy(&sdk.dev, &rec);
    return 0;
}

} // namespace

int main()
{
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/tavro_flood_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    int r = flood(std::string(tmpl) + "/flood.sock");
    // rmdir removes only an empty directory, so it comes after flood has returned and its peer is
    // destroyed.
    rmdir(tmpl);
    return r;
}
