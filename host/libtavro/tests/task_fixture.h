#ifndef TAVRO_TESTS_TASK_FIXTURE_H
#define TAVRO_TESTS_TASK_FIXTURE_H

// The per-task tests' terminal: an open fake device with the real resource
// cache behind its reset, key and exists slots, which keeps every request
// that reaches it (command and packed body) and answers it with a canned
// status and body, before request() returns (Inline) or from a thread of
// its own (Thread), optionally after a run of stream frames.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core_fixture.h"
#include "tavro_resource.h"
#include "tavro_task.h"
#include "wym.request.pb-c.h"
#include "wym.response.pb-c.h"
#include "wym_codes.h"

// A message packed as the terminal would send it.
inline std::string packed(const ProtobufCMessage* m)
{
    std::string out(protobuf_c_message_get_packed_size(m), '\0');
    protobuf_c_message_pack(m, reinterpret_cast<uint8_t*>(&out[0]));
    return out;
}

inline const uint8_t* bytes_of(const std::string& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

inline std::string as_string(const ProtobufCBinaryData& d)
{
    return std::string(reinterpret_cast<const char*>(d.data), d.len);
}

// A terminal's resource list with one key and (id, type) items.
struct HeldResource {
    const char* id;
    int32_t type;
};

inline std::string packed_resource_list(const char* key, std::vector<HeldResource> held)
{
    std::vector<Wym__Response__ResourceItem> items(held.size());
    std::vector<Wym__Response__ResourceItem*> ptrs;
    for (size_t i = 0; i < held.size(); i++) {
        wym__response__resource_item__init(&items[i]);
        items[i].resource_id = const_cast<char*>(held[i].id);
        items[i].has_type = 1;
        items[i].type = held[i].type;
        ptrs.push_back(&items[i]);
    }
    Wym__Response__DeviceResource res = WYM__RESPONSE__DEVICE_RESOURCE__INIT;
    res.resource_key = const_cast<char*>(key);
    res.n_items = ptrs.size();
    res.items = ptrs.data();
    return packed(&res.base);
}

// Where a finish_cb reports: the record's user_data[0] points at one.
struct Finished {
    std::mutex mutex;
    std::condition_variable cond;
    int calls = 0;
    int status = 0;

    static int on_finish(void* record, int status)
    {
        auto* self = static_cast<Finished*>(static_cast<tavro_msg_base_t*>(record)->user_data[0]);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->calls++;
        self->status = status;
        self->cond.notify_all();
        return 0;
    }

    // Waits (10 s at most, as a guard) for the first report.
    bool wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, std::chrono::seconds(10), [this] { return calls > 0; });
    }
};

struct SentRequest {
    uint32_t cmd;
    std::string body;
};

class TaskFixture : public CoreFixture {
protected:
    enum class Answer { Inline, Thread, None };

    void SetUp() override
    {
        CoreFixture::SetUp();
        tavro_device_t* d = &device->head;
        ASSERT_EQ(tavro_resource_cache_init(d), 0);
        d->reset = tavro_resource_reset;
        d->key = tavro_resource_key;
        d->exists = tavro_resource_exists;
        device->on_filed = [this](tavro_msg_t* msg) { filed(msg); };
    }

    void TearDown() override
    {
        if (worker.joinable()) {
            worker.join();
        }
        device->on_filed = nullptr;
        for (void* rec : records) {
            tavro_device_request_destroy(&dev, &rec);
        }
        tavro_resource_cache_free(&device->head);
        CoreFixture::TearDown();
    }

    // Fills the device's cache as a terminal's answer does.
    void hold(const char* key, std::vector<HeldResource> held)
    {
        std::string list = packed_resource_list(key, std::move(held));
        Wym__Response__DeviceResource* res =
            wym__response__device_resource__unpack(nullptr, list.size(), bytes_of(list));
        ASSERT_NE(res, nullptr);
        ASSERT_EQ(tavro_resource_reset(&device->head, res), TAVRO_OK);
        wym__response__device_resource__free_unpacked(res, nullptr);
    }

    // The next requests are answered with status and the packed reply.
    void answer(int status, const ProtobufCMessage* reply = nullptr, Answer how = Answer::Inline)
    {
        answer_status = status;
        answer_body = reply != nullptr ? packed(reply) : std::string();
        answer_how = how;
    }

    // The same with a body as it comes off the wire.
    void answer_raw(int status, std::string body, Answer how = Answer::Inline)
    {
        answer_status = status;
        answer_body = std::move(body);
        answer_how = how;
    }

    // A record that TearDown destroys.
    void* create(uint32_t code)
    {
        void* rec = nullptr;
        EXPECT_EQ(tavro_device_request_create(&dev, code, &rec), TAVRO_OK);
        records.push_back(rec);
        return rec;
    }

    // Makes base asynchronous, reporting to done.
    static void report_to(tavro_msg_base_t* base, Finished* done)
    {
        base->async = 1;
        base->finish_cb = Finished::on_finish;
        base->user_data[0] = done;
    }

    // The body of the only request that reached the terminal, decoded.
    template <typename T>
    T* only_sent(const ProtobufCMessageDescriptor* desc, uint32_t cmd)
    {
        EXPECT_EQ(sent.size(), 1u);
        if (sent.size() != 1) {
            return nullptr;
        }
        return last_sent<T>(desc, cmd);
    }

    template <typename T>
    T* last_sent(const ProtobufCMessageDescriptor* desc, uint32_t cmd)
    {
        if (sent.empty()) {
            ADD_FAILURE() << "nothing was sent";
            return nullptr;
        }
        const SentRequest& s = sent.back();
        EXPECT_EQ(s.cmd, cmd);
        auto* m = reinterpret_cast<T*>(
            protobuf_c_message_unpack(desc, nullptr, s.body.size(), bytes_of(s.body)));
        EXPECT_NE(m, nullptr);
        decoded.emplace_back(reinterpret_cast<ProtobufCMessage*>(m));
        return m;
    }

    ~TaskFixture() override
    {
        for (ProtobufCMessage* m : decoded) {
            protobuf_c_message_free_unpacked(m, nullptr);
        }
    }

    std::vector<SentRequest> sent;
    // Payloads delivered to the request's stream handler before the answer.
    std::vector<std::string> stream;
    std::vector<int> stream_results;

private:
    void filed(tavro_msg_t* msg)
    {
        sent.push_back({msg->cmd, std::string(reinterpret_cast<const char*>(msg->body),
                                              msg->body_len)});
        uint64_t id = msg->req_id;
        switch (answer_how) {
        case Answer::Inline:
            deliver(msg, id);
            break;
        case Answer::Thread:
            if (worker.joinable()) {
                worker.join();
            }
            worker = std::thread([this, msg, id] { deliver(msg, id); });
            break;
        case Answer::None:
            break;
        }
    }

    void deliver(tavro_msg_t* msg, uint64_t id)
    {
        for (const std::string& s : stream) {
            ASSERT_NE(msg->rt_video_callback, nullptr);
            stream_results.push_back(
                msg->rt_video_callback(msg, static_cast<int>(s.size()), bytes_of(s)));
        }
        fake_answer(device, id, answer_status, bytes_of(answer_body),
                    static_cast<uint32_t>(answer_body.size()));
    }

    int answer_status = 0;
    std::string answer_body;
    Answer answer_how = Answer::Inline;
    std::thread worker;
    std::vector<ProtobufCMessage*> decoded;
    std::vector<void*> records;
};

#endif
