// The upload worker through a large host's month, days compressed: 100 databases, a log backup of
// each every 5 minutes (28,800 sets a day, 864,000 in 30 days). The real upload loop runs against
// a real kiv-local and its own local table, on a clock whose sleeps take no time (the work between
// them takes what it takes). At each history size (10k, 100k and 1M uploaded rows by default) it
// measures:
//   - the restart check of the bucket's manifest (size and CRC-64 of the local CSV against the
//     object's), beside a raw SQLite select of every uploaded row;
//   - one hour of steady traffic (12 rounds of 100 log backups): wall and local time per file,
//     manifest uploads and their bytes;
//   - a backlog of 200 files waiting at once: files a day sustained, and the manifest bytes it
//     costs against the final manifest's size;
// and, once, an upload of the largest manifest beside `curl -T` of the same file. The month's
// manifest share is projected from the uploads per hour measured, for several log backup sizes.
//
//   build/bench_agent_month
//   ORV_BENCH_DIR=/dev/shm build/bench_agent_month        local files in memory-backed storage
//   ORV_BENCH_MONTH_SIZES=2000 ORV_BENCH_MONTH_HOURS_ROUNDS=2 build/bench_agent_month   tiny run
//   ORV_BENCH_FILE_KIB=64                                  size of each backup file written
#include <sqlite3.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "biz/backup_tool.h"
#include "child_process.h"
#include "model/manifest_csv.h"
#include "servers.h"
#include "temp_dir.h"
#include "utils/log_util.h"
#include "utils/tool_util.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr int kDatabases = 100;
constexpr auto kRound = 5min;      // a log backup of every database per round
constexpr auto kBackupTakes = 1s;  // each backup, one after another
constexpr int64_t kSetsPerDay = kDatabases * 288;
constexpr int kMonthDays = 30;
constexpr int kBacklogFiles = 200;
constexpr const char* kBucket = "orv-mssql-backup-month";

std::vector<int64_t> historySizes() {
    std::vector<int64_t> sizes;
    std::stringstream in(std::getenv("ORV_BENCH_MONTH_SIZES") ? std::getenv("ORV_BENCH_MONTH_SIZES")
                                                              : "10000,100000,1000000");
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) sizes.push_back(std::max<int64_t>(kDatabases, std::atoll(item.c_str())));
    return sizes;
}

int envInt(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v ? std::max(1, std::atoi(v)) : fallback;
}

fs::path baseDir() {
    if (const char* d = std::getenv("ORV_BENCH_DIR")) return d;
    return fs::temp_directory_path();
}

double secondsSince(steady::time_point t) { return std::chrono::duration<double>(steady::now() - t).count(); }

// The process's peak resident memory (VmHWM), in MiB.
double peakMiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// CPU seconds of this process so far.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Stop {};

// Real time plus every sleep taken: the loop's work costs what it costs, its waits nothing. The
// sleep hook may end the run.
class CompressedClock : public orv::Clock {
public:
    time_point Now() const override {
        std::lock_guard lock(mu_);
        return start_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(steady::now() - real_) + slept_;
    }
    SteadyPoint SteadyNow() const override {
        std::lock_guard lock(mu_);
        return steadyStart_ + (steady::now() - real_) + slept_;
    }
    void Sleep(std::chrono::nanoseconds d) override {
        {
            std::lock_guard lock(mu_);
            slept_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
        }
        if (hook_ && hook_(d)) throw Stop();
    }
    std::chrono::system_clock::duration Slept() const {
        std::lock_guard lock(mu_);
        return slept_;
    }
    // Called after each sleep; true ends the run.
    std::function<bool(std::chrono::nanoseconds)> hook_;

private:
    mutable std::mutex mu_;
    time_point start_ = std::chrono::system_clock::now();
    steady::time_point real_ = steady::now();
    SteadyPoint steadyStart_ = SteadyPoint(std::chrono::hours(1000));
    std::chrono::system_clock::duration slept_{};
};

// What the harvest hands the upload worker: log backups of every database, each with its file,
// in set-ID order, their LSNs continuing each database's chain.
class History {
public:
    History(fs::path backupDir, int64_t fileBytes) : dir_(std::move(backupDir)), payload_(size_t(fileBytes), 'b') {}

