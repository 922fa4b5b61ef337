#ifndef TAVRO_ENGINE_DIRECT_H
#define TAVRO_ENGINE_DIRECT_H

/* The direct engine: a client of a local socket behind which one terminal
 * is served, named by a published shared-memory record of type 1. It speaks
 * the proxy engine's socket frame without control requests and remote ids,
 * offers one device ("direct@") while it is connected, retries a failed
 * connection every second and stays down once a connection was lost. */

#include "tavro_engine.h"
#include "tavro_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The longest that create waits for the first connection attempt, in ms. */
#define TAVRO_DIRECT_CREATE_WAIT_MS 1000

TAVRO_EXPORT extern const tavro_engine_desc_t tavro_engine_direct;

/* The engine's create (tavro_engine_direct.create): starts the engine and
 * returns once its first connection attempt has ended, or after
 * TAVRO_DIRECT_CREATE_WAIT_MS, so that an enumeration right after it sees
 * the outcome. 0; -55 without a context, -56 without memory. */
int tavro_direct_create(tavro_handle_t* ctx, const tavro_engine_desc_t* desc,
                        const char* address, tavro_engine_t** out);

#ifdef __cplusplus
}
#endif

#endif
