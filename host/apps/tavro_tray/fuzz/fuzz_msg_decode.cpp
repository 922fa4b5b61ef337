// msg_decode on arbitrary bytes: it either refuses the frame or yields a body
// inside it, and re-encoding an accepted header gives back the same 38 bytes.
#include "tavro_device_comm.h"

#include <QString>
#include <QtGlobal>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The decoder reports every refused frame on standard output.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    // The encoder must accept any header the decoder accepted.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) { abort(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > INT_MAX)
        return 0;
    _Msg msg{};
    if (msg_decode(data, int(size), &msg, nullptr, nullptr) != 0)
        return 0;
    if (msg.body_len < 0 || size_t(msg.body_len) > size - 38 || msg.body != data + 38)
        abort();
    if (msg.type == 0)
        return 0; // decodes, but no encoder writes it

    std::vector<uint8_t> frame(38 + size_t(msg.body_len));
    size_t len = frame.size();
    if (msg_encode(frame.data(), &len, &msg) != 0 || len != frame.size())
        abort();
    if (memcmp(frame.data(), data, 38) != 0)
        abort();
    return 0;
}
