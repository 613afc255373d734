/*
 * Holds the state of an emulated SQL Server in a SQLite database and answers queries, backup
 * bookkeeping and request tracking from it. Open has to run first: it opens catalog.db, registers
 * the T-SQL collation and functions, creates the tables, loads the saved settings and adds the
 * system databases. After that the public methods lock mu_ and work on the one connection db_,
 * mostly through the small Stmt wrapper. Select runs translated SQL and turns SQLite's error texts
 * into SQL Server error numbers, while RecordBackup moves a per-database log position forward so
 * that backup sets form a consistent LSN chain. Login notes and failure rules live only in memory,
 * and the rows about running requests sit in temporary tables that vanish with the connection.
 */
#include "catalog.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace emu {

namespace {

constexpr int64_t kLsnBlock = 100000;  // one log block in the LSN's middle part
// Reads as three decimal fields: 37, then ten digits for the block (100), then five for the slot
// (1), giving 37000000010000001. That is far below the int64_t limit, so LSN arithmetic can stay
// in plain integers although the columns are declared NUMERIC(25,0).
constexpr int64_t kFirstLsn = 37LL * 1000000000000000LL + 100 * kLsnBlock + 1;

// Whatever is not 1 or 2 comes out as SIMPLE, so callers check the 1 to 3 range before they store
// a model.
const char* RecoveryDesc(int m) { return m == 1 ? "FULL" : m == 2 ? "BULK_LOGGED" : "SIMPLE"; }

// The declared types matter beyond storage: Select reads them back through sqlite3_column_decltype
// to describe result columns. IF NOT EXISTS lets Open run this on a catalog from an earlier run
// without losing rows. In emu_dbstate a chain_lsn of 0 means that no log chain has been started,
// and a base_ckpt_lsn of 0 that no full backup has set a base.
const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS "sys$databases"(
  database_id INT PRIMARY KEY,
  name NVARCHAR(128) NOT NULL UNIQUE COLLATE TSQL_CI,
  create_date DATETIME NOT NULL,
  compatibility_level TINYINT NOT NULL DEFAULT 160,
  collation_name NVARCHAR(128) COLLATE TSQL_CI DEFAULT 'SQL_Latin1_General_CP1_CI_AS',
  state TINYINT NOT NULL DEFAULT 0,
  state_desc NVARCHAR(60) COLLATE TSQL_CI NOT NULL DEFAULT 'ONLINE',
  recovery_model TINYINT NOT NULL,
  recovery_model_desc NVARCHAR(60) COLLATE TSQL_CI NOT NULL,
  is_auto_close_on BIT NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS emu_dbstate(
  database_id INTEGER PRIMARY KEY, cur_lsn INTEGER NOT NULL, chain_lsn INTEGER NOT NULL, base_ckpt_lsn INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS backupmediaset(
  media_set_id INT PRIMARY KEY,
  media_family_count TINYINT,
  is_compressed BIT,
  software_name NVARCHAR(128) COLLATE TSQL_CI);
CREATE TABLE IF NOT EXISTS backupmediafamily(
  media_set_id INT NOT NULL,
  family_sequence_number TINYINT NOT NULL,
  logical_device_name NVARCHAR(128) COLLATE TSQL_CI,
  physical_device_name NVARCHAR(260) COLLATE TSQL_CI,
  device_type TINYINT,
  physical_block_size INT,
  mirror TINYINT NOT NULL DEFAULT 0,
  PRIMARY KEY(media_set_id, family_sequence_number, mirror));
CREATE TABLE IF NOT EXISTS backupset(
  backup_set_id INT PRIMARY KEY,
  media_set_id INT NOT NULL,
  position INT,
  name NVARCHAR(128) COLLATE TSQL_CI,
  user_name NVARCHAR(128) COLLATE TSQL_CI,
  software_major_version TINYINT,
  database_creation_date DATETIME,
  backup_start_date DATETIME,
  backup_finish_date DATETIME,
  type CHAR(1) COLLATE TSQL_CI,
  first_lsn NUMERIC(25,0),
  last_lsn NUMERIC(25,0),
  checkpoint_lsn NUMERIC(25,0),
  database_backup_lsn NUMERIC(25,0),
  backup_size NUMERIC(20,0),
  compressed_backup_size NUMERIC(20,0),
  database_name NVARCHAR(128) COLLATE TSQL_CI,
  server_name NVARCHAR(128) COLLATE TSQL_CI,
  machine_name NVARCHAR(128) COLLATE TSQL_CI,
  recovery_model NVARCHAR(60) COLLATE TSQL_CI,
  is_copy_only BIT,
  has_backup_checksums BIT,
  is_damaged BIT);
CREATE TABLE IF NOT EXISTS emu_settings(key TEXT PRIMARY KEY, value);
CREATE TEMP TABLE IF NOT EXISTS "sys$dm_exec_requests"(
  session_id SMALLINT NOT NULL,
  request_id INT NOT NULL,
  start_time DATETIME NOT NULL,
  status NVARCHAR(30) COLLATE TSQL_CI NOT NULL,
  command NVARCHAR(32) COLLATE TSQL_CI NOT NULL,
  sql_handle VARBINARY(64),
  database_id SMALLINT NOT NULL,
  percent_complete REAL NOT NULL DEFAULT 0,
  emu_key INTEGER NOT NULL);
CREATE TEMP TABLE IF NOT EXISTS "sys$dm_exec_sql_text"(
  sql_handle VARBINARY(64) NOT NULL,
  dbid SMALLINT,
  text NVARCHAR_MAX COLLATE TSQL_CI);
)SQL";

// Takes the length from SQLite instead of searching for a terminator, so text with embedded zero
// bytes survives. SQL NULL becomes an empty string, so a caller that must tell the two apart has
// to check the column type first.
std::string ColumnText(sqlite3_stmt* st, int i) {
    auto* p = sqlite3_column_text(st, i);
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st, i))) : "";
}

