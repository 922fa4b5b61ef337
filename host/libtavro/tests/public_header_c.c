/* A C client of libtavro: the public header compiles as C, the records have
 * the layout the library was built with, and the exported names link
 * unmangled. */

#include <stddef.h>
#include <string.h>

#include "libtavro.h"
/* The support units' declarations compile as C as well. */
#include "md5.h"
#include "mem_pool.h"
#include "rbtree.h"
#include "tavro_share_mem.h"
#include "tavro_utils.h"
#include "uv_event.h"
#include "vek_mem_pool.h"

/* These asserts fix sizes and offsets at compile time, so a changed field breaks the build instead
   of a client. Each slot here spans eight bytes: level at 24 runs to data1 at 32, which ends at
   40. */
_Static_assert(sizeof(tavro_ctx_t) == 40, "tavro_ctx_s size");
_Static_assert(offsetof(tavro_ctx_t, log_dump_cb) == 8, "tavro_ctx_s layout");
_Static_assert(offsetof(tavro_ctx_t, reserved) == 16, "tavro_ctx_s layout");
_Static_assert(offsetof(tavro_ctx_t, level) == 24, "tavro_ctx_s layout");
_Static_assert(offsetof(tavro_ctx_t, data1) == 32, "tavro_ctx_s layout");
_Static_assert(sizeof(tavro_device_ctx_t) == 288, "tavro_device_ctx_s size");
_Static_assert(offsetof(tavro_device_ctx_t, remove_cb) == 256, "tavro_device_ctx_s layout");
_Static_assert(offsetof(tavro_device_ctx_t, data1) == 264, "tavro_device_ctx_s layout");
_Static_assert(offsetof(tavro_device_ctx_t, ctx) == 272, "tavro_device_ctx_s layout");
_Static_assert(offsetof(tavro_device_ctx_t, user_data) == 280, "tavro_device_ctx_s layout");
/* The cancel entry at 184 fills the last eight bytes of 192, so anything appended fails this size
   check. */
_Static_assert(sizeof(tavro_interface_t) == 192, "tavro_interface_s size");
_Static_assert(offsetof(tavro_interface_t, tavro_version) == 32, "tavro_interface_s layout");
_Static_assert(offsetof(tavro_interface_t, tavro_device_request_cancel) == 184,
               "tavro_interface_s layout");

int main(void)
{
    char version[TAVRO_VERSION_SIZE];
    tavro_ctx_t ctx;
    /* Zeroing makes data1 null, which the next calls depend on: setting a level before tavro_init
       must give TAVRO_ERR_NULL. */
    memset(&ctx, 0, sizeof(ctx));
    if (tavro_version(version) != TAVRO_OK || strcmp(version, "1.1.1") != 0) {
        return 1;
    }
    if (tavro_level(&ctx, 3) != TAVRO_ERR_NULL) {
        return 2;
    }
    if (tavro_init(&ctx) != TAVRO_OK || ctx.data1 == NULL) {
        return 3;
    }
    /* Freeing must also clear data1. Each step has its own exit code, 1 to 4. */
    if (tavro_free(&ctx) != TAVRO_OK || ctx.data1 != NULL) {
        return 4;
    }
    return 0;
}
