// Tasks about the terminal and its staff: information, state, login, logout.

#include "tavro_export.h"
#include "tavro_log.h"
#include "tavro_task.h"
#include "wym.request.pb-c.h"
#include "wym_codes.h"

namespace {

// Copies the information reply into the caller's record. The strings are duplicated into the
// record's own pool, so they do not depend on the reply's memory. The pool is used unchecked here
// because tavro_device_info refuses a record without one before it sends the request.
int fill_info(void* record, const ProtobufCMessage* reply)
{
    auto* info = static_cast<tavro_device_info_t*>(record);
    const auto* rsp = reinterpret_cast<const Wym__Response__Information*>(reply);
    tavro_mem_pool_t* pool = info->base.pool;
    info->flags = rsp->flags;
    info->serial_number = pool->strdup(pool, rsp->serial_number);
    info->firmware_version = pool->strdup(pool, rsp->firmware_version);
    info->produce_model = pool->strdup(pool, rsp->produce_model);
    info->produce_time = rsp->produce_time;
    // The three screen fields are optional in the reply, and an absent one leaves the record's
    // field as the caller had it. A reply with width 1280 and no dpi sets screen_width to 1280 and
    // does not touch screen_dpi, so a caller who must tell the cases apart presets the fields.
    if (rsp->has_screen_width) {
        info->screen_width = rsp->screen_width;
    }
    if (rsp->has_screen_height) {
        info->screen_height = rsp->screen_height;
    }
    if (rsp->has_screen_dpi) {
        info->screen_dpi = rsp->screen_dpi;
    }
    // A node that cannot be had ends the list; the request still succeeds.
    info->resource_list = nullptr;
    // A reply without a resource part leaves the list null, which reads as an empty list and not
    // as a failure.
    if (rsp->resource != nullptr) {
        tavro_task_items(pool, rsp->resource->items, rsp->resource->n_items,
                         &info->resource_list);
    }
    return TAVRO_OK;
}

int fill_state(void* record, const ProtobufCMessage* reply)
{
    auto* state = static_cast<tavro_state_param_t*>(record);
    // Messages generated by protobuf-c start with their base, so the generic pointer can be cast
    // to the concrete reply. The cast itself checks nothing: it holds because state_task names the
    // descriptor of this same message beside this function.
    const auto* rsp = reinterpret_cast<const Wym__Response__Status*>(reply);
    tavro_mem_pool_t* pool = state->base.pool;
    state->flags = rsp->flags;
    state->session_id = rsp->session_id;
    state->req_id = rsp->req_id;
    state->user_name = pool->strdup(pool, rsp->user_name);
    state->user_code = pool->strdup(pool, rsp->user_code);
    state->machine_date = rsp->machine_date;
    return TAVRO_OK;
}

// Takes over just the session id. tavro_device_logout reads the id from its own record, so the
// caller has to carry it from here to there.
int fill_login(void* record, const ProtobufCMessage* reply)
{
    auto* login = static_cast<tavro_login_param_t*>(record);
    login->session_id = reinterpret_cast<const Wym__Response__Login*>(reply)->session_id;
    return TAVRO_OK;
}

// Ties a command code to the descriptor of its reply and to the function that reads that reply.
// Descriptor and function must be changed together, since the function casts without a check. The
// launch and the completion callback both use the same entry.
const tavro_task_t info_task = {WYM_CMD_INFORMATION, &wym__response__information__descriptor,
                                fill_info, 0, 0, 1};
const tavro_task_t state_task = {WYM_CMD_STATUS, &wym__response__status__descriptor,
                                 fill_state, 0, 1, 0};
const tavro_task_t login_task = {WYM_CMD_LOGIN, &wym__response__login__descriptor, fill_login,
                                 0, 0, 1};
// Logout takes nothing out of the reply, hence no descriptor and no fill function; its callback
// reports the status instead of finishing a record.
const tavro_task_t logout_task = {WYM_CMD_LOGOUT, nullptr, nullptr, 0, 0, 1};

// The null test has to stand first, as it keeps s[0] from being read through a null pointer.
bool is_empty(const char* s)
{
    return s == nullptr || s[0] == '\0';
}

} // namespace

