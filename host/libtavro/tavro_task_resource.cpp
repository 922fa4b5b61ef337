// Advertisement and resource tasks.

#include <limits.h>

#include "tavro_export.h"
#include "tavro_log.h"
#include "tavro_task.h"
#include "wym.request.pb-c.h"
#include "wym_codes.h"

namespace {

// The advertisement list's target that every set sends.
const int32_t advertisement_to = 3;

// Resource sub-types of tavro_device_resource.
enum resource_sub_type { sub_search = 1, sub_get = 2, sub_add = 3, sub_del = 4 };

// Copies the advertisement settings and the list of ids into the record. The array and the strings
// both come from the record's pool, so they live as long as that pool's memory.
int fill_advertisement(void* record, const ProtobufCMessage* reply)
{
    auto* param = static_cast<tavro_advertisement_param_t*>(record);
    const auto* rsp = reinterpret_cast<const Wym__Response__AdvertisementGet*>(reply);
    tavro_mem_pool_t* pool = param->base.pool;
    param->show_time = rsp->show_time;
    param->count = rsp->n_resource_id;
    param->click_show_time = rsp->click_show_time;
    // An empty list is a success. resource_ids is then left as it was, so a reader has to go by
    // count, which is 0, and not by the pointer.
    if (rsp->n_resource_id == 0 || rsp->resource_id == nullptr) {
        return TAVRO_OK;
    }
    // One block holds a pointer for each id: 3 ids on a 64-bit host take 3 * 8 = 24 bytes. The
    // strings are allocated one by one in the loop.
    auto** ids = static_cast<char**>(
        pool->calloc(pool, static_cast<int>(rsp->n_resource_id * sizeof(char*))));
    if (ids == nullptr) {
        return TAVRO_ERR_NO_MEM;
    }
    for (size_t i = 0; i < rsp->n_resource_id; i++) {
        ids[i] = pool->strdup(pool, rsp->resource_id[i]);
    }
    // The array is attached after the loop, so a record's resource_ids does not point at an array
    // that is still being filled.
    param->resource_ids = ids;
    return TAVRO_OK;
}

// Builds the list in a local variable and attaches it on success, so a failure leaves result_list
// unchanged. The error is passed on here, while fill_info accepts a list that was cut short.
int fill_search(void* record, const ProtobufCMessage* reply)
{
    auto* param = static_cast<tavro_resource_param_t*>(record);
    const auto* rsp = reinterpret_cast<const Wym__Response__ResourceSearch*>(reply);
    tavro_resource_item_t* list = nullptr;
    int ret = tavro_task_items(param->base.pool, rsp->items, rsp->n_items, &list);
    if (ret == TAVRO_OK) {
        param->result_list = list;
    }
    return ret;
}

// Describes the resource just stored as a single node, with the id, type, flags and size taken
// from the reply, so the caller learns the id it needs for a later get or delete.
int fill_add(void* record, const ProtobufCMessage* reply)
{
    auto* param = static_cast<tavro_resource_param_t*>(record);
    const auto* rsp = reinterpret_cast<const Wym__Response__ResourceAdd*>(reply);
    tavro_resource_item_t* node =
        tavro_task_item(param->base.pool, rsp->resource_id, rsp->type, rsp->flags, rsp->size);
    // A node that cannot be had fails the task here, as the node is the whole result.
    if (node == nullptr) {
        return TAVRO_ERR_NULL;
    }
    param->result_list = node;
    return TAVRO_OK;
}

// Returns the fetched resource as a single node whose size is the length of the received data. The
// flags are given as 0, not taken from the reply.
int fill_get(void* record, const ProtobufCMessage* reply)
{
    auto* param = static_cast<tavro_resource_param_t*>(record);
    const auto* rsp = reinterpret_cast<const Wym__Response__ResourceGet*>(reply);
    // The answer stays in the record's pool, so the data lives with it.
    tavro_resource_item_t* node = tavro_task_item(param->base.pool, rsp->resource_id, rsp->type,
                                                  0, static_cast<uint32_t>(rsp->data.len));
    if (node == nullptr) {
        return TAVRO_ERR_NULL;
    }
    // Only the pointer is taken and the bytes are not copied. The caller must therefore be done
    // with node->data before the record's pool is released.
    node->data = rsp->data.data;
    param->result_list = node;
    return TAVRO_OK;
}

// The entry is shared by the launch and its callback. fill_advertisement casts to the message
// named by this descriptor, so the two change together.
const tavro_task_t advertisement_get_task = {WYM_CMD_ADVERTISEMENT_GET,
                                             &wym__response__advertisement_get__descriptor,
                                             fill_advertisement, 0, 0, 0};
const tavro_task_t advertisement_set_task = {WYM_CMD_ADVERTISEMENT_SET, nullptr, nullptr, 0, 1,
                                             0};
const tavro_task_t search_task = {WYM_CMD_RESOURCE_SEARCH,
                                  &wym__response__resource_search__descriptor, fill_search, 1,
                                  0, 1};
const tavro_task_t add_task = {WYM_CMD_RESOURCE_ADD, &wym__response__resource_add__descriptor,
                               fill_add, 1, 0, 0};
// A delete is answered by status alone: no descriptor, no fill function, and result_list is not
// touched.
const tavro_task_t del_task = {WYM_CMD_RESOURCE_DEL, nullptr, nullptr, 0, 0, 0};
const tavro_task_t get_task = {WYM_CMD_RESOURCE_GET, &wym__response__resource_get__descriptor,
                               fill_get, 1, 0, 0};

// Common precondition of the tasks below. They test param for null themselves first, because
// &param->base must not be formed from a null param; the order of the two tests in their
// conditions matters.
bool has_record(tavro_device_t* device, const tavro_msg_base_t* base)
{
    return device != nullptr && base != nullptr && base->pool != nullptr;
}

} // namespace

