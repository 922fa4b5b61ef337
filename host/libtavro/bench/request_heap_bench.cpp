// Heap use of the SDK's request road in process, without a bus: state
// requests on a device that answers each one at once through the engines'
// shared pending set and dispatch, counted by a malloc hook. Figures:
// allocations and bytes per request (record reused, record made per
// request, asynchronous), the heap still held after them, time per request,
// and the live heap and resident size before and after a million requests,
// which must not grow.
// Baseline: protobuf-c alone packing the same request and unpacking the
// same answer with the default allocator, the least a client of the
// protocol does per request.
#include "alloc_counter.h"
#include "loopback_device.h"
#include "libtavro.h"
#include "tavro_engine.h"
#include "tavro_handle.h"
#include "tavro_resource.h"
#include "uv_lock.h"
#include "wym.request.pb-c.h"
#include "wym.response.pb-c.h"
#include "wym_codes.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSamples = 20000;       // requests per per-request figure
constexpr int kMillion = 1000000;     // requests of the growth check
constexpr int kTimeout = 5;

std::vector<uint8_t> packed(const ProtobufCMessage* m)
{
    std::vector<uint8_t> out(protobuf_c_message_get_packed_size(m));
    protobuf_c_message_pack(m, out.data());
    return out;
}

// The state answer of a terminal with a staff member logged in; with
// `listing` it also carries the terminal's resource list, as every answer
// does while the SDK's key is not the terminal's.
std::vector<uint8_t> state_answer(bool listing)
{
    Wym__Response__ResourceItem items[2];
    Wym__Response__ResourceItem* item_ptrs[2] = {&items[0], &items[1]};
    const char* ids[2] = {"900150983CD24FB0", "C4CA4238A0B92382"};
    for (int i = 0; i < 2; ++i) {
        wym__response__resource_item__init(&items[i]);
        items[i].resource_id = const_cast<char*>(ids[i]);
        items[i].has_type = 1;
        items[i].type = i + 1;
        items[i].has_size = 1;
        items[i].size = 4096;
    }
    Wym__Response__DeviceResource res = WYM__RESPONSE__DEVICE_RESOURCE__INIT;
    res.resource_key = const_cast<char*>("1F3870BE274F6C49");
    res.n_items = 2;
    res.items = item_ptrs;

    Wym__Response__Status st = WYM__RESPONSE__STATUS__INIT;
    st.flags = 1;
    st.has_req_id = 1;
    st.req_id = 7;
    st.has_session_id = 1;
    st.session_id = 42;
    st.user_name = const_cast<char*>("Alice");
    st.user_code = const_cast<char*>("A-0042");
    st.has_machine_date = 1;
    st.machine_date = 1767225600;
    if (listing)
        st.resource = &res;
    return packed(&st.base);
}

struct Figure {
    double allocs = 0;  // per request
    double bytes = 0;
    double ns = 0;
    std::int64_t held = 0;  // live heap left behind by all n
    int failures = 0;   // requests that did not end with 0
};

// Runs one request n times and takes its figures, after a few that fill
// what stays for the device's life (its copy of the resource list).
template <typename Step>
Figure measure(int n, Step step)
{
    Figure f;
    for (int i = 0; i < 10; ++i)
        f.failures += step() != 0;
    bench::AllocStats before = bench::alloc_stats();
    Clock::time_point start = Clock::now();
    for (int i = 0; i < n; ++i)
        f.failures += step() != 0;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    bench::AllocStats d = bench::alloc_stats() - before;
    f.allocs = (double)d.allocs / n;
    f.bytes = (double)d.bytes / n;
    f.ns = seconds * 1e9 / n;
    f.held = d.live_bytes;
    return f;
}

int on_finish(void* record, int status)
{
    *static_cast<int*>(static_cast<tavro_msg_base_t*>(record)->user_data[0]) = status;
    return 0;
}

void print(const char* what, const Figure& f, int n)
{
    if (bench::alloc_counting())
        std::printf("  %-44s %5.1f allocs %6.0f bytes %5.0f held %6.0f ns\n", what, f.allocs,
                    f.bytes, (double)f.held / n, f.ns);
    else
        std::printf("  %-44s %7.0f ns\n", what, f.ns);
}

}  // namespace

