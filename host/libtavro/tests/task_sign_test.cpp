// The sign task: its request, its answer and the pen events in between.

#include <gtest/gtest.h>

#include <string.h>

#include <mutex>
#include <string>
#include <vector>

#include "task_fixture.h"

namespace {

// Checks the sign launch in three parts: the fields of the request, the image and figures copied
// from the answer, and the pen events that arrive in between. Tests put packed events into stream
// and set the answer before launching; the fixture delivers the events first and keeps what each
// delivery returned in stream_results. Events reach Track through user_data[1], while Finished
// uses user_data[0], so both can watch one record. This helper drops const to let literals stand
// in for byte fields, so they must be read only.
uint8_t* u8(const char* s)
{
    return reinterpret_cast<uint8_t*>(const_cast<char*>(s));
}

// Keeps the request id passed as an argument apart from the one inside the event, so both can be
// checked. The event is stored by value and stays readable after the callback has returned.
struct Point {
    uint64_t call_req_id;
    tavro_sign_event_t event;
};

// Collects pen events; the record's user_data[1] points at one.
struct Track {
    // Events may be added on the delivery thread while the test thread owns the object, so points
    // is guarded.
    std::mutex mutex;
    std::vector<Point> points;

    // Static because the record takes a plain function pointer; the object is found through the
    // record instead. The 0 it returns is what a successful delivery shows in stream_results.
    static int on_track(tavro_sign_param_t* param, uint64_t req_id,
                        const tavro_sign_event_t* event)
    {
        auto* self = static_cast<Track*>(param->base.user_data[1]);
        std::lock_guard<std::mutex> guard(self->mutex);
        self->points.push_back({req_id, *event});
        return 0;
    }
};

// Builds one packed event from fields that each hold several values. pos and size keep the first
// number in the upper 16 bits and the second in the lower 16, and pen_size keeps the event kind in
// its top byte with the width in thousandths below it.
std::string pen_event(uint32_t req_id, uint32_t id, uint32_t parent, uint32_t pos,
                      uint32_t pen_size, uint32_t size)
{
    Wym__Response__SignEvnet e = WYM__RESPONSE__SIGN_EVNET__INIT;
    e.req_id = req_id;
    e.has_id = 1;
    e.id = id;
    e.has_parent_id = 1;
    e.parent_id = parent;
    e.has_pos = 1;
    e.pos = pos;
    e.has_pen_size = 1;
    e.pen_size = pen_size;
    e.has_size = 1;
    e.size = size;
    return packed(&e.base);
}

class SignTask : public TaskFixture {
protected:
    // Wires up the track but leaves track_cb and finish_cb unset, because the tests below examine
    // what happens when either is missing.
    tavro_sign_param_t* new_sign()
    {
        auto* p = static_cast<tavro_sign_param_t*>(create(WYM_CMD_SIGN));
        p->flags = 0x2;
        p->pen_size = 3;
        p->read_file_time = 0;
        p->format = 0;
        p->base.user_data[1] = &track;
        return p;
    }

    // The length comes from strlen, so data must be text without inner NULs, and an empty string
    // makes an answer without an image. Width and height are optional and need their has_ marks;
    // the other fields have none.
    void answer_image(const char* data, Answer how = Answer::Inline)
    {
        Wym__Response__Sign rsp = WYM__RESPONSE__SIGN__INIT;
        rsp.req_id = 1;
        rsp.format = 2;
        rsp.use_time = 4500;
        rsp.flags = 0x10;
        rsp.has_width = 1;
        rsp.width = 640;
        rsp.has_height = 1;
        rsp.height = 480;
        rsp.data.data = u8(data);
        rsp.data.len = strlen(data);
        answer(0, &rsp.base, how);
    }

    // Takes the last request rather than the only one, since a test may launch the same record
    // more than once.
    Wym__Request__Sign* sent_sign()
    {
        return last_sent<Wym__Request__Sign>(&wym__request__sign__descriptor, WYM_CMD_SIGN);
    }

