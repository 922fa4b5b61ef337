/*
 * Takes the host's frames, has the matching command form an answer, and sends the resulting frames
 * when they fall due. Tasks::receive lays them in a queue sorted by time, from which one thread,
 * run_sender, takes them and hands them to the sink. Scripts bend this path: they can delay,
 * replace or withhold an answer, or remove the terminal. One mutex guards the whole state, but the
 * sink and removal calls run with it released, while the busy flag tells others that a call is
 * under way.
 */
#include "tasks_internal.h"

#include "tavro_device_comm.h"
#include "wym_codes.h"

#include <cstdio>
#include <ctime>

namespace emterm {

namespace {

// Bytes that no message decodes from: field 1 announces 127 bytes and one follows.
const Bytes kMalformedBody = {0x0A, 0x7F, 0x00};

// Scripts for a code are used in the order they were added. One with times 2 serves two requests
// and is then dropped; one with a negative count is never used up and keeps those behind it
// waiting.
Script take_script(std::map<std::uint32_t, std::deque<Script>>& scripts, std::uint32_t svr_code)
{
    auto it = scripts.find(svr_code);
    if (it == scripts.end() || it->second.empty())
        return Script();
    std::deque<Script>& list = it->second;
    Script s = list.front();
    if (list.front().times > 0 && --list.front().times == 0)
        list.pop_front();
    return s;
}

void run_sender(Tasks::State& st)
{
    std::unique_lock<std::mutex> lock(st.mutex);
    while (!st.stop) {
        if (st.due.empty()) {
            // After each wake the loop starts again, so a stop, a false wake-up and a new action
            // are all handled by the same tests.
            st.wake.wait(lock);
            continue;
        }
        auto first = st.due.begin();
        // A copy: a cancel may drop the action while the thread waits.
        const Clock::time_point when = first->first.first;
        if (when > Clock::now()) {
            // The wait also ends when schedule() adds something, so a newly queued action that is
            // due earlier is not held up.
            st.wake.wait_until(lock, when);
            continue;
        }
        // From here on a cancel no longer finds the action, so this frame still goes out.
        Action action = std::move(first->second);
        st.due.erase(first);
        // The task ends before its answer is sent: a host that has the answer in hand no longer
        // finds the task running. The end notice is queued behind this frame.
        if (action.final) {
            auto task = st.running.find(action.key);
            if (task != st.running.end())
                st.end_task(task);
        }
        if (action.remove) {
            // The terminal is gone: nothing of any task goes out any more.
            st.due.clear();
            st.running.clear();
        }
        Tasks::FrameSink sink = st.sink;
        std::function<void()> remove = st.remove;
        // Set before the lock is released, so that settle() and wait_idle() cannot take the gap
        // for idleness.
        st.busy = true;
        lock.unlock();
        if (action.remove) {
            if (remove)
                remove();
        } else if (sink) {
            sink(std::move(action.frame));
        }
        lock.lock();
        st.busy = false;
        st.changed.notify_all();
    }
}

}  // namespace

// The body is placed behind room for the header, which msg_encode then writes. If encoding fails
// the result is empty.
Bytes make_frame(std::uint8_t type, std::uint32_t svr_code, std::uint32_t flags, std::uint64_t req_id,
                 const Bytes& body, std::uint64_t sid)
{
    Bytes frame((std::size_t)hdr_len + body.size());
    std::copy(body.begin(), body.end(), frame.begin() + hdr_len);
    _Msg head = {};
    head.type = type;
    head.svr_code = svr_code;
    head.flags = flags;
    head.sid = sid;
    head.req_id = req_id;
    head.body_len = (std::int32_t)body.size();
    std::size_t len = frame.size();
    if (msg_encode(frame.data(), &len, &head) != 0)
        return {};
    return frame;
}

// The profile's resources go in through the same add() as the host's, so the store gives them
// their ids.
Tasks::State::State(Profile p) : profile(std::move(p))
{
    for (const Resource& r : profile.resources)
        store.add(r.type, r.flags, r.data.data(), r.data.size());
}

void Tasks::State::schedule(Clock::time_point when, Action action)
{
    // The sequence number keeps keys unique: without it, a second action for the same moment would
    // be lost. It also keeps such actions in the order they were queued.
    due.emplace(std::make_pair(when, seq++), std::move(action));
    wake.notify_one();
}

// True means that the task was running, even if it is not cancellable and simply goes on. False
// means that there was none. Without the answer flag the task ends in silence.
bool Tasks::State::cancel(const TaskKey& key, std::uint32_t status)
{
    auto task = running.find(key);
    if (task != running.end() && !task->second.cancellable)
        return true;
    for (auto it = due.begin(); it != due.end();) {
        if (it->second.task && it->second.key == key)
            it = due.erase(it);
        else
            ++it;
    }
    if (task == running.end())
        return false;
    if (task->second.answer) {
        Action a;
        a.key = key;
        a.task = true;
        a.final = true;
        a.frame = make_frame(WYM_TYPE_RSP, task->second.svr_code, status, key.second, {}, key.first);
        schedule(Clock::now(), std::move(a));
    }
    // Comes after the cancel's answer has been queued, so the end notice follows it.
    end_task(task);
    return true;
}

void Tasks::State::end_task(std::map<TaskKey, Running>::iterator task)
{
    if (task->second.notified)
        notify_task(task->first, task->second, 0);
    running.erase(task);
}

void Tasks::State::keep_received(Frame frame)
{
    // A terminal that serves for long keeps only its latest frames.
    received_bytes += frame.body.size();
    received.push_back(std::move(frame));
    std::size_t drop = 0;
    // The loop cannot run past the end: once all frames are counted out, both totals are zero. A
    // single frame above the byte limit is therefore dropped too.
    while (received.size() - drop > kReceivedFrames || received_bytes > kReceivedBytes) {
        received_bytes -= received[drop].body.size();
        ++drop;
    }
    received.erase(received.begin(), received.begin() + (long)drop);
    changed.notify_all();
}

// The sending thread must not wait here, since it alone clears the busy flag and would wait for
// itself. Others give up the lock while they wait.
void Tasks::State::settle(std::unique_lock<std::mutex>& lock) const
{
    // The sending thread itself may change them from inside a call.
    if (std::this_thread::get_id() != sender.get_id())
        changed.wait(lock, [&] { return !busy; });
}

std::uint64_t Tasks::State::now_seconds() const
{
    return (std::uint64_t)std::time(nullptr) + clock_offset;
}

Tasks::Tasks(Profile profile) : state_(std::make_unique<State>(std::move(profile)))
{
    state_->sender = std::thread(run_sender, std::ref(*state_));
}

Tasks::~Tasks()
{
    {
        // Setting the flag under the mutex keeps the sender from missing it between its test and
        // its wait. The join comes after the lock is released, because the sender needs the lock
        // to finish. Actions still queued are not sent.
        std::lock_guard<std::mutex> guard(state_->mutex);
        state_->stop = true;
        state_->wake.notify_all();
    }
    state_->sender.join();
}

// Once this returns on any thread but the sender, the old sink is not running and is not called
// again, so what it refers to may go.
void Tasks::set_sink(FrameSink sink)
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->settle(lock);
    state_->sink = std::move(sink);
}

