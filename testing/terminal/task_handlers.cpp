// The terminal's commands: what each request does to the terminal and what
// it answers. Called under the task layer's mutex.
#include "tasks_internal.h"

#include "wym.request.pb.h"
#include "wym.response.pb.h"
#include "wym_codes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace emterm {

namespace {

using State = Tasks::State;
namespace rq = wym::request;
namespace rs = wym::response;

// Required fields are checked here, so that the library logs nothing of its own.
template <class M>
bool parse(M& m, const Request& req)
{
    return m.ParsePartialFromArray(req.body, (int)req.body_len) && m.IsInitialized();
}

// The body stays empty and the reply flag keeps its default, so the host still gets a frame, with
// the status in its header.
Answer status_only(std::uint32_t status)
{
    Answer a;
    a.status = status;
    return a;
}

Answer bad_request(const Request& req)
{
    std::fprintf(stderr, "emulated terminal: command 0x%08X: request does not decode\n", (unsigned)req.svr_code);
    return status_only(kStatusBadRequest);
}

template <class M>
Bytes serialise(const M& m)
{
    Bytes out(m.ByteSizeLong());
    m.SerializeToArray(out.data(), (int)out.size());
    return out;
}

template <class M>
Answer reply(const M& m)
{
    Answer a;
    a.body = serialise(m);
    return a;
}

// Describes what the store holds without the contents: just the size of each is told. The host
// fetches the data itself through on_resource_get.
void list_resources(const ResourceStore& store, rs::device_resource* out)
{
    out->set_resource_key(store.key());
    out->set_last_update_date(store.last_update());
    out->set_resourec_count((std::int32_t)store.entries().size());
    for (const Resource& r : store.entries()) {
        rs::resource_item* item = out->add_items();
        item->set_resource_id(r.id);
        item->set_type(r.type);
        item->set_flags(r.flags);
        item->set_size((std::uint32_t)r.data.size());
    }
}

// The resource list goes with an answer when the host's key is not the
// current one.
template <class Req, class Rsp>
void attach_resources(const State& st, const Req& req, Rsp& rsp)
{
    // A request without a key counts as out of date and gets the list. Handlers call this after
    // their own additions to the store, so the key compared is the one that holds after the
    // request.
    if (!req.has_resource_key() || req.resource_key() != st.store.key())
        list_resources(st.store, rsp.mutable_resource());
}

// A byte field after its kind: 0 the id of a resource held under `type`,
// 1 content that the terminal keeps as a resource of `type`, 2 content.
std::uint32_t take_field(State& st, bool has_kind, std::int32_t kind, bool has_data,
                         const std::string& data, std::int32_t type)
{
    if (!has_data)
        return kStatusOk;
    // A field sent without a kind is treated as kind 2: it is accepted and nothing is kept. For
    // kind 0 the data is the text of a resource id, not content.
    switch (has_kind ? kind : 2) {
    case 0:
        if (st.store.find(data, type))
            return kStatusOk;
        std::fprintf(stderr, "emulated terminal: resource %s of type %d not held\n", data.c_str(), (int)type);
        return kStatusNoResource;
    case 1:
        st.store.add(type, 0, reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        return kStatusOk;
    case 2:
        return kStatusOk;
    default:
        std::fprintf(stderr, "emulated terminal: byte field of kind %d\n", (int)kind);
        return kStatusBadRequest;
    }
}

// The data and background fields that the message and input tasks share.
template <class M>
std::uint32_t take_data_and_background(State& st, const M& in, std::int32_t data_type,
                                       std::int32_t background_type)
{
    // The background is looked at only when the data field was accepted, so the first failure is
    // the one the host hears of. Both tests rely on kStatusOk being zero.
    std::uint32_t status = take_field(st, in.has_data_type(), in.data_type(), in.has_data(), in.data(), data_type);
    if (!status)
        status = take_field(st, in.has_background_type(), in.background_type(), in.has_background(),
                            in.background(), background_type);
    return status;
}

// The task running on the terminal, as its state shows it: the latest one
// not yet answered.
const std::pair<const TaskKey, Running>* current_task(const State& st)
{
    // The map is sorted by device id and request id, which says nothing of age, so the sequence
    // numbers are compared. The pointer leads into st.running: use it under the mutex and before
    // anything erases the task.
    const std::pair<const TaskKey, Running>* found = nullptr;
    for (const auto& task : st.running) {
        if (!found || task.second.seq > found->second.seq)
            found = &task;
    }
    return found;
}

// Everything but the clock and the resource list is read from the profile at the time of the
// request, so a change made through Tasks::update shows in the next answer.
Answer on_information(State& st, const Request& req)
{
    rq::information in;
    if (!parse(in, req))
        return bad_request(req);
    const Profile& p = st.profile;
    rs::information out;
    out.set_flags(0);
    out.set_serial_number(p.serial_number);
    out.set_firmware_version(p.firmware_version);
    out.set_produce_model(p.produce_model);
    out.set_produce_time(p.produce_time);
    out.set_screen_width(p.screen_width);
    out.set_screen_height(p.screen_height);
    out.set_screen_dpi(p.screen_dpi);
    out.set_communication_type(p.communication_type);
    out.set_machine_date(st.now_seconds());
    for (const std::string& language : p.languages)
        out.add_language(language);
    out.set_produce_model1(p.produce_model1);
    out.set_tavro_id(p.tavro_id);
    out.set_firmware_date(p.firmware_date);
    out.set_produce_model_name(p.produce_model_name);
    // The host shows the list it gets here, so it always comes.
    list_resources(st.store, out.mutable_resource());
    return reply(out);
}

Answer on_status(State& st, const Request& req)
{
    rq::status in;
    if (!parse(in, req))
        return bad_request(req);
    rs::status out;
    // This request never reports itself: Tasks::receive enters a task in st.running after its
    // command has returned.
    const auto* task = current_task(st);
    out.set_flags(task ? 1 : 0);
    if (task) {
        out.set_req_id((std::uint32_t)task->first.second);
        out.set_req_code(task->second.svr_code);
    }
    // Session id 0 means that nobody is logged in. The user fields are then absent from the
    // answer, not sent empty.
    if (st.session.id) {
        out.set_session_id(st.session.id);
        out.set_user_name(st.session.user_name);
        out.set_user_code(st.session.user_code);
        if (!st.session.head_photo.empty())
            out.set_user_head_phot(st.session.head_photo.data(), st.session.head_photo.size());
    }
    out.set_machine_date(st.now_seconds());
    attach_resources(st, in, out);
    return reply(out);
}

// The name and the code must be present and also not empty. The fields are checked before the
// session is touched, so a refused login leaves the earlier user logged in, while an accepted one
// replaces that user without a logout.
Answer on_login(State& st, const Request& req)
{
    rq::login in;
    if (!parse(in, req) || in.user_name().empty() || in.user_code().empty())
        return bad_request(req);
    std::uint32_t status = take_field(st, in.has_style_type(), in.style_type(), in.has_style_data(),
                                      in.style_data(), WYM_RESOURCE_USER_AD);
    if (!status)
        status = take_field(st, in.has_user_head_photo_type(), in.user_head_photo_type(),
                            in.has_user_head_photo(), in.user_head_photo(), WYM_RESOURCE_USER_HEAD);
    if (status)
        return status_only(status);
    // Counting up first makes the first id 1, which keeps 0 free for nobody logged in.
    st.session.id = ++st.sessions;
    st.session.user_name = in.user_name();
    st.session.user_code = in.user_code();
    st.session.head_photo.assign(in.user_head_photo().begin(), in.user_head_photo().end());
    rs::login out;
    out.set_flags(0);
    out.set_session_id(st.session.id);
    attach_resources(st, in, out);
    return reply(out);
}

Answer on_logout(State& st, const Request& req)
{
    rq::logout in;
    if (!parse(in, req))
        return bad_request(req);
    // The login counter lies outside the session and is not reset, so the next login gets a new
    // id. A logout with nobody logged in also succeeds.
    st.session = Session();
    return status_only(kStatusOk);
}

// The rating and comment stand ready in the profile, so the answer is formed at once. Any wait for
// the customer comes from the delay of a script in Tasks::receive.
Answer on_evaluate(State& st, const Request& req)
{
    rq::evaluate in;
    if (!parse(in, req))
        return bad_request(req);
    if (std::uint32_t status = take_field(st, in.has_style_type(), in.style_type(), in.has_style_data(),
                                          in.style_data(), WYM_RESOURCE_EVALUATE_STYLE))
        return status_only(status);
    rs::evaluate out;
    out.set_val(st.profile.rating);
    out.set_data(st.profile.comment);
    attach_resources(st, in, out);
    return reply(out);
}

// The answer is a bare status, so no resource list goes with it, even when the host's key is out
// of date.
Answer on_messager(State& st, const Request& req)
{
    rq::messager in;
    if (!parse(in, req))
        return bad_request(req);
    return status_only(
        take_data_and_background(st, in, WYM_RESOURCE_MESSAGE_READER, WYM_RESOURCE_MESSAGE_BACKGROUND));
}

Answer on_input(State& st, const Request& req)
{
    rq::input in;
    if (!parse(in, req))
        return bad_request(req);
    if (std::uint32_t status =
            take_data_and_background(st, in, WYM_RESOURCE_INPUT_DATA, WYM_RESOURCE_INPUT_BACKGROUND))
        return status_only(status);
    const std::string& typed = st.profile.typed;
    // What was typed, also as a number when it is one.
    char* end = nullptr;
    // For "12" the whole text is read and the value is 12. For "12a" the end pointer stops at the
    // "a", and for "-5" the value is negative, so both give 0. Empty text skips the call and
    // leaves the pointer null, which the next line tests before it looks through it. The text
    // itself is sent in each case.
    long value = typed.empty() ? 0 : std::strtol(typed.c_str(), &end, 10);
    bool number = end && *end == '\0' && value >= 0 && value <= INT32_MAX;
    rs::input out;
    out.set_val(number ? (std::int32_t)value : 0);
    out.set_data(typed);
    attach_resources(st, in, out);
    return reply(out);
}

// The pen events are used twice: each becomes a stream body, and all of them together are drawn
// into the picture of the final answer, so the two agree. Nothing is sent from here;
// Tasks::receive spaces the stream bodies by the pen interval and puts the answer behind them.
Answer on_sign(State& st, const Request& req)
{
    rq::sign in;
    if (!parse(in, req))
        return bad_request(req);
    std::uint32_t status = take_field(st, in.has_read_file_type(), in.read_file_type(),
                                      in.has_read_file_data(), in.read_file_data(), WYM_RESOURCE_SIGN_READER);
    if (!status)
        status = take_field(st, in.has_background_type(), in.background_type(), in.has_background(),
                            in.background(), WYM_RESOURCE_SIGN_BACKGROUND);
    if (status)
        return status_only(status);

    // The customer writes with the pen width the host asks for.
    std::vector<PenEvent> events = st.profile.signature;
    // With no pen size, or with 0, the widths of the profile's signature stand. The events are a
    // copy, so the width asked for here does not carry over to the next request.
    if (in.pen_size() > 0) {
        for (PenEvent& e : events) {
            // The range test relies on the codes for down, move and up lying together. Area,
            // delete and clear events keep their own value.
            if (e.code >= kPenDown && e.code <= kPenUp)
                e.pen = (float)in.pen_size();
        }
    }
    Answer a;
    std::uint32_t point = 0;
    for (const PenEvent& e : events) {
        rs::sign_evnet ev;
        ev.set_req_id((std::uint32_t)req.key.second);
        // The number runs on over all events of the signature, not per stroke. With the default
        // signature the area event is 1 and the first pen down is 2.
        ev.set_id(++point);
        ev.set_parent_id(e.stroke);
        // The column takes the upper 16 bits and the row the lower: the point 60, 220 becomes
        // 0x003C00DC.
        ev.set_pos((std::uint32_t)e.x << 16 | e.y);
        // The event code takes the top byte and the pen width, in thousandths, the lower 24 bits.
        // A width of 3.0 gives 3000, or 0x000BB8. Rounding avoids losing a thousandth to float
        // error, and the mask keeps a huge width from spilling into the code.
        ev.set_pen_size((std::uint32_t)e.code << 24 | ((std::uint32_t)std::lround(e.pen * 1000.0f) & 0xFFFFFF));
        // Packed like the position: an area of 600 by 300 becomes 0x0258012C.
        ev.set_size((std::uint32_t)e.width << 16 | e.height);
        a.stream.push_back(serialise(ev));
    }
    // The profile's size applies only while no area event in the list gives another. That is why
    // the width and height below are read from the image and not from the profile.
    GreyImage image = draw_signature(events, st.profile.sign_width, st.profile.sign_height);
    Bytes png = encode_png(image);
    rs::sign out;
    out.set_req_id((std::uint32_t)req.key.second);
    out.set_format(0);
    // The time matches the pace of the stream, because Tasks::receive moves on by the same
    // interval after each body. Twelve events at an interval of 10 make 120.
    out.set_use_time((std::uint32_t)(st.profile.pen_interval.count() * (long long)events.size()));
    out.set_flags(0);
    out.set_width(image.width);
    out.set_height(image.height);
    out.set_data(png.data(), png.size());
    attach_resources(st, in, out);
    // The answer already holds the stream, so the body is set here; reply() would start a new
    // answer without it.
    a.body = serialise(out);
    return a;
}

Answer on_advertisement_get(State& st, const Request& req)
{
    rq::advertisement_get in;
    if (!parse(in, req))
        return bad_request(req);
    rs::advertisement_get out;
    out.set_show_time(st.adverts.show_time);
    for (const std::string& id : st.adverts.ids)
        out.add_resource_id(id);
    out.set_click_show_time(st.adverts.click_show_time);
    out.set_to(st.adverts.to);
    attach_resources(st, in, out);
    return reply(out);
}

// All ids are checked before anything is stored, so one id that is not held leaves the earlier
// setting whole. An empty list passes and ends the showing of advertisements.
Answer on_advertisement_set(State& st, const Request& req)
{
    rq::advertisement_set in;
    if (!parse(in, req))
        return bad_request(req);
    for (const std::string& id : in.resource_id()) {
        if (!st.store.find(id, WYM_RESOURCE_AD)) {
            std::fprintf(stderr, "emulated terminal: advertisement %s not held\n", id.c_str());
            return status_only(kStatusNoResource);
        }
    }
    st.adverts.show_time = in.show_time();
    st.adverts.click_show_time = in.click_show_time();
    st.adverts.to = in.to();
    // The new list replaces the old one and keeps the host's order, which on_advertisement_get
    // gives back.
    st.adverts.ids.assign(in.resource_id().begin(), in.resource_id().end());
    return status_only(kStatusOk);
}

void describe(const Resource& r, rs::resource_item* item)
{
    item->set_resource_id(r.id);
    item->set_type(r.type);
    item->set_flags(r.flags);
    item->set_size((std::uint32_t)r.data.size());
}

Answer on_resource_search(State& st, const Request& req)
{
    rq::resource_search in;
    if (!parse(in, req))
        return bad_request(req);
    rs::resource_search out;
    // The search yields pointers to the resources, so they are copied into the answer at once,
    // while the mutex is held and the store does not change.
    for (const Resource* r : st.store.search(in.resource_type()))
        describe(*r, out.add_items());
    attach_resources(st, in, out);
    return reply(out);
}

Answer on_resource_add(State& st, const Request& req)
{
    rq::resource_add in;
    // The type must lie above WYM_RESOURCE_ALL and may go up to and including
    // WYM_RESOURCE_INPUT_BACKGROUND. Empty data is refused as well, before the store sees it.
    if (!parse(in, req) || in.resource_type() <= WYM_RESOURCE_ALL ||
        in.resource_type() > WYM_RESOURCE_INPUT_BACKGROUND || in.data().empty())
        return bad_request(req);
    // Filled in by the store and read only once a full store has been ruled out. The answer is
    // taken from the resource kept, not from the request, since the id comes from the store.
    const Resource* kept = nullptr;
    ResourceStore::AddResult added =
        st.store.add(in.resource_type(), in.flags(), reinterpret_cast<const std::uint8_t*>(in.data().data()),
                     in.data().size(), &kept);
    if (added == ResourceStore::kFull)
        return status_only(kStatusStoreFull);
    rs::resource_add out;
    out.set_resource_id(kept->id);
    out.set_type(kept->type);
    out.set_flags(kept->flags);
    out.set_size((std::uint32_t)kept->data.size());
    attach_resources(st, in, out);
    return reply(out);
}

Answer on_resource_del(State& st, const Request& req)
{
    rq::resource_del in;
    if (!parse(in, req))
        return bad_request(req);
    if (st.store.remove(in.resource_id()) == 0)
        return status_only(kStatusNoResource);
    // An advertisement that is gone is no longer shown.
    std::vector<std::string>& ads = st.adverts.ids;
    // This removes every occurrence, since a host may have set the same id more than once. Without
    // it on_advertisement_get would go on naming an id that was deleted.
    ads.erase(std::remove(ads.begin(), ads.end(), in.resource_id()), ads.end());
    return status_only(kStatusOk);
}

// Unlike the handlers that call attach_resources, a successful answer here carries the resource
// list whatever key the host has. The resource must match by id and by type.
Answer on_resource_get(State& st, const Request& req)
{
    rq::resource_get in;
    if (!parse(in, req))
        return bad_request(req);
    const Resource* r = st.store.find(in.resource_id(), in.type());
    if (!r)
        return status_only(kStatusNoResource);
    rs::resource_get out;
    out.set_resource_id(r->id);
    out.set_type(r->type);
    out.set_data(r->data.data(), r->data.size());
    list_resources(st.store, out.mutable_resource());
    return reply(out);
}

// The host's cancel of a pending request: no answer of its own.
Answer on_request_cancel(State& st, const Request& req)
{
    // Set before the body is parsed, so that even a cancel that does not decode goes unanswered.
    Answer a;
    a.reply = false;
    rq::request_cancel in;
    if (!parse(in, req)) {
        // Called for its log line alone; the answer it makes is dropped.
        bad_request(req);
        return a;
    }
    // The device id comes from the frame's header and only the request id from the body, so a host
    // reaches just its own tasks this way. The cancelled request gets its closing answer from
    // State::cancel. An unknown id has no effect.
    st.cancel(TaskKey(req.key.first, in.req_id()), kStatusCancelled);
    return a;
}

// The tray's cancel of the task it saw running, whoever asked for it.
Answer on_task_cancel(State& st, const Request& req)
{
    rq::request_cancel in;
    if (!parse(in, req))
        return bad_request(req);
    // Without a device id in the request the first match in key order is taken, which is the one
    // with the lowest device id.
    for (const auto& task : st.running) {
        // The requester's sid, as the task notice gave it, when the tray sends one.
        if (task.first.second == in.req_id() && task.second.svr_code == in.act_code() &&
            (!in.has_svr_id() || task.first.first == in.svr_id())) {
            // The key is copied because the cancel can erase the entry that the loop variable
            // refers to. For the same reason the handler returns at once and does not go on with
            // the loop.
            TaskKey key = task.first;
            st.cancel(key, kStatusCancelled);
            return status_only(kStatusOk);
        }
    }
    return status_only(kStatusNoTask);
}

Answer on_act_register(State& st, const Request& req)
{
    rq::act_register in;
    if (!parse(in, req))
        return bad_request(req);
    const auto& codes = in.broadcast();
    // Each registration replaces the earlier subscription: one that does not name the notify code
    // turns the notices off. Tasks whose start was already told still have their end told, since
    // that depends on their own flag.
    st.task_notices = std::find(codes.begin(), codes.end(), WYM_CMD_TASK_NOTIFY) != codes.end();
    const Profile& p = st.profile;
    rs::act_register out;
    // Counting up first makes the first id given out 1. The same number goes out again in the last
    // field of the answer.
    out.set_sid(++st.peers);
    out.set_hb_interval(30);
    out.set_hb_many(3);
    out.set_serial_number(p.serial_number);
    out.set_produce_model_name(p.produce_model_name);
    out.set_version(p.firmware_version);
    out.set_version_date_time(p.firmware_date);
    out.set_tavro_id(p.tavro_id);
    out.set_produce_model_code(p.produce_model);
    out.set_produce_model_code2(p.produce_model1);
    out.set_machine_date(st.now_seconds());
    out.set_firmware_version(p.firmware_version);
    out.set_firmware_version_date(p.firmware_date);
    out.set_svr_id(out.sid());
    return reply(out);
}

// The answer repeats the host's values; nothing in the terminal's state or its link is changed
// here.
Answer on_switch_connection(State& st, const Request& req)
{
    rq::switch_connection in;
    if (!parse(in, req))
        return bad_request(req);
    rs::switch_connection out;
    out.set_type(in.type());
    out.set_wait_time(in.wait_time());
    out.set_connect_type(in.connect_type());
    return reply(out);
}

// The id comes back with state 0, and no state of the terminal changes.
Answer on_restart_peripheral_devices(State& st, const Request& req)
{
    rq::restart_peripheral_devices in;
    if (!parse(in, req))
        return bad_request(req);
    rs::restart_peripheral_devices out;
    out.set_id(in.id());
    out.set_state(0);
    return reply(out);
}

Answer on_screen_capture(State& st, const Request& req)
{
    rq::screen_capture in;
    if (!parse(in, req))
        return bad_request(req);
    // An idle screen: light grey inside a dark frame.
    const Profile& p = st.profile;
    GreyImage screen(p.screen_width, p.screen_height, 230);
    // The last column is one less than the width: a screen 800 wide ends at 799. The four lines
    // run from corner to corner, each starting where the one before ended.
    int right = p.screen_width - 1;
    int bottom = p.screen_height - 1;
    screen.segment(0, 0, right, 0, 8, 40);
    screen.segment(right, 0, right, bottom, 8, 40);
    screen.segment(right, bottom, 0, bottom, 8, 40);
    screen.segment(0, bottom, 0, 0, 8, 40);
    Bytes png = encode_png(screen);
    rs::screen_capture out;
    out.set_flags(0);
    out.set_data(png.data(), png.size());
    return reply(out);
}

// What is kept is the distance to the system clock, not the time itself, so a clock that was set
// goes on running. A time in the past wraps round: 100 seconds back is stored as 2^64 - 100, and
// now_seconds() wraps back when it adds it.
Answer on_system_datetime(State& st, const Request& req)
{
    rq::system_datetime in;
    if (!parse(in, req))
        return bad_request(req);
    // Type 0 reads the clock, any other type sets it.
    if (in.type() != 0 && in.has_datetime())
        st.clock_offset = (std::uint64_t)in.datetime() - (std::uint64_t)std::time(nullptr);
    rs::system_datetime out;
    out.set_type(in.type());
    // Read after the offset has changed, so a host that sets the clock gets the new time back.
    out.set_datetime((std::int64_t)st.now_seconds());
    return reply(out);
}

}  // namespace

// The notice is queued for now, and actions due at the same moment go in the order they were
// queued. So a start notice stays ahead of the frames that Tasks::receive queues after it.
void Tasks::State::notify_task(const TaskKey& key, const Running& task, std::int32_t type)
{
    TaskShown shown;
    auto it = profile.shown_tasks.find(task.svr_code);
    if (it != profile.shown_tasks.end())
        shown = it->second;
    rs::task_notify notice;
    // The start and end notices of a task carry the same id, so the host can pair them.
    notice.set_notfiy_id(task.notice_id);
    notice.set_task_name(shown.name);
    if (!shown.local_name.empty())
        notice.set_task_namme_local(shown.local_name);
    notice.set_task_code((std::int32_t)task.svr_code);
    notice.set_request_id((std::int64_t)key.second);
    notice.set_type(type);
    notice.set_flags(shown.flags);
    notice.set_timeout((std::int32_t)task.timeout);
    notice.set_svr_id((std::int64_t)key.first);
    // The action is not marked as part of the task, so a cancel that drops the task's waiting
    // frames leaves its notices in the queue.
    Action a;
    // The header has request id 0, since the notice answers no request. The task it speaks of is
    // named in the body alone.
    a.frame = make_frame(profile.notice_type, WYM_CMD_TASK_NOTIFY, 0, 0, serialise(notice));
    schedule(Clock::now(), std::move(a));
}

// Tasks::receive turns a null result into kStatusUnknownCommand. A new handler is reached only
// once it has an entry in this table.
Command command_for(std::uint32_t svr_code)
{
    static const std::map<std::uint32_t, Command> commands = {
        {WYM_CMD_INFORMATION, on_information},
        {WYM_CMD_STATUS, on_status},
        {WYM_CMD_LOGIN, on_login},
        {WYM_CMD_LOGOUT, on_logout},
        {WYM_CMD_EVALUATE, on_evaluate},
        {WYM_CMD_MESSAGER, on_messager},
        {WYM_CMD_SIGN, on_sign},
        {WYM_CMD_INPUT, on_input},
        {WYM_CMD_ADVERTISEMENT_GET, on_advertisement_get},
        {WYM_CMD_ADVERTISEMENT_SET, on_advertisement_set},
        {WYM_CMD_RESOURCE_SEARCH, on_resource_search},
        {WYM_CMD_RESOURCE_ADD, on_resource_add},
        {WYM_CMD_RESOURCE_DEL, on_resource_del},
        {WYM_CMD_RESOURCE_GET, on_resource_get},
        {WYM_CMD_REQUEST_CANCEL, on_request_cancel},
        {WYM_CMD_TASK_CANCEL, on_task_cancel},
        {WYM_CMD_ACT_REGISTER, on_act_register},
        {WYM_CMD_SWITCH_CONNECTION, on_switch_connection},
        {WYM_CMD_RESTART_PERIPHERAL_DEVICES, on_restart_peripheral_devices},
        {WYM_CMD_SCREEN_CAPTURE, on_screen_capture},
        {WYM_CMD_SYSTEM_DATETIME, on_system_datetime},
    };
    auto it = commands.find(svr_code);
    return it == commands.end() ? nullptr : it->second;
}

}  // namespace emterm
