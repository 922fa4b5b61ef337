#include "fake_sdk.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <thread>

namespace {

// Every record is one block large enough for any task record.
constexpr size_t kRecordSize = 8192;

struct FakePool {
    tavro_mem_pool_t iface; // first: the record's pool pointer is this
    void* record;
    std::vector<void*> blocks;
};

struct Books {
    std::mutex lock;
    fake_sdk::State state;
    std::set<void*> live;
    std::vector<tavro_msg_base_t*> pending;
    int created = 0;
    int bad_destroys = 0;
    int opens = 0;
    std::string opened_id;
    tavro_device_ctx_t* device = nullptr;
};

Books& books()
{
    static Books b;
    return b;
}

void* pool_block(tavro_mem_pool_t* p, int size, bool zero)
{
    if (p == nullptr || size < 0) {
        return nullptr;
    }
    auto* fp = reinterpret_cast<FakePool*>(p);
    void* b = zero ? calloc(1, size_t(size) + 1) : malloc(size_t(size) + 1);
    if (b != nullptr) {
        fp->blocks.push_back(b);
    }
    return b;
}

void* pool_calloc(tavro_mem_pool_t* p, int size)
{
    return pool_block(p, size, true);
}

void* pool_ncalloc(tavro_mem_pool_t* p, int size)
{
    return pool_block(p, size, false);
}

int pool_free(tavro_mem_pool_t* p, const void* ptr)
{
    return -1;
}

int pool_destroy(tavro_mem_pool_t** pp)
{
    auto* fp = reinterpret_cast<FakePool*>(*pp);
    *pp = nullptr;
    {
        std::lock_guard<std::mutex> hold(books().lock);
        if (books().live.erase(fp) == 0) {
            books().bad_destroys++;
            return 0;
        }
    }
    for (void* b : fp->blocks) {
        free(b);
    }
    free(fp->record);
    delete fp;
    return 0;
}

char* pool_strdup(tavro_mem_pool_t* p, const char* s)
{
    auto* d = static_cast<char*>(pool_block(p, int(strlen(s)), false));
    if (d != nullptr) {
        memcpy(d, s, strlen(s) + 1);
    }
    return d;
}

char* pool_strndup(tavro_mem_pool_t* p, int len, const void* src)
{
    auto* d = static_cast<char*>(pool_block(p, len, false));
    if (d != nullptr) {
        memcpy(d, src, size_t(len));
        d[len] = '\0';
    }
    return d;
}

__attribute__((format(printf, 2, 3))) char* pool_pstrdup(tavro_mem_pool_t* p, const char* fmt, ...)
{
    char text[1024];
    va_list args;
    va_start(args, fmt);
    vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    return pool_strdup(p, text);
}

void run_on_thread(const std::function<void()>& f)
{
    std::thread t(f);
    t.join();
}

bool take_pending(tavro_msg_base_t* r)
{
    std::lock_guard<std::mutex> hold(books().lock);
    auto& p = books().pending;
    auto it = std::find(p.begin(), p.end(), r);
    if (it == p.end()) {
        return false;
    }
    p.erase(it);
    return true;
}

bool device_is_open(const tavro_device_ctx_t* dev)
{
    return dev != nullptr && dev->data1 != nullptr;
}

} // namespace