// A prepared statement that finalizes itself.
struct Stmt {
    sqlite3_stmt* st = nullptr;
    // A failed prepare leaves st null and is not reported here; Step and Run then return false,
    // and finalizing a null statement does nothing. The reason can still be read from
    // sqlite3_errmsg.
    Stmt(sqlite3* db, const std::string& sql) { sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr); }
    ~Stmt() { sqlite3_finalize(st); }
    Stmt& Bind(int i, int64_t v) {
        sqlite3_bind_int64(st, i, v);
        return *this;
    }
    Stmt& Bind(int i, const std::string& v) {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, which lets callers bind temporaries such
        // as NowLocked() that are gone before the statement runs.
        sqlite3_bind_text(st, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& BindBlob(int i, const std::string& v) {
        sqlite3_bind_blob(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Stmt& BindNull(int i) {
        sqlite3_bind_null(st, i);
        return *this;
    }
    // False means either that there are no more rows or that the step failed; callers here treat
    // both as "nothing found".
    bool Step() { return st && sqlite3_step(st) == SQLITE_ROW; }
    bool Run() {
        if (!st) return false;
        int rc = sqlite3_step(st);
        // A returned row also counts as success, but only one step is taken, so this suits
        // statements that finish in a single step such as INSERT, UPDATE and DELETE.
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }
};

// Works on the message text because SQLite reports most SQL mistakes under one generic error code.
// The functions in CatalogFunctions use the "tsql:" form to pass a ready SQL Server number through
// SQLite; the remaining branches match SQLite's own wording, and unmatched text is passed on under
// number 50000.
SqlError MapSqliteError(const std::string& msg) {
    auto after = [&](const char* prefix) -> std::optional<std::string> {
        if (msg.rfind(prefix, 0) == 0) return msg.substr(strlen(prefix));
        return std::nullopt;
    };
    if (msg.rfind("tsql:", 0) == 0) {
        // tsql:<number>[/<state>]:<message>
        size_t c = msg.find(':', 5);
        // For "tsql:242/3:The conversion..." the head is "242/3", which gives number 242 and state
        // 3, since atoi stops at the slash. "tsql:506:..." has no slash and gets state 1. Only the
        // first colon after the number separates, so the message itself may contain colons.
        std::string head = msg.substr(5, c - 5);
        size_t slash = head.find('/');
        int state = slash == std::string::npos ? 1 : std::atoi(head.c_str() + slash + 1);
        return SqlError{std::atoi(head.c_str()), 16, state, msg.substr(c + 1)};
    }
    if (auto n = after("no such table: ")) {
        std::string name = *n;
        // The schema prefix has to go first, or the sys$ test below would not match:
        // "main.sys$databases" becomes "sys$databases" and then "sys.databases", the name a T-SQL
        // client knows.
        if (name.rfind("main.", 0) == 0) name = name.substr(5);
        if (name.rfind("sys$", 0) == 0) name = "sys." + name.substr(4);
        return SqlError{208, 16, 1, "Invalid object name '" + name + "'."};
    }
    if (auto n = after("no such column: ")) {
        // SQL Server has separate errors for a qualified name such as t.x and for a bare x, and
        // the dot tells them apart.
        if (n->find('.') != std::string::npos)
            return SqlError{4104, 16, 1, "The multi-part identifier \"" + *n + "\" could not be bound."};
        return SqlError{207, 16, 1, "Invalid column name '" + *n + "'."};
    }
    if (auto n = after("ambiguous column name: ")) return SqlError{209, 16, 1, "Ambiguous column name '" + *n + "'."};
    if (auto n = after("no such function: "))
        return SqlError{195, 15, 10, "'" + *n + "' is not a recognized built-in function name."};
    if (auto n = after("wrong number of arguments to function ")) {
        // SQLite ends this message with the function name and "()", so the name is cut at the
        // parenthesis.
        std::string f = n->substr(0, n->find('('));
        return SqlError{174, 15, 1, "The " + f + " function requires a different number of arguments."};
    }
    if (msg.rfind("near \"", 0) == 0) {
        // The offending token starts at offset 6, right after near and its opening quote, and runs
        // to the next quote: near "FORM": syntax error yields FORM.
        size_t e = msg.find('"', 6);
        return SqlError{102, 15, 1, "Incorrect syntax near '" + msg.substr(6, e - 6) + "'."};
    }
    if (msg == "incomplete input") return SqlError{102, 15, 1, "Incorrect syntax near the end of the statement."};
    return SqlError{50000, 16, 1, msg};
}

// Last resort for a column that has neither a declared type nor a hint, such as a computed
// expression. A column with no rows or only NULLs stays Int, because a result set needs some type
// for it.
ColumnDesc InferColumn(const std::vector<std::vector<Value>>& rows, size_t i) {
    ColumnDesc c;
    c.type = ColType::Int;
    for (const auto& r : rows) {
        const Value& v = r[i];
        if (v.kind == Value::Null) continue;
        if (v.kind == Value::Int) {
            // Widens but keeps scanning, since a later row may still hold a real, text or blob
            // value. With 5 and then 3000000000 the column becomes BigInt, as the second value
            // exceeds 2147483647.
            if (v.i > INT32_MAX || v.i < INT32_MIN) c.type = ColType::BigInt;
            continue;
        }
        if (v.kind == Value::Real) {
            // The first value that is not an integer settles the type and ends the scan, here and
            // in the two branches below.
            c.type = ColType::Float;
            break;
        }
        if (v.kind == Value::Text) {
            c.type = ColType::NVarChar;
            c.size = 4000;
            break;
        }
        if (v.kind == Value::Blob) {
            c.type = ColType::VarBinary;
            c.size = 8000;
            break;
        }
    }
    return c;
}

}  // namespace

// Callbacks that Open registers with SQLite. They run inside sqlite3_step, for queries from Select
// while mu_ is already held, so they must not call Catalog methods that lock. Those that need the
// clock or the settings get the Catalog through sqlite3_user_data. Errors are raised as "tsql:"
// texts for MapSqliteError to take apart.
struct CatalogFunctions {
    static void Like(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
        // As in T-SQL, LIKE with a NULL on either side is unknown rather than false.
        if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
            sqlite3_result_null(ctx);
            return;
        }
        auto text = [](sqlite3_value* v) {
            auto* p = sqlite3_value_text(v);
            return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(v)));
        };
        // -1 stands for "no escape character". A real one goes through unsigned char and so lies
        // in 0 to 255, where it cannot be mistaken for -1.
        int esc = -1;
        if (argc == 3) {
            std::string e = text(argv[2]);
            if (e.size() != 1) {
                sqlite3_result_error(ctx, "tsql:506:The invalid escape character was specified in a LIKE predicate.",
                                     -1);
                return;
            }
            esc = static_cast<unsigned char>(e[0]);
        }
        sqlite3_result_int(ctx, TsqlLike(text(argv[0]), text(argv[1]), esc) ? 1 : 0);
    }
    // tsql_datetime(text [, date format, type of the literal])
    static void DateTime(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
        // A NULL date converts to NULL and is not a conversion error.
        if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
            sqlite3_result_null(ctx);
            return;
        }
        auto* p = sqlite3_value_text(argv[0]);
        std::string format = argc >= 2 ? Text(argv[1]) : "mdy";
        std::string type = argc >= 3 ? Text(argv[2]) : "varchar";
        int error = 0;
        auto d = ConvertTsqlDateTime(reinterpret_cast<const char*>(p), format, &error);
        // A recognised date that is out of range is told apart from text that is no date at all:
        // the first gives error 242 with state 3 and names the source type, the second gives 241.
        // The type argument has no other use than this message.
        if (!d && error == 242) {
            std::string msg = "tsql:242/3:The conversion of a " + type +
                              " data type to a datetime data type resulted in an out-of-range value.";
            sqlite3_result_error(ctx, msg.c_str(), -1);
            return;
        }
        if (!d) {
            sqlite3_result_error(
                ctx, "tsql:241:Conversion failed when converting date and/or time from character string.", -1);
            return;
        }
        sqlite3_result_text(ctx, d->c_str(), -1, SQLITE_TRANSIENT);
    }
    // Reads an argument as a string with NULL turned into an empty one, so the callers that must
    // return NULL test the value type before they get here.
    static std::string Text(sqlite3_value* v) {
        auto* p = sqlite3_value_text(v);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(v))) : "";
    }
    // Arguments are the datepart, the amount and the date, in that order. NULL in the amount or
    // the date gives NULL; an empty result from DateAdd is reported as an unsupported datepart.
    static void DateAddFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
        if (sqlite3_value_type(argv[1]) == SQLITE_NULL || sqlite3_value_type(argv[2]) == SQLITE_NULL) {
            sqlite3_result_null(ctx);
            return;
        }
        auto r = DateAdd(Text(argv[0]), sqlite3_value_int64(argv[1]), Text(argv[2]));
        if (!r) {
            sqlite3_result_error(
                ctx, "tsql:9810:The datepart is not supported by date function dateadd for data type datetime.", -1);
            return;
        }
        sqlite3_result_text(ctx, r->c_str(), -1, SQLITE_TRANSIENT);
    }
    // Same contract as DateAddFn, but both values are dates and the answer is an integer count.
    static void DateDiffFn(sqlite3_context* ctx, int, sqlite3_value** argv) {
        if (sqlite3_value_type(argv[1]) == SQLITE_NULL || sqlite3_value_type(argv[2]) == SQLITE_NULL) {
            sqlite3_result_null(ctx);
            return;
        }
        auto r = DateDiff(Text(argv[0]), Text(argv[1]), Text(argv[2]));
        if (!r) {
            sqlite3_result_error(
                ctx, "tsql:9810:The datepart is not supported by date function datediff for data type datetime.", -1);
            return;
        }
        sqlite3_result_int64(ctx, *r);
    }
    static void GetDate(sqlite3_context* ctx, int, sqlite3_value**) {
        auto* cat = static_cast<Catalog*>(sqlite3_user_data(ctx));
        // Uses NowLocked because the running query already holds mu_; Now would lock it a second
        // time on the same thread.
        std::string now = cat->NowLocked();
        sqlite3_result_text(ctx, now.c_str(), -1, SQLITE_TRANSIENT);
    }
    static void GetUtcDate(sqlite3_context* ctx, int, sqlite3_value**) {
        auto* cat = static_cast<Catalog*>(sqlite3_user_data(ctx));
        // Applies the same clock offset as NowLocked, so the UTC and the local time shift together
        // and differ only by the time zone.
        auto t = std::chrono::system_clock::now() + std::chrono::milliseconds(cat->settings_.clockOffsetMs);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
        time_t secs = static_cast<time_t>(ms / 1000);
        std::tm tm{};
        gmtime_r(&secs, &tm);
        std::string s = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
        sqlite3_result_text(ctx, s.c_str(), -1, SQLITE_TRANSIENT);
    }
    // Compares the property name with the T-SQL comparison, not byte by byte. A name outside this
    // list yields NULL instead of an error, as SERVERPROPERTY does.
    static void ServerProperty(sqlite3_context* ctx, int, sqlite3_value** argv) {
        auto* cat = static_cast<Catalog*>(sqlite3_user_data(ctx));
        auto* p = sqlite3_value_text(argv[0]);
        std::string prop = p ? reinterpret_cast<const char*>(p) : "";
        auto is = [&](const char* name) { return TsqlCompare(prop, name) == 0; };
        const std::string& ed = cat->settings_.edition;
        if (is("Edition"))
            sqlite3_result_text(ctx, ed.c_str(), -1, SQLITE_TRANSIENT);
        else if (is("EngineEdition")) {
            // Tests run from left to right: an edition containing Express gives 4, Standard or Web
            // gives 2, and anything else, for example Developer or Enterprise, gives 3.
            int e = ed.find("Express") != std::string::npos                                           ? 4
                    : ed.find("Standard") != std::string::npos || ed.find("Web") != std::string::npos ? 2
                                                                                                      : 3;
            sqlite3_result_int(ctx, e);
        } else if (is("ProductVersion"))
            sqlite3_result_text(ctx, "16.0.1000.6", -1, SQLITE_STATIC);
        else if (is("ProductLevel"))
            sqlite3_result_text(ctx, "RTM", -1, SQLITE_STATIC);
        else if (is("ServerName") || is("MachineName"))
            sqlite3_result_text(ctx, "EMU", -1, SQLITE_STATIC);
        else if (is("IsClustered") || is("IsHadrEnabled"))
            sqlite3_result_int(ctx, 0);
        else
            sqlite3_result_null(ctx);
    }
    // Backs the TSQL_CI collation. SQLite passes buffers with lengths and no terminator, hence the
    // explicit sizes. Using TsqlCompare here keeps equality in SQL the same as equality in the C++
    // code, for instance for database names.
    static int Collate(void*, int la, const void* a, int lb, const void* b) {
        return TsqlCompare({static_cast<const char*>(a), static_cast<size_t>(la)},
                           {static_cast<const char*>(b), static_cast<size_t>(lb)});
    }
};

