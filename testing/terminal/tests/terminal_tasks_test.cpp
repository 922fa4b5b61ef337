// The terminal's tasks, frame in and frames out: requests packed as the host
// packs them, answers decoded and their fields checked; the signature's pen
// events and image; the resource store; scripts and cancels.
#include "terminal_tasks.h"

#include "wym.request.pb.h"
#include "wym.response.pb.h"
#include "wym_codes.h"

#include <QImage>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

namespace {

using emterm::Bytes;
using emterm::Frame;
namespace rq = wym::request;
namespace rs = wym::response;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The partial form serializes a message even when required fields are missing, which lets a test
// send a request that the terminal cannot decode.
template <class M>
Bytes bytes_of(const M& m)
{
    std::string s = m.SerializePartialAsString();
    return Bytes(s.begin(), s.end());
}

// Parsing also fails when a required field is missing. EXPECT is used because ASSERT needs a
// function returning void, so after a failure the caller still gets a message, perhaps half
// filled.
template <class M>
M parsed(const Frame& f)
{
    M m;
    EXPECT_TRUE(m.ParseFromArray(f.body.data(), (int)f.body.size())) << "body of " << f.svr_code;
    return m;
}

// Requests go in on the test's thread through send() and tasks_.receive(); frames come back on the
// terminal's thread through the sink, which stores them in out_ under mutex_ and wakes the waiting
// test. answer(), wait_sent() and wait_removals() sleep on changed_ until their condition holds or
// 10 seconds have passed.
class TasksTest : public ::testing::Test {
protected:
    explicit TasksTest(emterm::Profile profile = emterm::Profile()) : tasks_(std::move(profile))
    {
        tasks_.set_sink([this](Bytes f) {
            Frame frame;
            // A failed ASSERT leaves just this lambda: the bad frame is reported and not recorded,
            // and the test itself goes on.
            ASSERT_TRUE(emterm::read_frame(f.data(), f.size(), frame));
            std::lock_guard<std::mutex> guard(mutex_);
            // The frame and its time are added under one lock, so the same index in out_ and
            // times_ belongs to the same frame. answer() depends on that.
            out_.push_back(std::move(frame));
            times_.push_back(Clock::now());
            changed_.notify_all();
        });
        tasks_.set_remove([this] {
            std::lock_guard<std::mutex> guard(mutex_);
            ++removals_;
            changed_.notify_all();
        });
    }

    // Gives each request a fresh id and returns it without waiting. Ids must not repeat within a
    // test, since answers are matched by request id alone.
    template <class M>
    std::uint64_t send(std::uint32_t cmd, const M& m, std::uint64_t sid = 0)
    {
        std::uint64_t id = next_id_++;
        send_raw(emterm::make_frame(WYM_TYPE_REQ, cmd, 30, id, bytes_of(m), sid));
        return id;
    }
    // Takes any bytes, so a test can also send frames that are cut short or carry a wrong length.
    void send_raw(const Bytes& frame) { tasks_.receive(frame.data(), frame.size()); }

    // The answer to request `id`; fails the test when none comes.
    Frame answer(std::uint64_t id, Clock::time_point* when = nullptr)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        Frame found;
        // The predicate searches from the first frame each time, so an answer that arrived before
        // this call is found as well.
        bool ok = changed_.wait_for(lock, 10s, [&] {
            for (std::size_t i = 0; i < out_.size(); ++i) {
                // Stream frames carry the id of their request too, so the type has to be checked.
                if (out_[i].type == WYM_TYPE_RSP && out_[i].req_id == id) {
                    // Copied while the lock is held, because the sink may grow out_ and move its
                    // elements afterwards.
                    found = out_[i];
                    if (when)
                        *when = times_[i];
                    return true;
                }
            }
            return false;
        });
        // After a timeout the returned frame is a default one whose flags are 0, the same as
        // kStatusOk. This EXPECT is what shows that nothing came.
        EXPECT_TRUE(ok) << "no answer to request " << id;
        return found;
    }
    template <class M>
    Frame call(std::uint32_t cmd, const M& m)
    {
        return answer(send(cmd, m));
    }
    // Everything sent for request `id` so far, in order.
    std::vector<Frame> sent_for(std::uint64_t id)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<Frame> frames;
        for (const Frame& f : out_)
            if (f.req_id == id)
                frames.push_back(f);
        return frames;
    }
    // Counts stream frames and the answer alike, so n has to include the answer when the test
    // wants to wait for it.
    bool wait_sent(std::uint64_t id, std::size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] {
            std::size_t count = 0;
            for (const Frame& f : out_)
                count += f.req_id == id;
            return count >= n;
        });
    }
    bool wait_removals(int n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // At least n, not exactly n; a test that cares about the exact number also checks
        // removals().
        return changed_.wait_for(lock, 10s, [&] { return removals_ >= n; });
    }
    int removals()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return removals_;
    }
    // Counts the frames of all requests together, to show that nothing at all was sent between two
    // points.
    std::size_t sent_count()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return out_.size();
    }

    emterm::Tasks tasks_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> out_;
    std::vector<Clock::time_point> times_;
    int removals_ = 0;
    // Touched by the test's thread alone, so it needs no lock. Tests that build frames by hand
    // either take ids from here or use numbers well above it.
    std::uint64_t next_id_ = 1;
};

rq::login login_of(const char* name, const char* code)
{
    rq::login in;
    in.set_user_name(name);
    in.set_user_code(code);
    // The request does not decode without a star, so it is set although no test reads it back.
    in.set_star(4);
    return in;
}

// An evaluation as the host sends it: no staff name.
rq::evaluate evaluate_of(std::int32_t star)
{
    rq::evaluate in;
    in.set_flags(0);
    // Setting a field marks it as present even when the value is empty, so it still goes into the
    // serialized bytes.
    in.set_user_name("");
    in.set_user_code("A-17");
    in.set_star(star);
    return in;
}

rq::sign sign_of()
{
    rq::sign in;
    // Set to 0 explicitly, so that the field is present in the request.
    in.set_flags(0);
    return in;
}

// The other members keep their defaults: the normal answer, for every request of the command, just
// later.
emterm::Script delayed(std::chrono::milliseconds delay)
{
    emterm::Script s;
    s.delay = delay;
    return s;
}

// ---- information, state, login, logout