namespace fake_sdk {

State& state()
{
    return books().state;
}

void reset()
{
    std::lock_guard<std::mutex> hold(books().lock);
    books().state = State();
    books().pending.clear();
    books().opens = 0;
    books().opened_id.clear();
    books().device = nullptr;
}

void finish(tavro_msg_base_t* record, int status)
{
    if (!take_pending(record)) {
        fprintf(stderr, "fake_sdk: finish of a request that is not pending\n");
        return;
    }
    run_on_thread([&] { record->finish_cb(record, status); });
}

void finish_all(int status)
{
    for (tavro_msg_base_t* r : pending()) {
        finish(r, status);
    }
}

void pen_event(tavro_msg_base_t* record, std::uint32_t code)
{
    auto* sign = reinterpret_cast<tavro_sign_param_t*>(record);
    tavro_sign_event_t e;
    memset(&e, 0, sizeof e);
    e.event = code;
    e.req_id = uint32_t(record->req_id);
    e.parent_id = 0x01000001;
    e.x = 10;
    e.y = 20;
    run_on_thread([&] { sign->track_cb(sign, record->req_id, &e); });
}

void remove_device()
{
    tavro_device_ctx_t* dev;
    {
        std::lock_guard<std::mutex> hold(books().lock);
        dev = books().device;
    }
    if (!device_is_open(dev)) {
        return;
    }
    dev->data1 = nullptr;
    run_on_thread([dev] { dev->remove_cb(dev); });
}

std::vector<tavro_msg_base_t*> pending()
{
    std::lock_guard<std::mutex> hold(books().lock);
    return books().pending;
}

int live_records()
{
    std::lock_guard<std::mutex> hold(books().lock);
    return int(books().live.size());
}

int records_created()
{
    std::lock_guard<std::mutex> hold(books().lock);
    return books().created;
}

int bad_destroys()
{
    std::lock_guard<std::mutex> hold(books().lock);
    return books().bad_destroys;
}

int opens()
{
    std::lock_guard<std::mutex> hold(books().lock);
    return books().opens;
}

std::string opened_id()
{
    std::lock_guard<std::mutex> hold(books().lock);
    return books().opened_id;
}

bool device_open()
{
    std::lock_guard<std::mutex> hold(books().lock);
    return device_is_open(books().device);
}

} // namespace fake_sdk

// ---- the SDK's functions

extern "C" {

int tavro_init(tavro_ctx_t* ctx)
{
    if (ctx == nullptr) {
        return TAVRO_ERR_NULL;
    }
    if (fake_sdk::state().init_result != 0) {
        return fake_sdk::state().init_result;
    }
    ctx->data1 = &books();
    return TAVRO_OK;
}

int tavro_free(tavro_ctx_t* ctx)
{
    if (ctx == nullptr) {
        return TAVRO_ERR_NULL;
    }
    ctx->data1 = nullptr;
    return TAVRO_OK;
}

int tavro_level(tavro_ctx_t* ctx, int level)
{
    return TAVRO_OK;
}

int tavro_version(char* buf)
{
    snprintf(buf, TAVRO_VERSION_SIZE, "fake");
    return TAVRO_OK;
}

int tavro_device_enum(tavro_ctx_t* ctx, char* buf, int size)
{
    if (ctx == nullptr || ctx->data1 == nullptr) {
        return TAVRO_ERR_NULL;
    }
    int at = 0;
    for (const std::string& id : fake_sdk::state().ids) {
        if (at + int(id.size()) + 1 > size) {
            break;
        }
        memcpy(buf + at, id.c_str(), id.size() + 1);
        at += int(id.size()) + 1;
    }
    return int(fake_sdk::state().ids.size());
}

int tavro_device_open(tavro_ctx_t* ctx, tavro_device_ctx_t* dev)
{
    if (ctx == nullptr || ctx->data1 == nullptr) {
        return TAVRO_ERR_NULL;
    }
    std::lock_guard<std::mutex> hold(books().lock);
    books().opens++;
    books().opened_id = dev->id;
    if (books().state.open_result != 0) {
        return books().state.open_result;
    }
    dev->data1 = &books();
    dev->ctx = ctx->data1;
    books().device = dev;
    return TAVRO_OK;
}

int tavro_device_close(tavro_device_ctx_t* dev)
{
    if (!device_is_open(dev)) {
        return TAVRO_ERR_NULL;
    }
    if (!fake_sdk::state().close_leaves_pending) {
        fake_sdk::finish_all(TAVRO_ERR_LINK);
    }
    dev->data1 = nullptr;
    std::lock_guard<std::mutex> hold(books().lock);
    books().device = nullptr;
    return TAVRO_OK;
}

int tavro_device_request_create(tavro_device_ctx_t* dev, uint32_t code, void** out)
{
    if (!device_is_open(dev)) {
        return TAVRO_ERR_OTHER;
    }
    auto* fp = new FakePool{};
    fp->iface.calloc = pool_calloc;
    fp->iface.ncalloc = pool_ncalloc;
    fp->iface.free = pool_free;
    fp->iface.destroy = pool_destroy;
    fp->iface.align = pool_calloc;
    fp->iface.strdup = pool_strdup;
    fp->iface.strndup = pool_strndup;
    fp->iface.pstrdup = pool_pstrdup;
    fp->record = calloc(1, kRecordSize);
    auto* base = static_cast<tavro_msg_base_t*>(fp->record);
    base->pool = &fp->iface;
    base->type = uint16_t(code & 0xffff);
    std::lock_guard<std::mutex> hold(books().lock);
    books().live.insert(fp);
    books().created++;
    *out = base;
    return TAVRO_OK;
}

int tavro_device_request_destroy(tavro_device_ctx_t* dev, void** req)
{
    if (req != nullptr && *req != nullptr) {
        tavro_mem_pool_t* pool = static_cast<tavro_msg_base_t*>(*req)->pool;
        pool->destroy(&pool);
        *req = nullptr;
    }
    return TAVRO_OK;
}

int tavro_device_request(tavro_device_ctx_t* dev, uint32_t code, void* record, int timeout_s)
{
    if (dev == nullptr || record == nullptr) {
        return TAVRO_ERR_OTHER;
    }
    auto* base = static_cast<tavro_msg_base_t*>(record);
    if (!device_is_open(dev)) {
        return TAVRO_ERR_NULL;
    }
    if (base->async == 0) {
        if (code == 0x02F12001u) {
            if (fake_sdk::state().info_result != 0) {
                return fake_sdk::state().info_result;
            }
            auto* info = static_cast<tavro_device_info_t*>(record);
            info->serial_number =
                base->pool->strdup(base->pool, fake_sdk::state().serial_number.c_str());
            info->firmware_version = base->pool->strdup(base->pool, "1.0.0");
            info->produce_model = base->pool->strdup(base->pool, "FAKE-1");
            info->produce_time = fake_sdk::state().produce_time;
            info->screen_width = 640;
            info->screen_height = 480;
        }
        return TAVRO_OK;
    }
    std::function<void(tavro_msg_base_t*)> hook;
    {
        std::lock_guard<std::mutex> hold(books().lock);
        if (books().state.submit_result < 0) {
            return books().state.submit_result;
        }
        base->req_id = books().state.next_req_id;
        books().state.next_req_id += books().state.req_id_step;
        books().pending.push_back(base);
        hook = books().state.on_submit;
    }
    if (hook) {
        hook(base);
    }
    return TAVRO_ASYNC_ACCEPTED;
}

int tavro_device_request_cancel(tavro_device_ctx_t* dev, uint64_t req_id)
{
    return device_is_open(dev) ? TAVRO_OK : TAVRO_ERR_NULL;
}

int tavro_device_pool_create(tavro_device_ctx_t* dev, tavro_mem_pool_t** out)
{
    return TAVRO_ERR_OTHER;
}

int tavro_interface_create(tavro_interface_t* table)
{
    return TAVRO_ERR_ARG;
}

} // extern "C"

