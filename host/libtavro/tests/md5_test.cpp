/*
 * Checks the MD5 functions against outside references and against each other. Published digests
 * cover the one-shot, hex and incremental forms, and a longer message fed in pieces must give the
 * one-shot digest whatever the piece size. The HMAC tests use published vectors and pin how keys
 * longer than a block are treated. The file tests write pseudo-random files into a temporary
 * directory and compare with the system's md5sum, so they need a shell and that program.
 */
#include "md5.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir_test.h"

namespace {

// High half of each byte first, as md5sum prints it: 0xd4 gives "d4".
std::string lower_hex(const uint8_t digest[16])
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 16; i++) {
        s += digits[digest[i] >> 4];
        s += digits[digest[i] & 0x0F];
    }
    return s;
}

// md5_hex and md5_string write capital letters while the listed digests are in small ones; digits
// pass through unchanged.
std::string upper(std::string s)
{
    for (char& c : s) {
        if (c >= 'a' && c <= 'f') {
            c = (char)(c - 'a' + 'A');
        }
    }
    return s;
}

// RFC 1321, appendix A.5.
struct RfcCase {
    const char* text;
    const char* digest;
};

const RfcCase k_rfc_suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

class RfcSuite : public ::testing::TestWithParam<RfcCase> {};

TEST_P(RfcSuite, EveryFormGivesTheListedDigest)
{
    const RfcCase& c = GetParam();
    uint8_t digest[16];
    md5_csum((const uint8_t*)c.text, (int)strlen(c.text), digest);
    EXPECT_EQ(lower_hex(digest), c.digest);

    // 32 digits and the NUL.
    char hex[33];
    md5_hex((const uint8_t*)c.text, strlen(c.text), hex);
    EXPECT_EQ(std::string(hex), upper(c.digest));
    md5_string(c.text, hex);
    EXPECT_EQ(std::string(hex), upper(c.digest));

    // Byte by byte through the buffering of md5_update.
    md5_t ctx;
    md5_init(&ctx);
    // For the empty text the loop does not run, which covers md5_finish directly after md5_init.
    for (size_t i = 0; i < strlen(c.text); i++) {
        md5_update(&ctx, (const uint8_t*)c.text + i, 1);
    }
    md5_finish(&ctx, digest);
    EXPECT_EQ(lower_hex(digest), c.digest);
}

INSTANTIATE_TEST_SUITE_P(Rfc1321, RfcSuite, ::testing::ValuesIn(k_rfc_suite));

TEST(Md5, SelfTestPasses)
{
    EXPECT_EQ(md5_self_test(), 0);
}

// Pieces of every size around the 64-byte block give the one-shot digest.
TEST(Md5, UpdatePiecesMatchOneShot)
{
    std::vector<uint8_t> msg(1000);
    for (size_t i = 0; i < msg.size(); i++) {
        // 131 is odd, so the byte values repeat only after 256 positions (7, 138, 13, ...), and
        // bytes lost, doubled or shifted within a block change the digest.
        msg[i] = (uint8_t)(i * 131 + 7);
    }
    uint8_t whole[16];
    md5_csum(msg.data(), (int)msg.size(), whole);
    // The sizes stop just short of a block, fill it exactly or run over it. Pieces of 64 give
    // fifteen whole blocks and a rest of 40 bytes; 999 leaves one single byte for the second call.
    for (int piece : {1, 3, 55, 56, 63, 64, 65, 127, 999}) {
        md5_t ctx;
        md5_init(&ctx);
        for (size_t off = 0; off < msg.size(); off += piece) {
            int n = (int)std::min(msg.size() - off, (size_t)piece);
            md5_update(&ctx, msg.data() + off, n);
        }
        uint8_t digest[16];
        md5_finish(&ctx, digest);
        EXPECT_EQ(memcmp(digest, whole, 16), 0) << "piece " << piece;
    }
}

