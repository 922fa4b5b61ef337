#ifndef TAVRO_DEVICE_H
#define TAVRO_DEVICE_H

/* Engine selection: the device calls themselves are public (libtavro.h). */

#include <stdint.h>

#include "tavro_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Creates an engine of the given type (TAVRO_ENGINE_*) for ctx through its
 * descriptor, with the service's socket address (unused by USB). Null when
 * the type is not built in ("unknown key [%x]\n") or creation failed. */
tavro_engine_t* tavro_engine_get(tavro_handle_t* ctx, uint8_t type, const char* address);

#ifdef __cplusplus
}
#endif

#endif
