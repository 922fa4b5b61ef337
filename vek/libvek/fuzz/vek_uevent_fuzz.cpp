// Fuzzes the kernel hotplug message parser and the terminal filter.
#include "vek_internal.h"

#include <cstdlib>
#include <cstring>

// Passes one input through the parser and then the filter, and aborts when a parsed entry points
// outside the event's buffer or an accepted path has no terminator.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static uevent_t ev;
    // The event is static, so entries of the previous input would otherwise remain.
    memset(&ev, 0, sizeof ev);
    size_t len = size < VEK_UEVENT_BUFFER - 1 ? size : VEK_UEVENT_BUFFER - 1;
    xlog_t log{};
    if (vek_uevent_parse(&ev, reinterpret_cast<const char*>(data), len, &log) != 0) {
        return 0;
    }
    for (const char* e : ev.envp) {
        if (!e) {
            break;
        }
        if (e < ev.buffer || e >= ev.buffer + sizeof ev.buffer) {
            abort();
        }
    }
    char path[256];
    if (vek_uevent_filter(&ev, 0x1209, 0x7a01, path) != VEK_UEVENT_IGNORE &&
        strnlen(path, sizeof path) == sizeof path) {
        abort();
    }
    return 0;
}