// Key and data are strings with a length of their own, so any byte value can stand in them.
struct HmacCase {
    std::string key;
    std::string data;
    const char* digest;
};

class Hmac : public ::testing::TestWithParam<HmacCase> {};

// RFC 2202 cases whose key fits one block.
TEST_P(Hmac, MatchesRfc2202)
{
    const HmacCase& c = GetParam();
    uint8_t digest[16];
    md5_hmac((const uint8_t*)c.key.data(), (int)c.key.size(), (const uint8_t*)c.data.data(),
             (int)c.data.size(), digest);
    EXPECT_EQ(lower_hex(digest), c.digest);
}

// The bytes 0x01 to 0x19 in order.
std::string key_bytes_1_to_25()
{
    std::string k;
    for (int i = 1; i <= 25; i++) {
        k += (char)i;
    }
    return k;
}

INSTANTIATE_TEST_SUITE_P(
    Rfc2202, Hmac,
    ::testing::Values(
        HmacCase{std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
        HmacCase{"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
        HmacCase{std::string(16, '\xaa'), std::string(50, '\xdd'),
                 "56be34521d144c88dbb8c733f0e8b3f6"},
        HmacCase{key_bytes_1_to_25(), std::string(50, '\xcd'),
                 "697eaf0aca3a3aea3a75164746ffaa79"}));

// Pins that a key longer than 64 bytes counts by its first 64 bytes and is not hashed first. The
// published long-key digests of RFC 2202 therefore do not apply here, and the expected value is
// that of the 64-byte key.
TEST(Md5, HmacCutsALongKeyToOneBlock)
{
    std::string key(80, '\xaa');
    const std::string data = "Test Using Larger Than Block-Size Key - Hash Key First";
    uint8_t long_key[16];
    uint8_t cut_key[16];
    md5_hmac((const uint8_t*)key.data(), 80, (const uint8_t*)data.data(), (int)data.size(),
             long_key);
    md5_hmac((const uint8_t*)key.data(), 64, (const uint8_t*)data.data(), (int)data.size(),
             cut_key);
    EXPECT_EQ(lower_hex(long_key), lower_hex(cut_key));
    EXPECT_EQ(lower_hex(cut_key), "cfa7cadd3e5538d2567116f061e0c424");

    uint8_t k65[16];
    uint8_t k64[16];
    std::string key65(65, 'k');
    // Only the byte at index 64 sets the two keys apart, the first one beyond the cut, so both
    // calls must agree.
    key65[64] = 'X';
    md5_hmac((const uint8_t*)key65.data(), 65, (const uint8_t*)"d", 1, k65);
    md5_hmac((const uint8_t*)key65.data(), 64, (const uint8_t*)"d", 1, k64);
    EXPECT_EQ(memcmp(k65, k64, 16), 0);
}

TEST(Md5, Bin2HexNeedsRoomForTheNul)
{
    const uint8_t in[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
    char out[17];
    memset(out, 'Z', sizeof(out));
    // size goes in as the room in out and comes back as the number of digits. Eight bytes need 16
    // digits and a NUL: with 16 the call fails and leaves both out and size as they were, with 17
    // it succeeds and size becomes 16.
    size_t size = 16;
    EXPECT_EQ(md5_bin2hex(in, 8, out, &size), -1);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(out[0], 'Z');
    size = 17;
    EXPECT_EQ(md5_bin2hex(in, 8, out, &size), 0);
    EXPECT_EQ(size, 16u);
    EXPECT_STREQ(out, "0123456789ABCDEF");
}

class Md5Files : public TempDirTest {
protected:
    // Opening with "wb" empties an existing file, so the tests can reuse one name for different
    // contents. A failure is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value.
    std::string write_file(const std::string& name, const std::string& bytes) const
    {
        std::string p = path(name);
        FILE* f = fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
            fclose(f);
        }
        return p;
    }

    // The digest that the system's md5sum prints for the file.
    static std::string md5sum(const std::string& path)
    {
        // The quotes keep spaces in the path together; a path with a single quote in it would
        // break the command.
        std::string cmd = "md5sum '" + path + "'";
        FILE* p = popen(cmd.c_str(), "r");
        char line[256] = {0};
        bool got = p != nullptr && fgets(line, sizeof(line), p) != nullptr;
        if (p != nullptr) {
            pclose(p);
        }
        // The digest is the first 32 characters of the line, before the file name. When the
        // command gave nothing, the empty string matches no digest and the test fails instead of
        // passing unchecked.
        return got ? std::string(line, 32) : std::string();
    }

    // Repeatable pseudo-random bytes: the same size gives the same content, and a shorter content
    // is the beginning of a longer one. The byte is taken from bit 16 up because the low bits of
    // such a generator repeat after a short period.
    static std::string content(size_t size)
    {
        std::string s(size, '\0');
        uint32_t x = 0x12345678;
        for (size_t i = 0; i < size; i++) {
            x = x * 1103515245 + 12345;
            s[i] = (char)(x >> 16);
        }
        return s;
    }
};

TEST_F(Md5Files, WholeFilesMatchMd5sum)
{
    for (size_t size : {0u, 1u, 1023u, 1024u, 1025u, 10u * 1024 * 1024}) {
        std::string p = write_file("f" + std::to_string(size), content(size));
        uint8_t digest[16];
        ASSERT_EQ(md5_file(p.c_str(), digest), 0) << size;
        EXPECT_EQ(lower_hex(digest), md5sum(p)) << size;
    }
}

TEST_F(Md5Files, SlicesMatchMd5sumOfTheSlice)
{
    struct Slice {
        int offset;
        int len;
    };
    for (size_t size : {0u, 1u, 1023u, 1024u, 1025u, 3000u, 10u * 1024 * 1024}) {
        std::string bytes = content(size);
        std::string p = write_file("f", bytes);
        int n = (int)size;
        // Covers slices that end at, before and beyond the end of the file, start at or behind it,
        // or have a zero or negative length.
        const Slice slices[] = {{0, n},          {0, n + 1},     {1, 1023},   {1, 1024},
                                {1000, 1500},    {1000, 5000},   {n - 1, 10}, {n, 10},
                                {n + 5, 10},     {0, 0},         {3, -4},     {0, 2 * 1024 * 1024 + 7}};
        for (const Slice& s : slices) {
            // With an empty file, n - 1 is -1, and a negative offset is an error, which
            // FailuresGiveMinusOne covers.
            if (s.offset < 0) {
                continue;
            }
            // The expected slice is clamped to the file. With size 1023, offset 1000 and length
            // 1500 give 23 bytes; offset n + 5 gives none, and the result must then be the digest
            // of empty input, not a failure.
            size_t from = std::min((size_t)s.offset, size);
            size_t len = s.len > 0 ? std::min((size_t)s.len, size - from) : 0;
            std::string expect = md5sum(write_file("slice", bytes.substr(from, len)));
            uint8_t digest[16];
            ASSERT_EQ(md5_file_seek(p.c_str(), s.offset, s.len, digest), 0)
                << size << " " << s.offset << " " << s.len;
            EXPECT_EQ(lower_hex(digest), expect) << size << " " << s.offset << " " << s.len;
        }
    }
}

TEST_F(Md5Files, FailuresGiveMinusOne)
{
    uint8_t digest[16];
    std::string missing = path("missing");
    EXPECT_EQ(md5_file(missing.c_str(), digest), -1);
    EXPECT_EQ(md5_file_seek(missing.c_str(), 0, 10, digest), -1);
    // A directory opens but cannot be read: no digest of an empty text.
    EXPECT_EQ(md5_file(dir_.c_str(), digest), -1);
    std::string p = write_file("f", "abc");
    // The file exists and can be read, so the negative offset alone causes the failure.
    EXPECT_EQ(md5_file_seek(p.c_str(), -1, 3, digest), -1);
}

} // namespace
