#ifndef TAVRO_LOG_H
#define TAVRO_LOG_H

/* Log front end: every line and hex dump of the SDK goes to the callbacks of
 * the client's tavro_ctx_t, with the level, the source file's base name, the
 * calling thread and the line. Nothing is filtered here. */

#include <stdarg.h>

#include <uv.h>

#include "libtavro.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tavro_handle_s tavro_handle_t;

/* All four return 0. */
int on_tavro_log_(tavro_handle_t* ctx, int level, const char* file, const char* function,
                  unsigned long thread, int line, const char* fmt, ...)
    __attribute__((format(printf, 7, 8)));
int on_tavro_log_v_(tavro_handle_t* ctx, int level, const char* file, const char* function,
                    unsigned long thread, int line, const char* fmt, va_list args)
    __attribute__((format(printf, 7, 0)));
int on_tavro_log_dump_(tavro_handle_t* ctx, int level, const char* file, const char* function,
                       unsigned long thread, int line, const void* data, unsigned int len,
                       const char* fmt, ...) __attribute__((format(printf, 9, 10)));
int on_tavro_log_dump_v_(tavro_handle_t* ctx, int level, const char* file,
                         const char* function, unsigned long thread, int line,
                         const void* data, unsigned int len, const char* fmt, va_list args)
    __attribute__((format(printf, 9, 0)));

/* While a thread holds a context lock, its lines and dumps are kept and
 * reach the client's callbacks when the last hold is released, formatted
 * (fmt "%s"), so that a log_cb never runs under the lock it might need.
 * Holds nest. */
void tavro_log_hold(void);
void tavro_log_release(void);

/* One line, or one line with a block of bytes, from the call site. */
#define TAVRO_LOG(ctx, level, ...)                                                        \
    on_tavro_log_((ctx), (level), __FILE__, __func__, (unsigned long)uv_thread_self(),    \
                  __LINE__, __VA_ARGS__)
#define TAVRO_LOG_DUMP(ctx, level, data, len, ...)                                        \
    on_tavro_log_dump_((ctx), (level), __FILE__, __func__,                                \
                       (unsigned long)uv_thread_self(), __LINE__, (data), (len),          \
                       __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif
