// The kiv-upload program against kiv-local: its result line, where its log goes, and how it
// refuses what it cannot use.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "kiv_local_env.h"
#include "temp_dir.h"

namespace uploadtest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr const char* kLogName = "orvBackupAgent.log";

std::vector<std::string> uploadArgs(const KivLocalEnv& env, const std::string& file) {
    return {KIV_UPLOAD_BIN, "--endpoint", env.Endpoint(), "--region", kRegion,  "--ak", kAK,
            "--sk",         kSK,          "--task-id",    "task-1",   "--file", file};
}

testsupport::ProcessResult runIn(const fs::path& cwd, const std::vector<std::string>& argv) {
    testsupport::ProcessOptions opts;
    opts.cwd = cwd.string();
    return testsupport::RunProcess(argv, opts, 120s);
}

// Whether the log in `dir` tells of the upload of `key`.
bool logTellsOf(const fs::path& dir, const std::string& key) {
    return testsupport::ReadFile(dir / kLogName).find("\tinfo\tUpload success, file:" + key + ", cost:") !=
           std::string::npos;
}

class KivUploadTool : public ::testing::Test {
protected:
    KivUploadTool() {
        fs::create_directory(backups);
        fs::create_directory(logs);
        fs::create_directory(elsewhere);
    }

    KivLocalEnv env{{"orv-mssql-backup-task-1"}};
    testsupport::TempDir tmp{"kiv-upload-tool"};
    const fs::path backups = tmp / "backups";
    const fs::path logs = tmp / "logs";
    const fs::path elsewhere = tmp / "elsewhere";  // a working directory that is neither
};

// One line on standard output names the file, its bytes, the bucket, the key and the seconds; the
// log goes beside the file, whichever directory the program runs in, or where --log-dir says.
TEST_F(KivUploadTool, ResultLineAndTheLogBesideTheFile) {
    struct Case {
        const char* what;
        std::string key;
        bool nameOnly;  // --file names the file without a directory (run beside it)
        const fs::path* cwd;
        const fs::path* logDir;  // nullptr: no --log-dir
        const fs::path* logLandsIn;
    };
    const Case cases[] = {
        {"a path, run elsewhere", "full.bak", false, &elsewhere, nullptr, &backups},
        {"a name, run beside it", "log_1.trn", true, &backups, nullptr, &backups},
        {"--log-dir", "log_2.trn", false, &elsewhere, &logs, &logs},
    };
    int64_t size = 3 * 1048576 + 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++size;
        WritePatternFile(backups / c.key, size, static_cast<unsigned>(size));
        const std::string fileArg = c.nameOnly ? c.key : (backups / c.key).string();
        std::vector<std::string> argv = uploadArgs(env, fileArg);
        if (c.logDir) argv.insert(argv.end(), {"--log-dir", c.logDir->string()});
        const auto r = runIn(*c.cwd, argv);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::string head = "uploaded " + fileArg + ": " + std::to_string(size) +
                                 " bytes to bucket orv-mssql-backup-task-1, key " + c.key + ", in ";
        ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
        EXPECT_TRUE(std::regex_match(r.out.substr(head.size()), std::regex(R"(\d+\.\d{3} s\n)"))) << r.out;

        const auto stored = env.Object("orv-mssql-backup-task-1", c.key);
        ASSERT_TRUE(stored);
        EXPECT_EQ(Crc64(*stored), FileCrc64(backups / c.key));
        for (const fs::path* dir : {&backups, &logs, &elsewhere})
            EXPECT_EQ(logTellsOf(*dir, c.key), dir == c.logLandsIn) << dir->string();
    }
    EXPECT_FALSE(fs::exists(elsewhere / kLogName));
}

// What cannot be used is refused before anything is sent: one line on standard error, no result
// line, status 1 (2 for a bad command line), no log.
TEST_F(KivUploadTool, RefusalsSayWhyBeforeAnyRequest) {
    WritePatternFile(backups / "full.bak", 1000, 1);
    const std::string file = (backups / "full.bak").string();
    const std::string gone = (backups / "gone.bak").string();
    const std::string noDir = (tmp / "no-such-dir").string();
    struct Case {
        std::vector<std::string> argv;
        int status;
        std::string err;  // the whole of standard error, or its beginning when it ends with "..."
    };
    auto withArgs = [&](const std::string& f, std::vector<std::string> extra) {
        std::vector<std::string> argv = uploadArgs(env, f);
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    };
    const Case cases[] = {
        {withArgs(file, {"--log-dir", noDir}), 1, "kiv-upload: log directory " + noDir + " is not a directory\n"},
        {withArgs(file, {"--log-dir", file}), 1, "kiv-upload: log directory " + file + " is not a directory\n"},
        {withArgs(gone, {}), 1, "kiv-upload: cannot upload " + gone + ": ..."},
        {withArgs(backups.string(), {}), 1, "kiv-upload: cannot upload " + backups.string() + ": it is a directory\n"},
        {withArgs(file, {"--log-dir"}), 2, "kiv-upload: missing value of --log-dir\nusage: kiv-upload ..."},
        {withArgs(file, {"--bogus", "1"}), 2, "kiv-upload: unknown option --bogus\nusage: kiv-upload ..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        const auto r = runIn(elsewhere, c.argv);
        EXPECT_EQ(r.exitCode, c.status);
        EXPECT_EQ(r.out, "");
        if (c.err.ends_with("...")) {
            const std::string prefix = c.err.substr(0, c.err.size() - 3);
            EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
            EXPECT_GT(r.err.size(), prefix.size() + 1) << r.err;
        } else {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(r.err.find(kSK), std::string::npos);
    }
    EXPECT_TRUE(env.Requests().empty());
    for (const fs::path& dir : {backups, logs, elsewhere}) EXPECT_FALSE(fs::exists(dir / kLogName)) << dir;
}

// A failed upload (here a certificate the system's store does not trust, which is never retried)
// is one line on standard error with the seconds it took, and no result line.
TEST(KivUploadToolTls, FailedUploadHasNoResultLine) {
    KivLocalEnv env{{"orv-mssql-backup-task-1"}, "server"};
    testsupport::TempDir tmp{"kiv-upload-tool-tls"};
    const fs::path file = tmp / "full.bak";
    WritePatternFile(file, 1048576, 2);
    const auto r = runIn(tmp.path(), uploadArgs(env, file.string()));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(std::regex_match(r.err, std::regex("kiv-upload: upload of .* failed after \\d+\\.\\d{3} s: .*"
                                                   "certificate.*\n")))
        << r.err;
    EXPECT_EQ(r.err.find(kSK), std::string::npos);
    EXPECT_FALSE(env.Object("orv-mssql-backup-task-1", "full.bak"));
}

}  // namespace
}  // namespace uploadtest
