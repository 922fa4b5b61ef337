#ifndef TAVRO_TESTS_TEMP_DIR_TEST_H
#define TAVRO_TESTS_TEMP_DIR_TEST_H

// A fixture with a fresh folder under /tmp, removed with all it holds after
// each test.

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/tavro_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

#endif
