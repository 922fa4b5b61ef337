// tavro_demo: the SDK's main road on an emulated terminal.
//
// The process puts one emulated terminal on a virtual USB bus and then acts
// as an ordinary SDK client of libtavro.so: it enumerates and opens the
// terminal, reads its information and state, logs a staff member in, runs a
// signature with its live pen track, an evaluation and a keypad input,
// stores a resource, and closes everything again. Run it under umockdev's
// preload (scripts/run.sh does). The signature image is written to the path
// given as the only argument, if any.
#include "libtavro.h"
#include "task_terminal.h"
#include "virtual_usb.h"

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Each synchronous request goes through run, which creates a record, lets one lambda fill it and
// another print the result, and destroys it. The signature goes through run_sign instead, where
// SDK callbacks report to a Completion that the calling thread waits on. run_tasks calls them in
// order, carries the session id from login to logout, and counts failures; main turns that count
// into the exit status.
constexpr uint32_t kInfo = 0x02F12001;
constexpr uint32_t kState = 0x02F12002;
constexpr uint32_t kLogin = 0x02F12003;
constexpr uint32_t kLogout = 0x02F12004;
constexpr uint32_t kEvaluate = 0x02F12010;
constexpr uint32_t kSign = 0x02F12020;
constexpr uint32_t kInput = 0x02F12028;
constexpr uint32_t kResourceAdd = 0x02F12052;
constexpr uint32_t kResourceSearch = 0x02F12051;
constexpr int kTimeout = 10;

// The SDK forwards every line; the demo shows only the gravest.
__attribute__((format(printf, 6, 0))) int on_log(tavro_ctx_t*, int level, const char* file,
                                                 unsigned long, int line, const char* fmt,
                                                 va_list args)
{
    // Levels 0 and 1 are printed, higher ones dropped.
    if (level > 1)
        return 0;
    std::fprintf(stderr, "[sdk %s:%d] ", file, line);
    std::vfprintf(stderr, fmt, args);
    return 0;
}

// Waits for the one finish_cb of an asynchronous request.
struct Completion {
    // Guards the fields below, which the callbacks write and the waiting thread reads.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int status = 0;
    int events = 0;
    // -1 means that no pen down has been seen yet; on_pen tests first_x for it.
    int first_x = -1, first_y = -1;  // the first pen down

    void finish(int s)
    {
        std::lock_guard<std::mutex> lock(mutex);
        status = s;
        done = true;
        // Notified with the mutex held: the waiter cannot return from wait and destroy this object
        // while it is still being used here.
        cv.notify_all();
    }
    int wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate covers both a spurious wake-up and a finish that came before the wait
        // began.
        cv.wait(lock, [this] { return done; });
        return status;
    }
};

// Works only for records that begin with tavro_msg_base_t and whose first user_data slot was set
// to a Completion, as run_sign does.
Completion* completion_of(void* record)
{
    return static_cast<Completion*>(static_cast<tavro_msg_base_t*>(record)->user_data[0]);
}

int on_pen(tavro_sign_param_t* param, uint64_t, const tavro_sign_event_t* ev)
{
    Completion* c = completion_of(param);
    std::lock_guard<std::mutex> lock(c->mutex);
    ++c->events;
    // Keeps the position of the first event with code 1; later ones only raise the count.
    if (ev->event == 1 && c->first_x < 0) {
        c->first_x = ev->x;
        c->first_y = ev->y;
    }
    return 0;
}

int on_finish(void* record, int status)
{
    // Must be the last use of the record: once finish has run, run_sign may go on to destroy it.
    completion_of(record)->finish(status);
    return 0;
}

// Creates a record for code, lets fill set it up and runs it synchronously.
template <typename Record, typename Fill, typename Show>
int run(tavro_device_ctx_t& dev, uint32_t code, const char* what, Fill fill, Show show)
{
    // Record has to be the type that belongs to code, since the cast from the untyped pointer is
    // not checked.
    void* raw = nullptr;
    int rc = tavro_device_request_create(&dev, code, &raw);
    if (rc != 0) {
        std::printf("%-12s create failed: %d\n", what, rc);
        return rc;
    }
    Record* record = static_cast<Record*>(raw);
    // Pointers stored by fill must stay valid until the request returns.
    fill(*record);
    rc = tavro_device_request(&dev, code, record, kTimeout);
    if (rc == 0)
        show(*record);
    else
        std::printf("%-12s failed: %d\n", what, rc);
    tavro_device_request_destroy(&dev, &raw);
    return rc;
}

