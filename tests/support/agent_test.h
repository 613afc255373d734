// The base fixture of the tests that run the real agent beside the stand-ins.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "servers.h"
#include "temp_dir.h"

namespace testsupport {

// A temporary directory holding the agent's working directory (work_), its backup directory
// (bak_) and kiv-local serving the task's bucket (kiv_). SetUp() makes both directories and
// starts kiv-local; a fixture that also needs mssql-emu starts it after that.
class AgentTest : public testing::Test {
protected:
    explicit AgentTest(std::string bucket, const std::string& dirPrefix = "orv-test")
        : dir_(dirPrefix), kiv_(dir_ / "kiv", std::move(bucket)) {}

    void SetUp() override {
        std::filesystem::create_directories(work_);
        std::filesystem::create_directories(bak_);
        ASSERT_TRUE(kiv_.Start()) << kiv_.err();
    }

    TempDir dir_;
    std::filesystem::path work_ = dir_ / "work";
    std::filesystem::path bak_ = dir_ / "bak";
    KivLocalServer kiv_;
};

}  // namespace testsupport
