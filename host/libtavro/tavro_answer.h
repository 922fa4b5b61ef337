#ifndef TAVRO_ANSWER_H
#define TAVRO_ANSWER_H

/* The bound on what a terminal's answer can make the SDK allocate. A body
 * of 2 MiB can hold half a million empty resource items, each of which the
 * decoder allocates and the tasks turn into a 1064-byte node; so the
 * entries of a body are counted on the wire before it is decoded, and a
 * body with more than TAVRO_ANSWER_MAX_ENTRIES is refused. */

#include <stddef.h>
#include <stdint.h>

#include <protobuf-c/protobuf-c.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tavro_handle_s tavro_handle_t;

/* What the decoder allocates for: every element of a repeated field (each
 * byte of a packed one), every message, string or bytes field, every
 * unknown field. A resource item with its id is two. No terminal lists
 * anywhere near 8192 resources. */
#define TAVRO_ANSWER_MAX_ENTRIES 16384

/* The entries of len bytes of desc's message, counted up to cap + 1 (bytes
 * that cannot be walked end the count; the decoder refuses them). */
size_t tavro_answer_entries(const ProtobufCMessageDescriptor* desc, const uint8_t* data, size_t len,
                            size_t cap);

/* protobuf_c_message_unpack behind the bound: null, with a log line, for a
 * body beyond it. */
ProtobufCMessage* tavro_answer_unpack(tavro_handle_t* ctx, const ProtobufCMessageDescriptor* desc,
                                      ProtobufCAllocator* alloc, size_t len, const uint8_t* data);

#ifdef __cplusplus
}
#endif

#endif
