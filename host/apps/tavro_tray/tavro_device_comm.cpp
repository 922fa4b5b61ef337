#include "tavro_device_comm.h"

#include "wym_bytes.h"
#include "wym_codes.h"

#include <QDateTime>
#include <QMetaObject>
#include <QtGlobal>

#include <google/protobuf/message.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/uio.h>

uint64_t ntohll(uint64_t value)
{
    return __builtin_bswap64(value);
}

uint64_t htonll(uint64_t value)
{
    // Reversing eight bytes is its own inverse, so one swap serves both directions.
    return ntohll(value);
}

int msg_encode(uint8_t* buf, size_t* len, const _Msg* msg)
{
    if (!msg) {
        qCritical("msg is empty\n");
        return -28681;
    }
    if (!buf || !len) {
        qCritical("data is empty\n");
        return -28681;
    }
    // A negative length would pass the capacity check below and let the
    // header overrun a buffer shorter than 38 bytes.
    if (msg->body_len < 0) {
        qCritical("msg body len failed, body len ---->[%d]\n", msg->body_len);
        return -28680;
    }
    const size_t need = static_cast<size_t>(msg->body_len) + hdr_len;
    if (*len < need) {
        qCritical("pData buf too short! len -->>[%ld] need len -->>[%ld]\n",
                  static_cast<long>(*len), static_cast<long>(need));
        return -28680;
    }
    if (msg->type == WYM_TYPE_UNKNOWN) {
        qCritical("msg type failed, msg type ---->[%d]\n", msg->type);
        return -28686;
    }
    const wym_header_t h = {
        msg->reserved0, msg->type,   msg->svr_code,  msg->flags,
        msg->sid,       msg->req_id, msg->reserved1, static_cast<uint32_t>(msg->body_len)};
    wym_header_put(buf, &h);
    *len = need;
    return 0;
}

int msg_decode(const uint8_t* buf, int len, _Msg* msg, _Msg_hb* hb, bool* heartbeat)
{
    if (!buf) {
        printf("data is empty\n");
        return -64;
    }
    if (len < hdr_len) {
        printf("msg bad package,buf len too short,len --->>[%d] hdr_len-->>%d \n", len, hdr_len);
        return -70;
    }
    wym_header_t h;
    wym_header_get(buf, &h);
    msg->reserved0 = h.reserved0;
    msg->type = h.type;
    msg->svr_code = h.svr_code;
    msg->flags = h.flags;
    msg->sid = h.sid;
    msg->req_id = h.req_id;
    msg->reserved1 = h.reserved1;
    const int32_t body_len = static_cast<int32_t>(h.body_len);
    if (body_len < 0 || body_len > len - hdr_len) {
        printf(
            "decode error msg->body_len-->>[%d] len-->>%d len -hdr_len-(int)sizeof(int) -->>[%d]\n",
            body_len, len, len - hdr_len - static_cast<int>(sizeof(int)));
        return -70;
    }
    msg->body_len = body_len;
    msg->body = buf + hdr_len;
    return 0;
}

int msg_decode_hb(const uint8_t* buf, int len, _Msg_hb* hb)
{
    if (!hb) {
        qCritical("msg is empty\n");
        return -28681;
    }
    if (!buf) {
        qCritical("data is empty\n");
        return -28681;
    }
    if (len < 12) {
        qCritical("msg bad package,buf len too short,len --->>[%d]\n", len);
        return -28692;
    }
    hb->len = len;
    hb->reserved = 0;
    memcpy(&hb->word1, buf + 4, sizeof hb->word1);
    memcpy(&hb->word2, buf + 8, sizeof hb->word2);
    return 0;
}

/* Request engine. */

namespace {

// The largest body that the size check lets through; the framing step then
// refuses the last few sizes up to it (0x1FFFD3 and beyond).
constexpr size_t max_body = 0x1FFFD6;
constexpr int reassembly_pending = 99999;
constexpr uint8_t input_drop = 1; // the frame being read is dropped
constexpr uint8_t input_body = 2; // a frame is being read, not its length field

// All engines of the plug-in build their requests here, in the GUI thread;
// the send function copies the bytes before it returns.
unsigned char g_send_buf[0x200000];

} // namespace

TavroDeviceComm::TavroDeviceComm(vek_worker_s* worker, int device_id, QObject* parent)
    : QObject(parent), m_worker(worker), m_device_id(device_id)
{}

TavroDeviceComm::~TavroDeviceComm()
{
    for (auto& entry : m_pending) {
        free(entry.second);
    }
    free(m_input.buf);
}