    // Rows already uploaded: per database one full backup, then log backups, in one transaction.
    void Seed(const std::string& dbPath, int64_t rows) {
        sqlite3* raw = nullptr;
        sqlite3_open(dbPath.c_str(), &raw);
        sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(raw,
                           "INSERT INTO manifest (backup_set_id, database_name, type, physical_device_name, is_upload, "
                           "backup_start_date, backup_finish_date, first_lsn, last_lsn, checkpoint_lsn, "
                           "database_backup_lsn, backup_size, recovery_model, source_path, device_type, file_count) "
                           "VALUES (?,?,?,?,'Y','2026-11-01T00:00:00Z','2026-11-01T00:00:01Z',?,?,'1000','900',"
                           "'75776','FULL',?,'2',1)",
                           -1, &st, nullptr);
        for (int64_t i = 0; i < rows; ++i) {
            const orv::BackupFile f = next(i % kDatabases);
            sqlite3_bind_int64(st, 1, f.BackupSetId);
            sqlite3_bind_text(st, 2, f.DatabaseName.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 3, f.BackupType.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 4, orv::GetFileName(f.PhysicalDeviceName).c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 5, f.FirstLsn.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 6, f.LastLsn.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 7, f.PhysicalDeviceName.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) != SQLITE_DONE) std::abort();
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(raw);
    }

    // A new log backup of database `db`: its file written, its record as the harvest gives it.
    orv::BackupFile Backup(int db) {
        orv::BackupFile f = next(db);
        std::ofstream(f.PhysicalDeviceName, std::ios::binary).write(payload_.data(), std::streamsize(payload_.size()));
        return f;
    }

private:
    orv::BackupFile next(int db) {
        const int64_t id = ++lastId_;
        int64_t& lsn = lsn_[size_t(db)];
        const bool full = lsn == 0;
        if (full) lsn = 1000;
        orv::BackupFile f{id,
                          fmt::format("db{:03d}", db),
                          full ? "D" : "L",
                          (dir_ / fmt::format("db{:03d}_{}_{}", db, id, full ? "FULL.bak" : "LOG.trn")).string(),
                          "N",
                          "2026-11-01T00:00:00Z",
                          "2026-11-01T00:00:01Z",
                          std::to_string(full ? 900 : lsn),
                          std::to_string(full ? 1000 : lsn + 1),
                          "1000",
                          "900",
                          std::to_string(payload_.size()),
                          "FULL"};
        if (!full) ++lsn;
        f.DeviceType = "2";
        return f;
    }

    fs::path dir_;
    std::string payload_;
    int64_t lastId_ = 0;
    std::vector<int64_t> lsn_ = std::vector<int64_t>(kDatabases, 0);
};

// Manifest uploads and backup-file uploads in kiv-local's request log, from line `from` on.
struct Traffic {
    int64_t manifestUploads = 0, manifestBytes = 0, backupBytes = 0;
    size_t lines = 0;
};

Traffic readTraffic(const fs::path& log, size_t from) {
    Traffic t;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line); ++t.lines) {
        if (t.lines < from) continue;
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        const std::string path = j.value("path", ""), op = j.value("op", "");
        const int64_t bytes = j.value("body_bytes", int64_t(0));
        if (op != "put" && op != "part" && op != "complete") continue;
        if (path.ends_with(orv::kManifestFileName)) {
            t.manifestBytes += op == "complete" ? 0 : bytes;
            if (op != "part") ++t.manifestUploads;
        } else if (path.ends_with(".trn") || path.ends_with(".bak")) {
            t.backupBytes += op == "complete" ? 0 : bytes;
        }
    }
    return t;
}

struct Sample {
    int64_t rows = 0;
    double restartCheckMs = 0, rawSelectMs = 0;
    int files = 0;
    double wallMsPerFile = 0, localMsPerFile = 0, uploadMsPerFile = 0;
    int64_t manifestUploadsPerHour = 0;
    double hourManifestShare = 0;
    double backlogFilesPerDay = 0, backlogManifestTimesFinal = 0;
    int64_t manifestBytes = 0;
    double manifestWriteSeconds = 0, manifestUploadSeconds = 0;
    double peakMiB = 0;
    double idleCpuPerMinute = 0;
};

double rawSelectAllMs(const std::string& dbPath) {
    sqlite3* raw = nullptr;
    sqlite3_open(dbPath.c_str(), &raw);
    const auto t = steady::now();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "SELECT * FROM manifest where is_upload = 'Y' order by backup_set_id asc", -1, &st,
                       nullptr);
    size_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW)
        for (int i = 1; i < 13; ++i) bytes += size_t(sqlite3_column_bytes(st, i));
    sqlite3_finalize(st);
    const double ms = secondsSince(t) * 1000;
    sqlite3_close(raw);
    return bytes ? ms : -1;
}

