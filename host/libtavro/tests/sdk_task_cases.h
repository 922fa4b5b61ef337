/*
 * Runs SDK requests from a table of tasks and turns their callbacks into results a test can wait
 * for. A Record owns one request and an Outcome, whose address it puts in user_data[0]; on_finish
 * and on_track find the Outcome there from whatever thread calls them. A test makes a Record for a
 * TaskCase's code, calls fill if there is one, then run, then check if there is one. The entries
 * lean on each other through the terminal's state and g_session, so they must run in table order,
 * checks included.
 */
#ifndef TAVRO_TESTS_SDK_TASK_CASES_H
#define TAVRO_TESTS_SDK_TASK_CASES_H

// What the end-to-end tests of libtavro.so share, whatever the road to the
// emulated terminal (USB, the proxy service, the direct service): request
// records with the outcome of their completions and pen events, and the
// table of every task with how to fill its record and check its results
// against the terminal's tasks.

#include <gtest/gtest.h>

#include <QImage>

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "libtavro.h"
#include "terminal_tasks.h"
#include "wym_codes.h"

using namespace std::chrono_literals;

// What asynchronous completions and pen events leave behind, per record.
struct Outcome {
    // Guards both vectors; only a new status is signalled through changed, not a pen event.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> statuses;
    std::vector<tavro_sign_event_t> events;

    // Returns at once if a status came before the wait, and false if none came within the timeout.
    bool wait_finished(std::chrono::milliseconds timeout = 20s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return !statuses.empty(); });
    }
    // Hands out a copy, so the caller can look at it unlocked even if another completion is still
    // to come.
    std::vector<int> statuses_now()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return statuses;
    }
};

// Reads the record as its base, so a request struct has to begin with tavro_msg_base_t.
inline int on_finish(void* record, int status)
{
    auto* out = static_cast<Outcome*>(static_cast<tavro_msg_base_t*>(record)->user_data[0]);
    std::lock_guard<std::mutex> guard(out->mutex);
    // Appended rather than overwritten, so a request that completes twice shows as two statuses.
    out->statuses.push_back(status);
    // Notified under the lock: a waiter cannot see the status and destroy the Outcome while
    // changed is still in use here.
    out->changed.notify_all();
    return 0;
}

inline int on_track(tavro_sign_param_t* param, uint64_t req_id, const tavro_sign_event_t* event)
{
    auto* out = static_cast<Outcome*>(param->base.user_data[0]);
    std::lock_guard<std::mutex> guard(out->mutex);
    // Stores the event by value, so nothing depends on the pointer once the callback returns.
    out->events.push_back(*event);
    return 0;
}

// What a device's remove_cb leaves behind: how often it ran and the
// device's data1 when it last ran (cleared before the call).
struct Removals {
    std::mutex mutex;
    std::condition_variable changed;
    int count = 0;
    // Starts non-null, so that a null found later proves the callback ran and saw the field
    // cleared.
    void* data1 = reinterpret_cast<void*>(1);

    // Points the device's remove_cb here.
    void watch(tavro_device_ctx_t* dev)
    {
        // Takes over the device's user_data too, so this object must outlive any removal of the
        // device.
        dev->remove_cb = on_remove;
        dev->user_data = this;
    }
    // The count is never reset, so this waits for the first removal only; later calls return true
    // at once.
    bool wait(std::chrono::milliseconds timeout = 20s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return count > 0; });
    }
    static int on_remove(tavro_device_ctx_t* d)
    {
        auto* self = static_cast<Removals*>(d->user_data);
        std::lock_guard<std::mutex> guard(self->mutex);
        ++self->count;
        self->data1 = d->data1;
        self->changed.notify_all();
        return 0;
    }
};

// Waits until the terminal has read n requests of the command.
inline bool wait_requests(const emterm::Tasks& tasks, uint32_t code, size_t n)
{
    return tasks.wait_received([&](const std::vector<emterm::Frame>& frames) {
        size_t count = 0;
        // The comparison adds 0 or 1, so answers and other commands' requests do not count.
        for (const emterm::Frame& f : frames)
            count += f.type == WYM_TYPE_REQ && f.svr_code == code;
        return count >= n;
    });
}