// The per-task functions submit their record under its own command.
#define FAKE_TASK(name, rec_t)                                                                     \
    extern "C" int name(tavro_device_ctx_t* dev, rec_t* param, int timeout_s)                      \
    {                                                                                              \
        if (param == nullptr) {                                                                    \
            return TAVRO_ERR_NULL;                                                                 \
        }                                                                                          \
        return tavro_device_request(dev, 0x02F10000u | param->base.type, param, timeout_s);        \
    }

FAKE_TASK(tavro_device_info, tavro_device_info_t)
FAKE_TASK(tavro_device_state, tavro_state_param_t)
FAKE_TASK(tavro_device_login, tavro_login_param_t)
FAKE_TASK(tavro_device_logout, tavro_logout_param_t)
FAKE_TASK(tavro_device_evaluate_launch, tavro_evaluate_param_t)
FAKE_TASK(tavro_device_message_launch, tavro_message_param_t)
FAKE_TASK(tavro_device_input_launch, tavro_input_param_t)
FAKE_TASK(tavro_device_sign_launch, tavro_sign_param_t)
FAKE_TASK(tavro_device_advertisement, tavro_advertisement_param_t)
FAKE_TASK(tavro_device_advertisement_get, tavro_advertisement_param_t)
FAKE_TASK(tavro_device_advertisement_set, tavro_advertisement_param_t)
FAKE_TASK(tavro_device_resource, tavro_resource_param_t)
FAKE_TASK(tavro_device_resource_search, tavro_resource_param_t)
FAKE_TASK(tavro_device_resource_add, tavro_resource_param_t)
FAKE_TASK(tavro_device_resource_del, tavro_resource_param_t)
FAKE_TASK(tavro_device_resource_get, tavro_resource_param_t)
