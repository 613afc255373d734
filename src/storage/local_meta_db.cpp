#include "storage/local_meta_db.h"

#include <sqlite3.h>

#include <charconv>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "utils/log_util.h"
#include "utils/tool_util.h"

namespace orv {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// Idle connections kept for reuse; more may be open at once, the extra ones are closed on return.
constexpr size_t kMaxIdleConnections = 4;

constexpr const char* kTable = "manifest";
constexpr const char* kCreateManifestSQL =
    "CREATE TABLE IF NOT EXISTS manifest (backup_set_id INTEGER PRIMARY KEY, database_name TEXT, type TEXT, "
    "physical_device_name TEXT, is_upload TEXT, backup_start_date TEXT, backup_finish_date TEXT, first_lsn TEXT, "
    "last_lsn TEXT, checkpoint_lsn TEXT, database_backup_lsn TEXT, backup_size TEXT, recovery_model TEXT)";
constexpr const char* kCreateKVSQL = "CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v TEXT)";
// What the running agent knows of itself, for the operator's status: key, text, time.
constexpr const char* kCreateStateSQL =
    "CREATE TABLE IF NOT EXISTS agent_state (k TEXT PRIMARY KEY, v TEXT, at INTEGER)";
// Indexes for the upload loop's queries, so that none of them walks the whole history: the rows
// waiting for upload (by set ID and by file name; partial, so they hold only those rows), a
// database's rows by set ID (the log chain) and its uploaded full backups (where the chain starts).
// A query uses a partial index only when its WHERE repeats the index's condition word for word.
constexpr const char* kCreateIndexSQL[] = {
    "CREATE INDEX IF NOT EXISTS manifest_waiting ON manifest(backup_set_id) "
    "WHERE is_upload != 'Y' and skip_reason is null",
    "CREATE INDEX IF NOT EXISTS manifest_waiting_file ON manifest(physical_device_name) "
    "WHERE is_upload != 'Y' and skip_reason is null",
    "CREATE INDEX IF NOT EXISTS manifest_database ON manifest(database_name, backup_set_id)",
    "CREATE INDEX IF NOT EXISTS manifest_uploaded_full ON manifest(database_name, backup_set_id) "
    "WHERE type = 'D' and is_upload = 'Y'",
};
// The path the server recorded for a set's file, kept beside the 13 columns that every read
// selects: a table made by an older agent gains it at Init, and its rows hold NULL there.
constexpr const char* kSourcePathColumn = "source_path";
// Further columns of the same kind: the device type the server recorded for the set's media, the
// number of files the set was written to, and why a set that will never be uploaded was passed
// over (NULL while it waits for upload or is uploaded).
constexpr std::pair<const char*, const char*> kAddedColumns[] = {
    {kSourcePathColumn, "TEXT"}, {"device_type", "TEXT"}, {"file_count", "INTEGER"}, {"skip_reason", "TEXT"}};
// Every read of the manifest table selects, and every insert names, the columns through this text.
constexpr const char* kColumns =
    "backup_set_id,database_name, type, physical_device_name, is_upload, backup_start_date, backup_finish_date, "
    "first_lsn,last_lsn,checkpoint_lsn,database_backup_lsn,backup_size, recovery_model\n";

// The "%+v" form of a failure for the log: the text and the trace of calls that led here.
std::string detailed(const Error& err) { return WrapError(err).Detailed(); }

// SQLite's text of a failure, of the busy kind for SQLITE_BUSY and SQLITE_LOCKED.
Error sqliteError(const char* text, int rc) {
    const int primary = rc & 0xff;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return Error::OfKind(ErrorKind::LocalDBBusy, text);
    return Error(text);
}

Error dbError(sqlite3* db) { return sqliteError(sqlite3_errmsg(db), sqlite3_extended_errcode(db)); }

using BindValue = std::variant<int64_t, std::string_view>;

// A prepared statement, finalized on every way out.
class Statement {
public:
    Statement() = default;
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Error Prepare(sqlite3* db, std::string_view sql) {
        if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
            return dbError(db);
        return {};
    }