// Returns the order of day and month that a login language implies, or nothing for a language not
// listed, so the caller must handle the empty case.
std::optional<std::string> LanguageDateFormat(const std::string& language) {
    if (TsqlCompare(language, "us_english") == 0 || TsqlCompare(language, "English") == 0) return "mdy";
    if (TsqlCompare(language, "british") == 0 || TsqlCompare(language, "British English") == 0) return "dmy";
    return std::nullopt;
}

Catalog::~Catalog() {
    // Also covers a failed Open: sqlite3_open_v2 normally hands back a handle even on error, and
    // that handle still has to be closed.
    if (db_) sqlite3_close(db_);
}

// Takes no lock, so callers hold mu_ or run during Open. The err pointer may be null when the
// caller does not need the text.
bool Catalog::Exec(const char* sql, std::string* err) {
    char* msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        if (err) *err = msg ? msg : "sqlite error";
        // The message was allocated by SQLite and must go back to its own free function, which
        // accepts null.
        sqlite3_free(msg);
        return false;
    }
    return true;
}

// Must finish before other threads use the object, since it touches db_ and settings_ without
// locking mu_. On false, err holds the reason and the Catalog is not ready for use.
bool Catalog::Open(const std::string& dir, std::string* err) {
    std::error_code ec;
    // The error code is not examined here because a missing directory makes the open below fail,
    // and that failure is reported with the path.
    std::filesystem::create_directories(dir, ec);
    std::string path = (std::filesystem::path(dir) / "catalog.db").string();
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        *err = "cannot open " + path + ": " + sqlite3_errmsg(db_);
        return false;
    }
    // Waits up to five seconds for a lock held by another connection to the same file before a
    // statement fails as busy.
    sqlite3_busy_timeout(db_, 5000);
    // The collation has to exist before the schema runs, because the tables name it and the UNIQUE
    // database name needs it for its index.
    sqlite3_create_collation(db_, "TSQL_CI", SQLITE_UTF8, nullptr, CatalogFunctions::Collate);
    int flags = SQLITE_UTF8;
    // Marked deterministic because the result depends on the arguments alone, which allows SQLite
    // to evaluate a call with constant arguments once per query. SQLite registers by argument
    // count, so the form with an escape character needs its own entry below.
    sqlite3_create_function(db_, "tsql_like", 2, flags | SQLITE_DETERMINISTIC, this, CatalogFunctions::Like, nullptr,
                            nullptr);
    sqlite3_create_function(db_, "tsql_like", 3, flags | SQLITE_DETERMINISTIC, this, CatalogFunctions::Like, nullptr,
                            nullptr);
    // Only one or three arguments are accepted. A call with two is refused by SQLite itself and
    // reaches the client as error 174.
    sqlite3_create_function(db_, "tsql_datetime", 1, flags | SQLITE_DETERMINISTIC, this, CatalogFunctions::DateTime,
                            nullptr, nullptr);
    sqlite3_create_function(db_, "tsql_datetime", 3, flags | SQLITE_DETERMINISTIC, this, CatalogFunctions::DateTime,
                            nullptr, nullptr);
    sqlite3_create_function(db_, "tsql_dateadd", 3, flags | SQLITE_DETERMINISTIC, this, CatalogFunctions::DateAddFn,
                            nullptr, nullptr);
    sqlite3_create_function(db_, "tsql_datediff", 3, flags | SQLITE_DETERMINISTIC, this, CatalogFunctions::DateDiffFn,
                            nullptr, nullptr);
    // Not marked deterministic, as the result changes with the clock; the property function
    // further down depends on settings that can change.
    sqlite3_create_function(db_, "tsql_getdate", 0, flags, this, CatalogFunctions::GetDate, nullptr, nullptr);
    sqlite3_create_function(db_, "tsql_getutcdate", 0, flags, this, CatalogFunctions::GetUtcDate, nullptr, nullptr);
    sqlite3_create_function(db_, "tsql_serverproperty", 1, flags, this, CatalogFunctions::ServerProperty, nullptr,
                            nullptr);
    if (!Exec("PRAGMA journal_mode=WAL", err) || !Exec(kSchema, err)) return false;

    // Settings kept from an earlier run.
    {
        Stmt st(db_, "SELECT key, value FROM emu_settings");
        // Keys that are not recognised are skipped and missing ones leave the default in place, so
        // a catalog with a different set of keys still opens. The names must match those written
        // by SaveSettings.
        while (st.Step()) {
            std::string k = ColumnText(st.st, 0);
            if (k == "edition")
                settings_.edition = ColumnText(st.st, 1);
            else if (k == "clock_offset_ms")
                settings_.clockOffsetMs = sqlite3_column_int64(st.st, 1);
            else if (k == "backup_bytes")
                settings_.backupBytes = sqlite3_column_int64(st.st, 1);
            else if (k == "backup_seconds")
                settings_.backupSeconds = sqlite3_column_double(st.st, 1);
            else if (k == "language")
                settings_.language = ColumnText(st.st, 1);
            else if (k == "code_page")
                settings_.codePage = static_cast<int>(sqlite3_column_int64(st.st, 1));
            else if (k == "encryption")
                settings_.encryption = ColumnText(st.st, 1);
            else if (k == "backup_compression")
                settings_.backupCompression = sqlite3_column_int64(st.st, 1) != 0;
            else if (k == "max_tds_version")
                settings_.maxTdsVersion = ColumnText(st.st, 1);
        }
    }
    // The system databases exist from the start.
    Stmt count(db_, "SELECT count(*) FROM \"sys$databases\"");
    // Adds the system databases only when the table is empty, so a reopened catalog keeps its
    // rows. It comes after the settings are loaded because create_date uses the stored clock
    // offset.
    if (count.Step() && sqlite3_column_int64(count.st, 0) == 0) {
        std::string now = NowLocked();
        // The order fixes the ids: master 1, tempdb 2, model 3, msdb 4. DropDb refuses ids up to 4
        // and AddDb starts at 5, so a new entry here means changing both.
        const std::pair<const char*, int> sys[] = {{"master", 3}, {"tempdb", 3}, {"model", 1}, {"msdb", 3}};
        int id = 1;
        for (auto [name, rm] : sys) {
            Stmt ins(db_,
                     "INSERT INTO \"sys$databases\"(database_id, name, create_date, recovery_model, "
                     "recovery_model_desc) VALUES(?,?,?,?,?)");
            ins.Bind(1, id)
                .Bind(2, std::string(name))
                .Bind(3, now)
                .Bind(4, rm)
                .Bind(5, std::string(RecoveryDesc(rm)))
                .Run();
            // The two zeros say that there is neither a log chain nor a base backup yet.
            Stmt st(db_, "INSERT INTO emu_dbstate VALUES(?,?,0,0)");
            st.Bind(1, id).Bind(2, kFirstLsn).Run();
            ++id;
        }
    }
    return true;
}