extern "C" {

// Completion callback that tavro_device_info passes to tavro_task_run. It must name the same task
// entry as the launch, or the reply would be read as a different message.
int on_tavro_device_info_async(tavro_msg_t* msg, int status)
{
    return tavro_task_finish(msg, status, &info_task);
}

int on_tavro_device_state_async(tavro_msg_t* msg, int status)
{
    return tavro_task_finish(msg, status, &state_task);
}

int on_tavro_device_login_async(tavro_msg_t* msg, int status)
{
    return tavro_task_finish(msg, status, &login_task);
}

int on_tavro_device_logout_async(tavro_msg_t* msg, int status)
{
    return tavro_task_report(msg, status);
}

TAVRO_EXPORT int tavro_device_info(tavro_device_ctx_t* dev, tavro_device_info_t* info,
                                   int timeout_s)
{
    // dev and its context are tested before the pin is built, and the record's pool is needed
    // further down for the name and the key.
    if (dev == nullptr || dev->ctx == nullptr || info == nullptr || info->base.pool == nullptr) {
        return TAVRO_ERR_NULL;
    }
    // The device's name and key are read, and the request handed over,
    // pinned: a close or a dropped link claims the device under the context
    // lock before it frees it.
    tavro_task_pin pin(dev);
    tavro_device_t* device = pin.device();
    // The pin can come back without a device even though dev passed the test above, so the result
    // is tested again before the name is read.
    if (device == nullptr) {
        return TAVRO_ERR_NULL;
    }
    // The request lives on this function's stack, so tavro_task_run must be done reading it when
    // it returns, for an asynchronous call too.
    Wym__Request__Information req = WYM__REQUEST__INFORMATION__INIT;
    tavro_mem_pool_t* pool = info->base.pool;
    // A device without a name leaves device_name as the INIT macro set it. Otherwise the request
    // gets a pool copy and does not point into the device.
    if (device->name[0] != '\0') {
        req.device_name = pool->strdup(pool, device->name);
    }
    req.resource_key = device->key(device, pool);
    // hand_over gives the pin away, so device must not be used after this call. Whatever is still
    // needed from it has to be read beforehand, as tavro_device_advertisement_set does with the
    // context.
    return tavro_task_run(pin.hand_over(), &info_task, &req.base, &info->base,
                          on_tavro_device_info_async, timeout_s);
}

TAVRO_EXPORT int tavro_device_state(tavro_device_ctx_t* dev, tavro_state_param_t* param,
                                    int timeout_s)
{
    tavro_task_pin pin(dev);
    tavro_device_t* device = pin.device();
    if (device == nullptr || param == nullptr || param->base.pool == nullptr) {
        return TAVRO_ERR_NULL;
    }
    Wym__Request__Status req = WYM__REQUEST__STATUS__INIT;
    req.resource_key = device->key(device, param->base.pool);
    return tavro_task_run(pin.hand_over(), &state_task, &req.base, &param->base,
                          on_tavro_device_state_async, timeout_s);
}

TAVRO_EXPORT int tavro_device_login(tavro_device_ctx_t* dev, tavro_login_param_t* param,
                                    int timeout_s)
{
    tavro_task_pin pin(dev);
    tavro_device_t* device = pin.device();
    if (device == nullptr || param == nullptr || param->base.pool == nullptr) {
        return TAVRO_ERR_NULL;
    }
    // Name and code are both required for a login and are refused here, before a request is built.
    // The evaluation task differs: there a null string goes out empty.
    if (is_empty(param->user_name)) {
        TAVRO_LOG(device->ctx, TAVRO_LOG_ERROR, "UserName is null or is empty!\n");
        return TAVRO_ERR_ARG;
    }
    if (is_empty(param->user_code)) {
        TAVRO_LOG(device->ctx, TAVRO_LOG_ERROR, "UserCode is null or is empty!\n");
        return TAVRO_ERR_ARG;
    }
    tavro_mem_pool_t* pool = param->base.pool;
    Wym__Request__Login req = WYM__REQUEST__LOGIN__INIT;
    tavro_task_staff(param, &req);
    req.other_data = param->other_data;
    req.resource_key = device->key(device, pool);
    // An optional protobuf field is packed only if its has_ member is set; without this line the
    // flags would be dropped silently.
    req.has_flags = 1;
    req.flags = param->flags;

    int ret = tavro_task_style(pool, device, param, &req, WYM_RESOURCE_USER_AD);
    if (ret != TAVRO_OK) {
        return ret;
    }

    // The photo type is sent even if no photo follows. The photo itself needs both a positive
    // length and a pointer.
    req.has_user_head_photo_type = 1;
    req.user_head_photo_type = param->user_head_photo_type;
    if (param->user_head_photo_len > 0 && param->user_head_photo != nullptr) {
        // tavro_task_field takes the type by address, so it works on a local copy. The request
        // then gets the value as it stands after the call, and the caller's record keeps its own.
        int kind = param->user_head_photo_type;
        ret = tavro_task_field(pool, device, &kind, WYM_RESOURCE_USER_HEAD,
                               param->user_head_photo, param->user_head_photo_len,
                               &req.user_head_photo);
        // A style failure above is returned as it is, while a photo failure passes through
        // tavro_task_rule_failed, whose result the caller sees.
        if (ret != TAVRO_OK) {
            return tavro_task_rule_failed(device, ret);
        }
        req.user_head_photo_type = kind;
        req.has_user_head_photo = 1;
    }
    return tavro_task_run(pin.hand_over(), &login_task, &req.base, &param->base,
                          on_tavro_device_login_async, timeout_s);
}

TAVRO_EXPORT int tavro_device_logout(tavro_device_ctx_t* dev, tavro_logout_param_t* param,
                                     int timeout_s)
{
    tavro_task_pin pin(dev);
    tavro_device_t* device = pin.device();
    // The pool is not required here, unlike in the other tasks of the terminal: this function
    // builds no key and copies no string.
    if (device == nullptr || param == nullptr) {
        return TAVRO_ERR_NULL;
    }
    Wym__Request__Logout req = WYM__REQUEST__LOGOUT__INIT;
    req.has_session_id = 1;
    req.session_id = param->session_id;
    return tavro_task_run(pin.hand_over(), &logout_task, &req.base, &param->base,
                          on_tavro_device_logout_async, timeout_s);
}

} // extern "C"
