// What a terminal's answer can make the SDK allocate and compute: a 2 MiB
// search answer and a 2 MiB information answer of empty resource items
// (half a million items of 4 bytes), and the largest answers the bound
// lets through, each on a synchronous request to an in-process device that
// answers at once. Figures: the call's time, the growth of the live heap at
// its peak, and the heap still held once the record is destroyed.
// Baseline in the same run: protobuf-c alone decoding the same bodies with
// the default allocator, and freeing them.
#include "alloc_counter.h"
#include "loopback_device.h"
#include "tavro_answer.h"
#include "wym.response.pb-c.h"

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTimeout = 5;
constexpr double kMiB = 1024.0 * 1024.0;

// n resource items whose id is empty: 4 bytes each.
std::vector<uint8_t> empty_items(size_t n)
{
    std::vector<uint8_t> out;
    out.reserve(4 * n);
    for (size_t i = 0; i < n; ++i) {
        out.insert(out.end(), {0x22, 0x02, 0x0a, 0x00});
    }
    return out;
}

void put_varint(std::vector<uint8_t>& out, size_t n)
{
    do {
        uint8_t b = n & 0x7f;
        n >>= 7;
        out.push_back(n != 0 ? b | 0x80 : b);
    } while (n != 0);
}

// An information answer (its required fields) whose list holds the items.
std::vector<uint8_t> information_of(const std::vector<uint8_t>& items)
{
    std::vector<uint8_t> list = {0x0a, 0x00, 0x10, 0x00, 0x18, 0x00};
    list.insert(list.end(), items.begin(), items.end());
    std::vector<uint8_t> out = {0x08, 0x00, 0x12, 0x00, 0x1a, 0x00, 0x22, 0x00, 0x28, 0x00, 0x52};
    put_varint(out, list.size());
    out.insert(out.end(), list.begin(), list.end());
    return out;
}

struct Figure {
    int result = 0;
    double ms = 0;
    double peak_mib = 0; // live heap growth at its peak
    double held_mib = 0; // live heap left when it is all released
};

template <typename Run> Figure measure(Run run)
{
    Figure f;
    std::int64_t before = bench::alloc_stats().live_bytes;
    bench::reset_peak();
    Clock::time_point start = Clock::now();
    f.result = run();
    f.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    f.peak_mib = (double)(bench::peak_live_bytes() - before) / kMiB;
    f.held_mib = (double)(bench::alloc_stats().live_bytes - before) / kMiB;
    return f;
}

void print(const char* what, const Figure& f)
{
    if (bench::alloc_counting())
        std::printf("  %-52s result %4d %9.1f ms  peak %+8.1f MiB  held %+6.2f MiB\n", what,
                    f.result, f.ms, f.peak_mib, f.held_mib);
    else
        std::printf("  %-52s result %4d %9.1f ms\n", what, f.result, f.ms);
}

} // namespace

int main()
{
    LoopbackClient client;
    if (!client.start())
        return 1;
    // As many items as a 2 MiB frame carries, and as many as the bound lets
    // through (an item with its id is two entries).
    const size_t flood = (TAVRO_FRAME_MAX - TAVRO_FRAME_HEADER_SIZE - 64) / 4;
    const size_t fitting = (TAVRO_ANSWER_MAX_ENTRIES - 5) / 2;
    struct Body {
        const char* name;
        uint32_t code;
        const ProtobufCMessageDescriptor* desc;
        std::vector<uint8_t> bytes;
    };
    const Body bodies[] = {
        {"2 MiB search answer", WYM_CMD_RESOURCE_SEARCH,
         &wym__response__resource_search__descriptor, empty_items(flood)},
        {"2 MiB information answer", WYM_CMD_INFORMATION, &wym__response__information__descriptor,
         information_of(empty_items(flood))},
        {"search answer at the bound", WYM_CMD_RESOURCE_SEARCH,
         &wym__response__resource_search__descriptor, empty_items(fitting)},
        {"information answer at the bound", WYM_CMD_INFORMATION,
         &wym__response__information__descriptor, information_of(empty_items(fitting))},
    };

    std::printf("answers of empty resource items (4 bytes each) on a synchronous request;\n"
                "the bound is %d entries, a 2 MiB answer holds %zu items\n",
                TAVRO_ANSWER_MAX_ENTRIES, flood);
    bool failed = false;
    for (const Body& b : bodies) {
        std::printf("%s, %zu bytes:\n", b.name, b.bytes.size());
        // Baseline: the protocol alone decodes and frees the body.
        Figure base = measure([&] {
            ProtobufCMessage* m =
                protobuf_c_message_unpack(b.desc, nullptr, b.bytes.size(), b.bytes.data());
            int rc = m != nullptr ? 0 : TAVRO_ERR_DECODE;
            protobuf_c_message_free_unpacked(m, nullptr);
            return rc;
        });
        print("baseline: protobuf-c decode and free", base);
        client.device.answer_with(b.bytes);
        Figure sdk = measure([&] {
            void* rec = nullptr;
            int rc = tavro_device_request_create(&client.dev, b.code, &rec);
            if (rc == TAVRO_OK)
                rc = tavro_device_request(&client.dev, b.code, rec, kTimeout);
            tavro_device_request_destroy(&client.dev, &rec);
            return rc;
        });
        print("SDK: request, answer, record destroyed", sdk);
        bool flooded = b.bytes.size() > (size_t)TAVRO_FRAME_MAX / 2;
        if (flooded ? sdk.result != TAVRO_ERR_DECODE : sdk.result != TAVRO_OK)
            failed = true;
    }
    // The device keeps the last resource list it was sent.
    client.stop();
    if (failed) {
        std::printf("FAILED: an answer was not refused or not taken as the bound says\n");
        return 1;
    }
    return 0;
}
