#ifndef VEK_THREAD_H
#define VEK_THREAD_H

#ifdef __cplusplus
extern "C" {
#endif

/* Blocks the process signals in the calling service thread (loop, device or
 * engine thread), so that they reach the application's own threads and a
 * write to a closed socket fails with EPIPE instead of ending the process. */
void vek_block_signals(void);

#ifdef __cplusplus
}
#endif

#endif
