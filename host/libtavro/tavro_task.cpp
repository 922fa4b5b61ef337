#include "tavro_task.h"

#include <limits.h>

#include "tavro_answer.h"
#include "tavro_handle.h"
#include "tavro_log.h"
#include "tavro_resource.h"

namespace {

// Field 10 of every answer that carries one: the terminal's resource list.
const uint32_t resource_field = 10;

// Finds the list through the message's descriptor, so one function serves every answer type. Both
// the field's type and its message descriptor are checked before the memory is read as a list
// pointer.
const Wym__Response__DeviceResource* reply_resource(const ProtobufCMessage* reply)
{
    const ProtobufCFieldDescriptor* field =
        protobuf_c_message_descriptor_get_field(reply->descriptor, resource_field);
    if (field == nullptr || field->type != PROTOBUF_C_TYPE_MESSAGE ||
        field->descriptor != &wym__response__device_resource__descriptor) {
        return nullptr;
    }
    // The offset leads to a pointer to the submessage, not to the submessage itself, hence the
    // double indirection. It is null when the answer left the field out.
    const auto* at = reinterpret_cast<const uint8_t*>(reply) + field->offset;
    return *reinterpret_cast<const Wym__Response__DeviceResource* const*>(at);
}

void msg_release(tavro_msg_t* msg)
{
    msg->pool->destroy(&msg->pool);
}

// A decoded answer goes unless the task keeps it in the record's pool.
void reply_release(const tavro_task_t* task, void* record, ProtobufCMessage* reply)
{
    if (!task->keep_reply) {
        // The cast relies on tavro_msg_base_t being the head of each record. The allocator must
        // draw on the same pool that the answer was decoded into, which both decoding paths take
        // from base->pool.
        tavro_mem_pool_t* pool = static_cast<tavro_msg_base_t*>(record)->pool;
        ProtobufCAllocator alloc = tavro_pool_allocator(pool);
        protobuf_c_message_free_unpacked(reply, &alloc);
    }
}

} // namespace

int tavro_task_run(tavro_device_t* device, const tavro_task_t* task, const ProtobufCMessage* req,
                   tavro_msg_base_t* base, tavro_asyn_cb handler, int timeout_s)
{
    // Read while pinned: once the core has it, the device may go any time.
    tavro_handle_t* ctx = device->ctx;
    tavro_device_ctx_t* dev_ctx = device->dev_ctx;
    if (base->async != 0) {
        if (task->need_finish && base->finish_cb == nullptr) {
            // No core has taken the pin over yet, so it is given back here; the log then uses the
            // ctx saved above instead of the device.
            tavro_device_unpin(device);
            TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "finish_cb is null");
            return TAVRO_ERR_ARG;
        }
        // Once accepted, the record belongs to the completion: the core has
        // written its req_id, and it may be gone already.
        int ret = __tavro_async_request_(device, task->cmd, req, timeout_s, handler, base,
                                         &base->req_id);
        return ret == TAVRO_OK ? TAVRO_ASYNC_ACCEPTED : ret;
    }
    // Decoding into the record's own pool lets a task with keep_reply leave the answer there for
    // as long as the record lives.
    ProtobufCAllocator alloc = tavro_pool_allocator(base->pool);
    ProtobufCMessage* reply = nullptr;
    int ret = __tavro_sync_request_(device, task->cmd, req, base->sent_cb, base,
                                    task->reply_desc, &reply, &alloc, timeout_s);
    if (ret != TAVRO_OK) {
        if (task->log_sync) {
            TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "__tavro_sync_request_ -->>%d\n", ret);
        }
        return ret;
    }
    // A status-only task has no reply_desc and so no answer: success then ends here, without a
    // fill or a cache update.
    return reply != nullptr ? tavro_task_apply_sync(ctx, dev_ctx, device, task, base, reply)
                            : TAVRO_OK;
}

int tavro_task_apply(tavro_device_t* device, const tavro_task_t* task, void* record,
                     ProtobufCMessage* reply)
{
    // A failed fill does not stop the cache update, since the resource list is valid apart from
    // the task's own result. The reset must precede the release because the list lies inside the
    // answer.
    int ret = task->fill(record, reply);
    if (device->reset != nullptr) {
        device->reset(device, reply_resource(reply));
    }
    reply_release(task, record, reply);
    return ret;
}

int tavro_task_apply_sync(tavro_handle_t* ctx, tavro_device_ctx_t* dev_ctx,
                          tavro_device_t* device, const tavro_task_t* task, void* record,
                          ProtobufCMessage* reply)
{
    int ret = task->fill(record, reply);
    tavro_log_hold();
    uv_rwlock_rdlock(&ctx->lock);
    if (dev_ctx != nullptr && dev_ctx->data1 == device && device->reset != nullptr) {
        device->reset(device, reply_resource(reply));
    }
    uv_rwlock_rdunlock(&ctx->lock);
    tavro_log_release();
    reply_release(task, record, reply);
    return ret;
}

