#include "tavro_request.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>

#include "mem_pool.h"
#include "tavro_answer.h"
#include "tavro_export.h"
#include "tavro_handle.h"
#include "tavro_log.h"
#include "wym_codes.h"

// ---- The pool interface: thin slots over the region pool ----

static void* pool_calloc(tavro_mem_pool_t* p, int size)
{
    return (p == nullptr || p->pool == nullptr) ? nullptr : mem_pool_calloc(p->pool, size);
}

static void* pool_ncalloc(tavro_mem_pool_t* p, int size)
{
    return (p == nullptr || p->pool == nullptr) ? nullptr : mem_pool_ncalloc(p->pool, size);
}

static int pool_free(tavro_mem_pool_t* p, const void* ptr)
{
    return (p == nullptr || p->pool == nullptr) ? -1 : mem_pool_free(p->pool, ptr);
}

static int pool_destroy(tavro_mem_pool_t** pp)
{
    if (pp == nullptr || *pp == nullptr || (*pp)->pool == nullptr) {
        return -1;
    }
    tavro_mem_pool_t* p = *pp;
    mem_pool_t* pool = p->pool;
    tavro_handle_t* ctx = p->ctx;
    // The caller's pointer often lives in the pool itself (a record's
    // base.pool, a message's pool): clear it while it is still ours.
    *pp = nullptr;
    return mem_pool_storage_rel(&ctx->storage, pool);
}

static void* pool_align(tavro_mem_pool_t* p, int size)
{
    return (p == nullptr || p->pool == nullptr) ? nullptr : mem_pool_align(p->pool, size);
}

static char* pool_strdup(tavro_mem_pool_t* p, const char* s)
{
    return (p == nullptr || p->pool == nullptr) ? nullptr : mem_pool_strdup(p->pool, s);
}

static char* pool_strndup(tavro_mem_pool_t* p, int len, const void* src)
{
    return (p == nullptr || p->pool == nullptr) ? nullptr : mem_pool_strndup(p->pool, len, src);
}

__attribute__((format(printf, 2, 3))) static char* pool_pstrdup(tavro_mem_pool_t* p,
                                                                const char* fmt, ...)
{
    if (p == nullptr || p->pool == nullptr) {
        return nullptr;
    }
    va_list args;
    va_start(args, fmt);
    char* s = mem_pool_pvstrdup(p->pool, fmt, args);
    va_end(args);
    return s;
}

int __tavro_pool_create(tavro_handle_t* ctx, tavro_mem_pool_t** out)
{
    if (ctx == nullptr || out == nullptr) {
        return TAVRO_ERR_UNIT;
    }
    mem_pool_t* pool = mem_pool_storage_get(&ctx->storage, TAVRO_REQUEST_POOL_SIZE);
    if (pool == nullptr) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "mem_pool_storage_get error\n");
        return TAVRO_ERR_OTHER;
    }
    auto* p = static_cast<tavro_mem_pool_t*>(mem_pool_calloc(pool, sizeof(tavro_mem_pool_t)));
    if (p == nullptr) {
        mem_pool_storage_rel(&ctx->storage, pool);
        return TAVRO_ERR_OTHER;
    }
    p->calloc = pool_calloc;
    p->ncalloc = pool_ncalloc;
    p->free = pool_free;
    p->destroy = pool_destroy;
    p->align = pool_align;
    p->strdup = pool_strdup;
    p->strndup = pool_strndup;
    p->pstrdup = pool_pstrdup;
    p->pool = pool;
    p->ctx = ctx;
    *out = p;
    return TAVRO_OK;
}

tavro_device_t* tavro_device_pin(tavro_device_ctx_t* dev)
{
    // data1 first: a closed context's ctx may be a freed one (tavro_free).
    if (dev == nullptr || tavro_device_ctx_peek(dev) == nullptr) {
        return nullptr;
    }
    auto* h = static_cast<tavro_handle_t*>(dev->ctx);
    if (h == nullptr) {
        return nullptr;
    }
    tavro_log_hold();
    uv_rwlock_rdlock(&h->lock);
    auto* device = static_cast<tavro_device_t*>(dev->data1);
    if (device == nullptr) {
        uv_rwlock_rdunlock(&h->lock);
        tavro_log_release();
    }
    return device;
}

void tavro_device_unpin(tavro_device_t* device)
{
    uv_rwlock_rdunlock(&device->ctx->lock);
    tavro_log_release();
}