// Expects mu_ to be held, apart from the call in Open. It returns local time in a fixed-width form
// whose text order is also time order within one UTC offset.
std::string Catalog::NowLocked() {
    auto t = std::chrono::system_clock::now() + std::chrono::milliseconds(settings_.clockOffsetMs);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // Splits the milliseconds into whole seconds for the calendar and a remainder for the
    // fraction: 1700000000123 becomes 1700000000 seconds and .123.
    time_t secs = static_cast<time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&secs, &tm);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

std::string Catalog::Now() {
    std::lock_guard lk(mu_);
    return NowLocked();
}

Settings Catalog::GetSettings() {
    std::lock_guard lk(mu_);
    // Returns a copy, so the caller can read it after the lock is released.
    return settings_;
}

void Catalog::SetSettings(const Settings& s) {
    std::lock_guard lk(mu_);
    // Memory and table change under one lock, so a reader cannot see new settings in between two
    // updates.
    settings_ = s;
    SaveSettings();
}

// Takes no lock of its own; SetSettings calls it with mu_ held. Each value is stored under a key
// that Open looks for, so a new setting needs a line in both places.
void Catalog::SaveSettings() {
    auto put = [&](const char* k, auto v) {
        Stmt st(db_, "INSERT OR REPLACE INTO emu_settings(key, value) VALUES(?, ?)");
        st.Bind(1, std::string(k));
        // Bind has no overload for double, and passing one would quietly pick the integer version
        // and turn 2.5 into 2. The value column has no declared type, so SQLite keeps the number
        // as it was bound.
        if constexpr (std::is_same_v<decltype(v), double>)
            sqlite3_bind_double(st.st, 2, v);
        else
            st.Bind(2, v);
        st.Run();
    };
    put("edition", settings_.edition);
    put("clock_offset_ms", settings_.clockOffsetMs);
    put("backup_bytes", settings_.backupBytes);
    put("backup_seconds", settings_.backupSeconds);
    put("language", settings_.language);
    put("code_page", static_cast<int64_t>(settings_.codePage));
    put("encryption", settings_.encryption);
    put("backup_compression", static_cast<int64_t>(settings_.backupCompression ? 1 : 0));
    put("max_tds_version", settings_.maxTdsVersion);
}