    // Binds the values to ?1, ?2, ... The texts must outlive the statement's use.
    Error Bind(sqlite3* db, const std::vector<BindValue>& values) {
        sqlite3_reset(stmt_);
        for (size_t i = 0; i < values.size(); ++i) {
            const int idx = static_cast<int>(i + 1);
            int rc;
            if (const auto* n = std::get_if<int64_t>(&values[i])) {
                rc = sqlite3_bind_int64(stmt_, idx, *n);
            } else {
                const auto& s = std::get<std::string_view>(values[i]);
                rc = sqlite3_bind_text64(stmt_, idx, s.data(), s.size(), SQLITE_STATIC, SQLITE_UTF8);
            }
            if (rc != SQLITE_OK) return dbError(db);
        }
        return {};
    }

    sqlite3_stmt* get() const { return stmt_; }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Reading a column as the text field it fills: NULL cannot be held by a text.
Error scanText(sqlite3_stmt* s, int col, std::string& out) {
    if (sqlite3_column_type(s, col) == SQLITE_NULL)
        return Error(fmt::format("Scan error on column index {}, name \"{}\": converting NULL to string is unsupported",
                                 col, sqlite3_column_name(s, col)));
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    out.assign(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, col)));
    return {};
}

// Reading a column as a 64-bit integer: an integer value, or a text that is a decimal integer.
Error scanInt64(sqlite3_stmt* s, int col, int64_t& out) {
    const int type = sqlite3_column_type(s, col);
    if (type == SQLITE_INTEGER) {
        out = sqlite3_column_int64(s, col);
        return {};
    }
    if (type != SQLITE_NULL) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
        std::string_view text(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(s, col)));
        if (IsInteger(text)) {
            if (text.front() == '+') text.remove_prefix(1);
            std::from_chars(text.data(), text.data() + text.size(), out);
            return {};
        }
        return Error(fmt::format("Scan error on column index {}, name \"{}\": converting \"{}\" to int64 failed", col,
                                 sqlite3_column_name(s, col), text));
    }
    return Error(fmt::format("Scan error on column index {}, name \"{}\": converting NULL to int64 is unsupported", col,
                             sqlite3_column_name(s, col)));
}

// Fills the record from the 13 columns in declaration order; stops at the first column that
// cannot be read, leaving the fields read so far set.
Error scanBackupFile(sqlite3_stmt* s, BackupFile& f) {
    if (Error e = scanInt64(s, 0, f.BackupSetId)) return e;
    std::string* texts[] = {&f.DatabaseName,    &f.BackupType,        &f.PhysicalDeviceName, &f.IsUpload,
                            &f.BackupStartDate, &f.BackupFinishDate,  &f.FirstLsn,           &f.LastLsn,
                            &f.CheckpointLsn,   &f.DatabaseBackupLsn, &f.BackupSize,         &f.RecoveryModel};
    for (size_t i = 0; i < std::size(texts); ++i)
        if (Error e = scanText(s, static_cast<int>(i + 1), *texts[i])) return e;
    return {};
}

}  // namespace

// Connections to the database file. A connection is used by one operation at a time; idle ones
// are kept for the next operation, and a new one is opened whenever none is idle.
class LocalMetaDB::Pool {
public:
    explicit Pool(std::string path) : path_(std::move(path)) {}
    ~Pool() {
        for (sqlite3* db : idle_) sqlite3_close_v2(db);
    }
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // A connection on loan; it goes back to the pool when the lease ends.
    class Lease {
    public:
        Lease(Pool* pool, sqlite3* db) : pool_(pool), db_(db) {}
        ~Lease() {
            if (db_) pool_->release(db_);
        }
        Lease(Lease&& o) noexcept : pool_(o.pool_), db_(std::exchange(o.db_, nullptr)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;
        sqlite3* get() const { return db_; }

    private:
        Pool* pool_;
        sqlite3* db_;
    };

