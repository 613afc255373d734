// -version of the shipped programs: one line naming the release and the build's commit, printed
// before anything else looks at the command line or the working directory.
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "child_process.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ProcessOptions;
using testsupport::ProcessResult;
using testsupport::RunProcess;
using testsupport::TempDir;
using testsupport::WriteFile;

// Takes the bare names directly inside the directory, without descending. A set has no listing
// order, so two snapshots are equal exactly when the same names are present.
std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

struct VersionCase {
    const char* name;
    const char* bin;
    const char* program;
    std::vector<std::string> args;
    bool withStartParam;  // a startParam.json that would start the agent
};

// The cases differ in the binary, the spelling of the option and what lies beside it; one test
// body holds them all to the same output rule.
class ProgramVersion : public testing::TestWithParam<VersionCase> {};

TEST_P(ProgramVersion, PrintsTheReleaseAndTheCommitAndDoesNothingElse) {
    const VersionCase& c = GetParam();
    TempDir dir;
    if (c.withStartParam) {
        WriteFile(dir / "startParam.json",
                  R"({"biz":"OnlyUpload","ak":"AK","sk":"SECRET-SK","taskId":"T-7",)"
                  R"("kivEndpoint":"http://127.0.0.1:9","region":"r1","localBackupFileDir":"."})");
    }
    // Taken after startParam.json is written, so that file is in both snapshots and a difference
    // can come only from the program.
    const auto before = entries(dir.path());
    std::vector<std::string> argv{c.bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = RunProcess(argv, ProcessOptions{dir.str(), {}, ""}, 20s);

    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The dots of the release are escaped, so 1.2 becomes 1\.2 and cannot match 1x2. regex_match
    // must consume the whole output, so a second line or leading text fails the test. An optional
    // \r admits Windows line ends.
    const std::regex line(std::string(c.program) + " " +
                          std::regex_replace(ORV_RELEASE_VERSION, std::regex(R"(\.)"), R"(\.)") +
                          R"( \(commit ([0-9a-f]{40}(-dirty)?|unknown)\)\r?\n)");
    EXPECT_TRUE(std::regex_match(r.out, line)) << r.out;
    EXPECT_EQ(r.err, "");
    // No log file, no lock, no local database: the agent did not start.
    EXPECT_EQ(entries(dir.path()), before);
}

// The last argument takes the test's suffix from the name field, so names must be unique and made
// of letters and digits, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramVersion,
    testing::Values(VersionCase{"Agent", ORV_BIN, "orv-mssql-tool", {"-version"}, false},
                    VersionCase{"AgentDoubleDash", ORV_BIN, "orv-mssql-tool", {"--version"}, false},
                    VersionCase{"AgentBesideStartParam", ORV_BIN, "orv-mssql-tool", {"-version"}, true},
                    VersionCase{
                        "AgentBeforeOtherOptions", ORV_BIN, "orv-mssql-tool", {"-version", "-biz", "Status"}, true},
                    VersionCase{"Uploader", KIV_UPLOAD_BIN, "kiv-upload", {"--version"}, false}),
    [](const testing::TestParamInfo<VersionCase>& info) { return std::string(info.param.name); });

}  // namespace