void Catalog::NoteLogin(const LoginNote& note) {
    std::lock_guard lk(mu_);
    logins_.push_back(note);
}

std::vector<LoginNote> Catalog::Logins() {
    std::lock_guard lk(mu_);
    return logins_;
}

// Returns nothing on success and the mapped error otherwise. Rows and columns are appended to out,
// which should therefore arrive empty. The lock is held until the whole result is read, so the
// callbacks run under it as well.
std::optional<SqlError> Catalog::Select(const Translation& tr, ResultSet* out) {
    std::lock_guard lk(mu_);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, tr.sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        SqlError e = MapSqliteError(sqlite3_errmsg(db_));
        sqlite3_finalize(st);
        return e;
    }
    // Preparing empty or comment-only text succeeds but gives no statement, so this case needs its
    // own check.
    if (!st) return SqlError{102, 15, 1, "Incorrect syntax near the end of the statement."};
    // Checked before the first step, so a statement that would write to the catalog is refused
    // without having had any effect.
    if (!sqlite3_stmt_readonly(st)) {
        sqlite3_finalize(st);
        return SqlError{229, 14, 5, "The SELECT permission was denied."};
    }
    int n = sqlite3_column_count(st);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        std::vector<Value> row(static_cast<size_t>(n));
        // A NULL column falls to the default branch and leaves the Value as constructed.
        for (int i = 0; i < n; ++i) {
            Value& v = row[static_cast<size_t>(i)];
            switch (sqlite3_column_type(st, i)) {
                case SQLITE_INTEGER:
                    v.kind = Value::Int;
                    v.i = sqlite3_column_int64(st, i);
                    break;
                case SQLITE_FLOAT:
                    v.kind = Value::Real;
                    v.d = sqlite3_column_double(st, i);
                    break;
                case SQLITE_TEXT:
                    v.kind = Value::Text;
                    v.s = ColumnText(st, i);
                    break;
                case SQLITE_BLOB:
                    v.kind = Value::Blob;
                    v.s.assign(static_cast<const char*>(sqlite3_column_blob(st, i)),
                               static_cast<size_t>(sqlite3_column_bytes(st, i)));
                    break;
                default:
                    break;
            }
        }
        out->rows.push_back(std::move(row));
    }
    // An error can also appear in mid-run, for example when a date in a later row does not
    // convert. The rows read so far are dropped so that the caller does not get a partial result
    // along with an error.
    if (rc != SQLITE_DONE) {
        SqlError e = MapSqliteError(sqlite3_errmsg(db_));
        sqlite3_finalize(st);
        out->rows.clear();
        return e;
    }
    // The translation's items are matched by position, which makes sense only if there is one per
    // result column. If the counts differ, neither their names nor their types are used.
    bool useHints = tr.items.size() == static_cast<size_t>(n);
    for (int i = 0; i < n; ++i) {
        ColumnDesc c;
        // SQLite knows a declared type only for a plain table column and returns null for an
        // expression. The order of trust is declared type, then the translator's hint, then a
        // guess from the values, which is why this loop comes after all rows are read.
        const char* decl = sqlite3_column_decltype(st, i);
        std::optional<ColumnDesc> parsed = decl ? ParseDeclType(decl) : std::nullopt;
        if (parsed)
            c = *parsed;
        else if (useHints && tr.items[static_cast<size_t>(i)].type)
            c = *tr.items[static_cast<size_t>(i)].type;
        else
            c = InferColumn(out->rows, static_cast<size_t>(i));
        if (useHints)
            c.name = tr.items[static_cast<size_t>(i)].name;
        else if (const char* nm = sqlite3_column_name(st, i))
            c.name = nm;
        out->columns.push_back(c);
    }
    sqlite3_finalize(st);
    return std::nullopt;
}

// Locks mu_ itself, so SetDb, DropDb and CheckBackup call it before they take the lock. The
// comparison uses the column's collation, and the returned name has the stored spelling, not the
// caller's.
std::optional<DbInfo> Catalog::FindDb(const std::string& name) {
    std::lock_guard lk(mu_);
    Stmt st(db_, "SELECT database_id, name, recovery_model, is_auto_close_on FROM \"sys$databases\" WHERE name = ?");
    st.Bind(1, name);
    if (!st.Step()) return std::nullopt;
    return DbInfo{sqlite3_column_int(st.st, 0), ColumnText(st.st, 1), sqlite3_column_int(st.st, 2),
                  sqlite3_column_int(st.st, 3) != 0};
}

