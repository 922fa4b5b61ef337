#ifndef LIBTAVRO_H
#define LIBTAVRO_H

/* libtavro, the device SDK: the client's records, the result codes and the
 * context calls. The client allocates and zero-fills tavro_ctx_t and one
 * tavro_device_ctx_t per terminal; the library hangs its own objects on
 * their data1 fields. */

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TAVRO_VERSION_MAJOR 1
#define TAVRO_VERSION_MINOR 1
#define TAVRO_VERSION_PATCH 1
/* Size of the buffer that tavro_version writes into. */
#define TAVRO_VERSION_SIZE 255

/* Results of the SDK's calls. 0 is success and every negative value a
 * failure; a non-zero status that the terminal returns is passed on as it
 * is. */
enum tavro_error {
    TAVRO_OK = 0,
    TAVRO_ASYNC_ACCEPTED = 99999,  /* the outcome arrives through finish_cb */
    TAVRO_ERR_NULL = -64,          /* missing context, device, open device, record or pool */
    TAVRO_ERR_EXISTS = -50,        /* already initialised or already open */
    TAVRO_ERR_ARG = -55,           /* bad argument or missing callback; a request whose frame
                                      would pass 2 MiB on a local-socket road */
    TAVRO_ERR_NO_MEM = -56,        /* allocation failure */
    TAVRO_ERR_TIMEOUT = -54,       /* no response within the timeout plus one second */
    TAVRO_ERR_LINK = -49,          /* link not connected, or dropped while pending */
    TAVRO_ERR_DECODE = -70,        /* undecodable response body or frame */
    TAVRO_ERR_SHORT = -57,         /* frame buffer too short */
    TAVRO_ERR_FRAME_TYPE = -71,    /* frame of type 0 */
    TAVRO_ERR_NO_RESOURCE = -37,   /* the terminal does not hold the resource */
    TAVRO_ERR_OTHER = -255,        /* unknown type, pool unavailable, other failure */
    TAVRO_ERR_FILE_OPEN = -65535,  /* tavro_file_read cannot open its file */
    TAVRO_ERR_USB_MARKER = -28687, /* bad USB record marker */
    TAVRO_ERR_UNIT = -1            /* failure of a support unit */
};

/* Levels of the lines that reach log_cb and log_dump_cb. */
enum tavro_log_level {
    TAVRO_LOG_OVERFLOW = 1,
    TAVRO_LOG_ERROR = 2,
    TAVRO_LOG_INFO = 3,
    TAVRO_LOG_TRAFFIC = 5
};

typedef struct tavro_ctx_s tavro_ctx_t;
typedef struct tavro_device_ctx_s tavro_device_ctx_t;

/* One log line: level, the source file's base name, the calling thread's id,
 * the line and a printf format with its arguments. Called from every thread
 * that runs SDK code, so it must be thread-safe; never while the library
 * holds its context lock (lines written under it follow once it is
 * released, with the format "%s" and the formatted text). args can be read
 * once: to use it twice (print and keep), va_copy it first. The rules of
 * the other callbacks hold here too (see "Where the callbacks run"). */
typedef int (*tavro_log_cb)(tavro_ctx_t* ctx, int level, const char* file,
                            unsigned long thread, int line, const char* fmt, va_list args);
/* The same with a block of bytes to show as a hex dump. */
typedef int (*tavro_log_dump_cb)(tavro_ctx_t* ctx, int level, const char* file,
                                 unsigned long thread, int line, const void* data,
                                 unsigned int len, const char* fmt, va_list args);
/* Called once when the terminal is removed or its link drops, after the
 * library cleared data1, on the library's delivery thread (see "Where the
 * callbacks run"); the device context may be opened again from it. */
typedef int (*tavro_remove_cb)(tavro_device_ctx_t* dev);

/* The SDK context, one per application. */
struct tavro_ctx_s {
    tavro_log_cb log_cb;           /* may be null */
    tavro_log_dump_cb log_dump_cb; /* may be null */
    void* reserved;                /* never read or written by the library */
    int32_t level;                 /* the client's own; never read by the library */
    void* data1;                   /* the library's context; null when uninitialised */
};

/* One terminal. Open while data1 is not null. */
struct tavro_device_ctx_s {
    char id[256];              /* the device id as tavro_device_enum returned it */
    tavro_remove_cb remove_cb; /* may be null */
    void* data1;               /* the engine's open device, set by the library */
    void* ctx;                 /* the library's context the device was opened through */
    void* user_data;           /* the client's; never touched by the library */
};

/* ---- Request records: pool interface and record head ---- */

typedef struct tavro_mem_pool_s tavro_mem_pool_t;
typedef struct tavro_msg_base_s tavro_msg_base_t;

/* The interface of a request's pool, allocated inside the pool it
 * describes. Every slot returns null (free: -1) when the interface or its
 * pool is null. */
