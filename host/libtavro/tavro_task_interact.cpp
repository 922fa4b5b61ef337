// Tasks the customer answers on the terminal: evaluation, message, keypad
// input.

#include <stdio.h>

#include "tavro_export.h"
#include "tavro_log.h"
#include "tavro_task.h"
#include "wym.request.pb-c.h"
#include "wym_codes.h"

namespace {

// val and data of an evaluation or input answer; the data gets a NUL.
int fill_result(tavro_mem_pool_t* pool, int32_t val, const ProtobufCBinaryData& data,
                int32_t* out_val, uint32_t* out_len, char** out_data)
{
    // The copy is made before the outputs are written, so a failed allocation leaves the record's
    // value, length and data as they were. The length stored afterwards leaves out the added NUL:
    // an answer of 4 bytes gives a length of 4.
    char* copy = tavro_task_copy(pool, data.data, data.len);
    if (copy == nullptr) {
        return TAVRO_ERR_NO_MEM;
    }
    *out_val = val;
    *out_len = static_cast<uint32_t>(data.len);
    *out_data = copy;
    return TAVRO_OK;
}

// The evaluation and input records are different types with the same three result fields. Handing
// over the addresses of those fields lets both use fill_result.
int fill_evaluate(void* record, const ProtobufCMessage* reply)
{
    auto* param = static_cast<tavro_evaluate_param_t*>(record);
    const auto* rsp = reinterpret_cast<const Wym__Response__Evaluate*>(reply);
    return fill_result(param->base.pool, rsp->val, rsp->data, &param->val, &param->result_len,
                       &param->result_data);
}

// Reads the input reply by the same path as the evaluation, with the copy placed in the input
// record's pool.
int fill_input(void* record, const ProtobufCMessage* reply)
{
    auto* param = static_cast<tavro_input_param_t*>(record);
    const auto* rsp = reinterpret_cast<const Wym__Response__Input*>(reply);
    return fill_result(param->base.pool, rsp->val, rsp->data, &param->val, &param->result_len,
                       &param->result_data);
}

// The descriptor must be that of the message fill_evaluate casts to, since the cast is not
// checked.
const tavro_task_t evaluate_task = {WYM_CMD_EVALUATE, &wym__response__evaluate__descriptor,
                                    fill_evaluate, 0, 0, 1};
// A message brings back no data for the record, so there is nothing to parse or fill and
// on_tavro_message_async reports only the status.
const tavro_task_t message_task = {WYM_CMD_MESSAGER, nullptr, nullptr, 0, 1, 0};
const tavro_task_t input_task = {WYM_CMD_INPUT, &wym__response__input__descriptor, fill_input,
                                 0, 1, 0};

// The data and background fields that the message and input records share,
// through the identifier rule into their request.
template <typename Record, typename Request>
int data_and_background(tavro_mem_pool_t* pool, tavro_device_t* device, const Record* param,
                        Request* req, int data_resource, int background_resource)
{
    // Data goes first; if it fails, the function stops and the background members of the request
    // stay as INIT set them. The template compiles for a pair of types only if both use these
    // field names, so renaming one in a record or in the wire definition breaks it here.
    int ret = tavro_task_optional_field(pool, device, param->data_type, data_resource,
                                        param->data, param->data_len, &req->has_data_type,
                                        &req->data_type, &req->has_data, &req->data);
    if (ret != TAVRO_OK) {
        return ret;
    }
    return tavro_task_optional_field(pool, device, param->background_type, background_resource,
                                     param->background_data, param->background_len,
                                     &req->has_background_type, &req->background_type,
                                     &req->has_background, &req->background);
}

} // namespace

