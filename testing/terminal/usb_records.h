// The terminal's side of the USB record framing. Every link payload holds
// one or more records back to back:
//
//   [u32 n][0x65 key 0x10 0x01][n - 4 bytes of the frame stream]
//
// The frame stream is [u32 L][L bytes: 38-byte header + body] frames one
// after another; it runs on across records and link payloads, so a frame
// may begin in one record and end in a later one. The host marks its
// requests with key 0x65 and its cancels with key 0x00.
#ifndef TAVRO_TERMINAL_USB_RECORDS_H
#define TAVRO_TERMINAL_USB_RECORDS_H

#include "link_frame.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace emterm {

constexpr std::uint8_t kRecordMarker = 0x65;       // byte 0 of every key
constexpr std::uint8_t kKeyRequest = 0x65;         // byte 1 of a request record
constexpr std::uint8_t kKeyCancel = 0x00;          // byte 1 of a cancel record
constexpr std::uint16_t kServerKey = 0x1001;       // bytes 2 and 3
constexpr std::size_t kMaxFrame = 0x200000;        // longest frame of the stream

// Results of RecordReader::feed.
enum RecordError {
    kRecordOk = 0,
    kRecordTooShort = -1,    // payload shorter than one length field
    kRecordTruncated = -2,   // a record announces more bytes than the payload holds
    kRecordBadKey = -3,      // key byte 0 is not 0x65
    kRecordBadServer = -4,   // key bytes 2 and 3 are not 0x10 0x01
    kRecordFrameTooLong = -5,  // the stream announced a frame above kMaxFrame
    kRecordFrameEmpty = -6,    // the stream announced a frame of 0 bytes
};

// One whole frame of the stream and the key byte 1 of the record it ended in.
struct StreamFrame {
    Bytes frame;
    std::uint8_t key = kKeyRequest;
};

struct RecordStats {
    std::size_t payloads = 0;
    std::size_t records = 0;         // well-formed records read
    std::size_t cancel_records = 0;  // of which with key 0x00
    std::size_t bad_records = 0;     // dropped: bad key or server key
    std::size_t bad_payloads = 0;    // walk ended early: too short or truncated
    std::size_t frames = 0;          // whole frames handed out
    std::size_t skipped_frames = 0;  // too long or empty
};

// Reads the host's link payloads. Not thread-safe: one reader per link.
class RecordReader {
public:
    // Walks the records of one link payload and appends the frames they
    // complete to `out`. A bad record is dropped and the walk goes on; a
    // record longer than what is left ends the walk. Result: kRecordOk or
    // the first error met.
    int feed(const std::uint8_t* payload, std::size_t len, std::vector<StreamFrame>& out);

    // Forgets a frame begun in an earlier record (a link that came back).
    void reset();

    const RecordStats& stats() const { return stats_; }

private:
    int read_stream(const std::uint8_t* p, std::size_t n, std::uint8_t key,
                    std::vector<StreamFrame>& out);

    RecordStats stats_;
    std::uint8_t head_[4] = {};
    std::size_t head_have_ = 0;
    std::size_t want_ = 0;   // bytes of the current frame still to come
    bool skipping_ = false;  // the current frame is dropped as it arrives
    Bytes frame_;
};

// How the terminal lays its outgoing stream out in records and payloads.
struct RecordLayout {
    std::uint8_t key = kKeyRequest;   // key byte 1 of every record
    std::size_t record_stream = 16376;  // stream bytes per record, at least 1
    std::size_t payload = 16384;        // bytes per link payload; a record longer
                                        // than this goes alone in its payload
};

// Lays whole frames (header + body each) out as the stream of one write:
// each frame gets its u32 length, the stream is cut into records of at
// most `record_stream` bytes and the records are packed into link payloads.
std::vector<Bytes> wrap_frames(const std::vector<Bytes>& frames, const RecordLayout& layout);

}  // namespace emterm

#endif