// Recovery models are 1 for FULL, 2 for BULK_LOGGED and 3 for SIMPLE. The length limit counts
// bytes of the name. A new database starts without a log chain, so a full backup must come before
// its first log backup.
std::optional<SqlError> Catalog::AddDb(const std::string& name, int rm, bool autoClose) {
    if (name.empty() || name.size() > 128)
        return SqlError{1038, 15, 4, "An object or column name is missing or empty."};
    if (rm < 1 || rm > 3) return SqlError{50000, 16, 1, "recovery model must be 1, 2 or 3"};
    std::lock_guard lk(mu_);
    Stmt exists(db_, "SELECT 1 FROM \"sys$databases\" WHERE name = ?");
    exists.Bind(1, name);
    if (exists.Step())
        return SqlError{1801, 16, 3, "Database '" + name + "' already exists. Choose a different database name."};
    Stmt next(db_, "SELECT max(database_id) FROM \"sys$databases\"");
    // Takes the highest id plus one but never less than 5, which keeps 1 to 4 for the system
    // databases. Gaps are not filled, though the top id is reused after a drop: with 5 and 6
    // present, dropping 6 makes the next one 6 again.
    int id = next.Step() ? std::max(4, sqlite3_column_int(next.st, 0)) + 1 : 5;
    Stmt ins(db_,
             "INSERT INTO \"sys$databases\"(database_id, name, create_date, recovery_model, recovery_model_desc, "
             "is_auto_close_on) VALUES(?,?,?,?,?,?)");
    ins.Bind(1, id)
        .Bind(2, name)
        .Bind(3, NowLocked())
        .Bind(4, rm)
        .Bind(5, std::string(RecoveryDesc(rm)))
        .Bind(6, autoClose ? 1 : 0);
    if (!ins.Run()) return SqlError{50000, 16, 1, sqlite3_errmsg(db_)};
    // REPLACE makes sure that a reused id starts from fresh log state.
    Stmt st(db_, "INSERT OR REPLACE INTO emu_dbstate VALUES(?,?,0,0)");
    st.Bind(1, id).Bind(2, kFirstLsn).Run();
    return std::nullopt;
}

// An argument without a value leaves that property as it is. The lookup comes first because FindDb
// takes mu_ itself.
std::optional<SqlError> Catalog::SetDb(const std::string& name, std::optional<int> rm, std::optional<bool> autoClose) {
    auto info = FindDb(name);
    if (!info)
        return SqlError{911, 16, 1,
                        "Database '" + name + "' does not exist. Make sure that the name is entered correctly."};
    std::lock_guard lk(mu_);
    if (rm) {
        if (*rm < 1 || *rm > 3) return SqlError{50000, 16, 1, "recovery model must be 1, 2 or 3"};
        Stmt st(db_, "UPDATE \"sys$databases\" SET recovery_model = ?, recovery_model_desc = ? WHERE database_id = ?");
        // The number and its description are updated in one statement so that they cannot
        // disagree.
        st.Bind(1, *rm).Bind(2, std::string(RecoveryDesc(*rm))).Bind(3, info->id).Run();
        if (*rm == 3) {
            // The simple recovery model truncates the log: the log chain is broken until the next full backup.
            Stmt br(db_, "UPDATE emu_dbstate SET chain_lsn = 0 WHERE database_id = ?");
            br.Bind(1, info->id).Run();
        }
    }
    if (autoClose) {
        Stmt st(db_, "UPDATE \"sys$databases\" SET is_auto_close_on = ? WHERE database_id = ?");
        st.Bind(1, *autoClose ? 1 : 0).Bind(2, info->id).Run();
    }
    return std::nullopt;
}

std::optional<SqlError> Catalog::DropDb(const std::string& name) {
    auto info = FindDb(name);
    if (!info)
        return SqlError{
            3701, 11, 1,
            "Cannot drop the database '" + name + "', because it does not exist or you do not have permission."};
    // Tested on the id and not on the name, so the spelling the caller used makes no difference.
    if (info->id <= 4)
        return SqlError{3708, 16, 1, "Cannot drop the database '" + info->name + "' because it is a system database."};
    std::lock_guard lk(mu_);
    // Only the database row and its log state go. The backup history in backupset and the media
    // tables stays, as it does in SQL Server.
    Stmt st(db_, "DELETE FROM \"sys$databases\" WHERE database_id = ?");
    st.Bind(1, info->id).Run();
    Stmt st2(db_, "DELETE FROM emu_dbstate WHERE database_id = ?");
    st2.Bind(1, info->id).Run();
    return std::nullopt;
}

// An empty result means the backup may go ahead. Otherwise the list holds the specific error
// followed by 3013, the pair a SQL Server client expects. Info is filled as soon as the database
// is found, even if a later check refuses. Must be called without mu_ held.
std::vector<SqlError> Catalog::CheckBackup(const std::string& db, bool log, DbInfo* info) {
    std::string stmt = log ? "BACKUP LOG" : "BACKUP DATABASE";
    SqlError term{3013, 16, 1, stmt + " is terminating abnormally."};
    auto found = FindDb(db);
    if (!found)
        return {SqlError{911, 16, 11,
                         "Database '" + db + "' does not exist. Make sure that the name is entered correctly."},
                term};
    *info = *found;
    if (TsqlCompare(found->name, "tempdb") == 0)
        return {SqlError{3147, 16, 3, "Backup and restore operations are not allowed on database tempdb."}, term};
    // A database backup works under any recovery model and needs no earlier backup; the checks
    // below concern the log only.
    if (!log) return {};
    if (found->recoveryModel == 3)
        return {SqlError{4208, 16, 1,
                         "The statement BACKUP LOG is not allowed while the recovery model is SIMPLE. Use BACKUP "
                         "DATABASE or change the recovery model using ALTER DATABASE."},
                term};
    std::lock_guard lk(mu_);
    Stmt st(db_, "SELECT chain_lsn FROM emu_dbstate WHERE database_id = ?");
    st.Bind(1, found->id);
    // A zero chain_lsn means that no full backup has started a chain, or that a switch to SIMPLE
    // has reset it.
    if (!st.Step() || sqlite3_column_int64(st.st, 0) == 0)
        return {SqlError{4214, 16, 1, "BACKUP LOG cannot be performed because there is no current database backup."},
                term};
    return {};
}

