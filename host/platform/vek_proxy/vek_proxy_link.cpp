/* The terminals: their links through the link library, the USB records
 * both ways and the routing of what a terminal sends. */
#include "vek_proxy_internal.h"
#include "vek_send_retry.h"

#include "wym.request.pb-c.h"
#include "wym_codes.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace {

void copy_text(char* dst, size_t cap, const char* src)
{
    snprintf(dst, cap, "%s", src);
}

int on_vek_message(vek_device_ctx_t* dev, const uint8_t* buf, int len)
{
    auto* t = static_cast<vp_terminal_t*>(dev->user_data);
    if (!buf || len <= 0) {
        return 0;
    }
    vp_event_t ev{VP_EVENT_DATA, t, std::string(), vp_bytes(buf, buf + len)};
    vp_post(t->vp, std::move(ev));
    return 0;
}

/* On the host thread. The link is closed here, where no received frame of
 * it can be running any more; the service thread then tells the tray and
 * the clients. Once free has begun, the link library closes it itself. */
int on_vek_remove(vek_device_ctx_t* dev)
{
    auto* t = static_cast<vp_terminal_t*>(dev->user_data);
    vp_instance_t* vp = t->vp;
    std::lock_guard<std::mutex> queue(vp->queue_lock);
    if (!vp->accepting) {
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(vp->lock);
        t->removed = true;
        auto it = std::find(vp->terminals.begin(), vp->terminals.end(), t);
        if (it != vp->terminals.end()) {
            vp->terminals.erase(it);
        }
    }
    vek_device_close(&t->dev);
    vp_event_t ev{VP_EVENT_REMOVED, t, std::string(), vp_bytes()};
    vp_post_locked(vp, std::move(ev));
    return 0;
}

/* A response or stream frame goes back to its requester under the
 * requester's own ids; notices go to the tray. */
int on_terminal_frame(void* arg, const uint8_t* frame, size_t len)
{
    auto* t = static_cast<vp_terminal_t*>(arg);
    vp_instance_t* vp = t->vp;
    if (len == 0) {
        VP_LOG("terminal %d: empty frame skipped\n", t->info.id);
        return 0;
    }
    vp_header_t h;
    if (vp_header_read(frame, len, &h) != 0) {
        VP_LOG("terminal %d: undecodable frame of %zu bytes dropped\n", t->info.id, len);
        return 0;
    }
    const uint8_t* body = frame + VP_HEADER_LEN;
    switch (h.type) {
    case WYM_TYPE_RSP:
    case WYM_TYPE_STREAM: {
        vp_relay_t relay;
        {
            std::lock_guard<std::mutex> guard(vp->lock);
            auto it = t->relays.find(h.req_id);
            if (it == t->relays.end()) {
                VP_LOG("terminal %d: no request %llu for a frame of type %d\n", t->info.id,
                       (unsigned long long)h.req_id, h.type);
                return 0;
            }
            relay = it->second;
            if (h.type == WYM_TYPE_RSP) {
                t->relays.erase(it);
            }
        }
        h.req_id = relay.req_id;
        h.sid = relay.sid;
        if (relay.origin == VP_ORIGIN_TRAY) {
            vp_tray_data(vp, t->info.id, &h, body);
        } else {
            vp_service_deliver(vp, relay.origin, &h, body);
        }
        return 0;
    }
    case WYM_TYPE_P2P:
    case WYM_TYPE_S2B:
        vp_tray_data(vp, t->info.id, &h, body);
        return 0;
    default:
        VP_LOG("terminal %d: frame of type %d dropped\n", t->info.id, h.type);
        return 0;
    }
}

} // namespace

