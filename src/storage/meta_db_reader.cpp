/*
 * Copies the contents of a SQLite file into a MetaSnapshot held in memory. ReadMetaSnapshot calls
 * readOnce until it succeeds, fails for a reason other than a lock, or runs out of patience, and
 * each try starts with a new snapshot and connection. readOnce sends its SQL through query, which
 * turns SQLite's result code into a ReadFailure or nothing. No transaction spans the queries, so a
 * writer may commit between two of them.
 */
#include "storage/meta_db_reader.h"

#include <sqlite3.h>

#include <optional>
#include <thread>

#include <fmt/format.h>

namespace orv {

namespace {

// How long one statement waits for a writer before it lets go; the read is then tried again.
constexpr int kStatementWaitMs = 100;
constexpr auto kRetryPause = std::chrono::milliseconds(150);

struct ReadFailure {
    bool busy;
    std::string text;
};

class Connection {
public:
    // SQLite wants the handle closed even after a failed open, and closing a null handle does
    // nothing.
    ~Connection() { sqlite3_close_v2(db_); }
    std::optional<ReadFailure> Open(const std::string& path) {
        // NOMUTEX drops SQLite's own locking of the connection, so the handle must stay with one
        // thread at a time; here it lives inside a single readOnce call.
        const int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        // The handle is null only when SQLite could not allocate it, and then the text comes from
        // the code alone. An open failure is not marked busy, so it ends the read without another
        // try.
        if (rc != SQLITE_OK) return ReadFailure{false, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc)};
        sqlite3_busy_timeout(db_, kStatementWaitMs);
        return std::nullopt;
    }
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

std::string columnText(sqlite3_stmt* s, int col) {
    // The text call comes first because it may convert the value, and the byte count must be that
    // of the converted text. SQL NULL gives an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, col))) : std::string();
}

// Runs a query to its end, handing each row over; the statement is finalized before returning.
template <class OnRow>
std::optional<ReadFailure> query(sqlite3* db, const char* sql, OnRow onRow) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) onRow(st);
    }
    std::optional<ReadFailure> failure;
    if (rc != SQLITE_DONE) {
        // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, becomes 5, SQLITE_BUSY.
        // Code and message are taken before the statement is finalized, as later calls on the
        // connection can replace them.
        const int code = sqlite3_extended_errcode(db) & 0xff;
        failure = ReadFailure{code == SQLITE_BUSY || code == SQLITE_LOCKED, sqlite3_errmsg(db)};
    }
    sqlite3_finalize(st);
    return failure;
}

std::optional<ReadFailure> readOnce(const std::string& path, MetaSnapshot& out) {
    Connection conn;
    if (auto f = conn.Open(path)) return f;
    sqlite3* db = conn.get();
    // Columns that a table made by an older agent lacks until that agent's next start.
    bool hasSourcePath = false, hasSkipReason = false;
    if (auto f = query(db, "select name from pragma_table_info('manifest')", [&](sqlite3_stmt* s) {
            const std::string column = columnText(s, 0);
            if (column == "source_path") hasSourcePath = true;
            if (column == "skip_reason") hasSkipReason = true;
        }))
        return f;
    // A NULL stands in for a lacking column, so the positions read below stay the same.
    const std::string sql = fmt::format(
        "select backup_set_id, database_name, type, physical_device_name, is_upload, backup_start_date, "
        "backup_finish_date, first_lsn, last_lsn, checkpoint_lsn, database_backup_lsn, backup_size, recovery_model, "
        "{}, {} from manifest order by backup_set_id asc",
        hasSourcePath ? "source_path" : "NULL", hasSkipReason ? "skip_reason" : "NULL");
    out.rows.clear();
    if (auto f = query(db, sql.c_str(), [&](sqlite3_stmt* s) {
            MetaSnapshot::Row row;
            BackupFile& b = row.file;
            b.BackupSetId = sqlite3_column_int64(s, 0);
            // The order must match the select list: texts[0] takes column 1 and texts[13] column
            // 14, column 0 being the set ID.
            std::string* texts[] = {&b.DatabaseName,    &b.BackupType,        &b.PhysicalDeviceName, &b.IsUpload,
                                    &b.BackupStartDate, &b.BackupFinishDate,  &b.FirstLsn,           &b.LastLsn,
                                    &b.CheckpointLsn,   &b.DatabaseBackupLsn, &b.BackupSize,         &b.RecoveryModel,
                                    &row.sourcePath,    &row.skipReason};
            for (size_t i = 0; i < std::size(texts); ++i) *texts[i] = columnText(s, static_cast<int>(i + 1));
            out.rows.push_back(std::move(row));
        }))
        return f;
    out.kv.clear();
    if (auto f =
            query(db, "select k, v from kv", [&](sqlite3_stmt* s) { out.kv[columnText(s, 0)] = columnText(s, 1); }))
        return f;
    out.state.clear();
    bool hasState = false;
    // Selecting from a table that does not exist would be an error, so its presence is checked
    // first.
    if (auto f = query(db, "select 1 from sqlite_master where type = 'table' and name = 'agent_state'",
                       [&](sqlite3_stmt*) { hasState = true; }))
        return f;
    if (!hasState) return std::nullopt;
    return query(db, "select k, v, at from agent_state", [&](sqlite3_stmt* s) {
        out.state[columnText(s, 0)] = MetaSnapshot::State{columnText(s, 1), sqlite3_column_int64(s, 2)};
    });
}

}  // namespace

std::expected<MetaSnapshot, Error> ReadMetaSnapshot(const std::string& path, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        MetaSnapshot snap;
        auto failure = readOnce(path, snap);
        if (!failure) return snap;
        // The deadline is tested after a try, so even zero patience gives one full read.
        if (!failure->busy || std::chrono::steady_clock::now() >= deadline)
            return std::unexpected(Error(fmt::format("cannot read the local database {}: {}", path, failure->text)));
        std::this_thread::sleep_for(kRetryPause);
    }
}

}  // namespace orv
