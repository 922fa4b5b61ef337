#include "vek_log.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

static const char* xlog_base_name(const char* file)
{
    const char* slash = file ? strrchr(file, '/') : nullptr;
    return slash ? slash + 1 : file;
}

uint64_t xlog_thread_id(void)
{
    return (uint64_t)pthread_self();
}

int on_xlog_v(const xlog_t* log, int level, const char* file, uint64_t tid, int line,
              const char* fmt, va_list args)
{
    if (!log) {
        printf("%s %d log is null\n", file, line);
        return 0;
    }
    if (!log->log_cb || level > log->level) {
        return 0;
    }
    log->log_cb(log->ctx, level, xlog_base_name(file), tid, line, fmt, args);
    return 0;
}

int on_xlog_(const xlog_t* log, int level, const char* file, uint64_t tid, int line,
             const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    on_xlog_v(log, level, file, tid, line, fmt, args);
    va_end(args);
    return 0;
}

int on_xlog_dump_(const xlog_t* log, int level, const char* file, uint64_t tid, int line,
                  const uint8_t* buf, int len, const char* fmt, ...)
{
    if (!log) {
        printf("%s %d log is null\n", file, line);
        return 0;
    }
    if (!log->log_dump_cb || level > log->level) {
        return 0;
    }
    va_list args;
    va_start(args, fmt);
    log->log_dump_cb(log->ctx, level, xlog_base_name(file), tid, line, fmt, args, buf, len);
    va_end(args);
    return 0;
}