struct tavro_mem_pool_s {
    /* Zeroed block aligned to 8 bytes. */
    void* (*calloc)(tavro_mem_pool_t* p, int size);
    /* Unaligned block, not zeroed. */
    void* (*ncalloc)(tavro_mem_pool_t* p, int size);
    /* Releases a large block (one bigger than the pool's blocks): 0, or -1
     * when ptr is not one. */
    int (*free)(tavro_mem_pool_t* p, const void* ptr);
    /* Gives the pool back and clears *pp; everything allocated from it is
     * gone, the interface and (for a record) the record included. */
    int (*destroy)(tavro_mem_pool_t** pp);
    /* A block taken as a large piece, aligned as malloc aligns. */
    void* (*align)(tavro_mem_pool_t* p, int size);
    char* (*strdup)(tavro_mem_pool_t* p, const char* s);
    /* len bytes of src followed by a NUL. */
    char* (*strndup)(tavro_mem_pool_t* p, int len, const void* src);
    char* (*pstrdup)(tavro_mem_pool_t* p, const char* fmt, ...)
        __attribute__((format(printf, 2, 3)));
    struct mem_pool_s* pool;    /* the region pool itself */
    struct tavro_handle_s* ctx; /* the library's context whose storage it came from */
};

/* Synchronous requests: called once the engine accepted the request, with
 * its id, before the caller starts to wait. The result is not used. */
typedef int (*tavro_sent_cb)(void* record, uint64_t req_id);
/* Asynchronous requests: called exactly once with the outcome (0, the
 * terminal's status or a negative code), on an engine thread, possibly
 * before tavro_device_request returned. The record may be destroyed inside
 * it. The result is not used. A terminal's status is passed on as the
 * terminal sent it: it is not mapped and may equal one of the SDK's codes
 * (a terminal that answers -54 looks like a time-out). */
typedef int (*tavro_finish_cb)(void* record, int status);

/* Where the callbacks run: finish_cb, the sign record's track_cb and
 * remove_cb run on the library's delivery threads and never under its
 * locks, so they may submit and cancel requests, destroy records, and open
 * and close devices. What they may not do:
 * - tavro_free and tavro_device_enum: they stop or replace the engine,
 *   which waits for or joins the thread the callback runs on; from inside
 *   a callback (and on the library's own threads) they are refused with
 *   -255 and change nothing.
 * - A synchronous request over USB: the callback runs on the device link's
 *   host thread, which also reads every answer, so the request cannot be
 *   answered and ends with -54 after its timeout; submit it asynchronously.
 * Over USB the -49 completions of a close or of a replaced engine run on a
 * short-lived thread of their own when the close is not itself called on
 * the host thread; tavro_device_close returns once they have run (also
 * those already under way on the host thread, unless it is called from
 * inside one of them). */

/* The head (member base) of every request record. */
struct tavro_msg_base_s {
    tavro_mem_pool_t* pool;   /* the record's pool; the record is its first large piece */
    int32_t async;            /* client: 0 synchronous, otherwise asynchronous */
    uint64_t req_id;          /* the id of an accepted asynchronous request, written
                                 before finish_cb can run */
    uint16_t type;            /* low 16 bits of the command the record was created for */
    tavro_sent_cb sent_cb;     /* client, synchronous requests; may be null */
    tavro_finish_cb finish_cb; /* client, asynchronous requests */
    void* user_data[16];      /* the client's; never touched by the library */
};

/* Request records of the per-command functions. */
typedef struct tavro_device_info_s tavro_device_info_t;
typedef struct tavro_state_param_s tavro_state_param_t;
typedef struct tavro_login_param_s tavro_login_param_t;
typedef struct tavro_logout_param_s tavro_logout_param_t;
typedef struct tavro_sign_param_s tavro_sign_param_t;
typedef struct tavro_evaluate_param_s tavro_evaluate_param_t;
typedef struct tavro_message_param_s tavro_message_param_t;
typedef struct tavro_input_param_s tavro_input_param_t;
typedef struct tavro_advertisement_param_s tavro_advertisement_param_t;
typedef struct tavro_resource_param_s tavro_resource_param_t;

/* The API as a function table, allocated by the client. */
typedef struct tavro_interface_s {
    void* reserved[4]; /* left untouched by the library */
    int (*tavro_version)(char* buf);
    int (*tavro_init)(tavro_ctx_t* ctx);
    int (*tavro_free)(tavro_ctx_t* ctx);
    int (*tavro_device_enum)(tavro_ctx_t* ctx, char* buf, int size);
    int (*tavro_device_open)(tavro_ctx_t* ctx, tavro_device_ctx_t* dev);
    int (*tavro_device_close)(tavro_device_ctx_t* dev);
    int (*tavro_device_info)(tavro_device_ctx_t* dev, tavro_device_info_t* info, int timeout_s);
    int (*tavro_device_login)(tavro_device_ctx_t* dev, tavro_login_param_t* param, int timeout_s);
    int (*tavro_device_logout)(tavro_device_ctx_t* dev, tavro_logout_param_t* param,
                               int timeout_s);
    int (*tavro_device_sign_launch)(tavro_device_ctx_t* dev, tavro_sign_param_t* param,
                                    int timeout_s);
    int (*tavro_device_evaluate_launch)(tavro_device_ctx_t* dev, tavro_evaluate_param_t* param,
                                        int timeout_s);
    int (*tavro_device_message_launch)(tavro_device_ctx_t* dev, tavro_message_param_t* param,
                                       int timeout_s);
    int (*tavro_device_input_launch)(tavro_device_ctx_t* dev, tavro_input_param_t* param,
                                     int timeout_s);
    int (*tavro_device_state)(tavro_device_ctx_t* dev, tavro_state_param_t* param, int timeout_s);
    int (*tavro_device_advertisement)(tavro_device_ctx_t* dev, tavro_advertisement_param_t* param,
                                      int timeout_s);
    int (*tavro_device_resource)(tavro_device_ctx_t* dev, tavro_resource_param_t* param,
                                 int timeout_s);
    int (*tavro_device_request_create)(tavro_device_ctx_t* dev, uint32_t code, void** out);
    int (*tavro_device_request_destroy)(tavro_device_ctx_t* dev, void** req);
    int (*tavro_device_request)(tavro_device_ctx_t* dev, uint32_t code, void* record,
                                int timeout_s);
    int (*tavro_device_request_cancel)(tavro_device_ctx_t* dev, uint64_t req_id);
} tavro_interface_t;

