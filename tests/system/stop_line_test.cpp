// The real agent stopped as an operator stops it (SIGINT, SIGTERM; Ctrl+C, Ctrl+Break on Windows):
// one line on the console and in the log names the stop and the work in flight, and the process
// then ends as it did without the line.
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent_test.h"
#include "child_process.h"
#include "json_text.h"
#include "model/manifest_csv.h"
#include "pseudo_terminal.h"
#include "redact.h"
#include "servers.h"
#include "stop_request.h"
#include "temp_dir.h"
#include "text_wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;

constexpr const char* kTask = "task-stop";
constexpr const char* kBucket = "orv-mssql-backup-task-stop";
constexpr const char* kFile = "big_FULL.bak";
constexpr int64_t kSize = 6000000;  // about 6 s at 1 MiB/s

// The messages of the console lines (INFO) or file lines (info) that tell of a stop.
std::vector<std::string> stopMessages(const std::string& text, const std::string& level) {
    std::vector<std::string> out;
    const std::string marker = "\t" + level + "\tstopped by ";
    for (const std::string& line : testsupport::SplitLines(text)) {
        const size_t at = line.find(marker);
        if (at != std::string::npos) out.push_back(line.substr(at + marker.size() - std::string("stopped by ").size()));
    }
    return out;
}

class StopLineRun : public testsupport::AgentTest {
protected:
    StopLineRun() : AgentTest(kBucket) {}

    // `hostPart`: the SQL Server's settings, or empty to import the operator's manifest.
    void writeParams(const std::string& biz, const std::string& hostPart, int rateMiB = 0) {
        WriteFile(work_ / "startParam.json",
                  fmt::format(R"({{"biz":"{}","ak":"{}","sk":"{}","taskId":"{}","kivEndpoint":"{}","region":"{}",)"
                              R"({}"backupStartDate":"2020-01-01 00:00:00","backupDBList":"db1","logBackupInterval":1,)"
                              R"("uploadRateMBLimit":{},"localBackupFileDir":"{}"}})",
                              biz, KivLocalServer::kAK, KivLocalServer::kSK, kTask, kiv_.endpoint(),
                              KivLocalServer::kRegion, hostPart, rateMiB, testsupport::JsonEscaped(bak_.string())));
    }

    // A backup file of `size` bytes and the operator's manifest naming it, for an upload without
    // a server.
    void prepareUpload(const std::string& name, int64_t size) {
        std::string data(static_cast<size_t>(size), '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
        WriteFile(bak_ / name, data);
        WriteFile(bak_ / orv::kManifestFileName, fmt::format("11,db1,D,D:\\old\\{},Y,2025-04-02T10:00:00Z\r\n", name));
    }

    std::unique_ptr<Process> start(std::vector<std::string> args = {}, bool pty = false) {
        args.insert(args.begin(), ORV_BIN);
        ProcessOptions opts{work_.string(), {{"TZ", "UTC0"}}, ""};
        opts.stdoutPty = pty;
        opts.ownConsole = true;
        return std::make_unique<Process>(args, opts);
    }

    std::string log() { return testsupport::Redact(ReadFile(work_ / "orvBackupAgent.log"), {KivLocalServer::kSK}); }

    // Sends the request and waits for the end: the agent ends as the request ends a program that
    // does not handle it.
    ProcessResult stop(Process& agent, StopBy how) {
        EXPECT_EQ(testsupport::SendStop(agent, how), "");
        ProcessResult r = agent.Wait(30s);
        EXPECT_FALSE(r.timedOut);
        EXPECT_TRUE(testsupport::EndedByStop(r, how)) << r.exitCode << " " << r.signal << "\n" << r.out;
        EXPECT_EQ(r.out.find(KivLocalServer::kSK), std::string::npos);
        r.out = testsupport::Redact(r.out, {KivLocalServer::kSK});
        return r;
    }

    // The one stop line, the same on the console and in the log file, without its cause (checked
    // here).
    std::string stopLine(const ProcessResult& r, StopBy how) {
        const auto console = stopMessages(r.out, "INFO");
        const auto file = stopMessages(log(), "info");
        EXPECT_EQ(console.size(), 1u) << r.out;
        EXPECT_EQ(file, console) << log();
        if (console.size() != 1) return "";
        const std::string cause = "stopped by " + testsupport::StopCause(how) + "; ";
        EXPECT_EQ(console[0].substr(0, cause.size()), cause);
        return console[0].substr(std::min(cause.size(), console[0].size()));
    }
};

struct UploadCase {
    const char* name;
    StopBy how;
    bool pty;  // standard output a terminal, with the progress line kept in place
};
void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

class StopLineUpload : public StopLineRun, public testing::WithParamInterface<UploadCase> {};

// The percent named is one the upload's progress had reached: one of the log's progress lines
// before the stop line shows it.
TEST_P(StopLineUpload, NamesTheUploadWithItsPercent) {
    const UploadCase& c = GetParam();
    prepareUpload(kFile, kSize);
    writeParams("OnlyUpload", "", 1);
    auto agent = start({}, c.pty);
    const std::regex progress(
        R"(\tinfo\tfile:big_FULL\.bak, Once Read:\d+,ConsumerBytes/TotalBytes: \d+/6000000, (\d+)%\n)");
    ASSERT_TRUE(Eventually([&] { return std::regex_search(log(), progress); }, 60s)) << log();
    const ProcessResult r = stop(*agent, c.how);

    const std::string rest = stopLine(r, c.how);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rest, m,
                                 std::regex(R"(in flight: upload of big_FULL\.bak \((\d+) %\); the next start resumes )"
                                            R"(the upload from its checkpoint)")))
        << rest;
    const int percent = std::stoi(m[1]);
    EXPECT_GT(percent, 0);
    EXPECT_LT(percent, 100);
    const std::string text = log();
    const std::string before = text.substr(0, text.find("\tinfo\tstopped by "));
    std::set<int> reached;
    for (auto it = std::sregex_iterator(before.begin(), before.end(), progress); it != std::sregex_iterator(); ++it)
        reached.insert(std::stoi((*it)[1]));
    EXPECT_TRUE(reached.contains(percent)) << percent << "\n" << before;
    EXPECT_FALSE(kiv_.GetText(kFile)) << "the upload was not finished";

    if (c.pty) {
        // The progress line kept in place is ended and stays above the stop line, the last row.
        const auto rows = testsupport::ScreenRows(r.out);
        ASSERT_GE(rows.size(), 2u) << r.out;
        EXPECT_NE(rows.back().find("\tINFO\tstopped by "), std::string::npos) << r.out;
        EXPECT_EQ(rows[rows.size() - 2].find(kFile), 0u) << r.out;
        EXPECT_EQ(r.out.back(), '\n');
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, StopLineUpload,
                         testing::Values(UploadCase{"InterruptPiped", StopBy::Interrupt, false},
                                         UploadCase{"TerminateOnATerminal", StopBy::Terminate, true}),
                         [](const testing::TestParamInfo<UploadCase>& info) { return std::string(info.param.name); });

