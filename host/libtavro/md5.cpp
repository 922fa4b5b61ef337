/*
 * Computes MD5 incrementally: md5_init sets the start state, md5_update absorbs bytes and
 * md5_finish pads and writes the result. Full 64-byte blocks go through md5_process, and a
 * remainder waits in the context's buffer until later input completes it. The file, buffer, keyed
 * and hex functions run these calls in that order on a context of their own. A finished context
 * must pass through md5_init again before it takes another message.
 */
#include "md5.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

namespace {

// Per-step additive constants: floor(|sin(i + 1)| * 2^32).
const uint32_t k_sine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee,
    0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be,
    0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa,
    0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c,
    0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05,
    0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039,
    0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1,
    0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Left rotations: four per round.
const uint8_t k_shift[4][4] = {
    {7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

const char k_upper_hex[] = "0123456789ABCDEF";

// File reads go in pieces of this size.
constexpr size_t k_file_piece = 1024;

// n must stay within 1 to 31, because a shift by 32 is undefined; the values in k_shift run from 4
// to 23.
uint32_t rotl(uint32_t x, unsigned n)
{
    return (x << n) | (x >> (32 - n));
}

// Writes the low byte first whatever the host's byte order: 0x67452301 becomes 01 23 45 67.
void put_le32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Digests len bytes of f from its current position (all of it for
// len < 0); 0, or -1 on a read error.
int digest_stream(FILE* f, long long len, uint8_t out[16])
{
    md5_t ctx;
    md5_init(&ctx);
    uint8_t piece[k_file_piece];
    // A negative len never reaches 0, so only the end of the file or an error stops the loop. A
    // positive len counts down: 1500 takes reads of 1024 and 476 bytes.
    while (len != 0) {
        size_t want = k_file_piece;
        if (len > 0 && (unsigned long long)len < want) {
            want = (size_t)len;
        }
        size_t got = fread(piece, 1, want, f);
        if (got == 0) {
            break;
        }
        md5_update(&ctx, piece, (int)got);
        if (len > 0) {
            len -= (long long)got;
        }
    }
    // fread returns 0 both at the end of the file and on failure; only the latter may discard the
    // digest.
    if (ferror(f)) {
        return -1;
    }
    md5_finish(&ctx, out);
    return 0;
}

} // namespace

void md5_init(md5_t* ctx)
{
    ctx->total[0] = 0;
    ctx->total[1] = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void md5_process(md5_t* ctx, const uint8_t block[64])
{
    uint32_t x[16];
    for (int i = 0; i < 16; i++) {
        // The casts come before the shifts because a byte promotes to int, where a shift by 24
        // could reach the sign bit. Assembling bytes also frees block from any alignment need.
        x[i] = (uint32_t)block[4 * i] | (uint32_t)block[4 * i + 1] << 8 |
               (uint32_t)block[4 * i + 2] << 16 | (uint32_t)block[4 * i + 3] << 24;
    }
    uint32_t a = ctx->state[0];
    uint32_t b = ctx->state[1];
    uint32_t c = ctx->state[2];
    uint32_t d = ctx->state[3];
    for (int i = 0; i < 64; i++) {
        int round = i / 16;
        uint32_t f;
        int g;
        // The round selects the mixing function and the order in which message words are used.
        // Step 17 is in round 1, takes word (5 * 17 + 1) % 16 = 6 and rotates by k_shift[1][1] =
        // 9.
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            g = i;
            break;
        case 1:
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
            break;
        }
        uint32_t next = b + rotl(a + f + k_sine[i] + x[g], k_shift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // Adding to the old state, not replacing it, chains this block to those before it.
    ctx->state[0] += a;
    ctx->state[1] += b;
    ctx->state[2] += c;
    ctx->state[3] += d;
}

void md5_update(md5_t* ctx, const uint8_t* data, int len)
{
    if (len <= 0) {
        return;
    }
    // The buffer's fill level is not stored: it is the byte count modulo 64, for which the low
    // word suffices.
    size_t fill = ctx->total[0] & 0x3F;
    size_t left = (size_t)len;
    ctx->total[0] += (uint32_t)len;
    // A sum smaller than what was added has wrapped: 0xFFFFFFF0 + 0x20 gives 0x10, so the high
    // word takes a carry.
    if (ctx->total[0] < (uint32_t)len) {
        ctx->total[1]++;
    }
    // With 60 bytes buffered and 70 arriving, 4 complete the buffer, 64 are processed straight
    // from data and 2 are kept. Input too short to complete the buffer is appended at fill below.
    if (fill > 0 && left >= 64 - fill) {
        memcpy(ctx->buffer + fill, data, 64 - fill);
        md5_process(ctx, ctx->buffer);
        data += 64 - fill;
        left -= 64 - fill;
        fill = 0;
    }
    while (left >= 64) {
        md5_process(ctx, data);
        data += 64;
        left -= 64;
    }
    if (left > 0) {
        memcpy(ctx->buffer + fill, data, left);
    }
}

void md5_finish(md5_t* ctx, uint8_t out[16])
{
    // The message length in bits, taken before the padding is absorbed.
    uint8_t length[8];
    put_le32(length, ctx->total[0] << 3);
    // The shift from bytes to bits pushes three bits out of the low word; they move into the high
    // word here.
    put_le32(length + 4, (ctx->total[1] << 3) | (ctx->total[0] >> 29));

    static const uint8_t padding[64] = {0x80};
    size_t fill = ctx->total[0] & 0x3F;
    // Padding must leave 8 bytes of a block for the length. With 3 bytes buffered it is 53; with
    // 56 there is no room left, so it is 64 and spills into another block. It is never 0, so the
    // 0x80 marker is always absorbed.
    size_t pad = fill < 56 ? 56 - fill : 120 - fill;
    md5_update(ctx, padding, (int)pad);
    md5_update(ctx, length, 8);

    for (int i = 0; i < 4; i++) {
        put_le32(out + 4 * i, ctx->state[i]);
    }
}

void md5_csum(const uint8_t* data, int len, uint8_t out[16])
{
    md5_t ctx;
    md5_init(&ctx);
    md5_update(&ctx, data, len);
    md5_finish(&ctx, out);
}

int md5_file(const char* path, uint8_t out[16])
{
    FILE* f = path != nullptr ? fopen(path, "rb") : nullptr;
    if (f == nullptr) {
        return -1;
    }
    int ret = digest_stream(f, -1, out);
    fclose(f);
    return ret;
}

int md5_file_seek(const char* path, int offset, int len, uint8_t out[16])
{
    FILE* f = path != nullptr ? fopen(path, "rb") : nullptr;
    if (f == nullptr) {
        return -1;
    }
    int ret = -1;
    if (fseek(f, offset, SEEK_SET) == 0) {
        // A negative len would make digest_stream read to the end, so it is turned into 0 here.
        ret = digest_stream(f, len > 0 ? len : 0, out);
    }
    fclose(f);
    return ret;
}

void md5_hmac(const uint8_t* key, int keylen, const uint8_t* data, int len, uint8_t out[16])
{
    md5_t ctx;
    if (keylen < 0) {
        keylen = 0;
    }
    if (keylen > 64) {
        keylen = 64;
    }
    // Bytes past the key keep the plain pad value, which equals a key filled up with zeros. The
    // pads survive both passes because md5_init, md5_update and md5_finish leave them alone.
    memset(ctx.ipad, 0x36, sizeof(ctx.ipad));
    memset(ctx.opad, 0x5C, sizeof(ctx.opad));
    for (int i = 0; i < keylen; i++) {
        ctx.ipad[i] ^= key[i];
        ctx.opad[i] ^= key[i];
    }

    uint8_t inner[16];
    md5_init(&ctx);
    md5_update(&ctx, ctx.ipad, 64);
    md5_update(&ctx, data, len);
    md5_finish(&ctx, inner);

    md5_init(&ctx);
    md5_update(&ctx, ctx.opad, 64);
    md5_update(&ctx, inner, 16);
    md5_finish(&ctx, out);
}

int md5_bin2hex(const uint8_t* in, size_t n, char* out, size_t* out_size)
{
    // The bound on n comes first so that 2 * n + 1 cannot overflow in the size comparison. On
    // failure neither out nor *out_size is written.
    if (out_size == nullptr || out == nullptr || n > (SIZE_MAX - 1) / 2 ||
        *out_size < 2 * n + 1) {
        return -1;
    }
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = k_upper_hex[in[i] >> 4];
        out[2 * i + 1] = k_upper_hex[in[i] & 0x0F];
    }
    out[2 * n] = '\0';
    *out_size = 2 * n;
    return 0;
}

void md5_hex(const uint8_t* data, size_t len, char out[33])
{
    md5_t ctx;
    md5_init(&ctx);
    while (len > 0) {
        // md5_update takes an int length, so longer buffers are fed in pieces of at most INT_MAX
        // bytes.
        int piece = len > (size_t)INT_MAX ? INT_MAX : (int)len;
        md5_update(&ctx, data, piece);
        data += piece;
        len -= (size_t)piece;
    }
    uint8_t digest[16];
    md5_finish(&ctx, digest);
    size_t size = 33;
    md5_bin2hex(digest, sizeof(digest), out, &size);
}

void md5_string(const char* s, char out[33])
{
    md5_hex((const uint8_t*)s, strlen(s), out);
}

int md5_self_test(void)
{
    // The 62-byte text needs padding that spills into a second block, and the 80-byte one has a
    // full block processed without buffering.
    static const struct {
        const char* text;
        const char* digest;
    } suite[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"1234567890123456789012345678901234567890"
         "1234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& c : suite) {
        char hex[33];
        md5_string(c.text, hex);
        if (strcmp(hex, c.digest) != 0) {
            return -1;
        }
    }
    return 0;
}
