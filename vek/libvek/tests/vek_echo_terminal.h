// A terminal on the virtual bus that echoes every link frame it reads; used
// by the end-to-end tests and the benchmarks.
#ifndef VEK_ECHO_TERMINAL_H
#define VEK_ECHO_TERMINAL_H

#include "virtual_usb.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vek_test {

// Splits a link-frame byte stream, as the terminal reads it.
class FrameReader {
  public:
    // Appends bytes; returns the frames they complete, whole (header included).
    std::vector<std::vector<uint8_t>> feed(const uint8_t* p, size_t n)
    {
        buf_.insert(buf_.end(), p, p + n);
        std::vector<std::vector<uint8_t>> done;
        for (;;) {
            if (buf_.size() < 2)
                break;
            size_t head = (buf_[0] & 0x80) ? 4 : 2;
            if (buf_.size() < head)
                break;
            size_t len = head == 2 ? ((buf_[0] & 0x0f) << 8 | buf_[1])
                                   : ((size_t)(buf_[0] & 0x0f) << 24 | (size_t)buf_[1] << 16 |
                                      (size_t)buf_[2] << 8 | buf_[3]);
            if (buf_.size() < head + len)
                break;
            done.emplace_back(buf_.begin(), buf_.begin() + (long)(head + len));
            buf_.erase(buf_.begin(), buf_.begin() + (long)(head + len));
        }
        return done;
    }

  private:
    std::vector<uint8_t> buf_;
};

// A terminal that echoes every frame it reads; the frames completed by one
// OUT transfer go back in one device write.
class EchoTerminal {
  public:
    explicit EchoTerminal(vusb::Terminal& t) : t_(t)
    {
        t.on_out([this](const uint8_t* p, size_t n) {
            std::vector<uint8_t> back;
            std::vector<std::vector<uint8_t>> frames;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                frames = reader_.feed(p, n);
                frames_ += frames.size();
            }
            for (const std::vector<uint8_t>& f : frames)
                back.insert(back.end(), f.begin(), f.end());
            if (!back.empty() && echo_)
                t_.push_in(back);
        });
    }
    size_t frames() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return frames_;
    }
    std::atomic<bool> echo_{true};

  private:
    vusb::Terminal& t_;
    mutable std::mutex mutex_;
    FrameReader reader_;
    size_t frames_ = 0;
};

} // namespace vek_test

#endif
