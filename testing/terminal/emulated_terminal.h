// Emulated terminal: the terminal's side of the link, independent of the
// transport. Bytes from the host go in through receive(); what the terminal
// writes goes out through a Sink, one call per device write. Complete link
// frames go to a FrameHandler: Echo here, the task layer of the terminal
// later. Scripts make the terminal misbehave on purpose: writes cut at given
// sizes, removal after some frames or in the middle of a reply.
//
//   emterm::Engine engine;                 // echoes every frame
//   engine.set_sink(&sink);                // sink.write(...) per device write
//   engine.receive(bytes, n);              // host -> terminal, any cut
//   engine.send(payload);                  // one frame, one write
//   engine.send({a, b, c});                // three frames in one write
//   engine.split_writes({1, 1});           // next writes: 1 byte, 1 byte, rest
//   engine.split_writes({8192}, true);     // every write in 8192-byte pieces
//   engine.remove_after_frames(3);         // gone when the 3rd frame arrives
//   engine.remove_after_bytes(10);         // gone after 10 more bytes written
//
// Thread-safe; receive() is fed from one thread at a time. Handlers run on
// that thread without the engine's lock and answer through the Link. Sinks
// are called under the lock and must not call back into the engine.
#ifndef TAVRO_EMULATED_TERMINAL_H
#define TAVRO_EMULATED_TERMINAL_H

#include "link_frame.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace emterm {

// Where the terminal's writes go: a virtual USB device, a socket, a test.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const std::uint8_t* data, std::size_t len) = 0;  // one device write
    virtual void disconnect() = 0;                                      // the terminal goes away
};

// What a frame handler answers through. A handler may keep it and send
// later, from any thread (a stream of events, a notice), while the engine
// lives.
class Link {
public:
    virtual bool send(const Bytes& payload, bool internal = false) = 0;  // one frame, one write
    virtual bool send(const std::vector<Bytes>& payloads) = 0;          // frames in one write
    virtual void remove() = 0;                                          // the terminal goes away

protected:
    ~Link() = default;
};

// Gets every complete link frame from the host, in order, on the thread that
// feeds the engine. The layer that answers the terminal's tasks implements
// this.
class FrameHandler {
public:
    virtual ~FrameHandler() = default;
    virtual void on_frame(Link& link, LinkFrame&& frame) = 0;
};

// Sends every frame back as it came, internal flag included.
class Echo : public FrameHandler {
public:
    void on_frame(Link& link, LinkFrame&& frame) override;
};

struct Counters {
    std::size_t frames_in = 0;   // complete frames received
    std::size_t bytes_in = 0;    // bytes received
    std::size_t internal_in = 0; // frames received with the internal flag
    std::size_t oversized = 0;   // frames skipped for their announced length
    std::size_t frames_out = 0;  // frames sent
    std::size_t bytes_out = 0;   // bytes written to the sink
    std::size_t writes = 0;      // sink writes
    bool removed = false;        // disconnected by a script or remove()
};

class Engine : public Link {
public:
    explicit Engine(FrameHandler* handler = nullptr);  // null: Echo
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    virtual ~Engine() = default;

    void set_sink(Sink* sink);
    void set_handler(FrameHandler* handler);  // null: Echo

    void receive(const std::uint8_t* data, std::size_t len);

    // False when a payload is too long (nothing is sent then) or the terminal
    // is removed.
    bool send(const Bytes& payload, bool internal = false) override;
    bool send(const std::vector<Bytes>& payloads) override;
    bool send(std::initializer_list<Bytes> payloads);
    bool send_raw(const Bytes& bytes);  // bytes as they are, e.g. a broken header

    void split_writes(std::vector<std::size_t> sizes, bool repeat = false);
    void remove_after_frames(std::size_t frames);
    void remove_after_bytes(std::size_t bytes);
    void remove() override;  // disconnects now
    void reset();    // back on the link: fresh reader, scripts and removal cleared

    Counters counters() const;
    bool wait_until(const std::function<bool(const Counters&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    void write_locked(const Bytes& bytes);
    void disconnect_locked();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Echo echo_;
    FrameHandler* handler_;
    Sink* sink_ = nullptr;
    LinkReader reader_;
    Counters counters_;
    std::vector<std::size_t> split_;
    std::size_t split_next_ = 0;
    bool split_repeat_ = false;
    std::size_t remove_at_frame_ = 0;   // 0: no such script
    bool remove_on_bytes_ = false;
    std::size_t bytes_left_ = 0;
};

}  // namespace emterm

#endif
