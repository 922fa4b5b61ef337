#ifndef TAVRO_TESTS_THREAD_STATE_H
#define TAVRO_TESTS_THREAD_STATE_H

// Lets a race test wait until another thread of the process is asleep in
// the kernel (blocked on a lock it cannot have), read from /proc.

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

inline pid_t this_tid()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// The state letter of a thread of this process ('R', 'S', ...), or 0.
inline char thread_state(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return 0;
    }
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// True once tid sleeps, within ms milliseconds.
inline bool wait_asleep(pid_t tid, int ms = 10000)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        char s = thread_state(tid);
        if (s == 'S' || s == 'D') {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

#endif
