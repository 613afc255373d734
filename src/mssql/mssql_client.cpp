/*
 * Runs T-SQL against one SQL Server instance over pooled ODBC connections and turns the rows into
 * plain values. InitDB picks a driver flavor, opens and pings a pool and publishes it in dbConn;
 * the query methods and ExecSQL copy that pointer under mu_ and fail while it is null. Each builds
 * or receives its statement text, hands it to send, which ties a leased connection to a statement,
 * and drains the results or reads them through the column readers. Failures travel as Error
 * values, and whatever is thrown on the way is turned into one by guarded or guardedError.
 */
#include "mssql/mssql_client.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>

#include "mssql/odbc_driver.h"
#include "utils/log_util.h"
#include "utils/time_text.h"

namespace orv {

namespace {

// An operation was called in a state it cannot run in; caught by the fault guard.
struct Fault : std::logic_error {
    using std::logic_error::logic_error;
};

// Reaches the caller as the text of the returned Error, because the guard copies what() of the
// Fault into it.
constexpr const char* kNoHandle = "MSSQLClient has no open connection pool: InitDB has not succeeded";

// Logs a caught fault and turns it into the operation's error.
Error caughtFault(std::string_view description) {
    LogError(fmt::format("捕获到 panic: {}", description));
    // The text is copied because the view may point into the exception object, which does not
    // outlive the handler.
    return Error(std::string(description));
}

// Runs an operation under the fault guard: whatever escapes it is logged and returned as an
// error. Row sets and connections are released by their owners on the way out.
template <class T, class Body>
std::expected<T, Error> guarded(Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return std::unexpected(caughtFault(e.what()));
    } catch (...) {
        // A thrown object that does not derive from std::exception offers no what(), so a fixed
        // text stands in.
        return std::unexpected(caughtFault("unknown exception"));
    }
}

// The same guard for operations that return a bare Error, where a default-constructed one means
// success.
template <class Body>
Error guardedError(Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return caughtFault(e.what());
    } catch (...) {
        return caughtFault("unknown exception");
    }
}

// col is the 1-based position in the select list, so a NULL database name in the first column
// reads "column 1 (name) is NULL".
Error nullColumn(int col, std::string_view name) { return Error(fmt::format("column {} ({}) is NULL", col, name)); }

// Readers of one column that fail on NULL, naming the column.
std::expected<std::string, Error> readText(odbc::Statement& st, int col, std::string_view name) {
    // The result has two layers: the outer one holds a failed read, the inner one is empty for SQL
    // NULL. The outer layer must be tested first, since *v is only valid on success.
    auto v = st.GetText(col);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(nullColumn(col, name));
    return std::move(**v);
}

// Serves small numbers, bit flags and count(*) alike, all widened to 64 bits.
std::expected<int64_t, Error> readInt(odbc::Statement& st, int col, std::string_view name) {
    auto v = st.GetInt64(col);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(nullColumn(col, name));
    return **v;
}

// For queries where a missing date is an error. Backup history rows do not use it, because a NULL
// there must not fail the whole query.
std::expected<odbc::DateTime, Error> readDateTime(odbc::Statement& st, int col, std::string_view name) {
    auto v = st.GetDateTime(col);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::unexpected(nullColumn(col, name));
    return **v;
}

// A statement with its connection: the connection goes back to the pool after the statement
// handle (and its row set) is released.
struct Query {
    // Declared first because members are destroyed in reverse order: swapping the two would give
    // the connection back while its statement still exists.
    odbc::Lease lease;
    odbc::Statement stmt;
};

// Logs, once for as long as it stays so, that the server answered a login with a TDS version
// below the one asked for: an older server (7.3 for 2008 and 2008 R2) serves the older version
// on the same connection.
void noteTdsVersion(odbc::Pool& pool, const odbc::ConnectionFlavor& flavor) {
    std::string asked;
    // The version asked for is the flavor's own TDS_Version option. A flavor without it leaves
    // asked empty, and there is nothing to compare.
    for (const auto& [key, value] : flavor.extraOptions)
        if (key == "TDS_Version") asked = value;
    auto lease = pool.Acquire();
    if (asked.empty() || !lease) return;
    // A connection that cannot tell its version counts as having agreed, so nothing is logged for
    // it.
    const std::string agreed = lease->conn().TdsVersion().value_or(asked);
    // Function statics, so the memory of what was logged is shared by all clients in the process
    // and needs a lock of its own.
    static std::mutex mu;
    static std::string logged;
    std::lock_guard lock(mu);
    // Forgetting the logged version here means that a later drop to an older one is reported
    // again.
    if (agreed == asked) {
        logged.clear();
        return;
    }
    // With 7.4 asked and 7.3 agreed, the first InitDB logs and the following ones stay silent
    // until the agreed version changes.
    if (agreed == logged) return;
    logged = agreed;
    LogInfo(fmt::format("the login agreed on TDS {} instead of the {} asked for: the connections use TDS {}", agreed,
                        asked, agreed));
}

// Takes a connection and sends the statement.
std::expected<Query, Error> send(const std::shared_ptr<odbc::Pool>& pool, std::string_view sql) {
    auto lease = pool->Acquire();
    if (!lease) return std::unexpected(lease.error());
    auto stmt = odbc::Statement::Make(lease->conn());
    if (!stmt) return std::unexpected(stmt.error());
    // Joined before executing, so when ExecDirect fails q leaves scope and releases the statement,
    // then the connection.
    Query q{std::move(*lease), std::move(*stmt)};
    if (Error err = q.stmt.ExecDirect(sql)) return std::unexpected(err);
    // The results are still unread at this point: the caller fetches from or drains q.stmt and
    // must keep q alive until it is done.
    return q;
}

// One row of the backup history: a record, or the set ID (when known) and the first key
// column found NULL of a row that cannot name a backup file.
struct BackupRow {
    // Set only when every key column was read; otherwise nullKeyColumn says which one was NULL.
    std::optional<BackupFile> file;
    // Kept even for a row without a file, so that QueryBackupMeta can count the set as seen.
    std::optional<int64_t> setId;
    std::string nullKeyColumn;
};

// Readers of a column the agent only records: NULL gives the empty text.
std::expected<std::string, Error> readOptionalText(odbc::Statement& st, int col) {
    auto v = st.GetText(col);
    if (!v) return std::unexpected(v.error());
    return v->value_or(std::string());
}

std::expected<std::string, Error> readOptionalDateTime(odbc::Statement& st, int col) {
    auto v = st.GetDateTime(col);
    if (!v) return std::unexpected(v.error());
    return *v ? DateTimeToText(**v) : std::string();
}

// The value is read as text, not as an integer: an LSN is a numeric(25,0) in msdb, which can
// exceed 64 bits.
std::expected<std::string, Error> readOptionalNumeric(odbc::Statement& st, int col, std::string_view name) {
    auto v = st.GetText(col);
    if (!v) return std::unexpected(v.error());
    if (!*v) return std::string();
    auto digits = NumericToDigits(**v);
    // A value that is present but not a whole number is an error that ends the query, unlike NULL,
    // which gives the empty text.
    if (!digits) return std::unexpected(Error(fmt::format("column {} ({}): {}", col, name, digits.error().Message())));
    return digits;
}

// Reads the current row by position, so the order must match the select list of
// BuildQueryBackupMetaSQL. Columns are read in ascending order, which many ODBC drivers require
// when data is fetched column by column.
std::expected<BackupRow, Error> readBackupFile(odbc::Statement& st) {
    // The index is the column number minus one: names[5] belongs to column 6.
    static constexpr const char* names[] = {
        "backup_set_id",     "database_name",       "type",        "physical_device_name",
        "backup_start_date", "backup_finish_date",  "first_lsn",   "last_lsn",
        "checkpoint_lsn",    "database_backup_lsn", "backup_size", "recovery_model"};
    BackupRow row;
    BackupFile f;
    // Returns the row as a value without a file, not as an error, so the caller can skip it and go
    // on.
    auto keyless = [&](const char* column) -> std::expected<BackupRow, Error> {
        if (row.nullKeyColumn.empty()) row.nullKeyColumn = column;
        return row;
    };
    auto id = st.GetInt64(1);
    if (!id) return std::unexpected(id.error());
    if (!*id) return keyless(names[0]);
    // Stored before the other key columns are looked at, so a row given up further down still
    // carries its set ID.
    row.setId = **id;
    f.BackupSetId = **id;
    std::string* texts[] = {&f.DatabaseName, &f.BackupType, &f.PhysicalDeviceName};
    // Reads columns 2 to 4: i = 0 puts column 2 into DatabaseName under names[1], i = 2 puts
    // column 4 into PhysicalDeviceName under names[3].
    for (int i = 0; i < 3; ++i) {
        auto v = st.GetText(2 + i);
        if (!v) return std::unexpected(v.error());
        if (!*v) return keyless(names[1 + i]);
        *texts[i] = std::move(**v);
    }
    auto start = readOptionalDateTime(st, 5);
    if (!start) return std::unexpected(start.error());
    f.BackupStartDate = std::move(*start);
    // The statement already filters out NULL finish dates, but the optional still has to be tested
    // before it is dereferenced.
    auto finish = st.GetDateTime(6);
    if (!finish) return std::unexpected(finish.error());
    if (!*finish) return keyless(names[5]);
    f.BackupFinishDate = DateTimeToText(**finish);
    std::string* numbers[] = {&f.FirstLsn, &f.LastLsn, &f.CheckpointLsn, &f.DatabaseBackupLsn, &f.BackupSize};
    // Reads columns 7 to 11: i = 0 is first_lsn with names[6], i = 4 is backup_size with
    // names[10].
    for (int i = 0; i < 5; ++i) {
        auto v = readOptionalNumeric(st, 7 + i, names[6 + i]);
        if (!v) return std::unexpected(v.error());
        *numbers[i] = std::move(*v);
    }
    auto rm = readOptionalText(st, 12);
    if (!rm) return std::unexpected(rm.error());
    f.RecoveryModel = std::move(*rm);
    auto device = readOptionalText(st, 13);
    if (!device) return std::unexpected(device.error());
    f.DeviceType = std::move(*device);
    row.file = std::move(f);
    return row;
}

// Reads by position the three columns of BuildQueryDBInfoSQL. A NULL in one of them fails the
// whole query, where a backup history row would only be skipped.
std::expected<DBInfo, Error> readDBInfo(odbc::Statement& st) {
    auto name = readText(st, 1, "name");
    if (!name) return std::unexpected(name.error());
    auto rm = readInt(st, 2, "recovery_model");
    if (!rm) return std::unexpected(rm.error());
    auto ac = readInt(st, 3, "is_auto_close_on");
    if (!ac) return std::unexpected(ac.error());
    // The recovery model stays the server's number, written as text (3 becomes "3"), and the
    // auto-close flag is reduced to "1" or "0".
    return DBInfo{std::move(*name), std::to_string(*rm), *ac != 0 ? "1" : "0"};
}

}  // namespace

// ---- text forms ----

