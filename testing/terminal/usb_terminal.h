// An emulated terminal behind a device of the virtual USB bus: what the host
// writes on OUT 0x01 goes into the engine, every write of the engine becomes
// one device write on IN 0x81, and a disconnect removes the device once the
// host has read what the terminal wrote before it.
//
//   vusb::Bus bus;
//   emterm::UsbTerminal terminal(bus, info);   // echoes link frames
//   terminal.engine().split_writes({1, 1});
//   terminal.engine().remove_after_frames(2);
//   terminal.arrive();                          // back on the bus, fresh link
#ifndef TAVRO_EMULATED_TERMINAL_USB_H
#define TAVRO_EMULATED_TERMINAL_USB_H

#include "emulated_terminal.h"
#include "virtual_usb.h"

namespace emterm {

class UsbTerminal : private Sink {
public:
    explicit UsbTerminal(vusb::Bus& bus, const vusb::TerminalInfo& info = vusb::TerminalInfo(),
                         FrameHandler* handler = nullptr);
    ~UsbTerminal() override;
    UsbTerminal(const UsbTerminal&) = delete;
    UsbTerminal& operator=(const UsbTerminal&) = delete;

    Engine& engine() { return engine_; }
    vusb::Terminal& device() { return device_; }
    void arrive();

private:
    void write(const std::uint8_t* data, std::size_t len) override;
    void disconnect() override;

    Engine engine_;
    vusb::Terminal& device_;
};

}  // namespace emterm

#endif
