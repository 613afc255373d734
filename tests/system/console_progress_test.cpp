// The agent's console during an upload with the rate limit on: under a pseudo-terminal one line
// rewritten in place and ended when the file is done; with standard output to a pipe, plain lines
// at the set interval. Nothing of it in the log file, whose progress lines stay as they are.
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/manifest_csv.h"
#include "agent_test.h"
#include "child_process.h"
#include "json_text.h"
#include "pseudo_terminal.h"
#include "redact.h"
#include "servers.h"
#include "temp_dir.h"
#include "text_wait.h"
#include "upload/progress_meter.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;

constexpr const char* kTask = "task-progress";
constexpr const char* kBucket = "orv-mssql-backup-task-progress";
constexpr const char* kFile = "big_FULL.bak";
constexpr int64_t kSize = 5000000;  // about 4 s at 1 MiB/s
constexpr double kMiB = 1048576.0;
constexpr int64_t kResumeSize = 45 * 1048576;  // parts of 20, 20 and 5 MiB

// One progress text as the console shows it.
struct Shown {
    int percent;
    std::string done, total;
    std::optional<double> rate;  // bytes per second
    std::string eta;
};

double unitBytes(const std::string& unit) {
    if (unit == "B") return 1;
    if (unit == "KiB") return 1024;
    if (unit == "MiB") return kMiB;
    if (unit == "GiB") return kMiB * 1024;
    ADD_FAILURE() << "unit " << unit;
    return 0;
}

std::optional<Shown> parseShown(const std::string& text) {
    static const std::regex re(
        R"(big_FULL\.bak +(\d+)%  (\S+ \S+) of (\S+ \S+)  (--|([0-9.]+) (B|KiB|MiB|GiB))/s  ETA (\S+))");
    std::smatch m;
    if (!std::regex_match(text, m, re)) return std::nullopt;
    Shown s{std::stoi(m[1]), m[2], m[3], std::nullopt, m[7]};
    if (m[4] != "--") s.rate = std::stod(m[5]) * unitBytes(m[6]);
    return s;
}

// The values of the progress texts of one upload attempt of `bytes` bytes at `rateMiB` MiB/s, in
// order; `done` when the attempt finished the file.
void checkValues(const std::vector<Shown>& shown, int64_t bytes = kSize, double rateMiB = 1, bool done = true) {
    ASSERT_FALSE(shown.empty());
    const std::string size = orv::FormatBytes(bytes);
    for (size_t i = 0; i < shown.size(); ++i) {
        const Shown& s = shown[i];
        EXPECT_EQ(s.total, size);
        if (i > 0) {
            EXPECT_GE(s.percent, shown[i - 1].percent) << i;
        }
        // The limiter lets one second's worth pass at once and then its rate; a rate is shown only
        // after two seconds, so it can never exceed one and a half times the limit.
        if (s.rate) {
            EXPECT_LE(*s.rate, (1.5 * rateMiB + 0.01) * kMiB) << i;
        }
    }
    if (!done) return;
    EXPECT_EQ(shown.back().percent, 100);
    EXPECT_EQ(shown.back().done, size);
    EXPECT_EQ(shown.back().eta, "0s");
    EXPECT_TRUE(shown.back().rate);
}

