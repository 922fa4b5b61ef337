// CPU cost of the link framing alone, in process without a bus: payloads
// are framed, packed into 8 KiB OUT transfers and reassembled from them,
// against a plain memcpy of the same payload bytes.
#include "vek_internal.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Totals of the reassembled frames, which main compares with the payloads that went in before it
// accepts a timing.
struct Sink {
    size_t frames = 0;
    size_t bytes = 0;
};

void on_frame(void* arg, vek_data_t* f)
{
    auto* sink = static_cast<Sink*>(arg);
    ++sink->frames;
    sink->bytes += f->len;
}

std::vector<size_t> mixed_sizes(size_t count)
{
    std::vector<size_t> sizes;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t h = i * 2654435761u;
        switch (h % 10) {
        case 0:
            sizes.push_back(4096 + (h >> 8) % 60000);
            break;
        case 1:
        case 2:
        case 3:
            sizes.push_back(141 + (h >> 8) % 3950);
            break;
        default:
            sizes.push_back(8 + (h >> 8) % 130);
            break;
        }
    }
    return sizes;
}

// One pass: every payload through the send side into transfers, and the
// transfers through the receive side; returns seconds.
double link_pass(vek_handle_t* h, const std::vector<size_t>& sizes, const uint8_t* src, Sink& sink)
{
    vek_device_data_output_t* out = vek_output_create();
    vek_device_data_input_t in{};
    auto start = Clock::now();
    for (size_t n : sizes) {
        vek_data_t* d = on_data_create(h, (int)n);
        memcpy(d->buf, src, n);
        vek_frame_header_write(d);
        auto* node = static_cast<vek_data_multiple_t*>(calloc(1, sizeof(vek_data_multiple_t)));
        node->data = d;
        vek_data_list_append(&out->data, node);
        // Transfers go out when full, as they would with one in flight.
        for (;;) {
            vek_output_pack(h, out);
            if (out->ready_output->ready_buf_offset < VEK_TRANSFER_SIZE) {
                break;
            }
            _vek_device_data_output_t* half = vek_output_begin(out);
            vek_input_parse(h, &h->log, &in, half->buf, (uint32_t)half->ready_buf_offset, 0,
                            on_frame, &sink);
            vek_output_done(out);
        }
    }
    vek_output_pack(h, out);
    if (_vek_device_data_output_t* half = vek_output_begin(out)) {
        vek_input_parse(h, &h->log, &in, half->buf, (uint32_t)half->ready_buf_offset, 0, on_frame,
                        &sink);
        vek_output_done(out);
    }
    double s = std::chrono::duration<double>(Clock::now() - start).count();
    vek_input_reset(h, &in);
    vek_output_free(h, out);
    return s;
}

double memcpy_pass(const std::vector<size_t>& sizes, const uint8_t* src, uint8_t* dst)
{
    auto start = Clock::now();
    for (size_t n : sizes) {
        memcpy(dst, src, n);
        asm volatile("" : : "r"(dst) : "memory");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main()
{
    std::unique_ptr<vek_handle_t> h(new vek_handle_t{});
    std::vector<size_t> sizes = mixed_sizes(20000);
    size_t total = 0;
    for (size_t n : sizes) {
        total += n;
    }
    std::vector<uint8_t> src(70000, 0x5a), dst(70000);

    double best_link = 1e9, best_copy = 1e9;
    for (int round = 0; round < 5; ++round) {
        Sink sink;
        double t = link_pass(h.get(), sizes, src.data(), sink);
        if (sink.frames != sizes.size() || sink.bytes != total) {
            fprintf(stderr, "framing lost data: %zu frames, %zu bytes\n", sink.frames, sink.bytes);
            return 1;
        }
        best_link = std::min(best_link, t);
        best_copy = std::min(best_copy, memcpy_pass(sizes, src.data(), dst.data()));
    }
    vek_data_pool_free(h.get());
    double mb = (double)total / 1e6;
    printf("framing+reassembly: %zu frames, %.1f MB, %.2f ms, %.0f MB/s\n", sizes.size(), mb,
           best_link * 1e3, mb / best_link);
    printf("memcpy baseline:    %.2f ms, %.0f MB/s\n", best_copy * 1e3, mb / best_copy);
    printf("ratio (framing / memcpy): %.2fx\n", best_link / best_copy);
    return 0;
}
