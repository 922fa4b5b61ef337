#include "fake_engine.h"

#include <string.h>

#include <algorithm>

// The cast holds only while head is the first member of FakeDevice; the same goes for FakeEngine
// below.
static FakeDevice* fake_of(tavro_device_t* device)
{
    return reinterpret_cast<FakeDevice*>(device);
}

static FakeEngine* fake_of(tavro_engine_t* engine)
{
    return reinterpret_cast<FakeEngine*>(engine);
}

// Takes every pending message out; synchronous ones are ended with -49 at
// once, the asynchronous ones are returned for completion outside the lock.
static std::vector<tavro_msg_t*> fail_pending(FakeDevice* d)
{
    std::vector<tavro_msg_t*> later;
    std::lock_guard<std::mutex> guard(d->mutex);
    for (auto& entry : d->pending) {
        tavro_msg_t* msg = entry.second;
        // Status and length are written before the signal, because a woken waiter may read or free
        // the message at once.
        msg->status = TAVRO_ERR_LINK;
        msg->body_len = 0;
        if (msg->event_flags == 0) {
            uv_event_signal(msg->event);
        } else {
            later.push_back(msg);
        }
    }
    d->pending.clear();
    return later;
}

// The callback may free its message, so nothing touches msg after the call.
static void complete(const std::vector<tavro_msg_t*>& msgs)
{
    for (tavro_msg_t* msg : msgs) {
        msg->asyn_callback(msg, msg->status);
    }
}

static void unlink_device(FakeDevice* d)
{
    std::vector<FakeDevice*>& list = d->engine->devices;
    list.erase(std::remove(list.begin(), list.end(), d), list.end());
}

// Unlinks the device and empties its pending map under the context's write lock, then runs the
// asynchronous completions without it. The device is deleted last.
static int fake_close(tavro_device_t** device)
{
    if (device == nullptr || *device == nullptr) {
        return TAVRO_ERR_ARG;
    }
    FakeDevice* d = fake_of(*device);
    uv_rwlock_wrlock(&d->head.ctx->lock);
    unlink_device(d);
    std::vector<tavro_msg_t*> later = fail_pending(d);
    uv_rwlock_wrunlock(&d->head.ctx->lock);
    complete(later);
    delete d;
    *device = nullptr;
    return TAVRO_OK;
}

static int fake_request(tavro_device_t* device, tavro_msg_t* msg)
{
    FakeDevice* d = fake_of(device);
    if (msg->event_flags != 0 && msg->asyn_callback == nullptr) {
        return TAVRO_ERR_ARG;
    }
    {
        std::lock_guard<std::mutex> guard(d->mutex);
        // A refused request uses up no id and does not appear in commands.
        if (d->refuse != 0) {
            return d->refuse;
        }
        msg->req_id = d->next_id++;
        if (msg->req_id_out != nullptr) {
            *msg->req_id_out = msg->req_id;
        }
        d->pending[msg->req_id] = msg;
        d->commands.push_back(msg->cmd);
    }
    // Runs outside the mutex, so the hook can answer the request on the spot. The message may be
    // gone afterwards and is not used again.
    if (d->on_filed) {
        d->on_filed(msg);
    }
    return TAVRO_OK;
}

static int fake_request_delete(tavro_device_t* device, int flags, uint64_t req_id)
{
    FakeDevice* d = fake_of(device);
    if (d->gone) {
        ++d->used_when_gone;
        return TAVRO_OK;
    }
    if (d->on_delete) {
        d->on_delete(req_id);
    }
    std::lock_guard<std::mutex> guard(d->mutex);
    d->deletes.emplace_back(flags, req_id);
    auto it = d->pending.find(req_id);
    if ((flags & TAVRO_DELETE_WITHDRAW) != 0 && it != d->pending.end()) {
        tavro_msg_t* msg = it->second;
        d->pending.erase(it);
        if ((flags & TAVRO_DELETE_SIGNAL) != 0 && msg->event_flags == 0) {
            uv_event_signal(msg->event);
        }
    }
    return TAVRO_OK;
}

static int fake_enumerate(tavro_engine_t* engine, char* buf, int* size)
{
    FakeEngine* e = fake_of(engine);
    if (e->enumerate_result < 0) {
        return e->enumerate_result;
    }
    int used = 0;
    int count = 0;
    for (const std::string& name : e->names) {
        std::string id = std::string(e->head.name) + "@" + name;
        int need = static_cast<int>(id.size()) + 1;
        // Stops at the first id that does not fit whole. With 10 bytes of room, "usb@a" takes 6
        // with its NUL, a second such id would need 12, and the result is 1. size is only read.
        if (used + need > *size) {
            break;
        }
        memcpy(buf + used, id.c_str(), static_cast<size_t>(need));
        used += need;
        ++count;
    }
    return count;
}

