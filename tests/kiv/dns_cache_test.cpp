/*
 * Exercises the DNS cache and its resolver on a fake clock with a scripted lookup, so entries
 * expire when a test moves the clock and no real name is resolved. Resolver tests fill answers,
 * call GetIpList and compare the returned IPs; the lookups counter then tells a cached answer from
 * a fresh one. Eviction tests drive a cache directly with Put, where the number of hosts and the
 * order of expiry decide the outcome. The last test checks from which DNSCacheTime a
 * DefaultTransport has a resolver.
 */
#include "kiv/dns_cache.h"

#include <gtest/gtest.h>

#include "kiv/transport.h"
#include "test_util.h"

namespace {

using namespace kiv;
using std::chrono::seconds;

struct DnsFixture : ::testing::Test {
    std::shared_ptr<kivtest::FakeClock> clock = std::make_shared<kivtest::FakeClock>();
    std::map<std::string, std::vector<std::string>> answers;
    int lookups = 0;
    // Captures this, so a resolver built on it must not outlive the fixture; the tests keep theirs
    // as locals. A host absent from answers yields an error but is still counted.
    LookupFunc lookup = [this](const std::string& host) -> std::expected<std::vector<std::string>, Error> {
        ++lookups;
        auto it = answers.find(host);
        if (it == answers.end()) return std::unexpected(NewError("lookup " + host + ": no such host"));
        return it->second;
    };
};

TEST_F(DnsFixture, HitsMissesAndExpiry) {
    resolver r(seconds(60), clock, lookup, false);
    answers["a.example"] = {"10.0.0.1", "10.0.0.2"};
    EXPECT_EQ(*r.GetIpList("a.example"), answers["a.example"]);
    EXPECT_EQ(*r.GetIpList("a.example"), answers["a.example"]);
    EXPECT_EQ(lookups, 1);
    // One second past the 60 s lifetime, so the next GetIpList has to look the host up again and
    // picks up the changed answer.
    clock->Sleep(seconds(61));
    EXPECT_FALSE(r.Cache().Get("a.example"));
    answers["a.example"] = {"10.0.0.3"};
    EXPECT_EQ(*r.GetIpList("a.example"), std::vector<std::string>{"10.0.0.3"});
    EXPECT_EQ(lookups, 2);
    EXPECT_FALSE(r.GetIpList("missing.example"));
}

TEST_F(DnsFixture, RemovingTheLastIpDropsTheHost) {
    resolver r(seconds(60), clock, lookup, false);
    answers["a.example"] = {"10.0.0.1", "10.0.0.2"};
    ASSERT_TRUE(r.GetIpList("a.example"));
    r.Cache().Remove("a.example", "10.0.0.1");
    EXPECT_EQ(*r.Cache().Get("a.example"), std::vector<std::string>{"10.0.0.2"});
    r.Cache().Remove("a.example", "10.0.0.2");
    EXPECT_FALSE(r.Cache().Get("a.example"));
    ASSERT_TRUE(r.GetIpList("a.example"));  // looked up again
    EXPECT_EQ(lookups, 2);
}

TEST_F(DnsFixture, TheHundredAndFirstHostEvictsTheEarliestExpiry) {
    cache c(seconds(60), clock);
    for (int i = 0; i < 100; ++i) {
        c.Put("h" + std::to_string(i), {"10.0.0.1"});
        // A millisecond between puts gives each host its own expiry, h0 the earliest, so which one
        // the 101st host pushes out is certain.
        clock->Sleep(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(c.Keys().size(), 100u);
    c.Put("h100", {"10.0.0.1"});
    EXPECT_EQ(c.Keys().size(), 100u);
    EXPECT_FALSE(c.Get("h0"));
    EXPECT_TRUE(c.Get("h1"));
    EXPECT_TRUE(c.Get("h100"));
}

TEST_F(DnsFixture, ReplacedEntryIsNotEvictedByItsStaleHeapItem) {
    cache c(seconds(60), clock);
    c.Put("h0", {"10.0.0.1"});
    for (int i = 1; i < 100; ++i) {
        clock->Sleep(std::chrono::milliseconds(1));
        c.Put("h" + std::to_string(i), {"10.0.0.1"});
    }
    clock->Sleep(std::chrono::milliseconds(1));
    c.Put("h0", {"10.0.0.9"});  // heap now holds 101 items: the stale h0 item is popped
    EXPECT_EQ(*c.Get("h0"), std::vector<std::string>{"10.0.0.9"});
    EXPECT_EQ(c.Keys().size(), 100u);
}

TEST_F(DnsFixture, FailedRefreshKeepsServingTheOldEntry) {
    resolver r(seconds(60), clock, lookup, false);
    answers["a.example"] = {"10.0.0.1"};
    answers["b.example"] = {"10.0.0.2"};
    ASSERT_TRUE(r.GetIpList("a.example"));
    ASSERT_TRUE(r.GetIpList("b.example"));
    // The next refresh then meets both outcomes: a.example has no answer and fails, b.example gets
    // a new IP and a normal 60 s lifetime.
    answers.erase("a.example");
    answers["b.example"] = {"10.0.0.22"};
    r.RefreshOnce();
    clock->Sleep(seconds(120));
    EXPECT_EQ(*r.Cache().Get("a.example"), std::vector<std::string>{"10.0.0.1"});  // keep-alive
    EXPECT_FALSE(r.Cache().Get("b.example"));                                      // refreshed, then expired normally
    answers["a.example"] = {"10.0.0.11"};
    r.RefreshOnce();  // success clears keep-alive
    EXPECT_EQ(*r.Cache().Get("a.example"), std::vector<std::string>{"10.0.0.11"});
    clock->Sleep(seconds(61));
    EXPECT_FALSE(r.Cache().Get("a.example"));
}

TEST(DnsCacheSwitch, OnlyFromSixtySeconds) {
    TransportConfig cfg;
    cfg.DNSCacheTime = seconds(59);
    EXPECT_EQ(DefaultTransport(cfg).Resolver(), nullptr);
    cfg.DNSCacheTime = seconds(60);
    EXPECT_NE(DefaultTransport(cfg).Resolver(), nullptr);
}

}  // namespace