std::string QuoteSqlLiteral(std::string_view value) {
    // For example O'Brien becomes 'O''Brien'. The doubling keeps a quote inside the value from
    // ending the literal.
    std::string out = "'";
    for (char c : value) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

std::string QuoteSqlUnicodeLiteral(std::string_view value) { return "N" + QuoteSqlLiteral(value); }

std::string LanguageNeutralDateText(std::string_view date) {
    // Reads "YYYY-MM-DD", optionally followed by a blank and "H:MM", ":SS" and a fraction.
    size_t pos = 0;
    // Takes between minN and maxN digits at pos and moves past them. With fewer than minN it takes
    // nothing and leaves pos where it was.
    auto digits = [&](size_t minN, size_t maxN) -> std::optional<std::string_view> {
        size_t n = 0;
        while (pos + n < date.size() && n < maxN && date[pos + n] >= '0' && date[pos + n] <= '9') ++n;
        if (n < minN) return std::nullopt;
        std::string_view v = date.substr(pos, n);
        pos += n;
        return v;
    };
    auto expect = [&](char c) {
        if (pos >= date.size() || date[pos] != c) return false;
        ++pos;
        return true;
    };
    // Each mismatch from here on returns the input unchanged, never a half-converted text. Only
    // the shape is checked, so a month of 13 passes through in the new form.
    auto y = digits(4, 4);
    if (!y || !expect('-')) return std::string(date);
    auto mo = digits(2, 2);
    if (!mo || !expect('-')) return std::string(date);
    auto d = digits(2, 2);
    if (!d) return std::string(date);
    std::string out = fmt::format("{}-{}-{}T", *y, *mo, *d);
    // A bare date means midnight: "2025-02-13" gives "2025-02-13T00:00:00".
    if (pos == date.size()) return out + "00:00:00";
    if (!expect(' ')) return std::string(date);
    // The hour may have one digit and is padded at the end: "2025-02-13 9:05" gives
    // "2025-02-13T09:05:00".
    auto h = digits(1, 2);
    if (!h || !expect(':')) return std::string(date);
    auto mi = digits(2, 2);
    if (!mi) return std::string(date);
    std::string_view sec = "00";
    std::string frac;
    if (pos < date.size() && date[pos] == ':') {
        ++pos;
        auto s = digits(2, 2);
        if (!s) return std::string(date);
        sec = *s;
        // A comma is accepted as the decimal mark too, but the output always has a point.
        if (pos < date.size() && (date[pos] == '.' || date[pos] == ',')) {
            ++pos;
            // All the digits are consumed although at most three are kept; otherwise the rest
            // would count as trailing text. ".1234567" becomes ".123", cut and not rounded.
            auto f = digits(1, std::string_view::npos);
            if (!f) return std::string(date);
            frac = "." + std::string(f->substr(0, 3));  // a datetime holds milliseconds
        }
    }
    // Anything left over, such as a zone suffix, means the text is of another form, and it goes
    // back as it came.
    if (pos != date.size()) return std::string(date);
    return out + fmt::format("{:0>2}:{}:{}{}", *h, *mi, sec, frac);
}

// For example a and b give N'a',N'b'. An empty vector gives the empty text, and "in ()" is not
// valid T-SQL, so the queries need at least one name.
std::string BuildDBNameListSqlStr(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ',';
        out += QuoteSqlUnicodeLiteral(names[i]);
    }
    return out;
}

// Only the closing bracket is doubled, since an opening one has no special meaning inside
// brackets: a]b gives a]]b. The enclosing brackets are left to the caller.
std::string QuoteSqlBracketName(std::string_view name) {
    std::string out;
    for (char c : name) {
        out += c;
        if (c == ']') out += ']';
    }
    return out;
}

std::string BuildRunningBackupLikePattern(std::string_view dbName) {
    // In LIKE, [[] stands for one literal opening bracket, and the % before it lets other text
    // stand between the keyword and the name.
    std::string out = "BACKUP DATABASE %[[]";
    // The brackets are doubled first, because the pattern must match the name as written in the
    // statement, and only then are the LIKE wildcards escaped. The name a_b] becomes a[_]b]] here,
    // and the whole pattern ends in [[]a[_]b]]]%. A closing bracket outside a set is literal and
    // needs no escape.
    for (char c : QuoteSqlBracketName(dbName)) {
        switch (c) {
            case '[':
                out += "[[]";
                break;
            case '%':
                out += "[%]";
                break;
            case '_':
                out += "[_]";
                break;
            default:
                out += c;
        }
    }
    // The closing bracket follows the name directly: "db" must not find a backup of "db1".
    out += "]%";
    return out;
}

