// The shared-memory record under its machine-wide name. Every test starts
// and ends without the object, also when it fails.

#include "tavro_share_mem.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

// Serves as both uid and gid of the child. It only has to differ from root's, because the test
// that uses it runs as root.
const uid_t k_other_user = 65534;

// Builds a record whose unused bytes are all zero, since tests compare whole records with memcmp.
// The copy stops one byte before the end of pipe_address, so the zero there terminates even a cut
// address.
tavro_share_mem_t record(int pid, const std::string& address, uint8_t type = TAVRO_SHARE_MEM_PROXY)
{
    tavro_share_mem_t rec;
    memset(&rec, 0, sizeof(rec));
    rec.type = type;
    rec.pid = pid;
    strncpy(rec.pipe_address, address.c_str(), sizeof(rec.pipe_address) - 1);
    return rec;
}

// A child that returns the given status from fn and never comes back into
// the test; the parent gets its pid after it ended.
template <typename Fn>
pid_t run_child(Fn fn, int* status)
{
    // Text still buffered here would be copied into the child, and could appear twice once the
    // child flushes.
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // _exit skips exit handlers and static destructors, so the child does not run the test
        // program's cleanup.
        _exit(fn());
    }
    // Reaping matters: until it is waited for, an ended child remains as a zombie and its pid
    // still looks alive to kill().
    waitpid(pid, status, 0);
    return pid;
}

class ShareMem : public ::testing::Test {
protected:
    // Clears what a killed run may have left. The result is ignored, as there is usually nothing
    // to remove.
    void SetUp() override { shm_unlink(TAVRO_SHARE_MEM_NAME); }
    void TearDown() override
    {
        // Destroy returns -1 for a null handle, so it is called only when a test left one behind.
        if (handle_ != nullptr) {
            tavro_share_mem_destroy(&handle_);
        }
        // Catches objects without a handle in this process, such as those from write_object or
        // from a child that ended.
        shm_unlink(TAVRO_SHARE_MEM_NAME);
    }

    // Writes an object by hand: size bytes of data, the given mode.
    static void write_object(const void* data, size_t size, mode_t mode)
    {
        // The mode is set afterwards with fchmod because the umask filters the one given here:
        // under umask 022, 0666 would become 0644 and the WorldWritable case would test nothing.
        int fd = shm_open(TAVRO_SHARE_MEM_NAME, O_RDWR | O_CREAT | O_EXCL, 0600);
        // ASSERT returns only from this helper, which therefore has to be void; the calling test
        // goes on after a failure here.
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchmod(fd, mode), 0);
        ASSERT_EQ(ftruncate(fd, (off_t)size), 0);
        // A size of 0 leaves an empty object. Otherwise size bytes are read from data, so size
        // must not exceed what data points to.
        if (size > 0) {
            ASSERT_EQ(pwrite(fd, data, size, 0), (ssize_t)size);
        }
        close(fd);
    }

    // Asks the system directly instead of tavro_share_mem_get, which also reports -1 for an object
    // that exists but is unusable.
    static bool object_exists()
    {
        int fd = shm_open(TAVRO_SHARE_MEM_NAME, O_RDONLY, 0);
        if (fd < 0) {
            return false;
        }
        close(fd);
        return true;
    }

    // Tests create into this member so that TearDown releases it even when an ASSERT ends the test
    // early.
    tavro_share_mem_handle_t* handle_ = nullptr;
};

TEST_F(ShareMem, CreateGetDestroy)
{
    tavro_share_mem_t rec = record(getpid(), "/tmp/vek_proxy_pipe.sock");
    ASSERT_EQ(tavro_share_mem_create(&rec, &handle_), 0);
    ASSERT_NE(handle_, nullptr);

    tavro_share_mem_t got;
    // The filler makes sure that the bytes compared below, including the zero tail of the address,
    // were really written by get.
    memset(&got, 0xAB, sizeof(got));
    ASSERT_EQ(tavro_share_mem_get(&got), 0);
    EXPECT_EQ(memcmp(&got, &rec, sizeof(rec)), 0);

    struct stat st;
    // On Linux a POSIX shared memory object appears as a file in /dev/shm, so this also pins the
    // name other programs look for.
    ASSERT_EQ(stat("/dev/shm/tavro_shared_memory", &st), 0);
    EXPECT_EQ(st.st_size, TAVRO_SHARE_MEM_SIZE);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    EXPECT_EQ(tavro_share_mem_destroy(&handle_), 0);
    EXPECT_EQ(handle_, nullptr);
    EXPECT_FALSE(object_exists());
    EXPECT_EQ(tavro_share_mem_get(&got), -1);
}

TEST_F(ShareMem, NullArgumentsFail)
{
    tavro_share_mem_t rec = record(getpid(), "/tmp/s");
    testing::internal::CaptureStdout();
    EXPECT_EQ(tavro_share_mem_create(nullptr, &handle_), -1);
    EXPECT_EQ(tavro_share_mem_create(&rec, nullptr), -1);
    std::string out = testing::internal::GetCapturedStdout();
    // Only the end of the message is checked; the part that names the argument is free to change.
    EXPECT_NE(out.find("] is null\n"), std::string::npos) << out;
    EXPECT_EQ(tavro_share_mem_get(nullptr), -1);
    EXPECT_EQ(tavro_share_mem_destroy(nullptr), -1);
    // A valid pointer to a null handle is a different case from a null pointer; both fail.
    EXPECT_EQ(tavro_share_mem_destroy(&handle_), -1);
    EXPECT_FALSE(object_exists());
}

