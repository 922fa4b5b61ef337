// The device resource cache and the resource identifier rule.

#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "task_fixture.h"

namespace {

// MD5("abc") is 900150983cd24fb0d6963f7d28e17f72: its first 8 bytes.
const char* const abc_id = "900150983CD24FB0";

// Adds a memory pool to the task fixture. Keys read through the pool are its own copies, so they
// stay readable until TearDown destroys it.
class ResourceCache : public TaskFixture {
protected:
    void SetUp() override
    {
        // The base goes first because the pool is created from its dev; TearDown runs in the
        // reverse order.
        TaskFixture::SetUp();
        ASSERT_EQ(tavro_device_pool_create(&dev, &pool), TAVRO_OK);
    }
    void TearDown() override
    {
        pool->destroy(&pool);
        TaskFixture::TearDown();
    }

    tavro_device_t* d() { return &device->head; }

    tavro_mem_pool_t* pool = nullptr;
};

TEST_F(ResourceCache, KeyIsNullBeforeAnyListThenFollowsTheLastOne)
{
    EXPECT_EQ(tavro_resource_key(d(), pool), nullptr);
    hold("K1", {});
    // Kept across the switch to K2 below: a pointer into the cache itself would by then show K2 or
    // freed memory.
    char* key = tavro_resource_key(d(), pool);
    EXPECT_STREQ(key, "K1");

    // A null message counts as success: it is logged and leaves the held list alone, so the key is
    // still K1.
    EXPECT_EQ(tavro_resource_reset(d(), nullptr), TAVRO_OK);
    EXPECT_TRUE(log.has_text("res is null\n"));
    EXPECT_STREQ(tavro_resource_key(d(), pool), "K1");

    hold("K2", {{"X", 1}});
    EXPECT_STREQ(tavro_resource_key(d(), pool), "K2");
    EXPECT_STREQ(key, "K1") << "the key handed out is the pool's own copy";
}

TEST_F(ResourceCache, TheCacheKeepsACopyOfTheList)
{
    // Packed and unpacked here rather than through hold(), since the test needs the message in
    // hand to spoil and free it.
    std::string list = packed_resource_list("K", {{"AAA", 3}});
    Wym__Response__DeviceResource* res =
        wym__response__device_resource__unpack(nullptr, list.size(), bytes_of(list));
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(tavro_resource_reset(d(), res), TAVRO_OK);
    // Turns the message's AAA into ZZZ before freeing it, so a cache that had kept pointers into
    // the message could not find AAA afterwards.
    memset(res->items[0]->resource_id, 'Z', 3);
    wym__response__device_resource__free_unpacked(res, nullptr);
    EXPECT_EQ(tavro_resource_exists(d(), 3, "AAA"), TAVRO_OK);
    EXPECT_STREQ(tavro_resource_key(d(), pool), "K");
}

struct ExistsCase {
    const char* name;
    const char* id;
    int type;
    // The exact return value: a bad argument and an absent resource have different codes.
    int result;
    const char* logged; // or null
};

class ResourceExists : public ResourceCache, public ::testing::WithParamInterface<ExistsCase> {};

TEST_P(ResourceExists, MatchesIdAndTypeOfAHeldResource)
{
    const ExistsCase& c = GetParam();
    hold("K", {{"AAA", 3}, {"BBB", 5}});
    EXPECT_EQ(tavro_resource_exists(d(), c.type, c.id), c.result);
    // A null here means the log is not looked at, not that it must be empty.
    if (c.logged != nullptr) {
        EXPECT_TRUE(log.has_text(c.logged));
    }
}

// AAA with type 5 pairs one item's id with the other item's type: a lookup that matched the two
// separately would wrongly find it. AA catches a comparison that stops at the shorter length.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceExists,
    ::testing::Values(ExistsCase{"HeldUnderThatType", "AAA", 3, TAVRO_OK, nullptr},
                      ExistsCase{"SecondItem", "BBB", 5, TAVRO_OK, nullptr},
                      ExistsCase{"HeldUnderAnotherType", "AAA", 5, TAVRO_ERR_NO_RESOURCE, nullptr},
                      ExistsCase{"NotHeld", "CCC", 3, TAVRO_ERR_NO_RESOURCE, nullptr},
                      ExistsCase{"PrefixOnly", "AA", 3, TAVRO_ERR_NO_RESOURCE, nullptr},
                      ExistsCase{"NullId", nullptr, 3, TAVRO_ERR_ARG, "resourec_id is null!\n"},
                      ExistsCase{"EmptyId", "", 3, TAVRO_ERR_ARG, "resourec_id is empty!\n"}),
    [](const ::testing::TestParamInfo<ExistsCase>& p) { return p.param.name; });