extern "C" {

int on_tavro_device_advertisement_get_async(tavro_msg_t* msg, int status)
{
    return tavro_task_finish(msg, status, &advertisement_get_task);
}

// The set has no reply data to read, so the status is reported and the record's settings stay as
// the caller gave them.
int on_tavro_device_advertisement_set_async(tavro_msg_t* msg, int status)
{
    return tavro_task_report(msg, status);
}

int on_tavro_device_resource_search_async(tavro_msg_t* msg, int status)
{
    return tavro_task_finish(msg, status, &search_task);
}

int on_tavro_device_resource_add_async(tavro_msg_t* msg, int status)
{
    return tavro_task_finish(msg, status, &add_task);
}

// Reports instead of finishing, to match del_task, which has no fill function.
int on_tavro_device_resource_del_async(tavro_msg_t* msg, int status)
{
    return tavro_task_report(msg, status);
}

int on_tavro_device_resource_get_async(tavro_msg_t* msg, int status)
{
    return tavro_task_finish(msg, status, &get_task);
}

// Asks the terminal for its advertisement settings. On success fill_advertisement overwrites
// show_time, click_show_time and count in the same record the caller passed in.
TAVRO_EXPORT int tavro_device_advertisement_get(tavro_device_ctx_t* dev,
                                                tavro_advertisement_param_t* param,
                                                int timeout_s)
{
    tavro_task_pin pin(dev);
    tavro_device_t* device = pin.device();
    if (param == nullptr || !has_record(device, &param->base)) {
        return TAVRO_ERR_NULL;
    }
    Wym__Request__AdvertisementGet req = WYM__REQUEST__ADVERTISEMENT_GET__INIT;
    req.from = 0;
    req.resource_key = device->key(device, param->base.pool);
    return tavro_task_run(pin.hand_over(), &advertisement_get_task, &req.base, &param->base,
                          on_tavro_device_advertisement_get_async, timeout_s);
}

TAVRO_EXPORT int tavro_device_advertisement_set(tavro_device_ctx_t* dev,
                                                tavro_advertisement_param_t* param,
                                                int timeout_s)
{
    tavro_task_pin pin(dev);
    tavro_device_t* device = pin.device();
    if (param == nullptr || !has_record(device, &param->base)) {
        return TAVRO_ERR_NULL;
    }
    // The count is bounded before it is cast to size_t below. A count of 0 with a null array
    // passes and sends an empty list, while a count of 2 with a null array is refused with
    // TAVRO_ERR_ARG.
    if (param->count > INT_MAX || (param->count > 0 && param->resource_ids == nullptr)) {
        TAVRO_LOG(device->ctx, TAVRO_LOG_ERROR, "bad resource_ids count -->>%llu\n",
                  static_cast<unsigned long long>(param->count));
        return TAVRO_ERR_ARG;
    }
    Wym__Request__AdvertisementSet req = WYM__REQUEST__ADVERTISEMENT_SET__INIT;
    req.show_time = param->show_time;
    req.n_resource_id = static_cast<size_t>(param->count);
    // The request borrows the caller's array and strings, which must stay valid while
    // tavro_task_run reads the request.
    req.resource_id = param->resource_ids;
    req.click_show_time = param->click_show_time;
    req.to = advertisement_to;
    // The async mark and the context are read before the hand-over, because afterwards this
    // function no longer holds the pin that protects device.
    bool async = param->base.async != 0;
    tavro_handle_t* ctx = device->ctx;
    int ret = tavro_task_run(pin.hand_over(), &advertisement_set_task, &req.base, &param->base,
                             on_tavro_device_advertisement_set_async, timeout_s);
    // Logs through the saved context when an asynchronous request was accepted. The result is not
    // altered: the caller still gets TAVRO_ASYNC_ACCEPTED.
    if (async && ret == TAVRO_ASYNC_ACCEPTED) {
        TAVRO_LOG(ctx, TAVRO_LOG_ERROR, "__tavro_async_request_ -->>%d\n", TAVRO_OK);
    }
    return ret;
}

TAVRO_EXPORT int tavro_device_advertisement(tavro_device_ctx_t* dev,
                                            tavro_advertisement_param_t* param, int timeout_s)
{
    // The task checks the device and the record's pool itself.
    if (param == nullptr) {
        return TAVRO_ERR_NULL;
    }
    // A nonzero set member sends the record's settings to the terminal; zero reads them from it
    // into the same record.
    return param->set != 0 ? tavro_device_advertisement_set(dev, param, timeout_s)
                           : tavro_device_advertisement_get(dev, param, timeout_s);
}

// Lists the resources of one type. The matches come back as a chain in result_list, allocated from
// the record's pool.
TAVRO_EXPORT int tavro_device_resource_search(tavro_device_ctx_t* dev,
                                              tavro_resource_param_t* param, int timeout_s)
{
    tavro_task_pin pin(dev);
    tavro_device_t* device = pin.device();
    if (param == nullptr || !has_record(device, &param->base)) {
        return TAVRO_ERR_NULL;
    }
    Wym__Request__ResourceSearch req = WYM__REQUEST__RESOURCE_SEARCH__INIT;
    // The type is an optional field, so it is marked as present even if its value is 0.
    req.has_resource_type = 1;
    req.resource_type = param->resource_type;
    req.resource_key = device->key(device, param->base.pool);
    return tavro_task_run(pin.hand_over(), &search_task, &req.base, &param->base,
                          on_tavro_device_resource_search_async, timeout_s);
}

// Uploads the record's data as a new resource. data and size are the input, and fill_add puts the
// description of the stored resource into result_list.
TAVRO_EXPORT int tavro_device_resource_add(tavro_device_ctx_t* dev,
                                           tavro_resource_param_t* param, int timeout_s)
{
    tavro_task_pin pin(dev);
    tavro_device_t* device = pin.device();
    if (param == nullptr || !has_record(device, &param->base)) {
        return TAVRO_ERR_NULL;
    }
    // The size goes out as a signed 32-bit length; uploads may well exceed
    // what one answer frame can carry.
    if (param->size > INT_MAX || (param->size > 0 && param->data == nullptr)) {
        // Reached for a size above INT_MAX, such as 2147483648, or for a nonzero size without
        // data. A size of 0 with null data gets past the check and uploads an empty resource.
        TAVRO_LOG(device->ctx, TAVRO_LOG_ERROR, "bad data size -->>%u\n", param->size);
        return TAVRO_ERR_ARG;
    }
    Wym__Request__ResourceAdd req = WYM__REQUEST__RESOURCE_ADD__INIT;
    req.resource_type = param->resource_type;
    req.has_flags = 1;
    req.flags = 0;
    // Length and pointer are handed over without a copy, so the caller's data must not change or
    // be freed while tavro_task_run reads it.
    req.data.len = param->size;
    req.data.data = param->data;
    req.resource_key = device->key(device, param->base.pool);
    return tavro_task_run(pin.hand_over(), &add_task, &req.base, &param->base,
                          on_tavro_device_resource_add_async, timeout_s);
}

TAVRO_EXPORT int tavro_device_resource_del(tavro_device_ctx_t* dev,
                                           tavro_resource_param_t* param, int timeout_s)
{
    tavro_task_pin pin(dev);
    tavro_device_t* device = pin.device();
    // The tests run from left to right, so resource_id is read only once param is known not to be
    // null. A null id gives TAVRO_ERR_NULL, while an empty one gives TAVRO_ERR_ARG below, so the
    // caller can tell them apart.
    if (param == nullptr || !has_record(device, &param->base) || param->resource_id == nullptr) {
        return TAVRO_ERR_NULL;
    }
    if (param->resource_id[0] == '\0') {
        return TAVRO_ERR_ARG;
    }
    Wym__Request__ResourceDel req = WYM__REQUEST__RESOURCE_DEL__INIT;
    req.resource_id = param->resource_id;
    return tavro_task_run(pin.hand_over(), &del_task, &req.base, &param->base,
                          on_tavro_device_resource_del_async, timeout_s);
}

// Fetches one resource by id and type. No key is put into this request, nor into the delete,
// unlike the search and the upload.
TAVRO_EXPORT int tavro_device_resource_get(tavro_device_ctx_t* dev,
                                           tavro_resource_param_t* param, int timeout_s)
{
    tavro_task_pin pin(dev);
    tavro_device_t* device = pin.device();
    if (param == nullptr || !has_record(device, &param->base)) {
        return TAVRO_ERR_NULL;
    }
    Wym__Request__ResourceGet req = WYM__REQUEST__RESOURCE_GET__INIT;
    req.resource_id = param->resource_id;
    // Marks the optional type as present, so that it is packed along with the id.
    req.has_type = 1;
    req.type = param->resource_type;
    return tavro_task_run(pin.hand_over(), &get_task, &req.base, &param->base,
                          on_tavro_device_resource_get_async, timeout_s);
}

// Single entry point that picks the task by sub_type: 1 searches, 2 gets, 3 adds and 4 deletes.
// The chosen task's result is returned as it is, including its own errors for a missing device or
// pool.
TAVRO_EXPORT int tavro_device_resource(tavro_device_ctx_t* dev, tavro_resource_param_t* param,
                                       int timeout_s)
{
    if (param == nullptr) {
        return TAVRO_ERR_NULL;
    }
    // Each task checks the device and the record's pool itself, under its
    // own pin.
    switch (param->sub_type) {
    case sub_search:
        return tavro_device_resource_search(dev, param, timeout_s);
    case sub_get:
        return tavro_device_resource_get(dev, param, timeout_s);
    case sub_add:
        return tavro_device_resource_add(dev, param, timeout_s);
    case sub_del:
        return tavro_device_resource_del(dev, param, timeout_s);
    // An unknown sub_type leaves the switch for the error path below; the four known ones have
    // returned by then.
    default:
        break;
    }
    // Pinned here just to reach the context for the log line. Pinning before the switch would hold
    // a second pin while the chosen task takes its own.
    tavro_task_pin pin(dev);
    tavro_device_t* device = pin.device();
    // A missing device or pool is reported ahead of the unknown sub_type, so sub_type 9 gives
    // TAVRO_ERR_NULL without a device and TAVRO_ERR_ARG with one and a pool.
    if (!has_record(device, &param->base)) {
        return TAVRO_ERR_NULL;
    }
    TAVRO_LOG(device->ctx, TAVRO_LOG_ERROR, "unknown type [%d]\n", param->sub_type);
    return TAVRO_ERR_ARG;
}

} // extern "C"
