/*
 * Stateless helpers for files, strings, hexadecimal text and byte order, each usable on its own.
 * Several take an in-out length: the caller passes a capacity and gets back the amount produced,
 * so the variable must be set again before every call. The splitter returns pointers into its
 * input, while the hexadecimal converters write to buffers the caller owns. No memory is allocated
 * for the caller.
 */
#include "tavro_utils.h"

#include <endian.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

int tavro_file_get_size(const char* path, uint64_t* size)
{
    if (path == nullptr || size == nullptr) {
        return -1;
    }
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        perror("Error opening file");
        return -1;
    }
    int ret = -1;
    // *size is written only when both the seek and the tell succeed; on failure it keeps its old
    // value.
    if (fseeko(f, 0, SEEK_END) == 0) {
        off_t end = ftello(f);
        if (end >= 0) {
            *size = (uint64_t)end;
            ret = 0;
        }
    }
    fclose(f);
    return ret;
}

int tavro_file_read(const char* path, void* buf, uint64_t* len)
{
    if (path == nullptr || len == nullptr || (buf == nullptr && *len > 0)) {
        return -1;
    }
    FILE* f = fopen(path, "rb");
    if (f == nullptr) {
        // *len is left untouched here, whereas a read error further down still stores the number
        // of bytes read.
        return -65535;
    }
    size_t got = fread(buf, 1, (size_t)*len, f);
    // A directory opens fine and fails only here; an error must not pass
    // for a short file.
    int ret = ferror(f) ? -1 : 0;
    fclose(f);
    *len = got;
    return ret;
}

int tavro_file_write(const char* path, const void* data, size_t len)
{
    if (path == nullptr || (data == nullptr && len > 0)) {
        return -1;
    }
    FILE* f = fopen(path, "wb");
    if (f == nullptr) {
        return -1;
    }
    size_t put = len > 0 ? fwrite(data, 1, len, f) : 0;
    // fclose flushes the buffered tail: a full disk may only show there.
    int closed = fclose(f);
    return (put == len && closed == 0) ? 0 : -1;
}

// The pieces point into str, which must therefore be writable and outlive them. With "a,,b",
// separator "," and capacity 2, out receives "a" and "" and *count becomes 3; the last piece is
// counted but not stored.
void tavro_split(char* str, const char* sep, char** out, int* count)
{
    if (count == nullptr) {
        return;
    }
    int capacity = out != nullptr ? *count : 0;
    *count = 0;
    if (str == nullptr || *str == '\0') {
        return;
    }
    if (sep == nullptr || *sep == '\0') {
        sep = " ";
    }
    size_t sep_len = strnlen(sep, TAVRO_SPLIT_SEP_MAX + 1);
    if (sep_len > TAVRO_SPLIT_SEP_MAX) {
        return;
    }

    int found = 0;
    char* piece = str;
    for (char* hit = strstr(piece, sep); hit != nullptr; hit = strstr(piece, sep)) {
        // Clearing the whole separator also terminates the piece before it.
        memset(hit, 0, sep_len);
        if (found < capacity) {
            out[found] = piece;
        }
        found++;
        piece = hit + sep_len;
    }
    if (found < capacity) {
        out[found] = piece;
    }
    *count = found + 1;
}

int tavro_hex_str(char* out, size_t* out_len, const uint8_t* in, int n)
{
    static const char digits[] = "0123456789ABCDEF";
    if (out_len == nullptr) {
        return -1;
    }
    if (n <= 0) {
        *out_len = 0;
        return 0;
    }
    // Three bytes need 7 characters with the NUL, though 6 are reported. Computing in size_t keeps
    // a large n from overflowing int.
    size_t need = 2 * (size_t)n + 1;
    if (out == nullptr || in == nullptr || *out_len < need) {
        printf("qv_hex_str *len -->>%zd  nLen-->>%d\n", (ssize_t)*out_len, n);
        return -1;
    }
    for (int i = 0; i < n; i++) {
        out[2 * i] = digits[in[i] >> 4];
        out[2 * i + 1] = digits[in[i] & 0x0F];
    }
    out[2 * (size_t)n] = '\0';
    *out_len = 2 * (size_t)n;
    return 0;
}

// Value of one hexadecimal digit, or -1.
static int hex_nibble(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

int tavro_str_hex(uint8_t* out, int* out_size, const char* hex, int hex_len)
{
    if (out_size == nullptr) {
        return -1;
    }
    // A trailing odd digit is ignored: hex_len 5 gives 2 bytes. A negative length counts as 0.
    int half = hex_len > 0 ? hex_len / 2 : 0;
    if (*out_size < half || (half > 0 && (out == nullptr || hex == nullptr))) {
        printf("qv_str_hex size---%d len -->>%d\n", *out_size, hex_len);
        return -1;
    }
    for (int i = 0; i < half; i++) {
        int hi = hex_nibble(hex[2 * i]);
        // The skipped byte keeps its old value, so a caller who may pass bad digits should
        // initialise out first.
        if (hi < 0) {
            continue;
        }
        int lo = hex_nibble(hex[2 * i + 1]);
        // "4A" gives 0x4A, while "4G" gives 0x04.
        out[i] = (uint8_t)(lo < 0 ? hi : (hi << 4) | lo);
    }
    *out_size = half;
    return half;
}

uint64_t tavro_ntohll(uint64_t v)
{
    return be64toh(v);
}

uint64_t tavro_htonll(uint64_t v)
{
    return htobe64(v);
}