int run_sign(tavro_device_ctx_t& dev, const char* image_path)
{
    void* raw = nullptr;
    int rc = tavro_device_request_create(&dev, kSign, &raw);
    if (rc != 0)
        return rc;
    auto* sign = static_cast<tavro_sign_param_t*>(raw);
    // Lives on this stack frame while the callbacks hold its address, so an accepted request has
    // to be waited for before leaving.
    Completion done;
    sign->base.async = 1;
    sign->base.finish_cb = on_finish;
    sign->base.user_data[0] = &done;
    sign->track_cb = on_pen;
    sign->name = const_cast<char*>("demo");
    sign->title = const_cast<char*>("Please sign here");
    sign->pen_size = 3;
    rc = tavro_device_request(&dev, kSign, sign, kTimeout);
    // 99999 is the result for a request that was accepted and will end through finish_cb. With any
    // other value the function leaves without waiting, as no callback is expected.
    if (rc != 99999) {
        std::printf("%-12s failed: %d\n", "sign", rc);
        tavro_device_request_destroy(&dev, &raw);
        return rc;
    }
    // From here rc is the final status given to finish_cb, not the result of the submission.
    rc = done.wait();
    if (rc == 0) {
        std::printf("%-12s %d pen events (first at %d,%d), %ux%d image of %u bytes\n", "sign",
                    done.events, done.first_x, done.first_y, sign->width, sign->height,
                    sign->image_len);
        if (image_path && sign->image_len > 0) {
            FILE* f = std::fopen(image_path, "wb");
            // A short write counts as a failure as well. Neither failure changes rc, so an unsaved
            // image does not fail the task.
            if (f && std::fwrite(sign->image, 1, sign->image_len, f) == sign->image_len)
                std::printf("%-12s image saved as %s\n", "", image_path);
            else
                std::printf("%-12s cannot write %s\n", "", image_path);
            if (f)
                std::fclose(f);
        }
    } else {
        std::printf("%-12s finished with %d\n", "sign", rc);
    }
    // The image belongs to the record, so this comes after it has been written out.
    tavro_device_request_destroy(&dev, &raw);
    return rc;
}

