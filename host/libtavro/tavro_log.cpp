#include "tavro_log.h"

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "tavro_handle.h"

namespace {

// A line or dump kept while its thread holds a context lock.
struct held_line {
    tavro_handle_t* ctx;
    int level;
    const char* file; // base name, a literal of the call site
    unsigned long thread;
    int line;
    std::string text;
    std::string data;
    bool dump;
};

struct held_lines {
    int depth = 0;
    std::vector<held_line> lines;
};

thread_local held_lines tls_held;

__attribute__((format(printf, 1, 0))) std::string formatted(const char* fmt, va_list args)
{
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, fmt, args);
    std::string out(n > 0 ? (size_t)n : 0, '\0');
    if (n > 0) {
        vsnprintf(&out[0], (size_t)n + 1, fmt, again);
    }
    va_end(again);
    return out;
}

// Keeps the line when this thread holds a lock; false when it goes out now.
__attribute__((format(printf, 8, 0))) bool held(tavro_handle_t* ctx, int level, const char* file,
                                                unsigned long thread, int line, const void* data,
                                                unsigned int len, const char* fmt, va_list args,
                                                bool dump)
{
    if (tls_held.depth == 0) {
        return false;
    }
    held_line l{ctx,
                level,
                file,
                thread,
                line,
                formatted(fmt, args),
                dump ? std::string(static_cast<const char*>(data), len) : std::string(),
                dump};
    tls_held.lines.push_back(std::move(l));
    return true;
}

const char* base_name(const char* file)
{
    if (file == nullptr) {
        return "";
    }
    const char* slash = strrchr(file, '/');
    return slash != nullptr ? slash + 1 : file;
}

// Hands a dump to the client's callback; false when there is none.
bool forward_dump(tavro_handle_t* ctx, int level, const char* file, unsigned long thread,
                  int line, const void* data, unsigned int len, const char* fmt, va_list args)
{
    tavro_ctx_t* client = ctx->ctx;
    if (client == nullptr || client->log_dump_cb == nullptr) {
        return false;
    }
    client->log_dump_cb(client, level, base_name(file), thread, line, data, len, fmt, args);
    return true;
}

} // namespace

int on_tavro_log_v_(tavro_handle_t* ctx, int level, const char* file, const char* function,
                    unsigned long thread, int line, const char* fmt, va_list args)
{
    if (ctx == nullptr) {
        printf("ctx is null");
        return 0;
    }
    if (held(ctx, level, base_name(file), thread, line, nullptr, 0, fmt, args, false)) {
        return 0;
    }
    tavro_ctx_t* client = ctx->ctx;
    if (client != nullptr && client->log_cb != nullptr) {
        client->log_cb(client, level, base_name(file), thread, line, fmt, args);
    }
    return 0;
}

int on_tavro_log_(tavro_handle_t* ctx, int level, const char* file, const char* function,
                  unsigned long thread, int line, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    on_tavro_log_v_(ctx, level, file, function, thread, line, fmt, args);
    va_end(args);
    return 0;
}

int on_tavro_log_dump_v_(tavro_handle_t* ctx, int level, const char* file, const char* function,
                         unsigned long thread, int line, const void* data, unsigned int len,
                         const char* fmt, va_list args)
{
    if (ctx == nullptr) {
        printf("ctx is null");
        return 0;
    }
    if (held(ctx, level, base_name(file), thread, line, data, len, fmt, args, true)) {
        return 0;
    }
    if (!forward_dump(ctx, level, file, thread, line, data, len, fmt, args)) {
        printf("handle->ctx is null");
    }
    return 0;
}

int on_tavro_log_dump_(tavro_handle_t* ctx, int level, const char* file, const char* function,
                       unsigned long thread, int line, const void* data, unsigned int len,
                       const char* fmt, ...)
{
    if (ctx == nullptr) {
        return 0;
    }
    va_list args;
    va_start(args, fmt);
    if (!held(ctx, level, base_name(file), thread, line, data, len, fmt, args, true)) {
        forward_dump(ctx, level, file, thread, line, data, len, fmt, args);
    }
    va_end(args);
    return 0;
}

namespace {

// Hands one kept line to the client's callback as "%s" and its text.
__attribute__((format(printf, 2, 3))) void deliver(const held_line& l, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    if (l.dump) {
        if (!forward_dump(l.ctx, l.level, l.file, l.thread, l.line, l.data.data(),
                          (unsigned)l.data.size(), fmt, args)) {
            printf("handle->ctx is null");
        }
    } else {
        tavro_ctx_t* client = l.ctx->ctx;
        if (client != nullptr && client->log_cb != nullptr) {
            client->log_cb(client, l.level, l.file, l.thread, l.line, fmt, args);
        }
    }
    va_end(args);
}

} // namespace

void tavro_log_hold(void)
{
    ++tls_held.depth;
}

void tavro_log_release(void)
{
    if (--tls_held.depth > 0 || tls_held.lines.empty()) {
        return;
    }
    std::vector<held_line> lines;
    lines.swap(tls_held.lines);
    for (const held_line& l : lines) {
        deliver(l, "%s", l.text.c_str());
    }
}
