#ifndef TAVRO_TASK_H
#define TAVRO_TASK_H

/* What the per-task functions share: the checks, the synchronous and
 * asynchronous runs over the request cores, the completion handlers, and
 * the copies of results into a record's pool. A task builds its request
 * message on the stack, pointing into the record, and describes the rest
 * with a tavro_task_t. */

#include <stddef.h>
#include <stdint.h>

#include <protobuf-c/protobuf-c.h>

#include "libtavro.h"
#include "tavro_engine.h"
#include "tavro_request.h"
#include "wym.response.pb-c.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the results of a decoded answer into its record: 0, or the code
 * that the request then ends with. */
typedef int (*tavro_task_fill_cb)(void* record, const ProtobufCMessage* reply);

typedef struct tavro_task_s {
    uint32_t cmd;                                 /* command code on the wire */
    const ProtobufCMessageDescriptor* reply_desc; /* null: the answer is a status only */
    tavro_task_fill_cb fill;                      /* with reply_desc */
    uint8_t keep_reply;  /* the decoded answer stays in the record's pool */
    uint8_t log_sync;    /* log a failed synchronous core's result */
    uint8_t need_finish; /* an asynchronous request needs finish_cb */
} tavro_task_t;

/* Runs the task for record (whose head is base) on the pinned device
 * (tavro_device_pin), whose pin it takes over: asynchronously (99999 once
 * accepted, the outcome through handler) or synchronously (the answer
 * filled into the record, its resource list handed to the cache). -55 when
 * need_finish is set and an asynchronous record has no finish_cb. */
int tavro_task_run(tavro_device_t* device, const tavro_task_t* task, const ProtobufCMessage* req,
                   tavro_msg_base_t* base, tavro_asyn_cb handler, int timeout_s);

/* After a completion on the engine's delivery thread decoded reply: fills
 * the record, hands the answer's resource list to the device's cache and
 * releases the answer unless the task keeps it. The fill's result. */
int tavro_task_apply(tavro_device_t* device, const tavro_task_t* task, void* record,
                     ProtobufCMessage* reply);
/* The same after a synchronous core succeeded. The device was unpinned for
 * the wait and a close or drop may have freed it since: its cache is
 * reached under ctx's read lock, and only while dev_ctx still holds it;
 * the record is filled either way. */
int tavro_task_apply_sync(tavro_handle_t* ctx, tavro_device_ctx_t* dev_ctx,
                          tavro_device_t* device, const tavro_task_t* task, void* record,
                          ProtobufCMessage* reply);

/* The completion handler of a task with an answer: decodes it into the
 * record's pool, applies it and reports the outcome to finish_cb; releases
 * the message. -255 without a message, or when there is nobody to report to. */
int tavro_task_finish(tavro_msg_t* msg, int status, const tavro_task_t* task);
/* The completion handler of a status-only task. */
int tavro_task_report(tavro_msg_t* msg, int status);

/* One resource node from pool with a copy of resource_id, or null. */
tavro_resource_item_t* tavro_task_item(tavro_mem_pool_t* pool, const char* resource_id,
                                       int32_t type, int32_t flags, uint32_t size);

/* Nodes for resource items, in order, from pool into *out (null for none).
 * -64 when a node cannot be allocated; *out then holds the nodes made. */
int tavro_task_items(tavro_mem_pool_t* pool, Wym__Response__ResourceItem* const* items,
                     size_t n, tavro_resource_item_t** out);

/* Passes one byte field of a record through the identifier rule
 * (on_tavro_resouce_reset) into its message field: on 0, out holds the
 * bytes or their resource id and *kind the kind to send. */
int tavro_task_field(tavro_mem_pool_t* pool, tavro_device_t* device, int* kind,
                     int resource_type, const uint8_t* data, int len, ProtobufCBinaryData* out);

/* An optional byte field with a 64-bit length (0: absent, above INT32_MAX:
 * refused) through tavro_task_field; when it goes out, its kind lands in
 * kind_out and both presence flags are set. A failure is logged. */
