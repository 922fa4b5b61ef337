// The USB engine's record walk: link payloads of records, the frame stream
// behind their keys and the dispatch against a device's pending requests.

#include "fuzz_harness.h"
#include "tavro_engine_usb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    tavro_handle_t* h = fuzz::context();
    static tavro_engine_t* engine = [h] {
        tavro_engine_t* e = nullptr;
        tavro_engine_usb.create(h, &tavro_engine_usb, "", &e);
        return e;
    }();
    if (engine == nullptr) {
        return 0;
    }
    tavro_usb_device_t* dev = nullptr;
    if (tavro_usb_device_create(reinterpret_cast<tavro_usb_engine_t*>(engine),
                                "/dev/bus/usb/001/099", &dev) != 0) {
        return 0;
    }
    fuzz::Pending pending(h, &dev->pending, &dev->counter);
    fuzz::chunks(data, size, [dev](const uint8_t* p, size_t n) {
        on_vek_message_cb(&dev->vek, p, (int)n);
    });
    // Closing ends what is left with -49.
    tavro_device_t* base = &dev->base;
    base->close(&base);
    pending.finish();
    return 0;
}
