/*
 * Passes log lines and byte dumps from the SDK to the callbacks in the client's context, reached
 * through the handle. The variadic entry points wrap their arguments in a va_list and hand it on.
 * The callback runs on the calling thread before the call returns, so nothing is queued or copied
 * here. A missing callback is not an error to the caller: the result is 0 either way.
 */
#include "tavro_log.h"

#include <stdio.h>
#include <string.h>

#include "tavro_handle.h"

namespace {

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
    if (client != nullptr && client->log_cb != nullptr) {
        // The callback may consume args, so a second use after this call would need a va_copy made
        // beforehand.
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
    if (!forward_dump(ctx, level, file, thread, line, data, len, fmt, args)) {
        printf("handle->ctx is null");
    }
    return 0;
}

// Calls forward_dump directly, so without a dump callback this form stays silent, while the
// va_list form prints a note to stdout.
int on_tavro_log_dump_(tavro_handle_t* ctx, int level, const char* file, const char* function,
                       unsigned long thread, int line, const void* data, unsigned int len,
                       const char* fmt, ...)
{
    if (ctx == nullptr) {
        return 0;
    }
    va_list args;
    va_start(args, fmt);
    forward_dump(ctx, level, file, thread, line, data, len, fmt, args);
    va_end(args);
    return 0;
}
