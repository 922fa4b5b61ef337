// Inner records of the terminal's task layer, shared by the engine
// (terminal_tasks.cpp) and the commands (task_handlers.cpp).
#ifndef TAVRO_TERMINAL_TASKS_INTERNAL_H
#define TAVRO_TERMINAL_TASKS_INTERNAL_H

#include "terminal_tasks.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace emterm {

using Clock = std::chrono::steady_clock;
// A task is known by the host's device id and its request id.
using TaskKey = std::pair<std::uint64_t, std::uint64_t>;

// A request as the commands see it.
struct Request {
    std::uint32_t svr_code = 0;
    std::uint32_t timeout = 0;  // header flags of a request
    TaskKey key;
    const std::uint8_t* body = nullptr;
    std::size_t body_len = 0;
};

// What a command makes of a request.
struct Answer {
    bool reply = true;             // false: nothing goes back (the host's cancel)
    std::uint32_t status = kStatusOk;
    Bytes body;                    // sent with status 0 only
    std::vector<Bytes> stream;     // the task's own STREAM bodies, before the answer
};

// One frame (or the removal) falling due.
struct Action {
    TaskKey key;
    bool task = false;    // belongs to the task `key` (a cancel drops it)
    bool final = false;   // its answer: the task ends when it goes
    bool remove = false;  // the terminal leaves
    Bytes frame;
};

// A task that has not answered yet.
struct Running {
    std::uint32_t svr_code = 0;
    bool answer = true;       // answered when cancelled
    bool cancellable = true;  // a cancel ends it
    std::uint64_t seq = 0;    // arrival order
    bool notified = false;    // its start was told: its end is told too
    std::string notice_id;
    std::uint32_t timeout = 0;
};

struct Session {
    std::uint32_t id = 0;  // 0: nobody logged in
    std::string user_name;
    std::string user_code;
    Bytes head_photo;
};

struct Adverts {
    std::int32_t show_time = 10;
    std::int32_t click_show_time = 30;
    std::int32_t to = 3;
    std::vector<std::string> ids;
};

struct Tasks::State {
    explicit State(Profile p);

    static constexpr std::size_t kReceivedFrames = 4096;
    static constexpr std::size_t kReceivedBytes = 64u << 20;

    mutable std::mutex mutex;
    mutable std::condition_variable wake;     // the sending thread
    mutable std::condition_variable changed;  // waiters on frames read and on idleness

    // Everything below under `mutex`.
    Profile profile;
    ResourceStore store;
    std::map<std::uint32_t, std::deque<Script>> scripts;
    std::vector<Frame> received;  // the latest, within the limits below
    std::size_t received_bytes = 0;
    std::map<TaskKey, Running> running;
    std::map<std::pair<Clock::time_point, std::uint64_t>, Action> due;
    std::uint64_t seq = 0;
    bool busy = false;  // an action is being carried out
    bool stop = false;
    FrameSink sink;
    std::function<void()> remove;

    Session session;
    std::uint32_t sessions = 0;  // login counter
    Adverts adverts;
    std::uint64_t peers = 0;     // registration counter
    bool task_notices = false;   // the latest registration subscribed to them
    std::uint64_t notices = 0;   // task notice counter
    std::uint64_t clock_offset = 0;  // seconds the terminal's clock is ahead, modulo 2^64

    std::thread sender;

    // Under `mutex`.
    void schedule(Clock::time_point when, Action action);
    bool cancel(const TaskKey& key, std::uint32_t status);
    // The task has answered or was cancelled: it no longer runs, and a task
    // whose start was told is told to have ended.
    void end_task(std::map<TaskKey, Running>::iterator task);
    // Tells of a task that starts (type 1) or ends (type 0).
    void notify_task(const TaskKey& key, const Running& task, std::int32_t type);
    void keep_received(Frame frame);
    // Waits until no sink or removal call runs.
    void settle(std::unique_lock<std::mutex>& lock) const;
    std::uint64_t now_seconds() const;
};

// The command of a request code, or null when the terminal knows none.
using Command = Answer (*)(Tasks::State& st, const Request& req);
Command command_for(std::uint32_t svr_code);

}  // namespace emterm

#endif
