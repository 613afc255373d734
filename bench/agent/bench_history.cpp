// The agent's local work for a long backup history (20,000 sets by default): one harvest pass
// (the server's history query and the insert of its rows into the local table), one upload pass's
// local steps (the next file, marking it uploaded, the log chain, whether another set waits), and
// the manifest when it goes up (every uploaded row read, formatted and written), each with a
// reference measured in the same run.
//
//   build/bench_agent_history
//   ORV_BENCH_DIR=/dev/shm build/bench_agent_history      local files in memory-backed storage
//   ORV_BENCH_HISTORY_SETS=5000 build/bench_agent_history  a shorter history
//   ORV_BENCH_HISTORY_SETS=1000000 build/bench_agent_history --benchmark_filter=-Harvest
//                                                         the local side alone at a million sets
//
// The server-side history is recorded in mssql-emu with its own admin statements, many to a
// batch; the time that takes is printed before the benchmarks run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "biz/backup_tool.h"
#include "model/manifest_csv.h"
#include "mssql/mssql_client.h"
#include "servers.h"
#include "storage/local_meta_db.h"
#include "temp_dir.h"
#include "utils/log_util.h"
#include "utils/tool_util.h"

namespace {

namespace fs = std::filesystem;
using testsupport::EmuServer;

int historySets() {
    if (const char* n = std::getenv("ORV_BENCH_HISTORY_SETS")) return std::max(2, std::atoi(n));
    return 20000;
}

fs::path baseDir() {
    if (const char* d = std::getenv("ORV_BENCH_DIR")) return d;
    return fs::temp_directory_path();
}

// A fresh directory under baseDir(), removed with its content when dropped.
std::unique_ptr<testsupport::TempDir> freshDir() {
    return std::make_unique<testsupport::TempDir>("orv-bench-history", baseDir());
}

// A record as the harvest returns it: a full path on the server, not uploaded. A large host's
// history: 100 databases, one full backup each, then log backups in turn.
constexpr int64_t kDatabases = 100;
orv::BackupFile record(int64_t id) {
    const std::string db = fmt::format("db{}", id % kDatabases);
    return orv::BackupFile{id,
                           db,
                           id <= kDatabases ? "D" : "L",
                           fmt::format("/backup/{}_2025_04_02_14_44_05_{}_LOG.trn", db, id),
                           "",
                           "2025-04-02T14:44:05.123Z",
                           "2025-04-02T14:44:06Z",
                           std::to_string(41000000012300001 + id),
                           std::to_string(41000000012600001 + id),
                           "41000000012300001",
                           "41000000009100037",
                           "75776",
                           "FULL"};
}

std::vector<orv::BackupFile> records() {
    std::vector<orv::BackupFile> files;
    for (int64_t id = 1; id <= historySets(); ++id) files.push_back(record(id));
    return files;
}

// The 13 columns every read selects; the table has more (kept by later agents), left NULL here.
constexpr const char* kManifestColumns =
    "backup_set_id, database_name, type, physical_device_name, is_upload, backup_start_date, backup_finish_date, "
    "first_lsn, last_lsn, checkpoint_lsn, database_backup_lsn, backup_size, recovery_model";
const std::string kInsert13 =
    fmt::format("INSERT INTO manifest ({}) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", kManifestColumns);
const std::string kInsertOrIgnore13 =
    fmt::format("INSERT or IGNORE INTO manifest ({}) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)", kManifestColumns);

void execRaw(sqlite3* raw, const char* sql) {
    if (sqlite3_exec(raw, sql, nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
}

// A local table holding the whole history, every row uploaded except the last `pending`.
struct Table {
    std::unique_ptr<testsupport::TempDir> tmp = freshDir();
    fs::path dir = tmp->path();
    std::unique_ptr<orv::LocalMetaDB> db;

    explicit Table(int pending) {
        db = std::make_unique<orv::LocalMetaDB>((dir / "orvBackupManifest.db").string());
        if (db->Init()) std::abort();
        sqlite3* raw = nullptr;
        sqlite3_open((dir / "orvBackupManifest.db").c_str(), &raw);
        execRaw(raw, "BEGIN");
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, kInsert13.c_str(), -1, &st, nullptr);
        const int n = historySets();
        for (int64_t id = 1; id <= n; ++id) {
            const auto f = record(id);
            const std::string texts[] = {f.DatabaseName,
                                         f.BackupType,
                                         orv::GetFileName(f.PhysicalDeviceName),
                                         id <= n - pending ? "Y" : "N",
                                         f.BackupStartDate,
                                         f.BackupFinishDate,
                                         f.FirstLsn,
                                         f.LastLsn,
                                         f.CheckpointLsn,
                                         f.DatabaseBackupLsn,
                                         f.BackupSize,
                                         f.RecoveryModel};
            sqlite3_bind_int64(st, 1, id);
            for (int i = 0; i < 12; ++i) sqlite3_bind_text(st, i + 2, texts[i].c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) != SQLITE_DONE) std::abort();
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        execRaw(raw, "COMMIT");
        sqlite3_close(raw);
    }
    std::string path() const { return (dir / "orvBackupManifest.db").string(); }
};

// The manifest file as the upload worker writes it: truncate, write, flush, close.
bool writeManifest(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return (std::fclose(f) == 0) && ok;
}

// --- harvest pass: the local side ---------------------------------------------------------

// The first harvest of a whole history into an empty table: one auto-committed statement each.
void BM_HarvestInsertNew(benchmark::State& state) {
    const auto files = records();
    for (auto _ : state) {
        state.PauseTiming();
        auto tmp = freshDir();
        const fs::path dir = tmp->path();
        auto db = std::make_unique<orv::LocalMetaDB>((dir / "orvBackupManifest.db").string());
        if (db->Init()) std::abort();
        state.ResumeTiming();
        if (db->InsertBackupMeta(files)) state.SkipWithError("insert failed");
        state.PauseTiming();
        db.reset();
        tmp.reset();
        state.ResumeTiming();
    }
    state.counters["rows"] = double(files.size());
}

// Reference: the same rows, again one auto-committed statement each, on a raw connection whose
// database is in write-ahead-log mode (synchronous NORMAL then syncs at checkpoints, not per commit).
void BM_RawInsertAutoCommitWAL(benchmark::State& state) {
    const auto files = records();
    for (auto _ : state) {
        state.PauseTiming();
        auto tmp = freshDir();
        const fs::path dir = tmp->path();
        {
            orv::LocalMetaDB db((dir / "orvBackupManifest.db").string());
            if (db.Init()) std::abort();
        }
        sqlite3* raw = nullptr;
        sqlite3_open((dir / "orvBackupManifest.db").c_str(), &raw);
        execRaw(raw, "PRAGMA journal_mode = WAL");
        execRaw(raw, "PRAGMA synchronous = NORMAL");
        state.ResumeTiming();
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, kInsertOrIgnore13.c_str(), -1, &st, nullptr);
        for (const auto& f : files) {
            const std::string name = orv::GetFileName(f.PhysicalDeviceName);
            const std::string* texts[] = {&f.DatabaseName,    &f.BackupType,        &name,         &f.IsUpload,
                                          &f.BackupStartDate, &f.BackupFinishDate,  &f.FirstLsn,   &f.LastLsn,
                                          &f.CheckpointLsn,   &f.DatabaseBackupLsn, &f.BackupSize, &f.RecoveryModel};
            sqlite3_bind_int64(st, 1, f.BackupSetId);
            for (int i = 0; i < 12; ++i) sqlite3_bind_text(st, i + 2, texts[i]->c_str(), -1, SQLITE_STATIC);
            if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("raw insert failed");
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        state.PauseTiming();
        sqlite3_close(raw);
        tmp.reset();
        state.ResumeTiming();
    }
    state.counters["rows"] = double(files.size());
}

// Reference: the same rows in one transaction with one prepared statement on a raw connection.
void BM_RawInsertOneTransaction(benchmark::State& state) {
    const auto files = records();
    for (auto _ : state) {
        state.PauseTiming();
        auto tmp = freshDir();
        const fs::path dir = tmp->path();
        {
            orv::LocalMetaDB db((dir / "orvBackupManifest.db").string());
            if (db.Init()) std::abort();
        }
        sqlite3* raw = nullptr;
        sqlite3_open((dir / "orvBackupManifest.db").c_str(), &raw);
        state.ResumeTiming();
        execRaw(raw, "BEGIN");
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, kInsertOrIgnore13.c_str(), -1, &st, nullptr);
        for (const auto& f : files) {
            const std::string name = orv::GetFileName(f.PhysicalDeviceName);
            const std::string* texts[] = {&f.DatabaseName,    &f.BackupType,        &name,         &f.IsUpload,
                                          &f.BackupStartDate, &f.BackupFinishDate,  &f.FirstLsn,   &f.LastLsn,
                                          &f.CheckpointLsn,   &f.DatabaseBackupLsn, &f.BackupSize, &f.RecoveryModel};
            sqlite3_bind_int64(st, 1, f.BackupSetId);
            for (int i = 0; i < 12; ++i) sqlite3_bind_text(st, i + 2, texts[i]->c_str(), -1, SQLITE_STATIC);
            if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("raw insert failed");
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        execRaw(raw, "COMMIT");
        state.PauseTiming();
        sqlite3_close(raw);
        tmp.reset();
        state.ResumeTiming();
    }
    state.counters["rows"] = double(files.size());
}

// --- upload pass: the local side ----------------------------------------------------------

// The next file when all but the last row are uploaded (the scan passes the whole history).
void BM_QueryNextUploadFile(benchmark::State& state) {
    Table table(1);
    const std::vector<std::string> skip = {"db1"};
    for (auto _ : state) {
        auto next = table.db->QueryNextUploadFile(skip);
        if (!next || !*next) state.SkipWithError("no row");
        benchmark::DoNotOptimize(next);
    }
}

// Every uploaded row of the history.
void BM_QueryAllUploadFiles(benchmark::State& state) {
    Table table(0);
    for (auto _ : state) {
        auto all = table.db->QueryAllUploadFiles();
        if (!all || all->size() != size_t(historySets())) state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(all);
    }
}

// Reference: the same SELECT stepped on a raw connection, each column only touched.
void BM_RawSelectAllUploaded(benchmark::State& state) {
    Table table(0);
    sqlite3* raw = nullptr;
    sqlite3_open(table.path().c_str(), &raw);
    for (auto _ : state) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, "SELECT * FROM manifest where is_upload = 'Y' order by backup_set_id asc", -1, &st,
                           nullptr);
        size_t bytes = 0;
        while (sqlite3_step(st) == SQLITE_ROW)
            for (int i = 1; i < 13; ++i) bytes += size_t(sqlite3_column_bytes(st, i));
        sqlite3_finalize(st);
        benchmark::DoNotOptimize(bytes);
    }
    sqlite3_close(raw);
}

