#ifndef TAVRO_MD5_H
#define TAVRO_MD5_H

/* MD5 digests (RFC 1321) of buffers and files, a keyed variant and hex
 * output. */

#include <stddef.h>
#include <stdint.h>

#include "tavro_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct md5_s {
    uint32_t total[2];  /* bytes absorbed: low and high word */
    uint32_t state[4];  /* the digest words A, B, C, D */
    uint8_t buffer[64]; /* input block being filled */
    uint8_t ipad[64];   /* inner key pad of md5_hmac */
    uint8_t opad[64];   /* outer key pad of md5_hmac */
} md5_t;

TAVRO_EXPORT void md5_init(md5_t* ctx);
/* Absorbs len bytes; nothing for len <= 0. */
TAVRO_EXPORT void md5_update(md5_t* ctx, const uint8_t* data, int len);
/* Pads, appends the length and writes the 16 digest bytes. */
TAVRO_EXPORT void md5_finish(md5_t* ctx, uint8_t out[16]);
/* The block transform. */
TAVRO_EXPORT void md5_process(md5_t* ctx, const uint8_t block[64]);

TAVRO_EXPORT void md5_csum(const uint8_t* data, int len, uint8_t out[16]);
/* Digest of the whole file; 0, or -1 when it cannot be opened or read. */
TAVRO_EXPORT int md5_file(const char* path, uint8_t out[16]);
/* Digest of len bytes of the file from offset (fewer when the file ends
 * first, none when len <= 0); 0, or -1 when it cannot be opened, positioned
 * or read. */
TAVRO_EXPORT int md5_file_seek(const char* path, int offset, int len, uint8_t out[16]);
/* HMAC-MD5 (RFC 2104) except that a key longer than 64 bytes is cut to its
 * first 64 bytes instead of being digested. */
TAVRO_EXPORT void md5_hmac(const uint8_t* key, int keylen, const uint8_t* data, int len,
                           uint8_t out[16]);

/* Digest of the buffer as 32 uppercase hexadecimal digits and a NUL. */
TAVRO_EXPORT void md5_hex(const uint8_t* data, size_t len, char out[33]);
/* md5_hex of the string without its NUL. */
TAVRO_EXPORT void md5_string(const char* s, char out[33]);
/* 2n uppercase hexadecimal digits and a NUL; *out_size holds the size of out
 * on entry and 2n on return; -1 when it is below 2n + 1. */
TAVRO_EXPORT int md5_bin2hex(const uint8_t* in, size_t n, char* out, size_t* out_size);
/* Checks the digest against RFC 1321's test suite; 0 when every case
 * matches, -1 otherwise. */
TAVRO_EXPORT int md5_self_test(void);

#ifdef __cplusplus
}
#endif

#endif
