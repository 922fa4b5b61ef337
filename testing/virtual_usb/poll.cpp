// The terminals' nodes as poll() sees them. libusb waits for completed URBs
// by polling the node's descriptor for POLLOUT; under umockdev's preload that
// descriptor is a plain file of the test bed, always ready, so libusb's event
// wait never blocks. In the process that owns the bus, poll() is answered
// here instead: a node's descriptor is ready while a URB of that node waits
// to be reaped, as the kernel's is. Other descriptors pass through unchanged.
#include "bus_internal.h"

#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace vusb {

namespace {

struct NodeRegistry {
    std::mutex mutex;
    std::vector<Terminal::State*> nodes;
    std::atomic<std::size_t> count{0};
    std::atomic<bool> enabled{true};
};

NodeRegistry& registry()
{
    static NodeRegistry r;
    return r;
}

// The descriptor that stands for fd's readiness, or -1 when fd is no node.
// The node is known by the file the descriptor names: nothing is done to the
// descriptor itself, which another thread may be closing (ThreadSanitizer
// takes an fstat() there for a race with the next user of the number).
int ready_fd_for(int fd)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char file[512];
    ssize_t n = readlink(link, file, sizeof file - 1);
    if (n <= 0)
        return -1;
    file[n] = 0;
    NodeRegistry& r = registry();
    std::lock_guard<std::mutex> lk(r.mutex);
    for (Terminal::State* s : r.nodes) {
        if (s->node_file == file)
            return s->ready_fd;
    }
    return -1;
}

}  // namespace

void register_node(Terminal::State* s)
{
    NodeRegistry& r = registry();
    std::lock_guard<std::mutex> lk(r.mutex);
    s->node_file = s->bus.dir + s->node;
    if (std::find(r.nodes.begin(), r.nodes.end(), s) == r.nodes.end())
        r.nodes.push_back(s);
    r.count = r.nodes.size();
}

void unregister_node(Terminal::State* s)
{
    NodeRegistry& r = registry();
    std::lock_guard<std::mutex> lk(r.mutex);
    r.nodes.erase(std::remove(r.nodes.begin(), r.nodes.end(), s), r.nodes.end());
    r.count = r.nodes.size();
}

void Bus::set_nodes_always_ready(bool always)
{
    registry().enabled = !always;
}

}  // namespace vusb

extern "C" int poll(struct pollfd* fds, nfds_t nfds, int timeout)
{
    using real_poll = int (*)(struct pollfd*, nfds_t, int);
    static const real_poll real = reinterpret_cast<real_poll>(dlsym(RTLD_NEXT, "poll"));
    vusb::NodeRegistry& r = vusb::registry();
    if (r.count == 0 || !r.enabled || nfds > 64)
        return real(fds, nfds, timeout);
    struct pollfd mine[64];
    bool mapped[64] = {};
    bool any = false;
    for (nfds_t i = 0; i < nfds; i++) {
        mine[i] = fds[i];
        if (fds[i].fd < 0 || !(fds[i].events & POLLOUT))
            continue;
        int ready = vusb::ready_fd_for(fds[i].fd);
        if (ready < 0)
            continue;
        mine[i].fd = ready;
        mine[i].events = POLLIN;
        mapped[i] = any = true;
    }
    if (!any)
        return real(fds, nfds, timeout);
    int n = real(mine, nfds, timeout);
    for (nfds_t i = 0; i < nfds; i++) {
        if (mapped[i])
            fds[i].revents = static_cast<short>(((mine[i].revents & POLLIN) ? POLLOUT : 0) |
                                                (mine[i].revents & (POLLERR | POLLNVAL)));
        else
            fds[i].revents = mine[i].revents;
    }
    return n;
}
