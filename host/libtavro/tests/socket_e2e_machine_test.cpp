// libtavro.so choosing its socket engine from the published shared-memory
// record: type 2 the proxy engine, type 1 the direct engine, each on the
// socket path the record names; a new record replaces the engine and drops
// the devices open on the old one.

#include <gtest/gtest.h>

#include <unistd.h>

#include "sdk_task_cases.h"
#include "socket_roads.h"
#include "tavro_share_mem.h"

namespace {

class PublishedRoads : public ::testing::Test {
protected:
    void SetUp() override
    {
        tavro_share_mem_t existing;
        if (tavro_share_mem_get(&existing) == 0) {
            GTEST_SKIP() << "a service is published on this machine (pid " << existing.pid << ")";
        }
        dev.remove_cb = on_remove;
        dev.user_data = this;
    }
    void TearDown() override
    {
        if (record != nullptr) {
            EXPECT_EQ(tavro_share_mem_destroy(&record), 0);
        }
    }

    // Publishes the proxy road as the tray does.
    bool publish(ProxyRoad& road)
    {
        tavro_share_mem_t rec = {};
        rec.type = TAVRO_SHARE_MEM_PROXY;
        rec.pid = getpid();
        snprintf(rec.pipe_address, sizeof rec.pipe_address, "%s", road.path().c_str());
        return tavro_share_mem_create(&rec, &record) == 0;
    }

    // The one id that enumeration lists, or an empty string.
    std::string enumerate()
    {
        char ids[512] = {0};
        return tavro_device_enum(&client.ctx, ids, sizeof ids) == 1 ? ids : "";
    }

    int information(bool async)
    {
        Record r(&dev, WYM_CMD_INFORMATION);
        int ret = r.run(async);
        if (ret == TAVRO_OK) {
            EXPECT_STREQ(r.as<tavro_device_info_t>()->serial_number,
                         emterm::Profile().serial_number.c_str());
        }
        return ret;
    }

    static int on_remove(tavro_device_ctx_t* d)
    {
        static_cast<PublishedRoads*>(d->user_data)->removals++;
        return 0;
    }

    tavro_share_mem_handle_t* record = nullptr;
    // Outlive the client: freeing it drops a device still open.
    tavro_device_ctx_t dev{};
    std::atomic<int> removals{0};
    Client client;
};

TEST_F(PublishedRoads, ProxyRecordThenDirectRecord)
{
    ProxyRoad proxy;
    ASSERT_TRUE(proxy.start());
    ASSERT_TRUE(publish(proxy));
    std::string id = enumerate();
    ASSERT_EQ(id, proxy.device_id());
    snprintf(dev.id, sizeof dev.id, "%s", id.c_str());
    ASSERT_EQ(tavro_device_open(&client.ctx, &dev), TAVRO_OK);
    EXPECT_EQ(information(false), TAVRO_OK);
    EXPECT_EQ(information(true), TAVRO_OK);

    // The direct service takes the record's place: the next enumeration
    // changes engines and drops the device of the old one.
    ASSERT_EQ(tavro_share_mem_destroy(&record), 0);
    DirectRoad direct;
    ASSERT_TRUE(direct.start());
    ASSERT_TRUE(direct.service->publish());
    id = enumerate();
    EXPECT_EQ(removals.load(), 1);
    EXPECT_EQ(dev.data1, nullptr);
    ASSERT_EQ(id, direct.device_id());
    snprintf(dev.id, sizeof dev.id, "%s", id.c_str());
    ASSERT_EQ(tavro_device_open(&client.ctx, &dev), TAVRO_OK);
    EXPECT_EQ(information(false), TAVRO_OK);
    EXPECT_EQ(information(true), TAVRO_OK);
    EXPECT_EQ(tavro_device_close(&dev), TAVRO_OK);
    direct.service->unpublish();
}

} // namespace
