// The plug-in on the tray's own socket path, which is machine-wide.
#include "task_terminal.h"
#include "vek_proxy_harness.h"
#include "virtual_usb.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

// One tray host serves VEK_PROXY_PIPE_PATH itself while an emulated terminal sits on the bus. The
// path must be free at the start; init then creates a 0600 socket, a client enumerates and opens
// the terminal through it, and free takes the file away again.
TEST(VekProxyMachine, ServesTheTraysSocketPath)
{
    vusb::Bus bus;
    vusb::TerminalInfo info;
    info.serial = "PX-M";
    emterm::TaskTerminal terminal(bus, info);
    struct stat st;
    ASSERT_NE(lstat(VEK_PROXY_PIPE_PATH, &st), 0) << "another service holds the path";
    {
        vpx::TrayHost tray(VEK_PROXY_PIPE_PATH);
        ASSERT_EQ(tray.init(), 0);
        ASSERT_EQ(lstat(VEK_PROXY_PIPE_PATH, &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        vpx::SocketClient client(VEK_PROXY_PIPE_PATH);
        EXPECT_EQ(client.enumerate(), (std::vector<std::string>{"PX-M"}));
        EXPECT_NE(client.open("PX-M"), 0u);
        ASSERT_EQ(tray.free(), 0);
    }
    EXPECT_NE(lstat(VEK_PROXY_PIPE_PATH, &st), 0) << "removed by free";
}
