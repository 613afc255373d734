#include "platform/env.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* kName = "ORV_PLATFORM_ENV_TEST";

TEST(PlatformEnv, SetGetUnsetKeepsUtf8Values) {
    std::string longValue;
    while (longValue.size() < 5000) longValue += "备份-Zürich-";
    const std::string values[] = {
        "plain",
        "D:\\备份\\orv",   // outside any single ANSI code page
        "a=b;c d\t\"e\"",  // separators and quotes pass through as they are
        "",                // set but empty is not unset
        longValue,         // longer than any first buffer
    };
    ASSERT_TRUE(platform::UnsetEnv(kName));
    EXPECT_EQ(platform::GetEnv(kName), std::nullopt);
    for (const auto& v : values) {
        ASSERT_TRUE(platform::SetEnv(kName, v));
        EXPECT_EQ(platform::GetEnv(kName), v) << v.substr(0, 40);
    }
    ASSERT_TRUE(platform::SetEnv(kName, "replaced"));
    EXPECT_EQ(platform::GetEnv(kName), "replaced");
    ASSERT_TRUE(platform::UnsetEnv(kName));
    EXPECT_EQ(platform::GetEnv(kName), std::nullopt);
    EXPECT_TRUE(platform::UnsetEnv(kName)) << "removing a variable that is not set succeeds";
}

TEST(PlatformEnv, NamesAreNotPrefixes) {
    ASSERT_TRUE(platform::SetEnv(std::string(kName) + "_LONGER", "x"));
    ASSERT_TRUE(platform::UnsetEnv(kName));
    EXPECT_EQ(platform::GetEnv(kName), std::nullopt);
    ASSERT_TRUE(platform::UnsetEnv(std::string(kName) + "_LONGER"));
}

}  // namespace
