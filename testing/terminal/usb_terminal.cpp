// The emulated terminal on the virtual USB bus.
#include "usb_terminal.h"

namespace emterm {

UsbTerminal::UsbTerminal(vusb::Bus& bus, const vusb::TerminalInfo& info, FrameHandler* handler)
    : engine_(handler), device_(bus.add_terminal(info))
{
    engine_.set_sink(this);
    device_.on_out([this](const std::uint8_t* data, std::size_t len) { engine_.receive(data, len); });
}

UsbTerminal::~UsbTerminal()
{
    // The device stays on the bus, mute.
    device_.on_out(nullptr);
}

void UsbTerminal::arrive()
{
    engine_.reset();
    device_.arrive();
}

void UsbTerminal::write(const std::uint8_t* data, std::size_t len)
{
    device_.push_in(data, len);
}

void UsbTerminal::disconnect()
{
    // What the terminal wrote before it went reaches the host first.
    device_.remove_when_drained();
}

}  // namespace emterm