// A request record of the SDK's, destroyed with its pool at the end.
class Record {
public:
    Record(tavro_device_ctx_t* dev, uint32_t code) : dev_(dev), code_(code)
    {
        EXPECT_EQ(tavro_device_request_create(dev, code, &rec_), TAVRO_OK);
        // The request now points into this object, which is why a Record cannot be copied; a copy
        // would also destroy rec_ twice.
        base()->user_data[0] = &outcome;
    }
    ~Record()
    {
        // Everything taken from the pool goes too, so results must be read while the Record lives,
        // and an accepted request must have finished by now.
        if (rec_ != nullptr)
            tavro_device_request_destroy(dev_, &rec_);
    }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    template <class T>
    T* as()
    {
        // Unchecked: T has to be the struct that belongs to the code given to the constructor.
        return static_cast<T*>(rec_);
    }
    tavro_msg_base_t* base() { return static_cast<tavro_msg_base_t*>(rec_); }
    template <class T>
    char* copy(const T& text)
    {
        // Passes through a C string, so text stops at an embedded zero byte; use bytes() for
        // binary data.
        return base()->pool->strdup(base()->pool, std::string(text).c_str());
    }
    uint8_t* bytes(const std::string& data)
    {
        // Room for exactly the data, with no terminator added; the caller sets the matching length
        // field itself.
        auto* p = static_cast<uint8_t*>(base()->pool->ncalloc(base()->pool, (int)data.size()));
        std::copy(data.begin(), data.end(), p);
        return p;
    }

    // Submits the record; asynchronously waits for finish_cb and returns its
    // status (expecting exactly one call).
    int run(bool async, int timeout_s = 10)
    {
        if (async) {
            // Set before the request goes out, as the completion may arrive before the call
            // returns.
            base()->async = 1;
            base()->finish_cb = on_finish;
        }
        int ret = tavro_device_request(dev_, code_, rec_, timeout_s);
        if (!async)
            return ret;
        EXPECT_EQ(ret, TAVRO_ASYNC_ACCEPTED);
        // A refused request has no completion to wait for, so its error is returned at once.
        if (ret != TAVRO_ASYNC_ACCEPTED)
            return ret;
        // The default wait of 20 s is longer than the default request timeout of 10 s, so the
        // SDK's own timeout can still arrive as a status.
        EXPECT_TRUE(outcome.wait_finished());
        std::vector<int> statuses = outcome.statuses_now();
        EXPECT_EQ(statuses.size(), 1u);
        return statuses.empty() ? TAVRO_ERR_TIMEOUT : statuses.front();
    }

    // Still alive while the destructor's body destroys the request that points to it.
    Outcome outcome;

private:
    tavro_device_ctx_t* dev_;
    uint32_t code_;
    void* rec_ = nullptr;
};

