// The sign task and its pen events.

#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>

#include "tavro_answer.h"
#include "tavro_export.h"
#include "tavro_log.h"
#include "tavro_task.h"
#include "wym.request.pb-c.h"
#include "wym_codes.h"

namespace {

// Bit 31 of the flags sent marks a group signature.
const uint32_t group_sign_flag = 0x80000000u;

// Turns an unpacked reply into results in the caller's record. The cast is unchecked, so reply
// must have the message type whose descriptor sits beside this function in sign_task. The scalar
// results are stored before the image is handled, so they are set even when the function ends with
// TAVRO_ERR_NO_MEM.
int fill_sign(void* record, const ProtobufCMessage* reply)
{
    auto* param = static_cast<tavro_sign_param_t*>(record);
    const auto* rsp = reinterpret_cast<const Wym__Response__Sign*>(reply);
    param->result_format = static_cast<int32_t>(rsp->format);
    param->result_flags = rsp->flags;
    param->use_time = rsp->use_time;
    param->width = rsp->width;
    param->height = rsp->height;
    // A reply without image data is still a success; image and image_len then keep whatever the
    // record held before.
    if (rsp->data.len == 0) {
        return TAVRO_OK;
    }
    tavro_mem_pool_t* pool = param->base.pool;
    // ncalloc takes its size as an int, so a length above INT_MAX is handled as a failed
    // allocation instead of being narrowed to a wrong size.
    void* image = rsp->data.len <= INT_MAX
                      ? pool->ncalloc(pool, static_cast<int>(rsp->data.len))
                      : nullptr;
    if (image == nullptr) {
        TAVRO_LOG(pool->ctx, TAVRO_LOG_ERROR, "malloc error,size-->%zd\n",
                  static_cast<ssize_t>(rsp->data.len));
        return TAVRO_ERR_NO_MEM;
    }
    memcpy(image, rsp->data.data, rsp->data.len);
    // The copy lives in the record's own pool, so image does not depend on the reply's memory.
    param->image = static_cast<uint8_t*>(image);
    param->image_len = static_cast<uint32_t>(rsp->data.len);
    return TAVRO_OK;
}

// A pen event decodes into a few hundred bytes: they come from the stack,
// so that a stream of events does not allocate and free per event, and are
// let go at once unless some had to come from the heap.
struct event_arena {
    alignas(max_align_t) uint8_t room[512];
    size_t used;
    bool spilled;
};

void* arena_alloc(void* data, size_t size)
{
    auto* a = static_cast<event_arena*>(data);
    size_t at = (a->used + alignof(max_align_t) - 1) & ~(alignof(max_align_t) - 1);
    if (size <= sizeof a->room && at <= sizeof a->room - size) {
        a->used = at + size;
        return a->room + at;
    }
    a->spilled = true;
    return malloc(size);
}

void arena_free(void* data, void* p)
{
    auto* a = static_cast<event_arena*>(data);
    auto* b = static_cast<uint8_t*>(p);
    if (b < a->room || b >= a->room + sizeof a->room) {
        free(p);
    }
}

// Shared by both ways of finishing: the asynchronous handler passes it to tavro_task_finish, the
// synchronous path to tavro_task_apply_sync.
const tavro_task_t sign_task = {WYM_CMD_SIGN, &wym__response__sign__descriptor, fill_sign, 0, 0,
                                1};

} // namespace

