// tavro_direct_service: one emulated terminal served directly on a local
// socket and published in shared memory with type 1, until SIGINT or
// SIGTERM. SDK clients then reach it through the direct engine.
//
//   tavro_direct_service [socket path [serial number]]
//
// Prints "ready <path>" once it is published. Exit status 0 at the signal,
// 1 when the path cannot be served or the record is held by another.
#include "direct_service.h"

#include <signal.h>
#include <stdio.h>

#include <stdexcept>
#include <string>

int main(int argc, char** argv)
{
    std::string path = argc > 1 ? argv[1] : "/tmp/tavro_direct_service.sock";
    emterm::Profile profile;
    if (argc > 2)
        profile.serial_number = argv[2];

    // Every thread started from here on leaves the signals to sigwait.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    emterm::Tasks tasks(profile);
    try {
        dsvc::DirectService service(tasks, path);
        if (!service.publish()) {
            fprintf(stderr, "tavro_direct_service: the shared-memory record is held by another\n");
            return 1;
        }
        printf("ready %s\n", path.c_str());
        fflush(stdout);
        sigdelset(&set, SIGPIPE);
        int sig = 0;
        sigwait(&set, &sig);
    } catch (const std::runtime_error& e) {
        fprintf(stderr, "tavro_direct_service: %s\n", e.what());
        return 1;
    }
    return 0;
}
