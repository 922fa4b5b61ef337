// The API as a function table, for clients that load the library at run
// time.

#include "libtavro.h"
#include "tavro_export.h"

// Fills a table that the caller owns and allocates nothing. A null table is the only failure, and
// it is refused before anything is written. The pointers lead into this library's code, so they
// are good only while the library stays loaded.
TAVRO_EXPORT int tavro_interface_create(tavro_interface_t* table)
{
    if (table == nullptr) {
        return TAVRO_ERR_ARG;
    }
    // Slots are set one by one and the table is not zeroed first: a slot without a line here keeps
    // whatever the caller's memory held.
    table->tavro_version = tavro_version;
    table->tavro_init = tavro_init;
    table->tavro_free = tavro_free;
    table->tavro_device_enum = tavro_device_enum;
    table->tavro_device_open = tavro_device_open;
    table->tavro_device_close = tavro_device_close;
    table->tavro_device_info = tavro_device_info;
    table->tavro_device_login = tavro_device_login;
    table->tavro_device_logout = tavro_device_logout;
    table->tavro_device_sign_launch = tavro_device_sign_launch;
    table->tavro_device_evaluate_launch = tavro_device_evaluate_launch;
    table->tavro_device_message_launch = tavro_device_message_launch;
    table->tavro_device_input_launch = tavro_device_input_launch;
    table->tavro_device_state = tavro_device_state;
    table->tavro_device_advertisement = tavro_device_advertisement;
    table->tavro_device_resource = tavro_device_resource;
    table->tavro_device_request_create = tavro_device_request_create;
    table->tavro_device_request_destroy = tavro_device_request_destroy;
    table->tavro_device_request = tavro_device_request;
    table->tavro_device_request_cancel = tavro_device_request_cancel;
    return TAVRO_OK;
}
