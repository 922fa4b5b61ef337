// The emulated terminal's tasks, independent of the transport: whole
// frames (38-byte header + body) come in, answers and stream frames go out.
// It answers every command of the schema as a terminal does (information,
// state, login, logout, evaluate, message, input, sign with its pen events
// and image, advertisements, the resource store; the tray's registration,
// connection mode, peripheral restart, screen capture, clock and task
// cancel), and it can be scripted per command to misbehave. Once a
// registration subscribed to task notices (0x02F1FFFF), it tells of every
// sign, evaluate, message and input task that starts (type 1) and ends or
// is cancelled (type 0).
//
//   emterm::Tasks tasks;                          // its own thread sends
//   tasks.set_sink([&](emterm::Bytes f) { ... }); // one whole frame per call
//   tasks.set_remove([&] { terminal.remove(); });
//   tasks.receive(frame.data(), frame.size());   // from any thread
//   emterm::Script slow;
//   slow.delay = std::chrono::milliseconds(500);
//   tasks.script(WYM_CMD_SIGN, slow);            // per command
//
// Answers are made when a request arrives and go out on the terminal's
// thread, in the order they fall due. A cancel of a task that has not
// answered yet drops what is left of it and answers it with
// kStatusCancelled, unless its script says otherwise.
#ifndef TAVRO_TERMINAL_TASKS_H
#define TAVRO_TERMINAL_TASKS_H

#include "png_image.h"
#include "resource_store.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace emterm {

using Bytes = std::vector<std::uint8_t>;

// The terminal's statuses in the header of its answers.
enum TerminalStatus : std::uint32_t {
    kStatusOk = 0,
    kStatusBadRequest = 1,      // body does not decode, misses a field or holds a bad value
    kStatusUnknownCommand = 2,
    kStatusNoResource = 3,      // a resource id the terminal does not hold
    kStatusCancelled = 4,       // the host cancelled the task
    kStatusStoreFull = 5,       // the resource does not fit
    kStatusNoTask = 6,          // a task cancel for no running task
};

// Pen event codes.
enum PenCode : std::uint8_t {
    kPenDown = 1,
    kPenMove = 2,
    kPenUp = 3,
    kPenDeleteStroke = 4,  // the stroke whose key is `stroke`
    kPenDeleteGroup = 5,   // every stroke whose key has the top byte of `stroke`
    kPenClear = 6,
    kPenArea = 7,          // the drawing area becomes width x height
};

// One pen event of a signature as the terminal streams it.
struct PenEvent {
    std::uint8_t code = kPenMove;
    std::uint32_t stroke = 0;  // the stroke key: group in the top byte
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    float pen = 0;             // pen width
    std::uint16_t width = 0;   // drawing area
    std::uint16_t height = 0;
};

// How a task appears in the terminal's task notices.
struct TaskShown {
    std::string name;
    std::string local_name;  // empty: none sent
    std::int32_t flags = 0;  // bit 0: the host asks before cancelling it
};

struct Point {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
};

// The events of strokes written one after another in group 1 (keys
// 0x01000001, 0x01000002 ...): the area first, then per stroke pen down,
// moves and pen up (a one-point stroke is a pen down only).
std::vector<PenEvent> pen_events(std::uint16_t width, std::uint16_t height,
                                 const std::vector<std::vector<Point>>& strokes, float pen);

// The picture the events leave, applied in order: segments of codes 2 and
// 3 from the previous point of codes 1 to 3, deletions by codes 4 to 6,
// the last code 7 (or width x height) giving the size. Black on white.
GreyImage draw_signature(const std::vector<PenEvent>& events, std::uint16_t width,
                         std::uint16_t height);

// What the terminal is and what its customer does.
struct Profile {
    std::string serial_number = "VT0001";
    std::string firmware_version = "3.2.7";
    std::string firmware_date = "2026-10-12";
    std::string produce_model = "TVT-200";
    std::string produce_model1 = "TVT-200A";
    std::string produce_model_name = "Tavro virtual terminal";
    std::string tavro_id = "TAVRO-VT0001";
    std::uint32_t produce_time = 1767225600;  // 2026-01-01
    std::int32_t screen_width = 1280;
    std::int32_t screen_height = 800;
    std::int32_t screen_dpi = 160;
    std::uint32_t communication_type = 1;
    std::vector<std::string> languages = {"en", "zh"};
    // Held from the start; ids are derived from the data.
    std::vector<Resource> resources = default_resources();

