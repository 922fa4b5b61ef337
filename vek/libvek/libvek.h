#ifndef LIBVEK_H
#define LIBVEK_H

/* Device link library: finds the terminals on the USB bus by vendor and
 * product id, opens them and moves length-framed byte streams to and from
 * each open terminal. All records are allocated and zeroed by the caller. */

#include <stdarg.h>
#include <stdint.h>
#include <sys/uio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VEK_EXPORT __attribute__((visibility("default")))

/* Result codes. */
#define VEK_OK 0
#define VEK_ERR_DEVICE (-28672)      /* bad device argument, not open, already open */
#define VEK_ERR_NO_INSTANCE (-28674) /* instance not initialised */
#define VEK_ERR_NO_MEMORY (-28675)
#define VEK_ERR_ARGUMENT (-28677) /* missing or initialised context, payload too long */
#define VEK_ERR_NOT_FOUND (-28678)
#define VEK_ERR_REMOVED_IOVEC (-28679) /* device removed (vek_device_send_iovec) */
#define VEK_ERR_REMOVED (-28680)       /* device removed (vek_device_send) */
#define VEK_ERR_OTHER (-1)
#define VEK_ERR_BUSY (-1) /* the send queue stayed busy: the caller may retry */

/* Longest payload of one link frame. */
#define VEK_MAX_PAYLOAD 0xFFFFFF

typedef enum VEK_STATE { CONNECT = 1, DISCONNECT = 2 } VEK_STATE;

typedef struct vek_ctx_s vek_ctx_t;
typedef struct vek_device_ctx_s vek_device_ctx_t;

typedef int (*vek_device_change_cb)(vek_ctx_t* ctx, const char* path, VEK_STATE state);
typedef int (*vek_log_cb)(void* ctx, int level, const char* file, uint64_t tid, int line,
                          const char* fmt, va_list args);
typedef int (*vek_log_dump_cb)(void* ctx, int level, const char* file, uint64_t tid, int line,
                               const char* fmt, va_list args, const uint8_t* buf, int len);

/* One library instance. */
struct vek_ctx_s {
    uint32_t vid; /* only the low 16 bits are compared */
    uint32_t pid;
    void* data1; /* the library's instance; null before vek_init */
    void* data2;
    void* user_data1;
    void* user_data2;
    vek_device_change_cb device_change_cb; /* hotplug notices, may be null */
    vek_log_cb log_cb;                     /* may be null */
    vek_log_dump_cb log_dump_cb;           /* may be null */
};

/* One device.
 *
 * remove_cb and message_cb run on the host thread. Once vek_device_close (or
 * vek_free) has begun for a device no callback of it starts, and close returns
 * only after the one running has ended; called from inside a callback, close
 * makes that callback the last. So the caller may free the device context
 * once close returns, but must not hold, across close, a lock that these
 * callbacks take. A second close, or a close meeting another, gets
 * VEK_ERR_DEVICE; only the first goes on. */
struct vek_device_ctx_s {
    char device_path[256]; /* as listed by vek_device_enum; empty opens the first */
    /* once, when the device is gone: the kernel's removal notice, or its
     * receive transfer ended for good */
    int (*remove_cb)(vek_device_ctx_t* dev);
    /* every link frame received; buf is valid only during the call */
    int (*message_cb)(vek_device_ctx_t* dev, const uint8_t* buf, int len);
    void* data1; /* the library's open device; null before vek_device_open */
    void* data2; /* the library's instance */
    void* user_data;
    void* user_data2;
};

typedef struct vek_device_info_s {
    char manufacturer[256];
    char serial_number[64];
    char product[256];
    int speed;
    char speed_desc[256];
    uint16_t id_vendor;
    uint16_t id_product;
} vek_device_info_t;

typedef struct vek_interface_s {
    void* data1;
    void* data2;
    void* user_data1;
    void* user_data2;
    int (*vek_init)(vek_ctx_t* ctx);
    int (*vek_free)(vek_ctx_t* ctx);
    int (*vek_device_enum)(vek_ctx_t* ctx, char* buf, int* size);
    int (*vek_device_info)(vek_ctx_t* ctx, vek_device_ctx_t* dev, const char* path,
                           vek_device_info_t* info);
    int (*vek_device_open)(vek_ctx_t* ctx, vek_device_ctx_t* dev);
    int (*vek_device_close)(vek_device_ctx_t* dev);
    int (*vek_device_send)(vek_device_ctx_t* dev, const uint8_t* data, int len);
    int (*vek_device_send_iovec)(vek_device_ctx_t* dev, const struct iovec* iov, int count,
                                 int total);
    char reseve[1024];
} vek_interface_t;

VEK_EXPORT int vek_init(vek_ctx_t* ctx);
VEK_EXPORT int vek_free(vek_ctx_t* ctx);
/* Writes the NUL-terminated paths of the matching devices one after another;
 * *size holds the capacity on entry and the bytes used on return. */
VEK_EXPORT int vek_device_enum(vek_ctx_t* ctx, char* buf, int* size);
VEK_EXPORT int vek_device_info(vek_ctx_t* ctx, vek_device_ctx_t* dev, const char* path,
                               vek_device_info_t* info);
VEK_EXPORT int vek_device_open(vek_ctx_t* ctx, vek_device_ctx_t* dev);
VEK_EXPORT int vek_device_close(vek_device_ctx_t* dev);
VEK_EXPORT int vek_device_send(vek_device_ctx_t* dev, const uint8_t* data, int len);
VEK_EXPORT int vek_device_send_iovec(vek_device_ctx_t* dev, const struct iovec* iov, int count,
                                     int total);
VEK_EXPORT int vek_interface_create(vek_interface_t* iface);

#ifdef __cplusplus
}
#endif

#endif