int tavro_task_optional_field(tavro_mem_pool_t* pool, tavro_device_t* device, int32_t kind_in,
                              int resource_type, const uint8_t* bytes, uint64_t len,
                              protobuf_c_boolean* has_kind, int32_t* kind_out,
                              protobuf_c_boolean* has_data, ProtobufCBinaryData* data);

/* Logs a failure of the identifier rule; ret. */
int tavro_task_rule_failed(tavro_device_t* device, int ret);

/* A record's 64-bit length as the identifier rule takes it: -1 (refused)
 * above INT32_MAX. */
int tavro_task_len(uint64_t len);

/* A copy of len bytes with a NUL added in pool, or null. */
char* tavro_task_copy(tavro_mem_pool_t* pool, const uint8_t* data, size_t len);

/* The tasks' completion handlers (asyn_callback) and the sign request's
 * stream handler (rt_video_callback). */
int on_tavro_device_info_async(tavro_msg_t* msg, int status);
int on_tavro_device_state_async(tavro_msg_t* msg, int status);
int on_tavro_device_login_async(tavro_msg_t* msg, int status);
int on_tavro_device_logout_async(tavro_msg_t* msg, int status);
int on_tavro_device_evaluate_async(tavro_msg_t* msg, int status);
int on_tavro_message_async(tavro_msg_t* msg, int status);
int on_tavro_device_input_async(tavro_msg_t* msg, int status);
int on_wym_device_sign_async(tavro_msg_t* msg, int status);
/* Hands one pen event to the record's track_cb, when the record has a
 * finish_cb as well (-255 when not). */
int on_tavro_device_sign_track(tavro_msg_t* msg, int len, const uint8_t* data);
int on_tavro_device_advertisement_get_async(tavro_msg_t* msg, int status);
int on_tavro_device_advertisement_set_async(tavro_msg_t* msg, int status);
int on_tavro_device_resource_search_async(tavro_msg_t* msg, int status);
int on_tavro_device_resource_add_async(tavro_msg_t* msg, int status);
int on_tavro_device_resource_del_async(tavro_msg_t* msg, int status);
int on_tavro_device_resource_get_async(tavro_msg_t* msg, int status);

#ifdef __cplusplus
}

/* A task function's pin of its device, released at the end of its scope
 * unless it was handed over to a core. */
class tavro_task_pin {
public:
    explicit tavro_task_pin(tavro_device_ctx_t* dev) : device_(tavro_device_pin(dev)) {}
    ~tavro_task_pin()
    {
        if (device_ != nullptr) {
            tavro_device_unpin(device_);
        }
    }
    tavro_task_pin(const tavro_task_pin&) = delete;
    tavro_task_pin& operator=(const tavro_task_pin&) = delete;

    tavro_device_t* device() const { return device_; }
    /* The device for a core, which releases the pin from now on. */
    tavro_device_t* hand_over()
    {
        tavro_device_t* device = device_;
        device_ = nullptr;
        return device;
    }

private:
    tavro_device_t* device_;
};

/* The staff member's strings that the login and evaluate records share,
 * into their request. */
template <typename Record, typename Request>
void tavro_task_staff(const Record* param, Request* req)
{
    req->user_name = param->user_name;
    req->user_code = param->user_code;
    req->star = param->star;
    req->telephone = param->telephone;
    req->position = param->position;
    req->dept_name = param->dept_name;
    req->dept_code = param->dept_code;
}

/* The style that the login and evaluate records require, through the
 * identifier rule (which refuses it without bytes) into their request. A
 * failure is logged. */
template <typename Record, typename Request>
int tavro_task_style(tavro_mem_pool_t* pool, tavro_device_t* device, const Record* param,
                     Request* req, int resource_type)
{
    int kind = param->style_type;
    int ret = tavro_task_field(pool, device, &kind, resource_type, param->style_data,
                               param->style_len, &req->style_data);
    if (ret != TAVRO_OK) {
        return tavro_task_rule_failed(device, ret);
    }
    req->has_style_type = 1;
    req->style_type = kind;
    req->has_style_data = 1;
    return TAVRO_OK;
}
#endif

#endif
