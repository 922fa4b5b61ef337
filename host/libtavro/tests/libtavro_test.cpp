/*
 * Drives the library's context from the client's side: version string, init, level and free with
 * their return codes and printed text, and the layout of the interface table. ContextSequence
 * plays lists of steps on one context, so that each step starts from the state the previous one
 * left. The pool storage and the shutdown are checked from inside, through the tavro_handle_t that
 * tavro_init hangs on data1. For the shutdown, a fake engine with its own thread uses the
 * context's lock, storage and log while tavro_free runs, which works only as long as the engine is
 * stopped before those are taken down.
 */
#include "libtavro.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "tavro_handle.h"
#include "tavro_log.h"

namespace {

// Gives null before tavro_init and after tavro_free, as data1 is null then; use it only on an
// initialised context.
tavro_handle_t* handle_of(tavro_ctx_t* ctx)
{
    return static_cast<tavro_handle_t*>(ctx->data1);
}

TEST(Version, WritesExactlyOneOneOne)
{
    char buf[TAVRO_VERSION_SIZE];
    // The fill value shows which bytes were written: the string takes five characters and its NUL,
    // so everything from index 6 on must still read 0x7f.
    memset(buf, 0x7f, sizeof(buf));
    EXPECT_EQ(tavro_version(buf), 0);
    EXPECT_EQ(memcmp(buf, "1.1.1", 6), 0);
    for (size_t i = 6; i < sizeof(buf); i++) {
        ASSERT_EQ(buf[i], 0x7f) << "byte " << i;
    }
    EXPECT_EQ(tavro_version(nullptr), TAVRO_ERR_ARG);
}

// One step on one context: the call, its result and what it prints.
struct Step {
    // LEVEL sets level 4 in every sequence; result and out belong to this one step, not to the
    // sequence as a whole.
    enum Op { INIT, FREE, LEVEL } op;
    int result;
    const char* out;
    bool initialised_after;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

class ContextSequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(ContextSequence, ResultsAndState)
{
    tavro_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    // Handle of the latest successful init. A refused second init is compared with it, to show
    // that the live context was neither replaced nor rebuilt at another address.
    tavro_handle_t* first = nullptr;
    for (size_t i = 0; i < GetParam().steps.size(); i++) {
        const Step& s = GetParam().steps[i];
        // Output is captured separately for each step, so that a message is pinned to the call
        // that printed it and a silent step must print nothing.
        testing::internal::CaptureStdout();
        int ret = 0;
        switch (s.op) {
        case Step::INIT:
            ret = tavro_init(&ctx);
            break;
        case Step::FREE:
            ret = tavro_free(&ctx);
            break;
        case Step::LEVEL:
            ret = tavro_level(&ctx, 4);
            break;
        }
        EXPECT_EQ(testing::internal::GetCapturedStdout(), s.out) << "step " << i;
        EXPECT_EQ(ret, s.result) << "step " << i;
        EXPECT_EQ(ctx.data1 != nullptr, s.initialised_after) << "step " << i;
        if (s.op == Step::INIT && s.result == 0) {
            first = handle_of(&ctx);
            EXPECT_EQ(first->ctx, &ctx);
            EXPECT_EQ(first->engine, nullptr);
        }
        if (s.op == Step::INIT && s.result == TAVRO_ERR_EXISTS) {
            EXPECT_EQ(handle_of(&ctx), first) << "the existing context must stay";
        }
        if (s.op == Step::LEVEL && s.result == 0) {
            EXPECT_EQ(handle_of(&ctx)->level, 4);
        }
    }
    // The listed sequences end with data1 null, so this is normally a free of an uninitialised
    // context, which returns 0. It releases the handle when a step went wrong.
    tavro_free(&ctx);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContextSequence,
    ::testing::Values(
        Sequence{"InitTwiceThenFreeThenInit",
                 {{Step::INIT, 0, "", true},
                  {Step::INIT, TAVRO_ERR_EXISTS, "exists init\n", true},
                  {Step::FREE, 0, "", false},
                  {Step::INIT, 0, "", true},
                  {Step::FREE, 0, "", false}}},
        Sequence{"FreeNeverInitialised", {{Step::FREE, 0, "", false}, {Step::FREE, 0, "", false}}},
        Sequence{"LevelBeforeInit",
                 {{Step::LEVEL, TAVRO_ERR_NULL, "", false},
                  {Step::INIT, 0, "", true},
                  {Step::LEVEL, 0, "", true},
                  {Step::FREE, 0, "", false},
                  {Step::LEVEL, TAVRO_ERR_NULL, "", false}}}),
    [](const ::testing::TestParamInfo<Sequence>& p) { return p.param.name; });

TEST(Context, NullContextIsRefused)
{
    EXPECT_EQ(tavro_init(nullptr), TAVRO_ERR_NULL);
    EXPECT_EQ(tavro_free(nullptr), TAVRO_ERR_NULL);
    EXPECT_EQ(tavro_level(nullptr, 1), TAVRO_ERR_NULL);
}

// The client may allocate its record larger and fill it as it likes; the
// library writes data1 alone.
TEST(Context, TouchesNothingButData1)
{
    // The 64 bytes behind the record stand for a client's own fields. They get a pattern from
    // their index, so that a write past the record shows up.
    std::vector<uint8_t> block(sizeof(tavro_ctx_t) + 64, 0);
    for (size_t i = sizeof(tavro_ctx_t); i < block.size(); i++) {
        block[i] = (uint8_t)i;
    }
    auto* ctx = reinterpret_cast<tavro_ctx_t*>(block.data());
    int marker = 0;
    ctx->reserved = &marker;
    ctx->level = 77;
    // Taken after the client's fields are set and while data1 is still null, so the last
    // comparison also demands that tavro_free puts data1 back to null.
    std::vector<uint8_t> before = block;

    EXPECT_EQ(tavro_free(ctx), 0);
    EXPECT_EQ(block, before) << "free of a zero context changed it";

    ASSERT_EQ(tavro_init(ctx), 0);
    ASSERT_EQ(tavro_level(ctx, 3), 0);
    // The level given to tavro_level is kept in the handle; the client's own level field must keep
    // its 77.
    EXPECT_EQ(ctx->level, 77);
    EXPECT_EQ(ctx->reserved, &marker);
    ASSERT_EQ(tavro_free(ctx), 0);
    EXPECT_EQ(block, before);
}

TEST(Context, PoolStorageServesUnderTheContextMutex)
{
    tavro_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    ASSERT_EQ(tavro_init(&ctx), 0);
    tavro_handle_t* h = handle_of(&ctx);
    EXPECT_EQ(h->storage.count, TAVRO_STORAGE_POOLS);
    EXPECT_EQ(h->storage.ctx, h);
    ASSERT_NE(h->storage.storage, nullptr);

    // 900 is within the 944 bytes that a 1024-byte storage pool can serve, so it comes from the
    // storage. The 1024 asked for next exceeds that limit and gets a separate pool without the
    // STORAGE flag.
    mem_pool_t* small = mem_pool_storage_get(&h->storage, 900);
    ASSERT_NE(small, nullptr);
    EXPECT_TRUE(small->flags & MEM_POOL_FLAG_STORAGE);
    mem_pool_t* request = mem_pool_storage_get(&h->storage, 1024);
    ASSERT_NE(request, nullptr);
    EXPECT_FALSE(request->flags & MEM_POOL_FLAG_STORAGE);
    EXPECT_EQ(mem_pool_storage_rel(&h->storage, request), 0);
    EXPECT_EQ(mem_pool_storage_rel(&h->storage, small), 0);
    // The lock function left the mutex free.
    ASSERT_EQ(uv_mutex_trylock(&h->mutex), 0);
    uv_mutex_unlock(&h->mutex);
    EXPECT_EQ(tavro_free(&ctx), 0);
}

// An engine with a thread of its own that, when stopped, drops its link the
// way a real one does: it takes the context's write lock, completes its
// pending request by handing the request's pool back to the storage, and
// logs through the context.
struct FakeEngine {
    // Must stay the first member: fake_engine_destroy casts the tavro_engine_t pointer it is given
    // back to FakeEngine.
    tavro_engine_t head;
    uv_thread_t thread;
    uv_mutex_t mutex;
    uv_cond_t cond;
    bool stop;
    mem_pool_t* pending;
    int rel_result;
    std::atomic<int>* destroyed;
};

void fake_engine_thread(void* arg)
{
    auto* e = static_cast<FakeEngine*>(arg);
    uv_mutex_lock(&e->mutex);
    // The flag is tested under the mutex before each wait, so a stop set before this thread first
    // waits is not missed and a spurious wakeup does not end the loop.
    while (!e->stop) {
        uv_cond_wait(&e->cond, &e->mutex);
    }
    uv_mutex_unlock(&e->mutex);

    tavro_handle_t* h = e->head.ctx;
    // tavro_free waits for this thread inside destroy. If it held the context's lock meanwhile,
    // this call would block and the join would never return.
    uv_rwlock_wrlock(&h->lock);
    uv_rwlock_wrunlock(&h->lock);
    // Without its storage the release returns -1, so the 0 expected in destroy proves that the
    // storage was still there.
    e->rel_result = mem_pool_storage_rel(&h->storage, e->pending);
    TAVRO_LOG(h, TAVRO_LOG_TRAFFIC, "req_id-->>%d sync call retrun %d\n", 0, -49);
}

// Follows the order a stop needs: set the flag under the mutex, signal, join, and only then read
// rel_result and destroy the condition and mutex, which the thread uses until it ends. The engine
// frees itself and clears the caller's pointer.
int fake_engine_destroy(tavro_engine_t** engine)
{
    if (engine == nullptr || *engine == nullptr) {
        return TAVRO_ERR_ARG;
    }
    auto* e = reinterpret_cast<FakeEngine*>(*engine);
    uv_mutex_lock(&e->mutex);
    e->stop = true;
    uv_cond_signal(&e->cond);
    uv_mutex_unlock(&e->mutex);
    uv_thread_join(&e->thread);
    EXPECT_EQ(e->rel_result, 0) << "the storage was gone before the engine";
    (*e->destroyed)++;
    uv_cond_destroy(&e->cond);
    uv_mutex_destroy(&e->mutex);
    free(e);
    *engine = nullptr;
    return 0;
}

TEST(Context, FreeStopsTheEngineBeforeTheLockAndStorage)
{
    tavro_ctx_t ctx;
    memset(&ctx, 0, sizeof(ctx));
    LogCapture log;
    log.attach(&ctx);
    ASSERT_EQ(tavro_init(&ctx), 0);
    tavro_handle_t* h = handle_of(&ctx);

    std::atomic<int> destroyed{0};
    // calloc leaves stop false and the function pointers that are not set below null.
    auto* e = static_cast<FakeEngine*>(calloc(1, sizeof(FakeEngine)));
    ASSERT_NE(e, nullptr);
    e->head.ctx = h;
    strcpy(e->head.name, "fake");
    e->head.destroy = fake_engine_destroy;
    e->pending = mem_pool_storage_get(&h->storage, 1024);
    // Neither of the release's results, 0 and -1, so a thread that never got to the release is
    // noticed.
    e->rel_result = -2;
    e->destroyed = &destroyed;
    ASSERT_NE(e->pending, nullptr);
    ASSERT_EQ(uv_mutex_init(&e->mutex), 0);
    ASSERT_EQ(uv_cond_init(&e->cond), 0);
    ASSERT_EQ(uv_thread_create(&e->thread, fake_engine_thread, e), 0);
    // From here tavro_free owns the engine: destroy frees it, so e must not be used after that
    // call. The destroyed counter lives in the test and can still be read.
    h->engine = &e->head;

    EXPECT_EQ(tavro_free(&ctx), 0);
    EXPECT_EQ(destroyed.load(), 1);
    EXPECT_EQ(ctx.data1, nullptr);
    EXPECT_TRUE(log.has_text("req_id-->>0 sync call retrun -49\n"));
}

// The table's layout as the clients build against it.
TEST(Interface, TableLayout)
{
    // Four pointers come first, then twenty functions. Slot 4 is the first function, 7 the fourth,
    // 17 the fourteenth and 23 the last, so an entry inserted, removed or moved across these
    // points breaks the test.
    EXPECT_EQ(sizeof(tavro_interface_t), 4 * sizeof(void*) + 20 * sizeof(void (*)(void)));
    EXPECT_EQ(offsetof(tavro_interface_t, tavro_version), 4 * sizeof(void*));
    EXPECT_EQ(offsetof(tavro_interface_t, tavro_device_enum), 7 * sizeof(void*));
    EXPECT_EQ(offsetof(tavro_interface_t, tavro_device_state), 17 * sizeof(void*));
    EXPECT_EQ(offsetof(tavro_interface_t, tavro_device_request_cancel), 23 * sizeof(void*));
}

} // namespace