// Uses the terminal store's own rule, so a test can work out the id of any data it sends.
inline std::string id_of(const std::string& data)
{
    return emterm::ResourceStore::id_for(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

// The id of an advertisement the terminal holds from the start.
inline std::string held_ad(emterm::Tasks& tasks)
{
    // Needs a non-empty store. The set and get entries both rely on the same resource staying in
    // front.
    return tasks.resources().front().id;
}

// Every task, in an order that works on a fresh terminal: login before
// state and logout, resource add before search, get and delete.
struct TaskCase {
    const char* name;
    uint32_t code;
    // May be empty, as may check; callers have to test before calling.
    std::function<void(Record&, emterm::Tasks&)> fill;
    std::function<void(Record&, emterm::Tasks&)> check;
};

// Each login must exceed it, so a test on a fresh terminal sets it to 0 first.
inline uint32_t g_session = 0;  // from the latest login, for the logout

// The lambdas read g_session when they run, not when the table is built, so Logout sends the id
// that Login's check stored.
inline std::vector<TaskCase> task_cases()
{
    return {
        {"Information", WYM_CMD_INFORMATION, nullptr,
         [](Record& r, emterm::Tasks& t) {
             auto* info = r.as<tavro_device_info_t>();
             // The expected values come from a default Profile, so the terminal has to be running
             // with one.
             emterm::Profile p;
             EXPECT_STREQ(info->serial_number, p.serial_number.c_str());
             EXPECT_STREQ(info->firmware_version, p.firmware_version.c_str());
             EXPECT_STREQ(info->produce_model, p.produce_model.c_str());
             EXPECT_EQ(info->produce_time, p.produce_time);
             EXPECT_EQ(info->screen_width, 1280);
             EXPECT_EQ(info->screen_height, 800);
             EXPECT_EQ(info->screen_dpi, 160);
             std::vector<emterm::Resource> held = t.resources();
             size_t i = 0;
             for (tavro_resource_item_t* n = info->resource_list; n != nullptr; n = n->next, ++i) {
                 // Stops before held[i] would run past the end; the count after the loop catches a
                 // list that is too short.
                 ASSERT_LT(i, held.size());
                 EXPECT_STREQ(n->resource_id, held[i].id.c_str());
                 EXPECT_EQ(n->type, held[i].type);
                 EXPECT_EQ(n->size, held[i].data.size());
                 // The listing gives id, type and size only; contents come through ResourceGet.
                 EXPECT_EQ(n->data, nullptr);
             }
             EXPECT_EQ(i, held.size());
         }},
        {"Login", WYM_CMD_LOGIN,
         [](Record& r, emterm::Tasks&) {
             auto* in = r.as<tavro_login_param_t>();
             in->user_name = r.copy("Alice");
             in->user_code = r.copy("A-17");
             in->star = 4;
             in->style_type = TAVRO_RESOURCE_DATA_RAW;
             in->style_data = r.bytes("login style");
             in->style_len = 11;
         },
         [](Record& r, emterm::Tasks&) {
             // Also holds when the table runs twice on one terminal: the second login must get a
             // higher id than the first.
             EXPECT_GT(r.as<tavro_login_param_t>()->session_id, g_session);
             g_session = r.as<tavro_login_param_t>()->session_id;
         }},
        {"State", WYM_CMD_STATUS, nullptr,
         [](Record& r, emterm::Tasks&) {
             auto* st = r.as<tavro_state_param_t>();
             EXPECT_EQ(st->session_id, g_session);
             EXPECT_STREQ(st->user_name, "Alice");
             EXPECT_STREQ(st->user_code, "A-17");
             // Allows 5 seconds between the terminal's clock and the test's.
             EXPECT_NEAR((double)st->machine_date, (double)time(nullptr), 5);
         }},
        {"Logout", WYM_CMD_LOGOUT,
         [](Record& r, emterm::Tasks&) { r.as<tavro_logout_param_t>()->session_id = g_session; }, nullptr},
        {"Evaluate", WYM_CMD_EVALUATE,
         [](Record& r, emterm::Tasks&) {
             auto* in = r.as<tavro_evaluate_param_t>();
             in->user_code = r.copy("A-17");
             in->star = 5;
             in->style_type = TAVRO_RESOURCE_DATA_RAW;
             in->style_data = r.bytes("stars");
             in->style_len = 5;
         },
         [](Record& r, emterm::Tasks&) {
             auto* out = r.as<tavro_evaluate_param_t>();
             EXPECT_EQ(out->val, 5);
             // The length leaves out the terminator: 4 + 1 + 9 characters for the text below,
             // which must still be terminated for the string comparison.
             EXPECT_EQ(out->result_len, 14u);
             EXPECT_STREQ(out->result_data, "Very satisfied");
         }},
        {"Message", WYM_CMD_MESSAGER,
         [](Record& r, emterm::Tasks&) {
             auto* in = r.as<tavro_message_param_t>();
             in->type = 2;
             in->title = r.copy("Number 42 to counter 3");
             in->view_time = 5;
         },
         nullptr},
        {"Input", WYM_CMD_INPUT,
         [](Record& r, emterm::Tasks&) {
             r.as<tavro_input_param_t>()->type = 3;
             r.as<tavro_input_param_t>()->title = r.copy("PIN");
         },
         [](Record& r, emterm::Tasks&) {
             auto* out = r.as<tavro_input_param_t>();
             // The same digits come back both as a number and as text.
             EXPECT_EQ(out->val, 123456);
             EXPECT_EQ(out->result_len, 6u);
             EXPECT_STREQ(out->result_data, "123456");
         }},
        {"Sign", WYM_CMD_SIGN, [](Record& r, emterm::Tasks&) { r.as<tavro_sign_param_t>()->pen_size = 3; },
         [](Record& r, emterm::Tasks&) {
             auto* out = r.as<tavro_sign_param_t>();
             EXPECT_EQ(out->result_format, 0);
             EXPECT_EQ(out->width, 600);
             EXPECT_EQ(out->height, 300);
             QImage image;
             // Decodes the picture, so the width and height reported above are checked against the
             // real pixels.
             ASSERT_TRUE(image.loadFromData(out->image, (int)out->image_len, "PNG"));
             EXPECT_EQ(image.size(), QSize(600, 300));
         }},
        {"AdvertisementSet", WYM_CMD_ADVERTISEMENT,
         [](Record& r, emterm::Tasks& t) {
             auto* in = r.as<tavro_advertisement_param_t>();
             in->set = 1;
             in->show_time = 8;
             in->click_show_time = 25;
             in->count = 1;
             in->resource_ids = static_cast<char**>(r.base()->pool->calloc(r.base()->pool, sizeof(char*)));
             in->resource_ids[0] = r.copy(held_ad(t));
         },
         nullptr},
        {"AdvertisementGet", WYM_CMD_ADVERTISEMENT, nullptr,
         [](Record& r, emterm::Tasks& t) {
             // Same command as the entry before, but without set: it must read back the 8, 25 and
             // single id stored there.
             auto* out = r.as<tavro_advertisement_param_t>();
             EXPECT_EQ(out->show_time, 8);
             EXPECT_EQ(out->click_show_time, 25);
             ASSERT_EQ(out->count, 1u);
             EXPECT_STREQ(out->resource_ids[0], held_ad(t).c_str());
         }},
        {"ResourceAdd", WYM_CMD_RESOURCE_ADD,
         [](Record& r, emterm::Tasks&) {
             auto* in = r.as<tavro_resource_param_t>();
             in->resource_type = WYM_RESOURCE_EVALUATE_STYLE;
             in->data = r.bytes("abc");
             in->size = 3;
         },
         [](Record& r, emterm::Tasks&) {
             tavro_resource_item_t* n = r.as<tavro_resource_param_t>()->result_list;
             ASSERT_NE(n, nullptr);
             // The id follows from the content: the first 8 bytes of the MD5 of abc, in upper-case
             // hex. The search, get and delete entries rely on it.
             EXPECT_STREQ(n->resource_id, "900150983CD24FB0");
             EXPECT_EQ(n->type, WYM_RESOURCE_EVALUATE_STYLE);
             EXPECT_EQ(n->size, 3u);
             EXPECT_EQ(n->next, nullptr);
         }},
        {"ResourceSearch", WYM_CMD_RESOURCE_SEARCH,
         [](Record& r, emterm::Tasks&) { r.as<tavro_resource_param_t>()->resource_type = WYM_RESOURCE_EVALUATE_STYLE; },
         [](Record& r, emterm::Tasks&) {
             tavro_resource_item_t* n = r.as<tavro_resource_param_t>()->result_list;
             ASSERT_NE(n, nullptr);
             EXPECT_STREQ(n->resource_id, "900150983CD24FB0");
             // Expects a single match, so the terminal may hold no other resource of this type.
             EXPECT_EQ(n->next, nullptr);
         }},
        {"ResourceGet", WYM_CMD_RESOURCE_GET,
         [](Record& r, emterm::Tasks&) {
             auto* in = r.as<tavro_resource_param_t>();
             in->resource_id = r.copy("900150983CD24FB0");
             in->resource_type = WYM_RESOURCE_EVALUATE_STYLE;
         },
         [](Record& r, emterm::Tasks&) {
             tavro_resource_item_t* n = r.as<tavro_resource_param_t>()->result_list;
             ASSERT_NE(n, nullptr);
             // Must hold before 3 bytes are read from data below.
             ASSERT_EQ(n->size, 3u);
             EXPECT_EQ(std::string(reinterpret_cast<char*>(n->data), 3), "abc");
         }},
        {"ResourceDelete", WYM_CMD_RESOURCE_DEL,
         [](Record& r, emterm::Tasks&) { r.as<tavro_resource_param_t>()->resource_id = r.copy("900150983CD24FB0"); },
         [](Record&, emterm::Tasks& t) {
             // Looks at the terminal's own store, not at the record. With abc gone the table can
             // run again from the same state.
             for (const emterm::Resource& held : t.resources())
                 EXPECT_NE(held.id, "900150983CD24FB0");
         }},
    };
}

#endif