    std::int32_t rating = 5;                  // evaluation
    std::string comment = "Very satisfied";   // evaluation text
    std::string typed = "123456";             // keypad input
    std::uint16_t sign_width = 600;           // drawing area without a code 7
    std::uint16_t sign_height = 300;
    std::vector<PenEvent> signature = default_signature();
    std::chrono::milliseconds pen_interval{1};  // between stream frames
    // The tasks told of in task notices, by command, and the frame type of
    // the notices (3 peer notice, 11 broadcast).
    std::map<std::uint32_t, TaskShown> shown_tasks = default_shown_tasks();
    std::uint8_t notice_type = 3;

    static std::vector<Resource> default_resources();
    static std::vector<PenEvent> default_signature();
    static std::map<std::uint32_t, TaskShown> default_shown_tasks();
};

// How the terminal handles the requests of one command.
struct Script {
    std::uint32_t status = kStatusOk;    // not 0: the answer carries it and no body
    std::chrono::milliseconds delay{0};  // before the answer, after the stream
    bool answer = true;                  // false: never answered, not even on a cancel
    bool cancellable = true;             // false: a cancel changes nothing
    bool malformed = false;              // the answer's body does not decode
    bool own_body = false;               // true: `body` in place of the task's own answer
    Bytes body;
    std::vector<Bytes> stream;           // bodies of STREAM frames after the task's own
    int remove_after = -1;               // the terminal leaves after this many stream
                                         // frames of the task instead of answering
    int times = -1;                      // requests it applies to; -1 every one
};

// The header fields and the body of one frame.
struct Frame {
    std::uint8_t type = 0;
    std::uint32_t svr_code = 0;
    std::uint32_t flags = 0;
    std::uint64_t sid = 0;
    std::uint64_t req_id = 0;
    Bytes body;
};

// A whole frame: header (reserved fields 0) and body.
Bytes make_frame(std::uint8_t type, std::uint32_t svr_code, std::uint32_t flags, std::uint64_t req_id,
                 const Bytes& body, std::uint64_t sid = 0);
// Reads a whole frame; false when its header does not decode.
bool read_frame(const std::uint8_t* frame, std::size_t len, Frame& out);

class Tasks {
public:
    using FrameSink = std::function<void(Bytes frame)>;

    explicit Tasks(Profile profile = Profile());
    ~Tasks();
    Tasks(const Tasks&) = delete;
    Tasks& operator=(const Tasks&) = delete;

    // Where the frames go, one whole frame per call, on the terminal's
    // thread. Returns once no call of the previous sink runs any more.
    void set_sink(FrameSink sink);
    // What a script's removal does, on the terminal's thread (as set_sink).
    // Everything not yet sent is dropped with it.
    void set_remove(std::function<void()> remove);

    // One whole frame from the host; any thread.
    void receive(const std::uint8_t* frame, std::size_t len);
    // A frame of the caller's, sent as it is after what is due now.
    void send(Bytes frame);

    // Appends a script for a command; the first one that still applies
    // handles each request.
    void script(std::uint32_t svr_code, Script s);
    void clear_scripts();
    // Changes what the terminal is or does from the next request on.
    void update(const std::function<void(Profile&)>& change);
    // Seconds the terminal's clock is ahead of the host's (negative:
    // behind); every date it gives from now on follows it.
    void set_clock_offset(std::int64_t seconds);
    std::int64_t clock_offset() const;

    // The frames read, in order: the latest 4096, at most 64 MiB of bodies.
    std::vector<Frame> received() const;
    // Waits until pred holds for the frames read so far; false on timeout.
    bool wait_received(const std::function<bool(const std::vector<Frame>&)>& pred,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Waits until nothing is left to send; false on timeout.
    bool wait_idle(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::vector<Resource> resources() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace emterm

#endif
