// USB descriptors of a virtual terminal and its description for the test bed.
#include "bus_internal.h"

#include <cstdio>

namespace vusb {

namespace {

// Builds a terminal's standard USB descriptors as raw bytes, and the text record from which
// umockdev creates its sysfs entry. The same device and configuration descriptors reach the host
// twice, as replies to control requests and as the hex descriptors attribute, so both views have
// to come from the same functions. Multi-byte fields are little-endian, as USB requires: 0x0200
// goes out as 00 02.
void put16(Bytes& b, unsigned v)
{
    b.push_back(static_cast<std::uint8_t>(v & 0xff));
    b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}

std::string hex(const Bytes& b)
{
    std::string s;
    char digits[4];
    for (std::uint8_t v : b) {
        std::snprintf(digits, sizeof digits, "%02x", v);
        s += digits;
    }
    return s;
}

}  // namespace

Bytes device_descriptor(const TerminalInfo& info)
{
    Bytes d = {18, 1};
    put16(d, 0x0200);            // bcdUSB
    d.insert(d.end(), {0, 0, 0, 64});  // class, subclass, protocol, ep0 max packet
    put16(d, info.vid);
    put16(d, info.pid);
    put16(d, info.bcd_device);
    // Indexes 1, 2 and 3 are the ones that string_descriptor() answers with manufacturer, product
    // and serial.
    d.insert(d.end(), {1, 2, 3, 1});   // string indexes, one configuration
    return d;
}

Bytes configuration_descriptor(const TerminalInfo& info)
{
    Bytes d = {9, 2};
    // Total length of the whole block, this header included: configuration 9, interface 9 and two
    // endpoints of 7 give 32. A descriptor added below has to be added here too.
    put16(d, 9 + 9 + 7 + 7);
    d.insert(d.end(), {1, 1, 0, 0x80, 250});          // one interface, value 1, 500 mA
    d.insert(d.end(), {9, 4, 0, 0, 2, 0xff, 0, 0, 0});  // interface 0, vendor class
    for (std::uint8_t ep : {std::uint8_t{0x01}, std::uint8_t{0x81}}) {
        d.insert(d.end(), {7, 5, ep, 2});             // bulk
        put16(d, info.max_packet);
        d.push_back(0);
    }
    return d;
}

Bytes string_descriptor(const TerminalInfo& info, unsigned index)
{
    if (index == 0)
        return {4, 3, 0x09, 0x04};  // English (United States)
    const std::string* text = index == 1 ? &info.manufacturer
                            : index == 2 ? &info.product
                            : index == 3 ? &info.serial : nullptr;
    // An unknown index gives an empty result, which the control path answers with a stall.
    if (!text)
        return {};
    // The length byte covers header and text: 126 characters give 2 + 252 = 254, the largest even
    // length that fits in it. Longer text is cut, and each byte becomes one 16-bit unit with a
    // zero high byte.
    std::size_t n = text->size() < 126 ? text->size() : 126;
    Bytes d = {static_cast<std::uint8_t>(2 + 2 * n), 3};
    for (std::size_t i = 0; i < n; i++)
        put16(d, static_cast<unsigned char>((*text)[i]));
    return d;
}

std::string testbed_description(const TerminalInfo& info, const std::string& devpath,
                                int configuration)
{
    char node[32], product[32], minor[16];
    std::snprintf(node, sizeof node, "bus/usb/%03d/%03d", info.busnum, info.devnum);
    std::snprintf(product, sizeof product, "%x/%x/%x", info.vid, info.pid, info.bcd_device);
    // Minors run in blocks of 128 per bus: bus 1, device 4 gives 3.
    std::snprintf(minor, sizeof minor, "%d", (info.busnum - 1) * 128 + info.devnum - 1);
    Bytes descriptors = device_descriptor(info);
    Bytes config = configuration_descriptor(info);
    descriptors.insert(descriptors.end(), config.begin(), config.end());

    std::string s;
    s += "P: " + devpath + "\n";
    s += std::string("N: ") + node + "\n";
    s += "E: SUBSYSTEM=usb\n";
    s += "E: DEVTYPE=usb_device\n";
    s += std::string("E: DEVNAME=/dev/") + node + "\n";
    s += std::string("E: PRODUCT=") + product + "\n";
    s += "E: TYPE=0/0/0\n";
    s += "E: MAJOR=189\n";
    s += std::string("E: MINOR=") + minor + "\n";
    // node reads like bus/usb/001/004, so the bus starts at offset 8 and the device at 12,
    // provided both print as three digits.
    s += "E: BUSNUM=" + std::string(node + 8, 3) + "\n";
    s += "E: DEVNUM=" + std::string(node + 12, 3) + "\n";
    s += "A: busnum=" + std::to_string(info.busnum) + "\n";
    s += "A: devnum=" + std::to_string(info.devnum) + "\n";
    s += "A: speed=" + std::to_string(info.speed) + "\n";
    s += std::string("A: dev=189:") + minor + "\n";
    // An unconfigured device has an empty value here, not 0.
    s += "A: bConfigurationValue=" + (configuration > 0 ? std::to_string(configuration) : std::string()) + "\n";
    s += "A: bNumConfigurations=1\n";
    s += "A: bNumInterfaces= 1\n";
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x", info.vid);
    s += std::string("A: idVendor=") + ids + "\n";
    std::snprintf(ids, sizeof ids, "%04x", info.pid);
    s += std::string("A: idProduct=") + ids + "\n";
    s += "A: manufacturer=" + info.manufacturer + "\n";
    s += "A: product=" + info.product + "\n";
    s += "A: serial=" + info.serial + "\n";
    s += "H: descriptors=" + hex(descriptors) + "\n";
    return s;
}

}  // namespace vusb
