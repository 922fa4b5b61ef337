// A test-only SDK linked in place of libtavro.so: the same functions, with
// one terminal whose requests the test completes when and where it likes,
// and books of every record it hands out.
//
//   fake_sdk::reset();
//   fake_sdk::state().on_submit = [](tavro_msg_base_t* r) { fake_sdk::finish(r, 0); };
//   ... the page submits; the hook runs inside tavro_device_request ...
//   fake_sdk::finish_all(-49); fake_sdk::remove_device();
//   EXPECT_EQ(fake_sdk::live_records(), 0);
#ifndef TAVRO_TEST_FAKE_SDK_H
#define TAVRO_TEST_FAKE_SDK_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libtavro.h"

namespace fake_sdk {

struct State {
    int init_result = 0;
    std::vector<std::string> ids = {"fake@T1"};
    int open_result = 0;
    int info_result = 0;
    std::string serial_number = "FAKE0001";
    std::uint32_t produce_time = 0;
    // A negative value refuses every asynchronous request with it.
    int submit_result = TAVRO_ASYNC_ACCEPTED;
    // Request ids start above 32 bits and step by 2^32, so that two of them
    // share their low 32 bits.
    std::uint64_t next_req_id = 0x100000007ull;
    std::uint64_t req_id_step = 0x100000000ull;
    // Runs inside tavro_device_request after the request is filed and
    // before it returns.
    std::function<void(tavro_msg_base_t*)> on_submit;
    // tavro_device_close ends the pending requests with -49 unless this is
    // set (an engine that would still complete them later).
    bool close_leaves_pending = false;
};

State& state();
void reset();

// Completes a pending request (finish_cb with status) on a thread of the
// fake's own, as an engine thread does, and waits for it.
void finish(tavro_msg_base_t* record, int status);
// Every pending request, oldest first.
void finish_all(int status);
// A pen event of a pending sign request, through its track_cb, on a thread
// of the fake's own.
void pen_event(tavro_msg_base_t* record, std::uint32_t code);
// The open device's remove_cb, on a thread of the fake's own.
void remove_device();

std::vector<tavro_msg_base_t*> pending();
int live_records();
int records_created();
// Destroys of a record that was not live (a second destroy).
int bad_destroys();
int opens();
std::string opened_id();
bool device_open();

} // namespace fake_sdk

#endif
