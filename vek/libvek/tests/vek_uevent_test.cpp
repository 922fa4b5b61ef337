// Kernel hotplug messages: accepted, ignored and malformed ones.
#include "vek_test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const uint32_t kVid = 0x1209;
const uint32_t kPid = 0x7a01;

std::string message(const std::string& header, const std::vector<std::string>& env)
{
    std::string m = header;
    m.push_back('\0');
    for (const auto& e : env) {
        m += e;
        m.push_back('\0');
    }
    return m;
}

std::vector<std::string> usb_env(const std::string& action, const std::string& devtype,
                                 const std::string& product)
{
    return {"ACTION=" + action,
            "DEVPATH=/devices/usb1/1-4",
            "SUBSYSTEM=usb",
            "MAJOR=189",
            "MINOR=3",
            "DEVNAME=bus/usb/001/004",
            "DEVTYPE=" + devtype,
            "PRODUCT=" + product,
            "TYPE=0/0/0",
            "BUSNUM=001",
            "DEVNUM=004",
            "SEQNUM=4711"};
}

struct UeventCase {
    const char* name;
    std::string data;
    int parse;
    int kind;
    const char* log;
};

class Uevent : public ::testing::TestWithParam<UeventCase> {};

TEST_P(Uevent, Classifies)
{
    const UeventCase& c = GetParam();
    vek_test::PoolHandle pool;
    uevent_t ev{};
    int r = vek_uevent_parse(&ev, c.data.data(), c.data.size(), &pool.get()->log);
    EXPECT_EQ(r, c.parse);
    if (c.log) {
        EXPECT_TRUE(pool.log.contains(c.log)) << c.log;
    }
    if (r != 0) {
        return;
    }
    char path[256] = {0};
    EXPECT_EQ(vek_uevent_filter(&ev, kVid, kPid, path), c.kind);
    if (c.kind != VEK_UEVENT_IGNORE) {
        EXPECT_STREQ(path, "/dev/bus/usb/001/004");
    }
}

const std::string kHeader = "remove@/devices/usb1/1-4";

INSTANTIATE_TEST_SUITE_P(
    Messages, Uevent,
    ::testing::Values(
        UeventCase{"remove", message(kHeader, usb_env("remove", "usb_device", "1209/7a01/100")),
                   VEK_OK, VEK_UEVENT_REMOVE, nullptr},
        UeventCase{"add",
                   message("add@/devices/usb1/1-4", usb_env("add", "usb_device", "1209/7a01/100")),
                   VEK_OK, VEK_UEVENT_ADD, nullptr},
        UeventCase{
            "bind",
            message("bind@/devices/usb1/1-4", usb_env("bind", "usb_device", "1209/7a01/100")),
            VEK_OK, VEK_UEVENT_IGNORE, nullptr},
        UeventCase{"interface",
                   message(kHeader, usb_env("remove", "usb_interface", "1209/7a01/100")), VEK_OK,
                   VEK_UEVENT_IGNORE, nullptr},
        UeventCase{"other_vendor", message(kHeader, usb_env("remove", "usb_device", "1d6b/2/515")),
                   VEK_OK, VEK_UEVENT_IGNORE, nullptr},
        UeventCase{"longer_product_id",
                   message(kHeader, usb_env("remove", "usb_device", "1209/7a012/100")), VEK_OK,
                   VEK_UEVENT_IGNORE, nullptr},
        UeventCase{"upper_case_hex",
                   message(kHeader, usb_env("remove", "usb_device", "1209/7A01/100")), VEK_OK,
                   VEK_UEVENT_IGNORE, nullptr},
        UeventCase{
            "no_devname",
            message(kHeader, {"ACTION=remove", "DEVTYPE=usb_device", "PRODUCT=1209/7a01/100"}),
            VEK_OK, VEK_UEVENT_IGNORE, nullptr},
        UeventCase{
            "no_product",
            message(kHeader, {"ACTION=remove", "DEVNAME=bus/usb/001/004", "DEVTYPE=usb_device"}),
            VEK_OK, VEK_UEVENT_IGNORE, nullptr},
        UeventCase{"header_too_short", std::string("a@/", 4), VEK_ERR_OTHER, VEK_UEVENT_IGNORE,
                   "invalid message length\n"},
        UeventCase{"empty", std::string(), VEK_ERR_OTHER, VEK_UEVENT_IGNORE,
                   "invalid message length\n"},
        UeventCase{"no_nul_at_all", std::string(1600, 'x'), VEK_ERR_OTHER, VEK_UEVENT_IGNORE,
                   "invalid message length\n"},
        UeventCase{"no_at_slash",
                   message("libudev", usb_env("remove", "usb_device", "1209/7a01/100")),
                   VEK_ERR_OTHER, VEK_UEVENT_IGNORE, "unrecognized message header\n"},
        UeventCase{"empty_action",
                   message("@/devices/usb1/1-4", usb_env("remove", "usb_device", "1209/7a01/100")),
                   VEK_ERR_OTHER, VEK_UEVENT_IGNORE, "bad action string"}),
    [](const ::testing::TestParamInfo<UeventCase>& p) { return std::string(p.param.name); });