class ConsoleProgressRun : public testsupport::AgentTest {
protected:
    ConsoleProgressRun() : AgentTest(kBucket) {}

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(AgentTest::SetUp());
        prepare(kSize, 1);
    }

    // The backup file of `size` bytes, the operator's manifest naming it, and the start parameters
    // with a limit of `rateMiB` MiB/s.
    void prepare(int64_t size, int rateMiB) {
        std::string data(static_cast<size_t>(size), '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
        WriteFile(bak_ / kFile, data);
        WriteFile(bak_ / orv::kManifestFileName, fmt::format("11,db1,D,D:\\old\\{},Y,2025-04-02T10:00:00Z\r\n", kFile));
        WriteFile(work_ / "startParam.json",
                  fmt::format(R"({{"biz":"OnlyUpload","ak":"{}","sk":"{}","taskId":"{}","kivEndpoint":"{}",)"
                              R"("region":"{}","backupStartDate":"2020-01-01 00:00:00","backupDBList":"db1",)"
                              R"("logBackupInterval":1,"uploadRateMBLimit":{},"localBackupFileDir":"{}"}})",
                              KivLocalServer::kAK, KivLocalServer::kSK, kTask, kiv_.endpoint(), KivLocalServer::kRegion,
                              rateMiB, testsupport::JsonEscaped(bak_.string())));
    }

    // Runs the agent until the file is uploaded; returns what it wrote on standard output.
    std::string runAgent(bool pty, std::map<std::string, std::string> env) {
        env["TZ"] = "UTC0";
        ProcessOptions opts{work_.string(), env, ""};
        opts.stdoutPty = pty;
        Process agent({ORV_BIN}, opts);
        const std::string success = fmt::format("Upload success, file:{}", kFile);
        EXPECT_TRUE(Eventually([&] { return log().find(success) != std::string::npos; }, 90s)) << log();
        // The console's last progress text comes before the log line of the success.
        EXPECT_TRUE(
            agent.WaitForOutput([](const std::string& out) { return out.find("100%") != std::string::npos; }, 10s));
        agent.Kill();
        const std::string out = agent.Out();
        EXPECT_EQ(out.find(KivLocalServer::kSK), std::string::npos);
        return testsupport::Redact(out, {KivLocalServer::kSK});
    }

    std::string log() { return testsupport::Redact(ReadFile(work_ / "orvBackupAgent.log"), {KivLocalServer::kSK}); }

    // The log file has the specified progress lines and nothing of the console's progress.
    void checkLogFile(int64_t size = kSize) {
        const std::string text = log();
        EXPECT_NE(text.find(fmt::format("file:{}, Data Transfer Succeed, ConsumerBytes/TotalBytes: {}/{},100%", kFile,
                                        size, size)),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find(fmt::format("file:{}, Once Read:524288,ConsumerBytes/TotalBytes: 524288/{}, {}%", kFile,
                                        size, 524288 * 100 / size)),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("ETA"), std::string::npos) << text;
        EXPECT_EQ(text.find(" of "), std::string::npos) << text;
        EXPECT_EQ(text.find('\r'), std::string::npos);
    }
};

TEST_F(ConsoleProgressRun, OnATerminalOneLineIsRewrittenInPlaceAndEndedWhenDone) {
    const std::string out = runAgent(true, {});
    // Every draw starts at the row's start; the progress never starts a row by itself.
    std::vector<Shown> shown;
    size_t draws = 0;
    size_t pos = 0;
    std::string lastDraw;
    while ((pos = out.find(std::string("\r") + kFile, pos)) != std::string::npos) {
        const size_t start = pos + 1;
        size_t end = out.find_first_of("\r\n", start);
        if (end == std::string::npos) end = out.size();
        std::string text = out.substr(start, end - start);
        lastDraw = out.substr(start, (end < out.size() ? end + 1 : end) - start);
        while (!text.empty() && text.back() == ' ') text.pop_back();
        auto s = parseShown(text);
        ASSERT_TRUE(s) << text;
        shown.push_back(*s);
        ++draws;
        pos = end;
    }
    ASSERT_GE(draws, 3u) << out;
    checkValues(shown);
    // The last draw ends with a line feed.
    EXPECT_EQ(lastDraw.back(), '\n') << lastDraw;
    // What the terminal shows at the end: one progress row, the finished one, among whole log rows.
    size_t progressRows = 0;
    for (const auto& row : testsupport::ScreenRows(out)) {
        if (row.find(kFile) == 0) {
            ++progressRows;
            auto s = parseShown(row);
            ASSERT_TRUE(s) << row;
            EXPECT_EQ(s->percent, 100);
        } else {
            // Log lines, and the progress of the manifest uploaded after the file.
            EXPECT_TRUE(std::regex_match(row, std::regex(R"(\d{4}-\d\d-\d\dT[0-9:.]+Z\t(INFO|ERROR)\t.*)")) ||
                        std::regex_match(row, std::regex(R"(orv_backup_meta\.csv  100%  .*ETA 0s)")))
                << row;
        }
    }
    EXPECT_EQ(progressRows, 1u) << out;
    if (HasFailure()) std::cerr << testsupport::ScreenRows(out).size() << " rows, raw:\n" << out << "\n";
    checkLogFile();
}

