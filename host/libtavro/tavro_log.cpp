#include "tavro_log.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tavro_handle.h"

namespace {

// A line or dump kept while its thread holds a context lock, in one
// allocation: the record, the formatted text and the dump's bytes.
struct held_line {
    held_line* next;
    tavro_handle_t* ctx;
    int level;
    const char* file; // base name, a literal of the call site
    unsigned long thread;
    int line;
    bool dump;
    unsigned int len; // of the dump's bytes
    char* text;       // behind the record, then the dump's bytes
    const char* data;
};

struct held_lines {
    int depth = 0;
    held_line* head = nullptr;
    held_line** tail = &head;
};

thread_local held_lines tls_held;

// Keeps the line when this thread holds a lock; false when it goes out now.
__attribute__((format(printf, 8, 0))) bool held(tavro_handle_t* ctx, int level, const char* file,
                                                unsigned long thread, int line, const void* data,
                                                unsigned int len, const char* fmt, va_list args,
                                                bool dump)
{
    if (tls_held.depth == 0) {
        return false;
    }
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(nullptr, 0, fmt, args);
    size_t text_len = n > 0 ? (size_t)n : 0;
    size_t data_len = dump ? len : 0;
    auto* l = static_cast<held_line*>(malloc(sizeof(held_line) + text_len + 1 + data_len));
    if (l != nullptr) {
        char* text = reinterpret_cast<char*>(l + 1);
        *l = held_line{nullptr, ctx,
                       level,   file,
                       thread,  line,
                       dump,    (unsigned)data_len,
                       text,    text + text_len + 1};
        vsnprintf(text, text_len + 1, fmt, again);
        if (data_len > 0) {
            memcpy(text + text_len + 1, data, data_len);
        }
        *tls_held.tail = l;
        tls_held.tail = &l->next;
    }
    va_end(again);
    return true;
}

// Returns a pointer into the given path, not a copy: "host/libtavro/tavro_log.cpp" gives
// "tavro_log.cpp", and a name without a slash comes back whole.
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
    tavro_ctx_t* client = ctx->ctx;
    if (client == nullptr || client->log_cb == nullptr) {
        /* A line nobody takes costs no more than this, frame by frame. */
        return 0;
    }
    if (held(ctx, level, base_name(file), thread, line, nullptr, 0, fmt, args, false)) {
        return 0;
    }
    client->log_cb(client, level, base_name(file), thread, line, fmt, args);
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
        if (!forward_dump(l.ctx, l.level, l.file, l.thread, l.line, l.data, l.len, fmt, args)) {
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
    if (--tls_held.depth > 0 || tls_held.head == nullptr) {
        return;
    }
    held_line* l = tls_held.head;
    tls_held.head = nullptr;
    tls_held.tail = &tls_held.head;
    while (l != nullptr) {
        held_line* next = l->next;
        deliver(*l, "%s", l->text);
        free(l);
        l = next;
    }
}
