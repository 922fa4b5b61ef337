// Started by the bus tests as a separate process on the same test bed:
// child_probe VID PID TEXT opens the terminal, writes TEXT on OUT 0x01 and
// expects it back on IN 0x81. Exit status 0 when it came back unchanged.
#include <libusb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 4)
        return 2;
    auto vid = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 16));
    auto pid = static_cast<uint16_t>(std::strtoul(argv[2], nullptr, 16));
    const char* text = argv[3];
    int len = static_cast<int>(std::strlen(text));

    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        return 3;
    int status = 4;
    libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, vid, pid);
    if (h) {
        unsigned char buf[256] = {};
        int n = 0;
        status = 5;
        if (libusb_claim_interface(h, 0) == 0 &&
            libusb_bulk_transfer(h, 0x01, reinterpret_cast<unsigned char*>(const_cast<char*>(text)), len, &n, 5000) == 0 &&
            n == len && libusb_bulk_transfer(h, 0x81, buf, sizeof buf, &n, 5000) == 0) {
            status = n == len && std::memcmp(buf, text, static_cast<size_t>(len)) == 0 ? 0 : 6;
        }
        std::printf("child probe: %d bytes back: %.*s\n", n, n, reinterpret_cast<char*>(buf));
        libusb_release_interface(h, 0);
        libusb_close(h);
    }
    libusb_exit(ctx);
    return status;
}
