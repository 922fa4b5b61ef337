#ifndef TAVRO_RESOURCE_H
#define TAVRO_RESOURCE_H

/* Resource identifiers and the per-device resource cache.
 *
 * Every answer of the terminal may carry the list of resources it holds.
 * Each open device keeps a private copy of the last list (the resource and
 * resource_lock fields of tavro_device_t); the task builders take their
 * resource_key from it and replace a byte field of kind
 * TAVRO_RESOURCE_DATA_FILE by its resource id when the terminal holds that
 * file already. Every engine points its device's reset, key and exists
 * slots at the functions below. */

#include <stddef.h>
#include <stdint.h>

#include "libtavro.h"
#include "tavro_engine.h"
#include "wym.response.pb-c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Length of a resource id derived from content: the first 8 bytes of its
 * MD5 digest as uppercase hexadecimal digits. */
#define TAVRO_RESOURCE_ID_LEN 16

/* Called by an engine when it opens a device: the cache is empty. 0, or the
 * mutex's error. */
int tavro_resource_cache_init(tavro_device_t* device);
/* Called by an engine when it frees a device: releases the copy and the
 * mutex. */
void tavro_resource_cache_free(tavro_device_t* device);

/* The reset slot: stores a copy of res as the device's list. A null res
 * keeps the previous list; an undecodable copy leaves the cache empty.
 * 0; -55 without a device, -56 without memory. */
int tavro_resource_reset(tavro_device_t* device, const Wym__Response__DeviceResource* res);
/* The key slot: a copy in pool of the list's resource_key, or null. */
char* tavro_resource_key(tavro_device_t* device, tavro_mem_pool_t* pool);
/* The exists slot: 0 when the list holds resource_id under resource_type,
 * -37 when not, -55 for a null or empty id or a null device. */
int tavro_resource_exists(tavro_device_t* device, int resource_type, const char* resource_id);

/* The identifier rule for one byte field of a request: kind is the field's
 * TAVRO_RESOURCE_DATA_TYPE, data and len its bytes. On 0 the field goes out
 * as (*out_len, *out_data) with *kind: the bytes themselves, or, for a file
 * that the device's list holds under resource_type, its 16-digit id in pool
 * with *kind set to TAVRO_RESOURCE_DATA_ID. -55 for null data or a length
 * of 0 or below, -56 when the id cannot be allocated, -255 for an unknown
 * kind. */
int on_tavro_resouce_reset(tavro_mem_pool_t* pool, tavro_device_t* device, int* kind,
                           int resource_type, const uint8_t* data, int len, size_t* out_len,
                           const uint8_t** out_data);

#ifdef __cplusplus
}
#endif

#endif
