// libtavro.so over the proxy stand-in when the terminal leaves the bus with
// a client's requests pending: each ends once with -49, the client hears of
// the removal once, the tray's side of the plug-in hears of it too, and the
// terminal that comes back is listed, opened and answers again.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk_task_cases.h"
#include "socket_roads.h"

namespace {

// A client of the proxy whose terminal leaves the bus under the plug-in.
class ProxyRemoval : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(road.start());
        removed.watch(&client.dev);
        ASSERT_TRUE(client.open(road));
    }

    bool wait_requests(uint32_t code, size_t n) { return ::wait_requests(road.tasks(), code, n); }
    bool wait_change(int state)
    {
        return road.tray.wait_changes([&](const std::vector<vpx::Change>& changes) {
            return !changes.empty() && changes.back().state == state;
        });
    }

    // Before the client: its device may still be dropped while it goes.
    Removals removed;
    ProxyRoad road;
    Client client;
};

TEST_F(ProxyRemoval, PendingRequestsEndOnceThenTheTerminalOpensAgain)
{
    const std::string serial = emterm::Profile().serial_number;
    const int tray_id = road.tray.id_of(serial);
    ASSERT_NE(tray_id, 0);
    emterm::Script mute;
    mute.answer = false;
    road.tasks().script(WYM_CMD_INPUT, mute);
    road.tasks().script(WYM_CMD_STATUS, mute);

    // One after another: the link refuses a send that finds its device
    // busy, and each request is to be pending when the terminal leaves.
    std::vector<std::unique_ptr<Record>> inputs;
    for (size_t i = 1; i <= 2; ++i) {
        inputs.push_back(std::make_unique<Record>(&client.dev, WYM_CMD_INPUT));
        Record& r = *inputs.back();
        r.as<tavro_input_param_t>()->type = 3;
        r.base()->async = 1;
        r.base()->finish_cb = on_finish;
        ASSERT_EQ(tavro_device_request(&client.dev, WYM_CMD_INPUT, r.base(), 60),
                  TAVRO_ASYNC_ACCEPTED);
        ASSERT_TRUE(wait_requests(WYM_CMD_INPUT, i));
    }
    Record state(&client.dev, WYM_CMD_STATUS);
    int sync_result = 0;
    std::thread waiter([&] { sync_result = state.run(false, 60); });
    // The removal ends the waiter also when this fails.
    EXPECT_TRUE(wait_requests(WYM_CMD_STATUS, 1));

    road.term.device().remove();
    bool gone = removed.wait();
    waiter.join();
    ASSERT_TRUE(gone);
    EXPECT_EQ(sync_result, TAVRO_ERR_LINK);
    for (auto& r : inputs) {
        ASSERT_TRUE(r->outcome.wait_finished());
    }
    {
        std::lock_guard<std::mutex> guard(removed.mutex);
        EXPECT_EQ(removed.data1, nullptr);
    }
    EXPECT_EQ(client.dev.data1, nullptr);
    ASSERT_TRUE(wait_change(VEK_PROXY_REMOVED));
    EXPECT_EQ(road.tray.changes().back().serial, serial);
    EXPECT_EQ(road.tray.bridge_losses(), std::vector<uint32_t>{(uint32_t)tray_id});

    road.tasks().clear_scripts();
    road.term.arrive();
    ASSERT_TRUE(wait_change(VEK_PROXY_ARRIVED));
    // The engine reconnects on its timer, a second after the loss; an
    // enumeration sent before then finds no connection and times out.
    ASSERT_TRUE(client.reopen(road, 5));
    Record info(&client.dev, WYM_CMD_INFORMATION);
    ASSERT_EQ(info.run(false), TAVRO_OK);
    EXPECT_STREQ(info.as<tavro_device_info_t>()->serial_number, serial.c_str());
    Record input(&client.dev, WYM_CMD_INPUT);
    input.as<tavro_input_param_t>()->type = 3;
    ASSERT_EQ(input.run(true), TAVRO_OK);
    EXPECT_STREQ(input.as<tavro_input_param_t>()->result_data, "123456");

    // Nothing of the first device ran a second time meanwhile.
    for (auto& r : inputs) {
        EXPECT_EQ(r->outcome.statuses_now(), std::vector<int>{TAVRO_ERR_LINK});
    }
    {
        std::lock_guard<std::mutex> guard(removed.mutex);
        EXPECT_EQ(removed.count, 1);
    }
    EXPECT_EQ(road.tray.late_callbacks(), 0);
    EXPECT_EQ(road.tray.nested_callbacks(), 0);
    EXPECT_EQ(client.stray_answers(), 0u);
}

} // namespace
