// Programs started on the bus's test bed.
#include "bus_internal.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace vusb {

namespace {

// Replaces the variable in place or appends it. The compared name includes the equals sign, so
// LD_PRELOAD does not match a longer name that begins the same way.
void set_var(std::vector<std::string>& env, const std::string& assignment)
{
    const std::string name = assignment.substr(0, assignment.find('=') + 1);
    for (std::string& e : env)
        if (e.compare(0, name.size(), name) == 0) {
            e = assignment;
            return;
        }
    env.push_back(assignment);
}

// Returns the whole NAME=value entry, or null. The pointer goes stale once env grows, so look a
// variable up again after set_var().
const std::string* find_var(const std::vector<std::string>& env, const std::string& name)
{
    for (const std::string& e : env)
        if (e.compare(0, name.size() + 1, name + "=") == 0)
            return &e;
    return nullptr;
}

// A signal is reported the way shells do it: SIGKILL, number 9, gives 137.
int decode(int status)
{
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

// The child held so far is reaped first, and killed if still running. The exchange leaves other
// without a pid, so one process never has two owners.
Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        if (pid_ > 0)
            wait(std::chrono::milliseconds(0));
        pid_ = std::exchange(other.pid_, -1);
    }
    return *this;
}

Child::~Child()
{
    if (pid_ > 0)
        wait(std::chrono::milliseconds(0));
}

// Polls a pidfd, which becomes readable when the process ends. A child that outlasts the timeout
// is killed, then reaped like the others, and the result is -1.
int Child::wait(std::chrono::milliseconds timeout)
{
    if (pid_ <= 0)
        return -1;
    int status = 0;
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    bool ended = true;
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        int r;
        do
            r = poll(&p, 1, static_cast<int>(timeout.count()));
        while (r < 0 && errno == EINTR);
        close(pidfd);
        ended = r > 0;
    }
    if (!ended)
        kill(pid_, SIGKILL);
    pid_t r;
    do
        r = waitpid(pid_, &status, 0);
    while (r < 0 && errno == EINTR);
    // Once reaped, the pid may be given to another process; -1 makes later calls return at once.
    pid_ = -1;
    return ended && r > 0 ? decode(status) : -1;
}

std::vector<std::string> Bus::child_environment(const std::vector<std::string>& extra) const
{
    std::vector<std::string> env;
    for (char** e = environ; *e; e++)
        env.emplace_back(*e);
    set_var(env, "UMOCKDEV_DIR=" + impl_->dir);
    const std::string* preload = find_var(env, "LD_PRELOAD");
    // 11 is the length of "LD_PRELOAD=". Libraries already listed stay, behind the umockdev one.
    if (!preload || preload->find("libumockdev-preload.so") == std::string::npos)
        set_var(env, "LD_PRELOAD=libumockdev-preload.so.0" +
                         (preload && preload->size() > 11 ? ":" + preload->substr(11) : std::string()));
    // AddressSanitizer by default insists on being loaded first, which the preload prevents, so
    // that check is turned off unless the caller has set it.
    const std::string* asan = find_var(env, "ASAN_OPTIONS");
    if (!asan)
        set_var(env, "ASAN_OPTIONS=verify_asan_link_order=0");
    else if (asan->find("verify_asan_link_order") == std::string::npos)
        set_var(env, *asan + ":verify_asan_link_order=0");
    // Applied last, so the caller's values win over those set above.
    for (const std::string& e : extra)
        set_var(env, e);
    return env;
}

Child Bus::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) const
{
    if (argv.empty())
        throw std::invalid_argument("virtual USB bus: spawn without a program");
    // args and envp point into the strings of argv and env, so env must be complete here and
    // outlive the spawn.
    std::vector<std::string> env = child_environment(extra_env);
    std::vector<char*> args, envp;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    // There is no PATH search, so argv[0] must be a path. The error comes back as the result, not
    // in errno.
    int r = posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), envp.data());
    if (r != 0)
        throw std::runtime_error("virtual USB bus: cannot start " + argv[0] + ": " + std::strerror(r));
    return Child(pid);
}

}  // namespace vusb
