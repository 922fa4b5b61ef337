// Evaluation, message and keypad input: what goes on the wire and what
// comes back into the record.

#include <gtest/gtest.h>

#include <limits.h>
#include <string.h>

#include <string>

#include "task_fixture.h"

namespace {

// Drives the evaluate, message and keypad launches through TaskFixture and checks both directions
// of each exchange. A test fills a record, sets the answer, launches, then decodes the request
// from what was sent and reads the outputs back from the record. The answer has to be set before
// the launch, because the launch consumes it. With a threaded answer the outputs may be read once
// Finished::wait has returned. This helper casts const away so that literals fit the byte fields,
// so nothing may write through those pointers.
uint8_t* u8(const char* s)
{
    return reinterpret_cast<uint8_t*>(const_cast<char*>(s));
}

// ---- Evaluate ----

class EvaluateTask : public TaskFixture {
protected:
    // Gives a record that launches as it stands, so a test can spoil one field and know that field
    // caused the refusal. The style is part of it because evaluate refuses to run without one.
    tavro_evaluate_param_t* new_evaluate()
    {
        auto* p = static_cast<tavro_evaluate_param_t*>(create(WYM_CMD_EVALUATE));
        p->flags = 0x5;
        p->user_code = const_cast<char*>("E-1");
        p->star = 3;
        p->style_type = TAVRO_RESOURCE_DATA_FILE;
        p->style_data = u8("abc");
        p->style_len = 3;
        return p;
    }

    // rsp dies when this returns, well before the launch, so answer has to take its content during
    // the call. The has_ marks matter: protobuf-c leaves an unmarked optional field out of the
    // packed message. The length 4 counts no terminator, which lets a test see that the launch
    // adds one.
    void answer_rating(Answer how = Answer::Inline)
    {
        Wym__Response__Evaluate rsp = WYM__RESPONSE__EVALUATE__INIT;
        rsp.has_val = 1;
        rsp.val = 5;
        rsp.has_data = 1;
        rsp.data.data = u8("good");
        rsp.data.len = 4;
        answer(0, &rsp.base, how);
    }
};

// The style and the photo hold the same three bytes, abc. The style is looked up among the held
// resources and leaves as its id, with its type changed from file to id; the photo leaves as
// bytes, which shows that the lookup does not touch it.
TEST_F(EvaluateTask, HeldStyleGoesAsItsIdAndThePhotoAsItIs)
{
    hold("K-E", {{"900150983CD24FB0", WYM_RESOURCE_EVALUATE_STYLE}});
    tavro_evaluate_param_t* p = new_evaluate();
    p->user_head_photo = u8("abc");
    p->user_head_photo_len = 3;
    p->language = const_cast<char*>("en");
    answer_rating();
    ASSERT_EQ(tavro_device_evaluate_launch(&dev, p, 5), TAVRO_OK);

    auto* req = only_sent<Wym__Request__Evaluate>(&wym__request__evaluate__descriptor,
                                                  WYM_CMD_EVALUATE);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->flags, 0x5u);
    EXPECT_STREQ(req->user_code, "E-1");
    EXPECT_STREQ(req->user_name, "") << "required, left empty";
    EXPECT_EQ(req->star, 3);
    EXPECT_EQ(req->input_data, nullptr);
    EXPECT_EQ(req->telephone, nullptr);
    EXPECT_EQ(req->other_data, nullptr);
    EXPECT_STREQ(req->language, "en");
    EXPECT_STREQ(req->resource_key, "K-E");
    ASSERT_TRUE(req->has_style_type);
    EXPECT_EQ(req->style_type, TAVRO_RESOURCE_DATA_ID);
    ASSERT_TRUE(req->has_style_data);
    EXPECT_EQ(as_string(req->style_data), "900150983CD24FB0");
    ASSERT_TRUE(req->has_user_head_photo);
    EXPECT_EQ(as_string(req->user_head_photo), "abc");

    // Copying back: val is taken over as 5, and result_len is 4 because it does not count the NUL
    // stored behind the text.
    EXPECT_EQ(p->val, 5);
    EXPECT_EQ(p->result_len, 4u);
    ASSERT_NE(p->result_data, nullptr);
    // Both strings are built with an explicit length of 5, so the comparison includes the fifth
    // byte. Building them from plain C strings would stop at the NUL and prove nothing about it.
    EXPECT_EQ(std::string(p->result_data, 5), std::string("good\0", 5));
}