// The file's progress lines on a piped console, per upload attempt (a console error line ends an
// attempt), with their times in seconds of the day.
struct PipedAttempt {
    std::vector<Shown> shown;
    std::vector<double> times;
};
std::vector<PipedAttempt> pipedAttempts(const std::string& out) {
    static const std::regex line(R"((\d{4}-\d\d-\d\dT(\d\d):(\d\d):(\d\d)\.(\d{3})Z)\tINFO\t(big_FULL\.bak .*))");
    std::vector<PipedAttempt> attempts(1);
    for (const auto& l : testsupport::SplitLines(out)) {
        if (l.find("\tERROR\tUpload file failed:") != std::string::npos) {
            attempts.emplace_back();
            continue;
        }
        if (l.find(kFile) == std::string::npos || l.find('%') == std::string::npos) continue;
        std::smatch m;
        EXPECT_TRUE(std::regex_match(l, m, line)) << l;
        if (m.empty()) continue;
        auto s = parseShown(m[6]);
        EXPECT_TRUE(s) << l;
        if (!s) continue;
        attempts.back().shown.push_back(*s);
        attempts.back().times.push_back(std::stoi(m[2]) * 3600.0 + std::stoi(m[3]) * 60.0 + std::stoi(m[4]) +
                                        std::stoi(m[5]) / 1000.0);
    }
    return attempts;
}

TEST_F(ConsoleProgressRun, ThroughAPipePlainLinesComeAtTheInterval) {
    const std::string out = runAgent(false, {{"ORV_PROGRESS_INTERVAL_SECONDS", "1"}});
    EXPECT_EQ(out.find('\r'), std::string::npos);
    const auto attempts = pipedAttempts(out);
    ASSERT_EQ(attempts.size(), 1u) << out;
    const auto& [shown, times] = attempts[0];
    // About four seconds at 1 MiB/s: lines at the interval and one at the end, never one per read.
    ASSERT_GE(shown.size(), 3u) << out;
    checkValues(shown);
    for (size_t i = 1; i + 1 < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 0.999) << out;
    checkLogFile();
}

// The second part's body is cut off once: the first attempt ends with parts 1 and 3 in the
// checkpoint and the second sends part 2 alone. Its rate counts only its own 20 MiB.
TEST_F(ConsoleProgressRun, AfterAResumeOnlyTheNewAttemptsBytesCountAsSpeed) {
    prepare(kResumeSize, 4);
    WriteFile(kiv_.faultsFile(), R"([{"op": "part", "part": 2, "close_after_bytes": 1048576}])");
    const std::string out = runAgent(false, {{"ORV_PROGRESS_INTERVAL_SECONDS", "1"}});
    const auto attempts = pipedAttempts(out);
    ASSERT_EQ(attempts.size(), 2u) << out;
    checkValues(attempts[0].shown, kResumeSize, 4, false);
    ASSERT_FALSE(attempts[1].shown.empty()) << out;
    // Parts 1 and 3 (25 MiB of 45) were done before the second attempt read anything.
    EXPECT_GE(attempts[1].shown.front().percent, 55) << out;
    checkValues(attempts[1].shown, kResumeSize, 4);
    size_t rates = 0;
    for (const auto& s : attempts[1].shown) rates += s.rate ? 1 : 0;
    EXPECT_GE(rates, 1u) << out;
    checkLogFile(kResumeSize);
}

}  // namespace