// Both records carry this process's pid, which is alive, so the second create must be refused and
// the first record must stay as it was.
TEST_F(ShareMem, LiveHolderKeepsTheObject)
{
    tavro_share_mem_t mine = record(getpid(), "/tmp/first");
    ASSERT_EQ(tavro_share_mem_create(&mine, &handle_), 0);

    tavro_share_mem_t other = record(getpid(), "/tmp/second");
    tavro_share_mem_handle_t* second = nullptr;
    testing::internal::CaptureStdout();
    EXPECT_EQ(tavro_share_mem_create(&other, &second), -1);
    // 17 is EEXIST on Linux, with the text strerror gives for it.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "shm_open error,17:File exists\n");
    EXPECT_EQ(second, nullptr);

    tavro_share_mem_t got;
    ASSERT_EQ(tavro_share_mem_get(&got), 0);
    EXPECT_STREQ(got.pipe_address, "/tmp/first");
}

// The publisher crashed: its object stays, with its pid; the next creator
// takes it over.
TEST_F(ShareMem, TakesOverFromAWriterThatDied)
{
    int status = 0;
    pid_t child = run_child(
        [] {
            // The child ends without destroying its handle, and that is what leaves the object
            // behind as a crash would.
            tavro_share_mem_t rec = record(getpid(), "/tmp/dead_writer.sock");
            tavro_share_mem_handle_t* h = nullptr;
            return tavro_share_mem_create(&rec, &h) == 0 ? 0 : 1;
        },
        &status);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    tavro_share_mem_t got;
    ASSERT_EQ(tavro_share_mem_get(&got), 0) << "the dead writer's record stays readable";
    EXPECT_EQ(got.pid, child);
    EXPECT_STREQ(got.pipe_address, "/tmp/dead_writer.sock");
    EXPECT_EQ(is_process_running(child), 0);

    // The type differs from the dead writer's too, so the memcmp at the end would notice any part
    // of the old record that survived.
    tavro_share_mem_t mine = record(getpid(), "/tmp/new_writer.sock", TAVRO_SHARE_MEM_DIRECT);
    testing::internal::CaptureStdout();
    int ret = tavro_share_mem_create(&mine, &handle_);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "pid [" + std::to_string(child) + "] is not run\n");
    // Checked only after the captured output was fetched, so a failure does not leave standard
    // output captured.
    ASSERT_EQ(ret, 0);
    ASSERT_EQ(tavro_share_mem_get(&got), 0);
    EXPECT_EQ(memcmp(&got, &mine, sizeof(mine)), 0);
}

// A record whose pid is 0 or negative was never a live writer's: kill()
// would take it for this process group or for every process.
TEST_F(ShareMem, WriterWithoutAPidIsTakenOver)
{
    // Create stores the pid it is given, which is how a record with an impossible one gets
    // published here.
    for (int bad_pid : {0, -1}) {
        SCOPED_TRACE(bad_pid);
        tavro_share_mem_t stale = record(bad_pid, "/tmp/stale.sock");
        tavro_share_mem_handle_t* first = nullptr;
        ASSERT_EQ(tavro_share_mem_create(&stale, &first), 0);

        tavro_share_mem_t mine = record(getpid(), "/tmp/mine.sock");
        testing::internal::CaptureStdout();
        int ret = tavro_share_mem_create(&mine, &handle_);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "pid [" + std::to_string(bad_pid) + "] is not run\n");
        tavro_share_mem_t got;
        int got_ret = tavro_share_mem_get(&got);
        // Both handles are released before the ASSERTs, because TearDown does not know about
        // first. The record is read before that, since destroy removes the name. It also nulls
        // handle_ for the next round.
        tavro_share_mem_destroy(&first);
        tavro_share_mem_destroy(&handle_);
        ASSERT_EQ(ret, 0);
        ASSERT_EQ(got_ret, 0);
        EXPECT_EQ(got.pid, getpid());
    }
}

// Objects that hold no usable record read as none, without touching bytes
// past the object's end.
struct BadObject {
    const char* name;
    // A full record is 264 bytes, an 8-byte header and 256 bytes of address.
    size_t size;
    mode_t mode;
    size_t address_len; // 'a's in pipe_address, no NUL when 256
};

class ShareMemBadObject : public ShareMem, public ::testing::WithParamInterface<BadObject> {};

TEST_P(ShareMemBadObject, ReadsAsNoRecord)
{
    const BadObject& c = GetParam();
    tavro_share_mem_t rec = record(getpid(), "");
    // For lengths below 256 the zeros from record() terminate the text; 256 fills the field and
    // leaves no NUL.
    memset(rec.pipe_address, 'a', c.address_len);
    write_object(&rec, c.size, c.mode);

    tavro_share_mem_t got;
    memset(&got, 0, sizeof(got));
    EXPECT_EQ(tavro_share_mem_get(&got), -1);
    // Nor can a creator take it over.
    tavro_share_mem_t mine = record(getpid(), "/tmp/mine.sock");
    EXPECT_EQ(tavro_share_mem_create(&mine, &handle_), -1);
    EXPECT_EQ(handle_, nullptr);
}