    std::expected<Lease, Error> Acquire() {
        {
            std::lock_guard lock(mu_);
            if (!idle_.empty()) {
                sqlite3* db = idle_.back();
                idle_.pop_back();
                return Lease(this, db);
            }
        }
        sqlite3* db = nullptr;
        const int rc = sqlite3_open_v2(path_.c_str(), &db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            Error err = sqliteError(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc), rc);
            sqlite3_close_v2(db);
            return std::unexpected(err);
        }
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        if (sqlite3_exec(db, "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
            Error err = dbError(db);
            sqlite3_close_v2(db);
            return std::unexpected(err);
        }
        return Lease(this, db);
    }

private:
    void release(sqlite3* db) {
        {
            std::lock_guard lock(mu_);
            if (idle_.size() < kMaxIdleConnections) {
                idle_.push_back(db);
                return;
            }
        }
        sqlite3_close_v2(db);
    }

    std::string path_;
    std::mutex mu_;
    std::vector<sqlite3*> idle_;
};

namespace {

using Pool = LocalMetaDB::Pool;

Error notOpen() { return Error("local meta db is not initialised"); }

// Runs one statement without result rows.
Error execOn(sqlite3* db, std::string_view sql, const std::vector<BindValue>& values = {}) {
    Statement st;
    if (Error e = st.Prepare(db, sql)) return e;
    if (Error e = st.Bind(db, values)) return e;
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {}
    if (rc != SQLITE_DONE) return dbError(db);
    return {};
}

Error exec(Pool* pool, std::string_view sql, const std::vector<BindValue>& values = {}) {
    if (!pool) return notOpen();
    auto conn = pool->Acquire();
    if (!conn) return conn.error();
    return execOn(conn->get(), sql, values);
}

// Where a query failed: sending it, or while reading its rows.
struct QueryFailure {
    bool whileReading;
    Error err;
};

// Runs a query and hands each row to onRow until it returns false or the rows end. The
// statement and the rows are closed before it returns.
std::optional<QueryFailure> runQuery(Pool* pool, std::string_view sql, const std::vector<BindValue>& values,
                                     const std::function<bool(sqlite3_stmt*)>& onRow) {
    if (!pool) return QueryFailure{false, notOpen()};
    auto conn = pool->Acquire();
    if (!conn) return QueryFailure{false, conn.error()};
    sqlite3* db = conn->get();
    Statement st;
    if (Error e = st.Prepare(db, sql)) return QueryFailure{false, e};
    if (Error e = st.Bind(db, values)) return QueryFailure{false, e};
    for (;;) {
        const int rc = sqlite3_step(st.get());
        if (rc == SQLITE_DONE) return std::nullopt;
        if (rc != SQLITE_ROW) return QueryFailure{true, dbError(db)};
        if (!onRow(st.get())) return std::nullopt;
    }
}

// A query for at most one manifest row. A row that cannot be read whole is logged with
// rowFailMsg and returned as far as read.
std::expected<std::optional<BackupFile>, Error> queryOneFile(Pool* pool, const std::string& sql,
                                                             const std::vector<BindValue>& values,
                                                             std::string_view failMsg, std::string_view rowFailMsg,
                                                             std::string_view readFailMsg) {
    std::optional<BackupFile> result;
    auto failure = runQuery(pool, sql, values, [&](sqlite3_stmt* s) {
        BackupFile f;
        if (Error e = scanBackupFile(s, f)) LogError(fmt::format("{}{}", rowFailMsg, detailed(e)));
        result = std::move(f);
        return false;
    });
    if (failure) {
        LogError(fmt::format("{}{}", failure->whileReading ? readFailMsg : failMsg, detailed(failure->err)));
        return std::unexpected(failure->err);
    }
    return result;
}

// Adds a column to a manifest table that lacks it. Another process opening the same file may
// add it first: its "duplicate column" answer counts as done.
Error addColumn(Pool* pool, std::string_view name, std::string_view type) {
    bool present = false;
    auto failure = runQuery(pool, "select name from pragma_table_info('manifest')", {}, [&](sqlite3_stmt* s) {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        if (p && std::string_view(p) == name) present = true;
        return !present;
    });
    if (failure) return failure->err;
    if (present) return {};
    Error e = exec(pool, fmt::format("ALTER TABLE manifest ADD COLUMN {} {}", name, type));
    if (e && e.Message().starts_with("duplicate column name")) return {};
    return e;
}

std::string columnText(sqlite3_stmt* s, int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, col))) : std::string();
}

}  // namespace