/* Creates the library's context in ctx->data1. -64 for a null ctx, -50 when
 * it is initialised already, -56 when the context, its locks or its pool
 * storage cannot be made (ctx->data1 then stays null). */
int tavro_init(tavro_ctx_t* ctx);
/* Destroys the current engine, then the library's context, and clears
 * ctx->data1; 0, also for a context that was never initialised; -64 for a
 * null ctx; -255, changing nothing, from inside a callback of the library
 * or on one of its threads. Close the devices and destroy the request
 * records first; a device context closed before keeps its ctx, and calls on
 * it return -64 without touching the freed context. */
int tavro_free(tavro_ctx_t* ctx);
/* Stores a level that nothing filters by; 0, or -64 when uninitialised. */
int tavro_level(tavro_ctx_t* ctx, int level);
/* Writes the version text "1.1.1" into buf, which holds TAVRO_VERSION_SIZE
 * bytes; 0, or -55 for a null buf. */
int tavro_version(char* buf);

/* ---- Devices and request records ---- */

/* Chooses the engine by the published service (none: USB) and writes the
 * ids of its terminals into buf (size bytes, zeroed by the caller), each
 * "<engine>@<name>" with its NUL. The number of ids, 0 when there is none
 * or no engine, -64 when uninitialised, -255 from inside a callback of the
 * library. Replacing the engine ends the devices open on the old one as a
 * dropped link does (remove_cb). Must not run concurrently with other calls
 * on the same context. */
int tavro_device_enum(tavro_ctx_t* ctx, char* buf, int size);
/* Opens dev->id on the current engine: 0; -64 uninitialised; -255 for a
 * null dev, one that is open already, no engine, or an id shorter than
 * the engine's name and "@"; otherwise the engine's refusal (-50 when the
 * terminal is open elsewhere). A terminal removed while it opens is dropped
 * right after: remove_cb is called and requests find dev closed (-64). */
int tavro_device_open(tavro_ctx_t* ctx, tavro_device_ctx_t* dev);
/* Closes dev: its pending requests end with -49 (their finish_cb has run
 * when this returns); 0, or -64 when dev is not open. */
int tavro_device_close(tavro_device_ctx_t* dev);

/* A zeroed record for the command code in a new pool of its own: 0 with the
 * record in *out; -255 for a null dev or an unknown code, the pool's error
 * for a device that is not open, -56 without memory. */
int tavro_device_request_create(tavro_device_ctx_t* dev, uint32_t code, void** out);
/* Destroys the record *req with its pool and clears *req; always 0. */
int tavro_device_request_destroy(tavro_device_ctx_t* dev, void** req);
/* Submits record as the command code: 0 or the terminal's status
 * (synchronous), 99999 (asynchronous, accepted), or an error: -255 for a
 * null dev or record or an unknown code, -55 for a record created for
 * another task or a negative timeout. timeout_s goes to the terminal as the
 * task's timeout in seconds (0 as 0: what the terminal makes of it is its
 * own); a synchronous caller waits timeout_s + 1 seconds, so 0 waits one
 * second, then ends with -54. A record may be submitted again: each answer
 * is copied into the record's pool, which keeps every earlier one as well
 * until the record is destroyed. An answer whose lists hold more than a
 * terminal ever sends (16384 entries) is refused with -70. */
int tavro_device_request(tavro_device_ctx_t* dev, uint32_t code, void* record, int timeout_s);
/* Asks the terminal to cancel a pending request; it still completes. 0
 * (also when the id is not pending), -64 when dev is not open. */
int tavro_device_request_cancel(tavro_device_ctx_t* dev, uint64_t req_id);
/* A new pool with its interface for an open device: 0; -255 when dev is
 * null or not open. */
int tavro_device_pool_create(tavro_device_ctx_t* dev, tavro_mem_pool_t** out);

/* Fills the twenty function slots of table (its first four words are left
 * as they are): 0, or -55 for a null table. */
int tavro_interface_create(tavro_interface_t* table);


/* ---- Per-task records, resource nodes and pen events ---- */

/* Bytes at the end of every task record, of a resource node and of a pen
 * event that the library zeroes and never uses. */
#define TAVRO_RESERVE_SIZE 1024

/* Kind of a byte field of a request record (the *_type field next to it). */
typedef enum TAVRO_RESOURCE_DATA_TYPE {
    TAVRO_RESOURCE_DATA_ID = 0,   /* the bytes are the id of a resource the terminal holds */
    TAVRO_RESOURCE_DATA_FILE = 1, /* file content, replaced by its resource id when the
                                     terminal holds it under the field's resource type */
    TAVRO_RESOURCE_DATA_RAW = 2   /* file content, always sent as it is */
} TAVRO_RESOURCE_DATA_TYPE;

/* One resource: a node of the lists that the information, resource and
 * advertisement tasks hand back, allocated zeroed from the record's pool. */