void BM_FormatManifestCSV(benchmark::State& state) {
    Table table(0);
    const auto all = table.db->QueryAllUploadFiles();
    if (!all) std::abort();
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string text = orv::FormatManifestCSV(*all);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["csv_bytes"] = double(bytes);
}

// Writing the formatted manifest to the backup directory.
void BM_WriteManifestFile(benchmark::State& state) {
    Table table(0);
    const auto all = table.db->QueryAllUploadFiles();
    if (!all) std::abort();
    const std::string text = orv::FormatManifestCSV(*all);
    const std::string path = (table.dir / orv::kManifestFileName).string();
    for (auto _ : state)
        if (!writeManifest(path, text)) state.SkipWithError("write failed");
}

// The local steps of one upload pass around the file's upload when the manifest is not written
// (the usual case once the history is large): the next file, its recorded device and path, marking
// it uploaded, its database's log chain since the last full backup, whether another set waits,
// and the interval setting.
void BM_UploadPassLocalSteps(benchmark::State& state) {
    Table table(1);
    sqlite3* raw = nullptr;
    sqlite3_open(table.path().c_str(), &raw);
    size_t chainRows = 0;
    for (auto _ : state) {
        auto next = table.db->QueryNextUploadFile({});
        if (!next || !*next) {
            state.SkipWithError("no row");
            break;
        }
        const orv::BackupFile& f = **next;
        if (!table.db->QueryRecordedDevice(f.BackupSetId) || !table.db->QuerySourcePath(f.BackupSetId))
            state.SkipWithError("device query failed");
        if (table.db->UpdateUploadSuccess(f.BackupSetId)) state.SkipWithError("update failed");
        // What the loop's walker reads once it has looked at the database: the rows since its
        // last look (the set before this one of the same database).
        auto chain = table.db->QueryChainRowsAfter(f.DatabaseName, f.BackupSetId - kDatabases, f.BackupSetId);
        if (!chain) state.SkipWithError("chain query failed");
        chainRows = chain->size();
        if (!table.db->QueryNextUploadFile({}) || !table.db->QueryKV(orv::kKeyLogBackupInterval))
            state.SkipWithError("query failed");
        state.PauseTiming();
        execRaw(raw,
                fmt::format("UPDATE manifest SET is_upload = 'N' WHERE backup_set_id = {}", historySets()).c_str());
        state.ResumeTiming();
    }
    sqlite3_close(raw);
    state.counters["chain_rows"] = double(chainRows);
}