    Track track;
};

// Type 1 adds bit 31 to the flags: 0x2 becomes 0x80000002. Back at type 0 the request carries 0x2
// again, so the bit is added to the request and does not stick to the record. Types, pen size,
// format and read time are sent even when unset or zero, whereas the message task drops a type
// whose data is empty.
TEST_F(SignTask, GroupSignatureSetsBit31AndTheAlwaysSentFieldsArePresent)
{
    hold("K-S", {});
    tavro_sign_param_t* p = new_sign();
    p->type = 1;
    p->name = const_cast<char*>("Carl");
    p->title = const_cast<char*>("Sign here");
    p->read_file_type = TAVRO_RESOURCE_DATA_RAW;
    p->read_file_data = u8("doc");
    p->read_file_len = 0;
    p->background_type = TAVRO_RESOURCE_DATA_RAW;
    p->subject = const_cast<char*>("S");
    answer_image("png");
    ASSERT_EQ(tavro_device_sign_launch(&dev, p, 5), TAVRO_OK);

    Wym__Request__Sign* req = sent_sign();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->flags, 0x80000002u);
    EXPECT_STREQ(req->name, "Carl");
    EXPECT_STREQ(req->title, "Sign here");
    EXPECT_TRUE(req->has_pen_size);
    EXPECT_EQ(req->pen_size, 3);
    EXPECT_TRUE(req->has_read_file_time);
    EXPECT_TRUE(req->has_read_file_type) << "sent even without a read file";
    EXPECT_EQ(req->read_file_type, TAVRO_RESOURCE_DATA_RAW);
    EXPECT_FALSE(req->has_read_file_data);
    EXPECT_TRUE(req->has_background_type);
    EXPECT_FALSE(req->has_background);
    EXPECT_TRUE(req->has_format);
    EXPECT_FALSE(req->has_width);
    EXPECT_FALSE(req->has_height);
    EXPECT_STREQ(req->subject, "S");
    EXPECT_EQ(req->language, nullptr);
    EXPECT_EQ(req->param, nullptr);
    EXPECT_STREQ(req->resource_key, "K-S");

    p->type = 0;
    // No new answer is set; the earlier one serves this launch as well.
    ASSERT_EQ(tavro_device_sign_launch(&dev, p, 5), TAVRO_OK);
    req = sent_sign();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->flags, 0x2u);
}

// Both files hold the bytes abc, but the id is held as a sign background. The lookup goes by type
// as well as content, so the read file is sent in full and the background as its id.
TEST_F(SignTask, HeldFilesGoAsTheirIds)
{
    hold("K", {{"900150983CD24FB0", WYM_RESOURCE_SIGN_BACKGROUND}});
    tavro_sign_param_t* p = new_sign();
    p->read_file_type = TAVRO_RESOURCE_DATA_FILE;
    p->read_file_data = u8("abc");
    p->read_file_len = 3;
    p->background_type = TAVRO_RESOURCE_DATA_FILE;
    p->background_data = u8("abc");
    p->background_len = 3;
    answer_image("png");
    ASSERT_EQ(tavro_device_sign_launch(&dev, p, 5), TAVRO_OK);
    Wym__Request__Sign* req = sent_sign();
    ASSERT_NE(req, nullptr);
    ASSERT_TRUE(req->has_read_file_data);
    EXPECT_EQ(as_string(req->read_file_data), "abc") << "held as a background, not a read file";
    EXPECT_EQ(req->read_file_type, TAVRO_RESOURCE_DATA_FILE);
    ASSERT_TRUE(req->has_background);
    EXPECT_EQ(as_string(req->background), "900150983CD24FB0");
    EXPECT_EQ(req->background_type, TAVRO_RESOURCE_DATA_ID);
}

TEST_F(SignTask, BadFieldsAreRefusedUnsent)
{
    tavro_sign_param_t* p = new_sign();
    p->background_type = TAVRO_RESOURCE_DATA_RAW;
    p->background_data = u8("abc");
    // Narrowed to 32 bits this length would be 3, which fits abc exactly, so the check has to see
    // all 64 bits.
    p->background_len = 0x100000003ull;
    EXPECT_EQ(tavro_device_sign_launch(&dev, p, 5), TAVRO_ERR_ARG);
    EXPECT_TRUE(log.has_text("on_tavro_resouce_reset -->>-55\n"));

    // Clearing the background length leaves the read file as the one thing wrong. Its length is
    // good and its kind, 4, is unknown, which gives a different status and a message on stdout.
    p->background_len = 0;
    p->read_file_type = 4;
    p->read_file_data = u8("abc");
    p->read_file_len = 3;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(tavro_device_sign_launch(&dev, p, 5), TAVRO_ERR_OTHER);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "unknown type [4]\n");

    p->read_file_len = -5;
    p->base.async = 1;
    EXPECT_EQ(tavro_device_sign_launch(&dev, p, 5), TAVRO_ERR_ARG);
    EXPECT_TRUE(log.has_text("finish_cb is null"));

    p->base.async = 0;
    EXPECT_EQ(tavro_device_sign_launch(&dev, p, -1), TAVRO_ERR_ARG);
    EXPECT_TRUE(sent.empty());
}