Sample runSize(int64_t rows, int rounds, int64_t fileBytes, const fs::path& base, fs::path* largestManifest,
               std::unique_ptr<testsupport::TempDir>* keep) {
    auto dir = std::make_unique<testsupport::TempDir>("orv-bench-month", base);
    Sample s;
    s.rows = rows;
    const fs::path bak = *dir / "bak";
    fs::create_directories(bak);
    testsupport::KivLocalServer kiv(*dir / "kiv", kBucket);
    if (!kiv.Start()) {
        std::fprintf(stderr, "kiv-local did not start: %s\n", kiv.err().c_str());
        std::exit(1);
    }
    orv::StartParam param;
    param.Biz = orv::kBizOnlyUpload;
    param.AK = testsupport::KivLocalServer::kAK;
    param.SK = testsupport::KivLocalServer::kSK;
    param.TaskId = "month";
    param.Bucket = kBucket;
    param.Endpoint = kiv.endpoint();
    param.Region = testsupport::KivLocalServer::kRegion;
    param.LogBackupInterval = 5;
    param.LocalBackupFileDir = bak.string();
    param.IsRemoveBackupFileAfterUpload = 1;
    param.UploadPartConcurrency = 1;

    CompressedClock clock;
    const std::string dbPath = (*dir / "orvBackupManifest.db").string();
    auto tool = orv::NewBackupTool(param, {dbPath, &clock});
    if (orv::Error err = tool->Init()) {
        std::fprintf(stderr, "init failed: %s\n", err.Message().c_str());
        std::exit(1);
    }
    History history(bak, fileBytes);
    history.Seed(dbPath, rows);

    // The bucket holds the manifest of the seeded history, as after a month's uploads.
    const std::string manifestPath = (bak / orv::kManifestFileName).string();
    auto t = steady::now();
    auto written = tool->shipping().createManifestFile(
        [db = tool->manifestDB()](const orv::ManifestRowSink& sink) { return db->ForEachUploadFile(sink); },
        manifestPath);
    if (!written) std::exit(1);
    s.manifestBytes = written->size;
    s.manifestWriteSeconds = secondsSince(t);
    t = steady::now();
    if (tool->uploader()->UploadWithRetry(manifestPath)) std::exit(1);
    s.manifestUploadSeconds = secondsSince(t);

    // A restart's first pass: the check of the bucket's manifest (size and CRC-64 of the local CSV
    // against the object's), one read of the command object, nothing to upload. Beside it a raw
    // select of every uploaded row.
    t = steady::now();
    clock.hook_ = [](std::chrono::nanoseconds) { return true; };
    try {
        (void)tool->shipping().LoopUploadBackupFile();
    } catch (const Stop&) {}
    s.restartCheckMs = secondsSince(t) * 1000;
    s.rawSelectMs = rawSelectAllMs(dbPath);

    // One backup file's upload alone, for the local share of the loop's time per file.
    {
        const std::string probe = (*dir / "probe.trn").string();
        std::ofstream(probe, std::ios::binary) << std::string(size_t(fileBytes), 'p');
        t = steady::now();
        constexpr int kProbes = 10;
        for (int i = 0; i < kProbes; ++i)
            if (tool->uploader()->UploadWithRetry(probe)) std::exit(1);
        s.uploadMsPerFile = secondsSince(t) * 1000 / kProbes;
    }

    // Steady traffic: `rounds` rounds of 100 log backups, the harvest inserting each as its
    // backup ends on the compressed clock, the upload loop taking them.
    const auto runStart = clock.Now();
    std::vector<std::pair<orv::Clock::time_point, int>> due;
    for (int r = 0; r < rounds; ++r)
        for (int db = 0; db < kDatabases; ++db) due.emplace_back(runStart + r * kRound + (db + 1) * kBackupTakes, db);
    const auto runEnd = runStart + rounds * kRound;
    std::atomic<bool> harvesting{true};
    std::atomic<size_t> harvested{0};
    std::thread harvest([&] {
        while (harvesting.load()) {
            const auto now = clock.Now();
            std::vector<orv::BackupFile> batch;
            while (harvested.load() < due.size() && due[harvested.load()].first <= now) {
                batch.push_back(history.Backup(due[harvested.load()].second));
                harvested.fetch_add(1);
            }
            if (!batch.empty() && tool->manifestDB()->InsertBackupMeta(batch)) std::abort();
            std::this_thread::sleep_for(2ms);
        }
    });
    size_t from = readTraffic(kiv.requestLog(), 0).lines;
    t = steady::now();
    clock.hook_ = [&](std::chrono::nanoseconds) { return clock.Now() >= runEnd && harvested.load() == due.size(); };
    try {
        (void)tool->shipping().LoopUploadBackupFile();
    } catch (const Stop&) {}
    const double steadyReal = secondsSince(t);
    harvesting = false;
    harvest.join();
    Traffic hour = readTraffic(kiv.requestLog(), from);
    s.files = int(due.size());
    s.wallMsPerFile = steadyReal * 1000 / s.files;
    s.manifestUploadsPerHour = hour.manifestUploads * 12 / rounds;
    // Each manifest that went up was written from the local table first.
    const double manifestMs = hour.manifestUploads * (s.manifestWriteSeconds + s.manifestUploadSeconds) * 1000;
    s.localMsPerFile = std::max(0.0, (steadyReal * 1000 - manifestMs) / s.files - s.uploadMsPerFile);
    s.hourManifestShare = hour.backupBytes ? double(hour.manifestBytes) / double(hour.backupBytes) : 0;

    // A backlog: 200 files waiting at once. Files a day sustained while it drains (its real time
    // and its waits, the size watch among them); the manifest bytes it costs until it is exact
    // at rest, against the final manifest's size.
    from = hour.lines;
    std::vector<orv::BackupFile> backlog;
    for (int i = 0; i < kBacklogFiles; ++i) backlog.push_back(history.Backup(i % kDatabases));
    if (tool->manifestDB()->InsertBackupMeta(backlog)) std::abort();
    const auto sleptBefore = clock.Slept();
    t = steady::now();
    double drainedSeconds = 0;
    const auto backlogStart = clock.Now();
    clock.hook_ = [&](std::chrono::nanoseconds d) {
        if (d == 10s && drainedSeconds == 0)
            drainedSeconds = secondsSince(t) + std::chrono::duration<double>(clock.Slept() - sleptBefore - d).count();
        return clock.Now() - backlogStart >= 2min + 30s;
    };
    try {
        (void)tool->shipping().LoopUploadBackupFile();
    } catch (const Stop&) {}
    Traffic drain = readTraffic(kiv.requestLog(), from);
    s.backlogFilesPerDay = drainedSeconds > 0 ? kBacklogFiles / drainedSeconds * 86400 : 0;
    const auto finalManifest = fs::file_size(manifestPath);
    s.backlogManifestTimesFinal = double(drain.manifestBytes) / double(finalManifest);

    // At rest: ten minutes with nothing to upload (the manifest already exact), the loop's CPU.
    const auto idleStart = clock.Now();
    const double cpu0 = cpuSeconds();
    clock.hook_ = [&](std::chrono::nanoseconds) { return clock.Now() - idleStart >= 10min; };
    try {
        (void)tool->shipping().LoopUploadBackupFile();
    } catch (const Stop&) {}
    s.idleCpuPerMinute = (cpuSeconds() - cpu0) / 10;
    s.peakMiB = peakMiB();
    if (largestManifest) *largestManifest = manifestPath;
    if (keep) *keep = std::move(dir);
    return s;
}