extern "C" {

int on_tavro_device_sign_track(tavro_msg_t* msg, int len, const uint8_t* data)
{
    auto* param = static_cast<tavro_sign_param_t*>(msg->param);
    if (param == nullptr || param->base.finish_cb == nullptr) {
        return TAVRO_ERR_OTHER;
    }
    if (param->track_cb == nullptr) {
        printf("info->track_cb is null\n");
        return TAVRO_OK;
    }
    event_arena arena;
    arena.used = 0;
    arena.spilled = false;
    ProtobufCAllocator alloc = {arena_alloc, arena_free, &arena};
    auto* point = len >= 0 ? reinterpret_cast<Wym__Response__SignEvnet*>(tavro_answer_unpack(
                                 msg->pool->ctx, &wym__response__sign_evnet__descriptor, &alloc,
                                 static_cast<size_t>(len), data))
                           : nullptr;
    if (point == nullptr) {
        printf("wym__response__sign_track_point__unpack  error, len -->%d\n", len);
        return TAVRO_OK;
    }
    // The record's reserve is a kilobyte the SDK leaves zero: clearing it
    // per event cost more than the event's other fields.
    thread_local tavro_sign_event_t event;
    event.event = point->pen_size >> 24;
    event.req_id = point->req_id;
    event.id = point->id;
    event.parent_id = point->parent_id;
    event.x = static_cast<uint16_t>(point->pos >> 16);
    event.y = static_cast<uint16_t>(point->pos & 0xFFFFu);
    event.pen_size = static_cast<float>(point->pen_size & 0xFFFFFFu) / 1000.0f;
    event.width = static_cast<uint16_t>(point->size >> 16);
    event.height = static_cast<uint16_t>(point->size & 0xFFFFu);
    param->track_cb(param, msg->req_id, &event);
    if (arena.spilled) {
        wym__response__sign_evnet__free_unpacked(point, &alloc);
    }
    return TAVRO_OK;
}

int on_wym_device_sign_async(tavro_msg_t* msg, int status)
{
    return tavro_task_finish(msg, status, &sign_task);
}

TAVRO_EXPORT int tavro_device_sign_launch(tavro_device_ctx_t* dev, tavro_sign_param_t* param,
                                          int timeout_s)
{
    tavro_task_pin pin(dev);
    tavro_device_t* device = pin.device();
    if (device == nullptr || param == nullptr || param->base.pool == nullptr) {
        return TAVRO_ERR_NULL;
    }
    // The message carries the stream handler before the engine can deliver
    // the first pen event, so it is made here rather than by the core.
    tavro_msg_t* msg = nullptr;
    // Until the message is handed to a request core it belongs to this function, so a failure in
    // between has to destroy its pool.
    int ret = tavro_device_msg_create(dev, &msg);
    if (ret != TAVRO_OK) {
        return ret;
    }
    // A negative timeout is refused by the core.
    msg->cmd = WYM_CMD_SIGN;
    tavro_msg_set_timeout(msg, timeout_s);
    msg->rt_video_callback = on_tavro_device_sign_track;

    tavro_mem_pool_t* pool = param->base.pool;
    Wym__Request__Sign req = WYM__REQUEST__SIGN__INIT;
    // Only type 1 adds the group bit: flags 0x5 are sent as 0x80000005. For other types the
    // caller's flags go out as they are.
    req.flags = param->type == 1 ? (param->flags | group_sign_flag) : param->flags;
    req.name = param->name;
    req.title = param->title;
    req.has_pen_size = 1;
    req.pen_size = param->pen_size;
    req.has_read_file_time = 1;
    req.read_file_time = param->read_file_time;
    req.has_read_file_type = 1;
    req.read_file_type = param->read_file_type;
    req.language = param->language;
    req.param = param->param;
    req.subject = param->subject;
    req.has_format = 1;
    req.format = param->format;
    req.resource_key = device->key(device, pool);

    if (param->read_file_len > 0) {
        // tavro_task_field gets a pointer to the type, so it works on a local copy; the request
        // takes the result only on success and the caller's record is not altered.
        int kind = param->read_file_type;
        ret = tavro_task_field(pool, device, &kind, WYM_RESOURCE_SIGN_READER,
                               param->read_file_data, param->read_file_len,
                               &req.read_file_data);
        if (ret == TAVRO_OK) {
            req.read_file_type = kind;
            req.has_read_file_data = 1;
        } else {
            tavro_task_rule_failed(device, ret);
        }
    }
    req.has_background_type = 1;
    req.background_type = param->background_type;
    if (ret == TAVRO_OK) {
        ret = tavro_task_optional_field(pool, device, param->background_type,
                                        WYM_RESOURCE_SIGN_BACKGROUND, param->background_data,
                                        param->background_len, &req.has_background_type,
                                        &req.background_type, &req.has_background,
                                        &req.background);
    }
    // Without finish_cb nobody would learn the outcome of an asynchronous request, so it is
    // refused before submission.
    if (ret == TAVRO_OK && param->base.async != 0 && param->base.finish_cb == nullptr) {
        TAVRO_LOG(device->ctx, TAVRO_LOG_ERROR, "finish_cb is null");
        ret = TAVRO_ERR_ARG;
    }
    if (ret != TAVRO_OK) {
        // The message was not submitted, so it is released here. Whatever was built in the
        // record's pool stays there.
        msg->pool->destroy(&msg->pool);
        return ret;
    }

    if (param->base.async != 0) {
        // hand_over passes the pin on to the core. The core also gets the address of base.req_id,
        // the id a caller needs to cancel the request.
        ret = __tavro_async_request_msg_(pin.hand_over(), msg, &req.base,
                                         on_wym_device_sign_async, param, &param->base.req_id);
        return ret == TAVRO_OK ? TAVRO_ASYNC_ACCEPTED : ret;
    }
    // The reply is unpacked into the record's pool, which is why it is not freed here.
    ProtobufCAllocator alloc = tavro_pool_allocator(pool);
    ProtobufCMessage* reply = nullptr;
    // Read while pinned: a dropped link frees the device while the request
    // waits.
    tavro_handle_t* ctx = device->ctx;
    ret = __tavro_sync_request_msg_(pin.hand_over(), msg, &req.base, param->base.sent_cb, param,
                                    sign_task.reply_desc, &reply, &alloc);
    if (ret != TAVRO_OK) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "__tavro_sync_request_msg_ -->>%d\n", ret);
        return ret;
    }
    return tavro_task_apply_sync(ctx, dev, device, &sign_task, param, reply);
}

} // extern "C"