LocalMetaDB::LocalMetaDB(std::string path) : path_(std::move(path)) {}

LocalMetaDB::~LocalMetaDB() = default;

Error LocalMetaDB::Init() {
    if (sqlite3_initialize() != SQLITE_OK) {
        Error err("sqlite3_initialize failed");
        LogError("init local db failed:" + detailed(err));
        return err;
    }
    auto pool = std::make_shared<Pool>(path_);
    // Creating the tables is the first real access to the file.
    if (Error e = exec(pool.get(), kCreateManifestSQL)) {
        LogError("init local db create table failed:" + detailed(e));
        return e;
    }
    for (const auto& [name, type] : kAddedColumns) {
        if (Error e = addColumn(pool.get(), name, type)) {
            LogError(fmt::format("init local db add column {} failed:{}", name, detailed(e)));
            return e;
        }
    }
    for (const char* sql : kCreateIndexSQL) {
        if (Error e = exec(pool.get(), sql)) {
            LogError("init local db create index failed:" + detailed(e));
            return e;
        }
    }
    if (Error e = exec(pool.get(), kCreateKVSQL)) {
        LogError("init local db create kv table failed:" + detailed(e));
        return e;
    }
    if (Error e = exec(pool.get(), kCreateStateSQL)) {
        LogError("init local db create agent_state table failed:" + detailed(e));
        return e;
    }
    pool_ = std::move(pool);
    return {};
}

std::expected<std::optional<BackupFile>, Error> LocalMetaDB::GetMaxManifestBackupFile() {
    const std::string sql =
        fmt::format("SELECT {} FROM {} where is_upload = 'Y' order by backup_set_id desc limit 1", kColumns, kTable);
    return queryOneFile(pool_.get(), sql, {}, "GetMaxManifestBackupFile failed:", "GetMaxManifestBackupFile failed:",
                        "GetMaxManifestBackupFile scan failed:");
}

Error LocalMetaDB::ForEachUploadFile(const std::function<bool(const BackupFile&)>& onRow) {
    const std::string sql =
        fmt::format("SELECT {} FROM {} where is_upload = 'Y' order by backup_set_id asc", kColumns, kTable);
    auto failure = runQuery(pool_.get(), sql, {}, [&](sqlite3_stmt* s) {
        BackupFile f;  // one row at a time; a row read only in part leaves the rest empty
        if (Error e = scanBackupFile(s, f)) LogError("QueryAllUploadFile scan failed:" + detailed(e));
        return onRow(f);
    });
    if (failure) {
        LogError(fmt::format("{}{}",
                             failure->whileReading ? "QueryAllUploadFile scan failed:" : "QueryAllUploadFile failed:",
                             detailed(failure->err)));
        return failure->err;
    }
    return {};
}

std::expected<std::vector<BackupFile>, Error> LocalMetaDB::QueryAllUploadFiles() {
    std::vector<BackupFile> files;
    if (Error e = ForEachUploadFile([&](const BackupFile& f) {
            files.push_back(f);
            return true;
        }))
        return std::unexpected(e);
    return files;
}

std::expected<std::vector<BackupFile>, Error> LocalMetaDB::QueryLastUploadFilePerDB() {
    const std::string sql = fmt::format(
        "SELECT {} FROM {} where backup_set_id in (select max(backup_set_id) from manifest where is_upload = 'Y' "
        "group by database_name) order by backup_set_id asc",
        kColumns, kTable);
    std::vector<BackupFile> files;
    auto failure = runQuery(pool_.get(), sql, {}, [&](sqlite3_stmt* s) {
        BackupFile f;
        if (Error e = scanBackupFile(s, f)) LogError("QueryLastUploadFilePerDB scan failed:" + detailed(e));
        files.push_back(std::move(f));
        return true;
    });
    if (failure) {
        LogError("QueryLastUploadFilePerDB failed:" + detailed(failure->err));
        return std::unexpected(failure->err);
    }
    return files;
}