typedef struct tavro_resource_item_s tavro_resource_item_t;
struct tavro_resource_item_s {
    char* resource_id;
    int32_t type;  /* resource type number */
    int32_t flags; /* the terminal's flags of the resource */
    uint32_t size; /* bytes; for a fetched resource the length of data */
    uint8_t* data; /* fetched content (resource get), else null */
    tavro_resource_item_t* next;
    uint8_t reserve[TAVRO_RESERVE_SIZE];
};

/* Device information (0x02F12001); every field is an output. */
struct tavro_device_info_s {
    tavro_msg_base_t base;
    uint32_t flags;
    char* serial_number;
    char* firmware_version;
    char* produce_model;
    uint32_t produce_time;
    int32_t screen_width;  /* written only when the terminal sends it */
    int32_t screen_height; /* likewise */
    int32_t screen_dpi;    /* likewise */
    uint64_t reserved0;    /* not written */
    tavro_resource_item_t* resource_list; /* the resources the terminal holds, or null */
    uint8_t reserve[TAVRO_RESERVE_SIZE];
};

/* Device state (0x02F12002); every field is an output. */
struct tavro_state_param_s {
    tavro_msg_base_t base;
    uint32_t flags;
    uint32_t session_id;
    uint32_t req_id; /* the terminal's current task */
    char* user_name;
    char* user_code;
    uint64_t machine_date;
    uint8_t reserve[TAVRO_RESERVE_SIZE];
};

/* Staff login (0x02F12003). Null strings are not sent. */
struct tavro_login_param_s {
    tavro_msg_base_t base;
    char* user_name; /* required, not empty */
    char* user_code; /* required, not empty */
    int32_t star;
    char* telephone;
    char* position;
    char* dept_name;
    char* dept_code;
    int32_t user_head_photo_type; /* TAVRO_RESOURCE_DATA_TYPE of the photo */
    int32_t user_head_photo_len;  /* 0 or less: no photo */
    uint8_t* user_head_photo;
    char* other_data;
    uint32_t flags;
    int32_t style_type; /* TAVRO_RESOURCE_DATA_TYPE of the style */
    int32_t style_len;  /* required, above 0 */
    uint8_t* style_data; /* required */
    uint32_t session_id; /* output */
    uint8_t reserve[TAVRO_RESERVE_SIZE];
};

/* Staff logout (0x02F12004); the terminal answers with a status only. */
struct tavro_logout_param_s {
    tavro_msg_base_t base;
    uint32_t session_id;
    uint8_t reserve[TAVRO_RESERVE_SIZE];
};

/* Evaluation (0x02F12010). Null strings are not sent. */
struct tavro_evaluate_param_s {
    tavro_msg_base_t base;
    uint32_t flags; /* 0x1 user info, 0x2 timer off, 0x4 audio off */
    char* input_data;
    char* user_name; /* the staff member's name; empty on the wire when null */
    char* user_code;
    int32_t star;
    char* telephone;
    char* position;
    char* dept_name;
    char* dept_code;
    int32_t user_head_photo_len; /* 0 or less: no photo */
    uint8_t* user_head_photo;    /* sent as it is */
    char* language;
    int32_t style_type; /* TAVRO_RESOURCE_DATA_TYPE of the style */
    int32_t style_len;  /* required, above 0 */
    uint8_t* style_data; /* required */
    int32_t val;         /* output: the rating */
    uint32_t result_len; /* output */
    char* result_data;   /* output: the terminal's data with a NUL added */
    uint8_t reserve[TAVRO_RESERVE_SIZE];
};

/* Message display (0x02F12018); the terminal answers with a status only.
 * Lengths above INT32_MAX are refused. */
struct tavro_message_param_s {
    tavro_msg_base_t base;
    int32_t type;   /* 1 QCode, 2 text, 3 GIF, 4 photo, 5 HTML, 6 PDF, 7 video */
    uint32_t flags; /* 0x1 confirm off, 0x2 view off, 0x8 timer off, 0x10 call return,
                       0x20 audio off */
    char* title;
    char* ex_message; /* sent only when not empty */
    int32_t view_time;
    int32_t data_type; /* TAVRO_RESOURCE_DATA_TYPE of data */
    uint64_t data_len; /* 0: no data */
    uint8_t* data;
    int32_t background_type; /* TAVRO_RESOURCE_DATA_TYPE of the background */
    uint64_t background_len; /* 0: no background */
    uint8_t* background_data;
    void* reserved0; /* not used */
    uint8_t reserve[TAVRO_RESERVE_SIZE];
};

/* Keypad input (0x02F12028). Lengths above INT32_MAX are refused. */
struct tavro_input_param_s {
    tavro_msg_base_t base;
    int32_t type;   /* 1 HTML, 2 pay, 3 number */
    uint32_t flags; /* 0x1 reordering, 0x2 timer off, 0x4 audio off */
    char* title;
    int32_t data_type; /* TAVRO_RESOURCE_DATA_TYPE of data */
    uint64_t data_len; /* 0: no data */
    uint8_t* data;
    int32_t background_type; /* TAVRO_RESOURCE_DATA_TYPE of the background */
    uint64_t background_len; /* 0: no background */
    uint8_t* background_data;
    char* language;
    int32_t val;         /* output */
    uint32_t result_len; /* output */
    char* result_data;   /* output: the terminal's data with a NUL added */
    uint8_t reserve[TAVRO_RESERVE_SIZE];
};