int run_tasks(tavro_device_ctx_t& dev, const char* image_path)
{
    static uint8_t style[] = "<style>evaluation</style>";
    int failures = 0;
    // The comparison is evaluated before the addition, so any non-zero rc adds exactly 1.
    auto count = [&failures](int rc) { failures += rc != 0; };

    count(run<tavro_device_info_t>(dev, kInfo, "information", [](auto&) {}, [](auto& r) {
        int n = 0;
        for (auto* it = r.resource_list; it; it = it->next)
            ++n;
        std::printf("%-12s serial %s, firmware %s, model %s, screen %dx%d, %d resources\n",
                    "information", r.serial_number, r.firmware_version, r.produce_model,
                    r.screen_width, r.screen_height, n);
    }));
    // Filled by the login's show step. If the login fails it stays 0, and the logout is still sent
    // with that value.
    uint32_t session = 0;
    count(run<tavro_login_param_t>(dev, kLogin, "login",
        [](auto& r) {
            r.user_name = const_cast<char*>("Alice");
            r.user_code = const_cast<char*>("A-0042");
            r.style_type = TAVRO_RESOURCE_DATA_RAW;
            r.style_data = style;
            // Leaves out the terminating NUL: the array has 26 bytes, the text 25.
            r.style_len = sizeof style - 1;
        },
        [&session](auto& r) {
            session = r.session_id;
            std::printf("%-12s session %u\n", "login", r.session_id);
        }));
    count(run<tavro_state_param_t>(dev, kState, "state", [](auto&) {}, [](auto& r) {
        std::printf("%-12s session %u, staff %s (%s)\n", "state", r.session_id,
                    r.user_name ? r.user_name : "-", r.user_code ? r.user_code : "-");
    }));
    // A failed task does not stop the following ones; it only adds to the count.
    count(run_sign(dev, image_path));
    count(run<tavro_evaluate_param_t>(dev, kEvaluate, "evaluate",
        [](auto& r) {
            r.style_type = TAVRO_RESOURCE_DATA_RAW;
            r.style_data = style;
            r.style_len = sizeof style - 1;
        },
        [](auto& r) {
            std::printf("%-12s rating %d, \"%s\"\n", "evaluate", r.val,
                        r.result_data ? r.result_data : "");
        }));
    count(run<tavro_input_param_t>(dev, kInput, "input",
        [](auto& r) {
            r.type = 3;
            r.title = const_cast<char*>("Your phone number");
        },
        [](auto& r) {
            std::printf("%-12s typed \"%s\"\n", "input", r.result_data ? r.result_data : "");
        }));
    static uint8_t photo[] = "a head photo";
    count(run<tavro_resource_param_t>(dev, kResourceAdd, "resource add",
        [](auto& r) {
            r.resource_type = 8;
            r.data = photo;
            // Again without the NUL: 12 of the 13 bytes.
            r.size = sizeof photo - 1;
        },
        [](auto& r) {
            std::printf("%-12s stored as %s\n", "resource add",
                        r.result_list && r.result_list->resource_id ? r.result_list->resource_id
                                                                    : "?");
        }));
    // Comes after the add, so the new resource can appear in the list.
    count(run<tavro_resource_param_t>(dev, kResourceSearch, "search",
        [](auto& r) { r.resource_type = 0; },
        [](auto& r) {
            std::printf("%-12s", "search");
            for (auto* it = r.result_list; it; it = it->next)
                std::printf(" %s(type %d)", it->resource_id, it->type);
            std::printf("\n");
        }));
    count(run<tavro_logout_param_t>(dev, kLogout, "logout",
        [session](auto& r) { r.session_id = session; },
        [](auto&) { std::printf("%-12s done\n", "logout"); }));
    // Between 0 and 9, one for each task that failed.
    return failures;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* image_path = argc > 1 ? argv[1] : nullptr;
    // The bus comes before the SDK opens libusb.
    vusb::Bus bus;
    // Declared after the bus it uses, so it is destroyed before it; both outlive the SDK context
    // freed below.
    emterm::TaskTerminal terminal(bus);

    tavro_ctx_t ctx;
    // Members that the demo does not set, other callbacks among them, are thus zero.
    std::memset(&ctx, 0, sizeof ctx);
    ctx.log_cb = on_log;
    char version[255];
    tavro_version(version);
    if (tavro_init(&ctx) != 0) {
        std::fprintf(stderr, "tavro_init failed\n");
        return 1;
    }
    std::printf("libtavro %s\n", version);

    char ids[4096];
    std::memset(ids, 0, sizeof ids);
    int n = tavro_device_enum(&ctx, ids, sizeof ids);
    std::printf("%-12s %d terminal(s)%s%s\n", "enumerate", n, n > 0 ? ", first " : "",
                n > 0 ? ids : "");
    // Starts at 1, so that finding no terminal or failing to open it also ends with exit status 1.
    int failures = 1;
    if (n > 0) {
        tavro_device_ctx_t dev;
        std::memset(&dev, 0, sizeof dev);
        // One byte less than the field: the memset above has left a NUL in the last place.
        // Whatever follows the first id's own NUL is copied too but not read as part of the
        // string.
        std::memcpy(dev.id, ids, sizeof dev.id - 1);  // the first id, NUL-terminated
        int rc = tavro_device_open(&ctx, &dev);
        if (rc == 0) {
            failures = run_tasks(dev, image_path);
            tavro_device_close(&dev);
        } else {
            std::printf("open %s failed: %d\n", dev.id, rc);
        }
    }
    // Follows tavro_device_close, since the device was opened on this context.
    tavro_free(&ctx);
    std::printf("%s\n", failures == 0 ? "all tasks succeeded" : "some tasks failed");
    return failures == 0 ? 0 : 1;
}
