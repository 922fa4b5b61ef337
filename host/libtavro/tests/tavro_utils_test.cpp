/*
 * Checks helpers that split text, convert to and from hexadecimal, swap byte order and read or
 * write whole files. Tables drive the splitting and hex tests. Several helpers take a length that
 * is the capacity on entry and the result on return, so those tables hold both values. Output
 * buffers are filled with a marker first, to show which places were left alone. The file tests
 * work in a fresh folder per test and also use /dev/full and /proc, so they need Linux.
 */
#include "tavro_utils.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir_test.h"

namespace {

struct SplitCase {
    const char* text;
    const char* sep;
    // Goes in through the same variable that count comes out of: "a,b,c" with room for 2 stores
    // "a" and "b" but still reports 3.
    int capacity;
    std::vector<std::string> stored;
    int count;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, StoresPiecesAndCountsAll)
{
    const SplitCase& c = GetParam();
    std::string text = c.text != nullptr ? c.text : "";
    // The split function takes a char*, so it gets a writable copy with its own NUL, which lives
    // until the pieces are compared.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    std::vector<char*> out(8, nullptr);
    int count = c.capacity;
    tavro_split(c.text != nullptr ? buf.data() : nullptr, c.sep, out.data(), &count);
    EXPECT_EQ(count, c.count);
    for (size_t i = 0; i < c.stored.size(); i++) {
        ASSERT_NE(out[i], nullptr) << "piece " << i;
        EXPECT_EQ(std::string(out[i]), c.stored[i]) << "piece " << i;
    }
    // Reads the slot after the last expected piece, so a case may expect at most 7 pieces.
    EXPECT_EQ(out[c.stored.size()], nullptr) << "stored past the capacity";
}

// A null and an empty separator both mean a blank. Neighbouring separators and one at the end give
// an empty piece, while empty or null text gives none at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTest,
    ::testing::Values(
        SplitCase{"a b  c", nullptr, 8, {"a", "b", "", "c"}, 4},
        SplitCase{"a b  c", "", 8, {"a", "b", "", "c"}, 4},
        SplitCase{"a,b,c", ",", 2, {"a", "b"}, 3},
        SplitCase{"a,b,", ",", 8, {"a", "b", ""}, 3},
        SplitCase{"abc", ",", 8, {"abc"}, 1},
        SplitCase{"x--y--z", "--", 8, {"x", "y", "z"}, 3},
        SplitCase{"", ",", 8, {}, 0},
        SplitCase{nullptr, ",", 8, {}, 0},
        // 15 characters is the longest separator; 16 is refused.
        SplitCase{"a123456789abcdefb", "123456789abcdef", 8, {"a", "b"}, 2},
        SplitCase{"a123456789abcdefgb", "123456789abcdefg", 8, {}, 0}));

struct HexStrCase {
    std::vector<uint8_t> in;
    // Must include room for the NUL: two bytes make four digits and need 5, so 4 is refused. The
    // length that comes back leaves the NUL out.
    size_t out_len;
    int ret;
    const char* text;
    size_t len_after;
};

class HexStrTest : public ::testing::TestWithParam<HexStrCase> {};

TEST_P(HexStrTest, WritesUppercaseDigits)
{
    const HexStrCase& c = GetParam();
    char out[16];
    memset(out, 'Z', sizeof(out));
    size_t len = c.out_len;
    EXPECT_EQ(tavro_hex_str(out, &len, c.in.data(), (int)c.in.size()), c.ret);
    EXPECT_EQ(len, c.len_after);
    // Without input the buffer is not looked at, because the empty case offers 0 bytes, not even
    // room for a NUL.
    if (c.ret == 0 && !c.in.empty()) {
        EXPECT_STREQ(out, c.text);
    }
    if (c.ret != 0) {
        EXPECT_EQ(out[0], 'Z') << "wrote into a buffer that is too small";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HexStrTest,
    ::testing::Values(HexStrCase{{0x0A, 0xFF}, 5, 0, "0AFF", 4},
                      HexStrCase{{0x0A, 0xFF}, 4, -1, "", 4},
                      HexStrCase{{0x00, 0x9C, 0x5b}, 16, 0, "009C5B", 6},
                      HexStrCase{{}, 0, 0, "", 0}));

struct StrHexCase {
    const char* hex;
    int out_size;
    int ret;
    std::vector<uint8_t> out; // expected bytes; 0xEE marks an untouched byte
};

class StrHexTest : public ::testing::TestWithParam<StrHexCase> {};

TEST_P(StrHexTest, ParsesPairsOfDigits)
{
    const StrHexCase& c = GetParam();
    uint8_t out[8];
    memset(out, 0xEE, sizeof(out));
    int size = c.out_size;
    EXPECT_EQ(tavro_str_hex(out, &size, c.hex, (int)strlen(c.hex)), c.ret);
    for (size_t i = 0; i < c.out.size(); i++) {
        EXPECT_EQ(out[i], c.out[i]) << "byte " << i;
    }
    if (c.ret >= 0) {
        EXPECT_EQ(size, c.ret);
    }
}

// A last single digit is dropped, so "0af" gives one byte. A pair that starts with a non-digit is
// counted but not written: "-1+f 5" returns 3 with all bytes untouched. A pair whose second
// character is bad keeps its first digit, so "f " becomes 0x0F.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrHexTest,
    ::testing::Values(StrHexCase{"0aff", 8, 2, {0x0A, 0xFF}},
                      StrHexCase{"0af", 8, 1, {0x0A, 0xEE}},
                      StrHexCase{"ABcd", 8, 2, {0xAB, 0xCD}},
                      StrHexCase{"0aff", 1, -1, {0xEE}},
                      // Signs, blanks and a "0x" prefix are not digits.
                      StrHexCase{"-1+f 5", 8, 3, {0xEE, 0xEE, 0xEE}},
                      StrHexCase{"0x12", 8, 2, {0x00, 0x12}},
                      StrHexCase{"f g0", 8, 2, {0x0F, 0xEE}},
                      StrHexCase{"", 0, 0, {0xEE}}));

