// libtavro.so end to end over its socket roads: through the stand-in proxy
// plug-in to the terminal on the virtual USB bus, and through the direct
// service to the terminal behind it. Every task synchronously and
// asynchronously, the signature's pen events in order, and clients (and
// the tray's side of the proxy) at once with request ids that collide.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <type_traits>
#include <vector>

#include "sdk_task_cases.h"
#include "socket_roads.h"
#include "wym.request.pb.h"
#include "wym.response.pb.h"

namespace {

template <class Road>
class SocketE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(road.start());
        ASSERT_TRUE(client.open(road));
    }

    Road road;
    Client client;
};

using Roads = ::testing::Types<ProxyRoad, DirectRoad>;
struct RoadNames {
    template <class Road>
    static std::string GetName(int)
    {
        return Road::kName;
    }
};
TYPED_TEST_SUITE(SocketE2e, Roads, RoadNames);

TYPED_TEST(SocketE2e, EveryTaskSynchronouslyThenAsynchronously)
{
    g_session = 0;
    for (bool async : {false, true}) {
        for (const TaskCase& c : task_cases()) {
            SCOPED_TRACE(std::string(c.name) + (async ? " async" : " sync"));
            Record r(&this->client.dev, c.code);
            if (c.fill) {
                c.fill(r, this->road.tasks());
            }
            ASSERT_EQ(r.run(async), TAVRO_OK);
            if (c.check) {
                c.check(r, this->road.tasks());
            }
        }
    }
    EXPECT_EQ(this->client.stray_answers(), 0u);
}

TYPED_TEST(SocketE2e, SignaturePenEventsArriveInOrder)
{
    const std::vector<emterm::PenEvent> written = emterm::Profile().signature;
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "async" : "sync");
        Record r(&this->client.dev, WYM_CMD_SIGN);
        auto* sign = r.as<tavro_sign_param_t>();
        sign->track_cb = on_track;
        sign->base.finish_cb = on_finish; // pen events need one, also when synchronous
        ASSERT_EQ(r.run(async), TAVRO_OK);
        std::lock_guard<std::mutex> guard(r.outcome.mutex);
        ASSERT_EQ(r.outcome.events.size(), written.size());
        for (size_t i = 0; i < written.size(); ++i) {
            const tavro_sign_event_t& e = r.outcome.events[i];
            EXPECT_EQ(e.event, written[i].code) << i;
            EXPECT_EQ(e.id, i + 1);
            EXPECT_EQ(e.parent_id, written[i].stroke) << i;
            EXPECT_EQ(e.x, written[i].x) << i;
            EXPECT_EQ(e.y, written[i].y) << i;
            EXPECT_FLOAT_EQ(e.pen_size, written[i].pen) << i;
        }
        EXPECT_EQ(sign->width, 600);
        EXPECT_GT(sign->image_len, 0u);
    }
}

// The tray's side of the proxy sends its own requests on the same terminal,
// under ids that the SDK clients use too.
struct TraySide {
    static constexpr int kRequests = 20;

    explicit TraySide(ProxyRoad& road) : road_(road)
    {
        thread_ = std::thread([this] {
            int id = road_.tray.id_of(emterm::Profile().serial_number);
            for (int i = 0; i < kRequests; ++i) {
                sent_ += road_.tray.send(id, vpx::request(WYM_CMD_STATUS, 1000 + (uint64_t)i)) == 0;
            }
        });
    }
    void check()
    {
        thread_.join();
        EXPECT_EQ(sent_.load(), kRequests);
        for (int i = 0; i < kRequests; ++i) {
            emterm::Frame answer;
            ASSERT_TRUE(road_.tray.wait_response(1000 + (uint64_t)i, answer)) << i;
            EXPECT_EQ(answer.svr_code, WYM_CMD_STATUS);
            EXPECT_EQ(answer.flags, 0u);
            wym::response::status st;
            EXPECT_TRUE(st.ParseFromArray(answer.body.data(), (int)answer.body.size()));
        }
        EXPECT_EQ(road_.tray.received().size(), (size_t)kRequests);
    }

    ProxyRoad& road_;
    std::atomic<int> sent_{0};
    std::thread thread_;
};

struct NoTraySide {
    explicit NoTraySide(DirectRoad&) {}
    void check() {}
};

TYPED_TEST(SocketE2e, ClientsAtOnceWithCollidingIdsGetOnlyTheirAnswers)
{
    // Both engines count from 1000; the second client asks something else,
    // so that an answer on the wrong road would not decode as its own.
    Client other;
    ASSERT_TRUE(other.open(this->road));
    constexpr int kRequests = 20;
    std::vector<std::unique_ptr<Record>> infos;
    std::vector<std::unique_ptr<Record>> inputs;
    for (int i = 0; i < kRequests; ++i) {
        infos.push_back(std::make_unique<Record>(&this->client.dev, WYM_CMD_INFORMATION));
        inputs.push_back(std::make_unique<Record>(&other.dev, WYM_CMD_INPUT));
        inputs.back()->template as<tavro_input_param_t>()->type = 3;
    }
    using Side = std::conditional_t<std::is_same<TypeParam, ProxyRoad>::value, TraySide,
                                    NoTraySide>;
    std::thread second([&] {
        for (auto& r : inputs) {
            r->base()->async = 1;
            r->base()->finish_cb = on_finish;
            EXPECT_EQ(tavro_device_request(&other.dev, WYM_CMD_INPUT, r->base(), 10),
                      TAVRO_ASYNC_ACCEPTED);
        }
    });
    Side side(this->road);
    for (auto& r : infos) {
        r->base()->async = 1;
        r->base()->finish_cb = on_finish;
        EXPECT_EQ(tavro_device_request(&this->client.dev, WYM_CMD_INFORMATION, r->base(), 10),
                  TAVRO_ASYNC_ACCEPTED);
    }
    second.join();
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_TRUE(infos[(size_t)i]->outcome.wait_finished());
        ASSERT_TRUE(inputs[(size_t)i]->outcome.wait_finished());
        EXPECT_EQ(infos[(size_t)i]->outcome.statuses_now(), std::vector<int>{0});
        EXPECT_EQ(inputs[(size_t)i]->outcome.statuses_now(), std::vector<int>{0});
        EXPECT_STREQ(infos[(size_t)i]->template as<tavro_device_info_t>()->serial_number,
                     emterm::Profile().serial_number.c_str());
        EXPECT_STREQ(inputs[(size_t)i]->template as<tavro_input_param_t>()->result_data,
                     "123456");
    }
    side.check();
    EXPECT_EQ(this->client.stray_answers(), 0u);
    EXPECT_EQ(other.stray_answers(), 0u);
}

} // namespace