int main()
{
    LoopbackClient client;
    if (!client.start())
        return 1;
    tavro_device_ctx_t& dev = client.dev;
    LoopbackDevice& device = client.device;
    const std::vector<uint8_t> plain = state_answer(false);
    const std::vector<uint8_t> listing = state_answer(true);
    device.answer_with(plain);

    void* rec = nullptr;
    if (tavro_device_request_create(&dev, WYM_CMD_STATUS, &rec) != TAVRO_OK) {
        std::fprintf(stderr, "request create failed\n");
        return 1;
    }
    auto* state = static_cast<tavro_state_param_t*>(rec);
    auto sync_reused = [&] { return tavro_device_request(&dev, WYM_CMD_STATUS, rec, kTimeout); };
    auto sync_made = [&] {
        void* r = nullptr;
        int rc = tavro_device_request_create(&dev, WYM_CMD_STATUS, &r);
        if (rc == TAVRO_OK)
            rc = tavro_device_request(&dev, WYM_CMD_STATUS, r, kTimeout);
        tavro_device_request_destroy(&dev, &r);
        return rc;
    };
    int finished = -1;
    auto async_reused = [&] {
        state->base.async = 1;
        state->base.finish_cb = on_finish;
        state->base.user_data[0] = &finished;
        finished = -1;
        int rc = tavro_device_request(&dev, WYM_CMD_STATUS, rec, kTimeout);
        state->base.async = 0;
        return rc == TAVRO_ASYNC_ACCEPTED ? finished : rc;
    };

    // The baseline: what any client of the protocol does for one state request.
    auto protocol_only = [&] {
        Wym__Request__Status req = WYM__REQUEST__STATUS__INIT;
        req.resource_key = const_cast<char*>("1F3870BE274F6C49");
        std::vector<uint8_t> body(wym__request__status__get_packed_size(&req));
        wym__request__status__pack(&req, body.data());
        Wym__Response__Status* st =
            wym__response__status__unpack(nullptr, plain.size(), plain.data());
        int rc = st != nullptr && st->session_id == 42 ? 0 : 1;
        wym__response__status__free_unpacked(st, nullptr);
        return rc;
    };

    Figure base = measure(kSamples, protocol_only);
    Figure reused = measure(kSamples, sync_reused);
    Figure made = measure(kSamples, sync_made);
    Figure async = measure(kSamples, async_reused);
    device.answer_with(listing);
    Figure listed = measure(kSamples, sync_made);
    device.answer_with(plain);

    std::printf("state request on an in-process device that answers at once (%d requests "
                "each):\n",
                kSamples);
    print("protocol alone (pack, unpack, free)", base, kSamples);
    print("synchronous, record reused", reused, kSamples);
    print("synchronous, record made and destroyed", made, kSamples);
    print("asynchronous, record reused", async, kSamples);
    print("as above, answer with the resource list", listed, kSamples);
    if (bench::alloc_counting()) {
        std::printf("  (held: heap still taken after the requests, per request; a reused record "
                    "keeps what every answer put in its pool until it is destroyed)\n");
        std::printf("  SDK, record reused, against the protocol alone: %.1fx allocations, %.1fx "
                    "bytes, %.1fx time\n",
                    reused.allocs / base.allocs, reused.bytes / base.bytes, reused.ns / base.ns);
    } else
        std::printf("  (allocations are not counted in a sanitizer build)\n");
    int failures = base.failures + reused.failures + made.failures + async.failures +
                   listed.failures;
    // A record made per request leaves nothing behind, whatever the answer.
    bool heap_grew = made.held != 0 || listed.held != 0;

    // A million requests, each with its own record: nothing may stay behind.
    bench::AllocStats heap_before = bench::alloc_stats();
    size_t rss_before = bench::resident_bytes();
    Figure million = measure(kMillion, sync_made);
    bench::AllocStats grown = bench::alloc_stats() - heap_before;
    size_t rss_after = bench::resident_bytes();
    failures += million.failures;
    std::printf("%d requests, record made and destroyed each time:\n", kMillion);
    std::printf("  %.0f ns per request; resident %.1f MiB before, %.1f MiB after (%+ld KiB)\n",
                million.ns, rss_before / 1048576.0, rss_after / 1048576.0,
                ((long)rss_after - (long)rss_before) / 1024);
    if (bench::alloc_counting()) {
        heap_grew = heap_grew || grown.live_bytes != 0 || grown.allocs != grown.frees;
        std::printf("  live heap %+lld bytes, %llu allocations and %llu frees (target: no "
                    "growth) %s\n",
                    (long long)grown.live_bytes, (unsigned long long)grown.allocs,
                    (unsigned long long)grown.frees, heap_grew ? "MISSED" : "met");
    }

    tavro_device_request_destroy(&dev, &rec);
    client.stop();
    if (failures > 0)
        std::printf("FAILED: %d requests did not end with 0\n", failures);
    if (heap_grew)
        std::printf("FAILED: requests with records of their own left heap behind\n");
    return failures > 0 || heap_grew ? 1 : 0;
}
