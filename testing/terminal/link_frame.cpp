// Link framing, the terminal's side.
#include "link_frame.h"

#include <algorithm>

namespace emterm {

bool link_encode(const std::uint8_t* payload, std::size_t len, Bytes& out, bool internal)
{
    if (len > link_max_payload)
        return false;
    const std::uint8_t flag = internal ? 0x40 : 0;
    // Below 4096 the high length byte is at most 0x0F and leaves the flag bits free. A payload of
    // 300 bytes gets the header 01 2C, or 41 2C when internal; one of 5000 bytes gets 80 00 13 88.
    if (len < 4096) {
        out.push_back(static_cast<std::uint8_t>(flag | len >> 8));
        out.push_back(static_cast<std::uint8_t>(len));
    } else {
        out.push_back(static_cast<std::uint8_t>(0x80 | flag | len >> 24));
        out.push_back(static_cast<std::uint8_t>(len >> 16));
        out.push_back(static_cast<std::uint8_t>(len >> 8));
        out.push_back(static_cast<std::uint8_t>(len));
    }
    out.insert(out.end(), payload, payload + len);
    return true;
}

Bytes link_frame(const Bytes& payload, bool internal)
{
    Bytes out;
    link_encode(payload.data(), payload.size(), out, internal);
    return out;
}

// Drops a half-read frame, so the next byte fed is taken as the start of a header. The oversized
// count is kept.
void LinkReader::reset()
{
    stage_ = Stage::head;
    have_ = 0;
    length_ = 0;
    frame_ = LinkFrame();
    stopped_ = false;
}

std::size_t LinkReader::feed(const std::uint8_t* data, std::size_t len, const FrameCb& on_frame)
{
    std::size_t pos = 0;
    stopped_ = false;
    // The reader returns to the header stage before the callback runs, so a stop() from there
    // leaves it ready for a new frame.
    auto deliver = [&] {
        LinkFrame done = std::move(frame_);
        frame_ = LinkFrame();
        stage_ = Stage::head;
        have_ = 0;
        on_frame(std::move(done));
    };
    // The second condition delivers an empty payload whose header ends the chunk; without it that
    // frame would wait for the next feed().
    while (!stopped_ && (pos < len || (stage_ == Stage::payload && frame_.payload.size() == length_))) {
        switch (stage_) {
        case Stage::head:
        case Stage::long_head: {
            const std::size_t want = stage_ == Stage::head ? 2 : 4;
            // head_ and have_ outlive the call, so a header may be cut between any two bytes.
            while (have_ < want && pos < len)
                head_[have_++] = data[pos++];
            if (have_ < want)
                break;
            frame_.internal = head_[0] & 0x40;
            // The two bytes read so far stay in head_ and have_ stays 2, so the long header takes
            // just two more.
            if (stage_ == Stage::head && (head_[0] & 0x80)) {
                stage_ = Stage::long_head;
                break;
            }
            length_ = stage_ == Stage::head
                          ? (std::size_t(head_[0] & 0x0f) << 8 | head_[1])
                          : (std::size_t(head_[0] & 0x0f) << 24 | std::size_t(head_[1]) << 16 |
                             std::size_t(head_[2]) << 8 | head_[3]);
            // Must be zero before the skip stage, which reuses have_ to count dropped bytes.
            have_ = 0;
            if (length_ > max_) {
                oversized_++;
                stage_ = Stage::skip;
            } else {
                stage_ = Stage::payload;
            }
            break;
        }
        case Stage::payload: {
            // The payload's own size records the progress: with length 10 and 4 bytes stored, at
            // most 6 are taken, and the rest of the chunk belongs to the next frame.
            const std::size_t n = std::min(length_ - frame_.payload.size(), len - pos);
            frame_.payload.insert(frame_.payload.end(), data + pos, data + pos + n);
            pos += n;
            if (frame_.payload.size() == length_)
                deliver();
            break;
        }
        case Stage::skip: {
            const std::size_t n = std::min(length_ - have_, len - pos);
            have_ += n;
            pos += n;
            if (have_ == length_) {
                frame_ = LinkFrame();
                stage_ = Stage::head;
                have_ = 0;
            }
            break;
        }
        }
    }
    return pos;
}

}  // namespace emterm