void Tasks::set_remove(std::function<void()> remove)
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->settle(lock);
    state_->remove = std::move(remove);
}

bool read_frame(const std::uint8_t* frame, std::size_t len, Frame& out)
{
    _Msg head = {};
    if (len > (std::size_t)INT32_MAX || msg_decode(frame, (int)len, &head, nullptr, nullptr) != 0)
        return false;
    out = Frame{head.type, head.svr_code, head.flags, head.sid, head.req_id,
                Bytes(head.body, head.body + head.body_len)};
    return true;
}

void Tasks::receive(const std::uint8_t* frame, std::size_t len)
{
    _Msg head = {};
    if (len > (std::size_t)INT32_MAX || msg_decode(frame, (int)len, &head, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "emulated terminal: frame of %zu bytes dropped\n", len);
        return;
    }
    State& st = *state_;
    std::lock_guard<std::mutex> guard(st.mutex);
    // Kept before the type is checked, so wait_received() also sees frames that are then dropped.
    st.keep_received(Frame{head.type, head.svr_code, head.flags, head.sid, head.req_id,
                           Bytes(head.body, head.body + head.body_len)});
    if (head.type != WYM_TYPE_REQ) {
        std::fprintf(stderr, "emulated terminal: frame of type %d dropped\n", head.type);
        return;
    }
    Request req;
    req.svr_code = head.svr_code;
    req.timeout = head.flags;
    req.key = TaskKey(head.sid, head.req_id);
    req.body = head.body;
    req.body_len = (std::size_t)head.body_len;

    // A script is used up here even if the command proves unknown or gives no reply.
    Script script = take_script(st.scripts, head.svr_code);
    Answer answer;
    if (Command command = command_for(head.svr_code)) {
        answer = command(st, req);
    } else {
        std::fprintf(stderr, "emulated terminal: unknown command 0x%08X\n", (unsigned)head.svr_code);
        answer.status = kStatusUnknownCommand;
    }
    if (!answer.reply)
        return;

    Running task;
    task.svr_code = head.svr_code;
    // A task that ends in a removal counts as unanswered, so a cancel sends nothing for it.
    task.answer = script.answer && script.remove_after < 0;
    task.cancellable = script.cancellable;
    task.seq = st.seq;
    task.timeout = head.flags;
    if (answer.status == kStatusOk && st.task_notices && st.profile.shown_tasks.count(head.svr_code)) {
        // Told before anything of the task goes out.
        task.notified = true;
        task.notice_id = std::to_string(++st.notices);
        st.notify_task(req.key, task, 1);
    }

    std::vector<Bytes> stream = std::move(answer.stream);
    stream.insert(stream.end(), script.stream.begin(), script.stream.end());
    Clock::time_point at = Clock::now();
    auto action = [&](bool final) {
        Action a;
        a.key = req.key;
        a.task = true;
        a.final = final;
        return a;
    };
    std::size_t sent = 0;
    for (const Bytes& body : stream) {
        // With remove_after 2, two bodies go out and the removal falls two intervals after the
        // start.
        if (script.remove_after >= 0 && sent == (std::size_t)script.remove_after)
            break;
        Action a = action(false);
        a.frame = make_frame(WYM_TYPE_STREAM, head.svr_code, 0, head.req_id, body, head.sid);
        st.schedule(at, std::move(a));
        at += st.profile.pen_interval;
        ++sent;
    }
    if (script.remove_after >= 0) {
        // Mid-stream it leaves where the next frame would have gone, else
        // where the answer would have.
        Action a = action(true);
        a.remove = true;
        st.schedule(sent < stream.size() ? at : at + script.delay, std::move(a));
    } else if (script.answer) {
        std::uint32_t status = script.status ? script.status : answer.status;
        // A status other than 0 always goes without a body. Otherwise a malformed body comes
        // before the script's own, and that before the command's.
        const Bytes& body = status             ? Bytes()
                            : script.malformed ? kMalformedBody
                            : script.own_body  ? script.body
                                               : answer.body;
        Action a = action(true);
        a.frame = make_frame(WYM_TYPE_RSP, head.svr_code, status, head.req_id, body, head.sid);
        st.schedule(at + script.delay, std::move(a));
    }
    // The lock is still held, so the sender cannot have taken the answer before this entry exists.
    // A task scripted not to answer stays here until a cancel or a removal.
    st.running[req.key] = std::move(task);
}