// Writing the manifest file when it goes up: every uploaded row streamed from the local table,
// formatted and written, without holding them.
void BM_WriteManifestStreamed(benchmark::State& state) {
    Table table(0);
    orv::StartParam param;
    auto tool = orv::NewBackupTool(param, {table.path()});
    const std::string path = (table.dir / orv::kManifestFileName).string();
    int64_t bytes = 0;
    for (auto _ : state) {
        auto written = tool->shipping().createManifestFile(
            [db = table.db.get()](const orv::ManifestRowSink& sink) { return db->ForEachUploadFile(sink); }, path);
        if (!written) state.SkipWithError("write failed");
        bytes = written ? written->size : 0;
    }
    state.counters["csv_bytes"] = double(bytes);
}

// --- harvest pass: the server query ---------------------------------------------------------

struct EmuHistory {
    std::unique_ptr<testsupport::TempDir> tmp = freshDir();
    fs::path dir = tmp->path();
    std::unique_ptr<EmuServer> emu;
    std::unique_ptr<orv::MSSQLClient> client;
    double recordSeconds = 0;
    bool ok = false;

    EmuHistory() {
        emu = std::make_unique<EmuServer>(
            dir / "emu",
            R"({"databases": [{"name": "db1", "recovery_model": 1}, {"name": "db2", "recovery_model": 1}]})");
        if (!emu->Start()) {
            std::fprintf(stderr, "mssql-emu did not start: %s\n", emu->err().c_str());
            return;
        }
        client = std::make_unique<orv::MSSQLClient>("127.0.0.1", emu->port(), EmuServer::kLogin, EmuServer::kPassword);
        if (orv::Error err = client->InitDB()) {
            std::fprintf(stderr, "login failed: %s\n", err.Message().c_str());
            return;
        }
        // One full backup per database, then log backups; 100 admin statements to a batch.
        const auto t0 = std::chrono::steady_clock::now();
        const int n = historySets();
        std::string batch;
        for (int id = 1; id <= n; ++id) {
            const char* db = id % 2 ? "db1" : "db2";
            const char* type = id <= 2 ? "DATABASE" : "LOG";
            batch +=
                fmt::format("EMU RECORD BACKUP {} {} TO DISK = '/backup/{}_{}_{}.bak' START '2025-04-02 14:44:05';",
                            type, db, db, id, type);
            if (id % 100 == 0 || id == n) {
                if (orv::Error err = client->ExecSQL(batch)) {
                    std::fprintf(stderr, "recording the history failed: %s\n", err.Message().c_str());
                    return;
                }
                batch.clear();
            }
        }
        recordSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        ok = true;
    }
};