// Both directions are the same reversal, so applying one after the other gives the value back.
TEST(ByteOrder, ReversesTheEightBytes)
{
    EXPECT_EQ(tavro_ntohll(0x0102030405060708ULL), 0x0807060504030201ULL);
    EXPECT_EQ(tavro_htonll(0x0102030405060708ULL), 0x0807060504030201ULL);
    EXPECT_EQ(tavro_ntohll(tavro_htonll(0xDEADBEEF00C0FFEEULL)), 0xDEADBEEF00C0FFEEULL);
}

class FileTest : public TempDirTest {
protected:
    // The count includes "." and ".." and the descriptor opendir itself uses. These are the same
    // in each call, so only differences between two counts mean anything.
    static int open_fds()
    {
        int n = 0;
        DIR* d = opendir("/proc/self/fd");
        while (readdir(d) != nullptr) {
            n++;
        }
        closedir(d);
        return n;
    }
};

TEST_F(FileTest, WriteThenReadAndMeasure)
{
    const char data[] = "0123456789";
    std::string p = path("ten");
    ASSERT_EQ(tavro_file_write(p.c_str(), data, 10), 0);

    uint64_t size = 0;
    EXPECT_EQ(tavro_file_get_size(p.c_str(), &size), 0);
    EXPECT_EQ(size, 10u);

    char buf[100];
    uint64_t len = sizeof(buf);
    EXPECT_EQ(tavro_file_read(p.c_str(), buf, &len), 0);
    EXPECT_EQ(len, 10u);
    EXPECT_EQ(memcmp(buf, data, 10), 0);

    // A buffer smaller than the file is no error: the first 4 of the 10 bytes are read and
    // reported.
    len = 4;
    EXPECT_EQ(tavro_file_read(p.c_str(), buf, &len), 0);
    EXPECT_EQ(len, 4u);

    ASSERT_EQ(tavro_file_write(p.c_str(), data, 0), 0);
    EXPECT_EQ(tavro_file_get_size(p.c_str(), &size), 0);
    EXPECT_EQ(size, 0u) << "write must truncate";
}

TEST_F(FileTest, FailuresAreReported)
{
    std::string missing = path("missing");
    uint64_t size = 7;
    char buf[8];
    uint64_t len = sizeof(buf);
    EXPECT_EQ(tavro_file_get_size(missing.c_str(), &size), -1);
    // A file that cannot be opened gives -65535, one that opens but cannot be read gives -1.
    EXPECT_EQ(tavro_file_read(missing.c_str(), buf, &len), -65535);
    EXPECT_EQ(tavro_file_write(path("no/such/dir").c_str(), "x", 1), -1);
    // A directory opens for reading but cannot be read.
    len = sizeof(buf);
    EXPECT_EQ(tavro_file_read(dir_.c_str(), buf, &len), -1);
    // /dev/full takes the open and refuses the bytes: a short write.
    EXPECT_EQ(tavro_file_write("/dev/full", "x", 1), -1);
    // A single byte may sit in a buffer and fail only when it is flushed; 65536 bytes also cover a
    // failure in the middle of writing.
    std::vector<char> big(1 << 16, 'x');
    EXPECT_EQ(tavro_file_write("/dev/full", big.data(), big.size()), -1);
}

TEST_F(FileTest, GetSizeClosesItsFile)
{
    std::string p = path("f");
    ASSERT_EQ(tavro_file_write(p.c_str(), "abc", 3), 0);
    int before = open_fds();
    // One descriptor lost per call would raise the count by 50.
    for (int i = 0; i < 50; i++) {
        uint64_t size = 0;
        ASSERT_EQ(tavro_file_get_size(p.c_str(), &size), 0);
        ASSERT_EQ(size, 3u);
    }
    EXPECT_EQ(open_fds(), before);
}

} // namespace
