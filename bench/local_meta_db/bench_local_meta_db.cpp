// Local meta database: inserts one auto-committed statement each, and the two manifest reads of
// the upload loop on a 100,000-row table. Each figure comes with a reference measured in the
// same run: the same statements straight through the SQLite C API on one connection.
//
//   build/bench_local_meta_db                      files under $TMPDIR (real disk syncs)
//   ORV_BENCH_DIR=/dev/shm build/bench_local_meta_db   files in memory-backed storage
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "storage/local_meta_db.h"
#include "temp_dir.h"
#include "utils/log_util.h"

namespace {

namespace fs = std::filesystem;

constexpr int kInserts = 10000;
// Rows of the table (ORV_BENCH_ROWS, default 100,000).
int rowCount() {
    static const int n =
        std::getenv("ORV_BENCH_ROWS") ? std::max(10, std::atoi(std::getenv("ORV_BENCH_ROWS"))) : 100000;
    return n;
}

fs::path baseDir() {
    if (const char* d = std::getenv("ORV_BENCH_DIR")) return d;
    return fs::temp_directory_path();
}

// A fresh directory under baseDir(), removed with its content when dropped.
std::unique_ptr<testsupport::TempDir> freshDir() {
    return std::make_unique<testsupport::TempDir>("orv-bench-metadb", baseDir());
}

orv::BackupFile record(int64_t id, const std::string& db) {
    return orv::BackupFile{id,
                           db,
                           "L",
                           fmt::format("D:\\backup\\{}_20250402144405_{}_LOG.trn", db, id),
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

// A database with rowCount() rows of 4 databases: the first `uploaded` rows marked "Y".
// An insert naming the 13 columns every read selects; the table has more, left NULL here.
std::string insertSQL(const char* orWhat) {
    return fmt::format(
        "INSERT {}INTO manifest (backup_set_id, database_name, type, physical_device_name, is_upload, "
        "backup_start_date, backup_finish_date, first_lsn, last_lsn, checkpoint_lsn, database_backup_lsn, "
        "backup_size, recovery_model) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?)",
        orWhat);
}

struct Table {
    std::unique_ptr<testsupport::TempDir> tmp = freshDir();
    fs::path dir = tmp->path();
    std::unique_ptr<orv::LocalMetaDB> db;

    Table(int uploaded) {
        db = std::make_unique<orv::LocalMetaDB>((dir / "orvBackupManifest.db").string());
        if (db->Init()) std::abort();
        sqlite3* raw = nullptr;
        sqlite3_open((dir / "orvBackupManifest.db").c_str(), &raw);
        sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, insertSQL("").c_str(), -1, &st, nullptr);
        for (int64_t id = 1; id <= rowCount(); ++id) {
            const auto f = record(id, fmt::format("db{}", id % 4));
            const std::string texts[] = {f.DatabaseName,
                                         f.BackupType,
                                         fmt::format("{}_{}_LOG.trn", f.DatabaseName, id),
                                         id <= uploaded ? "Y" : "N",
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
            sqlite3_step(st);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
    }
};

void BM_InsertBackupMeta(benchmark::State& state) {
    std::vector<orv::BackupFile> files;
    for (int64_t id = 1; id <= kInserts; ++id) files.push_back(record(id, "db1"));
    for (auto _ : state) {
        state.PauseTiming();
        auto tmp = freshDir();
        const fs::path dir = tmp->path();
        orv::LocalMetaDB db((dir / "orvBackupManifest.db").string());
        if (db.Init()) std::abort();
        state.ResumeTiming();
        if (db.InsertBackupMeta(files)) state.SkipWithError("insert failed");
        state.PauseTiming();
        tmp.reset();
        state.ResumeTiming();
    }
    state.counters["inserts/s"] =
        benchmark::Counter(double(kInserts) * state.iterations(), benchmark::Counter::kIsRate);
}

// Reference: the same auto-committed inserts on one connection with one prepared statement.
void BM_RawSQLiteInsert(benchmark::State& state) {
    std::vector<orv::BackupFile> files;
    for (int64_t id = 1; id <= kInserts; ++id) files.push_back(record(id, "db1"));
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
        sqlite3_exec(raw, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw, insertSQL("or IGNORE ").c_str(), -1, &st, nullptr);
        state.ResumeTiming();
        for (const auto& f : files) {
            const std::string* texts[] = {&f.DatabaseName,      &f.BackupType,      &f.PhysicalDeviceName,
                                          &f.IsUpload,          &f.BackupStartDate, &f.BackupFinishDate,
                                          &f.FirstLsn,          &f.LastLsn,         &f.CheckpointLsn,
                                          &f.DatabaseBackupLsn, &f.BackupSize,      &f.RecoveryModel};
            sqlite3_bind_int64(st, 1, f.BackupSetId);
            for (int i = 0; i < 12; ++i) sqlite3_bind_text(st, i + 2, texts[i]->c_str(), -1, SQLITE_STATIC);
            if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError("raw insert failed");
            sqlite3_reset(st);
        }
        state.PauseTiming();
        sqlite3_finalize(st);
        sqlite3_close(raw);
        tmp.reset();
        state.ResumeTiming();
    }
    state.counters["inserts/s"] =
        benchmark::Counter(double(kInserts) * state.iterations(), benchmark::Counter::kIsRate);
}

// The next file to upload when the first half of the table is uploaded: the scan passes over
// 50,000 uploaded rows. Arg 1 adds a 3-name exclusion list.
void BM_QueryNextUploadFile(benchmark::State& state) {
    Table table(rowCount() / 2);
    std::vector<std::string> skip;
    if (state.range(0) == 1) skip = {"db1", "db2", "o'brien"};
    for (auto _ : state) {
        auto next = table.db->QueryNextUploadFile(skip);
        if (!next || !*next) state.SkipWithError("no row");
        benchmark::DoNotOptimize(next);
    }
}

// Every uploaded row of a fully uploaded 100,000-row table.
void BM_QueryAllUploadFiles(benchmark::State& state) {
    Table table(rowCount());
    for (auto _ : state) {
        auto all = table.db->QueryAllUploadFiles();
        if (!all || all->size() != size_t(rowCount())) state.SkipWithError("wrong row count");
        benchmark::DoNotOptimize(all);
    }
    state.counters["rows/s"] = benchmark::Counter(double(rowCount()) * state.iterations(), benchmark::Counter::kIsRate);
}

// Reference: stepping the same SELECT on a raw connection and only touching each column.
void BM_RawSQLiteSelectAll(benchmark::State& state) {
    Table table(rowCount());
    sqlite3* raw = nullptr;
    sqlite3_open((table.dir / "orvBackupManifest.db").c_str(), &raw);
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
    state.counters["rows/s"] = benchmark::Counter(double(rowCount()) * state.iterations(), benchmark::Counter::kIsRate);
}

}  // namespace

// Wall-clock time throughout: the inserts spend most of it waiting for the disk.
BENCHMARK(BM_InsertBackupMeta)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_RawSQLiteInsert)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_QueryNextUploadFile)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QueryAllUploadFiles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawSQLiteSelectAll)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    // The insert log lines go to a throw-away file, as the agent's would go to its log.
    auto logTmp = freshDir();
    const fs::path logDir = logTmp->path();
    orv::InitFileLog(orv::RotationOptions{logDir / "bench.log"});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    orv::InitFileLog(orv::RotationOptions{logDir / "unused.log"});
    logTmp.reset();
    return 0;
}