// With no list at all the answer is the same as for an id missing from a list, not an argument
// error.
TEST_F(ResourceCache, NothingExistsBeforeAnyList)
{
    EXPECT_EQ(tavro_resource_exists(d(), 3, "AAA"), TAVRO_ERR_NO_RESOURCE);
}

// ---- The identifier rule ----

struct RuleCase {
    const char* name;
    // In these cases 0 carries an id, 1 a file that may be replaced by its id, and 2 raw bytes;
    // other values are refused.
    int kind;
    const char* data; // null: no bytes
    // Signed, so that negative lengths can be tried.
    int len;
    bool held;      // the cache holds abc under held_type
    int held_type;
    int result;
    const char* out; // what goes out, on success
    // Compared only on success; after a failure the kind must still be the one passed in.
    int out_kind;
    const char* printed; // on standard output, or null
};

class ResourceRule : public ResourceCache, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(ResourceRule, KindDecidesWhatTheFieldCarries)
{
    const RuleCase& c = GetParam();
    if (c.held) {
        hold("K", {{abc_id, c.held_type}});
    }
    // A copy, because the call writes the kind back: a held file goes in as 1 and comes out as 0.
    int kind = c.kind;
    // A length no case expects, so that a success which leaves it unwritten shows.
    size_t out_len = 12345;
    const uint8_t* out = nullptr;
    ::testing::internal::CaptureStdout();
    int ret = on_tavro_resouce_reset(pool, d(), &kind, WYM_RESOURCE_SIGN_BACKGROUND,
                                     reinterpret_cast<const uint8_t*>(c.data), c.len, &out_len,
                                     &out);
    // The capture ends before the first check, or gtest's own failure messages would be swallowed
    // with the output.
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ret, c.result);
    if (c.printed != nullptr) {
        EXPECT_EQ(printed, c.printed);
    }
    // A refused call must leave both the output pointer and the kind as they were.
    if (c.result != TAVRO_OK) {
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(kind, c.kind);
        return;
    }
    // Built from pointer and length, so the check does not depend on a terminator after the bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), out_len), c.out);
    EXPECT_EQ(kind, c.out_kind);
}

// The test asks for this type in every case, so a resource held under bg matches and one held
// under other does not.
const int bg = WYM_RESOURCE_SIGN_BACKGROUND;
const int other = WYM_RESOURCE_MESSAGE_BACKGROUND;

// abc held under bg goes out as its 16-character id with kind 0; held under other it goes out as 3
// bytes with kind 1. INT32_MIN is the one int whose negation overflows. NegativeKind has no bytes
// either, yet expects the unknown-kind error: the kind is judged before the data.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceRule,
    ::testing::Values(
        RuleCase{"FileHeldUnderSameTypeGoesAsId", 1, "abc", 3, true, bg, TAVRO_OK, abc_id, 0,
                 nullptr},
        RuleCase{"FileHeldUnderOtherTypeGoesAsBytes", 1, "abc", 3, true, other, TAVRO_OK, "abc",
                 1, nullptr},
        RuleCase{"FileBeforeAnyListGoesAsBytes", 1, "abc", 3, false, 0, TAVRO_OK, "abc", 1,
                 nullptr},
        RuleCase{"FileWithoutBytes", 1, nullptr, 3, false, 0, TAVRO_ERR_ARG, nullptr, 0,
                 nullptr},
        RuleCase{"FileOfZeroBytes", 1, "abc", 0, false, 0, TAVRO_ERR_ARG, nullptr, 0, nullptr},
        RuleCase{"FileOfNegativeLength", 1, "abc", -3, true, bg, TAVRO_ERR_ARG, nullptr, 0,
                 nullptr},
        RuleCase{"IdSentUnchanged", 0, "ID-1", 4, false, 0, TAVRO_OK, "ID-1", 0, nullptr},
        RuleCase{"IdOfZeroBytes", 0, "ID-1", 0, false, 0, TAVRO_ERR_ARG, nullptr, 0, nullptr},
        RuleCase{"IdOfNegativeLength", 0, "ID-1", -1, false, 0, TAVRO_ERR_ARG, nullptr, 0,
                 nullptr},
        RuleCase{"RawEvenWhenHeld", 2, "abc", 3, true, bg, TAVRO_OK, "abc", 2, nullptr},
        RuleCase{"RawWithoutBytes", 2, nullptr, 3, false, 0, TAVRO_ERR_ARG, nullptr, 0, nullptr},
        RuleCase{"RawOfNegativeLength", 2, "abc", INT32_MIN, false, 0, TAVRO_ERR_ARG, nullptr,
                 0, nullptr},
        RuleCase{"UnknownKind", 3, "abc", 3, false, 0, TAVRO_ERR_OTHER, nullptr, 0,
                 "unknown type [3]\n"},
        RuleCase{"NegativeKind", -1, nullptr, 0, false, 0, TAVRO_ERR_OTHER, nullptr, 0,
                 "unknown type [-1]\n"}),
    [](const ::testing::TestParamInfo<RuleCase>& p) { return p.param.name; });

