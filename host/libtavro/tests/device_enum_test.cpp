// Enumeration and engine selection by the shared-memory record, with the
// fake engine standing for the current USB engine. The record's name is the
// machine's: these tests hold the machine lock and remove what they publish.

#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core_fixture.h"
#include "tavro_share_mem.h"

namespace {

// The ids in an enumeration buffer.
std::vector<std::string> ids_of(const char* buf, size_t size)
{
    std::vector<std::string> ids;
    // Ids are stored back to back, each with its NUL, and an empty string ends the list. "usb@1-1"
    // takes 8 bytes, so the next id starts at offset 8.
    for (size_t off = 0; off < size && buf[off] != '\0';) {
        ids.emplace_back(buf + off);
        off += ids.back().size() + 1;
    }
    return ids;
}

class Enumerate : public CoreFixture {
protected:
    // The check comes before the base set-up because a published record would make the enumeration
    // choose another engine. After a skip h is still null, which is how TearDown knows there is no
    // context to free.
    void SetUp() override
    {
        tavro_share_mem_t existing;
        if (tavro_share_mem_get(&existing) == 0) {
            GTEST_SKIP() << "a service is published on this machine (pid " << existing.pid << ")";
        }
        CoreFixture::SetUp();
        engine->names = {"1-1", "1-2"};
        dev.remove_cb = on_remove;
        // The counter is static and survives from one test to the next, so it is reset here.
        removed = 0;
    }

    void TearDown() override
    {
        // The record is visible to the whole machine; removing it here keeps a failed test from
        // affecting the ones that follow.
        if (published != nullptr) {
            tavro_share_mem_destroy(&published);
        }
        if (h != nullptr) {
            CoreFixture::TearDown();
        }
    }

    // Publishes a record under this process's own pid. The handle is kept in published so that
    // TearDown can remove the record.
    void publish(uint8_t type, const char* address)
    {
        tavro_share_mem_t rec;
        memset(&rec, 0, sizeof(rec));
        rec.type = type;
        rec.pid = getpid();
        snprintf(rec.pipe_address, sizeof(rec.pipe_address), "%s", address);
        ASSERT_EQ(tavro_share_mem_create(&rec, &published), 0);
    }

    int enumerate()
    {
        memset(buf, 0, sizeof(buf));
        return tavro_device_enum(&ctx, buf, sizeof(buf));
    }

    static int on_remove(tavro_device_ctx_t* d)
    {
        ++removed;
        // Saves data1 as it is during the callback, so a test can tell that the context was
        // detached before remove_cb ran, not after.
        data1_at_remove = d->data1;
        return 0;
    }

    static int removed;
    static void* data1_at_remove;
    char buf[512];
    tavro_share_mem_handle_t* published = nullptr;
};

int Enumerate::removed;
void* Enumerate::data1_at_remove;

// Two enumerations in a row must leave the engine pointer and the open device alone; only a
// published record may replace the engine.
TEST_F(Enumerate, WithoutARecordTheUsbEngineStaysAndItsDevicesStayOpen)
{
    EXPECT_EQ(enumerate(), 2);
    EXPECT_EQ(ids_of(buf, sizeof(buf)), (std::vector<std::string>{"usb@1-1", "usb@1-2"}));
    EXPECT_EQ(enumerate(), 2);
    EXPECT_EQ(h->engine, &engine->head);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(dev.data1, device);
}

TEST_F(Enumerate, CapacityIsTheEnginesToRespect)
{
    memset(buf, 0, sizeof(buf));
    // "usb@1-1" and its NUL take 8 of the 10 bytes, so the second id does not fit and the count is
    // 1.
    EXPECT_EQ(tavro_device_enum(&ctx, buf, 10), 1);
    EXPECT_EQ(ids_of(buf, sizeof(buf)), std::vector<std::string>{"usb@1-1"});
    // An engine's negative result must reach the caller as 0 devices, not as an error code.
    engine->enumerate_result = -7;
    EXPECT_EQ(enumerate(), 0);
}

struct ReplaceCase {
    const char* name;
    uint8_t record_type;
    uint8_t engine_type;
};

// Runs the same replacement once for each record type that names a service.
class EnumerateReplace : public Enumerate, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(EnumerateReplace, PublishedServiceReplacesTheUsbEngineAndDropsItsDevicesOnce)
{
    const ReplaceCase& c = GetParam();
    // Nothing serves this path: the new engine exists but lists no terminal.
    publish(c.record_type, "/tmp/tavro_core_test.sock");
    EXPECT_EQ(enumerate(), 0);
    // The counter belongs to the fixture and not to the engine, so it can still be read after the
    // engine is gone.
    EXPECT_EQ(destroyed, 1);
    ASSERT_NE(h->engine, nullptr);
    EXPECT_EQ(h->engine->type, c.engine_type);
    EXPECT_EQ(removed, 1);
    EXPECT_EQ(data1_at_remove, nullptr);
    EXPECT_EQ(dev.data1, nullptr);
    char info[160];
    snprintf(info, sizeof(info), "type -->%d pid -->%d pipe_address --->>[%s]\n", c.record_type,
             getpid(), "/tmp/tavro_core_test.sock");
    EXPECT_TRUE(log.has_text(info));

    // A second enumeration keeps the engine of the same kind.
    tavro_engine_t* kept = h->engine;
    // The record is still published, yet the engine already has the matching type, so the pointer
    // must stay the same and remove_cb must not run again.
    EXPECT_EQ(enumerate(), 0);
    EXPECT_EQ(h->engine, kept);
    EXPECT_EQ(removed, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnumerateReplace,
    ::testing::Values(ReplaceCase{"Proxy", TAVRO_SHARE_MEM_PROXY, 1},
                      ReplaceCase{"Direct", TAVRO_SHARE_MEM_DIRECT, 3}),
    [](const ::testing::TestParamInfo<ReplaceCase>& p) { return p.param.name; });

TEST_F(Enumerate, UnknownRecordTypeKeepsTheCurrentEngine)
{
    publish(7, "/tmp/tavro_core_test.sock");
    EXPECT_EQ(enumerate(), 0);
    EXPECT_TRUE(log.has_text("unknown type [7]\n"));
    EXPECT_EQ(h->engine, &engine->head);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(dev.data1, device);
    EXPECT_EQ(removed, 0);
}

// A zeroed context has a null data1, which must be refused in the same way as a null context.
TEST_F(Enumerate, NeedsAnInitialisedContext)
{
    tavro_ctx_t uninit;
    memset(&uninit, 0, sizeof(uninit));
    EXPECT_EQ(tavro_device_enum(nullptr, buf, sizeof(buf)), TAVRO_ERR_NULL);
    EXPECT_EQ(tavro_device_enum(&uninit, buf, sizeof(buf)), TAVRO_ERR_NULL);
}

} // namespace
