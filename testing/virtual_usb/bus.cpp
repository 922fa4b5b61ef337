// The bus: the umockdev test bed and its terminals.
#include "bus_internal.h"

#include <cstdlib>
#include <stdexcept>

namespace vusb {

Bus::Bus() : impl_(new Impl)
{
    Impl& m = *impl_;
    // umockdev sets this variable when a test bed is created, so finding it means that a bus
    // exists already or that the process was itself started on one.
    if (std::getenv("UMOCKDEV_DIR"))
        throw std::runtime_error("virtual USB bus: UMOCKDEV_DIR is set already (one bus per process)");
    m.testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(m.testbed);
    m.dir = root;
    g_free(root);
}

Bus::~Bus()
{
    Impl& m = *impl_;
    // Destroyed outside the mutex: a terminal waits for its handler calls,
    // which may remove a terminal (and take the mutex) before they end.
    std::vector<std::unique_ptr<Terminal>> terminals;
    {
        std::lock_guard<std::mutex> lk(m.mutex);
        terminals.swap(m.terminals);
    }
    terminals.clear();
    g_object_unref(m.testbed);
    unsetenv("UMOCKDEV_DIR");
}

Terminal& Bus::add_terminal(const TerminalInfo& info)
{
    Impl& m = *impl_;
    std::lock_guard<std::mutex> lk(m.mutex);
    TerminalInfo i = info;
    if (i.busnum < 1 || i.busnum > 255 || i.devnum < 0 || i.devnum > 127)
        throw std::runtime_error("virtual USB bus: bus number or address out of range");
    auto taken = [&](int devnum) {
        for (const auto& t : m.terminals)
            if (t->info().busnum == i.busnum && t->info().devnum == devnum)
                return true;
        return false;
    };
    // Address 0 asks for the lowest free one from 2 up on the same bus number: with 2 and 3 taken
    // it becomes 4.
    if (i.devnum == 0) {
        i.devnum = 2;
        while (i.devnum <= 127 && taken(i.devnum))
            i.devnum++;
        if (i.devnum > 127)
            throw std::runtime_error("virtual USB bus: no free address");
    } else if (taken(i.devnum)) {
        throw std::runtime_error("virtual USB bus: address taken");
    }
    std::unique_ptr<Terminal> t(new Terminal(*this, i));
    t->state_->attach();
    Terminal& added = *t;
    m.terminals.push_back(std::move(t));
    // Sent last, so that a listener reacting to the event finds the terminal attached and listed.
    broadcast_uevent(m.dir, added.kernel_uevent("add"));
    return added;
}

std::string Bus::dir() const
{
    return impl_->dir;
}

std::size_t Bus::send_uevent(const Bytes& message) const
{
    return broadcast_uevent(impl_->dir, message);
}

}  // namespace vusb
