/*
 * Lets a test read back what the library logged. attach() stores the capture in ctx->reserved, the
 * static callbacks find it there, format the text and append a record, and lines() and has_text()
 * read the records under the same mutex. The context holds a plain pointer, so the capture must
 * outlive all logging through it, and the test must leave reserved alone.
 */
#ifndef TAVRO_TESTS_LOG_CAPTURE_H
#define TAVRO_TESTS_LOG_CAPTURE_H

// Log callbacks for tests: every line and dump that reaches the client's
// context is kept, formatted, under a lock.

#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include "libtavro.h"

struct LoggedLine {
    int level;
    std::string file;
    unsigned long thread;
    int line;
    std::string text;
    std::string data; // the dump's bytes; empty for a line
};

class LogCapture {
public:
    // Points ctx's callbacks at this capture; ctx->reserved carries it.
    void attach(tavro_ctx_t* ctx)
    {
        ctx->reserved = this;
        ctx->log_cb = on_line;
        ctx->log_dump_cb = on_dump;
    }

    // Returns a copy, so the caller can walk it without the lock while other threads go on
    // logging.
    std::vector<LoggedLine> lines() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return lines_;
    }

    // Matches a whole text, not a part of it, so the closing newline of a logged line belongs in
    // the argument.
    bool has_text(const std::string& text) const
    {
        for (const LoggedLine& l : lines()) {
            if (l.text == text) {
                return true;
            }
        }
        return false;
    }

private:
    __attribute__((format(printf, 1, 0))) static std::string format(const char* fmt,
                                                                    va_list args)
    {
        // Longer texts are cut to 1023 characters and the NUL.
        char buf[1024];
        vsnprintf(buf, sizeof(buf), fmt, args);
        return buf;
    }

    __attribute__((format(printf, 6, 0))) static int on_line(tavro_ctx_t* ctx, int level,
                                                             const char* file,
                                                             unsigned long thread, int line,
                                                             const char* fmt, va_list args)
    {
        auto* self = static_cast<LogCapture*>(ctx->reserved);
        // The record is built before the lock is taken, which keeps formatting outside it. file is
        // copied into a string and must not be null.
        LoggedLine l{level, file, thread, line, format(fmt, args), std::string()};
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->lines_.push_back(l);
        return 0;
    }

    __attribute__((format(printf, 8, 0))) static int on_dump(tavro_ctx_t* ctx, int level,
                                                             const char* file,
                                                             unsigned long thread, int line,
                                                             const void* data, unsigned int len,
                                                             const char* fmt, va_list args)
    {
        auto* self = static_cast<LogCapture*>(ctx->reserved);
        // Copied by length, so zero bytes inside the dump are kept.
        LoggedLine l{level, file, thread, line, format(fmt, args),
                     std::string(static_cast<const char*>(data), len)};
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->lines_.push_back(l);
        return 0;
    }

    // Mutable because lines() is const and still has to lock it.
    mutable std::mutex mutex_;
    std::vector<LoggedLine> lines_;
};

#endif
