#ifndef TAVRO_UTILS_H
#define TAVRO_UTILS_H

/* Whole-file size, read and write, an in-place string splitter, conversions
 * between bytes and hexadecimal text, and 64-bit byte-order conversions. */

#include <stddef.h>
#include <stdint.h>

#include "tavro_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Longest separator tavro_split accepts. */
#define TAVRO_SPLIT_SEP_MAX 15

/* Stores the file's size in *size; 0, or -1 when it cannot be opened or
 * measured. */
TAVRO_EXPORT int tavro_file_get_size(const char* path, uint64_t* size);
/* Reads up to *len bytes into buf and sets *len to the number read; 0,
 * -65535 when the file cannot be opened, -1 on a read error. */
TAVRO_EXPORT int tavro_file_read(const char* path, void* buf, uint64_t* len);
/* Creates or truncates the file and writes len bytes; 0, or -1 when it
 * cannot be opened or not every byte reached it. */
TAVRO_EXPORT int tavro_file_write(const char* path, const void* data, size_t len);

/* Splits str in place at every occurrence of sep (a single blank when sep is
 * null or empty; at most TAVRO_SPLIT_SEP_MAX characters). *count holds the
 * capacity of out on entry and the number of pieces found on return, which
 * may exceed the capacity; only the first pieces that fit are stored. A
 * null or empty str, or a separator that is too long, gives 0 pieces. */
TAVRO_EXPORT void tavro_split(char* str, const char* sep, char** out, int* count);

/* Writes n bytes as 2n uppercase hexadecimal digits and a NUL. *out_len holds
 * the size of out on entry and 2n on return; -1 when out is too small. */
TAVRO_EXPORT int tavro_hex_str(char* out, size_t* out_len, const uint8_t* in, int n);
/* Reads hex_len / 2 pairs of hexadecimal digits (either case) into bytes; a
 * pair whose first character is no digit leaves its byte unchanged, a pair
 * whose second one is no digit gives the value of the first alone.
 * *out_size holds the size of out on entry and the pair count on return;
 * returns the pair count, or -1 when out is too small. */
TAVRO_EXPORT int tavro_str_hex(uint8_t* out, int* out_size, const char* hex, int hex_len);

/* Big-endian to host order and back. */
TAVRO_EXPORT uint64_t tavro_ntohll(uint64_t v);
TAVRO_EXPORT uint64_t tavro_htonll(uint64_t v);

#ifdef __cplusplus
}
#endif

#endif
