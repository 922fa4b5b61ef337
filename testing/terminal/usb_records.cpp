/*
 * Turns the host's link payloads into frames and the terminal's frames into link payloads. feed()
 * walks the records of one payload, checks each key and hands the bytes behind it to
 * read_stream(), which cuts them into frames. A record must end within its payload, but a frame
 * need not: its progress stays in the reader between calls, so payloads have to be fed in order of
 * arrival, with reset() between two unrelated streams. wrap_frames() goes the other way and keeps
 * no state.
 */
#include "usb_records.h"

#include <algorithm>
#include <cstdio>

namespace emterm {

namespace {

// Big-endian: the bytes 00 00 40 00 give 16384. The caller makes sure that four bytes are there.
std::uint32_t get_u32(const std::uint8_t* p)
{
    return (std::uint32_t)p[0] << 24 | (std::uint32_t)p[1] << 16 | (std::uint32_t)p[2] << 8 | p[3];
}

void put_u32(Bytes& out, std::uint32_t v)
{
    out.push_back((std::uint8_t)(v >> 24));
    out.push_back((std::uint8_t)(v >> 16));
    out.push_back((std::uint8_t)(v >> 8));
    out.push_back((std::uint8_t)v);
}

}  // namespace

int RecordReader::feed(const std::uint8_t* payload, std::size_t len, std::vector<StreamFrame>& out)
{
    ++stats_.payloads;
    if (len < 4) {
        std::fprintf(stderr, "emulated terminal: link payload of %zu bytes holds no record\n", len);
        ++stats_.bad_payloads;
        return kRecordTooShort;
    }
    // Keeps the first error only; later ones are still printed and counted.
    int first = kRecordOk;
    std::size_t at = 0;
    while (at < len) {
        std::size_t left = len - at;
        std::uint32_t n = left >= 4 ? get_u32(payload + at) : 0;
        // The test for left < 4 comes first so that left - 4 cannot wrap. With 12 bytes left, a
        // record may announce at most 8.
        if (left < 4 || n > left - 4) {
            std::fprintf(stderr, "emulated terminal: record of %u bytes, %zu left in the payload\n",
                         (unsigned)n, left);
            ++stats_.bad_payloads;
            return first ? first : kRecordTruncated;
        }
        const std::uint8_t* rec = payload + at + 4;
        // Moves on before the key is checked, so that a dropped record is stepped over by its own
        // length.
        at += 4 + (std::size_t)n;
        int rc = kRecordOk;
        // The length test must come first: a record of 0 bytes at the end of the payload has no
        // rec[0] to read.
        if (n < 4 || rec[0] != kRecordMarker) {
            rc = kRecordBadKey;
        } else if (((unsigned)rec[2] << 8 | rec[3]) != kServerKey) {
            rc = kRecordBadServer;
        }
        if (rc) {
            std::fprintf(stderr, "emulated terminal: record of %u bytes with a bad key dropped\n", (unsigned)n);
            ++stats_.bad_records;
            if (!first)
                first = rc;
            continue;
        }
        ++stats_.records;
        if (rec[1] == kKeyCancel)
            ++stats_.cancel_records;
        rc = read_stream(rec + 4, n - 4, rec[1], out);
        if (rc && !first)
            first = rc;
    }
    return first;
}

int RecordReader::read_stream(const std::uint8_t* p, std::size_t n, std::uint8_t key,
                              std::vector<StreamFrame>& out)
{
    int first = kRecordOk;
    while (n > 0) {
        // No frame is open, so the next bytes belong to a length field. It may be split too: 3
        // bytes from one record wait in head_ for the fourth from the next.
        if (want_ == 0) {
            std::size_t take = std::min(n, sizeof head_ - head_have_);
            std::copy(p, p + take, head_ + head_have_);
            head_have_ += take;
            p += take;
            n -= take;
            if (head_have_ < sizeof head_)
                break;
            head_have_ = 0;
            std::uint32_t l = get_u32(head_);
            if (l == 0) {
                std::fprintf(stderr, "emulated terminal: frame of 0 bytes skipped\n");
                ++stats_.skipped_frames;
                if (!first)
                    first = kRecordFrameEmpty;
                // want_ is still 0, so the next four bytes are read as a new length.
                continue;
            }
            // An overlong frame still sets want_: its bytes are counted off without being stored,
            // which is how the next length field is found.
            skipping_ = l > kMaxFrame;
            if (skipping_) {
                std::fprintf(stderr, "emulated terminal: frame of %u bytes above %zu skipped\n", (unsigned)l,
                             kMaxFrame);
                ++stats_.skipped_frames;
                if (!first)
                    first = kRecordFrameTooLong;
            } else {
                frame_.clear();  // grows with the bytes that come, not with what was announced
            }
            want_ = l;
        }
        // This is 0 when the record ended right behind the length field; want_ then carries over
        // to the next call.
        std::size_t take = std::min(n, want_);
        if (!skipping_)
            frame_.insert(frame_.end(), p, p + take);
        p += take;
        n -= take;
        want_ -= take;
        if (want_ == 0 && !skipping_) {
            out.push_back(StreamFrame{std::move(frame_), key});
            frame_ = Bytes();
            ++stats_.frames;
        }
        if (want_ == 0)
            skipping_ = false;
    }
    return first;
}

// The counters in stats_ survive, and head_ needs no clearing because head_have_ says how much of
// it counts.
void RecordReader::reset()
{
    head_have_ = 0;
    want_ = 0;
    skipping_ = false;
    frame_.clear();
}

std::vector<Bytes> wrap_frames(const std::vector<Bytes>& frames, const RecordLayout& layout)
{
    Bytes stream;
    for (const Bytes& f : frames) {
        put_u32(stream, (std::uint32_t)f.size());
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // The lower bound keeps the loop below advancing; the upper one leaves room for the 4 length
    // and 4 key bytes of a record.
    std::size_t per_record = std::clamp<std::size_t>(layout.record_stream, 1, link_max_payload - 8);
    std::size_t per_payload = std::min(layout.payload, link_max_payload);
    std::vector<Bytes> payloads;
    Bytes payload;
    for (std::size_t at = 0; at < stream.size(); at += per_record) {
        std::size_t n = std::min(per_record, stream.size() - at);
        // With 16376 stream bytes per record and payloads of 16384, a stream of 20000 bytes gives
        // payloads of 16384 and 3632 bytes. The empty test keeps an oversized record from pushing
        // an empty payload ahead of it.
        if (!payload.empty() && payload.size() + 8 + n > per_payload) {
            payloads.push_back(std::move(payload));
            payload = Bytes();
        }
        // The length counts the four key bytes but not itself.
        put_u32(payload, (std::uint32_t)(n + 4));
        payload.push_back(kRecordMarker);
        payload.push_back(layout.key);
        payload.push_back((std::uint8_t)(kServerKey >> 8));
        payload.push_back((std::uint8_t)kServerKey);
        payload.insert(payload.end(), stream.begin() + (long)at, stream.begin() + (long)(at + n));
    }
    if (!payload.empty())
        payloads.push_back(std::move(payload));
    return payloads;
}

}  // namespace emterm
