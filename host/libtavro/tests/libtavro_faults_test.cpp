// tavro_init when a lock cannot be made. The test program defines libuv's
// lock constructors itself, so that the context's calls reach these first;
// unless a failure is armed they pass on to libuv.

#include <dlfcn.h>
#include <string.h>

#include <gtest/gtest.h>
#include <uv.h>

#include "libtavro.h"

namespace {

// While armed, a constructor returns before it counts, so the init counters hold the calls passed
// on to libuv and can be compared with the destroy counters.
bool fail_rwlock_init = false;
bool fail_mutex_init = false;
int rwlock_inits = 0;
int rwlock_destroys = 0;
int mutex_inits = 0;
int mutex_destroys = 0;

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
    return real<int (*)(uv_rwlock_t*)>("uv_rwlock_init")(lock);
}

extern "C" void uv_rwlock_destroy(uv_rwlock_t* lock)
{
    rwlock_destroys++;
    real<void (*)(uv_rwlock_t*)>("uv_rwlock_destroy")(lock);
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

} // namespace