TEST_F(TasksTest, InformationTellsWhoTheTerminalIs)
{
    rq::information in;
    in.set_device_name("1-2");
    Frame f = call(WYM_CMD_INFORMATION, in);
    EXPECT_EQ(f.svr_code, WYM_CMD_INFORMATION);
    EXPECT_EQ(f.flags, emterm::kStatusOk);
    rs::information out = parsed<rs::information>(f);
    // The fixture starts the terminal with a default Profile, so a second one supplies the
    // expected values.
    emterm::Profile p;
    EXPECT_EQ(out.serial_number(), p.serial_number);
    EXPECT_EQ(out.firmware_version(), p.firmware_version);
    EXPECT_EQ(out.produce_model(), p.produce_model);
    EXPECT_EQ(out.produce_time(), p.produce_time);
    EXPECT_EQ(out.screen_width(), 1280);
    EXPECT_EQ(out.screen_height(), 800);
    EXPECT_EQ(out.screen_dpi(), 160);
    EXPECT_EQ(out.language_size(), 2);
    EXPECT_EQ(out.produce_model_name(), p.produce_model_name);
    // The two clocks are read at different moments, so a few seconds of difference are allowed.
    EXPECT_NEAR((double)out.machine_date(), (double)std::time(nullptr), 5);
    // The resources it holds from the start, ids derived from their data.
    ASSERT_TRUE(out.has_resource());
    const rs::device_resource& res = out.resource();
    ASSERT_EQ(res.resourec_count(), 2);
    ASSERT_EQ(res.items_size(), 2);
    for (int i = 0; i < 2; ++i) {
        const emterm::Resource& r = p.resources[(std::size_t)i];
        // The expected id is worked out from the data again instead of being read from the
        // profile's resource.
        EXPECT_EQ(res.items(i).resource_id(), emterm::ResourceStore::id_for(r.data.data(), r.data.size()));
        EXPECT_EQ(res.items(i).type(), r.type);
        EXPECT_EQ(res.items(i).size(), r.data.size());
    }
    // Even a host that holds the current list gets it here; other answers
    // leave it out then.
    in.set_resource_key(res.resource_key());
    EXPECT_TRUE(parsed<rs::information>(call(WYM_CMD_INFORMATION, in)).has_resource());
    rq::status st;
    // The key tells the terminal which list the host already has. With the current key the list is
    // left out; with any other, like the \"stale\" below, it is sent again.
    st.set_resource_key(res.resource_key());
    EXPECT_FALSE(parsed<rs::status>(call(WYM_CMD_STATUS, st)).has_resource());
    st.set_resource_key("stale");
    EXPECT_TRUE(parsed<rs::status>(call(WYM_CMD_STATUS, st)).has_resource());
}

TEST_F(TasksTest, StateFollowsLoginAndLogout)
{
    // With no task running and nobody logged in, flags is 0 and the session id is absent, not
    // merely 0.
    rs::status idle = parsed<rs::status>(call(WYM_CMD_STATUS, rq::status()));
    EXPECT_EQ(idle.flags(), 0u);
    EXPECT_FALSE(idle.has_session_id());

    rq::login in = login_of("Alice", "A-17");
    in.set_user_head_photo_type(2);
    in.set_user_head_photo("photo");
    Frame f = call(WYM_CMD_LOGIN, in);
    ASSERT_EQ(f.flags, 0u);
    rs::login session = parsed<rs::login>(f);
    EXPECT_EQ(session.session_id(), 1u);

    rs::status busy = parsed<rs::status>(call(WYM_CMD_STATUS, rq::status()));
    EXPECT_EQ(busy.session_id(), 1u);
    EXPECT_EQ(busy.user_name(), "Alice");
    EXPECT_EQ(busy.user_code(), "A-17");
    EXPECT_EQ(busy.user_head_phot(), "photo");

    rq::logout out;
    out.set_session_id(1);
    Frame bye = call(WYM_CMD_LOGOUT, out);
    EXPECT_EQ(bye.flags, 0u);
    EXPECT_TRUE(bye.body.empty());
    EXPECT_FALSE(parsed<rs::status>(call(WYM_CMD_STATUS, rq::status())).has_session_id());
    // Session ids go on counting after a logout: the second login gets 2 and does not reuse 1.
    EXPECT_EQ(parsed<rs::login>(call(WYM_CMD_LOGIN, login_of("Bob", "B-2"))).session_id(), 2u);
}

TEST_F(TasksTest, LoginWithoutAUserIsRefused)
{
    // This request decodes, as all its fields are present; it is refused because the name is
    // empty. The next one is refused already at decoding.
    EXPECT_EQ(call(WYM_CMD_LOGIN, login_of("", "A-17")).flags, emterm::kStatusBadRequest);
    rq::login missing;
    missing.set_user_name("Alice");  // user_code and star missing: does not decode
    Frame f = call(WYM_CMD_LOGIN, missing);
    EXPECT_EQ(f.flags, emterm::kStatusBadRequest);
    EXPECT_TRUE(f.body.empty());
}

TEST_F(TasksTest, StateShowsTheTaskStillRunning)
{
    // The long delay keeps the evaluation unanswered while the state request, which falls due at
    // once, overtakes it.
    tasks_.script(WYM_CMD_EVALUATE, delayed(10s));
    std::uint64_t running = send(WYM_CMD_EVALUATE, evaluate_of(5));
    rs::status st = parsed<rs::status>(call(WYM_CMD_STATUS, rq::status()));
    // While a task waits for its answer, flags is 1 and the state names the task by its request id
    // and command.
    EXPECT_EQ(st.flags(), 1u);
    EXPECT_EQ(st.req_id(), running);
    EXPECT_EQ(st.req_code(), WYM_CMD_EVALUATE);
}

// ---- evaluate, message, input

TEST_F(TasksTest, EvaluateAnswersTheCustomersRating)
{
    // The rating differs from the 5 stars in the request, so an answer that merely echoed the
    // request would fail.
    tasks_.update([](emterm::Profile& p) {
        p.rating = 3;
        p.comment = "slow queue";
    });
    rq::evaluate in = evaluate_of(5);
    in.set_flags(1);
    rs::evaluate out = parsed<rs::evaluate>(call(WYM_CMD_EVALUATE, in));
    EXPECT_EQ(out.val(), 3);
    EXPECT_EQ(out.data(), "slow queue");
}

TEST_F(TasksTest, MessageIsAnsweredWithAStatusOnly)
{
    rq::messager in;
    in.set_flags(0);
    in.set_type(2);
    in.set_title("Your number");
    Frame f = call(WYM_CMD_MESSAGER, in);
    EXPECT_EQ(f.flags, 0u);
    EXPECT_TRUE(f.body.empty());
}

TEST_F(TasksTest, InputAnswersWhatWasTyped)
{
    struct Case {
        const char* typed;
        std::int32_t val;
    };
    // The value is the typed text read as a whole number: \"0042\" gives 42, while text with a
    // letter, empty text and a number beyond 2147483647 give 0. The text itself is returned
    // unchanged in each case.
    for (const Case& c : {Case{"123456", 123456}, Case{"0042", 42}, Case{"12a", 0}, Case{"", 0},
                          Case{"99999999999", 0}}) {
        tasks_.update([&](emterm::Profile& p) { p.typed = c.typed; });
        rq::input in;
        in.set_flags(0);
        in.set_type(3);
        rs::input out = parsed<rs::input>(call(WYM_CMD_INPUT, in));
        EXPECT_EQ(out.val(), c.val) << c.typed;
        EXPECT_EQ(out.data(), c.typed);
    }
}

// ---- byte fields: ids of held resources, content kept, content passed

