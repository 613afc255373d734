// Entry point of the backup agent: loggers, start parameters, then one of five run modes.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "biz/agent_status.h"
#include "biz/backup_tool.h"
#include "biz/bucket_verify.h"
#include "mssql/mssql_client.h"
#include "mssql/odbc_conn.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/stop.h"
#include "model/start_param.h"
#include "storage/local_meta_db.h"
#include "utils/dir_lock.h"
#include "utils/in_flight.h"
#include "utils/log_util.h"
#include "utils/tool_util.h"
#include "version.h"

namespace {

using namespace orv;

constexpr const char* kVersion = "2025_0402_1444";

// Blocks the calling thread for ever without using the processor.
[[noreturn]] void holdOn() {
    std::mutex mu;
    std::condition_variable never;
    std::unique_lock lock(mu);
    for (;;) never.wait(lock);
}

void printOut(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void printInfo(LocalMetaDB& db, const std::string& key) {
    auto value = db.QueryKV(key);
    if (value) {
        printOut(fmt::format("{}:{}\n", key, *value));
    } else {
        printOut(fmt::format("query info failed, key: {}\n", key));
    }
}

[[noreturn]] void handleGetInfo() {
    LocalMetaDB db;
    if (Error err = db.Init()) {
        LogPlainError("init local meta db failed,msg:" + err.Message());
    } else {
        printInfo(db, "backupStartDate");
        printInfo(db, "logBackupInterval");
        printInfo(db, "pauseBackup");
    }
    holdOn();
}

[[noreturn]] void handleSetInfo(const std::string& key, const std::string& value) {
    LocalMetaDB db;
    if (Error err = db.Init()) {
        printOut("init local meta db failed,msg:" + err.Message());
        holdOn();
    }
    Error err;
    auto current = db.QueryKV(key);
    if (!current) {
        err = current.error();
    } else if (current->empty()) {
        err = db.InsertKV(key, value);
    } else {
        err = db.UpdateKV(key, value);
    }
    if (err) {
        printOut(fmt::format("update info failed, key:{}", key));
    } else {
        printOut(fmt::format("update info success, key:{}, value:{}", key, value));
    }
    holdOn();
}

// Ends the process at once; every log line has been written through already.
[[noreturn]] void endProcess(int status) {
    std::fflush(nullptr);
    std::_Exit(status);
}

// The operator's modes read beside a running agent and change nothing: no log line, no lock, no
// write to the local database. The mode comes from the command line; the settings from
// startParam.json when it is there.
int runOperatorMode(const StartParam& options) {
    std::optional<std::string> fileText;
    std::error_code ec;
    if (std::filesystem::status(platform::PathFromUtf8(kStartParamFile), ec).type() !=
        std::filesystem::file_type::not_found) {
        auto text = ReadFileBytes(kStartParamFile);
        if (!text) {
            std::fprintf(stderr, "%s failed: read startParam.json failed,err:%s\n", options.Biz.c_str(),
                         text.error().Message().c_str());
            return kStatusFailed;
        }
        fileText = std::move(*text);
    }
    auto param = CheckOperatorParam(options, fileText);
    if (!param) {
        std::fprintf(stderr, "%s failed: %s\n", options.Biz.c_str(), param.error().Message().c_str());
        return kStatusFailed;
    }
    return param->Biz == kBizVerify ? RunVerify(*param) : RunStatus(*param);
}

// Runs the program; returns the exit status.
// `args` are the command line's arguments after the program name, as UTF-8.
int run(const std::vector<std::string>& args) {
    if (auto options = ParseOptions(args); options && IsOperatorMode(options->Biz)) return runOperatorMode(*options);

    InitFileLog();
    InitConsoleLog();

    std::expected<StartParam, Error> param;
    std::error_code ec;
    const auto st = std::filesystem::status(platform::PathFromUtf8(kStartParamFile), ec);
    if (st.type() == std::filesystem::file_type::not_found) {
        param = CheckParam(args);
    } else {
        param = CheckJSONParam();
    }
    if (!param) {
        LogConsoleError(param.error().Message());
        return 1;
    }
    if (param->Biz == kBizGetInfo) handleGetInfo();
    if (param->Biz == kBizSetInfo) handleSetInfo(param->Key, param->Value);

    // One agent per working directory: a second one would harvest into the same local database
    // and upload the same files. The lock is held until the process ends, however it ends.
    auto dirLock = LockWorkingDirectory();
    if (!dirLock) {
        LogConsoleError(dirLock.error().Message());
        return 1;
    }

    LogConsoleInfo(fmt::format("agent start, version:{}, orv task id:{}, runtime log file is orvBackupAgent.log",
                               kVersion, param->TaskId));
    LogStopLineOnStopRequest();
    if (!param->Host.empty()) {
        if (auto flavor = ChooseOdbcFlavor(param->OdbcDriver))
            if (auto warning = odbc::VersionOverrideWarning(*flavor)) LogConsoleInfo(*warning);
    }
    auto tool = NewBackupTool(*param);
    if (tool->Init()) return 1;
    tool->RecordStateForStatus();
    if (tool->PreCheck()) return 1;
    if (tool->CheckStorage()) return 1;
    tool->WaitStart();
    tool->Start();
    // Start returns only with a worker's failure. The other workers still run and use the tool and
    // the parameters, so the process ends here, without unwinding anything they hold.
    endProcess(1);
}

// Catches a fault of the entry point's thread, logs it and ends the run as failed.
int handlePanic(const std::vector<std::string>& args) {
    try {
        return run(args);
    } catch (const std::exception& e) {
        LogConsoleError(fmt::format("捕获到 panic: {}", e.what()));
    } catch (...) {
        LogConsoleError("捕获到 panic: unknown fault");
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that closes its end mid-transfer must fail that request, not end the process.
    platform::IgnoreBrokenPipe();
    platform::UseUtf8Console();
    // Ctrl+C, SIGTERM, Ctrl+Break, closing the console... end the agent at once (the agent's run
    // modes say first what was in flight). Before any other thread starts.
    platform::EndOnStopRequest();
    std::vector<std::string> args = platform::Utf8Arguments(argc, argv);
    if (!args.empty()) args.erase(args.begin());
    // The release and the commit, whatever else the working directory holds.
    if (!args.empty() && (args[0] == "-version" || args[0] == "--version")) {
        printOut(VersionLine("orv-mssql-tool") + "\n");
        endProcess(0);
    }
    endProcess(handlePanic(args));
}
