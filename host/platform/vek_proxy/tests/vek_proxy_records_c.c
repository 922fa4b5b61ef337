/* The shared header compiles as C, its layout checks included. */
#include "vek_proxy.h"

size_t vek_proxy_records_c_size(int which);

size_t vek_proxy_records_c_size(int which)
{
    switch (which) {
    case 0: return sizeof(vek_proxy_interface_t);
    case 1: return sizeof(vek_proxy_ctx_t);
    case 2: return sizeof(vek_worker_t);
    default: return sizeof(vek_proxy_device_info_t);
    }
}