// dbNameListSqlStr goes into the statement as it is, so it must already be quoted, as
// BuildDBNameListSqlStr does it.
std::string BuildQueryBackupMetaSQL(const std::string& dbNameListSqlStr, const std::string& startDate,
                                    int64_t threshold, bool fullOnly) {
    std::string sql = "SELECT ";
    sql +=
        " backup_set_id, database_name, type, physical_device_name, backup_start_date, backup_finish_date, "
        "first_lsn, last_lsn, checkpoint_lsn, database_backup_lsn, backup_size, recovery_model, device_type ";
    // The join goes through the media set, so a backup striped over several files gives one row
    // per file, all with the same backup_set_id.
    sql += " FROM msdb.dbo.backupset b JOIN msdb.dbo.backupmediafamily m ";
    sql += " ON b.media_set_id = m.media_set_id ";
    // In backupset, D marks a full database backup and L a log backup; differential backups have
    // another type and are left out in both cases.
    sql += fullOnly ? " where type in ('D')  " : " where type in ('D','L')  ";
    sql += " and backup_finish_date is not null ";
    sql += " and database_name in  (" + dbNameListSqlStr + ")";
    sql += " and backup_start_date >= " + QuoteSqlLiteral(LanguageNeutralDateText(startDate));
    // The comparison is strict: passing the highest set ID seen so far returns only newer sets.
    sql += fmt::format(" and backup_set_id > {}", threshold);
    sql += " ORDER BY backup_set_id ASC ";
    return sql;
}

// A name that sys.databases does not list simply yields no row, so the result can be shorter than
// the list.
std::string BuildQueryDBInfoSQL(const std::string& dbNameListSqlStr) {
    return "SELECT  name,recovery_model ,is_auto_close_on  FROM sys.databases  where name in  (" + dbNameListSqlStr +
           ")";
}

std::string BuildCheckIsRunningBackupSQL(const std::string& dbName) {
    std::string sql = "SELECT ";
    sql += " count(*)";
    sql += " FROM sys.dm_exec_requests r ";
    sql += " CROSS APPLY  sys.dm_exec_sql_text(r.sql_handle) AS t ";
    // The command filter leaves out log backups, which run under another command. It also leaves
    // out this query itself, whose own text contains the pattern but whose command is a SELECT.
    sql += " where r.command = 'BACKUP DATABASE'  ";
    sql += "and t.text like " + QuoteSqlUnicodeLiteral(BuildRunningBackupLikePattern(dbName));
    return sql;
}

std::string BuildQueryBackupStartTimeSQL(int64_t backupSetId) {
    return fmt::format("select backup_start_date FROM msdb.dbo.backupset where backup_set_id = {}", backupSetId);
}

// The fraction of a second is dropped: 1970-01-01 00:01:00.900 gives 60.
int64_t DateTimeToSeconds(const odbc::DateTime& dt) {
    return CivilSeconds(dt.year, static_cast<unsigned>(dt.month), static_cast<unsigned>(dt.day), dt.hour, dt.minute,
                        dt.second);
}

std::string DateTimeToText(const odbc::DateTime& dt) {
    std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", dt.year, dt.month, dt.day, dt.hour,
                                  dt.minute, dt.second);
    // Anything below a millisecond is cut off, so 999999 ns counts as zero and no point is
    // written.
    const unsigned ms = dt.fractionNanos / 1000000;
    if (ms != 0) {
        // Padded to three digits before the trailing zeros go: 50 ms is "050" and then ".05". The
        // loop ends because a nonzero value has a digit other than 0.
        std::string frac = fmt::format("{:03d}", ms);
        while (frac.back() == '0') frac.pop_back();
        out += '.' + frac;
    }
    // The Z is appended without any zone conversion; the digits are those the server gave.
    return out + 'Z';
}

// For example " +0012.00 " gives "12", while "-1", "12.5", ".0" and the empty text are errors.
std::expected<std::string, Error> NumericToDigits(std::string_view raw) {
    std::string_view s = raw;
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    const size_t point = s.find('.');
    // Without a point, find returns npos and substr takes the whole text.
    std::string_view whole = s.substr(0, point);
    const std::string_view frac = point == std::string_view::npos ? std::string_view() : s.substr(point + 1);
    auto allOf = [](std::string_view v, auto pred) {
        for (char c : v)
            if (!pred(c)) return false;
        return true;
    };
    const bool ok = !whole.empty() && allOf(whole, [](char c) { return c >= '0' && c <= '9'; }) &&
                    allOf(frac, [](char c) { return c == '0'; });
    if (!ok) return std::unexpected(Error(fmt::format("not a whole unsigned number: \"{}\"", raw)));
    while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
    // The stripping of leading zeros leaves at least one digit, so "000" gives "0".
    return std::string(whole);
}

