/*
 * Masks five signals for the calling thread alone; threads it creates afterwards inherit the mask.
 */
#include "vek_thread.h"

#include <pthread.h>
#include <signal.h>

void vek_block_signals(void)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