// The second answer has an empty image, and the record must keep both the old pointer and the old
// length. Comparing the pointer itself shows that the image was not even reallocated.
TEST_F(SignTask, TheAnswerFillsTheRecordAndAnAnswerWithoutImageKeepsTheOldOne)
{
    tavro_sign_param_t* p = new_sign();
    answer_image("IMAGE");
    ASSERT_EQ(tavro_device_sign_launch(&dev, p, 5), TAVRO_OK);
    EXPECT_EQ(p->result_format, 2);
    EXPECT_EQ(p->result_flags, 0x10u);
    EXPECT_EQ(p->use_time, 4500u);
    EXPECT_EQ(p->width, 640);
    EXPECT_EQ(p->height, 480);
    ASSERT_EQ(p->image_len, 5u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p->image), 5), "IMAGE");

    uint8_t* image = p->image;
    answer_image("");
    ASSERT_EQ(tavro_device_sign_launch(&dev, p, 5), TAVRO_OK);
    EXPECT_EQ(p->image, image);
    EXPECT_EQ(p->image_len, 5u);

    answer(-9);
    EXPECT_EQ(tavro_device_sign_launch(&dev, p, 5), -9);
    EXPECT_TRUE(log.has_text("__tavro_sync_request_msg_ -->>-9\n"));
}

// Traces the unpacking. (100 << 16) | 50 gives x 100 and y 50, (2 << 24) | 1000 gives event 2 with
// a pen of 1.0, and (640 << 16) | 480 gives the width and height. In the second event a pos of 7
// has nothing in its upper half, so x is 0 and y is 7.
TEST_F(SignTask, PenEventsReachTrackCbDecoded)
{
    tavro_sign_param_t* p = new_sign();
    p->track_cb = Track::on_track;
    p->base.finish_cb = Finished::on_finish; // present, but the request is synchronous
    stream = {pen_event(0, 1, 0, (100u << 16) | 50u, (2u << 24) | 1000u, (640u << 16) | 480u),
              pen_event(0, 2, 1, 7, (1u << 24) | 3000u, 0)};
    answer_image("png");
    ASSERT_EQ(tavro_device_sign_launch(&dev, p, 5), TAVRO_OK);

    ASSERT_EQ(track.points.size(), 2u);
    const tavro_sign_event_t& e = track.points[0].event;
    EXPECT_EQ(track.points[0].call_req_id, 0u);
    EXPECT_EQ(e.event, 2u);
    EXPECT_EQ(e.req_id, 0u);
    EXPECT_EQ(e.id, 1u);
    EXPECT_EQ(e.parent_id, 0u);
    EXPECT_EQ(e.x, 100);
    EXPECT_EQ(e.y, 50);
    EXPECT_FLOAT_EQ(e.pen_size, 1.0f);
    EXPECT_EQ(e.width, 640);
    EXPECT_EQ(e.height, 480);
    const tavro_sign_event_t& f = track.points[1].event;
    EXPECT_EQ(f.event, 1u);
    EXPECT_FLOAT_EQ(f.pen_size, 3.0f);
    EXPECT_EQ(f.parent_id, 1u);
    EXPECT_EQ(f.x, 0);
    EXPECT_EQ(f.y, 7);
    EXPECT_EQ(stream_results, (std::vector<int>{0, 0}));
}

// A field the SDK does not know, appended to an event: field 15, bytes.
std::string with_unknown_field(std::string event, size_t len)
{
    event += '\x7A'; // (15 << 3) | 2
    for (size_t n = len; ; n >>= 7) {
        if (n < 0x80) {
            event += static_cast<char>(n);
            break;
        }
        event += static_cast<char>((n & 0x7F) | 0x80);
    }
    return event + std::string(len, 'u');
}