TEST_F(ResourceCache, DeviceWithoutExistsSendsTheFile)
{
    hold("K", {{abc_id, WYM_RESOURCE_SIGN_BACKGROUND}});
    // The cache holds the id under the right type, yet without this function pointer the file
    // itself must go out.
    d()->exists = nullptr;
    int kind = TAVRO_RESOURCE_DATA_FILE;
    size_t out_len = 0;
    const uint8_t* out = nullptr;
    ASSERT_EQ(on_tavro_resouce_reset(pool, d(), &kind, WYM_RESOURCE_SIGN_BACKGROUND,
                                     reinterpret_cast<const uint8_t*>("abc"), 3, &out_len, &out),
              TAVRO_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(out), out_len), "abc");
    EXPECT_EQ(kind, TAVRO_RESOURCE_DATA_FILE);
}

// Completions renew the cache on delivery threads while callers read it.
TEST_F(ResourceCache, ResetKeyAndExistsMayRunAtOnce)
{
    // Both lists hold a under type 1, at different positions, so a lookup of it must succeed
    // whichever list is current.
    std::vector<std::string> lists = {packed_resource_list("A", {{"a", 1}}),
                                      packed_resource_list("B", {{"b", 2}, {"a", 1}})};
    std::vector<Wym__Response__DeviceResource*> res;
    for (const std::string& l : lists) {
        res.push_back(wym__response__device_resource__unpack(nullptr, l.size(), bytes_of(l)));
        ASSERT_NE(res.back(), nullptr);
    }
    std::thread writer([&] {
        for (int i = 0; i < 2000; i++) {
            tavro_resource_reset(d(), res[i % 2]);
        }
    });
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; t++) {
        readers.emplace_back([&] {
            // One pool per reader, so that the readers do not share an allocator.
            tavro_mem_pool_t* p = nullptr;
            if (tavro_device_pool_create(&dev, &p) != TAVRO_OK) {
                bad++;
                return;
            }
            for (int i = 0; i < 2000; i++) {
                char* key = tavro_resource_key(d(), p);
                if (key != nullptr && strcmp(key, "A") != 0 && strcmp(key, "B") != 0) {
                    bad++;
                }
                // The key is read first: once it is non-null a list is held, and later resets only
                // swap lists. Not finding a then means a reader saw the cache half replaced.
                // Before the first reset both answers may be empty.
                if (tavro_resource_exists(d(), 1, "a") == TAVRO_ERR_NO_RESOURCE && key != nullptr) {
                    bad++;
                }
            }
            p->destroy(&p);
        });
    }
    // The writer reads the unpacked messages until it ends, so they are freed only after the
    // joins.
    writer.join();
    for (std::thread& r : readers) {
        r.join();
    }
    EXPECT_EQ(bad, 0);
    for (auto* r : res) {
        wym__response__device_resource__free_unpacked(r, nullptr);
    }
}

} // namespace