// Writes one media set, one family row per path and one backup set, and advances the database's
// log position. The check runs before the lock because it takes mu_ itself. On success the list is
// empty and setId holds the new id.
std::vector<SqlError> Catalog::RecordBackup(const BackupRecord& rec, int64_t* setId) {
    DbInfo info;
    if (auto errs = CheckBackup(rec.database, rec.log, &info); !errs.empty()) return errs;
    std::lock_guard lk(mu_);
    // Takes the write lock at the start, so that reading the LSNs, choosing the next ids and
    // inserting the rows form one unit that another connection cannot interleave with.
    Exec("BEGIN IMMEDIATE", nullptr);
    Stmt cur(db_, "SELECT cur_lsn, chain_lsn, base_ckpt_lsn FROM emu_dbstate WHERE database_id = ?");
    cur.Bind(1, info.id);
    int64_t curLsn = kFirstLsn, chain = 0, base = 0;
    if (cur.Step()) {
        curLsn = sqlite3_column_int64(cur.st, 0);
        chain = sqlite3_column_int64(cur.st, 1);
        base = sqlite3_column_int64(cur.st, 2);
    }
    // Counts 8 KB pages, with at least one even for an empty backup.
    int64_t pages = std::max<int64_t>(1, rec.size / 8192);
    int64_t ckpt = curLsn + kLsnBlock;
    // The range grows by one block plus one for every 64 pages. For 1 MB that is 128 pages and 3
    // blocks: from the initial LSN, ckpt is 37000000010100001 and last is 37000000010400001.
    int64_t last = ckpt + (1 + pages / 64) * kLsnBlock;
    // A log backup starts where the chain stands, a full backup at its own checkpoint. As a
    // regular log backup then sets the chain to its last LSN, the next one has a first_lsn equal
    // to the previous last_lsn, with no gap.
    int64_t first = rec.log ? chain : ckpt;
    // Saved before base changes below, so a full backup records the checkpoint of the full backup
    // before it, and 0 if there was none.
    int64_t dbBackupLsn = base;
    // A copy-only backup must not disturb the regular sequence, so chain and base stay as they
    // were; only the current LSN moves on.
    if (!rec.copyOnly) {
        if (rec.log)
            chain = last;
        else {
            base = ckpt;
            // A full backup starts a chain only if none exists. One already running is left alone,
            // so log backups continue across full backups. Under SIMPLE the chain stays 0, and
            // CheckBackup refuses log backups there anyway.
            if (chain == 0 && info.recoveryModel != 3) chain = first;
        }
    }
    Stmt upd(db_, "UPDATE emu_dbstate SET cur_lsn = ?, chain_lsn = ?, base_ckpt_lsn = ? WHERE database_id = ?");
    upd.Bind(1, last).Bind(2, chain).Bind(3, base).Bind(4, info.id).Run();

    Stmt ms(db_, "SELECT coalesce(max(media_set_id), 0) + 1 FROM backupmediaset");
    // The coalesce makes the first id 1 when the table is still empty, as max gives NULL there.
    int64_t mediaSet = ms.Step() ? sqlite3_column_int64(ms.st, 0) : 1;
    Stmt bs(db_, "SELECT coalesce(max(backup_set_id), 0) + 1 FROM backupset");
    *setId = bs.Step() ? sqlite3_column_int64(bs.st, 0) : 1;

    Stmt insMs(db_, "INSERT INTO backupmediaset VALUES(?,?,?,?)");
    insMs.Bind(1, mediaSet)
        .Bind(2, static_cast<int64_t>(rec.paths.size()))
        .Bind(3, rec.compressed ? 1 : 0)
        .Bind(4, std::string(rec.deviceType == 7 ? "Other backup software" : "Microsoft SQL Server"))
        .Run();
    // More than one path means a striped backup: two paths give family numbers 1 and 2 under the
    // same media set, matching the count stored above.
    for (size_t k = 0; k < rec.paths.size(); ++k) {
        Stmt f(db_,
               "INSERT INTO backupmediafamily(media_set_id, family_sequence_number, logical_device_name, "
               "physical_device_name, device_type, physical_block_size, mirror) VALUES(?,?,NULL,?,?,512,0)");
        f.Bind(1, mediaSet).Bind(2, static_cast<int64_t>(k + 1)).Bind(3, rec.paths[k]).Bind(4, rec.deviceType).Run();
    }
    Stmt created(db_, "SELECT create_date FROM \"sys$databases\" WHERE database_id = ?");
    created.Bind(1, info.id);
    // Copied into the history so that it is still there after the database is dropped, and so that
    // two databases that had the same name at different times can be told apart.
    std::string createDate = created.Step() ? ColumnText(created.st, 0) : rec.start;
    std::string finish = rec.finish.empty() ? NowLocked() : rec.finish;
    Stmt ins(db_,
             "INSERT INTO backupset(backup_set_id, media_set_id, position, name, user_name, software_major_version, "
             "database_creation_date, backup_start_date, backup_finish_date, type, first_lsn, last_lsn, "
             "checkpoint_lsn, database_backup_lsn, backup_size, compressed_backup_size, database_name, "
             "server_name, machine_name, recovery_model, is_copy_only, has_backup_checksums, is_damaged) "
             "VALUES(?,?,1,NULL,'emu',16,?,?,?,?,?,?,?,?,?,?,?,'EMU','EMU',?,?,0,0)");
    // The numbers count only the question marks, not the columns: position, name, user and version
    // are literals, so parameter 3 is the database creation date.
    ins.Bind(1, *setId)
        .Bind(2, mediaSet)
        .Bind(3, createDate)
        .Bind(4, rec.start)
        .Bind(5, finish)
        .Bind(6, std::string(rec.log ? "L" : "D"))
        .Bind(7, first)
        .Bind(8, last)
        .Bind(9, ckpt)
        .Bind(10, dbBackupLsn)
        .Bind(11, rec.size)
        .Bind(12, rec.size)
        .Bind(13, info.name)
        .Bind(14, std::string(RecoveryDesc(info.recoveryModel)))
        .Bind(15, rec.copyOnly ? 1 : 0);
    // Replaces the finish date bound above, which SQLite allows until the statement is first
    // stepped. An unfinished backup thus has a row with a NULL finish date.
    if (rec.unfinished) ins.BindNull(5);
    if (!ins.Run()) {
        // The message has to be copied before the rollback, which would overwrite it. The rollback
        // also undoes the LSN update and the media rows, so a failed insert uses up no log range.
        std::string msg = sqlite3_errmsg(db_);
        Exec("ROLLBACK", nullptr);
        return {SqlError{3041, 16, 1,
                         "BACKUP failed to complete the command " +
                             std::string(rec.log ? "BACKUP LOG" : "BACKUP DATABASE") + ": " + msg}};
    }
    Exec("COMMIT", nullptr);
    return {};
}