TAVRO_EXPORT int tavro_device_pool_create(tavro_device_ctx_t* dev, tavro_mem_pool_t** out)
{
    // data1 is written by closes and drops under the context lock.
    tavro_device_t* device = tavro_device_pin(dev);
    if (device == nullptr) {
        printf("device is null [%p]\n", static_cast<void*>(dev));
        return TAVRO_ERR_OTHER;
    }
    tavro_device_unpin(device);
    return __tavro_pool_create(static_cast<tavro_handle_t*>(dev->ctx), out);
}

int tavro_device_msg_create(tavro_device_ctx_t* dev, tavro_msg_t** out)
{
    if (dev == nullptr || dev->data1 == nullptr || out == nullptr) {
        return TAVRO_ERR_NULL;
    }
    tavro_mem_pool_t* pool = nullptr;
    int ret = __tavro_pool_create(static_cast<tavro_handle_t*>(dev->ctx), &pool);
    if (ret != TAVRO_OK) {
        return ret;
    }
    auto* msg = static_cast<tavro_msg_t*>(pool->calloc(pool, sizeof(tavro_msg_t)));
    if (msg == nullptr) {
        pool->destroy(&pool);
        return TAVRO_ERR_UNIT;
    }
    msg->event_flags = 0;
    msg->device = static_cast<tavro_device_t*>(dev->data1);
    msg->status = 0;
    msg->pool = pool;
    *out = msg;
    return TAVRO_OK;
}

// ---- protobuf-c allocator over a pool ----

void* __protobuf_alloc(void* data, size_t size)
{
    if (data == nullptr || size > INT_MAX) {
        return nullptr;
    }
    auto* p = static_cast<tavro_mem_pool_t*>(data);
    return p->calloc(p, static_cast<int>(size));
}

void __protobuf_free(void* data, void* ptr)
{
    if (data == nullptr) {
        return;
    }
    auto* p = static_cast<tavro_mem_pool_t*>(data);
    p->free(p, ptr);
}

ProtobufCAllocator tavro_pool_allocator(tavro_mem_pool_t* pool)
{
    ProtobufCAllocator alloc;
    alloc.alloc = __protobuf_alloc;
    alloc.free = __protobuf_free;
    alloc.allocator_data = pool;
    return alloc;
}

// ---- The cores ----