// ---- the client ----

MSSQLClient::MSSQLClient(std::string host, int port, std::string username, std::string password, std::string odbcDriver)
    : Host(std::move(host)),
      Port(port),
      Username(std::move(username)),
      Password(std::move(password)),
      OdbcDriver(std::move(odbcDriver)) {}

// The copy shares ownership, so a pool in use stays alive when InitDB drops or replaces dbConn.
// The result is null while no pool is published, and callers must test for that.
std::shared_ptr<odbc::Pool> MSSQLClient::handle() const {
    std::lock_guard lock(mu_);
    return dbConn;
}

std::expected<odbc::ConnectionFlavor, Error> ChooseOdbcFlavor(const std::string& odbcDriver) {
    return odbc::ChooseFlavor(odbcDriver, odbc::InstalledDrivers());
}

// The answer may be outdated as soon as it is given if another thread runs InitDB, so the
// operations test their own copy instead.
bool MSSQLClient::HasHandle() const { return handle() != nullptr; }

// The old pool is dropped first, so a failure before the new one is published leaves the client
// without a handle even if it had one.
Error MSSQLClient::InitDB() {
    return guardedError([&]() -> Error {
        // Close the handle held so far; operations still running finish on their own snapshot.
        {
            std::lock_guard lock(mu_);
            dbConn.reset();
        }
        const auto flavor = ChooseOdbcFlavor(OdbcDriver);
        if (!flavor) {
            LogError(fmt::format("Error opening connection:{}", flavor.error().Message()));
            return flavor.error();
        }
        LogInfo(fmt::format("ODBC driver: {}", flavor->driver));
        auto cs = odbc::BuildConnectionString(odbc::ConnectionTarget{Host, Port, Username, Password, "msdb"}, *flavor);
        // A connection string that cannot be built and a pool that cannot be opened end in the
        // same variable and share the error path below.
        std::expected<std::shared_ptr<odbc::Pool>, Error> pool =
            cs ? odbc::Pool::Open(std::move(*cs)) : std::unexpected(cs.error());
        if (!pool) {
            LogError(fmt::format("Error opening connection:{}", pool.error().Message()));
            return pool.error();
        }
        // Pinged while the pool is still local, so other threads never get one that failed its
        // ping.
        if (Error err = (*pool)->Ping()) {
            LogError(fmt::format("Error pinging database: {}", err.Message()));
            return err;
        }
        noteTdsVersion(**pool, *flavor);
        {
            // The lock must end with this block: QueryCurrentTime below calls handle(), which
            // locks mu_ again, and a std::mutex cannot be locked twice by one thread.
            std::lock_guard lock(mu_);
            dbConn = *pool;
        }
        // Runs through the published pointer, so it has to come after the assignment; before it,
        // the call would fail for want of a handle.
        auto now = QueryCurrentTime();
        if (!now) {
            LogError(fmt::format("QueryCurrentTime failed: {}", now.error().Message()));
            return now.error();
        }
        LogInfo(fmt::format("Connected to SQL Server! currentTime:{}", *now));
        return {};
    });
}