namespace {

// The rows waiting for upload outside the databases named, lowest set ID first, at most `limit`:
// the statement and its bound names.
std::string waitingQuery(const std::vector<std::string>& skipDBNames, std::vector<BindValue>& values, int64_t limit) {
    std::string marks;
    for (const std::string& name : skipDBNames) {
        if (!marks.empty()) marks += ',';
        marks += '?';
        values.emplace_back(std::string_view(name));
    }
    const std::string notSkipped = marks.empty() ? "" : fmt::format(" and database_name not in ({})", marks);
    return fmt::format(
        "SELECT {} FROM {} where is_upload != 'Y' and skip_reason is null{} order by backup_set_id asc "
        "limit {}",
        kColumns, kTable, notSkipped, limit);
}

}  // namespace

std::expected<std::optional<BackupFile>, Error> LocalMetaDB::QueryNextUploadFile(
    const std::vector<std::string>& skipDBNames) {
    std::vector<BindValue> values;
    const std::string sql = waitingQuery(skipDBNames, values, 1);
    return queryOneFile(pool_.get(), sql, values, "QueryNextUploadFile failed:", "QueryNextUploadFile scan failed:",
                        "QueryNextUploadFile scan failed:");
}

std::expected<std::vector<BackupFile>, Error> LocalMetaDB::QueryWaitingUploadFiles(
    const std::vector<std::string>& skipDBNames, int64_t limit) {
    std::vector<BindValue> values;
    const std::string sql = waitingQuery(skipDBNames, values, limit);
    std::vector<BackupFile> files;
    auto failure = runQuery(pool_.get(), sql, values, [&](sqlite3_stmt* s) {
        BackupFile f;
        if (Error e = scanBackupFile(s, f)) LogError("QueryWaitingUploadFiles scan failed:" + detailed(e));
        files.push_back(std::move(f));
        return true;
    });
    if (failure) {
        LogError("QueryWaitingUploadFiles failed:" + detailed(failure->err));
        return std::unexpected(failure->err);
    }
    return files;
}

std::expected<bool, Error> LocalMetaDB::HasWaitingUploadOfFile(const std::string& fileName) {
    int64_t count = 0;
    Error scanErr;
    auto failure = runQuery(pool_.get(),
                            "select count(*) from manifest where is_upload != 'Y' and skip_reason is null and "
                            "physical_device_name = ?",
                            {std::string_view(fileName)}, [&](sqlite3_stmt* s) {
                                scanErr = scanInt64(s, 0, count);
                                return false;
                            });
    if (failure || scanErr) {
        const Error& e = failure ? failure->err : scanErr;
        LogError("HasWaitingUploadOfFile failed:" + detailed(e));
        return std::unexpected(e);
    }
    return count > 0;
}

std::expected<std::string, Error> LocalMetaDB::QuerySourcePath(int64_t backupSetId) {
    std::string value;
    auto failure = runQuery(pool_.get(), "select source_path from manifest where backup_set_id = ?", {backupSetId},
                            [&](sqlite3_stmt* s) {
                                // NULL: a row stored by an older agent, which kept only the file name.
                                if (const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, 0)))
                                    value.assign(p, static_cast<size_t>(sqlite3_column_bytes(s, 0)));
                                return false;
                            });
    if (failure) {
        LogError("QuerySourcePath failed:" + detailed(failure->err));
        return std::unexpected(failure->err);
    }
    return value;
}

std::expected<RecordedDevice, Error> LocalMetaDB::QueryRecordedDevice(int64_t backupSetId) {
    RecordedDevice device;
    auto failure =
        runQuery(pool_.get(), "select source_path, device_type, file_count from manifest where backup_set_id = ?",
                 {backupSetId}, [&](sqlite3_stmt* s) {
                     // NULLs: a row stored by an older agent, which kept none of these.
                     device.sourcePath = columnText(s, 0);
                     device.deviceType = columnText(s, 1);
                     if (sqlite3_column_type(s, 2) == SQLITE_INTEGER) device.fileCount = sqlite3_column_int64(s, 2);
                     return false;
                 });
    if (failure) {
        LogError("QueryRecordedDevice failed:" + detailed(failure->err));
        return std::unexpected(failure->err);
    }
    return device;
}

