// tavro_init when a lock cannot be made, and calls that would take a lock
// of a freed context. The test program defines libuv's lock functions
// itself, so that the context's calls reach these first; unless a failure
// is armed they pass on to libuv.

#include <dlfcn.h>
#include <string.h>

#include <gtest/gtest.h>
#include <uv.h>

#include <set>

#include "libtavro.h"

namespace {

bool fail_rwlock_init = false;
bool fail_mutex_init = false;
int rwlock_inits = 0;
int rwlock_destroys = 0;
int mutex_inits = 0;
int mutex_destroys = 0;
// Read-write locks destroyed and not made again, and the calls that took one.
std::set<const uv_rwlock_t*> destroyed_rwlocks;
int taken_after_destroy = 0;

template <typename Fn>
Fn real(const char* name)
{
    // RTLD_NEXT looks past this program for the next definition of the name, which is libuv's own;
    // calling uv_mutex_init by name here would enter the wrapper again and recurse without end.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int uv_rwlock_init(uv_rwlock_t* lock)
{
    if (fail_rwlock_init) {
        return UV_ENOMEM;
    }
    rwlock_inits++;
    destroyed_rwlocks.erase(lock);
    return real<int (*)(uv_rwlock_t*)>("uv_rwlock_init")(lock);
}

extern "C" void uv_rwlock_destroy(uv_rwlock_t* lock)
{
    rwlock_destroys++;
    destroyed_rwlocks.insert(lock);
    real<void (*)(uv_rwlock_t*)>("uv_rwlock_destroy")(lock);
}

extern "C" void uv_rwlock_rdlock(uv_rwlock_t* lock)
{
    if (destroyed_rwlocks.count(lock) != 0) {
        taken_after_destroy++;
        return;
    }
    real<void (*)(uv_rwlock_t*)>("uv_rwlock_rdlock")(lock);
}

extern "C" void uv_rwlock_wrlock(uv_rwlock_t* lock)
{
    if (destroyed_rwlocks.count(lock) != 0) {
        taken_after_destroy++;
        return;
    }
    real<void (*)(uv_rwlock_t*)>("uv_rwlock_wrlock")(lock);
}

extern "C" int uv_mutex_init(uv_mutex_t* mutex)
{
    if (fail_mutex_init) {
        return UV_ENOMEM;
    }
    mutex_inits++;
    return real<int (*)(uv_mutex_t*)>("uv_mutex_init")(mutex);
}

extern "C" void uv_mutex_destroy(uv_mutex_t* mutex)
{
    mutex_destroys++;
    real<void (*)(uv_mutex_t*)>("uv_mutex_destroy")(mutex);
}

namespace {

struct Fault {
    const char* name;
    bool rwlock;
    bool mutex;
};

class InitFault : public ::testing::TestWithParam<Fault> {
protected:
    void SetUp() override
    {
        // The counters are global, so calls from an earlier case would otherwise count in this
        // one.
        rwlock_inits = rwlock_destroys = mutex_inits = mutex_destroys = 0;
    }
    // Disarms even when an ASSERT has left the test body early, so that a later test gets working
    // locks.
    void TearDown() override { fail_rwlock_init = fail_mutex_init = false; }
};

TEST_P(InitFault, UndoesItselfAndReportsNoMemory)
{
    tavro_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    fail_rwlock_init = GetParam().rwlock;
    fail_mutex_init = GetParam().mutex;
    EXPECT_EQ(tavro_init(&ctx), TAVRO_ERR_NO_MEM);
    EXPECT_EQ(ctx.data1, nullptr);
    // Whatever was made is destroyed again (the leak check sees the rest).
    EXPECT_EQ(rwlock_destroys, rwlock_inits);
    EXPECT_EQ(mutex_destroys, mutex_inits);

    fail_rwlock_init = fail_mutex_init = false;
    // The context is not zeroed again before this call: it goes in just as the failed init left
    // it.
    ASSERT_EQ(tavro_init(&ctx), 0) << "a failed init must leave the context reusable";
    EXPECT_EQ(tavro_free(&ctx), 0);
    // The counters were not reset after the failure, so these totals cover the failed init, the
    // successful one and the free together.
    EXPECT_EQ(rwlock_destroys, rwlock_inits);
    EXPECT_EQ(mutex_destroys, mutex_inits);
}

INSTANTIATE_TEST_SUITE_P(Locks, InitFault,
                         ::testing::Values(Fault{"ReadWriteLock", true, false},
                                           Fault{"Mutex", false, true}),
                         [](const ::testing::TestParamInfo<Fault>& p) {
                             return p.param.name;
                         });

// A device context closed before tavro_free keeps the freed context in its
// ctx: every call looks at data1 first and takes no lock of the context.
TEST(AfterFree, CallsOnAClosedDeviceContextNeverReachTheFreedContext)
{
    tavro_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    ASSERT_EQ(tavro_init(&ctx), 0);
    tavro_device_ctx_t dev;
    memset(&dev, 0, sizeof(dev));
    dev.ctx = ctx.data1; // as a close leaves it
    ASSERT_EQ(tavro_free(&ctx), 0);
    taken_after_destroy = 0;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(tavro_device_close(&dev), TAVRO_ERR_NULL);
    EXPECT_EQ(tavro_device_request_cancel(&dev, 1), TAVRO_ERR_NULL);
    tavro_mem_pool_t* pool = nullptr;
    EXPECT_EQ(tavro_device_pool_create(&dev, &pool), TAVRO_ERR_OTHER);
    tavro_state_param_t state;
    memset(&state, 0, sizeof(state));
    EXPECT_EQ(tavro_device_state(&dev, &state, 1), TAVRO_ERR_NULL);
    void* rec = nullptr;
    EXPECT_NE(tavro_device_request_create(&dev, 0x02F12002u, &rec), 0);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(taken_after_destroy, 0) << "a lock of the freed context was taken";
}

} // namespace