struct FieldCase {
    const char* name;
    std::uint32_t cmd;
    std::int32_t type;  // resource type the field is kept under
    // A request carrying `bytes` of `kind` in the field.
    std::function<Bytes(std::int32_t kind, const std::string& bytes)> request;
};

// Makes a request builder for one byte field from a base message and the field's two setters. The
// parameter type spelled out for set_data picks the const std::string& version where the generated
// class overloads the setter.
template <class M>
std::function<Bytes(std::int32_t, const std::string&)> field(M base, void (M::*set_kind)(std::int32_t),
                                                             void (M::*set_data)(const std::string&))
{
    // Captures by value, so the builder holds its own base message and stays usable after
    // field_cases() has returned.
    return [=](std::int32_t kind, const std::string& bytes) {
        // Works on a fresh copy, so the bytes set for one call do not remain in the next request.
        M m = base;
        (m.*set_kind)(kind);
        (m.*set_data)(bytes);
        return bytes_of(m);
    };
}

// Each base message carries what its request needs besides the field under test. The resource
// types 2 to 10 occur once each, so a field kept under a neighbour's type is noticed.
std::vector<FieldCase> field_cases()
{
    rq::sign sign = sign_of();
    rq::messager message;
    message.set_flags(0);
    message.set_type(4);
    rq::evaluate evaluate = evaluate_of(1);
    rq::login login = login_of("Alice", "A");
    rq::input input;
    input.set_flags(0);
    input.set_type(3);
    return {
        {"SignReadFile", WYM_CMD_SIGN, 2, field(sign, &rq::sign::set_read_file_type, &rq::sign::set_read_file_data)},
        {"SignBackground", WYM_CMD_SIGN, 3, field(sign, &rq::sign::set_background_type, &rq::sign::set_background)},
        {"MessageData", WYM_CMD_MESSAGER, 4, field(message, &rq::messager::set_data_type, &rq::messager::set_data)},
        {"MessageBackground", WYM_CMD_MESSAGER, 5,
         field(message, &rq::messager::set_background_type, &rq::messager::set_background)},
        {"EvaluateStyle", WYM_CMD_EVALUATE, 6,
         field(evaluate, &rq::evaluate::set_style_type, &rq::evaluate::set_style_data)},
        {"LoginStyle", WYM_CMD_LOGIN, 7, field(login, &rq::login::set_style_type, &rq::login::set_style_data)},
        {"LoginPhoto", WYM_CMD_LOGIN, 8,
         field(login, &rq::login::set_user_head_photo_type, &rq::login::set_user_head_photo)},
        {"InputData", WYM_CMD_INPUT, 9, field(input, &rq::input::set_data_type, &rq::input::set_data)},
        {"InputBackground", WYM_CMD_INPUT, 10, field(input, &rq::input::set_background_type, &rq::input::set_background)},
    };
}

