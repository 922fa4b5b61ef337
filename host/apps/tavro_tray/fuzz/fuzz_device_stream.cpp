// The request engine's receive side on arbitrary bytes: the first byte sets
// the chunk size, the rest is the stream of [u32 length][frame] frames that
// the proxy delivers in chunks (each behind its u16 key). Three requests are
// pending; a reply may only ever take one away.
#include "tavro_device_comm.h"
#include "wym.request.pb.h"

#include <QString>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

namespace {

int acceptAll(vek_worker_s*, int, const struct iovec*, int, int)
{
    return 0;
}

class Sink : public QObject {
    Q_OBJECT
  public:
    int replies = 0;
  public slots:
    void slotRsp(int, const uint32_t&, const std::string&)
    {
        ++replies;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (!freopen("/dev/null", "w", stdout)) {
        abort();
    }
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    vek_worker_s worker{};
    worker.writev = acceptAll;
    TavroDeviceComm comm(&worker, 1);
    Sink sink;
    wym::request::status msg;
    for (int i = 0; i < 3; ++i) {
        unsigned long id = 0;
        if (comm.asyncRequest(0x02F12002, msg, &sink, "slotRsp", id, 0, 20) != 0) {
            abort();
        }
    }
    const size_t step = 1 + data[0];
    for (size_t at = 1; at < size; at += step) {
        const size_t n = std::min(step, size - at);
        QByteArray chunk("\x10\x01", 2);
        chunk.append(reinterpret_cast<const char*>(data + at), static_cast<int>(n));
        comm.onUsbExecute(chunk);
    }
    if (sink.replies + comm.pendingCount() != 3) {
        abort();
    }
    return 0;
}

#include "fuzz_device_stream.moc"