// Recorded once, by the first harvest benchmark that runs.
std::unique_ptr<EmuHistory> g_history;

EmuHistory& emuHistory() {
    if (!g_history) g_history = std::make_unique<EmuHistory>();
    return *g_history;
}

// The harvest query of a fresh agent: every set of the history since the start date.
void BM_HarvestQueryAll(benchmark::State& state) {
    auto& h = emuHistory();
    if (!h.ok) {
        state.SkipWithError("no history");
        return;
    }
    size_t rows = 0;
    for (auto _ : state) {
        auto files = h.client->QueryBackupMeta("'db1','db2'", "2020-01-01 00:00:00", 0, false);
        if (!files) {
            state.SkipWithError(files.error().Message().c_str());
            break;
        }
        rows = files->size();
    }
    state.counters["rows"] = double(rows);
    state.counters["record_history_s"] = h.recordSeconds;
}

// Reference: the steady-state harvest query, nothing above the last known set ID.
void BM_HarvestQueryNothingNew(benchmark::State& state) {
    auto& h = emuHistory();
    if (!h.ok) {
        state.SkipWithError("no history");
        return;
    }
    for (auto _ : state) {
        auto files = h.client->QueryBackupMeta("'db1','db2'", "2020-01-01 00:00:00", historySets(), false);
        if (!files || !files->empty()) {
            state.SkipWithError("unexpected rows");
            break;
        }
    }
}

}  // namespace

// Wall-clock time throughout: the inserts wait for the disk, the harvest for the server.
BENCHMARK(BM_HarvestInsertNew)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RawInsertAutoCommitWAL)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RawInsertOneTransaction)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_QueryNextUploadFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueryAllUploadFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawSelectAllUploaded)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FormatManifestCSV)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteManifestFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UploadPassLocalSteps)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteManifestStreamed)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HarvestQueryAll)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_HarvestQueryNothingNew)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    // The statements' log lines go to a throw-away file, as the agent's go to its log.
    auto logTmp = freshDir();
    const fs::path logDir = logTmp->path();
    orv::InitFileLog(orv::RotationOptions{logDir / "bench.log"});
    benchmark::Initialize(&argc, argv);
    std::printf("history of %d backup sets; local files under %s\n", historySets(), baseDir().c_str());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_history && g_history->ok)
        std::printf("recording %d sets in mssql-emu (EMU RECORD BACKUP, 100 to a batch): %.1f s\n", historySets(),
                    g_history->recordSeconds);
    g_history.reset();
    orv::InitFileLog(orv::RotationOptions{logDir / "unused.log"});
    logTmp.reset();
    return 0;
}