TEST_F(TasksTest, ByteFieldsByTheirKind)
{
    for (const FieldCase& c : field_cases()) {
        SCOPED_TRACE(c.name);
        // Builds its frame by hand because the request is already serialized, and takes the id
        // from next_id_ so it cannot clash with those of send().
        auto status = [&](std::int32_t kind, const std::string& bytes) {
            std::uint64_t id = next_id_++;
            send_raw(emterm::make_frame(WYM_TYPE_REQ, c.cmd, 30, id, c.request(kind, bytes)));
            return answer(id).flags;
        };
        // The content contains the case's name, so its id is new to the store when the case
        // begins.
        const std::string content = std::string("content of ") + c.name;
        const std::string id = emterm::ResourceStore::id_for(
            reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
        // Looks for the id and the type together: the right bytes under another type do not count.
        auto held = [&](std::int32_t type) {
            for (const emterm::Resource& r : tasks_.resources())
                if (r.id == id && r.type == type)
                    return true;
            return false;
        };
        // Not held yet: its id is refused, content passes and is not kept.
        EXPECT_EQ(status(0, id), emterm::kStatusNoResource);
        // Has to come before the content of kind 1; once that is kept, the check that kind 2 keeps
        // nothing could no longer hold.
        EXPECT_EQ(status(2, content), emterm::kStatusOk);
        EXPECT_FALSE(held(c.type));
        // Content of kind 1 is kept under the field's type; its id then works.
        EXPECT_EQ(status(1, content), emterm::kStatusOk);
        EXPECT_TRUE(held(c.type));
        EXPECT_EQ(status(0, id), emterm::kStatusOk);
        // Kinds 0, 1 and 2 are taken; 3 is refused even though the same content was accepted
        // before.
        EXPECT_EQ(status(3, content), emterm::kStatusBadRequest);
    }
    // Each content once, under its own type only.
    EXPECT_EQ(tasks_.resources().size(), emterm::Profile().resources.size() + field_cases().size());
}

// ---- sign

std::uint32_t black_pixels(const QImage& image)
{
    std::uint32_t n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += qGray(image.pixel(x, y)) == 0;
    return n;
}

QImage image_of(const rs::sign& out)
{
    QImage image;
    // Names the format, so data that is not a PNG leaves a null image and the callers' size checks
    // fail.
    image.loadFromData(reinterpret_cast<const uchar*>(out.data().data()), (int)out.data().size(), "PNG");
    return image;
}

TEST_F(TasksTest, SignStreamsPenEventsThenTheImage)
{
    rq::sign in;
    in.set_flags(0x1);
    in.set_format(0);
    // send() and answer() are used separately here because the id is needed to collect the stream
    // frames.
    std::uint64_t id = send(WYM_CMD_SIGN, in);
    Frame f = answer(id);
    ASSERT_EQ(f.flags, 0u);

    // Every pen event went before the answer, in the order the customer wrote.
    std::vector<Frame> frames = sent_for(id);
    // Binding the reference to a member of the temporary Profile keeps that whole Profile alive
    // until the end of the test.
    const std::vector<emterm::PenEvent>& script = emterm::Profile().signature;
    // One stream frame per pen event, plus the answer.
    ASSERT_EQ(frames.size(), script.size() + 1);
    EXPECT_EQ(frames.back().type, WYM_TYPE_RSP);
    for (std::size_t i = 0; i < script.size(); ++i) {
        ASSERT_EQ(frames[i].type, WYM_TYPE_STREAM);
        EXPECT_EQ(frames[i].svr_code, WYM_CMD_SIGN);
        rs::sign_evnet ev = parsed<rs::sign_evnet>(frames[i]);
        const emterm::PenEvent& e = script[i];
        EXPECT_EQ(ev.req_id(), id);
        // Events are numbered from 1 within the request, so the event at index 0 has id 1.
        EXPECT_EQ(ev.id(), i + 1);
        EXPECT_EQ(ev.parent_id(), e.stroke);
        // The top byte holds the pen code and the low 24 bits the pen width: a move with the
        // expected 3000 is 0x02000BB8.
        EXPECT_EQ(ev.pen_size() >> 24, (unsigned)e.code);
        // x in the upper 16 bits, y in the lower: the point (75, 170) is 0x004B00AA.
        EXPECT_EQ(ev.pos(), (std::uint32_t)e.x << 16 | e.y);
        EXPECT_EQ(ev.size(), 600u << 16 | 300u);
        // The width is checked for down, move and up only; the other codes draw nothing with it.
        if (e.code >= emterm::kPenDown && e.code <= emterm::kPenUp) {
            EXPECT_EQ(ev.pen_size() & 0xFFFFFF, 3000u);
        }
    }
    EXPECT_EQ(parsed<rs::sign_evnet>(frames[0]).pen_size() >> 24, (unsigned)emterm::kPenArea);

    rs::sign out = parsed<rs::sign>(f);
    EXPECT_EQ(out.req_id(), id);
    EXPECT_EQ(out.format(), 0u);
    EXPECT_EQ(out.width(), 600);
    EXPECT_EQ(out.height(), 300);
    QImage image = image_of(out);
    ASSERT_EQ(image.size(), QSize(600, 300));
    // On the strokes (the middle of a segment of each) and away from them.
    EXPECT_EQ(qGray(image.pixel(75, 170)), 0);
    EXPECT_EQ(qGray(image.pixel(335, 155)), 0);
    EXPECT_EQ(qGray(image.pixel(515, 240)), 0);
    // Four rows below the inked point checked above: white here, but black further down with pen
    // size 9, whose stroke reaches about 4.5 pixels to each side.
    EXPECT_EQ(qGray(image.pixel(515, 244)), 255);
    EXPECT_EQ(qGray(image.pixel(300, 20)), 255);
    EXPECT_EQ(qGray(image.pixel(20, 280)), 255);

    // The pen width the host asks for draws wider strokes.
    in.set_pen_size(9);
    rs::sign wide = parsed<rs::sign>(call(WYM_CMD_SIGN, in));
    // A lower bound instead of an exact count, since stroke ends and overlaps do not grow in
    // proportion to the width.
    EXPECT_GT(black_pixels(image_of(wide)), 2 * black_pixels(image));
    EXPECT_EQ(qGray(image_of(wide).pixel(515, 244)), 0);
}

TEST_F(TasksTest, SignImageKeepsOnlyStrokesLeftAfterDeletions)
{
    std::vector<emterm::PenEvent> events =
        emterm::pen_events(200, 100, {{{10, 10}, {190, 10}}, {{10, 50}, {190, 50}}, {{10, 90}, {190, 90}}}, 1.0f);
    emterm::PenEvent drop;
    drop.code = emterm::kPenDeleteStroke;
    drop.stroke = 0x01000002;  // the middle line
    // Events are applied in order, so the deletion has to follow the stroke it names.
    events.push_back(drop);
    tasks_.update([&](emterm::Profile& p) { p.signature = events; });
    QImage image = image_of(parsed<rs::sign>(call(WYM_CMD_SIGN, sign_of())));
    // The size comes from the area event at the head of the list, not from the 600 x 300 of the
    // profile.
    ASSERT_EQ(image.size(), QSize(200, 100));
    EXPECT_EQ(qGray(image.pixel(100, 10)), 0);
    EXPECT_EQ(qGray(image.pixel(100, 50)), 255);
    EXPECT_EQ(qGray(image.pixel(100, 90)), 0);
    // Each remaining line covers x from 10 to 190 inclusive, which is 181 pixels; at width 1 the
    // ends add none.
    EXPECT_EQ(black_pixels(image), 2u * 181u);
}

// ---- advertisements and the resource store

TEST_F(TasksTest, AdvertisementsShowOnlyHeldResources)
{
    rq::advertisement_get get;
    get.set_from(0);
    rs::advertisement_get none = parsed<rs::advertisement_get>(call(WYM_CMD_ADVERTISEMENT_GET, get));
    EXPECT_EQ(none.resource_id_size(), 0);
    EXPECT_EQ(none.to(), 3);

    rq::advertisement_set set;
    set.set_show_time(7);
    set.set_click_show_time(20);
    set.set_to(3);
    set.add_resource_id("0123456789ABCDEF");
    // One id that is not held is enough for the request to be refused.
    EXPECT_EQ(call(WYM_CMD_ADVERTISEMENT_SET, set).flags, emterm::kStatusNoResource);

    std::string ad = tasks_.resources().front().id;  // the advertisement held from the start
    // Replaces the unknown id in the same request, so the id is the one difference between the
    // refused and the accepted call.
    set.set_resource_id(0, ad);
    Frame ok = call(WYM_CMD_ADVERTISEMENT_SET, set);
    EXPECT_EQ(ok.flags, 0u);
    EXPECT_TRUE(ok.body.empty());
    rs::advertisement_get shown = parsed<rs::advertisement_get>(call(WYM_CMD_ADVERTISEMENT_GET, get));
    EXPECT_EQ(shown.show_time(), 7);
    EXPECT_EQ(shown.click_show_time(), 20);
    ASSERT_EQ(shown.resource_id_size(), 1);
    EXPECT_EQ(shown.resource_id(0), ad);

    // An advertisement whose resource goes is no longer shown.
    rq::resource_del del;
    del.set_resource_id(ad);
    EXPECT_EQ(call(WYM_CMD_RESOURCE_DEL, del).flags, 0u);
    EXPECT_EQ(parsed<rs::advertisement_get>(call(WYM_CMD_ADVERTISEMENT_GET, get)).resource_id_size(), 0);
}

TEST_F(TasksTest, ResourceStoreSearchAddGetDelete)
{
    rq::resource_search all;
    // Type 0 asks for resources of every type.
    all.set_resource_type(0);
    rs::resource_search before = parsed<rs::resource_search>(call(WYM_CMD_RESOURCE_SEARCH, all));
    ASSERT_EQ(before.items_size(), 2);
    // Kept to show that the key follows what the store holds: it changes with the addition and is
    // back at this value after the deletion.
    const std::string key_before = before.resource().resource_key();

    rq::resource_add add;
    add.set_resource_type(WYM_RESOURCE_EVALUATE_STYLE);
    add.set_flags(1);
    add.set_data("abc");
    rs::resource_add added = parsed<rs::resource_add>(call(WYM_CMD_RESOURCE_ADD, add));
    // The id the host derives for the same bytes.
    EXPECT_EQ(added.resource_id(), "900150983CD24FB0");
    EXPECT_EQ(added.type(), WYM_RESOURCE_EVALUATE_STYLE);
    EXPECT_EQ(added.flags(), 1);
    EXPECT_EQ(added.size(), 3u);
    ASSERT_TRUE(added.has_resource());
    EXPECT_NE(added.resource().resource_key(), key_before);
    EXPECT_EQ(added.resource().resourec_count(), 3);
    // Adding it again finds it.
    EXPECT_EQ(parsed<rs::resource_add>(call(WYM_CMD_RESOURCE_ADD, add)).resource_id(), "900150983CD24FB0");
    // The two resources held from the start and the new one; adding the same bytes twice does not
    // make a second entry.
    EXPECT_EQ(tasks_.resources().size(), 3u);

    rq::resource_search styles;
    styles.set_resource_type(WYM_RESOURCE_EVALUATE_STYLE);
    rs::resource_search found = parsed<rs::resource_search>(call(WYM_CMD_RESOURCE_SEARCH, styles));
    ASSERT_EQ(found.items_size(), 1);
    EXPECT_EQ(found.items(0).resource_id(), "900150983CD24FB0");
    EXPECT_EQ(found.items(0).size(), 3u);

    rq::resource_get get;
    get.set_resource_id("900150983CD24FB0");
    // Type 0 finds the id whatever its type. A type that is given must match, so asking for
    // WYM_RESOURCE_AD below fails although the id is held.
    for (std::int32_t type : {0, WYM_RESOURCE_EVALUATE_STYLE}) {
        get.set_type(type);
        rs::resource_get got = parsed<rs::resource_get>(call(WYM_CMD_RESOURCE_GET, get));
        EXPECT_EQ(got.data(), "abc");
        EXPECT_EQ(got.type(), WYM_RESOURCE_EVALUATE_STYLE);
    }
    get.set_type(WYM_RESOURCE_AD);
    EXPECT_EQ(call(WYM_CMD_RESOURCE_GET, get).flags, emterm::kStatusNoResource);

    rq::resource_del del;
    del.set_resource_id("900150983CD24FB0");
    EXPECT_EQ(call(WYM_CMD_RESOURCE_DEL, del).flags, 0u);
    // The first call removed it, so the same request now names a resource that is not held.
    EXPECT_EQ(call(WYM_CMD_RESOURCE_DEL, del).flags, emterm::kStatusNoResource);
    get.set_type(0);
    EXPECT_EQ(call(WYM_CMD_RESOURCE_GET, get).flags, emterm::kStatusNoResource);
    rs::resource_search after = parsed<rs::resource_search>(call(WYM_CMD_RESOURCE_SEARCH, all));
    EXPECT_EQ(after.items_size(), 2);
    EXPECT_EQ(after.resource().resource_key(), key_before);
}

TEST_F(TasksTest, ResourceAddRefusesWhatItCannotKeep)
{
    struct Case {
        std::int32_t type;
        std::size_t size;
        std::uint32_t status;
    };
    // Types 1 to 10 are valid, so 0 and 11 fail just outside the range. Empty data is refused, and
    // 0x1F0000 bytes (2031616) still fit while one more does not.
    for (const Case& c : {Case{0, 10, emterm::kStatusBadRequest}, Case{11, 10, emterm::kStatusBadRequest},
                          Case{1, 0, emterm::kStatusBadRequest}, Case{1, 0x1F0001, emterm::kStatusStoreFull},
                          Case{10, 0x1F0000, emterm::kStatusOk}}) {
        rq::resource_add add;
        add.set_resource_type(c.type);
        add.set_data(std::string(c.size, 'r'));
        EXPECT_EQ(call(WYM_CMD_RESOURCE_ADD, add).flags, c.status) << c.type << " " << c.size;
    }
}

// ---- the tray's commands

TEST_F(TasksTest, TrayRegistersAndAdministers)
{
    rq::act_register reg;
    reg.set_name(WYM_REGISTER_NAME);
    reg.set_pid(1234);
    reg.set_group_id(WYM_REGISTER_GROUP_ID);
    reg.set_range(WYM_REGISTER_RANGE);
    rs::act_register first = parsed<rs::act_register>(call(WYM_CMD_ACT_REGISTER, reg));
    EXPECT_EQ(first.sid(), 1u);
    EXPECT_EQ(first.serial_number(), "VT0001");
    EXPECT_GT(first.hb_interval(), 0u);
    EXPECT_NEAR((double)first.machine_date(), (double)std::time(nullptr), 5);
    // Registering again gives a new id instead of repeating the first one.
    EXPECT_EQ(parsed<rs::act_register>(call(WYM_CMD_ACT_REGISTER, reg)).sid(), 2u);

    rq::switch_connection sw;
    sw.set_type(1);
    EXPECT_EQ(parsed<rs::switch_connection>(call(WYM_CMD_SWITCH_CONNECTION, sw)).type(), 1);
    EXPECT_EQ(call(WYM_CMD_RESTART_PERIPHERAL_DEVICES, rq::restart_peripheral_devices()).flags, 0u);

    rs::screen_capture shot = parsed<rs::screen_capture>(call(WYM_CMD_SCREEN_CAPTURE, rq::screen_capture()));
    QImage screen;
    ASSERT_TRUE(screen.loadFromData(reinterpret_cast<const uchar*>(shot.data().data()), (int)shot.data().size()));
    EXPECT_EQ(screen.size(), QSize(1280, 800));

    // Setting the clock moves every date the terminal gives.
    rq::system_datetime set;
    // Type 1 sets the clock, type 0 below just reads it; both answer with the terminal's time.
    set.set_type(1);
    set.set_datetime(1000000000);
    // The clock runs on from the new value, so the answers may be a few seconds past it.
    EXPECT_NEAR((double)parsed<rs::system_datetime>(call(WYM_CMD_SYSTEM_DATETIME, set)).datetime(), 1e9, 5);
    rq::system_datetime read;
    read.set_type(0);
    EXPECT_NEAR((double)parsed<rs::system_datetime>(call(WYM_CMD_SYSTEM_DATETIME, read)).datetime(), 1e9, 5);
    EXPECT_NEAR((double)parsed<rs::status>(call(WYM_CMD_STATUS, rq::status())).machine_date(), 1e9, 5);
}

TEST_F(TasksTest, TrayCancelsTheRunningTask)
{
    tasks_.script(WYM_CMD_SIGN, delayed(10s));
    std::uint64_t sign = send(WYM_CMD_SIGN, sign_of(), 42);  // another host's request
    rq::request_cancel cancel;
    cancel.set_req_id(sign);
    cancel.set_act_code(WYM_CMD_SIGN);
    // The requester's sid, when given, must be the task's too.
    cancel.set_svr_id(1);
    EXPECT_EQ(call(WYM_CMD_TASK_CANCEL, cancel).flags, emterm::kStatusNoTask);
    cancel.set_act_code(WYM_CMD_EVALUATE);
    cancel.set_svr_id(42);
    EXPECT_EQ(call(WYM_CMD_TASK_CANCEL, cancel).flags, emterm::kStatusNoTask);
    cancel.set_act_code(WYM_CMD_SIGN);
    EXPECT_EQ(call(WYM_CMD_TASK_CANCEL, cancel).flags, 0u);
    Frame ended = answer(sign);
    EXPECT_EQ(ended.flags, emterm::kStatusCancelled);
    EXPECT_EQ(ended.sid, 42u);
    EXPECT_EQ(call(WYM_CMD_TASK_CANCEL, cancel).flags, emterm::kStatusNoTask);

    // Without a sid any requester's task of that id and command.
    std::uint64_t other = send(WYM_CMD_SIGN, sign_of(), 7);
    cancel.set_req_id(other);
    cancel.clear_svr_id();
    EXPECT_EQ(call(WYM_CMD_TASK_CANCEL, cancel).flags, 0u);
    EXPECT_EQ(answer(other).flags, emterm::kStatusCancelled);
}

// ---- task notices

rq::act_register registration(bool task_notices)
{
    rq::act_register reg;
    reg.set_name(WYM_REGISTER_NAME);
    reg.set_pid(1234);
    reg.set_group_id(WYM_REGISTER_GROUP_ID);
    reg.set_range(WYM_REGISTER_RANGE);
    reg.add_broadcast(WYM_CMD_BROADCAST_1002);
    reg.add_broadcast(WYM_CMD_BROADCAST_1001);
    if (task_notices)
        reg.add_broadcast(WYM_CMD_TASK_NOTIFY);
    return reg;
}

class TaskNotices : public TasksTest {
protected:
    std::vector<Frame> notices()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<Frame> found;
        for (const Frame& f : out_)
            if (f.svr_code == WYM_CMD_TASK_NOTIFY)
                found.push_back(f);
        return found;
    }
    std::vector<Frame> everything()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return out_;
    }
};