// 263 is one byte below a full record. 108 characters fit the field but not a Linux socket
// address, whose path has 108 bytes including the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShareMemBadObject,
    ::testing::Values(BadObject{"Empty", 0, 0644, 4}, BadObject{"HeaderOnly", 8, 0644, 4},
                      BadObject{"OneByteShort", 263, 0644, 4},
                      BadObject{"WorldWritable", 264, 0666, 4},
                      BadObject{"GroupWritable", 264, 0664, 4},
                      BadObject{"AddressWithoutNul", 264, 0644, 256},
                      BadObject{"AddressTooLongForASocket", 264, 0644, 108}),
    [](const ::testing::TestParamInfo<BadObject>& p) { return p.param.name; });

// The counterpart to the 108 case above: 107 characters plus the NUL just fit, and one more is
// refused by create itself, leaving no object behind.
TEST_F(ShareMem, LongestSocketPathIsAccepted)
{
    std::string longest(107, 'p');
    longest[0] = '/';
    tavro_share_mem_t rec = record(getpid(), longest);
    ASSERT_EQ(tavro_share_mem_create(&rec, &handle_), 0);
    tavro_share_mem_t got;
    ASSERT_EQ(tavro_share_mem_get(&got), 0);
    EXPECT_EQ(std::string(got.pipe_address), longest);
    ASSERT_EQ(tavro_share_mem_destroy(&handle_), 0);

    rec = record(getpid(), longest + "p");
    EXPECT_EQ(tavro_share_mem_create(&rec, &handle_), -1);
    EXPECT_FALSE(object_exists());
    // With no NUL anywhere in the field, create must find the length without reading past its 256
    // bytes.
    memset(rec.pipe_address, 'p', sizeof(rec.pipe_address));
    EXPECT_EQ(tavro_share_mem_create(&rec, &handle_), -1);
    EXPECT_FALSE(object_exists());
}

// Any local user can create the machine-wide name: a record of another user
// would point this process at that user's socket.
TEST_F(ShareMem, RecordOfAnotherUserIsRefused)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to act as another user";
    }
    int status = 0;
    run_child(
        [] {
            // The group goes first, because after setuid the process no longer has the right to
            // change it. The return values 2, 3 and 4 tell which step failed.
            if (setgid(k_other_user) != 0 || setuid(k_other_user) != 0) {
                return 2;
            }
            tavro_share_mem_t rec = record(getpid(), "/tmp/other_user.sock");
            tavro_share_mem_handle_t* h = nullptr;
            if (tavro_share_mem_create(&rec, &h) != 0) {
                return 3;
            }
            tavro_share_mem_t got;
            // The owner itself reads its record.
            return tavro_share_mem_get(&got) == 0 ? 0 : 4;
        },
        &status);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    struct stat st;
    ASSERT_EQ(stat("/dev/shm/tavro_shared_memory", &st), 0);
    // Makes sure that the owner really is the other user, so that the refusal below has the
    // intended cause.
    ASSERT_EQ(st.st_uid, k_other_user);

    tavro_share_mem_t got;
    testing::internal::CaptureStdout();
    EXPECT_EQ(tavro_share_mem_get(&got), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("refused"), std::string::npos) << out;

    // Its writer is gone, but the object is not ours to take over.
    tavro_share_mem_t mine = record(getpid(), "/tmp/mine.sock");
    EXPECT_EQ(tavro_share_mem_create(&mine, &handle_), -1);
}

// A handle with neither descriptor nor mapping must still be accepted: destroy removes the name
// and nulls the caller's pointer.
TEST_F(ShareMem, DestroyOfAnEmptyHandleRemovesTheName)
{
    tavro_share_mem_t rec = record(getpid(), "/tmp/s");
    write_object(&rec, sizeof(rec), 0644);
    auto* h = static_cast<tavro_share_mem_handle_t*>(calloc(1, sizeof(tavro_share_mem_handle_t)));
    ASSERT_NE(h, nullptr);
    h->fd = -1;
    h->map = nullptr;
    EXPECT_EQ(tavro_share_mem_destroy(&h), 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_FALSE(object_exists());
}

// Pid 1 exists whoever runs the test, but an ordinary user may not signal it, so a lack of
// permission has to count as running. 0 and negative values would address process groups and must
// give 0.
TEST(ProcessRunning, Cases)
{
    int status = 0;
    pid_t gone = run_child([] { return 0; }, &status);
    struct Case {
        int pid;
        int running;
    } cases[] = {{getpid(), 1}, {1, 1}, {gone, 0}, {0, 0}, {-1, 0}, {-getpid(), 0}};
    for (const Case& c : cases) {
        EXPECT_EQ(is_process_running(c.pid), c.running) << c.pid;
    }
}

} // namespace