// Ends the open devices as a dropped link does, then frees the engine.
static int fake_destroy(tavro_engine_t** engine)
{
    if (engine == nullptr || *engine == nullptr) {
        return TAVRO_ERR_ARG;
    }
    FakeEngine* e = fake_of(*engine);
    // A copy, since unlink_device changes the engine's list during the loop.
    std::vector<FakeDevice*> devices = e->devices;
    for (FakeDevice* d : devices) {
        complete(fail_pending(d));
        tavro_device_ctx_t* claimed = nullptr;
        uv_rwlock_wrlock(&e->head.ctx->lock);
        // Clearing data1 under the lock claims the context, so remove_cb runs only if this device
        // was still attached. It is called after the lock is released and the device deleted.
        if (d->head.dev_ctx != nullptr && d->head.dev_ctx->data1 == d) {
            claimed = d->head.dev_ctx;
            claimed->data1 = nullptr;
        }
        unlink_device(d);
        uv_rwlock_wrunlock(&e->head.ctx->lock);
        delete d;
        if (claimed != nullptr && claimed->remove_cb != nullptr) {
            claimed->remove_cb(claimed);
        }
    }
    if (e->destroyed != nullptr) {
        ++*e->destroyed;
    }
    delete e;
    *engine = nullptr;
    return TAVRO_OK;
}

static FakeDevice* fake_device_new(FakeEngine* engine, const char* name)
{
    auto* d = new FakeDevice();
    memset(&d->head, 0, sizeof(d->head));
    d->engine = engine;
    snprintf(d->head.name, sizeof(d->head.name), "%s", name);
    d->head.close = fake_close;
    d->head.request = fake_request;
    d->head.request_delete = fake_request_delete;
    engine->devices.push_back(d);
    return d;
}

static int fake_open(tavro_engine_t* engine, const char* name, tavro_device_t** out)
{
    FakeEngine* e = fake_of(engine);
    if (name == nullptr) {
        return TAVRO_ERR_ARG;
    }
    e->opened.push_back(name);
    if (e->on_open) {
        e->on_open(name);
    }
    if (name[0] == '\0') {
        return TAVRO_ERR_ARG;
    }
    for (FakeDevice* d : e->devices) {
        if (strcmp(d->head.name, name) == 0) {
            return TAVRO_ERR_EXISTS;
        }
    }
    *out = &fake_device_new(e, name)->head;
    return TAVRO_OK;
}

FakeEngine* fake_engine_new(tavro_handle_t* ctx, const char* name, uint8_t type)
{
    auto* e = new FakeEngine();
    memset(&e->head, 0, sizeof(e->head));
    e->head.ctx = ctx;
    snprintf(e->head.name, sizeof(e->head.name), "%s", name);
    e->head.type = type;
    e->head.enumerate = fake_enumerate;
    e->head.destroy = fake_destroy;
    e->head.open = fake_open;
    return e;
}

// Only the local pointer is cleared; the caller's is dangling after this.
void fake_engine_free(FakeEngine* engine)
{
    tavro_engine_t* e = &engine->head;
    fake_destroy(&e);
}

// Links a device and its context both ways without going through open. The data1 set here is what
// fake_destroy checks before it calls remove_cb.
FakeDevice* fake_device_attach(FakeEngine* engine, tavro_device_ctx_t* dev, tavro_handle_t* ctx)
{
    FakeDevice* d = fake_device_new(engine, "attached");
    d->head.dev_ctx = dev;
    d->head.ctx = ctx;
    d->head.engine = &engine->head;
    dev->ctx = ctx;
    dev->data1 = d;
    return d;
}

// Returns false when the id is not pending, for example after a withdrawal. Taking the entry out
// under the mutex ensures that each request is completed once.
bool fake_answer(FakeDevice* device, uint64_t id, int status, const uint8_t* body, uint32_t len)
{
    tavro_msg_t* msg = nullptr;
    {
        std::lock_guard<std::mutex> guard(device->mutex);
        auto it = device->pending.find(id);
        if (it == device->pending.end()) {
            return false;
        }
        msg = it->second;
        device->pending.erase(it);
        msg->status = status;
        // A longer answer gets a new buffer from the message's own pool: 32 bytes for a 10-byte
        // request allocate, 8 bytes reuse the body.
        if (len > msg->body_len) {
            msg->body = static_cast<uint8_t*>(msg->pool->calloc(msg->pool, static_cast<int>(len)));
        }
        if (len > 0) {
            memcpy(msg->body, body, len);
        }
        msg->body_len = len;
        if (msg->event_flags == 0) {
            uv_event_signal(msg->event);
            return true;
        }
    }
    msg->asyn_callback(msg, status);
    return true;
}

void fake_fail_pending(FakeDevice* device)
{
    complete(fail_pending(device));
}

// Gives UINT64_MAX unless exactly one request is pending, so a test cannot pick the wrong one.
uint64_t fake_pending_id(FakeDevice* device)
{
    std::lock_guard<std::mutex> guard(device->mutex);
    return device->pending.size() == 1 ? device->pending.begin()->first : UINT64_MAX;
}

size_t fake_pending_count(FakeDevice* device)
{
    std::lock_guard<std::mutex> guard(device->mutex);
    return device->pending.size();
}