TEST_F(TaskNotices, OnlyAfterARegistrationThatSubscribes)
{
    call(WYM_CMD_EVALUATE, evaluate_of(3));
    call(WYM_CMD_ACT_REGISTER, registration(false));
    call(WYM_CMD_EVALUATE, evaluate_of(3));
    ASSERT_TRUE(tasks_.wait_idle());
    EXPECT_TRUE(notices().empty());

    call(WYM_CMD_ACT_REGISTER, registration(true));
    call(WYM_CMD_EVALUATE, evaluate_of(3));
    ASSERT_TRUE(tasks_.wait_idle());
    EXPECT_EQ(notices().size(), 2u);
    // A later registration without them ends them.
    call(WYM_CMD_ACT_REGISTER, registration(false));
    call(WYM_CMD_EVALUATE, evaluate_of(3));
    ASSERT_TRUE(tasks_.wait_idle());
    EXPECT_EQ(notices().size(), 2u);
}

TEST_F(TaskNotices, TellTheStartAndTheEndOfEachTask)
{
    call(WYM_CMD_ACT_REGISTER, registration(true));
    rq::messager message;
    message.set_flags(0);
    message.set_type(2);
    rq::input input;
    input.set_flags(0);
    input.set_type(3);
    struct Case {
        std::uint32_t cmd;
        Bytes body;
        const char* name;
        std::int32_t flags;
    } cases[] = {
        {WYM_CMD_SIGN, bytes_of(sign_of()), "Sign", 1},
        {WYM_CMD_EVALUATE, bytes_of(evaluate_of(2)), "Evaluate", 0},
        {WYM_CMD_MESSAGER, bytes_of(message), "Message", 0},
        {WYM_CMD_INPUT, bytes_of(input), "Input", 0},
    };
    std::set<std::string> ids;
    for (const Case& c : cases) {
        std::size_t before = everything().size();
        std::uint64_t id = next_id_++;
        send_raw(emterm::make_frame(WYM_TYPE_REQ, c.cmd, 25, id, c.body, 9));
        answer(id);
        ASSERT_TRUE(tasks_.wait_idle());
        std::vector<Frame> all = everything();
        all.erase(all.begin(), all.begin() + (long)before);
        // Start notice, the task's own frames, its answer, end notice.
        ASSERT_GE(all.size(), 3u) << c.name;
        const Frame& start = all.front();
        const Frame& end = all.back();
        EXPECT_EQ(all[all.size() - 2].type, WYM_TYPE_RSP) << c.name;
        for (const Frame* f : {&start, &end}) {
            EXPECT_EQ(f->type, WYM_TYPE_P2P) << c.name;
            EXPECT_EQ(f->svr_code, WYM_CMD_TASK_NOTIFY) << c.name;
            EXPECT_EQ(f->flags, 0u);
            EXPECT_EQ(f->req_id, 0u);
            EXPECT_EQ(f->sid, 0u);
        }
        rs::task_notify began = parsed<rs::task_notify>(start);
        rs::task_notify ended = parsed<rs::task_notify>(end);
        EXPECT_EQ(began.type(), 1) << c.name;
        EXPECT_EQ(ended.type(), 0) << c.name;
        for (const rs::task_notify* n : {&began, &ended}) {
            EXPECT_EQ(n->task_name(), c.name);
            EXPECT_FALSE(n->has_task_namme_local());
            EXPECT_EQ((std::uint32_t)n->task_code(), c.cmd);
            EXPECT_EQ((std::uint64_t)n->request_id(), id);
            EXPECT_EQ(n->flags(), c.flags);
            EXPECT_EQ(n->timeout(), 25);
            EXPECT_EQ(n->svr_id(), 9);
        }
        EXPECT_EQ(began.notfiy_id(), ended.notfiy_id());
        EXPECT_TRUE(ids.insert(began.notfiy_id()).second) << "a notice id of its own per task";
    }
    // Neither the tray's commands nor the others are tasks told of.
    std::size_t told = notices().size();
    call(WYM_CMD_STATUS, rq::status());
    call(WYM_CMD_SCREEN_CAPTURE, rq::screen_capture());
    // Nor a task the terminal refuses.
    call(WYM_CMD_SIGN, rq::status());
    send_raw(emterm::make_frame(WYM_TYPE_REQ, WYM_CMD_SIGN, 20, 500, {0x0A, 0x7F}));
    answer(500);
    ASSERT_TRUE(tasks_.wait_idle());
    EXPECT_EQ(notices().size(), told);
}