int TavroDeviceComm::asyncRequest(int code, const google::protobuf::Message& msg, QObject* receiver,
                                  const char* slot, unsigned long& req_id, int flags, int timeout)
{
    if (!msg.IsInitialized()) {
        qCritical("Can't serialize message of type %s because it is missing required fields:%s\n",
                  msg.GetTypeName().c_str(), msg.InitializationErrorString().c_str());
        return -28692;
    }
    auto* md = static_cast<RequestMetaData*>(calloc(1, sizeof(RequestMetaData)));
    if (!md) {
        return -28675;
    }
    const size_t size = msg.ByteSizeLong();
    if (size > max_body) {
        qCritical("package too long ,package size -->>[%d] max size --->>[%zd]\n",
                  static_cast<int>(size), static_cast<size_t>(0x200000));
        free(md);
        return -28674;
    }
    req_id = static_cast<unsigned long>(++m_counter);
    md->req_id = m_counter;
    md->deadline = static_cast<uint32_t>(QDateTime::currentSecsSinceEpoch() + timeout);
    md->receiver = receiver;
    requestMetaDataSetSlot(md, slot ? slot : "");
    if (!msg.SerializeToArray(g_send_buf + head_len, static_cast<int>(size))) {
        qCritical("Can't serialize message of type %s because it is missing required fields:%s\n",
                  msg.GetTypeName().c_str(), msg.InitializationErrorString().c_str());
        free(md);
        return -28672;
    }
    qDebug("request body -->>%s\n",
           QByteArray::fromRawData(reinterpret_cast<const char*>(g_send_buf) + head_len,
                                   static_cast<int>(size))
               .toHex()
               .constData());
    unsigned long id = req_id;
    const int ret = async_request(code, g_send_buf, static_cast<int>(size) + head_len,
                                  static_cast<unsigned long>(m_sid), &id, flags);
    if (ret < 0) {
        free(md);
        return ret;
    }
    m_pending[md->req_id] = md;
    qDebug("req_id -->>%lu pending -->>%zu sid -->>%lu ret -->>%d\n", req_id, m_pending.size(),
           static_cast<unsigned long>(m_sid), ret);
    if (receiver && !m_watched.contains(receiver)) {
        m_watched.append(receiver);
        connect(receiver, SIGNAL(destroyed(QObject*)), this, SLOT(slotDestroyed(QObject*)));
    }
    return ret;
}

int TavroDeviceComm::async_request(int code, unsigned char* buf, int len, const unsigned long& sid,
                                   unsigned long* req_id, int flags)
{
    if (len < head_len) {
        qCritical("size too short! size-->>[%d] need size -->>[%d]\n", len, head_len);
        return -28692;
    }
    if (static_cast<uint32_t>(len) > max_frame) {
        qCritical("size too long! size-->>[%d] need size -->>[%d]\n", len,
                  static_cast<int>(max_frame));
        return -28692;
    }
    // A worker whose proxy did not start has no send function.
    if (!m_worker || !m_worker->writev) {
        qCritical("worker [%p] has no send function\n", static_cast<void*>(m_worker));
        return err_no_send;
    }
    _Msg msg{};
    msg.type = WYM_TYPE_REQ;
    msg.svr_code = static_cast<uint32_t>(code);
    msg.flags = static_cast<uint32_t>(flags);
    msg.sid = sid;
    msg.req_id = *req_id;
    msg.body_len = len - head_len;
    size_t frame_len = static_cast<size_t>(len) - 4;
    const int ret = msg_encode(buf + 4, &frame_len, &msg);
    if (ret != 0) {
        return ret;
    }
    wym_put_be32(buf, static_cast<uint32_t>(frame_len));
    printf("worker writev-->%p\n", reinterpret_cast<void*>(m_worker->writev));
    static unsigned char key[2] = {VEK_PROXY_SEND_KEY0, VEK_PROXY_SEND_KEY1};
    const struct iovec iov[2] = {{key, sizeof key}, {buf, static_cast<size_t>(len)}};
    const int sent = m_worker->writev(m_worker, m_device_id, iov, 2, len + 2);
    printf("usb_device_send ret-->>%d m_device_id-->>%d size-->>%ld len -->>%ld \n", sent,
           m_device_id, static_cast<long>(len - 4), static_cast<long>(len));
    return sent;
}

int TavroDeviceComm::onUsbExecute(const QByteArray& data)
{
    if (data.size() <= 2) {
        return 0;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.constData());
    const uint16_t svr_key = wym_get_be16(bytes);
    qDebug("svr_key -->>%d:%x\n", svr_key, svr_key);
    on_device_message_parse(&m_input, const_cast<uint8_t*>(bytes) + 2, data.size() - 2);
    return 0;
}

int TavroDeviceComm::onUsbBridgeDisconnected()
{
    return 0;
}