// Three ways of having no usable style: length 0, a null pointer with a good length, and a good
// pointer with length -3. Each field is restored before the next one is spoiled, so the refusals
// stay independent.
TEST_F(EvaluateTask, WithoutStyleNothingIsSent)
{
    tavro_evaluate_param_t* p = new_evaluate();
    p->style_len = 0;
    EXPECT_EQ(tavro_device_evaluate_launch(&dev, p, 5), TAVRO_ERR_ARG);
    EXPECT_TRUE(log.has_text("style is zero\n"));
    p->style_len = 3;
    p->style_data = nullptr;
    EXPECT_EQ(tavro_device_evaluate_launch(&dev, p, 5), TAVRO_ERR_ARG);
    p->style_data = u8("abc");
    p->style_len = -3;
    EXPECT_EQ(tavro_device_evaluate_launch(&dev, p, 5), TAVRO_ERR_ARG);
    EXPECT_TRUE(log.has_text("on_tavro_resouce_reset -->>-55\n"));
    EXPECT_TRUE(sent.empty());
}

// Without a device the complaint goes to stdout, so the capture must start before the call. With a
// device but no record it goes to the log.
TEST_F(EvaluateTask, NullDeviceIsPrintedAndNullRecordLogged)
{
    tavro_evaluate_param_t* p = new_evaluate();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(tavro_device_evaluate_launch(nullptr, p, 5), TAVRO_ERR_NULL);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "device is  null or device->data1  is null\n");
    EXPECT_EQ(tavro_device_evaluate_launch(&dev, nullptr, 5), TAVRO_ERR_NULL);
    EXPECT_TRUE(log.has_text("param is or param->base.pool is null \n"));
}

// Evaluate has outputs to hand back, so an asynchronous launch without finish_cb is refused before
// anything is sent. The same record works once report_to has attached a receiver.
TEST_F(EvaluateTask, AsynchronousNeedsFinishCbAndFillsTheResult)
{
    tavro_evaluate_param_t* p = new_evaluate();
    p->base.async = 1;
    EXPECT_EQ(tavro_device_evaluate_launch(&dev, p, 5), TAVRO_ERR_ARG);
    EXPECT_TRUE(log.has_text("finish_cb is null"));
    EXPECT_TRUE(sent.empty());

    Finished done;
    report_to(&p->base, &done);
    answer_rating(Answer::Thread);
    EXPECT_EQ(tavro_device_evaluate_launch(&dev, p, 5), TAVRO_ASYNC_ACCEPTED);
    // The result is written on another thread. Waiting here orders those writes before the reads
    // below and keeps done alive until it has been called.
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.status, TAVRO_OK);
    EXPECT_EQ(p->val, 5);
    EXPECT_STREQ(p->result_data, "good");
}

// A nonzero status, here 17, is returned unchanged. The -1 put into val beforehand shows that the
// field was not written, which a zero could not show.
TEST_F(EvaluateTask, TerminalStatusLeavesTheOutputs)
{
    tavro_evaluate_param_t* p = new_evaluate();
    p->val = -1;
    answer(17);
    EXPECT_EQ(tavro_device_evaluate_launch(&dev, p, 5), 17);
    EXPECT_EQ(p->val, -1);
    EXPECT_EQ(p->result_data, nullptr);
}

// ---- Message ----

class MessageTask : public TaskFixture {
protected:
    tavro_message_param_t* new_message()
    {
        auto* p = static_cast<tavro_message_param_t*>(create(WYM_CMD_MESSAGER));
        p->type = 2;
        p->flags = 0x21;
        p->title = const_cast<char*>("Hello");
        return p;
    }

    // Queues a bare status 0, launches, and returns the decoded request. It uses EXPECT because
    // the ASSERT macros of GoogleTest work only in functions returning void, so callers check the
    // pointer themselves.
    Wym__Request__Messager* send(tavro_message_param_t* p)
    {
        answer(0);
        EXPECT_EQ(tavro_device_message_launch(&dev, p, 5), TAVRO_OK);
        return last_sent<Wym__Request__Messager>(&wym__request__messager__descriptor,
                                                 WYM_CMD_MESSAGER);
    }
};

