#ifndef TAVRO_TESTS_FAKE_ENGINE_H
#define TAVRO_TESTS_FAKE_ENGINE_H

// A small engine for the core's tests: its devices file requests in a
// pending map under their own mutex, keep what they were asked, and answer
// or fail them when the test says so, following the contract of
// tavro_request.h and tavro_engine.h (ids written before filing, synchronous
// messages completed in one hold of the lock, asynchronous completions
// outside every lock).

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tavro_engine.h"
#include "tavro_handle.h"
#include "tavro_request.h"

struct FakeEngine;

struct FakeDevice {
    tavro_device_t head; // first: the core sees a tavro_device_t
    FakeEngine* engine = nullptr;

    std::mutex mutex; // over everything below
    std::map<uint64_t, tavro_msg_t*> pending;
    uint64_t next_id = 0;
    std::vector<uint32_t> commands; // cmd of every accepted request
    std::vector<std::pair<int, uint64_t>> deletes; // flags and id of every request_delete

    // request() refuses with this when not 0.
    std::atomic<int> refuse{0};
    // Called in request() after the message was filed, outside the lock, on
    // the caller's thread: a test can complete the request from a delivery
    // thread before request() returns.
    std::function<void(tavro_msg_t*)> on_filed;
    // Called in request_delete before the lock is taken.
    std::function<void(uint64_t)> on_delete;
    // Set by a test once the device counts as freed: request_delete then
    // counts a use after free instead of working.
    std::atomic<bool> gone{false};
    std::atomic<int> used_when_gone{0};
};

struct FakeEngine {
    tavro_engine_t head; // first: the core sees a tavro_engine_t
    std::vector<std::string> names;         // what enumerate lists
    std::vector<std::string> opened;        // names given to open
    std::vector<FakeDevice*> devices;       // open devices
    std::atomic<int>* destroyed = nullptr;  // counted up by destroy, owned by the test
    int enumerate_result = 0;               // < 0: enumerate fails with it
    // Called in open with the name, as the core calls open (under the
    // context's write lock).
    std::function<void(const char*)> on_open;
};

// A zeroed engine named name with the given type; the test frees it with
// destroy or fake_engine_free.
FakeEngine* fake_engine_new(tavro_handle_t* ctx, const char* name, uint8_t type);
void fake_engine_free(FakeEngine* engine);

// A device opened on engine and bound to dev as tavro_device_open binds it,
// for tests that start from an open device.
FakeDevice* fake_device_attach(FakeEngine* engine, tavro_device_ctx_t* dev, tavro_handle_t* ctx);

// Completes the pending request id with status and body: false when it is
// not pending. A synchronous message is signalled under the device's lock;
// an asynchronous one gets its asyn_callback on the calling thread, with no
// lock held.
bool fake_answer(FakeDevice* device, uint64_t id, int status, const uint8_t* body = nullptr,
                 uint32_t len = 0);
// Ends every pending request with -49 as a dropped link does.
void fake_fail_pending(FakeDevice* device);
// The id of the only pending request, or UINT64_MAX.
uint64_t fake_pending_id(FakeDevice* device);
size_t fake_pending_count(FakeDevice* device);

#endif
