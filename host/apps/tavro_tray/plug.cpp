// The plug-in's factory, the one entry a host resolves by name.
#include "tavro_interface.h"
#include "tavro_mgr.h"

extern "C" __attribute__((visibility("default"))) int TavroInterfaceCreate(const char*,
                                                                           TavroInterface** out)
{
    if (!out) {
        return -1;
    }
    *out = new TavroMgr(nullptr);
    return 0;
}
