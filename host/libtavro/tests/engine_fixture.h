#ifndef TAVRO_TESTS_ENGINE_FIXTURE_H
#define TAVRO_TESTS_ENGINE_FIXTURE_H

// What the engine tests and fuzz targets share: an initialised SDK context
// whose log lines are kept, in-flight messages in pools of their own whose
// completions are recorded, and builders for frames, stream pieces, USB
// records and link frames.

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "libtavro.h"
#include "log_capture.h"
#include "tavro_engine.h"
#include "tavro_handle.h"
#include "tavro_request.h"

using Bytes = std::vector<uint8_t>;

class EngineContext {
public:
    EngineContext()
    {
        memset(&ctx, 0, sizeof ctx);
        log.attach(&ctx);
        if (tavro_init(&ctx) == TAVRO_OK) {
            h = static_cast<tavro_handle_t*>(ctx.data1);
        }
    }
    ~EngineContext() { tavro_free(&ctx); }
    EngineContext(const EngineContext&) = delete;
    EngineContext& operator=(const EngineContext&) = delete;

    tavro_ctx_t ctx;
    LogCapture log;
    tavro_handle_t* h = nullptr;
};

// What happened to one message: its completion (once, with the status and
// the answer's body) and its stream payloads.
struct MsgProbe {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    int status = 1;
    Bytes body;
    std::vector<Bytes> streams;
    std::thread::id thread;
    // Runs inside the completion before the message's pool is released.
    std::function<void(tavro_msg_t*, int)> on_finish;
    // Runs inside the stream callback.
    std::function<void(tavro_msg_t*)> on_stream;

    bool wait_calls(int n, int ms = 10000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(ms), [&] { return calls >= n; });
    }
    int calls_now()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return calls;
    }
};

inline int probe_finish(tavro_msg_t* msg, int status)
{
    auto* probe = static_cast<MsgProbe*>(msg->param);
    if (probe->on_finish) {
        probe->on_finish(msg, status);
    }
    {
        std::lock_guard<std::mutex> lock(probe->mutex);
        ++probe->calls;
        probe->status = status;
        probe->body.assign(msg->body, msg->body + msg->body_len);
        probe->thread = std::this_thread::get_id();
    }
    tavro_mem_pool_t* pool = msg->pool;
    pool->destroy(&pool);
    probe->changed.notify_all();
    return 0;
}

inline int probe_stream(tavro_msg_t* msg, int len, const uint8_t* data)
{
    auto* probe = static_cast<MsgProbe*>(msg->param);
    if (probe->on_stream) {
        probe->on_stream(msg);
    }
    {
        std::lock_guard<std::mutex> lock(probe->mutex);
        probe->streams.emplace_back(data, data + len);
    }
    probe->changed.notify_all();
    return 0;
}

// Probes that outlive whatever may still complete into them (a fixture's
// teardown ends the requests left pending).
class ProbeStore {
public:
    MsgProbe& add() { return probes_.emplace_back(); }

private:
    std::deque<MsgProbe> probes_;
};

// A message in a pool of its own, as the cores hand it over: asynchronous
// ones complete into probe, synchronous ones carry an event.
inline tavro_msg_t* make_msg(tavro_handle_t* h, bool async, MsgProbe* probe, uint32_t cmd = 0x02F12020u,
                             const Bytes& body = Bytes(), int timeout_s = 30)
{
    tavro_mem_pool_t* pool = nullptr;
    if (__tavro_pool_create(h, &pool) != 0) {
        return nullptr;
    }
    auto* msg = static_cast<tavro_msg_t*>(pool->calloc(pool, sizeof(tavro_msg_t)));
    msg->pool = pool;
    msg->cmd = cmd;
    msg->status = timeout_s;
    msg->timeout_ms = (uint32_t)timeout_s * 1000;
    msg->param = probe;
    msg->rt_video_callback = probe != nullptr ? probe_stream : nullptr;
    if (!body.empty()) {
        msg->body = static_cast<uint8_t*>(pool->calloc(pool, (int)body.size()));
        memcpy(msg->body, body.data(), body.size());
        msg->size = msg->body_len = (uint32_t)body.size();
    }
    if (async) {
        msg->event_flags = 1;
        msg->asyn_callback = probe_finish;
    } else {
        uv_event_create(&msg->event);
    }
    return msg;
}

// Releases a synchronous message once the engine is done with it.
inline void free_sync_msg(tavro_msg_t* msg)
{
    uv_event_destroy(&msg->event);
    tavro_mem_pool_t* pool = msg->pool;
    pool->destroy(&pool);
}

inline void put32(Bytes& b, uint32_t v)
{
    b.push_back((uint8_t)(v >> 24));
    b.push_back((uint8_t)(v >> 16));
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

inline void put64(Bytes& b, uint64_t v)
{
    put32(b, (uint32_t)(v >> 32));
    put32(b, (uint32_t)v);
}

inline uint32_t get32(const uint8_t* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

inline uint64_t get64(const uint8_t* p)
{
    return ((uint64_t)get32(p) << 32) | get32(p + 4);
}

// Header and body; body_len is the body's size unless given.
inline Bytes frame(uint8_t type, uint64_t req_id, uint32_t flags, const Bytes& body = Bytes(),
                   uint32_t cmd = 0x02F12020u, int64_t body_len = -1)
{
    Bytes b;
    b.push_back(0);
    b.push_back(type);
    put32(b, cmd);
    put32(b, flags);
    put64(b, 0);
    put64(b, req_id);
    put64(b, 0);
    put32(b, body_len < 0 ? (uint32_t)body.size() : (uint32_t)body_len);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// A frame of the stream: [u32 length][frame].
inline Bytes piece(const Bytes& f)
{
    Bytes b;
    put32(b, (uint32_t)f.size());
    b.insert(b.end(), f.begin(), f.end());
    return b;
}

// A USB record around stream bytes: [u32 n][65 key 10 01][bytes].
inline Bytes record(const Bytes& stream, uint8_t key0 = 0x65, uint8_t key1 = 0x65,
                    uint16_t server_key = 0x1001)
{
    Bytes b;
    put32(b, (uint32_t)stream.size() + 4);
    b.push_back(key0);
    b.push_back(key1);
    b.push_back((uint8_t)(server_key >> 8));
    b.push_back((uint8_t)server_key);
    b.insert(b.end(), stream.begin(), stream.end());
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes b;
    for (const Bytes& p : parts) {
        b.insert(b.end(), p.begin(), p.end());
    }
    return b;
}

inline Bytes pattern(size_t n, uint8_t seed = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = (uint8_t)(seed + i * 7);
    }
    return b;
}

#endif
