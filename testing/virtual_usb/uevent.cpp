// Kernel-format uevents, delivered to the uevent sockets that umockdev's
// preload intercepts ($UMOCKDEV_DIR/event<fd>).
#include "bus_internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace vusb {

// Formats a uevent as the kernel does and sends a finished message to the listening sockets.
// Building and sending are separate steps, so a caller can edit a message in between. The result
// of sending is the number of sockets that took the whole message.
Bytes kernel_uevent_for(const TerminalInfo& info, const std::string& devpath,
                        const std::string& action, unsigned seqnum)
{
    char node[32], product[32], minor[16], busnum[8], devnum[8];
    std::snprintf(node, sizeof node, "bus/usb/%03d/%03d", info.busnum, info.devnum);
    std::snprintf(product, sizeof product, "%x/%x/%x", info.vid, info.pid, info.bcd_device);
    std::snprintf(minor, sizeof minor, "%d", (info.busnum - 1) * 128 + info.devnum - 1);
    std::snprintf(busnum, sizeof busnum, "%03d", info.busnum);
    std::snprintf(devnum, sizeof devnum, "%03d", info.devnum);

    // The first entry is the header, such as remove@/devices/usb1/1-4; the key=value fields follow
    // in a fixed order.
    const std::string fields[] = {
        action + "@" + devpath,
        "ACTION=" + action,
        "DEVPATH=" + devpath,
        "SUBSYSTEM=usb",
        "MAJOR=189",
        std::string("MINOR=") + minor,
        std::string("DEVNAME=") + node,
        "DEVTYPE=usb_device",
        std::string("PRODUCT=") + product,
        "TYPE=0/0/0",
        std::string("BUSNUM=") + busnum,
        std::string("DEVNUM=") + devnum,
        "SEQNUM=" + std::to_string(seqnum),
    };
    Bytes msg;
    for (const std::string& f : fields) {
        msg.insert(msg.end(), f.begin(), f.end());
        // Every entry ends with a zero byte, the last one included.
        msg.push_back(0);
    }
    return msg;
}

std::size_t broadcast_uevent(const std::string& dir, const Bytes& message)
{
    // open() and fdopendir() rather than opendir(): the descriptor's reuse
    // is then seen by ThreadSanitizer, which does not intercept the open
    // inside opendir and would take the reuse for a race with its last user.
    int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return 0;
    DIR* d = fdopendir(dir_fd);
    if (!d) {
        close(dir_fd);
        return 0;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        closedir(d);
        return 0;
    }
    std::size_t delivered = 0;
    while (dirent* e = readdir(d)) {
        if (std::strncmp(e->d_name, "event", 5) != 0)
            continue;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = dir + "/" + e->d_name;
        if (path.size() >= sizeof addr.sun_path)
            continue;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        // A socket whose process has closed it refuses the datagram.
        if (sendto(fd, message.data(), message.size(), MSG_DONTWAIT,
                   reinterpret_cast<sockaddr*>(&addr), sizeof addr) == static_cast<ssize_t>(message.size()))
            delivered++;
    }
    close(fd);
    closedir(d);
    return delivered;
}

}  // namespace vusb