// A length of 0 drops the field together with its type, although the pointers and data_type are
// set, and an empty ex_message is treated like a missing one. view_time differs: 0 is a value
// there and is sent with its presence mark.
TEST_F(MessageTask, EmptyExtraTextAndZeroLengthsAreLeftOutButViewTimeIsSent)
{
    hold("K-M", {});
    tavro_message_param_t* p = new_message();
    p->ex_message = const_cast<char*>("");
    p->view_time = 0;
    p->data = u8("data");
    p->data_len = 0;
    p->data_type = TAVRO_RESOURCE_DATA_RAW;
    p->background_data = u8("bg");
    p->background_len = 0;
    Wym__Request__Messager* req = send(p);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->flags, 0x21u);
    EXPECT_EQ(req->type, 2);
    EXPECT_STREQ(req->title, "Hello");
    EXPECT_EQ(req->ex_message, nullptr);
    EXPECT_TRUE(req->has_view_time);
    EXPECT_EQ(req->view_time, 0);
    EXPECT_FALSE(req->has_data);
    EXPECT_FALSE(req->has_data_type);
    EXPECT_FALSE(req->has_background);
    EXPECT_FALSE(req->has_background_type);
    EXPECT_EQ(req->language, nullptr);
    EXPECT_STREQ(req->resource_key, "K-M");
}

// Data and background carry the same bytes, but the id is held as a message background. Only the
// background is therefore replaced by the id; the data keeps its bytes and its file type. A lookup
// by content alone would have replaced both.
TEST_F(MessageTask, DataAndBackgroundGoThroughTheRule)
{
    hold("K", {{"900150983CD24FB0", WYM_RESOURCE_MESSAGE_BACKGROUND}});
    tavro_message_param_t* p = new_message();
    p->ex_message = const_cast<char*>("more");
    p->data_type = TAVRO_RESOURCE_DATA_FILE;
    p->data = u8("abc");
    p->data_len = 3;
    p->background_type = TAVRO_RESOURCE_DATA_FILE;
    p->background_data = u8("abc");
    p->background_len = 3;
    Wym__Request__Messager* req = send(p);
    ASSERT_NE(req, nullptr);
    EXPECT_STREQ(req->ex_message, "more");
    ASSERT_TRUE(req->has_data);
    ASSERT_TRUE(req->has_data_type);
    EXPECT_EQ(as_string(req->data), "abc") << "held under the background's type only";
    EXPECT_EQ(req->data_type, TAVRO_RESOURCE_DATA_FILE);
    ASSERT_TRUE(req->has_background);
    ASSERT_TRUE(req->has_background_type);
    EXPECT_EQ(as_string(req->background), "900150983CD24FB0");
    EXPECT_EQ(req->background_type, TAVRO_RESOURCE_DATA_ID);
}

// One length the launch must refuse, placed in either the data or the background while the other
// length is 0. The name becomes the suffix of the generated test.
struct LengthCase {
    const char* name;
    uint64_t data_len;
    uint64_t background_len;
    int data_type;
};

// MessageTask already brings the GoogleTest fixture base, so the parameter comes from
// WithParamInterface; TestWithParam would add a second fixture base.
class MessageLength : public MessageTask, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(MessageLength, RefusedWithoutSending)
{
    const LengthCase& c = GetParam();
    tavro_message_param_t* p = new_message();
    // Both pointers are valid in each case, so the length alone can cause the refusal. The part
    // with length 0 is simply left out and does not hide the other.
    p->data = u8("abc");
    p->data_len = c.data_len;
    p->data_type = c.data_type;
    p->background_data = u8("abc");
    p->background_len = c.background_len;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(tavro_device_message_launch(&dev, p, 5), TAVRO_ERR_ARG);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.has_text("on_tavro_resouce_reset -->>-55\n"));
    EXPECT_TRUE(sent.empty());
}