void tavro_msg_set_timeout(tavro_msg_t* msg, int timeout_s)
{
    // Long timeouts are capped rather than wrapped.
    uint64_t ms = static_cast<uint64_t>(timeout_s) * 1000u;
    msg->status = timeout_s;
    msg->timeout_ms = ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

// Packs req into the message's pool as its body.
static int msg_pack(tavro_msg_t* msg, const ProtobufCMessage* req)
{
    size_t size = req != nullptr ? protobuf_c_message_get_packed_size(req) : 0;
    msg->body = nullptr;
    msg->body_len = 0;
    msg->size = 0;
    if (size == 0) {
        return TAVRO_OK;
    }
    if (size > INT_MAX) {
        return TAVRO_ERR_NO_MEM;
    }
    auto* body = static_cast<uint8_t*>(msg->pool->calloc(msg->pool, static_cast<int>(size)));
    if (body == nullptr) {
        return TAVRO_ERR_NO_MEM;
    }
    msg->size = static_cast<uint32_t>(size);
    msg->body = body;
    msg->body_len = static_cast<uint32_t>(protobuf_c_message_pack(req, body));
    return TAVRO_OK;
}

static void msg_release(tavro_msg_t* msg)
{
    uv_event_destroy(&msg->event);
    msg->pool->destroy(&msg->pool);
}

// After a timed-out wait: makes sure no engine touches the message any more
// before it is released. Under the context's read lock the device cannot be
// claimed by a close or link drop: a device still bound to its context is
// alive and the message is withdrawn from it. A claimed device may be gone
// already; its close or drop ends every pending message. Either way the
// signal that hands the message back is waited for after the lock is
// released: a stream callback still running for it may need the write lock
// (a track_cb that closes the device).
static void msg_abandon(tavro_handle_t* h, tavro_device_ctx_t* dev_ctx, tavro_device_t* device,
                        tavro_msg_t* msg)
{
    tavro_log_hold();
    uv_rwlock_rdlock(&h->lock);
    bool signalled = uv_event_timewait(msg->event, 0) == 0;
    bool claimed = dev_ctx != nullptr && dev_ctx->data1 != device;
    if (!signalled && !claimed) {
        device->request_delete(device, TAVRO_DELETE_WITHDRAW | TAVRO_DELETE_SIGNAL, msg->req_id);
    }
    uv_rwlock_rdunlock(&h->lock);
    tavro_log_release();
    if (!signalled) {
        uv_event_wait(msg->event);
    }
}

static int sync_submit(tavro_device_t* device, tavro_msg_t* msg, tavro_sent_cb sent_cb,
                       void* record, const ProtobufCMessageDescriptor* reply_desc,
                       ProtobufCMessage** reply, ProtobufCAllocator* alloc, uint64_t wait_ms)
{
    // The device may be gone once the wait ended (an answer, then a close):
    // what is needed of it afterwards is read now.
    tavro_handle_t* h = device->ctx;
    tavro_device_ctx_t* dev_ctx = device->dev_ctx;
    msg->device = device;
    msg->event_flags = 0;
    msg->asyn_callback = nullptr;
    msg->req_id_out = nullptr;
    msg->param = record;
    if (uv_event_create(&msg->event) != 0) {
        msg->pool->destroy(&msg->pool);
        tavro_device_unpin(device);
        return TAVRO_ERR_NO_MEM;
    }
    // Unpinned before the wait and sent_cb: a close or drop that ends the
    // request needs the write lock.
    int ret = device->request(device, msg);
    tavro_device_unpin(device);
    if (ret != TAVRO_OK) {
        msg_release(msg);
        return ret;
    }
    if (sent_cb != nullptr) {
        sent_cb(record, msg->req_id);
    }
    if (uv_event_timewait(msg->event, wait_ms) != 0) {
        msg_abandon(h, dev_ctx, device, msg);
        msg_release(msg);
        return TAVRO_ERR_TIMEOUT;
    }
    ret = msg->status;
    if (ret == TAVRO_OK && reply_desc != nullptr && alloc != nullptr && reply != nullptr) {
        *reply = tavro_answer_unpack(h, reply_desc, alloc, msg->body_len, msg->body);
        if (*reply == nullptr) {
            TAVRO_LOG_DUMP(h, TAVRO_LOG_ERROR, msg->body, msg->body_len,
                           "protobuf_c_message_unpack msg len -->%d error\n",
                           static_cast<int>(msg->body_len));
            ret = TAVRO_ERR_DECODE;
        }
    }
    msg_release(msg);
    return ret;
}

static int async_submit(tavro_device_t* device, tavro_msg_t* msg, tavro_asyn_cb asyn_callback,
                        void* record, uint64_t* req_id)
{
    msg->device = device;
    msg->event_flags = 1;
    msg->event = nullptr;
    msg->asyn_callback = asyn_callback;
    msg->param = record;
    msg->req_id_out = req_id;
    int ret = device->request(device, msg);
    tavro_device_unpin(device);
    if (ret != TAVRO_OK) {
        msg->pool->destroy(&msg->pool);
        return ret;
    }
    // The engine owns the message now, and the record may be gone already.
    return TAVRO_OK;
}

// A new message for the pinned device with the command and timeout set and
// req packed; on failure the pin is released.
static int msg_prepare(tavro_device_t* device, uint32_t cmd, const ProtobufCMessage* req,
                       int timeout_s, tavro_msg_t** out)
{
    if (device == nullptr) {
        return TAVRO_ERR_NULL;
    }
    tavro_msg_t* msg = nullptr;
    int ret = timeout_s < 0 ? TAVRO_ERR_ARG : tavro_device_msg_create(device->dev_ctx, &msg);
    if (ret == TAVRO_OK) {
        msg->cmd = cmd;
        tavro_msg_set_timeout(msg, timeout_s);
        ret = msg_pack(msg, req);
        if (ret != TAVRO_OK) {
            msg->pool->destroy(&msg->pool);
        }
    }
    if (ret != TAVRO_OK) {
        tavro_device_unpin(device);
        return ret;
    }
    *out = msg;
    return TAVRO_OK;
}

// Checks and packs a message that the caller prepared; on failure releases
// it and the pin.
static int msg_prepared(tavro_device_t* device, tavro_msg_t* msg, const ProtobufCMessage* req)
{
    int ret = device == nullptr || msg == nullptr ? TAVRO_ERR_NULL
              : msg->status < 0                   ? TAVRO_ERR_ARG
                                                  : TAVRO_OK;
    if (ret == TAVRO_OK) {
        ret = msg_pack(msg, req);
    }
    if (ret != TAVRO_OK) {
        if (msg != nullptr) {
            msg->pool->destroy(&msg->pool);
        }
        if (device != nullptr) {
            tavro_device_unpin(device);
        }
    }
    return ret;
}

int __tavro_sync_request_(tavro_device_t* device, uint32_t cmd, const ProtobufCMessage* req,
                          tavro_sent_cb sent_cb, void* record,
                          const ProtobufCMessageDescriptor* reply_desc,
                          ProtobufCMessage** reply, ProtobufCAllocator* alloc, int timeout_s)
{
    tavro_msg_t* msg = nullptr;
    int ret = msg_prepare(device, cmd, req, timeout_s, &msg);
    if (ret != TAVRO_OK) {
        return ret;
    }
    return sync_submit(device, msg, sent_cb, record, reply_desc, reply, alloc,
                       static_cast<uint64_t>(timeout_s) * 1000u + TAVRO_SYNC_GRACE_MS);
}

int __tavro_async_request_(tavro_device_t* device, uint32_t cmd, const ProtobufCMessage* req,
                           int timeout_s, tavro_asyn_cb asyn_callback, void* record,
                           uint64_t* req_id)
{
    tavro_msg_t* msg = nullptr;
    int ret = msg_prepare(device, cmd, req, timeout_s, &msg);
    if (ret != TAVRO_OK) {
        return ret;
    }
    return async_submit(device, msg, asyn_callback, record, req_id);
}

int __tavro_sync_request_msg_(tavro_device_t* device, tavro_msg_t* msg,
                              const ProtobufCMessage* req, tavro_sent_cb sent_cb, void* record,
                              const ProtobufCMessageDescriptor* reply_desc,
                              ProtobufCMessage** reply, ProtobufCAllocator* alloc)
{
    int ret = msg_prepared(device, msg, req);
    if (ret != TAVRO_OK) {
        return ret;
    }
    return sync_submit(device, msg, sent_cb, record, reply_desc, reply, alloc,
                       static_cast<uint64_t>(msg->timeout_ms) + TAVRO_SYNC_GRACE_MS);
}

int __tavro_async_request_msg_(tavro_device_t* device, tavro_msg_t* msg,
                               const ProtobufCMessage* req, tavro_asyn_cb asyn_callback,
                               void* record, uint64_t* req_id)
{
    int ret = msg_prepared(device, msg, req);
    if (ret != TAVRO_OK) {
        return ret;
    }
    return async_submit(device, msg, asyn_callback, record, req_id);
}

// ---- Record calls ----

// Runs a per-task function on a record of its type.
template <typename R, int (*Task)(tavro_device_ctx_t*, R*, int)>
static int run_task(tavro_device_ctx_t* dev, void* record, int timeout_s)
{
    return Task(dev, static_cast<R*>(record), timeout_s);
}

// What each command code a record can be made for and submitted with stands
// for: the size of its record and the task that runs it.
struct request_kind {
    uint32_t code;
    size_t size;
    int (*run)(tavro_device_ctx_t* dev, void* record, int timeout_s);
};

static const request_kind request_kinds[] = {
    {WYM_CMD_INFORMATION, sizeof(tavro_device_info_t),
     run_task<tavro_device_info_t, tavro_device_info>},
    {WYM_CMD_STATUS, sizeof(tavro_state_param_t),
     run_task<tavro_state_param_t, tavro_device_state>},
    {WYM_CMD_LOGIN, sizeof(tavro_login_param_t),
     run_task<tavro_login_param_t, tavro_device_login>},
    {WYM_CMD_LOGOUT, sizeof(tavro_logout_param_t),
     run_task<tavro_logout_param_t, tavro_device_logout>},
    {WYM_CMD_EVALUATE, sizeof(tavro_evaluate_param_t),
     run_task<tavro_evaluate_param_t, tavro_device_evaluate_launch>},
    {WYM_CMD_MESSAGER, sizeof(tavro_message_param_t),
     run_task<tavro_message_param_t, tavro_device_message_launch>},
    {WYM_CMD_SIGN, sizeof(tavro_sign_param_t),
     run_task<tavro_sign_param_t, tavro_device_sign_launch>},
    {WYM_CMD_INPUT, sizeof(tavro_input_param_t),
     run_task<tavro_input_param_t, tavro_device_input_launch>},
    {WYM_CMD_ADVERTISEMENT, sizeof(tavro_advertisement_param_t),
     run_task<tavro_advertisement_param_t, tavro_device_advertisement>},
    {WYM_CMD_RESOURCE_SEARCH, sizeof(tavro_resource_param_t),
     run_task<tavro_resource_param_t, tavro_device_resource_search>},
    {WYM_CMD_RESOURCE_ADD, sizeof(tavro_resource_param_t),
     run_task<tavro_resource_param_t, tavro_device_resource_add>},
    {WYM_CMD_RESOURCE_DEL, sizeof(tavro_resource_param_t),
     run_task<tavro_resource_param_t, tavro_device_resource_del>},
    {WYM_CMD_RESOURCE_GET, sizeof(tavro_resource_param_t),
     run_task<tavro_resource_param_t, tavro_device_resource_get>},
};

static const request_kind* request_kind_of(uint32_t code)
{
    for (const request_kind& k : request_kinds) {
        if (k.code == code) {
            return &k;
        }
    }
    return nullptr;
}

static bool is_resource_code(uint32_t code)
{
    return code >= WYM_CMD_RESOURCE_SEARCH && code <= WYM_CMD_RESOURCE_GET;
}

TAVRO_EXPORT int tavro_device_request_create(tavro_device_ctx_t* dev, uint32_t code, void** out)
{
    if (dev == nullptr) {
        printf("device is null\n");
        return TAVRO_ERR_OTHER;
    }
    if (out == nullptr) {
        return TAVRO_ERR_ARG;
    }
    tavro_mem_pool_t* pool = nullptr;
    int ret = tavro_device_pool_create(dev, &pool);
    if (ret != TAVRO_OK) {
        printf("tavro_device_pool_create ret-->%d\n", ret);
        return ret;
    }
    const request_kind* kind = request_kind_of(code);
    if (kind == nullptr) {
        printf("unkown type -->>%d\n", static_cast<int>(code));
        pool->destroy(&pool);
        return TAVRO_ERR_OTHER;
    }
    auto* base = static_cast<tavro_msg_base_t*>(pool->calloc(pool, static_cast<int>(kind->size)));
    if (base == nullptr) {
        pool->destroy(&pool);
        return TAVRO_ERR_NO_MEM;
    }
    base->type = static_cast<uint16_t>(code & 0xFFFFu);
    base->pool = pool;
    if (is_resource_code(code)) {
        reinterpret_cast<tavro_resource_param_t*>(base)->result_list = nullptr;
    }
    *out = base;
    return TAVRO_OK;
}

// A record may be submitted with the code it was made for; the resource
// codes share one record type and take each other's records.
static bool record_fits(uint32_t code, uint16_t type)
{
    if (is_resource_code(code)) {
        return type >= (WYM_CMD_RESOURCE_SEARCH & 0xFFFFu) &&
               type <= (WYM_CMD_RESOURCE_GET & 0xFFFFu);
    }
    return type == (code & 0xFFFFu);
}

TAVRO_EXPORT int tavro_device_request(tavro_device_ctx_t* dev, uint32_t code, void* record,
                                      int timeout_s)
{
    if (dev == nullptr || record == nullptr) {
        return TAVRO_ERR_OTHER;
    }
    const request_kind* kind = request_kind_of(code);
    if (kind == nullptr) {
        printf("unkown type -->>%d\n", static_cast<int>(code));
        return TAVRO_ERR_OTHER;
    }
    // The task reads the record as the code's record type: one made for
    // another task would have its numbers read as pointers.
    uint16_t type = static_cast<const tavro_msg_base_t*>(record)->type;
    if (!record_fits(code, type)) {
        printf("record type [%x] does not fit code [%x]\n", type, code);
        return TAVRO_ERR_ARG;
    }
    if (timeout_s < 0) {
        printf("timeout [%d] is negative\n", timeout_s);
        return TAVRO_ERR_ARG;
    }
    return kind->run(dev, record, timeout_s);
}

TAVRO_EXPORT int tavro_device_request_destroy(tavro_device_ctx_t* dev, void** req)
{
    if (req == nullptr || *req == nullptr) {
        return TAVRO_OK;
    }
    auto* base = static_cast<tavro_msg_base_t*>(*req);
    *req = nullptr;
    if (base->pool != nullptr) {
        base->pool->destroy(&base->pool);
    }
    return TAVRO_OK;
}

TAVRO_EXPORT int tavro_device_request_cancel(tavro_device_ctx_t* dev, uint64_t req_id)
{
    // Pinned, the device cannot be freed while the cancel goes out.
    tavro_device_t* device = tavro_device_pin(dev);
    if (device == nullptr) {
        return TAVRO_ERR_NULL;
    }
    int ret = device->request_delete(device, 0, req_id);
    tavro_device_unpin(device);
    return ret;
}
