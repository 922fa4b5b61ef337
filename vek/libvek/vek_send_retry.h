#ifndef VEK_SEND_RETRY_H
#define VEK_SEND_RETRY_H

#include <time.h>

#include "libvek.h"

/* The link refuses a send whose queue is busy for a moment (VEK_ERR_BUSY) and
 * leaves the retry to its caller. A caller that must not lose a frame to that
 * (a client's request, a relayed frame) tries again, pausing 100 us between
 * attempts, for some 20 ms at most. */
static inline int vek_device_send_iovec_retry(vek_device_ctx_t* dev, const struct iovec* iov,
                                              int count, int total)
{
    int rc = vek_device_send_iovec(dev, iov, count, total);
    for (int attempt = 0; rc == VEK_ERR_BUSY && attempt < 200; ++attempt) {
        struct timespec pause = {0, 100 * 1000};
        nanosleep(&pause, nullptr);
        rc = vek_device_send_iovec(dev, iov, count, total);
    }
    return rc;
}

#endif
