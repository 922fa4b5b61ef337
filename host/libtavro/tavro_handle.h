#ifndef TAVRO_HANDLE_H
#define TAVRO_HANDLE_H

/* The library's context behind tavro_ctx_t::data1, private to the library. */

#include <stdint.h>

#include <uv.h>

#include "libtavro.h"
#include "mem_pool.h"
#include "tavro_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Pools that tavro_init creates with the pool storage. */
#define TAVRO_STORAGE_POOLS 10

struct tavro_handle_s {
    tavro_ctx_t* ctx;                /* the client's context; every log line goes through it */
    int32_t level;                   /* the value last passed to tavro_level; stored only */
    uv_rwlock_t lock;                /* the context lock: open, close and link drops write */
    mem_pool_storage_conf_t storage; /* every request pool comes from here */
    uv_mutex_t mutex;                /* taken by the storage's lock function */
    tavro_engine_t* engine;          /* the current engine; null until enumeration */
};

#ifdef __cplusplus
}
#endif

#endif