int tavro_task_finish(tavro_msg_t* msg, int status, const tavro_task_t* task)
{
    if (msg == nullptr) {
        return TAVRO_ERR_OTHER;
    }
    auto* base = static_cast<tavro_msg_base_t*>(msg->param);
    if (base == nullptr || base->finish_cb == nullptr) {
        msg_release(msg);
        return TAVRO_ERR_OTHER;
    }
    if (status == TAVRO_OK) {
        ProtobufCAllocator alloc = tavro_pool_allocator(base->pool);
        ProtobufCMessage* reply =
            tavro_answer_unpack(msg->pool->ctx, task->reply_desc, &alloc, msg->body_len, msg->body);
        status = reply != nullptr ? tavro_task_apply(msg->device, task, base, reply)
                                  : TAVRO_ERR_DECODE;
    }
    base->finish_cb(base, status);
    msg_release(msg);
    return TAVRO_OK;
}

int tavro_task_report(tavro_msg_t* msg, int status)
{
    if (msg == nullptr) {
        return TAVRO_ERR_OTHER;
    }
    auto* base = static_cast<tavro_msg_base_t*>(msg->param);
    // Unlike in tavro_task_finish, a missing finish_cb is no error here.
    if (base != nullptr && base->finish_cb != nullptr) {
        base->finish_cb(base, status);
    }
    msg_release(msg);
    return TAVRO_OK;
}

tavro_resource_item_t* tavro_task_item(tavro_mem_pool_t* pool, const char* resource_id,
                                       int32_t type, int32_t flags, uint32_t size)
{
    auto* node = static_cast<tavro_resource_item_t*>(
        pool->calloc(pool, static_cast<int>(sizeof(tavro_resource_item_t))));
    if (node != nullptr) {
        // The id is copied because the source string belongs to the decoded answer, which may be
        // released before the record.
        node->resource_id = pool->strdup(pool, resource_id);
        node->type = type;
        node->flags = flags;
        node->size = size;
    }
    return node;
}

int tavro_task_items(tavro_mem_pool_t* pool, Wym__Response__ResourceItem* const* items,
                     size_t n, tavro_resource_item_t** out)
{
    *out = nullptr;
    // tail is the slot that receives the next node, first *out and then the last node's next. For
    // items A and B, *out becomes A and A's next becomes B, with no special case for the first.
    tavro_resource_item_t** tail = out;
    for (size_t i = 0; i < n; i++) {
        const Wym__Response__ResourceItem* item = items[i];
        tavro_resource_item_t* node =
            tavro_task_item(pool, item->resource_id, item->type, item->flags, item->size);
        if (node == nullptr) {
            return TAVRO_ERR_NULL;
        }
        *tail = node;
        tail = &node->next;
    }
    return TAVRO_OK;
}

int tavro_task_field(tavro_mem_pool_t* pool, tavro_device_t* device, int* kind,
                     int resource_type, const uint8_t* data, int len, ProtobufCBinaryData* out)
{
    size_t n = 0;
    const uint8_t* bytes = nullptr;
    int ret = on_tavro_resouce_reset(pool, device, kind, resource_type, data, len, &n, &bytes);
    if (ret == TAVRO_OK) {
        // out is written only on success and borrows the bytes: the record's data or the id in
        // pool must stay alive until the message is packed. The const_cast is needed only because
        // ProtobufCBinaryData has a non-const pointer.
        out->len = n;
        out->data = const_cast<uint8_t*>(bytes);
    }
    return ret;
}

int tavro_task_optional_field(tavro_mem_pool_t* pool, tavro_device_t* device, int32_t kind_in,
                              int resource_type, const uint8_t* bytes, uint64_t len,
                              protobuf_c_boolean* has_kind, int32_t* kind_out,
                              protobuf_c_boolean* has_data, ProtobufCBinaryData* data)
{
    // Returning before anything is written leaves the presence flags as the caller set them.
    if (len == 0) {
        return TAVRO_OK;
    }
    // The rule may change the kind, so it works on a local copy, and kind_out is touched only on
    // success.
    int kind = kind_in;
    int ret = tavro_task_field(pool, device, &kind, resource_type, bytes, tavro_task_len(len),
                               data);
    if (ret != TAVRO_OK) {
        return tavro_task_rule_failed(device, ret);
    }
    *has_kind = 1;
    *kind_out = kind;
    *has_data = 1;
    return TAVRO_OK;
}

int tavro_task_rule_failed(tavro_device_t* device, int ret)
{
    TAVRO_LOG(device->ctx, TAVRO_LOG_ERROR, "on_tavro_resouce_reset -->>%d\n", ret);
    return ret;
}

int tavro_task_len(uint64_t len)
{
    // 2147483647 passes unchanged; 2147483648 becomes -1, which the rule refuses as a length of 0
    // or below, instead of being cut to some other int.
    return len > INT_MAX ? -1 : static_cast<int>(len);
}

char* tavro_task_copy(tavro_mem_pool_t* pool, const uint8_t* data, size_t len)
{
    // INT_MAX itself is refused too, because the added NUL would take the size past the range of
    // int.
    if (len >= INT_MAX) {
        return nullptr;
    }
    // An empty field may come with a null data pointer, so a literal stands in as the source.
    const void* src = len != 0 ? static_cast<const void*>(data) : "";
    return pool->strndup(pool, static_cast<int>(len), src);
}
