#ifndef TAVRO_DEVICE_COMM_H
#define TAVRO_DEVICE_COMM_H

#include "request_meta_data.h"
#include "vek_proxy.h"

#include <QByteArray>
#include <QList>
#include <QObject>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace google {
namespace protobuf {
class Message;
}
} // namespace google

/* Frame header codec. A frame is a 38-byte header, every multi-byte field
 * big-endian and no gaps, followed by body_len bytes of serialised message:
 *   0 reserved0 u8 | 1 type u8 | 2 svr_code u32 | 6 flags u32 | 10 sid u64 |
 *   18 req_id u64 | 26 reserved1 u64 | 34 body_len u32 (read as signed) */
constexpr int hdr_len = 38;

struct _Msg {
    uint8_t reserved0;
    uint8_t type;
    uint32_t svr_code;
    uint32_t flags;
    uint64_t sid;
    uint64_t req_id;
    uint64_t reserved1;
    int32_t body_len;
    /* Set by msg_decode to the byte behind the header in the caller's buffer;
     * the encoder does not read it. */
    const uint8_t* body;
};

/* Heartbeat header: the received length and the 32-bit words at offsets 4
 * and 8, in the buffer's own byte order. `reserved` has no meaning yet and
 * is set to 0. */
struct _Msg_hb {
    int32_t len;
    uint16_t reserved;
    uint32_t word1;
    uint32_t word2;
};

/* Reverse the byte order of a 64-bit value; one implementation serves both
 * directions. */
uint64_t ntohll(uint64_t value);
uint64_t htonll(uint64_t value);

/* Write the header of `msg` at buf. On entry *len is the capacity of buf,
 * which already holds the body at buf + 38; on success *len is the frame
 * length body_len + 38. 0, or -28681 missing msg or buf, -28680 buffer too
 * short or negative body_len, -28686 frame type 0. Nothing is written on
 * failure. */
int msg_encode(uint8_t* buf, size_t* len, const _Msg* msg);

/* Read the header of one whole frame of len bytes; msg->body points into
 * buf. 0, or -64 missing buf, -70 frame shorter than the header or a
 * body_len that is negative or beyond the frame. hb and heartbeat are not
 * used. */
int msg_decode(const uint8_t* buf, int len, _Msg* msg, _Msg_hb* hb, bool* heartbeat);

/* Read a heartbeat header of at least 12 bytes. 0, or -28681 missing hb or
 * buf, -28692 shorter than 12 bytes. */
int msg_decode_hb(const uint8_t* buf, int len, _Msg_hb* hb);

/* Reassembly state of the byte stream of [u32 big-endian length][frame]
 * frames received from one terminal. */
struct tavro_input_s {
    uint8_t flags;    // bit 0: the frame being read is dropped
    uint32_t pkg_len; // bytes expected in the current phase (4 for a length field)
    uint32_t offset;  // bytes of the current phase collected so far
    uint32_t max_len; // capacity of buf
    uint8_t* buf;     // the frame buffer, allocated at the first data
};

/* The tray's request engine for one terminal: frames a request message,
 * hands it to the proxy worker's send function and files the requester and
 * the name of its reply method under a new request id; reassembles what the
 * proxy receives and delivers each response by name to
 *   replyMethod(int ret, const uint32_t& req_id, const std::string& data)
 * with the terminal's status, the low 32 bits of the id and the body.
 * Notices (frame types 3 and 11) come out as sigNotify. GUI thread only. */
class TavroDeviceComm : public QObject {
    Q_OBJECT
  public:
    // The largest frame (length field, header and body) that goes out, and
    // the largest frame (header and body) that comes in.
    static constexpr uint32_t max_frame = 0x1FFFFC;
    // Send buffer bytes in front of the body: length field and header.
    static constexpr int head_len = 4 + hdr_len;
    // No worker, or a worker without its send function.
    static constexpr int err_no_send = -28674;

    TavroDeviceComm(vek_worker_s* worker, int device_id, QObject* parent = nullptr);
    ~TavroDeviceComm() override;

    /* Sends msg as command `code` and files the reply method `slot` of
     * `receiver` under the new id in req_id. 0 or the send function's
     * non-negative result; -28692 missing required fields or a frame out of
     * range, -28675 no memory, -28674 a body beyond 0x1FFFD6 bytes or no
     * send function, -28672 serialisation failed, or the codec's or the
     * send function's negative result. Nothing is filed on failure. */
    int asyncRequest(int code, const google::protobuf::Message& msg, QObject* receiver,
                     const char* slot, unsigned long& req_id, int flags, int timeout);
    /* Frames buf[0..len) (length field, header, body at byte 42) with the id
     * in *req_id and sends it behind the bytes 0x10 0x01. */
    int async_request(int code, unsigned char* buf, int len, const unsigned long& sid,
                      unsigned long* req_id, int flags);

    /* One chunk received from the terminal: a u16 service key, then stream
     * bytes. Always 0. */
    int onUsbExecute(const QByteArray& data);
    int onUsbBridgeDisconnected();

    /* Feeds stream bytes to the reassembler: 0 when the chunk was used up,
     * 99999 when it ended inside a length field or a frame, -1 when the frame
     * buffer cannot be allocated. */
    int on_device_message_parse(tavro_input_s* input, unsigned char* data, int len);
    /* Decodes and dispatches one whole frame (header and body). */
    int on_usb_message_ready(unsigned char* frame, int len);
    void sendResponse(int status, const RequestMetaData* md, const unsigned char* body, int len);

    // Requests filed and not answered yet.
    int pendingCount() const
    {
        return static_cast<int>(m_pending.size());
    }

  signals:
    void sigNotify(int svr_code, const std::string& data);

  public slots:
    void slotDestroyed(QObject* obj);

  private:
    std::map<uint64_t, RequestMetaData*> m_pending;
    QList<QObject*> m_watched;
    uint64_t m_counter = 0;
    uint64_t m_sid = 0;
    tavro_input_s m_input{};
    vek_worker_s* m_worker;
    int m_device_id;
};

#endif