int TavroDeviceComm::on_device_message_parse(tavro_input_s* input, unsigned char* data, int len)
{
    if (!input->buf) {
        input->buf = static_cast<uint8_t*>(malloc(max_frame));
        if (!input->buf) {
            qWarning("on_output_create error,size-->%d\n", static_cast<int>(max_frame));
            return -1;
        }
        input->max_len = max_frame;
    }
    const uint32_t total = len > 0 ? static_cast<uint32_t>(len) : 0;
    uint32_t read = 0;
    for (;;) {
        if (input->offset == input->pkg_len) {
            input->pkg_len = 4;
            input->offset = 0;
            input->flags &= ~input_body;
        }
        // The phase is told by its own flag: a 4-byte frame is no length field.
        const bool dropping = (input->flags & input_body) && (input->flags & input_drop);
        const uint32_t need = input->pkg_len - input->offset;
        uint32_t n = qMin(total - read, need);
        if (!dropping) {
            n = qMin(n, input->max_len - input->offset);
        }
        qDebug("offset->%d read_size-->%d max len-->%d  read_offset1 -->>%d len -->>%d "
               "input->pkg_len-->>%d \n",
               input->offset, n, input->max_len, read, len, input->pkg_len);
        if (!dropping) {
            memcpy(input->buf + input->offset, data + read, n);
        }
        read += n;
        if (n == 0) {
            return 0;
        }
        if (n < need) {
            input->offset += n;
            return reassembly_pending;
        }
        if (!(input->flags & input_body)) {
            // Every length field is stored and read, also the one right
            // behind a dropped frame.
            const uint32_t frame_len = wym_get_be32(input->buf);
            input->offset = 0;
            input->pkg_len = frame_len;
            input->flags &= ~input_drop;
            if (frame_len > max_frame) {
                qWarning("net buf too long ,size --->>%u max size--->>%d \n", frame_len,
                         static_cast<int>(max_frame));
                input->flags |= input_drop;
            }
            if (frame_len == 0) {
                qWarning("pkg_len is zero\n");
            } else {
                input->flags |= input_body;
            }
            continue;
        }
        if (input->flags & input_drop) {
            qWarning("Net buf too long ,size -->>%u max size --->%d\n", input->pkg_len,
                     static_cast<int>(max_frame));
        } else {
            qInfo("Receive buf size --->>%d  ret-->[%d]\n", input->pkg_len, n);
            on_usb_message_ready(input->buf, static_cast<int>(input->pkg_len));
        }
        input->pkg_len = 0;
        input->offset = 0;
        input->flags = 0;
    }
}

int TavroDeviceComm::on_usb_message_ready(unsigned char* frame, int len)
{
    _Msg msg{};
    const int ret = msg_decode(frame, len, &msg, nullptr, nullptr);
    if (ret != 0) {
        qWarning("on_msg_base_decode parse error, ret-->>%d lne-->>%d\n", ret, len);
        return ret;
    }
    const unsigned long req_id = static_cast<unsigned long>(msg.req_id);
    switch (msg.type) {
    case WYM_TYPE_RSP: {
        const uint32_t low = static_cast<uint32_t>(msg.req_id);
        auto it = m_pending.begin();
        while (it != m_pending.end() && static_cast<uint32_t>(it->first) != low) {
            ++it;
        }
        if (it == m_pending.end()) {
            qDebug("Not found req_id--->>%lu\n", req_id);
            break;
        }
        qDebug("req_id -->>%lu flags--->>%d\n", req_id, static_cast<int>(msg.flags));
        const uint64_t key = it->first;
        RequestMetaData* md = it->second;
        md->answered = 1;
        sendResponse(static_cast<int>(msg.flags), md, msg.body, msg.body_len);
        // The reply may have filed new requests or dropped its receiver's
        // others: erase by key, not by the iterator taken before.
        m_pending.erase(key);
        free(md);
        break;
    }
    case WYM_TYPE_REQ:
    case WYM_TYPE_P2P:
    case WYM_TYPE_S2B:
        qDebug(msg.type == WYM_TYPE_S2B
                   ? "Network message type-->>S2B req_id -->>%lu  svr_code-->>%d\n"
                   : "Network message type-->>p2p req_id -->>%lu  svr_code-->>%d\n",
               req_id, static_cast<int>(msg.svr_code));
        if (msg.type != WYM_TYPE_REQ) {
            emit sigNotify(static_cast<int>(msg.svr_code),
                           std::string(reinterpret_cast<const char*>(msg.body),
                                       static_cast<size_t>(msg.body_len)));
        }
        break;
    default:
        qWarning("unknown type [%d]\n", msg.type);
        break;
    }
    return 0;
}

void TavroDeviceComm::sendResponse(int status, const RequestMetaData* md, const unsigned char* body,
                                   int len)
{
    if (!m_watched.contains(md->receiver)) {
        return;
    }
    const std::string data(reinterpret_cast<const char*>(body), static_cast<size_t>(len));
    const uint32_t req_id = static_cast<uint32_t>(md->req_id);
    QMetaObject::invokeMethod(md->receiver, md->slot, Qt::AutoConnection, Q_ARG(int, status),
                              Q_ARG(const uint32_t&, req_id), Q_ARG(const std::string&, data));
}

void TavroDeviceComm::slotDestroyed(QObject* obj)
{
    if (!m_watched.removeAll(obj)) {
        return;
    }
    // The request being answered stays: its delivery releases it.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (it->second->receiver == obj && !it->second->answered) {
            free(it->second);
            it = m_pending.erase(it);
        } else {
            ++it;
        }
    }
}