void Tasks::send(Bytes frame)
{
    State& st = *state_;
    std::lock_guard<std::mutex> guard(st.mutex);
    Action a;
    a.frame = std::move(frame);
    st.schedule(Clock::now(), std::move(a));
}

void Tasks::script(std::uint32_t svr_code, Script s)
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    if (s.times != 0)
        state_->scripts[svr_code].push_back(std::move(s));
}

void Tasks::clear_scripts()
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->scripts.clear();
}

// The change runs under the mutex, so it must not call back into Tasks. New entries in the
// profile's resources do not reach the store, which was filled once at the start.
void Tasks::update(const std::function<void(Profile&)>& change)
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    change(state_->profile);
}

void Tasks::set_clock_offset(std::int64_t seconds)
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    state_->clock_offset = (std::uint64_t)seconds;
}

std::int64_t Tasks::clock_offset() const
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    return (std::int64_t)state_->clock_offset;
}

std::vector<Frame> Tasks::received() const
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->received;
}

// The test runs under the mutex each time something changes, so it must not call Tasks either. On
// timeout its last result is returned.
bool Tasks::wait_received(const std::function<bool(const std::vector<Frame>&)>& pred,
                          std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [&] { return pred(state_->received); });
}

// A delayed answer still in the queue counts as work; a task that will never answer does not.
bool Tasks::wait_idle(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout,
                                    [&] { return state_->due.empty() && !state_->busy; });
}

std::vector<Resource> Tasks::resources() const
{
    std::lock_guard<std::mutex> guard(state_->mutex);
    return state_->store.entries();
}

}  // namespace emterm