/* One pen event of a running signature, valid only during track_cb. */
typedef struct tavro_sign_event_s {
    uint32_t event;     /* the terminal's event code */
    uint32_t req_id;    /* the signature request */
    uint32_t id;        /* point id */
    uint32_t parent_id; /* stroke key */
    uint16_t x;
    uint16_t y;
    float pen_size; /* the stroke width */
    uint16_t width;
    uint16_t height;
    uint8_t reserve[TAVRO_RESERVE_SIZE]; /* not filled */
} tavro_sign_event_t;

/* Receives each pen event of a sign request whose record has a finish_cb
 * too; on an engine thread. The result is not used. */
typedef int (*tavro_track_cb)(tavro_sign_param_t* param, uint64_t req_id,
                              const tavro_sign_event_t* event);

/* Signature (0x02F12020). Lengths above INT32_MAX are refused. */
struct tavro_sign_param_s {
    tavro_msg_base_t base;
    uint32_t type;  /* 0 single, 1 group signature (sets bit 31 of the flags sent) */
    uint32_t flags; /* 0x1 echo, 0x2 check, 0x4 need file, 0x8 mere sign, 0x10 timer off,
                       0x80 clean button off, 0x100 backspace off, 0x400 audio off,
                       0x800 user confirm, 0x1000 extra confirm, 0x2000 timeout off */
    char* name;
    uint32_t name_len; /* not used */
    char* title;
    int32_t pen_size;
    int32_t read_file_time;
    int32_t read_file_type; /* TAVRO_RESOURCE_DATA_TYPE of the read file */
    int32_t read_file_len;  /* 0 or less: no read file */
    uint8_t* read_file_data;
    int32_t background_type; /* TAVRO_RESOURCE_DATA_TYPE of the background */
    uint64_t background_len; /* 0: no background */
    uint8_t* background_data;
    tavro_track_cb track_cb; /* may be null */
    int32_t format;          /* 0 png, 1 bmp, 2 jpg */
    char* language;
    char* subject;
    char* param;
    uint32_t reserved0[3]; /* not used */
    uint32_t result_flags; /* output */
    uint64_t use_time;     /* output */
    uint32_t image_len;    /* output */
    uint8_t* image;        /* output, in the record's pool; untouched without data */
    int32_t result_format; /* output */
    int32_t width;         /* output */
    int32_t height;        /* output */
    uint8_t reserve[TAVRO_RESERVE_SIZE];
};

/* Advertisements (0x02F12040): read (set 0) or replace the list. */
struct tavro_advertisement_param_s {
    tavro_msg_base_t base;
    uint32_t set;
    int32_t show_time;   /* seconds each advertisement is shown */
    uint64_t count;      /* entries of resource_ids, at most INT32_MAX */
    char** resource_ids; /* on get: an array and strings in the record's pool */
    int32_t click_show_time; /* seconds an advertisement stays after a touch */
    uint8_t reserve[TAVRO_RESERVE_SIZE];
};

/* Resource search, get, add and delete (0x02F12051 to 0x02F12054). */
struct tavro_resource_param_s {
    tavro_msg_base_t base;
    char* resource_id;     /* get, delete */
    int32_t resource_type; /* search: filter (0 all); add: the new one's type; get */
    int32_t sub_type;      /* tavro_device_resource: 1 search, 2 get, 3 add, 4 delete */
    uint32_t size;         /* add: length of data, at most INT32_MAX */
    uint8_t* data;         /* add: the content */
    uint32_t flags;        /* add: not sent, the terminal gets 0 */
    tavro_resource_item_t* result_list; /* output */
    uint8_t reserve[TAVRO_RESERVE_SIZE];
};

/* The per-task functions. Each returns 0 (synchronous success, results in
 * the record), 99999 (asynchronous request accepted: base.req_id is set and
 * finish_cb gets the outcome), the terminal's status, or an error: -64 no
 * open device, record or pool; -55 a missing or bad field, a length below 0
 * or above INT32_MAX, a missing finish_cb where the task needs one; -56 no
 * memory; -255 an unknown TAVRO_RESOURCE_DATA_TYPE; -54, -49, -70 as the
 * request cores report them. */
int tavro_device_info(tavro_device_ctx_t* dev, tavro_device_info_t* info, int timeout_s);
/* Asynchronous without finish_cb: accepted, the answer is dropped. */
int tavro_device_state(tavro_device_ctx_t* dev, tavro_state_param_t* param, int timeout_s);
int tavro_device_login(tavro_device_ctx_t* dev, tavro_login_param_t* param, int timeout_s);
int tavro_device_logout(tavro_device_ctx_t* dev, tavro_logout_param_t* param, int timeout_s);
int tavro_device_evaluate_launch(tavro_device_ctx_t* dev, tavro_evaluate_param_t* param,
                                 int timeout_s);
/* Asynchronous without finish_cb: accepted. */
int tavro_device_message_launch(tavro_device_ctx_t* dev, tavro_message_param_t* param,
                                int timeout_s);
/* Asynchronous without finish_cb: accepted. */
int tavro_device_input_launch(tavro_device_ctx_t* dev, tavro_input_param_t* param,
                              int timeout_s);
/* Pen events reach track_cb only when finish_cb is set as well. */
int tavro_device_sign_launch(tavro_device_ctx_t* dev, tavro_sign_param_t* param, int timeout_s);
/* Get or set by param->set; asynchronous without finish_cb: accepted. */
int tavro_device_advertisement(tavro_device_ctx_t* dev, tavro_advertisement_param_t* param,
                               int timeout_s);
int tavro_device_advertisement_get(tavro_device_ctx_t* dev, tavro_advertisement_param_t* param,
                                   int timeout_s);