vp_terminal_t* vp_terminal_open(vp_instance_t* vp, const char* path)
{
    /* The information is read before the link is opened: once it is open,
     * a removal may close it on the host thread at any moment. */
    vek_device_info_t vinfo;
    memset(&vinfo, 0, sizeof vinfo);
    int r = vek_device_info(&vp->vek, nullptr, path, &vinfo);
    if (r != 0) {
        VP_LOG("%s: no device information, ret %d\n", path, r);
        return nullptr;
    }
    if (!vinfo.serial_number[0]) {
        /* An empty name would end the tray's list of names. */
        VP_LOG("%s: terminal without serial number not served\n", path);
        return nullptr;
    }
    auto* t = new vp_terminal_t();
    t->vp = vp;
    copy_text(t->path, sizeof t->path, path);
    copy_text(t->dev.device_path, sizeof t->dev.device_path, path);
    t->dev.remove_cb = on_vek_remove;
    t->dev.message_cb = on_vek_message;
    t->dev.user_data = t;
    copy_text(t->info.manufacturer, sizeof t->info.manufacturer, vinfo.manufacturer);
    copy_text(t->info.serial_number, sizeof t->info.serial_number, vinfo.serial_number);
    copy_text(t->info.product, sizeof t->info.product, vinfo.product);
    t->info.speed = vinfo.speed;
    copy_text(t->info.speed_desc, sizeof t->info.speed_desc, vinfo.speed_desc);
    t->next_relay = 1;
    vp_stream_init(&t->input, VP_FRAME_MAX, true);

    r = vek_device_open(&vp->vek, &t->dev);
    if (r != 0) {
        VP_LOG("%s: open failed, ret %d\n", path, r);
        delete t;
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(vp->lock);
    if (t->removed) {
        return nullptr; /* its removal event frees it */
    }
    t->info.id = vp->next_id++;
    t->served = true;
    vp->terminals.push_back(t);
    return t;
}

void vp_terminal_delete(vp_terminal_t* t)
{
    delete t;
}

vp_terminal_t* vp_terminal_by_id_locked(vp_instance_t* vp, int id)
{
    for (vp_terminal_t* t : vp->terminals) {
        if (t->info.id == id) {
            return t;
        }
    }
    return nullptr;
}

vp_terminal_t* vp_terminal_by_serial_locked(vp_instance_t* vp, const char* serial)
{
    if (!serial) {
        return nullptr;
    }
    for (vp_terminal_t* t : vp->terminals) {
        if (strcmp(t->info.serial_number, serial) == 0) {
            return t;
        }
    }
    return nullptr;
}

int vp_terminal_write_locked(vp_terminal_t* t, uint8_t key, const uint8_t* hdr, const uint8_t* body,
                             uint32_t body_len)
{
    uint8_t head[VP_RECORD_HEAD];
    wym_put_be32(head, 46 + body_len);
    head[4] = VP_RECORD_MARK;
    head[5] = key;
    head[6] = 0x10;
    head[7] = 0x01;
    wym_put_be32(head + 8, VP_HEADER_LEN + body_len);
    struct iovec iov[3] = {
        {head, sizeof head},
        {const_cast<uint8_t*>(hdr), VP_HEADER_LEN},
        {const_cast<uint8_t*>(body), body_len},
    };
    int count = body_len ? 3 : 2;
    int total = (int)(VP_RECORD_HEAD + VP_HEADER_LEN + body_len);
    return vek_device_send_iovec_retry(&t->dev, iov, count, total);
}

/* Files the request under a new relay id and writes it with sid 0;
 * nothing stays filed when the link refuses it. */
static int terminal_relay_locked(vp_terminal_t* t, uint64_t origin, const uint8_t* frame,
                                 const vp_header_t* h)
{
    uint64_t relay = t->next_relay++;
    t->relays[relay] = vp_relay_t{origin, h->req_id, h->sid};
    uint8_t hdr[VP_HEADER_LEN];
    memcpy(hdr, frame, VP_HEADER_LEN);
    vp_header_retag(hdr, 0, relay);
    int r = vp_terminal_write_locked(t, VP_KEY_REQUEST, hdr, frame + VP_HEADER_LEN, h->body_len);
    if (r != 0) {
        t->relays.erase(relay);
        VP_LOG("terminal %d: request %llu not written, ret %d\n", t->info.id,
               (unsigned long long)h->req_id, r);
    }
    return r;
}

/* A cancel names the cancelled request by the requester's id; the terminal
 * knows it by its relay id. A cancel of a request that is no longer relayed
 * goes nowhere: under the requester's id it could hit another's request. */
static int terminal_cancel_locked(vp_terminal_t* t, uint64_t origin, const uint8_t* frame,
                                  const vp_header_t* h)
{
    Wym__Request__RequestCancel* c =
        wym__request__request_cancel__unpack(nullptr, h->body_len, frame + VP_HEADER_LEN);
    if (!c) {
        VP_LOG("terminal %d: undecodable cancel dropped\n", t->info.id);
        return 0;
    }
    uint64_t relay = 0;
    for (const auto& it : t->relays) {
        if (it.second.origin == origin && it.second.req_id == c->req_id) {
            relay = it.first;
            break;
        }
    }
    if (!relay) {
        VP_LOG("terminal %d: cancel of request %llu that is not pending dropped\n", t->info.id,
               (unsigned long long)c->req_id);
        wym__request__request_cancel__free_unpacked(c, nullptr);
        return 0;
    }
    c->req_id = relay;
    vp_bytes body(wym__request__request_cancel__get_packed_size(c));
    wym__request__request_cancel__pack(c, body.data());
    wym__request__request_cancel__free_unpacked(c, nullptr);
    uint8_t hdr[VP_HEADER_LEN];
    memcpy(hdr, frame, VP_HEADER_LEN);
    vp_header_retag(hdr, 0, t->next_relay++);
    wym_put_be32(hdr + 34, (uint32_t)body.size());
    return vp_terminal_write_locked(t, VP_KEY_CANCEL, hdr, body.data(), (uint32_t)body.size());
}

int vp_terminal_forward_locked(vp_terminal_t* t, uint64_t origin, const uint8_t* frame,
                               const vp_header_t* h)
{
    if (h->svr_code == WYM_CMD_REQUEST_CANCEL) {
        return terminal_cancel_locked(t, origin, frame, h);
    }
    return terminal_relay_locked(t, origin, frame, h);
}

void vp_terminal_input(vp_terminal_t* t, const uint8_t* payload, size_t len)
{
    if (len < 4) {
        VP_LOG("terminal %d: link frame of %zu bytes too short\n", t->info.id, len);
        return;
    }
    size_t off = 0;
    while (off < len) {
        size_t left = len - off;
        if (left < 4) {
            VP_LOG("terminal %d: %zu stray bytes after the records\n", t->info.id, left);
            return;
        }
        uint32_t n = wym_get_be32(payload + off);
        if (n > left - 4) {
            VP_LOG("terminal %d: record of %u bytes, %zu left\n", t->info.id, n, left - 4);
            return;
        }
        const uint8_t* rec = payload + off + 4;
        off += 4 + (size_t)n;
        if (n < 4 || rec[0] != VP_RECORD_MARK || rec[2] != 0x10 || rec[3] != 0x01) {
            VP_LOG("terminal %d: record with a bad key dropped\n", t->info.id);
            continue;
        }
        vp_stream_feed(&t->input, rec + 4, n - 4, on_terminal_frame, t);
    }
}

void vp_terminal_gone(vp_terminal_t* t)
{
    vp_instance_t* vp = t->vp;
    if (t->served) {
        VP_LOG("terminal %d (%s) removed, %zu requests unanswered\n", t->info.id,
               t->info.serial_number, t->relays.size());
        vp_service_drop_terminal(vp, t->info.id);
        vp_tray_removed(vp, &t->info);
    }
    vp_terminal_delete(t);
}

void vp_terminal_arrived(vp_instance_t* vp, const char* path)
{
    {
        std::lock_guard<std::mutex> guard(vp->lock);
        for (vp_terminal_t* t : vp->terminals) {
            if (strcmp(t->path, path) == 0) {
                return;
            }
        }
    }
    vp_terminal_t* t = vp_terminal_open(vp, path);
    if (t) {
        VP_LOG("terminal %d (%s) at %s\n", t->info.id, t->info.serial_number, path);
        vp_tray_arrived(vp, &t->info);
    }
}

int vp_on_vek_change(vek_ctx_t* ctx, const char* path, VEK_STATE state)
{
    /* Removals arrive through each link's remove_cb. */
    if (state != CONNECT || !path) {
        return 0;
    }
    auto* vp = static_cast<vp_instance_t*>(ctx->user_data1);
    vp_event_t ev{VP_EVENT_ARRIVED, nullptr, std::string(path), vp_bytes()};
    vp_post(vp, std::move(ev));
    return 0;
}
