#ifndef TAVRO_UV_LOCK_H
#define TAVRO_UV_LOCK_H

/* Scoped hold of a libuv mutex, for the library's C++ sources. */

#ifdef __cplusplus

#include <uv.h>

class uv_mutex_guard {
public:
    explicit uv_mutex_guard(uv_mutex_t* mutex) : mutex_(mutex) { uv_mutex_lock(mutex_); }
    ~uv_mutex_guard() { uv_mutex_unlock(mutex_); }
    uv_mutex_guard(const uv_mutex_guard&) = delete;
    uv_mutex_guard& operator=(const uv_mutex_guard&) = delete;

private:
    uv_mutex_t* mutex_;
};

#endif

#endif