// Pen events decode on the stack while they fit; what does not fit comes
// from the heap and is freed (the sanitizer build sees a leak otherwise).
TEST_F(SignTask, PenEventsWithFieldsBeyondTheStackRoomDecodeAndFreeThem)
{
    tavro_sign_param_t* p = new_sign();
    p->track_cb = Track::on_track;
    p->base.finish_cb = Finished::on_finish;
    const size_t unknown_lens[] = {0, 16, 400, 4096};
    uint32_t id = 1;
    for (size_t len : unknown_lens) {
        stream.push_back(with_unknown_field(pen_event(0, id++, 0, 7, 1000, 0), len));
    }
    answer_image("png");
    ASSERT_EQ(tavro_device_sign_launch(&dev, p, 5), TAVRO_OK);
    ASSERT_EQ(track.points.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(track.points[i].event.id, i + 1) << unknown_lens[i];
        EXPECT_EQ(track.points[i].event.y, 7) << unknown_lens[i];
    }
}

// Event delivery depends on finish_cb even for a synchronous request, where it is not otherwise
// needed. Without it the event is turned away with TAVRO_ERR_OTHER, yet the signature itself still
// succeeds.
TEST_F(SignTask, WithoutFinishCbNoPenEventIsDelivered)
{
    tavro_sign_param_t* p = new_sign();
    p->track_cb = Track::on_track;
    stream = {pen_event(0, 1, 0, 1, 1, 1)};
    answer_image("png");
    ASSERT_EQ(tavro_device_sign_launch(&dev, p, 5), TAVRO_OK);
    EXPECT_TRUE(track.points.empty());
    EXPECT_EQ(stream_results, (std::vector<int>{TAVRO_ERR_OTHER}));
}

// Neither a missing track_cb nor a broken event may end the signature. The first is just printed;
// after the second, the next event, with id 5, still gets through.
TEST_F(SignTask, WithoutTrackCbOrWithABadEventTheRequestGoesOn)
{
    tavro_sign_param_t* p = new_sign();
    p->base.finish_cb = Finished::on_finish;
    stream = {pen_event(0, 1, 0, 1, 1, 1)};
    answer_image("png");
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(tavro_device_sign_launch(&dev, p, 5), TAVRO_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "info->track_cb is null\n");

    p->track_cb = Track::on_track;
    // Two 0xFF bytes both announce that a further byte follows, so the protobuf field tag never
    // ends and decoding fails. The explicit length makes the printed len 2.
    stream = {std::string("\xFF\xFF", 2), pen_event(0, 5, 4, 3, 2, 1)};
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(tavro_device_sign_launch(&dev, p, 5), TAVRO_OK);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "wym__response__sign_track_point__unpack  error, len -->2\n");
    ASSERT_EQ(track.points.size(), 1u);
    EXPECT_EQ(track.points[0].event.id, 5u);
}

// Once the outcome has arrived, both events must already be in the track and finish_cb must have
// run exactly once.
TEST_F(SignTask, AsynchronousDeliversEventsThenTheOutcome)
{
    tavro_sign_param_t* p = new_sign();
    p->track_cb = Track::on_track;
    Finished done;
    report_to(&p->base, &done);
    stream = {pen_event(0, 1, 0, 1, 1, 1), pen_event(0, 2, 1, 2, 2, 2)};
    answer_image("IMG", Answer::Thread);
    EXPECT_EQ(tavro_device_sign_launch(&dev, p, 5), TAVRO_ASYNC_ACCEPTED);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.status, TAVRO_OK);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(p->base.req_id, 0u);
    // The events were added on the delivery thread, so they are read under the same lock that
    // on_track takes.
    std::lock_guard<std::mutex> guard(track.mutex);
    ASSERT_EQ(track.points.size(), 2u);
    EXPECT_EQ(track.points[1].event.id, 2u);
    EXPECT_EQ(p->image_len, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p->image), 3), "IMG");
}

// An empty input answer lacks the fields a sign answer must have, so it cannot be decoded as one.
// The launch has already been accepted by then, and the failure can reach the caller only through
// finish_cb, even though the status that came with the answer was 0.
TEST_F(SignTask, AsynchronousUndecodableAnswerReports70)
{
    tavro_sign_param_t* p = new_sign();
    Finished done;
    report_to(&p->base, &done);
    Wym__Response__Input wrong = WYM__RESPONSE__INPUT__INIT;
    answer(0, &wrong.base, Answer::Thread);
    EXPECT_EQ(tavro_device_sign_launch(&dev, p, 5), TAVRO_ASYNC_ACCEPTED);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.status, TAVRO_ERR_DECODE);
    EXPECT_EQ(p->image, nullptr);
}

} // namespace