Error LocalMetaDB::UpdateSkipped(int64_t backupSetId, const std::string& reason) {
    if (Error e = exec(pool_.get(), "update manifest set skip_reason = ? where backup_set_id = ? and is_upload != 'Y'",
                       {std::string_view(reason), backupSetId})) {
        LogError("update backup file skip reason to local db failed:" + detailed(e));
        return e;
    }
    return {};
}

namespace {

std::expected<std::vector<ChainRow>, Error> queryChainRows(Pool* pool, std::string_view sql,
                                                           const std::vector<BindValue>& values) {
    std::vector<ChainRow> rows;
    auto failure = runQuery(pool, sql, values, [&](sqlite3_stmt* s) {
        ChainRow r;
        r.setId = sqlite3_column_int64(s, 0);
        r.type = columnText(s, 1);
        r.firstLsn = columnText(s, 2);
        r.lastLsn = columnText(s, 3);
        r.uploaded = columnText(s, 4) == "Y";
        r.skipReason = columnText(s, 5);
        rows.push_back(std::move(r));
        return true;
    });
    if (failure) {
        LogError("QueryChainRows failed:" + detailed(failure->err));
        return std::unexpected(failure->err);
    }
    return rows;
}

}  // namespace

std::expected<std::vector<ChainRow>, Error> LocalMetaDB::QueryChainRows(const std::string& dbName, int64_t upToSetId) {
    // From the database's last uploaded full backup on: the chain starts there, and what came
    // before it is never looked at.
    return queryChainRows(
        pool_.get(),
        "select backup_set_id, type, first_lsn, last_lsn, is_upload, skip_reason from manifest where database_name = ?1 "
        "and backup_set_id <= ?2 and backup_set_id >= coalesce((select backup_set_id from manifest where "
        "database_name = ?1 and backup_set_id <= ?2 and type = 'D' and is_upload = 'Y' order by backup_set_id desc "
        "limit 1), 0) and (is_upload = 'Y' or skip_reason is not null) order by backup_set_id asc",
        {std::string_view(dbName), upToSetId});
}

std::expected<std::vector<ChainRow>, Error> LocalMetaDB::QueryChainRowsAfter(const std::string& dbName,
                                                                             int64_t afterSetId, int64_t upToSetId) {
    return queryChainRows(pool_.get(),
                          "select backup_set_id, type, first_lsn, last_lsn, is_upload, skip_reason from manifest "
                          "where database_name = ? and backup_set_id > ? and backup_set_id <= ? and "
                          "(is_upload = 'Y' or skip_reason is not null) order by backup_set_id asc",
                          {std::string_view(dbName), afterSetId, upToSetId});
}

bool LocalMetaDB::IsBusy(const Error& err) { return err.Is(ErrorKind::LocalDBBusy); }

Error LocalMetaDB::UpdateUploadSuccess(int64_t backupSetId) {
    if (Error e = exec(pool_.get(), "update manifest set is_upload = 'Y' where backup_set_id = ? ", {backupSetId})) {
        LogError("update backup file upload status to local db failed:" + detailed(e));
        return e;
    }
    return {};
}

