#ifndef VEK_LOG_H
#define VEK_LOG_H

/* Log forwarding of the device link library: lines go to the caller's
 * callbacks when they are set and the level is within the threshold. */

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*xlog_cb)(void* ctx, int level, const char* file, uint64_t tid, int line,
                       const char* fmt, va_list args);
typedef int (*xlog_dump_cb)(void* ctx, int level, const char* file, uint64_t tid, int line,
                            const char* fmt, va_list args, const uint8_t* buf, int len);

typedef struct xlog_s {
    int level;
    xlog_cb log_cb;
    xlog_dump_cb log_dump_cb;
    void* ctx;
    void* data1;
    void* data2;
    void* user_data1;
    void* user_data2;
} xlog_t;

int on_xlog_(const xlog_t* log, int level, const char* file, uint64_t tid, int line,
             const char* fmt, ...) __attribute__((format(printf, 6, 7)));
int on_xlog_v(const xlog_t* log, int level, const char* file, uint64_t tid, int line,
              const char* fmt, va_list args) __attribute__((format(printf, 6, 0)));
int on_xlog_dump_(const xlog_t* log, int level, const char* file, uint64_t tid, int line,
                  const uint8_t* buf, int len, const char* fmt, ...)
    __attribute__((format(printf, 8, 9)));

uint64_t xlog_thread_id(void);

#ifdef __cplusplus
}
#endif

/* Every line of the library is logged at level 2. */
#define VEK_LOG_LEVEL 2
#define VEK_LOG(log, fmt, ...)                                                                     \
    on_xlog_((log), VEK_LOG_LEVEL, __FILE__, xlog_thread_id(), __LINE__, fmt, ##__VA_ARGS__)
#define VEK_LOG_DUMP(log, buf, len, fmt, ...)                                                      \
    on_xlog_dump_((log), VEK_LOG_LEVEL, __FILE__, xlog_thread_id(), __LINE__, (buf), (len), fmt,   \
                  ##__VA_ARGS__)

#endif