// A BACKUP statement the server takes its time over.
TEST_F(StopLineRun, NamesTheBackupStatement) {
    EmuServer emu(dir_ / "emu",
                  R"J({"edition": "Enterprise Edition (64-bit)", "backup_bytes": 300000, "backup_seconds": 120,)J"
                  R"J("databases": [{"name": "db1", "recovery_model": 1}]})J");
    ASSERT_TRUE(emu.Start()) << emu.err();
    writeParams("FullAndRecurringLogBackup",
                fmt::format(R"("host":"127.0.0.1","port":{},"username":"{}","password":"{}",)", emu.port(),
                            EmuServer::kLogin, EmuServer::kPassword));
    auto agent = start();
    ASSERT_TRUE(
        Eventually([&] { return log().find("ExecSQL Start, sql:BACKUP DATABASE [db1]") != std::string::npos; }, 60s))
        << log();
    const ProcessResult r = stop(*agent, StopBy::Interrupt);
    EXPECT_EQ(r.out.find(EmuServer::kPassword), std::string::npos);
    // A harvest pass (a short query every few seconds) may be under way as well.
    const std::string rest = stopLine(r, StopBy::Interrupt);
    EXPECT_TRUE(std::regex_match(
        rest, std::regex(R"(in flight: (harvest of the backup history, )?BACKUP DATABASE of db1)"
                         R"((, harvest of the backup history)?; the next start harvests the backup if the server )"
                         R"(finishes it or else takes it again(,? and runs the harvest again)?)")))
        << rest;
}

TEST_F(StopLineRun, NothingInFlight) {
    prepareUpload("small_FULL.bak", 3000);
    writeParams("OnlyUpload", "");
    auto agent = start();
    // The file and then the manifest are uploaded; the upload worker then waits for more.
    ASSERT_TRUE(
        Eventually([&] { return log().find("Upload success, file:orv_backup_meta.csv") != std::string::npos; }, 60s))
        << log();
    const ProcessResult r = stop(*agent, StopBy::Interrupt);
    EXPECT_EQ(stopLine(r, StopBy::Interrupt), "nothing in flight; the agent carries on at the next start");
}

// The maintenance modes stay silent: a signal ends them as before, with no line.
TEST_F(StopLineRun, MaintenanceModeEndsWithoutALine) {
    auto get = start({"-biz", "GetInfo"});
    ASSERT_TRUE(
        get->WaitForOutput([](const std::string& o) { return o.find("pauseBackup:") != std::string::npos; }, 20s))
        << get->Out();
    const ProcessResult r = stop(*get, StopBy::Interrupt);
    EXPECT_EQ(r.out, "backupStartDate:\nlogBackupInterval:\npauseBackup:\n");
    EXPECT_EQ(ReadFile(work_ / "orvBackupAgent.log").find("stopped by"), std::string::npos);
}

}  // namespace
