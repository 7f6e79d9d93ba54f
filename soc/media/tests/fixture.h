// A board root of its own per test case, assertion reports counted instead
// of waited on.
#pragma once

#include "osa.h"

#include "boardsys/sys.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class MfwTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/mfw-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        boardsys::setRoot(root_);
        std::filesystem::create_directories(root_ + "/etc");
        std::filesystem::create_directories(root_ + "/dev");
        OSA_setAssertWait(0);
        OSA_resetAssertCount();
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // Replaces the board's framework settings file.
    void setting(const std::string& text)
    {
        std::ofstream(root_ + "/etc/mfw.conf") << text;
    }

    std::string root_;
};