Error LocalMetaDB::InsertBackupMeta(const std::vector<BackupFile>& files) {
    if (files.empty()) return {};
    const auto fail = [](const Error& e) {
        LogError("save backup file to local db failed:" + detailed(e));
        return e;
    };
    if (!pool_) return fail(notOpen());
    auto conn = pool_->Acquire();
    if (!conn) return fail(conn.error());
    sqlite3* db = conn->get();

    const std::string sql = fmt::format(
        "INSERT or IGNORE INTO manifest ({}, {}, device_type, file_count) VALUES "
        "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
        kColumns, kSourcePathColumn);
    // A set written to several files comes as one record per file, all with its set ID.
    std::map<int64_t, int64_t> filesOfSet;
    for (const BackupFile& f : files) ++filesOfSet[f.BackupSetId];
    Statement st;
    if (Error e = st.Prepare(db, sql)) return fail(e);
    // A row stored before the path was kept learns it when the server's history names the set again.
    Statement fill;
    if (Error e =
            fill.Prepare(db, "update manifest set source_path = ? where backup_set_id = ? and source_path is null"))
        return fail(e);
    for (const BackupFile& f : files) {
        // The last part after either separator, on every platform: the server records Windows paths,
        // a server on another platform writes '/', and so does a URL device.
        const std::string fileName = GetFileName(GetFileName(f.PhysicalDeviceName, '\\'), '/');
        const std::vector<BindValue> values = {f.BackupSetId,
                                               f.DatabaseName,
                                               f.BackupType,
                                               fileName,
                                               std::string_view("N"),
                                               f.BackupStartDate,
                                               f.BackupFinishDate,
                                               f.FirstLsn,
                                               f.LastLsn,
                                               f.CheckpointLsn,
                                               f.DatabaseBackupLsn,
                                               f.BackupSize,
                                               f.RecoveryModel,
                                               std::string_view(f.PhysicalDeviceName),
                                               std::string_view(f.DeviceType),
                                               filesOfSet[f.BackupSetId]};
        if (Error e = st.Bind(db, values)) return fail(e);
        // Each statement commits by itself: there is no enclosing transaction.
        if (sqlite3_step(st.get()) != SQLITE_DONE) return fail(dbError(db));
        if (Error e = fill.Bind(db, {std::string_view(f.PhysicalDeviceName), f.BackupSetId})) return fail(e);
        if (sqlite3_step(fill.get()) != SQLITE_DONE) return fail(dbError(db));
        LogInfo(fmt::format("new backup file backupSetId:{}, backupStartDate:{}, fileName:{}", f.BackupSetId,
                            f.BackupStartDate, fileName));
    }
    return {};
}

Error LocalMetaDB::InsertKV(const std::string& key, const std::string& value) {
    if (Error e = exec(pool_.get(), "INSERT INTO kv (k,v) VALUES (?,?)", {key, value})) {
        LogError("insert to local db failed:" + detailed(e));
        return e;
    }
    return {};
}

Error LocalMetaDB::UpdateKV(const std::string& key, const std::string& value) {
    if (Error e = exec(pool_.get(), "update kv set v = ? where k=?", {value, key})) {
        LogError("update to local db failed:" + detailed(e));
        return e;
    }
    return {};
}

Error LocalMetaDB::Clear() {
    if (Error e = exec(pool_.get(), "delete from manifest ")) {
        LogError("clear table manifest failed:" + detailed(e));
        return e;
    }
    if (Error e = exec(pool_.get(), "delete from kv ")) {
        LogError("clear table kv failed:" + detailed(e));
        return e;
    }
    if (Error e = exec(pool_.get(), "delete from agent_state")) {
        LogError("clear table agent_state failed:" + detailed(e));
        return e;
    }
    return {};
}

Error LocalMetaDB::SetState(const std::string& key, const std::string& value, int64_t at) {
    if (Error e = exec(pool_.get(),
                       "INSERT INTO agent_state (k,v,at) VALUES (?,?,?) "
                       "ON CONFLICT(k) DO UPDATE SET v = excluded.v, at = excluded.at",
                       {std::string_view(key), std::string_view(value), at})) {
        LogError("set agent state failed:" + detailed(e));
        return e;
    }
    return {};
}

std::expected<std::string, Error> LocalMetaDB::QueryKV(const std::string& key) {
    std::string value;
    auto failure = runQuery(pool_.get(), "select v from kv where k = ?", {key}, [&](sqlite3_stmt* s) {
        if (Error e = scanText(s, 0, value)) LogError("QueryKV scan failed:" + detailed(e));
        return false;
    });
    if (failure) {
        LogError(fmt::format(
            "{}{}", failure->whileReading ? "QueryKV scan failed:" : "QueryKV failed:", detailed(failure->err)));
        return std::unexpected(failure->err);
    }
    return value;
}

}  // namespace orv
