// The emulated terminal's link engine.
#include "emulated_terminal.h"

#include <cstdio>

namespace emterm {

// Runs on the thread inside Engine::receive(), after the engine's lock is released, so the send()
// here can take that lock itself.
void Echo::on_frame(Link& link, LinkFrame&& frame)
{
    link.send(frame.payload, frame.internal);
}

// A null handler falls back to the engine's own Echo, so handler_ is never null and receive()
// calls it unchecked.
Engine::Engine(FrameHandler* handler) : handler_(handler ? handler : &echo_) {}

void Engine::set_sink(Sink* sink)
{
    // Sink calls are made under this lock, so once set_sink() returns the former sink is no longer
    // in use.
    std::lock_guard<std::mutex> lk(mutex_);
    sink_ = sink;
}

void Engine::set_handler(FrameHandler* handler)
{
    std::lock_guard<std::mutex> lk(mutex_);
    handler_ = handler ? handler : &echo_;
}

// Works in two phases: the chunk is parsed under the lock and its complete frames are collected,
// then the handler gets them with the lock released. Calling the handler from inside feed() would
// deadlock, because its send() takes the same non-recursive mutex. Bytes that come after removal
// are neither counted nor parsed.
void Engine::receive(const std::uint8_t* data, std::size_t len)
{
    std::vector<LinkFrame> frames;
    FrameHandler* handler;
    bool remove_now = false;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (counters_.removed)
            return;
        counters_.bytes_in += len;
        // The reader keeps a running total, so comparing it before and after feed() shows whether
        // this chunk announced an oversized frame.
        const std::size_t oversized = reader_.oversized();
        reader_.feed(data, len, [&](LinkFrame&& f) {
            counters_.frames_in++;
            if (f.internal)
                counters_.internal_in++;
            // The frame that reaches the threshold is counted but not handed on: after
            // remove_after_frames(3) on a new engine, frames 1 and 2 reach the handler and frame 3
            // does not. Stopping the reader leaves the rest of the chunk unparsed.
            if (remove_at_frame_ && counters_.frames_in >= remove_at_frame_) {
                remove_at_frame_ = 0;
                remove_now = true;
                reader_.stop();
                return;
            }
            frames.push_back(std::move(f));
        });
        if (reader_.oversized() != oversized)
            std::fprintf(stderr, "emulated terminal: skipped a frame longer than %zu bytes\n", link_max_payload);
        counters_.oversized = reader_.oversized();
        // Copied under the lock and used after it, so a handler replaced meanwhile must stay alive
        // until this call returns.
        handler = handler_;
        changed_.notify_all();
    }
    // Frames before the scripted one are answered; then the terminal goes.
    for (LinkFrame& f : frames)
        handler->on_frame(*this, std::move(f));
    // Must follow the handler calls, since send() refuses everything once the terminal is removed.
    if (remove_now)
        remove();
}

bool Engine::send(const Bytes& payload, bool internal)
{
    Bytes bytes;
    if (!link_encode(payload.data(), payload.size(), bytes, internal))
        return false;
    std::lock_guard<std::mutex> lk(mutex_);
    if (counters_.removed)
        return false;
    counters_.frames_out++;
    write_locked(bytes);
    // Also false when a byte script removed the terminal during this very write, although
    // frames_out has already counted the frame.
    return !counters_.removed;
}

bool Engine::send(std::initializer_list<Bytes> payloads)
{
    return send(std::vector<Bytes>(payloads));
}

bool Engine::send(const std::vector<Bytes>& payloads)
{
    // Everything is encoded before the lock is taken, so one payload that is too long means no
    // frame is sent or counted.
    Bytes bytes;
    for (const Bytes& p : payloads)
        if (!link_encode(p.data(), p.size(), bytes))
            return false;
    std::lock_guard<std::mutex> lk(mutex_);
    if (counters_.removed)
        return false;
    counters_.frames_out += payloads.size();
    write_locked(bytes);
    return !counters_.removed;
}

bool Engine::send_raw(const Bytes& bytes)
{
    std::lock_guard<std::mutex> lk(mutex_);
    if (counters_.removed)
        return false;
    write_locked(bytes);
    return !counters_.removed;
}

// The caller holds mutex_. Each pass gives the sink one piece, the smallest of what is left, the
// next scripted size and the byte budget. With sizes 1 and 1, a 10-byte write goes out as 1, 1 and
// 8. Sizes not used up by one call apply to the next.
void Engine::write_locked(const Bytes& bytes)
{
    std::size_t pos = 0;
    while (pos < bytes.size() && !counters_.removed) {
        std::size_t piece = bytes.size() - pos;
        if (split_next_ < split_.size()) {
            piece = std::min(piece, split_[split_next_++]);
            if (split_repeat_ && split_next_ == split_.size())
                split_next_ = 0;
        }
        // With a budget of 10, a 16-byte write gives the sink 10 bytes, disconnects and drops the
        // other 6.
        if (remove_on_bytes_)
            piece = std::min(piece, bytes_left_);
        if (piece > 0) {
            if (sink_)
                sink_->write(bytes.data() + pos, piece);
            counters_.writes++;
            counters_.bytes_out += piece;
            pos += piece;
        }
        if (remove_on_bytes_) {
            bytes_left_ -= piece;
            if (bytes_left_ == 0)
                disconnect_locked();
        }
    }
    changed_.notify_all();
}

// The caller holds mutex_. The early return lets scripts and remove() overlap: the sink hears
// disconnect() once until reset() clears the flag.
void Engine::disconnect_locked()
{
    if (counters_.removed)
        return;
    counters_.removed = true;
    if (sink_)
        sink_->disconnect();
    changed_.notify_all();
}

void Engine::split_writes(std::vector<std::size_t> sizes, bool repeat)
{
    std::lock_guard<std::mutex> lk(mutex_);
    split_.clear();
    // Zero sizes are dropped because a repeated list of zeros would keep write_locked() looping
    // without progress.
    for (std::size_t s : sizes)
        if (s > 0)
            split_.push_back(s);
    split_next_ = 0;
    split_repeat_ = repeat;
}

void Engine::remove_after_frames(std::size_t frames)
{
    std::lock_guard<std::mutex> lk(mutex_);
    // The threshold is absolute: with 5 frames already in, asking for 3 more sets it to 8. Zero
    // cancels the script.
    remove_at_frame_ = frames > 0 ? counters_.frames_in + frames : 0;
}

void Engine::remove_after_bytes(std::size_t bytes)
{
    std::lock_guard<std::mutex> lk(mutex_);
    remove_on_bytes_ = true;
    bytes_left_ = bytes;
    if (bytes == 0)
        disconnect_locked();
}

void Engine::remove()
{
    std::lock_guard<std::mutex> lk(mutex_);
    disconnect_locked();
}

// Only the removed flag is cleared among the counters; the totals run on, and the sink and handler
// stay set.
void Engine::reset()
{
    std::lock_guard<std::mutex> lk(mutex_);
    reader_.reset();
    split_.clear();
    split_next_ = 0;
    split_repeat_ = false;
    remove_at_frame_ = 0;
    remove_on_bytes_ = false;
    bytes_left_ = 0;
    counters_.removed = false;
    changed_.notify_all();
}

Counters Engine::counters() const
{
    std::lock_guard<std::mutex> lk(mutex_);
    return counters_;
}

bool Engine::wait_until(const std::function<bool(const Counters&)>& pred, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lk(mutex_);
    // The predicate runs with the lock held, so it must look only at the counters passed in and
    // not call the engine.
    return changed_.wait_for(lk, timeout, [&] { return pred(counters_); });
}

}  // namespace emterm
