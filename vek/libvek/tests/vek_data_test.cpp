// Data buffers (pool slots and heap blocks) and log forwarding.
#include "vek_test_support.h"

#include <gtest/gtest.h>

#include <cstring>

// Checks where data buffers come from and how large they are, then how log lines and dumps reach
// the callbacks. Each buffer test has a PoolHandle of its own, so slots are handed out from a
// fresh pool, and buffers go back to that same pool through on_data_destroy. The log tests fill an
// xlog_t by hand and let its ctx point at a Seen record, which the callbacks update before the log
// call returns.
struct SizeCase {
    int size;
    // Expected max_len, counting the reserved bytes in front of the payload.
    uint32_t area;
    bool heap;
};

class BufferSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(BufferSize, AreaAndOrigin)
{
    vek_test::PoolHandle pool;
    const SizeCase& c = GetParam();
    vek_data_t* d = on_data_create(pool.get(), c.size);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->parent->max_len, c.area);
    EXPECT_EQ((d->parent->flags & VEK_DATA_HEAP) != 0, c.heap);
    EXPECT_EQ(d->len, (uint32_t)c.size);
    // The gap in front of buf lets a frame header be written later without moving the payload.
    EXPECT_EQ(d->buf, d->parent->buffer + VEK_DATA_RESERVED);
    EXPECT_EQ(d->parent->ref.load(), 1);
    for (int i = 0; i < c.size; ++i) {
        ASSERT_EQ(d->buf[i], 0) << "payload zeroed";
    }
    on_data_destroy(pool.get(), d);
}

// Area is size plus 4, rounded up to 16, and at least 144. So 140 just fits a slot, while 141
// gives 145, rounds to 160 and goes to the heap; 4095 gives 4099 and then 4112.
INSTANTIATE_TEST_SUITE_P(Sizes, BufferSize,
                         ::testing::Values(SizeCase{1, 144, false}, SizeCase{140, 144, false},
                                           SizeCase{141, 160, true}, SizeCase{4095, 4112, true},
                                           SizeCase{8192, 8208, true},
                                           SizeCase{0xFFFFFF, 0x1000010, true}));

TEST(BufferPool, EmptyOrOversizedRequestGetsNothing)
{
    vek_test::PoolHandle pool;
    EXPECT_EQ(on_data_create(pool.get(), 0), nullptr);
    EXPECT_EQ(on_data_create(pool.get(), -5), nullptr);
    EXPECT_TRUE(pool.log.contains("size is zero\n"));
    // One byte above the largest payload, 0xFFFFFF.
    EXPECT_EQ(on_data_create(pool.get(), 0x1000000), nullptr);
    EXPECT_EQ(on_data_create(nullptr, 10), nullptr);
    on_data_destroy(pool.get(), nullptr);
    on_data_destroy(nullptr, nullptr);
}

TEST(BufferPool, NinthSmallBufferIsAHeapBlockAndSlotsAreReused)
{
    vek_test::PoolHandle pool;
    std::vector<vek_data_t*> held;
    for (int i = 0; i < 9; ++i) {
        held.push_back(on_data_create(pool.get(), 100));
        ASSERT_NE(held.back(), nullptr);
        // Dirties the payload so that the zero check after reuse would catch leftovers.
        memset(held.back()->buf, 0xCC, 100);
    }
    for (int i = 0; i < 8; ++i) {
        EXPECT_FALSE(held[i]->parent->flags & VEK_DATA_HEAP) << i;
        // Comparing the address of the counter shows that buffer i really lives in slot i.
        EXPECT_EQ(&held[i]->parent->ref, &pool.get()->data[i]->ref) << "slot " << i;
    }
    EXPECT_TRUE(held[8]->parent->flags & VEK_DATA_HEAP);
    for (vek_data_t* d : held) {
        on_data_destroy(pool.get(), d); // the heap block is freed here (leak check)
    }

    // Released slots come back in order, their areas zeroed.
    vek_data_t* again = on_data_create(pool.get(), 140);
    EXPECT_EQ(again->parent, pool.get()->data[0]);
    // Covers the whole 144-byte area, including the reserved bytes and not just the payload.
    for (uint32_t i = 0; i < again->parent->max_len; ++i) {
        ASSERT_EQ(again->parent->buffer[i], 0);
    }
    vek_data_t* second = on_data_create(pool.get(), 1);
    EXPECT_EQ(second->parent, pool.get()->data[1]);
    on_data_destroy(pool.get(), again);
    on_data_destroy(pool.get(), second);
}

// ---- log forwarding -------------------------------------------------------

namespace {

struct Seen {
    int calls = 0;
    int level = 0;
    std::string file;
    std::string text;
    std::vector<uint8_t> dump;
};

// The 0 in the attribute says the arguments arrive as a va_list, so the compiler checks the format
// string alone.
__attribute__((format(printf, 6, 0))) int on_log(void* ctx, int level, const char* file, uint64_t,
                                                 int, const char* fmt, va_list args)
{
    auto* seen = static_cast<Seen*>(ctx);
    char text[256];
    // Text beyond 255 characters is cut off, and args is used up here, so it must not be read
    // again afterwards.
    vsnprintf(text, sizeof text, fmt, args);
    ++seen->calls;
    seen->level = level;
    seen->file = file;
    seen->text = text;
    return 0;
}

__attribute__((format(printf, 6, 0))) int on_dump(void* ctx, int level, const char* file,
                                                  uint64_t tid, int line, const char* fmt,
                                                  va_list args, const uint8_t* buf, int len)
{
    // Goes through on_log, so one dump also counts as one call.
    on_log(ctx, level, file, tid, line, fmt, args);
    static_cast<Seen*>(ctx)->dump.assign(buf, buf + len);
    return 0;
}

} // namespace

TEST(LogForwarding, LinesReachTheCallbackWithTheBaseName)
{
    Seen seen;
    xlog_t log{};
    // Level 2 passes this threshold and level 6 does not.
    log.level = 5;
    log.log_cb = on_log;
    log.log_dump_cb = on_dump;
    log.ctx = &seen;
    on_xlog_(&log, 2, "/src/vek/libvek/libvek.cpp", 1, 10, "dev busy %d\n", 7);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.level, 2);
    EXPECT_EQ(seen.file, "libvek.cpp");
    EXPECT_EQ(seen.text, "dev busy 7\n");

    on_xlog_(&log, 6, "x.cpp", 1, 10, "above the threshold");
    EXPECT_EQ(seen.calls, 1);

    const uint8_t bytes[] = {1, 2, 3};
    on_xlog_dump_(&log, 2, "a/b/vek_device_work.cpp", 1, 5, bytes, 3, "dump %s", "x");
    EXPECT_EQ(seen.calls, 2);
    EXPECT_EQ(seen.file, "vek_device_work.cpp");
    EXPECT_EQ(seen.text, "dump x");
    EXPECT_EQ(seen.dump, std::vector<uint8_t>({1, 2, 3}));
}

TEST(LogForwarding, WithoutCallbackNothingIsCalled)
{
    Seen seen;
    xlog_t log{};
    // Level 2 would pass, so the missing callbacks are the only thing that keeps the count at
    // zero.
    log.level = 5;
    log.ctx = &seen;
    on_xlog_(&log, 2, "libvek.cpp", 1, 1, "line");
    on_xlog_dump_(&log, 2, "libvek.cpp", 1, 1, nullptr, 0, "line");
    EXPECT_EQ(seen.calls, 0);
    // Missing settings are accepted and give 0.
    EXPECT_EQ(on_xlog_(nullptr, 2, "libvek.cpp", 1, 1, "no settings"), 0);
}
