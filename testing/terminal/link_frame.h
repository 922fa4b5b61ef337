// Link frames as the terminal reads and writes them on the USB byte stream:
// a 2-byte big-endian header for payloads below 4096 bytes (bit 15 clear,
// bit 14 the internal flag, bits 11-0 the length), a 4-byte one otherwise
// (bit 31 set, bit 30 the internal flag, bits 27-0 the length), then the
// payload. Payloads are at most 0xFFFFFF bytes.
#ifndef TAVRO_EMULATED_TERMINAL_LINK_FRAME_H
#define TAVRO_EMULATED_TERMINAL_LINK_FRAME_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace emterm {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t link_max_payload = 0xFFFFFF;

struct LinkFrame {
    bool internal = false;  // link-internal traffic, not a message
    Bytes payload;
};

// Appends the frame to `out`; false (and nothing appended) when the payload
// is longer than link_max_payload.
bool link_encode(const std::uint8_t* payload, std::size_t len, Bytes& out, bool internal = false);
Bytes link_frame(const Bytes& payload, bool internal = false);

// Reassembles frames from a byte stream cut anywhere. A frame announced
// longer than the limit is skipped, its bytes read and dropped, so the stream
// stays in step. Memory grows with the bytes that arrive, never with what a
// header announces.
class LinkReader {
public:
    using FrameCb = std::function<void(LinkFrame&&)>;

    explicit LinkReader(std::size_t max_payload = link_max_payload) : max_(max_payload) {}

    // Returns the number of bytes taken; fewer than `len` only when on_frame
    // asked to stop by returning through stop().
    std::size_t feed(const std::uint8_t* data, std::size_t len, const FrameCb& on_frame);
    // Called from on_frame: the rest of the chunk is left unread.
    void stop() { stopped_ = true; }
    void reset();

    std::size_t oversized() const { return oversized_; }  // frames skipped for their length
    bool idle() const { return stage_ == Stage::head && have_ == 0; }

private:
    enum class Stage { head, long_head, payload, skip };

    std::size_t max_;
    Stage stage_ = Stage::head;
    std::uint8_t head_[4] = {};
    std::size_t have_ = 0;       // header bytes, or payload bytes skipped
    std::size_t length_ = 0;     // payload length of the current frame
    LinkFrame frame_;
    std::size_t oversized_ = 0;
    bool stopped_ = false;
};

}  // namespace emterm

#endif