// The values are chosen to look harmless once narrowed. 0x100000003 cut to 32 bits is 3, the true
// length of abc, and would pass unnoticed. 0x80000000 is one more than INT32_MAX, and 0xFFFFFFFF
// and UINT64_MAX turn into -1 as a signed 32-bit number. The check must therefore look at the full
// 64-bit length.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageLength,
    ::testing::Values(LengthCase{"DataBeyond32Bits", 0x100000003ull, 0, 2},
                      LengthCase{"DataAboveInt32Max", 0x80000000ull, 0, 2},
                      LengthCase{"DataOfLengthMinusOne", UINT64_MAX, 0, 1},
                      LengthCase{"BackgroundBeyond32Bits", 0, 0x100000003ull, 0},
                      LengthCase{"BackgroundAboveInt32Max", 0, 0xFFFFFFFFull, 0}),
    [](const ::testing::TestParamInfo<LengthCase>& p) { return p.param.name; });

// The length is fine here, so the kind is what gets refused. That gives TAVRO_ERR_OTHER rather
// than the TAVRO_ERR_ARG of a bad length, and the text goes to stdout instead of the log.
TEST_F(MessageTask, DataOfUnknownKindIsRefused)
{
    tavro_message_param_t* p = new_message();
    p->data = u8("abc");
    p->data_len = 3;
    p->data_type = 9;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(tavro_device_message_launch(&dev, p, 5), TAVRO_ERR_OTHER);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "unknown type [9]\n");
    EXPECT_TRUE(sent.empty());
}

// A message brings no result back, so unlike evaluate it may be launched asynchronously with
// nobody to report to. With a receiver, the launch still returns the accepted code and the -2
// arrives through finish_cb.
TEST_F(MessageTask, AsynchronousWithoutFinishCbIsAccepted)
{
    tavro_message_param_t* p = new_message();
    p->base.async = 1;
    answer(0);
    EXPECT_EQ(tavro_device_message_launch(&dev, p, 5), TAVRO_ASYNC_ACCEPTED);
    EXPECT_EQ(sent.size(), 1u);

    Finished done;
    report_to(&p->base, &done);
    answer(-2, nullptr, Answer::Thread);
    EXPECT_EQ(tavro_device_message_launch(&dev, p, 5), TAVRO_ASYNC_ACCEPTED);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.status, -2);
}

// The queued -70 comes back as TAVRO_ERR_DECODE, the constant with that number, and the log keeps
// the raw figure.
TEST_F(MessageTask, SynchronousFailureIsLogged)
{
    tavro_message_param_t* p = new_message();
    answer(-70);
    EXPECT_EQ(tavro_device_message_launch(&dev, p, 5), TAVRO_ERR_DECODE);
    EXPECT_TRUE(log.has_text("__tavro_sync_request_ -->>-70\n"));
}

// ---- Input ----

class InputTask : public TaskFixture {
protected:
    // Neither data nor background is filled in, so a test that adds one of them can also check
    // that the other stays out of the request.
    tavro_input_param_t* new_input()
    {
        auto* p = static_cast<tavro_input_param_t*>(create(WYM_CMD_INPUT));
        p->type = 3;
        p->flags = 0x1;
        p->title = const_cast<char*>("PIN");
        return p;
    }

    // Three bytes without a terminator, marked present together with val. The test can then tell
    // the copied length, 3, from the NUL added behind it.
    void answer_digits(Answer how = Answer::Inline)
    {
        Wym__Response__Input rsp = WYM__RESPONSE__INPUT__INIT;
        rsp.has_val = 1;
        rsp.val = 1;
        rsp.has_data = 1;
        rsp.data.data = u8("123");
        rsp.data.len = 3;
        answer(0, &rsp.base, how);
    }
};