int tavro_device_advertisement_set(tavro_device_ctx_t* dev, tavro_advertisement_param_t* param,
                                   int timeout_s);
/* By param->sub_type (-55 for any other value). */
int tavro_device_resource(tavro_device_ctx_t* dev, tavro_resource_param_t* param, int timeout_s);
/* Needs finish_cb when asynchronous. */
int tavro_device_resource_search(tavro_device_ctx_t* dev, tavro_resource_param_t* param,
                                 int timeout_s);
/* The other three accept an asynchronous request without finish_cb. */
int tavro_device_resource_add(tavro_device_ctx_t* dev, tavro_resource_param_t* param,
                              int timeout_s);
/* -64 for a null resource_id, -55 for an empty one. */
int tavro_device_resource_del(tavro_device_ctx_t* dev, tavro_resource_param_t* param,
                              int timeout_s);
/* One node whose data lives until the record is destroyed. */
int tavro_device_resource_get(tavro_device_ctx_t* dev, tavro_resource_param_t* param,
                              int timeout_s);

/* ---- The records' layout ---- */

/* The records are an ABI on the 64-bit hosts the library is built for: a
 * client compiled against another layout fails here, not at run time. */
#ifdef __cplusplus
#define TAVRO_LAYOUT(cond) static_assert(cond, #cond)
#else
#define TAVRO_LAYOUT(cond) _Static_assert(cond, #cond)
#endif
#if UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
TAVRO_LAYOUT(sizeof(struct tavro_msg_base_s) == 176);
TAVRO_LAYOUT(offsetof(struct tavro_msg_base_s, pool) == 0);
TAVRO_LAYOUT(offsetof(struct tavro_msg_base_s, async) == 8);
TAVRO_LAYOUT(offsetof(struct tavro_msg_base_s, req_id) == 16);
TAVRO_LAYOUT(offsetof(struct tavro_msg_base_s, type) == 24);
TAVRO_LAYOUT(offsetof(struct tavro_msg_base_s, sent_cb) == 32);
TAVRO_LAYOUT(offsetof(struct tavro_msg_base_s, finish_cb) == 40);
TAVRO_LAYOUT(offsetof(struct tavro_msg_base_s, user_data) == 48);
TAVRO_LAYOUT(sizeof(struct tavro_resource_item_s) == 1064);
TAVRO_LAYOUT(offsetof(struct tavro_resource_item_s, resource_id) == 0);
TAVRO_LAYOUT(offsetof(struct tavro_resource_item_s, type) == 8);
TAVRO_LAYOUT(offsetof(struct tavro_resource_item_s, flags) == 12);
TAVRO_LAYOUT(offsetof(struct tavro_resource_item_s, size) == 16);
TAVRO_LAYOUT(offsetof(struct tavro_resource_item_s, data) == 24);
TAVRO_LAYOUT(offsetof(struct tavro_resource_item_s, next) == 32);
TAVRO_LAYOUT(offsetof(struct tavro_resource_item_s, reserve) == 40);
TAVRO_LAYOUT(sizeof(struct tavro_device_info_s) == 1264);
TAVRO_LAYOUT(offsetof(struct tavro_device_info_s, base) == 0);
TAVRO_LAYOUT(offsetof(struct tavro_device_info_s, flags) == 176);
TAVRO_LAYOUT(offsetof(struct tavro_device_info_s, serial_number) == 184);
TAVRO_LAYOUT(offsetof(struct tavro_device_info_s, firmware_version) == 192);
TAVRO_LAYOUT(offsetof(struct tavro_device_info_s, produce_model) == 200);
TAVRO_LAYOUT(offsetof(struct tavro_device_info_s, produce_time) == 208);
TAVRO_LAYOUT(offsetof(struct tavro_device_info_s, screen_width) == 212);
TAVRO_LAYOUT(offsetof(struct tavro_device_info_s, screen_height) == 216);
TAVRO_LAYOUT(offsetof(struct tavro_device_info_s, screen_dpi) == 220);
TAVRO_LAYOUT(offsetof(struct tavro_device_info_s, reserved0) == 224);
TAVRO_LAYOUT(offsetof(struct tavro_device_info_s, resource_list) == 232);
TAVRO_LAYOUT(offsetof(struct tavro_device_info_s, reserve) == 240);
TAVRO_LAYOUT(sizeof(struct tavro_state_param_s) == 1240);
TAVRO_LAYOUT(offsetof(struct tavro_state_param_s, base) == 0);
TAVRO_LAYOUT(offsetof(struct tavro_state_param_s, flags) == 176);
TAVRO_LAYOUT(offsetof(struct tavro_state_param_s, session_id) == 180);
TAVRO_LAYOUT(offsetof(struct tavro_state_param_s, req_id) == 184);
TAVRO_LAYOUT(offsetof(struct tavro_state_param_s, user_name) == 192);
TAVRO_LAYOUT(offsetof(struct tavro_state_param_s, user_code) == 200);
TAVRO_LAYOUT(offsetof(struct tavro_state_param_s, machine_date) == 208);
TAVRO_LAYOUT(offsetof(struct tavro_state_param_s, reserve) == 216);
TAVRO_LAYOUT(sizeof(struct tavro_login_param_s) == 1312);
TAVRO_LAYOUT(offsetof(struct tavro_login_param_s, base) == 0);
TAVRO_LAYOUT(offsetof(struct tavro_login_param_s, user_name) == 176);
TAVRO_LAYOUT(offsetof(struct tavro_login_param_s, user_code) == 184);
TAVRO_LAYOUT(offsetof(struct tavro_login_param_s, star) == 192);
TAVRO_LAYOUT(offsetof(struct tavro_login_param_s, telephone) == 200);
TAVRO_LAYOUT(offsetof(struct tavro_login_param_s, position) == 208);
TAVRO_LAYOUT(offsetof(struct tavro_login_param_s, dept_name) == 216);
TAVRO_LAYOUT(offsetof(struct tavro_login_param_s, dept_code) == 224);
TAVRO_LAYOUT(offsetof(struct tavro_login_param_s, user_head_photo_type) == 232);
TAVRO_LAYOUT(offsetof(struct tavro_login_param_s, user_head_photo_len) == 236);
TAVRO_LAYOUT(offsetof(struct tavro_login_param_s, user_head_photo) == 240);
TAVRO_LAYOUT(offsetof(struct tavro_login_param_s, other_data) == 248);
TAVRO_LAYOUT(offsetof(struct tavro_login_param_s, flags) == 256);
TAVRO_LAYOUT(offsetof(struct tavro_login_param_s, style_type) == 260);
TAVRO_LAYOUT(offsetof(struct tavro_login_param_s, style_len) == 264);
TAVRO_LAYOUT(offsetof(struct tavro_login_param_s, style_data) == 272);
TAVRO_LAYOUT(offsetof(struct tavro_login_param_s, session_id) == 280);
TAVRO_LAYOUT(offsetof(struct tavro_login_param_s, reserve) == 284);
TAVRO_LAYOUT(sizeof(struct tavro_logout_param_s) == 1208);
TAVRO_LAYOUT(offsetof(struct tavro_logout_param_s, base) == 0);
TAVRO_LAYOUT(offsetof(struct tavro_logout_param_s, session_id) == 176);
TAVRO_LAYOUT(offsetof(struct tavro_logout_param_s, reserve) == 180);
TAVRO_LAYOUT(sizeof(struct tavro_evaluate_param_s) == 1328);
TAVRO_LAYOUT(offsetof(struct tavro_evaluate_param_s, base) == 0);
TAVRO_LAYOUT(offsetof(struct tavro_evaluate_param_s, flags) == 176);
TAVRO_LAYOUT(offsetof(struct tavro_evaluate_param_s, input_data) == 184);
TAVRO_LAYOUT(offsetof(struct tavro_evaluate_param_s, user_name) == 192);
TAVRO_LAYOUT(offsetof(struct tavro_evaluate_param_s, user_code) == 200);
TAVRO_LAYOUT(offsetof(struct tavro_evaluate_param_s, star) == 208);
TAVRO_LAYOUT(offsetof(struct tavro_evaluate_param_s, telephone) == 216);
TAVRO_LAYOUT(offsetof(struct tavro_evaluate_param_s, position) == 224);
TAVRO_LAYOUT(offsetof(struct tavro_evaluate_param_s, dept_name) == 232);
TAVRO_LAYOUT(offsetof(struct tavro_evaluate_param_s, dept_code) == 240);
TAVRO_LAYOUT(offsetof(struct tavro_evaluate_param_s, user_head_photo_len) == 248);
TAVRO_LAYOUT(offsetof(struct tavro_evaluate_param_s, user_head_photo) == 256);
TAVRO_LAYOUT(offsetof(struct tavro_evaluate_param_s, language) == 264);
TAVRO_LAYOUT(offsetof(struct tavro_evaluate_param_s, style_type) == 272);
TAVRO_LAYOUT(offsetof(struct tavro_evaluate_param_s, style_len) == 276);
TAVRO_LAYOUT(offsetof(struct tavro_evaluate_param_s, style_data) == 280);
TAVRO_LAYOUT(offsetof(struct tavro_evaluate_param_s, val) == 288);
TAVRO_LAYOUT(offsetof(struct tavro_evaluate_param_s, result_len) == 292);
TAVRO_LAYOUT(offsetof(struct tavro_evaluate_param_s, result_data) == 296);
TAVRO_LAYOUT(offsetof(struct tavro_evaluate_param_s, reserve) == 304);
TAVRO_LAYOUT(sizeof(struct tavro_message_param_s) == 1280);
TAVRO_LAYOUT(offsetof(struct tavro_message_param_s, base) == 0);
TAVRO_LAYOUT(offsetof(struct tavro_message_param_s, type) == 176);
TAVRO_LAYOUT(offsetof(struct tavro_message_param_s, flags) == 180);
TAVRO_LAYOUT(offsetof(struct tavro_message_param_s, title) == 184);
TAVRO_LAYOUT(offsetof(struct tavro_message_param_s, ex_message) == 192);
TAVRO_LAYOUT(offsetof(struct tavro_message_param_s, view_time) == 200);
TAVRO_LAYOUT(offsetof(struct tavro_message_param_s, data_type) == 204);
TAVRO_LAYOUT(offsetof(struct tavro_message_param_s, data_len) == 208);
TAVRO_LAYOUT(offsetof(struct tavro_message_param_s, data) == 216);
TAVRO_LAYOUT(offsetof(struct tavro_message_param_s, background_type) == 224);
TAVRO_LAYOUT(offsetof(struct tavro_message_param_s, background_len) == 232);
TAVRO_LAYOUT(offsetof(struct tavro_message_param_s, background_data) == 240);
TAVRO_LAYOUT(offsetof(struct tavro_message_param_s, reserved0) == 248);
TAVRO_LAYOUT(offsetof(struct tavro_message_param_s, reserve) == 256);
TAVRO_LAYOUT(sizeof(struct tavro_input_param_s) == 1288);
TAVRO_LAYOUT(offsetof(struct tavro_input_param_s, base) == 0);
TAVRO_LAYOUT(offsetof(struct tavro_input_param_s, type) == 176);
TAVRO_LAYOUT(offsetof(struct tavro_input_param_s, flags) == 180);
TAVRO_LAYOUT(offsetof(struct tavro_input_param_s, title) == 184);
TAVRO_LAYOUT(offsetof(struct tavro_input_param_s, data_type) == 192);
TAVRO_LAYOUT(offsetof(struct tavro_input_param_s, data_len) == 200);
TAVRO_LAYOUT(offsetof(struct tavro_input_param_s, data) == 208);
TAVRO_LAYOUT(offsetof(struct tavro_input_param_s, background_type) == 216);
TAVRO_LAYOUT(offsetof(struct tavro_input_param_s, background_len) == 224);
TAVRO_LAYOUT(offsetof(struct tavro_input_param_s, background_data) == 232);
TAVRO_LAYOUT(offsetof(struct tavro_input_param_s, language) == 240);
TAVRO_LAYOUT(offsetof(struct tavro_input_param_s, val) == 248);
TAVRO_LAYOUT(offsetof(struct tavro_input_param_s, result_len) == 252);
TAVRO_LAYOUT(offsetof(struct tavro_input_param_s, result_data) == 256);
TAVRO_LAYOUT(offsetof(struct tavro_input_param_s, reserve) == 264);
TAVRO_LAYOUT(sizeof(struct tavro_sign_event_s) == 1052);
TAVRO_LAYOUT(offsetof(struct tavro_sign_event_s, event) == 0);
TAVRO_LAYOUT(offsetof(struct tavro_sign_event_s, req_id) == 4);
TAVRO_LAYOUT(offsetof(struct tavro_sign_event_s, id) == 8);
TAVRO_LAYOUT(offsetof(struct tavro_sign_event_s, parent_id) == 12);
TAVRO_LAYOUT(offsetof(struct tavro_sign_event_s, x) == 16);
TAVRO_LAYOUT(offsetof(struct tavro_sign_event_s, y) == 18);
TAVRO_LAYOUT(offsetof(struct tavro_sign_event_s, pen_size) == 20);
TAVRO_LAYOUT(offsetof(struct tavro_sign_event_s, width) == 24);
TAVRO_LAYOUT(offsetof(struct tavro_sign_event_s, height) == 26);
TAVRO_LAYOUT(offsetof(struct tavro_sign_event_s, reserve) == 28);
TAVRO_LAYOUT(sizeof(struct tavro_sign_param_s) == 1376);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, base) == 0);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, type) == 176);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, flags) == 180);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, name) == 184);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, name_len) == 192);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, title) == 200);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, pen_size) == 208);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, read_file_time) == 212);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, read_file_type) == 216);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, read_file_len) == 220);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, read_file_data) == 224);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, background_type) == 232);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, background_len) == 240);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, background_data) == 248);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, track_cb) == 256);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, format) == 264);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, language) == 272);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, subject) == 280);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, param) == 288);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, reserved0) == 296);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, result_flags) == 308);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, use_time) == 312);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, image_len) == 320);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, image) == 328);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, result_format) == 336);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, width) == 340);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, height) == 344);
TAVRO_LAYOUT(offsetof(struct tavro_sign_param_s, reserve) == 348);
TAVRO_LAYOUT(sizeof(struct tavro_advertisement_param_s) == 1232);
TAVRO_LAYOUT(offsetof(struct tavro_advertisement_param_s, base) == 0);
TAVRO_LAYOUT(offsetof(struct tavro_advertisement_param_s, set) == 176);
TAVRO_LAYOUT(offsetof(struct tavro_advertisement_param_s, show_time) == 180);
TAVRO_LAYOUT(offsetof(struct tavro_advertisement_param_s, count) == 184);
TAVRO_LAYOUT(offsetof(struct tavro_advertisement_param_s, resource_ids) == 192);
TAVRO_LAYOUT(offsetof(struct tavro_advertisement_param_s, click_show_time) == 200);
TAVRO_LAYOUT(offsetof(struct tavro_advertisement_param_s, reserve) == 204);
TAVRO_LAYOUT(sizeof(struct tavro_resource_param_s) == 1248);
TAVRO_LAYOUT(offsetof(struct tavro_resource_param_s, base) == 0);
TAVRO_LAYOUT(offsetof(struct tavro_resource_param_s, resource_id) == 176);
TAVRO_LAYOUT(offsetof(struct tavro_resource_param_s, resource_type) == 184);
TAVRO_LAYOUT(offsetof(struct tavro_resource_param_s, sub_type) == 188);
TAVRO_LAYOUT(offsetof(struct tavro_resource_param_s, size) == 192);
TAVRO_LAYOUT(offsetof(struct tavro_resource_param_s, data) == 200);
TAVRO_LAYOUT(offsetof(struct tavro_resource_param_s, flags) == 208);
TAVRO_LAYOUT(offsetof(struct tavro_resource_param_s, result_list) == 216);
TAVRO_LAYOUT(offsetof(struct tavro_resource_param_s, reserve) == 224);
#endif

#ifdef __cplusplus
}
#endif

#endif