// `curl -T` of the file to a kiv-local without signature checks, in seconds; negative on failure.
double curlUpload(const fs::path& file, const fs::path& base) {
    testsupport::TempDir dir("orv-bench-curl", base);
    testsupport::KivLocalServer server(
        dir.path(), testsupport::KivLocalServer::Options{
                        .buckets = {"curl"}, .ak = "a", .sk = "s", .region = "r", .noAuth = true, .extraArgs = {}});
    if (!server.Start()) return -1;
    const std::string cmd =
        fmt::format("curl -sS -o /dev/null -T '{}' http://127.0.0.1:{}/curl/m.csv", file.string(), server.port());
    const auto t = steady::now();
    const int rc = std::system(cmd.c_str());
    return rc == 0 ? secondsSince(t) : -1;
}

}  // namespace

int main() {
    const fs::path base = baseDir();
    const testsupport::TempDir logDir("orv-bench-month-log", base);
    orv::InitFileLog(orv::RotationOptions{logDir / "orvBackupAgent.log"});
    const int rounds = envInt("ORV_BENCH_MONTH_HOURS_ROUNDS", 12);
    const int64_t fileBytes = int64_t(envInt("ORV_BENCH_FILE_KIB", 64)) * 1024;
    std::printf(
        "month simulation: %d databases, a log backup each every 5 minutes (%lld sets a day); "
        "backup files of %lld KiB; local files under %s\n",
        kDatabases, (long long)kSetsPerDay, (long long)fileBytes / 1024, base.c_str());

    std::vector<Sample> samples;
    fs::path largest;
    std::unique_ptr<testsupport::TempDir> keep;
    for (int64_t rows : historySizes()) {
        keep.reset();
        samples.push_back(runSize(rows, rounds, fileBytes, base, &largest, &keep));
        const Sample& s = samples.back();
        std::printf("\n%lld uploaded rows (manifest %.1f MiB)\n", (long long)s.rows, s.manifestBytes / 1048576.0);
        std::printf(
            "  restart check of the bucket's manifest  %9.1f ms   (raw SQLite select of every uploaded row: %.1f ms)\n",
            s.restartCheckMs, s.rawSelectMs);
        std::printf(
            "  steady traffic, %d files: wall %.1f ms per file; local steps %.1f ms per file (goal: under 50), "
            "beside one upload alone %.1f ms and the manifest's write %.0f ms + upload %.0f ms at each of its "
            "uploads\n",
            s.files, s.wallMsPerFile, s.localMsPerFile, s.uploadMsPerFile, s.manifestWriteSeconds * 1000,
            s.manifestUploadSeconds * 1000);
        std::printf("  manifest uploads per hour               %9lld      (before: one per file, 1200)\n",
                    (long long)s.manifestUploadsPerHour);
        std::printf(
            "  backlog of %d files: %.0f files a day sustained (goal: 28,800); manifest bytes %.2f x the final "
            "manifest (goal: at most 3)\n",
            kBacklogFiles, s.backlogFilesPerDay, s.backlogManifestTimesFinal);
        std::printf("  at rest: %.3f CPU-s a minute (goal: under 0.2)\n", s.idleCpuPerMinute);
        std::printf("  peak memory so far                      %9.1f MiB  (goal: under 64)\n", s.peakMiB);
    }

    // The largest manifest: the agent's upload against curl -T of the same file.
    if (!largest.empty() && fs::exists(largest)) {
        const double curl = curlUpload(largest, base);
        const Sample& s = samples.back();
        std::printf("\nmanifest of %.1f MiB: agent upload %.2f s, curl -T %.2f s (%.2fx)\n",
                    s.manifestBytes / 1048576.0, s.manifestUploadSeconds, curl,
                    curl > 0 ? s.manifestUploadSeconds / curl : 0.0);
    }
    keep.reset();

    // The month: 720 hours, the manifest growing by 1,200 rows an hour, going up as often an hour as
    // measured (the most of the samples); against the backup bytes of 864,000 log backups.
    int64_t perHour = 0;
    double bytesPerRow = 0;
    for (const Sample& s : samples) {
        perHour = std::max(perHour, s.manifestUploadsPerHour);
        bytesPerRow = std::max(bytesPerRow, double(s.manifestBytes) / double(s.rows));
    }
    const double hours = kMonthDays * 24.0;
    const double rowsPerHour = kSetsPerDay / 24.0;
    const double manifestMonth = perHour * bytesPerRow * rowsPerHour * hours * (hours + 1) / 2;
    const double sets = double(kSetsPerDay) * kMonthDays;
    const double before = bytesPerRow * sets * (sets + 1) / 2;  // the manifest after every file
    std::printf(
        "\nthe month projected (%lld manifest uploads an hour, %.0f bytes a row): manifest %.0f GiB "
        "(after every file: %.0f GiB)\n",
        (long long)perHour, bytesPerRow, manifestMonth / 1073741824.0, before / 1073741824.0);
    for (const double mib : {double(fileBytes) / 1048576.0, 1.0, 8.0, 16.0, 64.0}) {
        const double backups = sets * mib * 1048576.0;
        std::printf(
            "  log backups of %6.2f MiB: manifest %6.1f %% of backup bytes (goal: at most 10 %%; after every "
            "file: %.0f %%)\n",
            mib, 100 * manifestMonth / backups, 100 * before / backups);
    }
    std::printf("  the goal holds from log backups of %.1f MiB on average\n", manifestMonth / 0.10 / sets / 1048576.0);
    orv::InitFileLog(orv::RotationOptions{logDir / "unused.log"});
    return 0;
}
