// A kiv-local per test (tests/support/servers.h), started on a free loopback port with a fault
// file and a request log, and a storage client pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "fake_clock.h"
#include "kiv/client.h"
#include "kiv/util.h"
#include "servers.h"
#include "temp_dir.h"

namespace kivtest {

using namespace kiv;
using nlohmann::json;
namespace fs = std::filesystem;

// Real time and wall clock, but sleeps are only recorded: retry waits cost nothing.
class NoSleepClock : public testsupport::FakeClock {
public:
    NoSleepClock() : testsupport::FakeClock(RealTimeFlows{}) {}
};

class KivLocalFixture : public ::testing::Test {
public:
    static constexpr const char* kBucket = "orv-mssql-backup-task1";

protected:
    void SetUp() override {
        WriteFaults("[]");
        clock_ = std::make_shared<NoSleepClock>();
        ASSERT_TRUE(StartServer());
    }

    // Starts kiv-local on 127.0.0.1:`port` (0: a free one) in place of a running one and points
    // endpoint_ and client_ at it; false when it does not come up (the address is taken).
    bool StartServer(int port = 0) {
        if (!server_.StartOn(port)) return false;
        endpoint_ = server_.endpoint();
        client_ = MakeClient("SK-secret");
        return true;
    }

    std::shared_ptr<ClientV2> MakeClient(const std::string& secret, std::vector<ClientOption> extra = {}) {
        std::vector<ClientOption> opts = {WithRegion("kiv-north-1"),
                                          WithCredentials(NewStaticCredentials("AK", secret)), WithMaxRetryCount(10),
                                          WithClock(clock_)};
        opts.insert(opts.end(), extra.begin(), extra.end());
        auto c = NewClientV2(endpoint_, opts);
        EXPECT_TRUE(c.has_value());
        return c ? *c : nullptr;
    }

    void WriteFaults(const std::string& text) { std::ofstream(server_.faultsFile()) << text; }

    std::vector<json> RequestLog() {
        std::vector<json> out;
        std::ifstream in(server_.requestLog());
        std::string line;
        while (std::getline(in, line)) out.push_back(json::parse(line));
        return out;
    }

    std::expected<PutObjectV2Output, Error> Put(const std::string& key, ReaderPtr body) {
        PutObjectV2Input in;
        in.Bucket = kBucket;
        in.Key = key;
        in.Content = std::move(body);
        return client_->PutObjectV2(Context(), in);
    }

    std::expected<std::string, Error> GetAll(const std::string& key, GetObjectV2Input in = {}) {
        in.Bucket = kBucket;
        in.Key = key;
        auto r = client_->GetObjectV2(Context(), in);
        if (!r) return std::unexpected(r.error());
        auto data = ReadAll(*r->Content);
        r->Content->Close();
        return data;
    }

    static std::string Random(size_t n, unsigned seed) {
        std::mt19937 rng(seed);
        std::string s(n, '\0');
        for (auto& c : s) c = static_cast<char>(rng());
        return s;
    }

    testsupport::TempDir tmp_{"kiv-it"};
    fs::path dir_ = tmp_.path();
    testsupport::KivLocalServer server_{tmp_.path(), testsupport::KivLocalServer::Options{.buckets = {kBucket},
                                                                                          .ak = "AK",
                                                                                          .sk = "SK-secret",
                                                                                          .region = "kiv-north-1",
                                                                                          .noAuth = false,
                                                                                          .extraArgs = {}}};
    std::string endpoint_;
    std::shared_ptr<NoSleepClock> clock_;
    std::shared_ptr<ClientV2> client_;
};

}  // namespace kivtest
