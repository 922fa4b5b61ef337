/* Kernel hotplug messages: "action@devpath\0" followed by KEY=VALUE strings,
 * each NUL-terminated. */
#include "vek_internal.h"

#include <stdio.h>
#include <string.h>

namespace {

struct uevent_key {
    const char* name;
    const char* netlink_usb_message_t::*field;
};

const uevent_key uevent_keys[] = {
    {"ACTION=", &netlink_usb_message_t::ACTION},
    {"DEVPATH=", &netlink_usb_message_t::DEVPATH},
    {"SUBSYSTEM=", &netlink_usb_message_t::SUBSYSTEM},
    {"MAJOR=", &netlink_usb_message_t::MAJOR},
    {"MINOR=", &netlink_usb_message_t::MINOR},
    {"DEVNAME=", &netlink_usb_message_t::DEVNAME},
    {"DEVTYPE=", &netlink_usb_message_t::DEVTYPE},
    {"DRIVER=", &netlink_usb_message_t::DRIVER},
    {"PRODUCT=", &netlink_usb_message_t::PRODUCT},
    {"TYPE=", &netlink_usb_message_t::TYPE},
    {"BUSNUM=", &netlink_usb_message_t::BUSNUM},
    {"DEVNUM=", &netlink_usb_message_t::DEVNUM},
    {"SEQNUM=", &netlink_usb_message_t::SEQNUM},
};

} // namespace

int vek_uevent_parse(uevent_t* ev, const char* data, size_t len, const xlog_t* log)
{
    size_t header_len = strnlen(data, len) + 1;
    if (header_len < 5 || header_len > VEK_UEVENT_BUFFER - 1) {
        VEK_LOG(log, "invalid message length\n");
        return VEK_ERR_OTHER;
    }
    size_t copied = len < VEK_UEVENT_BUFFER - 1 ? len : VEK_UEVENT_BUFFER - 1;
    memcpy(ev->buffer, data, copied);
    ev->buffer[copied] = '\0';
    if (!strstr(ev->buffer, "@/")) {
        VEK_LOG(log, "unrecognized message header\n");
        return VEK_ERR_OTHER;
    }
    char* at = strchr(ev->buffer, '@');
    *at = '\0';
    ev->action = ev->buffer;
    ev->devpath = at + 1;
    if (!*ev->action) {
        VEK_LOG(log, "bad action string '%s'", ev->buffer);
        return VEK_ERR_OTHER;
    }

    int count = 0;
    for (size_t pos = header_len; pos < copied && count < VEK_UEVENT_ENVP - 1;) {
        const char* s = ev->buffer + pos;
        size_t slen = strnlen(s, copied - pos);
        pos += slen + 1;
        if (slen == 0) {
            continue;
        }
        ev->envp[count++] = s;
        for (const uevent_key& key : uevent_keys) {
            size_t klen = strlen(key.name);
            if (slen >= klen && memcmp(s, key.name, klen) == 0) {
                ev->msg.*key.field = s + klen;
            }
        }
    }
    ev->envp[count] = nullptr;
    return VEK_OK;
}

int vek_uevent_filter(const uevent_t* ev, uint32_t vid, uint32_t pid, char path[256])
{
    const netlink_usb_message_t& m = ev->msg;
    if (!m.ACTION || !m.DEVNAME || !m.DEVTYPE || !m.PRODUCT) {
        return VEK_UEVENT_IGNORE;
    }
    char product[32];
    int plen = snprintf(product, sizeof product, "%x/%x/", vid & 0xffff, pid & 0xffff);
    if (strncmp(m.PRODUCT, product, (size_t)plen) != 0 || strcmp(m.DEVTYPE, "usb_device") != 0) {
        return VEK_UEVENT_IGNORE;
    }
    int kind = VEK_UEVENT_IGNORE;
    if (strcmp(ev->action, "add") == 0) {
        kind = VEK_UEVENT_ADD;
    } else if (strcmp(ev->action, "remove") == 0) {
        kind = VEK_UEVENT_REMOVE;
    }
    if (kind != VEK_UEVENT_IGNORE) {
        snprintf(path, 256, "/dev/%s", m.DEVNAME);
    }
    return kind;
}
