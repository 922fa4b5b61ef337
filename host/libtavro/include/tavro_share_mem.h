#ifndef TAVRO_SHARE_MEM_H
#define TAVRO_SHARE_MEM_H

/* The shared-memory record by which a local service announces the socket
 * that serves the terminals. The publisher creates it, SDK clients read it
 * while they enumerate.
 *
 * This unit is built into libtavro and into the tray plug-in, and depends on
 * nothing else of either. */

#include <stdint.h>

#ifndef TAVRO_EXPORT
#define TAVRO_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Machine-wide name of the object, and the size of its one record. */
#define TAVRO_SHARE_MEM_NAME "/tavro_shared_memory"
#define TAVRO_SHARE_MEM_SIZE 264

/* Record types. */
#define TAVRO_SHARE_MEM_DIRECT 1 /* a service of one terminal */
#define TAVRO_SHARE_MEM_PROXY 2  /* the proxy service */

typedef struct tavro_share_mem_s {
    uint8_t type;           /* TAVRO_SHARE_MEM_DIRECT or TAVRO_SHARE_MEM_PROXY */
    uint8_t reserved[3];    /* 0 */
    int32_t pid;            /* process id of the writer, host order */
    char pipe_address[256]; /* NUL-terminated path of the service's socket */
} tavro_share_mem_t;

/* A created record, owned by its creator. */
typedef struct tavro_share_mem_handle_s {
    int fd;    /* the shared-memory descriptor, -1 when none */
    void* map; /* the mapped record */
} tavro_share_mem_handle_t;

/* Publishes rec. An object left by a writer that no longer runs is taken
 * over. 0 with the new handle in *out; -1 on any failure, among them a live
 * writer and a socket path that does not fit a Unix socket address. */
TAVRO_EXPORT int tavro_share_mem_create(const tavro_share_mem_t* rec,
                                        tavro_share_mem_handle_t** out);
/* Copies the published record into out. -1 when there is none, or when the
 * object is too small to hold one, is not owned by this user or root, can be
 * written by others, or names a path that does not fit a Unix socket
 * address. The writer's liveness is not checked. */
TAVRO_EXPORT int tavro_share_mem_get(tavro_share_mem_t* out);
/* Unmaps and closes the handle, removes the object's name, frees the handle
 * and clears *h; -1 when h or *h is null. */
TAVRO_EXPORT int tavro_share_mem_destroy(tavro_share_mem_handle_t** h);
/* 1 the process exists, 0 it does not (also for pid <= 0), -1 when it
 * cannot be told. */
TAVRO_EXPORT int is_process_running(int pid);

#ifdef __cplusplus
}
#endif

#endif
