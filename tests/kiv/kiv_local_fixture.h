// A kiv-local process per test, started on a free loopback port with a fault file and a request
// log, and a storage client pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "kiv/client.h"
#include "kiv/util.h"
#include "temp_dir.h"

namespace kivtest {

using namespace kiv;
using nlohmann::json;
namespace fs = std::filesystem;

// Real time and wall clock, but sleeps are only recorded: retry waits cost nothing.
class NoSleepClock : public Clock {
public:
    TimePoint Now() const override { return std::chrono::steady_clock::now() + skipped_; }
    Time WallNow() const override { return std::chrono::system_clock::now(); }
    void Sleep(Duration d) override {
        std::lock_guard lk(mu_);
        sleeps.push_back(d);
        skipped_ += std::chrono::duration_cast<TimePoint::duration>(d);
    }
    std::vector<Duration> sleeps;

private:
    mutable std::mutex mu_;
    TimePoint::duration skipped_{};
};

class KivLocalFixture : public ::testing::Test {
public:
    static constexpr const char* kBucket = "orv-mssql-backup-task1";

protected:
    void SetUp() override {
        tmp_ = std::make_unique<testsupport::TempDir>("kiv-it");
        dir_ = tmp_->path();
        faults_ = dir_ / "faults.json";
        log_ = dir_ / "requests.log";
        WriteFaults("[]");
        clock_ = std::make_shared<NoSleepClock>();
        ASSERT_TRUE(StartServer("127.0.0.1:0"));
    }

    void TearDown() override {
        StopServer();
        tmp_.reset();
    }

    // Starts kiv-local on `listen` ("127.0.0.1:<port>") in place of a running one and points
    // endpoint_ and client_ at it; false when it does not come up (the address is taken).
    bool StartServer(const std::string& listen) {
        StopServer();
        std::vector<std::string> argv{KIV_LOCAL_BIN,   "--listen",   listen,  "--data-dir", (dir_ / "data").string(),
                                      "--ak",          "AK",         "--sk",  "SK-secret",  "--region",
                                      "kiv-north-1",   "--bucket",   kBucket, "--faults",   faults_.string(),
                                      "--request-log", log_.string()};
        argv.insert(argv.end(), tlsArgs_.begin(), tlsArgs_.end());
        server_ = std::make_unique<testsupport::Process>(argv);
        server_->WaitForOutput([](const std::string& out) { return out.find('\n') != std::string::npos; },
                               std::chrono::seconds(20));
        const std::string out = server_->Out();
        const std::string first = out.substr(0, out.find('\n'));
        const std::string prefix = "listening on 127.0.0.1:";
        if (first.rfind(prefix, 0) != 0) {
            StopServer();
            return false;
        }
        endpoint_ =
            (tlsArgs_.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + TrimSpace(first.substr(prefix.size()));
        client_ = MakeClient("SK-secret");
        return true;
    }

    void StopServer() {
        if (server_) {
            server_->Signal(SIGTERM);
            server_->Wait(std::chrono::seconds(10));
        }
        server_.reset();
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

    void WriteFaults(const std::string& text) { std::ofstream(faults_) << text; }

    std::vector<json> RequestLog() {
        std::vector<json> out;
        std::ifstream in(log_);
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

    std::unique_ptr<testsupport::TempDir> tmp_;
    fs::path dir_, faults_, log_;
    std::unique_ptr<testsupport::Process> server_;
    std::vector<std::string> tlsArgs_;  // kiv-local's TLS options; empty: clear HTTP
    std::string endpoint_;
    std::shared_ptr<NoSleepClock> clock_;
    std::shared_ptr<ClientV2> client_;
};

}  // namespace kivtest
