// The request engine against a recording send function: the bytes of a
// send, the refusals, reassembly of received chunks, dispatch by frame type
// and the delivery to receivers, also those destroyed inside their reply.
#include "tavro_device_comm.h"
#include "wym.request.pb.h"
#include "wym_codes.h"

#include <QtEndian>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Writes the lowest size bytes of value, highest byte first: 0x0102 in four bytes gives 00 00 01
// 02. Bits above that size are dropped.
void putBe(Bytes& out, uint64_t value, int size)
{
    for (int i = size - 1; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// [u32 length][38-byte header][body]
Bytes frame(uint8_t type, uint32_t svr_code, uint32_t flags, uint64_t req_id,
            const std::string& body)
{
    Bytes out;
    // The length counts what follows it and not its own four bytes. A body of 5 bytes gives 38 + 5
    // = 43 in the field and 47 bytes in all.
    putBe(out, 38 + body.size(), 4);
    // The header adds up to 38 bytes: 1 + 1 + 4 + 4 + 8 + 8 + 8 + 4, ending with the body's size.
    // A field added here has to change the 38 above as well.
    out.push_back(0);
    out.push_back(type);
    putBe(out, svr_code, 4);
    putBe(out, flags, 4);
    putBe(out, 0, 8);
    putBe(out, req_id, 8);
    putBe(out, 0, 8);
    putBe(out, body.size(), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The proxy's worker with a send function that keeps what it was given.
struct RecordingWorker {
    // Has to stay the first member, because writev receives a pointer to it and casts that to the
    // whole recorder.
    vek_worker_s worker{};
    // What writev returns to the engine; a test sets it to play a proxy that refuses.
    int result = 0;
    struct Send {
        int device_id;
        int count;
        int total;
        // The length of each buffer as it was passed, which the joined bytes no longer show.
        std::vector<size_t> pieces;
        Bytes bytes;
    };
    std::vector<Send> sends;

    RecordingWorker()
    {
        worker.writev = &RecordingWorker::writev;
    }

    static int writev(vek_worker_s* w, int device_id, const struct iovec* iov, int count, int total)
    {
        auto* self = reinterpret_cast<RecordingWorker*>(w);
        Send send{device_id, count, total, {}, {}};
        // Copies the buffers, so the record stays readable after the engine has released or reused
        // them.
        for (int i = 0; i < count; ++i) {
            const auto* p = static_cast<const uint8_t*>(iov[i].iov_base);
            send.pieces.push_back(iov[i].iov_len);
            send.bytes.insert(send.bytes.end(), p, p + iov[i].iov_len);
        }
        // Recorded before the result is returned, so a send that is refused still appears in the
        // list.
        self->sends.push_back(send);
        return self->result;
    }
};
static_assert(offsetof(RecordingWorker, worker) == 0, "the worker comes first");

struct Reply {
    int ret;
    uint32_t req_id;
    std::string data;
};

// Q_OBJECT in a source file needs the generated .moc file included at the end. The reply slot has
// to be known to the meta-object system, since requests name it as text.
class Receiver : public QObject {
    Q_OBJECT
  public:
    std::vector<Reply> replies;
    // Runs at the end of the reply slot, which lets a test delete the receiver or send again from
    // inside the delivery.
    std::function<void(Receiver*)> on_reply;

    int destroyedConnections() const
    {
        // receivers() is protected in QObject, so the count has to be taken from inside a
        // subclass. It shows how often the engine watches this object's destruction.
        return receivers(SIGNAL(destroyed(QObject*)));
    }

  public slots:
    void slotRsp(int ret, const uint32_t& req_id, const std::string& data)
    {
        // Stored before on_reply runs, and no member is used after that call, because on_reply may
        // delete this object.
        replies.push_back({ret, req_id, data});
        if (on_reply) {
            on_reply(this);
        }
    }
};

// Every log line, texts cut short (a request logs its body in hex).
struct LogCapture {
    // Static because a Qt message handler is a plain function pointer and its lambda cannot
    // capture an object. The list is thus shared by all instances, and the constructor empties it.
    static std::vector<std::pair<QtMsgType, std::string>>& lines()
    {
        static std::vector<std::pair<QtMsgType, std::string>> all;
        return all;
    }
    LogCapture()
    {
        lines().clear();
        previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext&, const QString& msg) {
                // Lines are kept and not passed on to the previous handler. With the cut at 200
                // characters, an expected text longer than that could not match.
                lines().emplace_back(type, msg.left(200).toStdString());
            });
    }
    ~LogCapture()
    {
        qInstallMessageHandler(previous);
    }
    // Compares the whole line including its final line break, and the level too, so a warning does
    // not pass for a debug line.
    bool has(QtMsgType type, const std::string& text) const
    {
        for (const auto& line : lines()) {
            if (line.first == type && line.second == text) {
                return true;
            }
        }
        return false;
    }
    int count(QtMsgType type) const
    {
        int n = 0;
        for (const auto& line : lines()) {
            n += line.first == type;
        }
        return n;
    }
    QtMessageHandler previous;
};

class DeviceComm : public ::testing::Test {
  protected:
    // One chunk as the proxy delivers it: the u16 service key, then bytes.
    void receive(const Bytes& bytes, TavroDeviceComm* to = nullptr)
    {
        // The length is given explicitly, as the key is two raw bytes and not text.
        QByteArray chunk("\x10\x01", 2);
        chunk.append(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
        // Delivers to the fixture's engine unless another one is passed, and expects 0 for
        // whatever bytes it hands over.
        EXPECT_EQ((to ? to : &comm)->onUsbExecute(chunk), 0);
    }

    // Sends a status request whose body takes 5 bytes: a tag, a length and "abc". Returns the id
    // that asyncRequest filled in, or 0 if it left it alone.
    unsigned long request(Receiver* from, int expect = 0)
    {
        wym::request::status msg;
        msg.set_device_name("abc");
        unsigned long id = 0;
        EXPECT_EQ(comm.asyncRequest(WYM_CMD_STATUS, msg, from, "slotRsp", id, 0, 20), expect);
        return id;
    }

    static wym::request::status sized(size_t body)
    {
        // Tag, a three-byte length and the text.
        wym::request::status msg;
        // The text is 4 bytes shorter than the body wanted. The three-byte length holds for texts
        // of 16384 to 2097151 characters, so much smaller bodies would fail the check below.
        msg.set_device_name(std::string(body - 4, 'a'));
        EXPECT_EQ(msg.ByteSizeLong(), body);
        return msg;
    }

    // The member order matters. The log comes first, so it captures from before the engine exists
    // until after it is gone; the worker has to exist before comm takes its address; the receiver
    // is destroyed first, while comm can still be told.
    LogCapture log;
    RecordingWorker proxy;
    TavroDeviceComm comm{&proxy.worker, 7};
    Receiver receiver;
};

TEST_F(DeviceComm, SendsOneFrameBehindTheProxyKeyWithIdsFromOne)
{
    EXPECT_EQ(request(&receiver), 1u);
    ASSERT_EQ(proxy.sends.size(), 1u);
    const RecordingWorker::Send& send = proxy.sends[0];
    EXPECT_EQ(send.device_id, 7);
    EXPECT_EQ(send.count, 2);
    // The key travels as a buffer of its own and the frame, 47 bytes here, as the second one, so
    // the total is 49.
    EXPECT_EQ(send.pieces, (std::vector<size_t>{2, 4 + 38 + 5}));
    EXPECT_EQ(send.total, 2 + 4 + 38 + 5);
    // The body's literal is split in two because a hex escape takes in every hex digit after it:
    // "\x03abc" would be read as a single character.
    EXPECT_EQ(send.bytes, concat({{0x10, 0x01},
                                  frame(1, WYM_CMD_STATUS, 0, 1,
                                        "\x0a\x03"
                                        "abc")}));
    EXPECT_EQ(comm.pendingCount(), 1);

    // The next request gets the next id; the header carries the caller's flags.
    wym::request::request_cancel cancel;
    cancel.set_req_id(9);
    cancel.set_act_code(WYM_CMD_SIGN);
    unsigned long id = 0;
    EXPECT_EQ(comm.asyncRequest(WYM_CMD_TASK_CANCEL, cancel, &receiver, "slotRsp", id,
                                static_cast<int>(WYM_FLAG_CANCEL), 20),
              0);
    EXPECT_EQ(id, 2u);
    ASSERT_EQ(proxy.sends.size(), 2u);
    std::string body;
    // The expected body comes from the message's own serialisation, so the test checks the framing
    // and not the encoding.
    cancel.SerializeToString(&body);
    EXPECT_EQ(proxy.sends[1].bytes,
              concat({{0x10, 0x01}, frame(1, WYM_CMD_TASK_CANCEL, WYM_FLAG_CANCEL, 2, body)}));

    // A message without fields is a 42-byte frame with an empty body.
    wym::request::information empty;
    EXPECT_EQ(comm.asyncRequest(WYM_CMD_INFORMATION, empty, &receiver, "slotRsp", id, 0, 20), 0);
    EXPECT_EQ(proxy.sends[2].bytes,
              concat({{0x10, 0x01}, frame(1, WYM_CMD_INFORMATION, 0, 3, "")}));
    // 2 bytes of key and 4 + 38 of frame.
    EXPECT_EQ(proxy.sends[2].total, 44);
    // A second request of one receiver is watched once.
    EXPECT_EQ(receiver.destroyedConnections(), 1);
}

TEST_F(DeviceComm, RefusedRequestsFileNothing)
{
    struct Case {
        const char* what;
        std::function<int(unsigned long&)> submit;
        int ret;
        bool sent;
        std::string critical;
    };
    // Two engines that cannot send, one whose worker lacks the function and one without a worker,
    // so the engine has to check both pointers.
    RecordingWorker no_send;
    no_send.worker.writev = nullptr;
    TavroDeviceComm without_send(&no_send.worker, 1);
    TavroDeviceComm without_worker(nullptr, 1);
    // The inner lambda copies body because it runs later, from the table, when the argument of big
    // is gone.
    const auto big = [&](size_t body) {
        return [this, body](unsigned long& id) {
            return comm.asyncRequest(WYM_CMD_STATUS, sized(body), &receiver, "slotRsp", id, 0, 20);
        };
    };
    // A frame takes 42 bytes more than its body, and two limits apply. Body 0x1FFFD3 is 2097107,
    // its frame 2097149, one over 2097148. Body 0x1FFFD6 gives 2097152, refused in the same way.
    // One byte more gives 2097153, which passes the larger limit of 2097152 and brings the other
    // return code and a message that states the body size.
    const Case cases[] = {
        {"missing required fields",
         [&](unsigned long& id) {
             // resource_id is left unset on purpose; a message without a required field must be
             // refused before anything is sent.
             wym::request::resource_del msg;
             return comm.asyncRequest(WYM_CMD_RESOURCE_DEL, msg, &receiver, "slotRsp", id, 0, 20);
         },
         -28692, false,
         "Can't serialize message of type wym.request.resource_del because it is missing "
         "required fields:resource_id\n"},
        {"body 0x1FFFD3", big(0x1FFFD3), -28692, false,
         "size too long! size-->>[2097149] need size -->>[2097148]\n"},
        {"body 0x1FFFD6", big(0x1FFFD6), -28692, false,
         "size too long! size-->>[2097152] need size -->>[2097148]\n"},
        {"body 0x1FFFD7", big(0x1FFFD7), -28674, false,
         "package too long ,package size -->>[2097111] max size --->>[2097152]\n"},
        {"no send function",
         [&](unsigned long& id) {
             wym::request::status msg;
             return without_send.asyncRequest(WYM_CMD_STATUS, msg, &receiver, "slotRsp", id, 0, 20);
         },
         -28674, false, "worker [" + std::string()},
        {"no worker",
         [&](unsigned long& id) {
             wym::request::status msg;
             return without_worker.asyncRequest(WYM_CMD_STATUS, msg, &receiver, "slotRsp", id, 0,
                                                20);
         },
         -28674, false, "worker [0x0] has no send function\n"},
        {"the proxy refuses",
         [&](unsigned long& id) {
             // Set for this one call and put back, so the send after the table succeeds again.
             proxy.result = -28672;
             wym::request::status msg;
             const int ret =
                 comm.asyncRequest(WYM_CMD_STATUS, msg, &receiver, "slotRsp", id, 0, 20);
             proxy.result = 0;
             return ret;
         },
         -28672, true, ""},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so a line logged by an earlier one cannot satisfy the check.
        log.lines().clear();
        const size_t sends = proxy.sends.size();
        unsigned long id = 0;
        EXPECT_EQ(c.submit(id), c.ret) << c.what;
        // Only the refusal by the proxy reaches the send function; the other cases have to fail
        // before it.
        EXPECT_EQ(proxy.sends.size(), sends + (c.sent ? 1 : 0)) << c.what;
        EXPECT_EQ(comm.pendingCount(), 0) << c.what;
        EXPECT_EQ(without_send.pendingCount() + without_worker.pendingCount(), 0) << c.what;
        // Texts of 20 characters or fewer are not compared. The entry for the missing send
        // function stops after "worker [", 8 characters, because a pointer value that differs
        // between runs would follow.
        if (c.critical.size() > 20) {
            EXPECT_TRUE(log.has(QtCriticalMsg, c.critical)) << c.what;
        }
    }
    // A refused request must not leave the receiver watched either.
    EXPECT_EQ(receiver.destroyedConnections(), 0);
    // The largest body that fits goes out as a frame of 0x1FFFFC bytes.
    unsigned long id = 0;
    // 0x1FFFD2 is 2097106, and 42 more make 2097148, exactly the limit. Five refused requests went
    // to this engine before; the id 4 expected below means that three of them had used one up.
    EXPECT_EQ(comm.asyncRequest(WYM_CMD_STATUS, sized(0x1FFFD2), &receiver, "slotRsp", id, 0, 20),
              0);
    ASSERT_FALSE(proxy.sends.empty());
    EXPECT_EQ(proxy.sends.back().total, 0x1FFFFC + 2);
    // Skips the 2 bytes of key. The field holds the frame size less its own 4 bytes, 0x1FFFF8.
    EXPECT_EQ(qFromBigEndian<uint32_t>(proxy.sends.back().bytes.data() + 2), 0x1FFFFCu - 4);
    // Ids taken by refused requests are not handed out again.
    EXPECT_EQ(id, 4u);
    EXPECT_EQ(comm.pendingCount(), 1);
}

// The stream of three frames, cut into chunks in many ways.
TEST_F(DeviceComm, ReassemblesFramesAcrossAnyChunking)
{
    // These two only supply the ids 1 and 2 for the stream. Every case below builds a new engine
    // that counts from 1 again, which the assertions on a and b confirm before the stream is fed.
    const unsigned long first = request(&receiver);
    const unsigned long second = request(&receiver);
    const Bytes stream = concat({frame(2, WYM_CMD_STATUS, 0, first, "one"),
                                 frame(3, WYM_CMD_TASK_NOTIFY, 0, 0, "notice"),
                                 frame(2, WYM_CMD_STATUS, 5, second, std::string(300, 'x'))});
    struct Case {
        const char* what;
        std::vector<size_t> cuts; // chunk sizes, repeated to the end
    };
    // The frames take 45, 48 and 342 bytes, so they start at 0, 45 and 93. The cuts 2, 3, 41, 2,
    // 47, 1 end at 2, 46 and 95 among others, each inside a length field. A chunk of 66 holds the
    // first frame and 21 bytes of the second.
    const Case cases[] = {
        {"one chunk", {stream.size()}},
        {"2 bytes", {2}},
        {"3 bytes", {3}},
        {"length fields split", {2, 3, 41, 2, 47, 1}},
        {"headers split", {4, 5, 20, 16}},
        {"a frame and a half", {66}},
        {"odd sizes", {1, 7, 100, 13}},
    };
    for (const Case& c : cases) {
        TavroDeviceComm engine(&proxy.worker, 7);
        Receiver target;
        std::vector<std::pair<int, std::string>> notices;
        QObject::connect(
            &engine, &TavroDeviceComm::sigNotify,
            [&](int code, const std::string& data) { notices.emplace_back(code, data); });
        unsigned long a = 0;
        unsigned long b = 0;
        wym::request::status msg;
        ASSERT_EQ(engine.asyncRequest(WYM_CMD_STATUS, msg, &target, "slotRsp", a, 0, 20), 0);
        ASSERT_EQ(engine.asyncRequest(WYM_CMD_STATUS, msg, &target, "slotRsp", b, 0, 20), 0);
        ASSERT_EQ(a, first);
        ASSERT_EQ(b, second);
        size_t at = 0;
        for (size_t i = 0; at < stream.size(); ++i) {
            // Takes the next size from the list, starting over at its end, and shortens the last
            // chunk to what is left of the stream.
            const size_t n = std::min(c.cuts[i % c.cuts.size()], stream.size() - at);
            // Every piece gets a key of its own, so the engine has to strip it from each chunk and
            // not just from the first of a frame.
            receive(Bytes(stream.begin() + at, stream.begin() + at + n), &engine);
            // Ignored, as every chunk of two bytes or fewer.
            receive({}, &engine);
            at += n;
        }
        ASSERT_EQ(target.replies.size(), 2u) << c.what;
        EXPECT_EQ(target.replies[0].ret, 0);
        EXPECT_EQ(target.replies[0].req_id, first);
        EXPECT_EQ(target.replies[0].data, "one");
        // The result handed to the slot is the flags field of the response, 5 in the third frame.
        EXPECT_EQ(target.replies[1].ret, 5);
        EXPECT_EQ(target.replies[1].req_id, second);
        EXPECT_EQ(target.replies[1].data, std::string(300, 'x'));
        EXPECT_EQ(notices, (std::vector<std::pair<int, std::string>>{
                               {static_cast<int>(WYM_CMD_TASK_NOTIFY), "notice"}}))
            << c.what;
        // Both requests were answered; the notice between them used up neither.
        EXPECT_EQ(engine.pendingCount(), 0);
    }
}

TEST_F(DeviceComm, AChunkOfThreeBytesGivesOneByte)
{
    const unsigned long id = request(&receiver);
    const Bytes whole = frame(2, WYM_CMD_STATUS, 0, id, "ok");
    for (uint8_t byte : whole) {
        QByteArray chunk("\x10\x01", 2);
        // Two bytes of key and one of payload, the smallest chunk that carries anything. The frame
        // of 4 + 38 + 2 bytes thus arrives in 44 chunks.
        chunk.append(static_cast<char>(byte));
        comm.onUsbExecute(chunk);
    }
    ASSERT_EQ(receiver.replies.size(), 1u);
    EXPECT_EQ(receiver.replies[0].data, "ok");
}

TEST_F(DeviceComm, OversizedEmptyAndShortFramesAreSkippedAndTheNextOneDispatched)
{
    struct Case {
        const char* what;
        uint32_t length;
        std::vector<std::string> warnings;
    };
    // 0x1FFFFD is 2097149, one over the limit, and 0xFFFFFFFF is the largest length the field can
    // hold; both log two warnings. Zero has no bytes to skip. Four bytes are within the limit but
    // too few for a header, so that frame is read in full and then fails to decode.
    const Case cases[] = {
        {"0x1FFFFD",
         0x1FFFFD,
         {"net buf too long ,size --->>2097149 max size--->>2097148 \n",
          "Net buf too long ,size -->>2097149 max size --->2097148\n"}},
        {"0xFFFFFFFF",
         0xFFFFFFFF,
         {"net buf too long ,size --->>4294967295 max size--->>2097148 \n",
          "Net buf too long ,size -->>4294967295 max size --->2097148\n"}},
        {"zero", 0, {"pkg_len is zero\n"}},
        {"four bytes", 4, {"on_msg_base_decode parse error, ret-->>-70 lne-->>4\n"}},
    };
    // The key, then zeros: the skipped frames' bytes, handed over uncopied.
    std::vector<char> chunk(2 + (64u << 20), 0);
    chunk[0] = 0x10;
    chunk[1] = 0x01;
    for (const Case& c : cases) {
        log.lines().clear();
        receiver.replies.clear();
        // Filed before the bad frame arrives, so the reply at the end also shows that skipping
        // leaves pending requests alone.
        const unsigned long id = request(&receiver);
        Bytes head;
        putBe(head, c.length, 4);
        receive(head);
        // Counts in 64 bits and feeds at most 64 MiB at a time. The length 0xFFFFFFFF takes 63
        // full chunks and one that is a byte shorter; for length zero the loop does not run.
        for (uint64_t left = c.length; left > 0;) {
            const uint64_t n = std::min<uint64_t>(left, chunk.size() - 2);
            // fromRawData does not copy, which keeps the 4 GiB case affordable. The buffer has to
            // outlive the array, and it does, being declared outside the loop.
            comm.onUsbExecute(QByteArray::fromRawData(chunk.data(), static_cast<int>(2 + n)));
            left -= n;
        }
        // Arrives intact only if exactly the announced number of bytes was skipped; one too many
        // or too few would shift the length field of this frame.
        receive(frame(2, WYM_CMD_STATUS, 0, id, "after"));
        ASSERT_EQ(receiver.replies.size(), 1u) << c.what;
        EXPECT_EQ(receiver.replies[0].data, "after") << c.what;
        EXPECT_EQ(log.count(QtWarningMsg), static_cast<int>(c.warnings.size())) << c.what;
        for (const std::string& warning : c.warnings) {
            EXPECT_TRUE(log.has(QtWarningMsg, warning)) << c.what << ": " << warning;
        }
    }
}

TEST_F(DeviceComm, TheLargestFrameIsKept)
{
    const unsigned long id = request(&receiver);
    // With the 38 header bytes the length field reads 0x1FFFFC, which is 2097148 and the largest
    // value accepted. One more is the first case of the test above.
    const std::string body(0x1FFFFC - 38, 'b');
    receive(frame(2, WYM_CMD_STATUS, 0, id, body));
    ASSERT_EQ(receiver.replies.size(), 1u);
    EXPECT_EQ(receiver.replies[0].data, body);
    EXPECT_EQ(log.count(QtWarningMsg), 0);
}

TEST_F(DeviceComm, DispatchesByFrameType)
{
    struct Case {
        uint8_t type;
        bool reply;
        bool notice;
        std::string line; // debug, or the warning of an unknown type
    };
    // Type 2 answers a request, 3 and 11 become notices, 1 is only logged, and others bring a
    // warning. The 49356802 in the lines is WYM_CMD_STATUS in decimal, and the flags value 3 is
    // the one put into the frame below.
    const Case cases[] = {
        {1, false, false, "Network message type-->>p2p req_id -->>1  svr_code-->>49356802\n"},
        {2, true, false, "req_id -->>1 flags--->>3\n"},
        {3, false, true, "Network message type-->>p2p req_id -->>1  svr_code-->>49356802\n"},
        {11, false, true, "Network message type-->>S2B req_id -->>1  svr_code-->>49356802\n"},
        {15, false, false, "unknown type [15]\n"},
        {0, false, false, "unknown type [0]\n"},
    };
    for (const Case& c : cases) {
        // A new engine for each type makes the request's id 1 again, as the expected lines have
        // it.
        TavroDeviceComm engine(&proxy.worker, 7);
        Receiver target;
        int notices = 0;
        QObject::connect(&engine, &TavroDeviceComm::sigNotify,
                         [&](int code, const std::string& data) {
                             EXPECT_EQ(code, static_cast<int>(WYM_CMD_STATUS));
                             EXPECT_EQ(data, "body");
                             ++notices;
                         });
        unsigned long id = 0;
        wym::request::status msg;
        // A request is pending for every type, so the test can tell that only type 2 takes it
        // away, although each frame carries its id.
        ASSERT_EQ(engine.asyncRequest(WYM_CMD_STATUS, msg, &target, "slotRsp", id, 0, 20), 0);
        log.lines().clear();
        QByteArray chunk("\x10\x01", 2);
        const Bytes bytes = frame(c.type, WYM_CMD_STATUS, 3, id, "body");
        chunk.append(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
        engine.onUsbExecute(chunk);
        EXPECT_EQ(target.replies.size(), c.reply ? 1u : 0u) << int(c.type);
        EXPECT_EQ(notices, c.notice ? 1 : 0) << int(c.type);
        EXPECT_EQ(engine.pendingCount(), c.reply ? 0 : 1) << int(c.type);
        EXPECT_TRUE(log.has(c.type == 15 || c.type == 0 ? QtWarningMsg : QtDebugMsg, c.line))
            << int(c.type);
    }
}

TEST_F(DeviceComm, MatchesAResponseOnTheLow32BitsOfItsId)
{
    const unsigned long id = request(&receiver);
    // 0x500000000 | 1 is 0x500000001, whose low 32 bits are 1, the id of the request.
    receive(frame(2, WYM_CMD_STATUS, 0, 0x500000000ull | id, "high"));
    ASSERT_EQ(receiver.replies.size(), 1u);
    EXPECT_EQ(receiver.replies[0].req_id, id);
    // Answered once: the same response again finds nothing.
    receive(frame(2, WYM_CMD_STATUS, 0, id, "again"));
    // The first response removed the request, so the second one leaves only a debug line.
    EXPECT_EQ(receiver.replies.size(), 1u);
    EXPECT_TRUE(log.has(QtDebugMsg, "Not found req_id--->>1\n"));
}

TEST_F(DeviceComm, ADestroyedReceiverLosesItsPendingRequests)
{
    auto* gone = new Receiver;
    const unsigned long a = request(gone);
    const unsigned long b = request(gone);
    const unsigned long kept = request(&receiver);
    // Two requests of one receiver share a single connection to its destroyed signal.
    EXPECT_EQ(gone->destroyedConnections(), 1);
    // Drops requests 1 and 2 at once, without waiting for their responses; request 3 belongs to
    // another receiver and stays.
    delete gone;
    EXPECT_EQ(comm.pendingCount(), 1);
    // Late responses for the dropped ids must be passed over without reaching the deleted object
    // or holding up the third frame.
    receive(concat({frame(2, WYM_CMD_STATUS, 0, a, ""), frame(2, WYM_CMD_STATUS, 0, b, ""),
                    frame(2, WYM_CMD_STATUS, 0, kept, "kept")}));
    EXPECT_TRUE(log.has(QtDebugMsg, "Not found req_id--->>1\n"));
    EXPECT_TRUE(log.has(QtDebugMsg, "Not found req_id--->>2\n"));
    ASSERT_EQ(receiver.replies.size(), 1u);
    EXPECT_EQ(receiver.replies[0].data, "kept");
    // Pending requests stay across a bridge disconnection.
    request(&receiver);
    EXPECT_EQ(comm.onUsbBridgeDisconnected(), 0);
    EXPECT_EQ(comm.pendingCount(), 1);
}

TEST_F(DeviceComm, AReplyMayDestroyItsReceiverOrSubmitAgain)
{
    auto* self_deleting = new Receiver;
    const unsigned long first = request(self_deleting);
    // Two more requests that stay unanswered, ids 2 and 3; they must go when the first reply
    // deletes their receiver.
    request(self_deleting);
    request(self_deleting);
    self_deleting->on_reply = [](Receiver* r) { delete r; };
    // A reply that submits again files the new request with the next id.
    unsigned long again = 0;
    receiver.on_reply = [&](Receiver* r) {
        r->on_reply = nullptr;
        wym::request::status msg;
        EXPECT_EQ(comm.asyncRequest(WYM_CMD_STATUS, msg, r, "slotRsp", again, 0, 20), 0);
    };
    const unsigned long other = request(&receiver);
    ASSERT_EQ(comm.pendingCount(), 4);
    // Both responses come in one chunk, so the engine has to go on parsing after the first
    // delivery has deleted its receiver and changed the list of pending requests.
    receive(concat(
        {frame(2, WYM_CMD_STATUS, 0, first, "bye"), frame(2, WYM_CMD_STATUS, 0, other, "more")}));
    // The deleted receiver's other two went at once; the answered ones once each.
    EXPECT_EQ(again, 5u);
    // Four were pending: 1 was answered, 2 and 3 went with their receiver and 4 was answered. That
    // leaves request 5, filed from inside the reply to 4.
    EXPECT_EQ(comm.pendingCount(), 1);
    ASSERT_EQ(receiver.replies.size(), 1u);
    receive(frame(2, WYM_CMD_STATUS, 0, again, "last"));
    ASSERT_EQ(receiver.replies.size(), 2u);
    EXPECT_EQ(receiver.replies[1].req_id, 5u);
    EXPECT_EQ(comm.pendingCount(), 0);
}

TEST_F(DeviceComm, AnUnknownReplyMethodOnlyWarns)
{
    wym::request::status msg;
    unsigned long id = 0;
    // The method name is not checked when the request is made, so this succeeds; the wrong name
    // shows only when the response is delivered.
    ASSERT_EQ(comm.asyncRequest(WYM_CMD_STATUS, msg, &receiver, "slotMissing", id, 0, 20), 0);
    receive(frame(2, WYM_CMD_STATUS, 0, id, ""));
    EXPECT_TRUE(receiver.replies.empty());
    // The request counts as answered even though no slot could be called.
    EXPECT_EQ(comm.pendingCount(), 0);
    // Asks for at least one warning without fixing its text or the number of lines.
    EXPECT_GE(log.count(QtWarningMsg), 1);
}

TEST(RequestMetaDataSlot, KeepsAtMost94Characters)
{
    RequestMetaData md{};
    const std::string name(120, 's');
    requestMetaDataSetSlot(&md, name.c_str());
    // Comparing as a string also proves that the cut name is terminated: 120 characters go in and
    // exactly 94 come out.
    EXPECT_EQ(std::string(md.slot), name.substr(0, 94));
    requestMetaDataSetSlot(&md, "slotRsp");
    // A shorter name set over a longer one must end at its own length, with nothing of the old
    // name showing behind it.
    EXPECT_STREQ(md.slot, "slotRsp");
}

} // namespace

#include "device_comm_test.moc"