Error MSSQLClient::ExecSQL(const std::string& sql) {
    return guardedError([&]() -> Error {
        LogInfo(fmt::format("ExecSQL Start, sql:{}", sql));
        // A steady clock, so that a change of the system time during a long BACKUP does not
        // distort the logged cost.
        const auto start = std::chrono::steady_clock::now();
        auto pool = handle();
        // Thrown inside the guard, so the caller still receives an Error and never an exception.
        if (!pool) throw Fault(kNoHandle);
        Error err;
        {
            // A statement can start well and report its error only in a later result, so draining
            // them all decides whether it worked. The inner scope gives the connection back before
            // the outcome is logged.
            auto q = send(pool, sql);
            if (!q)
                err = q.error();
            else
                err = q->stmt.DrainResults();
        }
        if (err) {
            LogError(fmt::format("ExecSQL failed: {},sql:{}", err.Message(), sql));
            return err;
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        LogInfo(fmt::format("ExecSQL Success cost:{:.6f} s, sql:{}", secs, sql));
        return {};
    });
}

std::expected<int64_t, Error> MSSQLClient::QueryCurrentTime() {
    return guarded<int64_t>([&]() -> std::expected<int64_t, Error> {
        auto pool = handle();
        if (!pool) throw Fault(kNoHandle);
        auto fail = [](const Error& err, std::string_view sep) -> std::expected<int64_t, Error> {
            LogError(fmt::format("QueryCurrentTime failed:{}{}", sep, err.Message()));
            return std::unexpected(err);
        };
        auto q = send(pool, "SELECT GETDATE() AS CurrentDateTime ");
        if (!q) return fail(q.error(), " ");
        auto row = q->stmt.Fetch();
        if (!row) return fail(row.error(), " ");
        // No row is not treated as an error here; the result is then 0.
        if (!*row) return 0;
        auto dt = readDateTime(q->stmt, 1, "CurrentDateTime");
        if (!dt) return fail(dt.error(), "");
        // GETDATE and backup_start_date are both the server's local time and are converted alike,
        // so this value and that of QueryBackupStartTime can be compared without knowing the zone.
        return DateTimeToSeconds(*dt);
    });
}

std::expected<std::string, Error> MSSQLClient::QueryEdition() {
    return guarded<std::string>([&]() -> std::expected<std::string, Error> {
        auto pool = handle();
        if (!pool) throw Fault(kNoHandle);
        auto fail = [](const Error& err, std::string_view sep) -> std::expected<std::string, Error> {
            LogError(fmt::format("QueryEdition failed:{}{}", sep, err.Message()));
            return std::unexpected(err);
        };
        auto q = send(pool, "SELECT SERVERPROPERTY('Edition') ");
        if (!q) return fail(q.error(), " ");
        auto row = q->stmt.Fetch();
        if (!row) return fail(row.error(), " ");
        // No row gives the empty text, whereas a NULL edition is an error from readText.
        if (!*row) return std::string();
        auto text = readText(q->stmt, 1, "Edition");
        if (!text) return fail(text.error(), "");
        return std::move(*text);
    });
}

std::expected<int64_t, Error> MSSQLClient::QueryBackupStartTime(int64_t backupSetId) {
    return guarded<int64_t>([&]() -> std::expected<int64_t, Error> {
        auto pool = handle();
        if (!pool) throw Fault(kNoHandle);
        auto fail = [backupSetId](const Error& err) -> std::expected<int64_t, Error> {
            LogError(fmt::format("QueryBackupStartTime failed: {},backupSetId:{}", err.Message(), backupSetId));
            return std::unexpected(err);
        };
        auto q = send(pool, BuildQueryBackupStartTimeSQL(backupSetId));
        if (!q) return fail(q.error());
        auto row = q->stmt.Fetch();
        if (!row) return fail(row.error());
        // The history holds no such set, which is reported as 0 and not as an error.
        if (!*row) return 0;
        auto dt = readDateTime(q->stmt, 1, "backup_start_date");
        if (!dt) return fail(dt.error());
        return DateTimeToSeconds(*dt);
    });
}

std::expected<std::vector<BackupFile>, Error> MSSQLClient::QueryBackupMeta(const std::string& dbNameListSqlStr,
                                                                           const std::string& startDate,
                                                                           int64_t threshold, bool fullOnly,
                                                                           int64_t* highestSetId) {
    using Result = std::expected<std::vector<BackupFile>, Error>;
    return guarded<std::vector<BackupFile>>([&]() -> Result {
        auto pool = handle();
        if (!pool) throw Fault(kNoHandle);
        auto fail = [](std::string_view prefix, const Error& err) -> Result {
            LogError(fmt::format("{}{}", prefix, err.Message()));
            return std::unexpected(err);
        };
        auto q = send(pool, BuildQueryBackupMetaSQL(dbNameListSqlStr, startDate, threshold, fullOnly));
        if (!q) return fail("Error querying database: ", q.error());
        std::vector<BackupFile> files;
        // Starts out empty, not at 0, so that a query without rows can be told apart and leaves
        // the caller's variable alone.
        std::optional<int64_t> highest;
        for (;;) {
            auto row = q->stmt.Fetch();
            if (!row) return fail("Error querying database: ", row.error());
            if (!*row) break;
            auto f = readBackupFile(q->stmt);
            if (!f) return fail("QueryBackupFile scan failed:", f.error());
            // Counted before the row may be skipped: with sets 5 and 7, where 7 has a NULL device
            // name, only the file of 5 is returned but the highest ID is 7, and 7 is not read
            // again under that threshold.
            if (f->setId) highest = std::max(highest.value_or(*f->setId), *f->setId);
            if (!f->file) {
                // Without its key columns a row names no file to upload; the rest of the history
                // is not held back by it.
                LogError(fmt::format("QueryBackupFile skip backup set backupSetId:{}, column {} is NULL",
                                     f->setId ? std::to_string(*f->setId) : std::string("NULL"), f->nullKeyColumn));
                continue;
            }
            files.push_back(std::move(*f->file));
        }
        // An error can still follow the last row; without this step a cut-off history would pass
        // for a complete one.
        if (Error err = q->stmt.DrainResults()) return fail("Error querying database: ", err);
        // Written only after everything was read, so on failure the caller's value does not move
        // past rows it never received.
        if (highestSetId && highest) *highestSetId = *highest;
        return files;
    });
}

std::expected<std::vector<DBInfo>, Error> MSSQLClient::QueryDBInfo(const std::string& dbNameListSqlStr) {
    using Result = std::expected<std::vector<DBInfo>, Error>;
    return guarded<std::vector<DBInfo>>([&]() -> Result {
        auto pool = handle();
        if (!pool) throw Fault(kNoHandle);
        auto fail = [](std::string_view prefix, const Error& err) -> Result {
            LogError(fmt::format("{}{}", prefix, err.Message()));
            return std::unexpected(err);
        };
        auto q = send(pool, BuildQueryDBInfoSQL(dbNameListSqlStr));
        if (!q) return fail("Error querying database: ", q.error());
        std::vector<DBInfo> infos;
        for (;;) {
            auto row = q->stmt.Fetch();
            if (!row) return fail("Error querying database: ", row.error());
            if (!*row) break;
            auto info = readDBInfo(q->stmt);
            // One unreadable row discards those read before it: the caller gets the full list or
            // an error.
            if (!info) return fail("QueryDBInfo scan failed:", info.error());
            infos.push_back(std::move(*info));
        }
        if (Error err = q->stmt.DrainResults()) return fail("Error querying database: ", err);
        return infos;
    });
}

std::expected<bool, Error> MSSQLClient::CheckIsRunningBackup(const std::string& dbName) {
    using Result = std::expected<bool, Error>;
    return guarded<bool>([&]() -> Result {
        auto pool = handle();
        if (!pool) throw Fault(kNoHandle);
        auto fail = [](std::string_view prefix, const Error& err) -> Result {
            LogError(fmt::format("{}{}", prefix, err.Message()));
            return std::unexpected(err);
        };
        auto q = send(pool, BuildCheckIsRunningBackupSQL(dbName));
        if (!q) return fail("CheckIsRunningBackup failed: ", q.error());
        auto row = q->stmt.Fetch();
        if (!row) return fail("CheckIsRunningBackup failed: ", row.error());
        if (!*row) return false;
        auto count = readInt(q->stmt, 1, "count");
        if (!count) return fail("CheckIsRunningBackup scan failed:", count.error());
        // The statement yields a single count, and several matching requests at once still mean
        // just true.
        return *count > 0;
    });
}

}  // namespace orv
