/*
 * Wires the agent's modules around shared handles, prepares those handles and runs the workers
 * until one reports a failure. The local database, SQL Server client and uploader sit in
 * replaceable slots, which Init fills with new objects each time it runs, so a repeated Init swaps
 * them under the same modules. Worker failures, returned or thrown, become text in one queue, and
 * Start blocks on that queue for the first of them. Init has to succeed before Start, since the
 * workers depend on the handles it sets.
 */
#include "biz/backup_tool.h"

#include <exception>
#include <thread>

#include <fmt/format.h>

#include "utils/log_util.h"
#include "utils/tool_util.h"

namespace orv {

namespace {

// Blank or empty input gives an empty string. For "  ab " the first kept index is 2 and the last
// is 3, so the length is 3 - 2 + 1 = 2.
std::string trimSpace(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

// param is kept by reference, so the caller's object must outlive the agent. The state gets a
// getter rather than a database pointer, so it follows each replacement made by InitLocalDB.
BackupTool::BackupTool(const StartParam& param, Options options)
    : param_(param),
      options_(std::move(options)),
      clock_(*options_.clock),
      state_([this] { return manifestDB_.Get(); }, clock_),
      handles_{param_, clock_, manifestDB_, mssql_, uploader_, dbNameList_, dbNameListSqlStr_, state_},
      harvest_(handles_, [this] { return Init(); }),
      scheduling_(handles_, control_),
      shipping_(handles_, scheduling_, control_),
      control_(handles_, shipping_) {
    size_t start = 0;
    for (;;) {
        const size_t comma = param_.BackupDBList.find(',', start);
        // For "db1, db2" the first pass takes 3 characters from 0, and the second starts at 4 and
        // trims " db2". Without a further comma the count is huge and substr stops at the end of
        // the string. Empty items are kept, so an empty list yields one empty name.
        dbNameList_.push_back(trimSpace(param_.BackupDBList.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    dbNameListSqlStr_ = BuildDBNameListSqlStr(dbNameList_);
}

std::unique_ptr<BackupTool> NewBackupTool(const StartParam& param, BackupTool::Options options) {
    return std::make_unique<BackupTool>(param, std::move(options));
}

Error BackupTool::InitLocalDB() {
    auto db = std::make_shared<LocalMetaDB>(options_.localDBPath);
    if (Error err = db->Init()) {
        LogError("init local meta db failed,msg:" + err.Message());
        return err;
    }
    // Published only once its Init has succeeded; a failed attempt leaves the previous database in
    // the slot.
    manifestDB_.Set(std::move(db));
    return Error();
}

Error BackupTool::checkTaskIdChanged() {
    auto db = manifestDB_.Get();
    auto stored = db->QueryKV(kKeyTaskId);
    if (!stored) return stored.error();
    if (*stored == param_.TaskId) return Error();
    // Nothing stored means a first run, which has no earlier task's data to clear.
    if (!stored->empty()) {
        LogInfo("taskId changed last task is " + *stored + ", current is " + param_.TaskId +
                ", clear old task runtime info");
        if (Error err = db->Clear()) LogError("clear old task runtime info failed,err:" + err.Message());
    }
    return db->InsertKV(kKeyTaskId, param_.TaskId);
}

Error BackupTool::Init() {
    if (Error err = InitLocalDB()) {
        LogError("init local meta db failed,msg:" + err.Message());
        return err;
    }
    if (Error err = checkTaskIdChanged()) return err;

    // Must follow the task check, so that resuming does not pick up sets recorded for another
    // task.
    if (Error err = harvest_.resumeFromLocalDB()) return err;

    uploader_.Set(std::make_shared<KivUploader>(param_, clock_));

    // Without a host no SQL Server client is created and the slot stays as it was.
    if (!param_.Host.empty()) {
        auto client = std::make_shared<MSSQLClient>(param_.Host, static_cast<int>(param_.Port), param_.Username,
                                                    param_.Password, param_.OdbcDriver);
        if (Error err = client->InitDB()) {
            LogError("db conn failed:" + err.Message() + "\n");
            return err;
        }
        auto edition = client->QueryEdition();
        mssql_.Set(client);
        // A failed edition query does not stop Init; scheduling then receives an empty edition.
        scheduling_.setServerEdition(edition ? *edition : std::string());
    }
    return Error();
}

// Returns at once when the start date cannot be parsed or has passed. The clock is polled every
// five seconds, so the start can come up to about that much late.
void BackupTool::WaitStart() {
    const auto now = clock_.Now();
    auto start = ParseDateTime(param_.BackupStartDate);
    if (!start) return;
    auto later = [&](Clock::time_point t) {
        return *start > std::chrono::time_point_cast<std::chrono::microseconds>(t);
    };
    if (later(now))
        LogConsoleInfo(
            fmt::format("BackupStartDate:{} is before the current time, wait to start...", param_.BackupStartDate));
    while (later(clock_.Now())) clock_.Sleep(std::chrono::seconds(5));
}

// An exception leaving a thread's function would terminate the process, hence the catch-all. A
// body that ends without error sends nothing, so Start goes on waiting for the other workers.
void BackupTool::runWorker(const char* failPrefix, const std::function<Error()>& body) {
    std::string failure;
    try {
        Error err = body();
        if (!err) return;
        failure = err.Message();
    } catch (const std::exception& e) {
        failure = fmt::format("捕获到 panic: {}", e.what());
    } catch (...) {
        failure = "捕获到 panic: unknown fault";
    }
    const std::string msg = fmt::format("{}{}", failPrefix, failure);
    LogConsoleError(msg);
    quitCh_.Send(msg);
}

void BackupTool::RecordStateForStatus() {
    recordsState_ = true;
    ProcessStorageAttempts().SetHealthListener([this](const StorageHealth& h) { state_.Storage(h); });
    SetErrorLineListener([this](std::string_view line) { state_.ErrorLine(line); });
}

BackupTool::~BackupTool() {
    // The listeners are process-wide and capture this object, so they must be removed before it
    // goes. The flag keeps an agent that never installed them from removing another's.
    if (recordsState_) {
        ProcessStorageAttempts().SetHealthListener({});
        SetErrorLineListener({});
    }
    // Destroying a std::thread that is still joinable calls std::terminate.
    for (std::thread& worker : workers_)
        if (worker.joinable()) worker.detach();
}

std::string BackupTool::Start() {
    workers_.emplace_back(
        [this] { runWorker("LoopFetchBackupFile failed,msg:", [this] { return harvest_.LoopFetchBackupMeta(); }); });
    workers_.emplace_back(
        [this] { runWorker("LoopUploadBackupFile failed,msg:", [this] { return shipping_.LoopUploadBackupFile(); }); });
    if (param_.Biz != kBizOnlyUpload)
        workers_.emplace_back([this] { runWorker("backup failed,msg:", [this] { return scheduling_.backup(); }); });
    const std::string msg = quitCh_.Receive();
    LogConsoleInfo("agent exit, msg:" + msg);
    return msg;
}

}  // namespace orv