TEST_F(TaskNotices, EndIsToldOnACancelAndNamesComeFromTheProfile)
{
    tasks_.update([](emterm::Profile& p) {
        p.shown_tasks[WYM_CMD_SIGN] = {"Sign", "Unterschrift", 1};
        p.notice_type = WYM_TYPE_S2B;
    });
    call(WYM_CMD_ACT_REGISTER, registration(true));
    tasks_.script(WYM_CMD_SIGN, delayed(10s));
    std::uint64_t sign = send(WYM_CMD_SIGN, sign_of(), 5);
    ASSERT_TRUE(wait_sent(sign, emterm::Profile().signature.size()));
    std::vector<Frame> told = notices();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].type, WYM_TYPE_S2B);
    rs::task_notify began = parsed<rs::task_notify>(told[0]);
    EXPECT_EQ(began.task_namme_local(), "Unterschrift");

    rq::request_cancel cancel;
    cancel.set_req_id((std::uint64_t)began.request_id());
    cancel.set_act_code((std::uint32_t)began.task_code());
    cancel.set_svr_id((std::uint64_t)began.svr_id());
    EXPECT_EQ(call(WYM_CMD_TASK_CANCEL, cancel).flags, 0u);
    EXPECT_EQ(answer(sign).flags, emterm::kStatusCancelled);
    ASSERT_TRUE(tasks_.wait_idle());
    told = notices();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(parsed<rs::task_notify>(told[1]).type(), 0);
    // The host's own cancel ends the next one the same way.
    std::uint64_t again = send(WYM_CMD_SIGN, sign_of());
    cancel.set_req_id(again);
    send(WYM_CMD_REQUEST_CANCEL, cancel);
    EXPECT_EQ(answer(again).flags, emterm::kStatusCancelled);
    ASSERT_TRUE(tasks_.wait_idle());
    told = notices();
    ASSERT_EQ(told.size(), 4u);
    EXPECT_EQ(parsed<rs::task_notify>(told[3]).type(), 0);
    EXPECT_EQ((std::uint64_t)parsed<rs::task_notify>(told[3]).request_id(), again);
}