TEST(UeventParse, RecordsTheKeysAndAtMost31Strings)
{
    std::vector<std::string> env = usb_env("remove", "usb_device", "1209/7a01/100");
    for (int i = 0; i < 40; ++i) {
        env.push_back("X" + std::to_string(i) + "=1");
    }
    std::string data = message(kHeader, env);
    uevent_t ev{};
    ASSERT_EQ(vek_uevent_parse(&ev, data.data(), data.size(), nullptr), VEK_OK);
    EXPECT_STREQ(ev.action, "remove");
    EXPECT_STREQ(ev.devpath, "/devices/usb1/1-4");
    EXPECT_STREQ(ev.msg.ACTION, "remove");
    EXPECT_STREQ(ev.msg.DEVPATH, "/devices/usb1/1-4");
    EXPECT_STREQ(ev.msg.SUBSYSTEM, "usb");
    EXPECT_STREQ(ev.msg.MAJOR, "189");
    EXPECT_STREQ(ev.msg.MINOR, "3");
    EXPECT_STREQ(ev.msg.DEVNAME, "bus/usb/001/004");
    EXPECT_STREQ(ev.msg.DEVTYPE, "usb_device");
    EXPECT_EQ(ev.msg.DRIVER, nullptr);
    EXPECT_STREQ(ev.msg.PRODUCT, "1209/7a01/100");
    EXPECT_STREQ(ev.msg.TYPE, "0/0/0");
    EXPECT_STREQ(ev.msg.BUSNUM, "001");
    EXPECT_STREQ(ev.msg.DEVNUM, "004");
    EXPECT_STREQ(ev.msg.SEQNUM, "4711");
    int count = 0;
    while (count < VEK_UEVENT_ENVP && ev.envp[count]) {
        ++count;
    }
    EXPECT_EQ(count, 31);
    EXPECT_STREQ(ev.envp[30], "X18=1");
}

TEST(UeventParse, LongMessageIsCutAt1535Bytes)
{
    std::vector<std::string> env = {"ACTION=remove", "DEVTYPE=usb_device", "PRODUCT=1209/7a01/100",
                                    "PAD=" + std::string(1500, 'p'), "DEVNAME=bus/usb/001/004"};
    std::string data = message(kHeader, env);
    ASSERT_GT(data.size(), 1535u);
    uevent_t ev{};
    ASSERT_EQ(vek_uevent_parse(&ev, data.data(), data.size(), nullptr), VEK_OK);
    EXPECT_EQ(ev.msg.DEVNAME, nullptr) << "beyond the first 1535 bytes";
    EXPECT_EQ(ev.buffer[1535], '\0');
    char path[256];
    EXPECT_EQ(vek_uevent_filter(&ev, kVid, kPid, path), VEK_UEVENT_IGNORE);
}

TEST(UeventFilter, ProductIdsAreLowerCaseHexOfTheLow16Bits)
{
    std::string data = message("add@/devices/usb1/1-2", usb_env("add", "usb_device", "1/ab/0"));
    uevent_t ev{};
    ASSERT_EQ(vek_uevent_parse(&ev, data.data(), data.size(), nullptr), VEK_OK);
    char path[256];
    EXPECT_EQ(vek_uevent_filter(&ev, 0x10001, 0xab, path), VEK_UEVENT_ADD);
    EXPECT_EQ(vek_uevent_filter(&ev, 0x1, 0xabc, path), VEK_UEVENT_IGNORE);
}

TEST(UeventFilter, DeviceNameIsCutTo255Characters)
{
    std::string name(300, 'n');
    std::string data = message(
        kHeader, {"ACTION=remove", "DEVNAME=" + name, "DEVTYPE=usb_device", "PRODUCT=1209/7a01/1"});
    uevent_t ev{};
    ASSERT_EQ(vek_uevent_parse(&ev, data.data(), data.size(), nullptr), VEK_OK);
    char path[256];
    ASSERT_EQ(vek_uevent_filter(&ev, kVid, kPid, path), VEK_UEVENT_REMOVE);
    EXPECT_EQ(strlen(path), 255u);
    EXPECT_EQ(std::string(path, 5), "/dev/");
}

} // namespace
