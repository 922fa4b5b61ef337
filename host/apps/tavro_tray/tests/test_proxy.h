/* A proxy plug-in for the manager's tests, built in several kinds (by
 * TEST_PROXY_KIND): 0 records what the tray hands it and answers as the
 * test sets it, 1 has no entry, 2 refuses creation, 3 leaves an operation
 * empty. The recording kind exports test_proxy_state(). */
#ifndef TAVRO_TRAY_TEST_PROXY_H
#define TAVRO_TRAY_TEST_PROXY_H

#include "vek_proxy.h"

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TEST_PROXY_SENDS 64

typedef struct test_proxy_state_s {
    /* Set by the test before init. */
    char names[2048]; /* what the enumeration writes */
    int names_len;    /* and the length it leaves */
    int count;        /* and returns */
    char failing[64]; /* the information call fails for this name */
    int send_result;  /* what writev returns */
    /* Recorded. */
    int init_calls;
    int free_calls;
    int enum_calls;
    int info_calls;
    int state_calls;
    int last_state;
    char last_state_serial[64];
    vek_proxy_ctx_t ctx; /* the context's bytes at init */
    vek_proxy_ctx_t* ctx_given;
    vek_worker_t worker; /* the worker's bytes at init */
    vek_worker_t* worker_given;
    int enum_len_in; /* the capacity offered */
    int sends;
    int send_device[TEST_PROXY_SENDS];
    int send_total[TEST_PROXY_SENDS];
    uint8_t send_bytes[TEST_PROXY_SENDS][512];
    int send_len[TEST_PROXY_SENDS];
} test_proxy_state_t;

typedef test_proxy_state_t* (*test_proxy_state_fn)(void);

#ifdef __cplusplus
}
#endif

#endif