// ---- clock

TEST_F(TasksTest, ClockOffsetIsSetAndRead)
{
    EXPECT_EQ(tasks_.clock_offset(), 0);
    struct Case {
        std::int64_t offset;
    } cases[] = {{-30}, {-1000}, {1000}, {(std::int64_t)1 << 33}};
    for (const Case& c : cases) {
        tasks_.set_clock_offset(c.offset);
        EXPECT_EQ(tasks_.clock_offset(), c.offset);
        double want = (double)std::time(nullptr) + (double)c.offset;
        rs::act_register reg = parsed<rs::act_register>(call(WYM_CMD_ACT_REGISTER, registration(true)));
        EXPECT_NEAR((double)reg.machine_date(), want, 5) << c.offset;
        EXPECT_NEAR((double)parsed<rs::status>(call(WYM_CMD_STATUS, rq::status())).machine_date(), want, 5);
    }
    // Setting the terminal's clock sets the offset.
    rq::system_datetime set;
    set.set_type(2);
    set.set_datetime((std::int64_t)std::time(nullptr) - 50);
    call(WYM_CMD_SYSTEM_DATETIME, set);
    EXPECT_NEAR((double)tasks_.clock_offset(), -50, 5);
}

TEST_F(TasksTest, ScriptedBodyTakesThePlaceOfTheAnswer)
{
    emterm::Script odd;
    rs::screen_capture not_an_image;
    not_an_image.set_flags(0);
    not_an_image.set_data("no picture");
    odd.own_body = true;
    odd.body = bytes_of(not_an_image);
    odd.times = 1;
    tasks_.script(WYM_CMD_SCREEN_CAPTURE, odd);
    emterm::Script empty;
    empty.own_body = true;
    empty.times = 1;
    tasks_.script(WYM_CMD_SCREEN_CAPTURE, empty);

    Frame first = call(WYM_CMD_SCREEN_CAPTURE, rq::screen_capture());
    EXPECT_EQ(first.flags, 0u);
    EXPECT_EQ(first.body, bytes_of(not_an_image));
    EXPECT_TRUE(call(WYM_CMD_SCREEN_CAPTURE, rq::screen_capture()).body.empty());
    // A status still wins over the body.
    odd.status = 9;
    tasks_.script(WYM_CMD_SCREEN_CAPTURE, odd);
    Frame failed = call(WYM_CMD_SCREEN_CAPTURE, rq::screen_capture());
    EXPECT_EQ(failed.flags, 9u);
    EXPECT_TRUE(failed.body.empty());
}

// ---- frames the terminal does not take

TEST_F(TasksTest, WhatIsNotARequestIsOnlyRead)
{
    std::uint64_t unknown = send(0x02F19999, rq::status());
    EXPECT_EQ(answer(unknown).flags, emterm::kStatusUnknownCommand);
    // In protobuf's encoding these two bytes open a field of 127 bytes, none of which follow, so
    // the body cannot be decoded.
    send_raw(emterm::make_frame(WYM_TYPE_REQ, WYM_CMD_INFORMATION, 30, 77, {0x0A, 0x7F}));
    EXPECT_EQ(answer(77).flags, emterm::kStatusBadRequest);

    // Taken after both answers above have arrived, so they cannot be mistaken for replies to the
    // frames below.
    std::size_t before = sent_count();
    send_raw(emterm::make_frame(WYM_TYPE_RSP, WYM_CMD_STATUS, 0, 78, {}));
    send_raw(emterm::make_frame(WYM_TYPE_STREAM, WYM_CMD_SIGN, 0, 79, {}));
    // One byte short of the 38-byte header.
    Bytes short_header(37, 0);
    send_raw(short_header);
    Bytes bad_length = emterm::make_frame(WYM_TYPE_REQ, WYM_CMD_STATUS, 0, 80, {1, 2});
    // The header still announces 2 bytes of body while only 1 is there.
    bad_length.pop_back();
    send_raw(bad_length);
    // Gives a wrong reply the chance to go out before the count is compared.
    ASSERT_TRUE(tasks_.wait_idle());
    EXPECT_EQ(sent_count(), before);
    // The frames whose header decodes are on record, in order.
    std::vector<Frame> read = tasks_.received();
    // The two requests, the answer and the stream frame; the short header and the wrong length
    // leave no record.
    ASSERT_EQ(read.size(), 4u);
    EXPECT_EQ(read[2].req_id, 78u);
    EXPECT_EQ(read[3].type, WYM_TYPE_STREAM);
}

TEST_F(TasksTest, ALongServiceKeepsOnlyTheLatestFrames)
{
    // Frames of the answer type are recorded but not replied to, so the loop fills the record
    // without producing 5000 answers.
    for (std::uint64_t id = 1; id <= 5000; ++id)
        send_raw(emterm::make_frame(WYM_TYPE_RSP, WYM_CMD_STATUS, 0, id, {}));
    std::vector<Frame> read = tasks_.received();
    ASSERT_EQ(read.size(), 4096u);
    // The oldest are dropped first: 5000 - 4096 + 1 = 905 is the first id still there.
    EXPECT_EQ(read.front().req_id, 5000u - 4096u + 1u);
    EXPECT_EQ(read.back().req_id, 5000u);
}

// ---- scripts

TEST_F(TasksTest, ScriptedStatusMalformedBodyAndTimes)
{
    emterm::Script failing;
    failing.status = 0x55;
    failing.times = 1;
    emterm::Script broken;
    broken.malformed = true;
    broken.times = 1;
    // Both scripts are for one command and apply once each, so they are used up in the order they
    // were added: the first request gets the status, the second the broken body.
    tasks_.script(WYM_CMD_INFORMATION, failing);
    tasks_.script(WYM_CMD_INFORMATION, broken);

    Frame first = call(WYM_CMD_INFORMATION, rq::information());
    EXPECT_EQ(first.flags, 0x55u);
    EXPECT_TRUE(first.body.empty());
    Frame second = call(WYM_CMD_INFORMATION, rq::information());
    // The status still says success; the fault shows only when the body is parsed.
    EXPECT_EQ(second.flags, 0u);
    rs::information out;
    EXPECT_FALSE(out.ParseFromArray(second.body.data(), (int)second.body.size()));
    // Both used up: back to the real answer.
    Frame third = call(WYM_CMD_INFORMATION, rq::information());
    EXPECT_TRUE(out.ParseFromArray(third.body.data(), (int)third.body.size()));
}