// Nothing is held, so resource_key is absent. A background already given as an id needs no lookup
// and goes out with its bytes and type unchanged.
TEST_F(InputTask, SendsTheFieldsAndCopiesTheDigitsWithANul)
{
    tavro_input_param_t* p = new_input();
    p->language = const_cast<char*>("zh");
    p->background_type = TAVRO_RESOURCE_DATA_ID;
    p->background_data = u8("BG-ID");
    p->background_len = 5;
    answer_digits();
    ASSERT_EQ(tavro_device_input_launch(&dev, p, 5), TAVRO_OK);

    auto* req = only_sent<Wym__Request__Input>(&wym__request__input__descriptor, WYM_CMD_INPUT);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->flags, 0x1u);
    EXPECT_EQ(req->type, 3);
    EXPECT_STREQ(req->title, "PIN");
    EXPECT_STREQ(req->language, "zh");
    EXPECT_EQ(req->param, nullptr);
    EXPECT_FALSE(req->has_data);
    EXPECT_FALSE(req->has_data_type);
    ASSERT_TRUE(req->has_background);
    ASSERT_TRUE(req->has_background_type);
    EXPECT_EQ(as_string(req->background), "BG-ID");
    EXPECT_EQ(req->background_type, TAVRO_RESOURCE_DATA_ID);
    EXPECT_EQ(req->resource_key, nullptr);

    EXPECT_EQ(p->val, 1);
    EXPECT_EQ(p->result_len, 3u);
    ASSERT_NE(p->result_data, nullptr);
    // Four bytes are compared so that the NUL behind the three digits is checked too.
    EXPECT_EQ(std::string(p->result_data, 4), std::string("123\0", 4));
}

// The id is held as input data, the type the launch looks up for this field, so the bytes abc are
// replaced and the type becomes id.
TEST_F(InputTask, HeldDataGoesAsItsId)
{
    hold("K", {{"900150983CD24FB0", WYM_RESOURCE_INPUT_DATA}});
    tavro_input_param_t* p = new_input();
    p->data_type = TAVRO_RESOURCE_DATA_FILE;
    p->data = u8("abc");
    p->data_len = 3;
    answer_digits();
    ASSERT_EQ(tavro_device_input_launch(&dev, p, 5), TAVRO_OK);
    auto* req = only_sent<Wym__Request__Input>(&wym__request__input__descriptor, WYM_CMD_INPUT);
    ASSERT_NE(req, nullptr);
    ASSERT_TRUE(req->has_data);
    EXPECT_EQ(as_string(req->data), "900150983CD24FB0");
    EXPECT_EQ(req->data_type, TAVRO_RESOURCE_DATA_ID);
}

TEST_F(InputTask, LengthBeyond32BitsIsRefused)
{
    tavro_input_param_t* p = new_input();
    p->data_type = TAVRO_RESOURCE_DATA_RAW;
    p->data = u8("abc");
    p->data_len = 0x100000003ull;
    EXPECT_EQ(tavro_device_input_launch(&dev, p, 5), TAVRO_ERR_ARG);
    // The data length goes back to 0 so that the next refusal can come from the background alone.
    // The low 32 bits of 1 << 40 are all zero: narrowed first, the length would look like an empty
    // background and be dropped without an error.
    p->data_len = 0;
    p->background_data = u8("abc");
    p->background_len = 1ull << 40;
    EXPECT_EQ(tavro_device_input_launch(&dev, p, 5), TAVRO_ERR_ARG);
    EXPECT_TRUE(sent.empty());
}

// Input accepts an asynchronous launch without finish_cb, where evaluate refuses it. The request
// still runs, but the digits are not stored in the record. Attaching a receiver to the same record
// makes the next answer fill it.
TEST_F(InputTask, AsynchronousWithAndWithoutFinishCb)
{
    tavro_input_param_t* p = new_input();
    p->base.async = 1;
    answer_digits();
    EXPECT_EQ(tavro_device_input_launch(&dev, p, 5), TAVRO_ASYNC_ACCEPTED);
    EXPECT_EQ(p->result_data, nullptr) << "nobody to report to: the answer is dropped";

    Finished done;
    report_to(&p->base, &done);
    answer_digits(Answer::Thread);
    EXPECT_EQ(tavro_device_input_launch(&dev, p, 5), TAVRO_ASYNC_ACCEPTED);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(done.status, TAVRO_OK);
    EXPECT_STREQ(p->result_data, "123");
    EXPECT_EQ(p->result_len, 3u);
}

// The -1 is returned and logged as it came, and result_data is still null because an answer with a
// failing status is not copied.
TEST_F(InputTask, SynchronousFailureIsLoggedAndLeavesTheOutputs)
{
    tavro_input_param_t* p = new_input();
    answer(-1);
    EXPECT_EQ(tavro_device_input_launch(&dev, p, 5), -1);
    EXPECT_TRUE(log.has_text("__tavro_sync_request_ -->>-1\n"));
    EXPECT_EQ(p->result_data, nullptr);
}

} // namespace
