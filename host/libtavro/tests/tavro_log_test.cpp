/*
 * Drives the log entry points, the variadic ones and their va_list twins, and compares what
 * reaches the client's callbacks with the arguments passed in. The fixture links handle to client
 * to capture, so a line travels from the call through handle_.ctx into the capture, and the tests
 * read it back with lines(). The first tests check the file name cut from a path, the macros and
 * binary dumps. The last suite cuts one link of that chain per case and reads standard output
 * instead.
 */
#include "tavro_log.h"

#include <string.h>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "tavro_handle.h"

namespace {

class LogFrontEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Clearing comes first: zeroing client_ after attach would wipe what attach had set in it.
        memset(&client_, 0, sizeof(client_));
        memset(&handle_, 0, sizeof(handle_));
        capture_.attach(&client_);
        handle_.ctx = &client_;
    }

    // capture_ is declared last and so is destroyed first, while client_ still exists.
    tavro_ctx_t client_;
    tavro_handle_t handle_;
    LogCapture capture_;
};

// Lets a test reach the va_list variant with plain arguments, at a fixed level 2. The attribute
// counts parameters from 1: the format is the third and its arguments start at the fourth, so the
// compiler checks the calls.
__attribute__((format(printf, 3, 4))) int log_v(tavro_handle_t* h, const char* file,
                                                const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int ret = on_tavro_log_v_(h, 2, file, "fn", 7, 9, fmt, args);
    va_end(args);
    return ret;
}

// Fixes level 5 and the path "x/y.cpp", so a dump sent through here must show up under the file
// "y.cpp".
__attribute__((format(printf, 4, 5))) int dump_v(tavro_handle_t* h, const void* data,
                                                 unsigned int len, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    int ret = on_tavro_log_dump_v_(h, 5, "x/y.cpp", "fn", 7, 9, data, len, fmt, args);
    va_end(args);
    return ret;
}

struct BaseNameCase {
    const char* path;
    const char* base;
};

// LogFrontEnd is already a Test, so only the parameter interface is added; TestWithParam would
// bring in a second Test base.
class BaseName : public LogFrontEnd, public ::testing::WithParamInterface<BaseNameCase> {};

TEST_P(BaseName, LineReachesLogCbWithTheFileNameAlone)
{
    const BaseNameCase& c = GetParam();
    EXPECT_EQ(on_tavro_log_(&handle_, 3, c.path, "function", 42, 17, "n=%d s=%s", 5, "x"), 0);
    EXPECT_EQ(log_v(&handle_, c.path, "v%d", 1), 0);
    auto lines = capture_.lines();
    // ASSERT, because the indexing below would run past the end of a shorter list.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, 3);
    EXPECT_EQ(lines[0].file, c.base);
    EXPECT_EQ(lines[0].thread, 42u);
    EXPECT_EQ(lines[0].line, 17);
    EXPECT_EQ(lines[0].text, "n=5 s=x");
    EXPECT_EQ(lines[1].level, 2);
    EXPECT_EQ(lines[1].file, c.base);
    EXPECT_EQ(lines[1].text, "v1");
}

// The name is what follows the last slash: a path without one stays whole, and "dir/" leaves
// nothing.
INSTANTIATE_TEST_SUITE_P(Paths, BaseName,
                         ::testing::Values(BaseNameCase{"dir1/dir2/engine.cpp", "engine.cpp"},
                                           BaseNameCase{"/abs/path/x.c", "x.c"},
                                           BaseNameCase{"plain.cpp", "plain.cpp"},
                                           BaseNameCase{"dir/", ""}));

TEST_F(LogFrontEnd, MacroPassesTheCallSite)
{
    // The macro call must stay on the very next line, or the expected number is wrong.
    int line = __LINE__ + 1;
    TAVRO_LOG(&handle_, TAVRO_LOG_INFO, "type -->%d\n", 2);
    auto lines = capture_.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].file, "tavro_log_test.cpp");
    EXPECT_EQ(lines[0].line, line);
    EXPECT_EQ(lines[0].thread, (unsigned long)uv_thread_self());
    EXPECT_EQ(lines[0].text, "type -->2\n");
}

TEST_F(LogFrontEnd, DumpCarriesTheExactBytes)
{
    // The NUL in second place would cut any copy made with string functions down to one byte
    // instead of five.
    const char bytes[] = {'a', 0, '\xff', 0, 'z'};
    TAVRO_LOG_DUMP(&handle_, TAVRO_LOG_TRAFFIC, bytes, 5u, "frame %s %d", "out", 38);
    EXPECT_EQ(dump_v(&handle_, bytes, 3, "again"), 0);
    auto lines = capture_.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, TAVRO_LOG_TRAFFIC);
    EXPECT_EQ(lines[0].file, "tavro_log_test.cpp");
    EXPECT_EQ(lines[0].data, std::string(bytes, 5));
    EXPECT_EQ(lines[0].text, "frame out 38");
    EXPECT_EQ(lines[1].file, "y.cpp");
    EXPECT_EQ(lines[1].data, std::string(bytes, 3));
}

// What is printed on standard output when a line cannot be delivered.
struct Undelivered {
    // Also becomes the test's name suffix, so it may hold only letters, digits and underscores.
    const char* name;
    bool null_handle;
    bool null_client;
    bool null_callbacks;
    const char* line_out;   // on_tavro_log_ and on_tavro_log_v_
    const char* dump_out;   // on_tavro_log_dump_
    const char* dump_v_out; // on_tavro_log_dump_v_
};

class UndeliveredTest : public LogFrontEnd, public ::testing::WithParamInterface<Undelivered> {};

TEST_P(UndeliveredTest, DropsAndPrints)
{
    const Undelivered& c = GetParam();
    if (c.null_callbacks) {
        client_.log_cb = nullptr;
        client_.log_dump_cb = nullptr;
    }
    if (c.null_client) {
        handle_.ctx = nullptr;
    }
    tavro_handle_t* h = c.null_handle ? nullptr : &handle_;

    // GetCapturedStdout ends a capture, so one is started per call and each output is compared on
    // its own.
    testing::internal::CaptureStdout();
    EXPECT_EQ(on_tavro_log_(h, 2, "f.cpp", "fn", 1, 1, "x"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line_out);
    testing::internal::CaptureStdout();
    EXPECT_EQ(log_v(h, "f.cpp", "x"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line_out);
    testing::internal::CaptureStdout();
    EXPECT_EQ(on_tavro_log_dump_(h, 2, "f.cpp", "fn", 1, 1, "ab", 2, "x"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.dump_out);
    testing::internal::CaptureStdout();
    EXPECT_EQ(dump_v(h, "ab", 2, "x"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.dump_v_out);
    // With a null client or handle the callbacks are still attached, so this shows that nothing
    // slipped through to them.
    EXPECT_TRUE(capture_.lines().empty());
}

// The texts are compared whole, with no newline at the end; rewording a message in the library
// means changing it here too.
INSTANTIATE_TEST_SUITE_P(
    Cases, UndeliveredTest,
    ::testing::Values(
        Undelivered{"NoCallbacks", false, false, true, "", "", "handle->ctx is null"},
        Undelivered{"NoClient", false, true, false, "", "", "handle->ctx is null"},
        Undelivered{"NoHandle", true, false, false, "ctx is null", "", "ctx is null"}),
    [](const ::testing::TestParamInfo<Undelivered>& p) { return p.param.name; });

} // namespace