TEST_F(TasksTest, ScriptedStreamFramesGoBeforeTheAnswer)
{
    emterm::Script extra;
    // Script bodies are sent as they are, whether or not they decode; an empty one still makes a
    // frame.
    extra.stream = {{1, 2, 3}, {}};
    tasks_.script(WYM_CMD_INPUT, extra);
    rq::input in;
    in.set_flags(0);
    in.set_type(3);
    std::uint64_t id = send(WYM_CMD_INPUT, in);
    // Waiting for the answer is enough to have the stream frames as well, because they are sent
    // before it.
    answer(id);
    std::vector<Frame> frames = sent_for(id);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].type, WYM_TYPE_STREAM);
    EXPECT_EQ(frames[0].body, (Bytes{1, 2, 3}));
    EXPECT_EQ(frames[1].type, WYM_TYPE_STREAM);
    EXPECT_TRUE(frames[1].body.empty());
    EXPECT_EQ(frames[2].type, WYM_TYPE_RSP);
}

TEST_F(TasksTest, ScriptedDelayLetsLaterAnswersPass)
{
    tasks_.script(WYM_CMD_INFORMATION, delayed(300ms));
    // Read before the request goes in, so the time measured cannot come out shorter than the
    // delay.
    Clock::time_point start = Clock::now();
    // From here on this variable hides the helper function of the same name.
    std::uint64_t delayed = send(WYM_CMD_INFORMATION, rq::information());
    std::uint64_t prompt = send(WYM_CMD_STATUS, rq::status());
    Clock::time_point t_delayed;
    Clock::time_point t_prompt;
    answer(delayed, &t_delayed);
    answer(prompt, &t_prompt);
    // Answers go out in the order they fall due, not in the order of their requests.
    EXPECT_LT(t_prompt, t_delayed);
    EXPECT_GE(t_delayed - start, 300ms);
}

TEST_F(TasksTest, ScriptedSilenceNeverAnswers)
{
    emterm::Script mute;
    mute.answer = false;
    tasks_.script(WYM_CMD_MESSAGER, mute);
    rq::messager in;
    in.set_flags(0);
    in.set_type(2);
    std::uint64_t id = send(WYM_CMD_MESSAGER, in);
    // Not even a cancel gets it an answer.
    rq::request_cancel cancel;
    cancel.set_req_id(id);
    cancel.set_act_code(WYM_CMD_MESSAGER);
    // Not waited for, since this command gets no answer of its own.
    send(WYM_CMD_REQUEST_CANCEL, cancel);
    std::uint64_t later = send(WYM_CMD_STATUS, rq::status());
    // The status request went in after the cancel, so once it is answered the cancel has been
    // handled too.
    answer(later);
    ASSERT_TRUE(tasks_.wait_idle());
    EXPECT_TRUE(sent_for(id).empty());
}

TEST_F(TasksTest, ScriptedRemovalInTheMiddleOfASignature)
{
    // A second task with its answer still 10 seconds away, to show that a removal also drops what
    // belongs to other requests.
    tasks_.script(WYM_CMD_EVALUATE, delayed(10s));
    emterm::Script leave;
    leave.remove_after = 3;
    tasks_.script(WYM_CMD_SIGN, leave);

    std::uint64_t pending = send(WYM_CMD_EVALUATE, evaluate_of(1));
    std::uint64_t sign = send(WYM_CMD_SIGN, sign_of());
    ASSERT_TRUE(wait_removals(1));
    // Idle long before the evaluation was due, because the removal threw its answer away.
    ASSERT_TRUE(tasks_.wait_idle());
    // Three pen events, no answer, and nothing of the other task either.
    std::vector<Frame> frames = sent_for(sign);
    ASSERT_EQ(frames.size(), 3u);
    for (const Frame& f : frames)
        EXPECT_EQ(f.type, WYM_TYPE_STREAM);
    EXPECT_TRUE(sent_for(pending).empty());
    EXPECT_EQ(removals(), 1);
}

TEST_F(TasksTest, ScriptedRemovalInsteadOfAnAnswer)
{
    emterm::Script leave;
    leave.remove_after = 100;  // after the whole stream (none here)
    // Applies once, so the status request after the removal is handled normally.
    leave.times = 1;
    tasks_.script(WYM_CMD_STATUS, leave);
    std::uint64_t gone = send(WYM_CMD_STATUS, rq::status());
    ASSERT_TRUE(wait_removals(1));
    ASSERT_TRUE(tasks_.wait_idle());
    EXPECT_TRUE(sent_for(gone).empty());
    // Back again, the terminal answers as before.
    EXPECT_EQ(call(WYM_CMD_STATUS, rq::status()).flags, 0u);
}

// ---- cancels from the host

TEST_F(TasksTest, HostCancelEndsARunningTaskAtOnce)
{
    tasks_.script(WYM_CMD_SIGN, delayed(10s));
    std::uint64_t id = send(WYM_CMD_SIGN, sign_of());
    // Once the pen events are out, only the delayed answer is left for the cancel to drop, which
    // makes the final count of frames exact.
    ASSERT_TRUE(wait_sent(id, emterm::Profile().signature.size()));  // the answer waits
    Clock::time_point start = Clock::now();
    rq::request_cancel cancel;
    cancel.set_req_id(id);
    cancel.set_act_code(WYM_CMD_SIGN);
    std::uint64_t cancel_id = send(WYM_CMD_REQUEST_CANCEL, cancel);
    Clock::time_point when;
    Frame ended = answer(id, &when);
    EXPECT_EQ(ended.flags, emterm::kStatusCancelled);
    EXPECT_TRUE(ended.body.empty());
    // Well under the scripted 10 seconds, so the answer came from the cancel and not from the
    // delay running out.
    EXPECT_LT(when - start, 5s);
    ASSERT_TRUE(tasks_.wait_idle());
    // One answer for the task, none for the cancel; a second cancel does nothing.
    send(WYM_CMD_REQUEST_CANCEL, cancel);
    ASSERT_TRUE(tasks_.wait_idle());
    // The pen events and a single answer: the second cancel found no task and added nothing.
    EXPECT_EQ(sent_for(id).size(), emterm::Profile().signature.size() + 1);
    EXPECT_TRUE(sent_for(cancel_id).empty());
}

TEST_F(TasksTest, AStubbornTaskGoesOnAfterACancel)
{
    // The 200 ms keep the task unfinished when the cancel arrives; without a delay it might
    // already have been answered.
    emterm::Script stubborn = delayed(200ms);
    stubborn.cancellable = false;
    tasks_.script(WYM_CMD_SIGN, stubborn);
    std::uint64_t id = send(WYM_CMD_SIGN, sign_of());
    rq::request_cancel cancel;
    cancel.set_req_id(id);
    cancel.set_act_code(WYM_CMD_SIGN);
    send(WYM_CMD_REQUEST_CANCEL, cancel);
    // The normal status, not kStatusCancelled, and below it the full number of pen events: the
    // cancel changed nothing.
    EXPECT_EQ(answer(id).flags, 0u);
    EXPECT_EQ(sent_for(id).size(), emterm::Profile().signature.size() + 1);
}

}  // namespace