extern "C" {

// Has to name evaluate_task, the entry its launch uses, so that the reply is read by
// fill_evaluate.
int on_tavro_device_evaluate_async(tavro_msg_t* msg, int status)
{
    return tavro_task_finish(msg, status, &evaluate_task);
}

int on_tavro_message_async(tavro_msg_t* msg, int status)
{
    return tavro_task_report(msg, status);
}

int on_tavro_device_input_async(tavro_msg_t* msg, int status)
{
    return tavro_task_finish(msg, status, &input_task);
}

TAVRO_EXPORT int tavro_device_evaluate_launch(tavro_device_ctx_t* dev,
                                              tavro_evaluate_param_t* param, int timeout_s)
{
    tavro_task_pin pin(dev);
    tavro_device_t* device = pin.device();
    // Without a device there is no context to log to, so this message goes to standard output. The
    // checks below already have device->ctx and use the log.
    if (device == nullptr) {
        printf("device is  null or device->data1  is null\n");
        return TAVRO_ERR_NULL;
    }
    if (param == nullptr || param->base.pool == nullptr) {
        TAVRO_LOG(device->ctx, TAVRO_LOG_ERROR, "param is or param->base.pool is null \n");
        return TAVRO_ERR_NULL;
    }
    // The style is mandatory for an evaluation: a null pointer and a zero length are both refused
    // with TAVRO_ERR_ARG before the request is built.
    if (param->style_data == nullptr || param->style_len == 0) {
        TAVRO_LOG(device->ctx, TAVRO_LOG_ERROR, "style is zero\n");
        return TAVRO_ERR_ARG;
    }
    tavro_mem_pool_t* pool = param->base.pool;
    Wym__Request__Evaluate req = WYM__REQUEST__EVALUATE__INIT;
    req.flags = param->flags;
    req.input_data = param->input_data;
    // Required on the wire: a null string goes out empty.
    tavro_task_staff(param, &req);
    // The photo is optional, and a missing one is no error. The length is tested before the cast
    // below, so a negative value cannot turn into a huge size_t.
    if (param->user_head_photo_len > 0 && param->user_head_photo != nullptr) {
        req.has_user_head_photo = 1;
        req.user_head_photo.len = static_cast<size_t>(param->user_head_photo_len);
        // The request points at the caller's buffer and no copy is made here, so the buffer must
        // stay valid while tavro_task_run reads the request. The login task sends its photo
        // through tavro_task_field instead.
        req.user_head_photo.data = param->user_head_photo;
    }
    req.language = param->language;
    req.resource_key = device->key(device, pool);

    // The style is put into the request last. On failure nothing has been sent, and the helper's
    // code goes to the caller unchanged.
    int ret = tavro_task_style(pool, device, param, &req, WYM_RESOURCE_EVALUATE_STYLE);
    if (ret != TAVRO_OK) {
        return ret;
    }
    return tavro_task_run(pin.hand_over(), &evaluate_task, &req.base, &param->base,
                          on_tavro_device_evaluate_async, timeout_s);
}

TAVRO_EXPORT int tavro_device_message_launch(tavro_device_ctx_t* dev,
                                             tavro_message_param_t* param, int timeout_s)
{
    tavro_task_pin pin(dev);
    tavro_device_t* device = pin.device();
    // The pool is required although the message has no reply data, because the key and the fields
    // below are built with it.
    if (device == nullptr || param == nullptr || param->base.pool == nullptr) {
        return TAVRO_ERR_NULL;
    }
    tavro_mem_pool_t* pool = param->base.pool;
    Wym__Request__Messager req = WYM__REQUEST__MESSAGER__INIT;
    req.flags = param->flags;
    req.type = param->type;
    req.title = param->title;
    // An empty text counts as no text: in both cases ex_message keeps its INIT value.
    if (param->ex_message != nullptr && param->ex_message[0] != '\0') {
        req.ex_message = param->ex_message;
    }
    // Set without a condition, so a view time of 0 is sent as 0 and is not left out.
    req.has_view_time = 1;
    req.view_time = param->view_time;
    req.resource_key = device->key(device, pool);

    // Shares its steps with the input task; the two resource codes tell the helper which kind of
    // data and which kind of background this request carries.
    int ret = data_and_background(pool, device, param, &req, WYM_RESOURCE_MESSAGE_READER,
                                  WYM_RESOURCE_MESSAGE_BACKGROUND);
    if (ret != TAVRO_OK) {
        return ret;
    }
    // The callback given here must suit the entry: message_task has no fill function, so it goes
    // with the one that merely reports.
    return tavro_task_run(pin.hand_over(), &message_task, &req.base, &param->base,
                          on_tavro_message_async, timeout_s);
}

// Built like the message task, but the customer's answer comes back: fill_input puts the value and
// the data into this same record, which therefore has to outlive an asynchronous request.
TAVRO_EXPORT int tavro_device_input_launch(tavro_device_ctx_t* dev, tavro_input_param_t* param,
                                           int timeout_s)
{
    tavro_task_pin pin(dev);
    tavro_device_t* device = pin.device();
    if (device == nullptr || param == nullptr || param->base.pool == nullptr) {
        return TAVRO_ERR_NULL;
    }
    tavro_mem_pool_t* pool = param->base.pool;
    Wym__Request__Input req = WYM__REQUEST__INPUT__INIT;
    req.flags = param->flags;
    req.type = param->type;
    req.title = param->title;
    req.language = param->language;
    req.resource_key = device->key(device, pool);

    // Runs before the hand-over because the helper still needs the pinned device. If it fails, the
    // function returns without sending.
    int ret = data_and_background(pool, device, param, &req, WYM_RESOURCE_INPUT_DATA,
                                  WYM_RESOURCE_INPUT_BACKGROUND);
    if (ret != TAVRO_OK) {
        return ret;
    }
    return tavro_task_run(pin.hand_over(), &input_task, &req.base, &param->base,
                          on_tavro_device_input_async, timeout_s);
}

} // extern "C"
