// The direct service's record under the machine-wide shared-memory name,
// in this process and as the program tavro_direct_service.
#include "direct_service.h"
#include "tavro_share_mem.h"
#include "vek_proxy_harness.h"
#include "wym_codes.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

// An empty string stands for a failed send or read, so the caller's comparison with a real serial
// fails.
std::string answered_serial(vpx::SocketClient& c)
{
    emterm::Frame r;
    if (!c.send(vpx::request(WYM_CMD_INFORMATION, 1000)) || !c.read(r))
        return std::string();
    return vpx::answered_serial(r);
}

// The inner scope ends both services before the last check. The second one never held the record,
// so its end, which comes first, has nothing to remove.
TEST(DirectRecord, PublishedWithTypeOneUntilTheServiceGoes)
{
    vpx::TempDir dir;
    std::string path = dir.path() + "/direct.sock";
    emterm::Tasks tasks;
    tavro_share_mem_t rec;
    {
        dsvc::DirectService service(tasks, path);
        ASSERT_TRUE(service.publish());
        ASSERT_EQ(tavro_share_mem_get(&rec), 0);
        EXPECT_EQ(rec.type, TAVRO_SHARE_MEM_DIRECT);
        EXPECT_EQ(rec.pid, (int)getpid());
        EXPECT_STREQ(rec.pipe_address, path.c_str());

        // The record is held while its writer lives.
        emterm::Tasks other_tasks;
        dsvc::DirectService other(other_tasks, dir.path() + "/other.sock");
        EXPECT_FALSE(other.publish());
        ASSERT_EQ(tavro_share_mem_get(&rec), 0);
        EXPECT_STREQ(rec.pipe_address, path.c_str());
    }
    EXPECT_NE(tavro_share_mem_get(&rec), 0);
}

TEST(DirectRecord, ProgramServesUntilItsSignal)
{
    vpx::TempDir dir;
    std::string path = dir.path() + "/direct.sock";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe, and it closes the read end it does not use.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = DIRECT_SERVICE_PROGRAM;
    std::string serial = "DS-PROG";
    char* argv[] = {program.data(), path.data(), serial.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, fgets sees end of file instead of blocking if the
    // program exits before it prints.
    close(out[1]);

    FILE* lines = fdopen(out[0], "r");
    char line[512] = {0};
    // The program prints this line after publishing, so the record can be read right away without
    // polling.
    ASSERT_NE(fgets(line, sizeof line, lines), nullptr);
    EXPECT_EQ(std::string(line), "ready " + path + "\n");

    tavro_share_mem_t rec;
    ASSERT_EQ(tavro_share_mem_get(&rec), 0);
    EXPECT_EQ(rec.type, TAVRO_SHARE_MEM_DIRECT);
    EXPECT_EQ(rec.pid, (int)pid);
    EXPECT_STREQ(rec.pipe_address, path.c_str());
    {
        // The scope closes this client before the signal is sent.
        vpx::SocketClient c(rec.pipe_address);
        EXPECT_EQ(answered_serial(c), serial);
    }

    // SIGTERM ends the program's sigwait, and leaving the scope there runs the service's
    // destructor, which removes the record and the socket file.
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    // Waiting for the exit first makes the checks on the record and the file below free of a race.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    fclose(lines);
    EXPECT_NE(tavro_share_mem_get(&rec), 0) << "the record goes with the program";
    struct stat st;
    EXPECT_NE(lstat(path.c_str(), &st), 0) << "and so does its socket file";
}

}  // namespace
