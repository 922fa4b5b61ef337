// Helpers shared by the link library's tests: an instance record without
// threads (for the buffer pool and the reassembly) and a log capture.
#ifndef VEK_TEST_SUPPORT_H
#define VEK_TEST_SUPPORT_H

#include "vek_internal.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vek_test {

// Collects formatted log lines; safe from any thread.
class LogCapture {
  public:
    __attribute__((format(printf, 6, 0))) static int
    on_log(void* ctx, int level, const char* file, uint64_t, int, const char* fmt, va_list args)
    {
        auto* self = static_cast<LogCapture*>(static_cast<vek_ctx_t*>(ctx)->user_data2);
        char text[512];
        vsnprintf(text, sizeof text, fmt, args);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->lines_.push_back(text);
        self->files_.push_back(file);
        self->levels_.push_back(level);
        self->cond_.notify_all();
        return 0;
    }

    // Points the context's log at this capture.
    void attach(vek_ctx_t& ctx)
    {
        ctx.user_data2 = this;
        ctx.log_cb = on_log;
    }

    bool contains(const std::string& text) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

    // Waits (as a guard, up to the timeout) for a line containing text.
    bool wait_for(const std::string& text, int timeout_ms = 10000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
            for (const auto& l : lines_)
                if (l.find(text) != std::string::npos)
                    return true;
            return false;
        });
    }

    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }
    std::vector<std::string> files() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return files_;
    }
    std::vector<int> levels() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return levels_;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<std::string> lines_;
    std::vector<std::string> files_;
    std::vector<int> levels_;
};

// An instance record with only its buffer pool and log settings in use.
struct PoolHandle {
    vek_ctx_t ctx{};
    LogCapture log;
    std::unique_ptr<vek_handle_t> handle{new vek_handle_t{}};

    PoolHandle()
    {
        log.attach(ctx);
        handle->log.level = 5;
        handle->log.log_cb = ctx.log_cb;
        handle->log.ctx = &ctx;
        handle->ctx = &ctx;
    }
    ~PoolHandle()
    {
        vek_data_pool_free(handle.get());
    }
    vek_handle_t* get()
    {
        return handle.get();
    }
};

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (uint8_t)(seed + i * 7 + (i >> 8));
    return v;
}

// Link frame bytes as the peer writes them.
inline std::vector<uint8_t> link_frame(const std::vector<uint8_t>& payload, uint8_t flags = 0)
{
    std::vector<uint8_t> f;
    size_t n = payload.size();
    if (n < 4096) {
        f = {(uint8_t)((n >> 8) | flags), (uint8_t)n};
    } else {
        f = {(uint8_t)((n >> 24) | 0x80 | flags), (uint8_t)(n >> 16), (uint8_t)(n >> 8),
             (uint8_t)n};
    }
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

} // namespace vek_test

#endif
