#include "platform/net.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

TEST(PlatformNet, IpLiteralsAreNumericAddressesOnly) {
    struct Case {
        const char* text;
        bool literal;
    };
    const Case cases[] = {
        {"127.0.0.1", true},      {"10.20.30.40", true}, {"::1", true},    {"fe80::1:2", true},
        {"::ffff:1.2.3.4", true}, {"localhost", false},  {"[::1]", false}, {"1.2.3", false},
        {"256.1.1.1", false},     {"1.2.3.4:80", false}, {"", false},      {"kiv.example.internal", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::IsIpLiteral(c.text), c.literal) << c.text;
}

TEST(PlatformNet, LookupGivesPrintedAddresses) {
    auto numeric = platform::ResolveHost("127.0.0.1");
    ASSERT_TRUE(numeric) << numeric.error();
    EXPECT_EQ(*numeric, std::vector<std::string>{"127.0.0.1"});

    auto local = platform::ResolveHost("localhost");
    ASSERT_TRUE(local) << local.error();
    ASSERT_FALSE(local->empty());
    for (const auto& ip : *local) EXPECT_TRUE(platform::IsIpLiteral(ip)) << ip;
    EXPECT_TRUE(std::any_of(local->begin(), local->end(),
                            [](const std::string& ip) { return ip == "127.0.0.1" || ip == "::1"; }));
    // Each address once, whatever the resolver repeats (one entry per socket type and family).
    auto sorted = *local;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
}

// A dial that cannot succeed ends with no socket; a refused connection ends the wait rather than
// running out the time limit (which here is none).
TEST(PlatformNet, FailedDialsLeaveNoSocket) {
    EXPECT_EQ(platform::DialTcp("localhost", 80, std::chrono::milliseconds(1000)), platform::kInvalidSocket);
    EXPECT_EQ(platform::DialTcp("1.2.3", 80, std::chrono::milliseconds(1000)), platform::kInvalidSocket);
    EXPECT_EQ(platform::DialTcp("127.0.0.1", 1, std::chrono::milliseconds(0)), platform::kInvalidSocket);
}

}  // namespace
