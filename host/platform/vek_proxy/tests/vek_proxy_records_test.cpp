// The records that the tray and the plug-in share: the header checks their
// layout when it is compiled; this pins the sizes seen from C as well.
#include "vek_proxy.h"

#include <gtest/gtest.h>

extern "C" size_t vek_proxy_records_c_size(int which);

TEST(VekProxyRecords, CAndCppAgree)
{
    EXPECT_EQ(vek_proxy_records_c_size(0), sizeof(vek_proxy_interface_t));
    EXPECT_EQ(vek_proxy_records_c_size(1), sizeof(vek_proxy_ctx_t));
    EXPECT_EQ(vek_proxy_records_c_size(2), sizeof(vek_worker_t));
    EXPECT_EQ(vek_proxy_records_c_size(3), sizeof(vek_proxy_device_info_t));
}