// Empties one column of a recorded backup. Device columns live in backupmediafamily and are
// reached through the media set; the rest are in backupset itself.
std::optional<SqlError> Catalog::SetBackupSetNull(int64_t setId, const std::string& column) {
    // The set's identity and its link to the media set stay: without them the set is no set.
    static const char* const kSetColumns[] = {"position",
                                              "name",
                                              "user_name",
                                              "software_major_version",
                                              "database_creation_date",
                                              "backup_start_date",
                                              "backup_finish_date",
                                              "type",
                                              "first_lsn",
                                              "last_lsn",
                                              "checkpoint_lsn",
                                              "database_backup_lsn",
                                              "backup_size",
                                              "compressed_backup_size",
                                              "database_name",
                                              "server_name",
                                              "machine_name",
                                              "recovery_model",
                                              "is_copy_only",
                                              "has_backup_checksums",
                                              "is_damaged"};
    std::string col;
    // Lower-cased for comparison with the list, while the error below repeats the spelling that
    // was passed in.
    for (char ch : column) col.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
    const bool ofFamily = col == "physical_device_name" || col == "logical_device_name" || col == "device_type";
    bool known = ofFamily;
    for (const char* c : kSetColumns) known = known || col == c;
    // Column names cannot be bound as parameters, so the name is put into the SQL text further
    // down. This check limits it to the names listed here, and must stay ahead of both UPDATE
    // statements.
    if (!known) return SqlError{207, 16, 1, "Invalid column name '" + column + "'."};
    std::lock_guard lk(mu_);
    Stmt find(db_, "SELECT media_set_id FROM backupset WHERE backup_set_id = ?");
    find.Bind(1, setId);
    if (!find.Step()) return SqlError{50000, 16, 1, "Backup set " + std::to_string(setId) + " does not exist."};
    const int64_t mediaSet = sqlite3_column_int64(find.st, 0);
    bool ok;
    if (ofFamily) {
        // Affects all families of the media set, so a striped backup loses the value for every
        // stripe. RecordBackup creates a new media set for each backup set, so other backups are
        // not touched.
        Stmt st(db_, "UPDATE backupmediafamily SET " + col + " = NULL WHERE media_set_id = ?");
        ok = st.Bind(1, mediaSet).Run();
    } else {
        Stmt st(db_, "UPDATE backupset SET " + col + " = NULL WHERE backup_set_id = ?");
        ok = st.Bind(1, setId).Run();
    }
    if (!ok) return SqlError{50000, 16, 1, std::string("cannot empty the column: ") + sqlite3_errmsg(db_)};
    return std::nullopt;
}

// Makes a running statement visible in the request and text tables. The returned key identifies it
// in the later calls, and EndRequest must be given the same key to remove both rows.
int64_t Catalog::BeginRequest(int session, const std::string& command, const std::string& text, int dbId) {
    std::lock_guard lk(mu_);
    int64_t key = nextRequest_++;
    // The length is given explicitly because the literal contains zero bytes, at which a plain
    // conversion would stop.
    std::string handle("\x02\x00\x00\x00", 4);
    // Appends the key with its low byte first: 258 becomes 02 01 followed by six zero bytes. Since
    // the counter moves on with each request, two requests of one session get different handles.
    for (int k = 0; k < 8; ++k) handle.push_back(static_cast<char>((key >> (8 * k)) & 0xFF));
    // Fills eight more bytes with the low 16 bits of the session id, repeated four times; session
    // 51 gives 33 00 four times over. The handle is 20 bytes long in total.
    for (int k = 0; k < 8; ++k) handle.push_back(static_cast<char>((session >> (8 * (k % 2))) & 0xFF));
    Stmt st(db_,
            "INSERT INTO \"sys$dm_exec_requests\"(session_id, request_id, start_time, status, command, sql_handle, "
            "database_id, percent_complete, emu_key) VALUES(?,0,?,'running',?,?,?,0,?)");
    st.Bind(1, session).Bind(2, NowLocked()).Bind(3, command).BindBlob(4, handle).Bind(5, dbId).Bind(6, key).Run();
    Stmt tx(db_, "INSERT INTO \"sys$dm_exec_sql_text\"(sql_handle, dbid, text) VALUES(?,?,?)");
    tx.BindBlob(1, handle).Bind(2, dbId).Bind(3, text).Run();
    return key;
}

// Reporting progress also changes the status from running to suspended. A key that has already
// ended matches no row, and nothing happens.
void Catalog::UpdateRequest(int64_t key, double percent) {
    std::lock_guard lk(mu_);
    Stmt st(db_, "UPDATE \"sys$dm_exec_requests\" SET percent_complete = ?, status = 'suspended' WHERE emu_key = ?");
    // Bound directly because Stmt::Bind would cut 12.5 down to 12.
    sqlite3_bind_double(st.st, 1, percent);
    st.Bind(2, key).Run();
}

void Catalog::SetRequestCommand(int64_t key, const std::string& command) {
    std::lock_guard lk(mu_);
    // The percentage goes back to 0, since progress belongs to the command that has just been
    // replaced. The start time, handle and status stay the same.
    Stmt st(db_, "UPDATE \"sys$dm_exec_requests\" SET command = ?, percent_complete = 0 WHERE emu_key = ?");
    st.Bind(1, command).Bind(2, key).Run();
}

void Catalog::EndRequest(int64_t key) {
    std::lock_guard lk(mu_);
    // The text row has to go first: its handle is looked up through the request row, and once that
    // is deleted the text could no longer be found.
    Stmt t(
        db_,
        "DELETE FROM \"sys$dm_exec_sql_text\" WHERE sql_handle = (SELECT sql_handle FROM \"sys$dm_exec_requests\" WHERE emu_key = ?)");
    t.Bind(1, key).Run();
    Stmt st(db_, "DELETE FROM \"sys$dm_exec_requests\" WHERE emu_key = ?");
    st.Bind(1, key).Run();
}

void Catalog::AddFailure(FailRule rule) {
    std::lock_guard lk(mu_);
    failures_.push_back(std::move(rule));
}

void Catalog::ClearFailures() {
    std::lock_guard lk(mu_);
    failures_.clear();
}

// Returns the error planned for this statement, or nothing if it should run normally. Rules are
// tried in the order they were added and only the first match is used up; an empty pattern matches
// any statement.
std::optional<SqlError> Catalog::TakeFailure(const std::string& statement) {
    std::lock_guard lk(mu_);
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
        if (!it->pattern.empty() && !TsqlLike(statement, it->pattern)) continue;
        // Copied before the erase below, which invalidates the iterator and destroys the rule.
        SqlError e = it->error;
        // A rule with remaining 3 fires three times and is removed on the third. One added with 0
        // still fires once, because the count is tested only after the match.
        if (--it->remaining <= 0) failures_.erase(it);
        return e;
    }
    return std::nullopt;
}

}  // namespace emu
