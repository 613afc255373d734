// The uploader against kiv-local over TLS: the CA setting, one client for all operations,
// certificate refusals that end each operation at once, and a cut part resumed over TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "kiv_local_env.h"
#include "test_log.h"
#include "upload/kiv_upload.h"

namespace uploadtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr int64_t MiB = 1048576;

class KivUploaderTls : public ::testing::Test {
protected:
    KivUploaderTls() {
        param = env.UploaderParam();
        param.KivCaFile = env.CaFile().string();
        LogMark::Path();
    }
    std::vector<int> PartNumbers() {
        std::vector<int> out;
        for (auto& r : env.Requests("part")) out.push_back(std::stoi(r["query"]["partNumber"].get<std::string>()));
        return out;
    }

    KivLocalEnv env{{"orv-mssql-backup-task-1"}, "server"};
    testsupport::TempDir tmp{"kiv-uploader-tls"};
    orv::StartParam param;
    FakeClock clock{kClockStart};
};

TEST_F(KivUploaderTls, OperationsWithTheCaFileShareOneConnection) {
    const fs::path file = tmp / "db1_LOG_1.trn";
    WritePatternFile(file, 3 * MiB, 21);
    orv::KivUploader up(param, clock);
    orv::Error err = up.UploadWithRetry(file.string());
    ASSERT_FALSE(err) << err.Message();
    err = up.AppendAgentResWithRetry("line\n");
    ASSERT_FALSE(err) << err.Message();
    auto text = up.ReadFileContentWithRetry(orv::kAgentResponseFile);
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, "line\n");

    // An uploader built later (the agent builds a new one when it re-initialises) keeps the client.
    orv::KivUploader again(param, clock);
    ASSERT_TRUE(again.ReadFileContentWithRetry(orv::kAgentResponseFile));

    // Upload, append (a read and a write), read and read again: one connection, one handshake.
    auto hs = env.Handshakes(1);
    ASSERT_EQ(hs.size(), 1u);
    EXPECT_TRUE(hs[0]["ok"].get<bool>());
    EXPECT_TRUE(clock.Sleeps().empty());
    EXPECT_EQ(Crc64(*env.Object(param.Bucket, "db1_LOG_1.trn")), FileCrc64(file));
}

TEST_F(KivUploaderTls, RefusedCertificateEndsEachOperationAtOnce) {
    // The system's store does not know the private CA.
    param.KivCaFile.clear();
    const fs::path file = tmp / "db1_LOG_2.trn";
    WritePatternFile(file, 1 * MiB, 22);
    orv::KivUploader up(param, clock);
    LogMark mark;
    const std::string host = env.Endpoint().substr(std::string("https://").size());
    const struct {
        const char* op;
        std::function<orv::Error()> run;
    } cases[] = {
        {"upload", [&] { return up.UploadWithRetry(file.string()); }},
        {"read",
         [&] {
             auto r = up.ReadFileContentWithRetry("orv_cmd.txt");
             return r ? orv::Error() : r.error();
         }},
        {"append", [&] { return up.AppendAgentResWithRetry("line\n"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        const size_t before = env.Handshakes().size();
        orv::Error err = c.run();
        ASSERT_TRUE(err);
        EXPECT_TRUE(err.IsFinal()) << err.Message();
        EXPECT_NE(err.Message().find("certificate of " + host), std::string::npos) << err.Message();
        EXPECT_EQ(env.Handshakes(before + 1).size() - before, 1u);
    }
    EXPECT_TRUE(clock.Sleeps().empty());
    EXPECT_TRUE(env.Requests().empty());
    for (const auto& m : mark.Messages()) EXPECT_EQ(m.find("auto retry"), std::string::npos) << m;
}

TEST_F(KivUploaderTls, ConnectionCutMidPartIsResumed) {
    const fs::path file = tmp / "db1_FULL.bak";
    WritePatternFile(file, 25 * MiB, 23);
    env.SetFaults(R"([{"op":"part","part":2,"close_after_bytes":1000000}])");
    orv::KivUploader up(param, clock);
    orv::Error err = up.UploadWithRetry(file.string());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(PartNumbers(), (std::vector<int>{1, 2, 2}));  // part 1 is not sent again
    EXPECT_EQ(clock.Sleeps(), std::vector<std::chrono::nanoseconds>{5s});
    EXPECT_EQ(Crc64(*env.Object(param.Bucket, "db1_FULL.bak")), FileCrc64(file));
}

}  // namespace
}  // namespace uploadtest
