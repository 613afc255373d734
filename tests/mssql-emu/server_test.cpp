// Runs the real mssql-emu binary and sends it the statements the backup agent sends, through the
// FreeTDS ODBC driver and through tsql.
#include <gtest/gtest.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "emu_client.h"
#include "servers.h"
#include "temp_dir.h"

namespace {

using emutest::OdbcConn;
using emutest::Result;
using testsupport::EmuServer;
using testsupport::TempDir;

// The servers in this file are started with this login. One test spells the name out in the
// refusal text it expects, so a new name has to be changed there as well.
const std::string kUser = "agent";
const std::string kPassword = "emu-Pass1";

// Fields left out of a database take defaults: o'brien comes back with recovery model 1 and
// auto-close 0. The names are chosen to be awkward, with a quote that needs doubling, an
// underscore that LIKE would read as a wildcard, and a capital letter. File size checks rely on
// the 65536 bytes.
const char* kSeed = R"JSON({"edition": "Enterprise Edition (64-bit)", "clock_offset_seconds": 0,
  "backup_bytes": 65536, "backup_seconds": 0,
  "databases": [{"name": "db1", "recovery_model": 1, "is_auto_close_on": 0},
                {"name": "simple_db", "recovery_model": 3},
                {"name": "auto_db", "recovery_model": 1, "is_auto_close_on": 1},
                {"name": "o'brien"},
                {"name": "db_1"},
                {"name": "Db2"}]})JSON";

// mssql-emu in `dir` (its state in `dir`/state) with this file's login, in the test process's time
// zone; throws when it does not come up.
std::unique_ptr<EmuServer> StartEmu(const std::filesystem::path& dir, const std::string& seedJson = "",
                                    std::vector<std::string> extraArgs = {}) {
    auto emu = std::make_unique<EmuServer>(
        dir,
        EmuServer::Options{
            .seedJson = seedJson, .tz = "", .login = kUser, .password = kPassword, .extraArgs = std::move(extraArgs)});
    // Throwing makes a failed start fail the test with the server's own error output, so callers
    // can use the returned pointer without a check.
    if (!emu->Start()) throw std::runtime_error("mssql-emu did not start: " + emu->err());
    return emu;
}

// The statement texts as the agent builds them.
std::string Literal(const std::string& s) {
    // A quote inside the text is doubled, so o'brien becomes 'o''brien'.
    std::string r = "'";
    for (char c : s) {
        if (c == '\'') r += '\'';
        r += c;
    }
    return r + "'";
}

// The names go in as they are, so the caller passes a list that is already quoted; the date is
// quoted here. The threshold is exclusive: passing the last id seen returns only newer sets. Tests
// address the columns by position: 0 is the set id, 3 the path, 4 and 5 start and finish, 6 and 7
// first and last LSN, 8 the checkpoint, 9 the base backup's LSN, 10 the size, 11 the recovery
// model. The join gives one row per file, so a striped set appears more than once.
std::string BackupMetaSql(const std::string& names, const std::string& startDate, long threshold, bool fullOnly) {
    return std::string("SELECT ") +
           " backup_set_id, database_name, type, physical_device_name, backup_start_date, backup_finish_date, "
           "first_lsn, last_lsn, checkpoint_lsn, database_backup_lsn, backup_size, recovery_model " +
           " FROM msdb.dbo.backupset b JOIN msdb.dbo.backupmediafamily m " + " ON b.media_set_id = m.media_set_id " +
           (fullOnly ? " where type in ('D')  " : " where type in ('D','L')  ") +
           " and backup_finish_date is not null " + " and database_name in  (" + names + ")" +
           " and backup_start_date >= " + Literal(startDate) + " and backup_set_id > " + std::to_string(threshold) +
           " ORDER BY backup_set_id ASC ";
}

// Expects quoted names, like the history query. There is no ORDER BY, so callers should not rely
// on the order of the rows.
std::string DbInfoSql(const std::string& names) {
    return std::string("SELECT ") + " name,recovery_model ,is_auto_close_on " + " FROM sys.databases " +
           " where name in  (" + names + ")";
}

// Escapes the name in three layers, from the inside out: "]" is doubled as in the BACKUP
// statement, then LIKE's special characters are each put into a class, and at last Literal doubles
// the quotes. For db_1 the pattern is "BACKUP DATABASE %[[]db[_]1%]%".
std::string RunningBackupSql(const std::string& db) {
    std::string inBrackets;
    for (char c : db) {
        inBrackets += c;
        if (c == ']') inBrackets += ']';
    }
    std::string pattern = "BACKUP DATABASE %[[]";
    for (char c : inBrackets) {
        // A "]" is not in this list because outside a class it already stands for itself.
        if (c == '[' || c == '%' || c == '_')
            pattern += std::string("[") + c + "]";
        else
            pattern += c;
    }
    pattern += "%]%";
    // The filter on the command keeps out requests whose text merely contains the pattern, such as
    // this query itself.
    return std::string("SELECT ") + " count(*)" + " FROM sys.dm_exec_requests r " +
           " CROSS APPLY  sys.dm_exec_sql_text(r.sql_handle) AS t " + " where r.command = 'BACKUP DATABASE'  " +
           "and t.text LIKE N" + Literal(pattern);
}

// Doubles closing brackets only; the caller adds the outer pair. The name new]db becomes new]]db.
std::string Bracketed(const std::string& db) {
    std::string r;
    for (char c : db) {
        r += c;
        if (c == ']') r += ']';
    }
    return r;
}

// Unlike Literal, this leaves out the surrounding quotes, because the statements below write them
// together with the N prefix.
std::string QuotedPath(const std::string& p) {
    std::string r;
    for (char c : p) {
        r += c;
        if (c == '\'') r += '\'';
    }
    return r;
}

std::string FullSql(const std::string& db, const std::string& path, bool compress = false) {
    return "BACKUP DATABASE [" + Bracketed(db) + "] TO DISK = N'" + QuotedPath(path) + "'  WITH FORMAT" +
           (compress ? ",COMPRESSION" : "");
}

// A log backup has no FORMAT option here, so the word WITH must come and go together with
// COMPRESSION.
std::string LogSql(const std::string& db, const std::string& path, bool compress = false) {
    return "BACKUP LOG [" + Bracketed(db) + "] TO DISK = N'" + QuotedPath(path) + "'" +
           (compress ? "  WITH COMPRESSION" : "");
}

// A position outside the result reads the same as NULL, so a missing row gives a failed comparison
// instead of an invalid access. The reference points into the given result or to the static text.
// With a temporary result, use it within the same expression or copy it.
const std::string& Cell(const Result& r, size_t row, size_t col) {
    static const std::string null = "<NULL>";
    if (row >= r.rows.size() || col >= r.rows[row].size() || !r.rows[row][col]) return null;
    return *r.rows[row][col];
}

// Seconds since 1970 of a "YYYY-MM-DD HH:MM:SS[.fff]" text read as local time.
time_t LocalSeconds(const std::string& text) {
    std::tm tm{};
    // Parsing stops after the seconds, so a fraction in the text is ignored.
    strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    // A negative value lets mktime find out whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// Each test gets its own directory, a freshly seeded server and one open connection, so set ids,
// settings and history do not carry over from one test to the next.
class EmuTest : public ::testing::Test {
protected:
    void SetUp() override {
        emu_ = StartEmu(dir_.path(), kSeed);
        Result r = db_.Connect(emu_->port(), kUser, kPassword);
        ASSERT_TRUE(r.ok) << r.messages;
    }

    Result Run(const std::string& sql, int timeoutSeconds = 0) { return db_.Run(sql, timeoutSeconds); }

    std::string File(const std::string& name) { return dir_.str() + "/" + name; }

    // The order of these members matters: they are destroyed in reverse, so the connection closes
    // first, then the server goes, and the directory that holds its state goes last.
    TempDir dir_{"mssql-emu-test"};
    std::unique_ptr<EmuServer> emu_;
    OdbcConn db_;
};

TEST_F(EmuTest, TsqlLogsInWithTheRightPasswordOnly) {
    std::string out;
    // The query asks for DB1 and the output must show db1, so the match ignores case while the
    // stored spelling is what comes back.
    int rc = emutest::RunTsql(emu_->port(), kUser, kPassword,
                              "SELECT name FROM sys.databases WHERE name = 'DB1'\ngo\nexit\n", &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("db1"), std::string::npos) << out;
    EXPECT_NE(out.find("(1 row affected)"), std::string::npos) << out;

    std::string refused;
    // The batch is sent along with the wrong password, so that the absence of a row count shows it
    // was not run.
    rc = emutest::RunTsql(emu_->port(), kUser, "not-the-password", "SELECT 1\ngo\nexit\n", &refused);
    EXPECT_NE(rc, 0);
    EXPECT_NE(refused.find("Login failed for user 'agent'."), std::string::npos) << refused;
    EXPECT_EQ(refused.find("row affected"), std::string::npos) << refused;
}

// The name, the password and the database are each wrong in turn. An unknown database has its own
// number, 4060, but still ends in the general refusal text.
TEST_F(EmuTest, OdbcLoginChecksLoginAndPassword) {
    struct Case {
        std::string user, password, database;
        int error;
    } cases[] = {
        {kUser, "wrong", "msdb", 18456},
        {"someone", kPassword, "msdb", 18456},
        {kUser, kPassword + "x", "msdb", 18456},
        {kUser, kPassword, "nosuchdb", 4060},
    };
    for (const auto& c : cases) {
        OdbcConn conn;
        Result r = conn.Connect(emu_->port(), c.user, c.password, c.database);
        EXPECT_FALSE(r.ok) << c.user << "/" << c.database;
        // The number is searched for and not compared with the whole list, so further diagnostics
        // beside it do no harm.
        EXPECT_NE(std::find(r.nativeErrors.begin(), r.nativeErrors.end(), c.error), r.nativeErrors.end()) << r.messages;
        EXPECT_NE(r.messages.find("Login failed for user '" + c.user + "'."), std::string::npos) << r.messages;
    }
    OdbcConn ok;
    EXPECT_TRUE(ok.Connect(emu_->port(), "AGENT", kPassword).ok) << "login names compare without case";
}

TEST_F(EmuTest, ClockAndEditionQueries) {
    Result r = Run("EMU SET CLOCK OFFSET 7200");
    ASSERT_TRUE(r.ok) << r.messages;
    r = Run("SELECT GETDATE() AS CurrentDateTime ");
    ASSERT_TRUE(r.ok) << r.messages;
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.columns[0].name, "CurrentDateTime");
    EXPECT_EQ(r.columns[0].sqlType, SQL_TYPE_TIMESTAMP);
    // Reading the server's text as local time works because the server runs in the test's time
    // zone. The 5 seconds allow for the time between the query and this line.
    time_t server = LocalSeconds(Cell(r, 0, 0));
    EXPECT_NEAR(static_cast<double>(server - time(nullptr)), 7200.0, 5.0) << Cell(r, 0, 0);

    ASSERT_TRUE(Run("EMU SET CLOCK '2025-04-02 14:44:05.500'").ok);
    r = Run("SELECT GETDATE() AS CurrentDateTime ");
    ASSERT_EQ(r.rows.size(), 1u);
    // Eighteen characters stop before the last digit of the seconds, which leaves the set clock
    // room to run on to 14:44:09.
    EXPECT_EQ(Cell(r, 0, 0).substr(0, 18), "2025-04-02 14:44:0") << Cell(r, 0, 0);
    // Comparing the texts gives the right order since the format has a fixed width and begins with
    // the year.
    EXPECT_GE(Cell(r, 0, 0), "2025-04-02 14:44:05.500");

    r = Run("SELECT SERVERPROPERTY('Edition') ");
    ASSERT_TRUE(r.ok) << r.messages;
    EXPECT_EQ(Cell(r, 0, 0), "Enterprise Edition (64-bit)");
    ASSERT_TRUE(Run("EMU SET EDITION 'Express Edition (64-bit)'").ok);
    EXPECT_EQ(Cell(Run("SELECT SERVERPROPERTY('Edition') "), 0, 0), "Express Edition (64-bit)");
}

TEST_F(EmuTest, DatabaseInfoMatchesNamesWithoutCase) {
    // One of the five names does not exist and should simply give no row, without an error.
    Result r = Run(DbInfoSql("'db1','SIMPLE_DB','auto_db','o''brien','missing'"));
    ASSERT_TRUE(r.ok) << r.messages;
    ASSERT_EQ(r.columns.size(), 3u);
    EXPECT_EQ(r.columns[0].name, "name");
    EXPECT_EQ(r.columns[0].sqlType, SQL_WVARCHAR);
    EXPECT_EQ(r.columns[0].size, 128u);
    EXPECT_EQ(r.columns[1].sqlType, SQL_TINYINT);
    EXPECT_EQ(r.columns[2].sqlType, SQL_BIT);
    std::map<std::string, std::pair<std::string, std::string>> got;
    // A map takes the place of a list because the query does not fix the order of the rows.
    for (size_t i = 0; i < r.rows.size(); ++i) got[Cell(r, i, 0)] = {Cell(r, i, 1), Cell(r, i, 2)};
    std::map<std::string, std::pair<std::string, std::string>> want = {
        {"db1", {"1", "0"}}, {"simple_db", {"3", "0"}}, {"auto_db", {"1", "1"}}, {"o'brien", {"1", "0"}}};
    EXPECT_EQ(got, want);

    ASSERT_TRUE(Run("EMU SET DATABASE db1 RECOVERY SIMPLE AUTO_CLOSE ON").ok);
    r = Run(DbInfoSql("'db1'"));
    // Recovery model 3 is SIMPLE; the seed gave this database model 1.
    EXPECT_EQ(Cell(r, 0, 1), "3");
    EXPECT_EQ(Cell(r, 0, 2), "1");
}

// Takes one full backup and two logs, then checks the files, the shape of the history columns, the
// LSN chain and the filters in turn. The later parts compare with the rows read at first, so a
// backup added in between would shift the ids and counts they expect.
TEST_F(EmuTest, BackupsWriteFilesAndFormALogChain) {
    Result full = Run(FullSql("db1", File("db1_2025_04_02_14_44_05_FULL.bak"), true));
    ASSERT_TRUE(full.ok) << full.messages;
    EXPECT_NE(full.messages.find("BACKUP DATABASE successfully processed"), std::string::npos) << full.messages;
    ASSERT_TRUE(Run(LogSql("db1", File("db1_2025_04_02_14_45_05_LOG.trn"))).ok);
    ASSERT_TRUE(Run(LogSql("db1", File("db1_2025_04_02_14_46_05_LOG.trn"), true)).ok);
    for (const char* f :
         {"db1_2025_04_02_14_44_05_FULL.bak", "db1_2025_04_02_14_45_05_LOG.trn", "db1_2025_04_02_14_46_05_LOG.trn"})
        EXPECT_EQ(std::filesystem::file_size(File(f)), 65536u) << f;

    // simple_db is asked for as well but has no backup, so the three rows all belong to db1: row 0
    // is the full backup, rows 1 and 2 the logs.
    Result r = Run(BackupMetaSql("'db1','simple_db'", "2000-01-01 00:00:00", 0, false));
    ASSERT_TRUE(r.ok) << r.messages;
    ASSERT_EQ(r.rows.size(), 3u);
    const char* names[] = {"backup_set_id",     "database_name",       "type",        "physical_device_name",
                           "backup_start_date", "backup_finish_date",  "first_lsn",   "last_lsn",
                           "checkpoint_lsn",    "database_backup_lsn", "backup_size", "recovery_model"};
    ASSERT_EQ(r.columns.size(), 12u);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(r.columns[i].name, names[i]);
    EXPECT_EQ(r.columns[0].sqlType, SQL_INTEGER);
    EXPECT_EQ(r.columns[1].sqlType, SQL_WVARCHAR);
    EXPECT_EQ(r.columns[2].sqlType, SQL_CHAR);
    EXPECT_EQ(r.columns[4].sqlType, SQL_TYPE_TIMESTAMP);
    for (size_t i = 6; i <= 9; ++i) {
        // The four LSN columns must report a precision of 25, while the size column below has 20.
        EXPECT_EQ(r.columns[i].sqlType, SQL_NUMERIC) << names[i];
        EXPECT_EQ(r.columns[i].size, 25u) << names[i];
    }
    EXPECT_EQ(r.columns[10].sqlType, SQL_NUMERIC);
    EXPECT_EQ(r.columns[10].size, 20u);

    EXPECT_EQ(Cell(r, 0, 2), "D");
    EXPECT_EQ(Cell(r, 1, 2), "L");
    EXPECT_EQ(Cell(r, 0, 3), File("db1_2025_04_02_14_44_05_FULL.bak"));
    EXPECT_EQ(Cell(r, 0, 10), "65536");
    EXPECT_EQ(Cell(r, 0, 11), "FULL");
    long id0 = std::stol(Cell(r, 0, 0));
    EXPECT_EQ(std::stol(Cell(r, 1, 0)), id0 + 1);
    EXPECT_EQ(std::stol(Cell(r, 2, 0)), id0 + 2);
    for (size_t i = 0; i < 3; ++i) {
        // Start and finish can be compared as text, as both have the same year-first format.
        EXPECT_LE(Cell(r, i, 4), Cell(r, i, 5));
        EXPECT_NEAR(static_cast<double>(LocalSeconds(Cell(r, i, 5)) - time(nullptr)), 0, 10);
    }
    // Reads an LSN as a 64-bit number. A NULL or a missing cell is no number, so the conversion
    // throws and the test fails.
    auto lsn = [&](size_t row, size_t col) { return std::stoull(Cell(r, row, col)); };
    // The full backup's LSNs, then a chain of logs that a restore would accept.
    EXPECT_EQ(Cell(r, 0, 9), "0");
    EXPECT_LT(lsn(0, 6), lsn(0, 7));
    // The first log starts no later than the end of the full backup and reaches past it, so no
    // changes are missing between the two.
    EXPECT_LE(lsn(1, 6), lsn(0, 7));
    EXPECT_GT(lsn(1, 7), lsn(0, 7));
    // From the second log on, a log starts exactly where the one before it ended.
    EXPECT_EQ(lsn(2, 6), lsn(1, 7));
    EXPECT_GT(lsn(2, 7), lsn(2, 6));
    // Both logs name the checkpoint of the full backup as their base.
    EXPECT_EQ(lsn(1, 9), lsn(0, 8));
    EXPECT_EQ(lsn(2, 9), lsn(0, 8));
    for (size_t i = 1; i < 3; ++i) EXPECT_TRUE(lsn(i, 6) <= lsn(i, 8) && lsn(i, 8) < lsn(i, 7));

    // Filters are really evaluated.
    EXPECT_EQ(Run(BackupMetaSql("'db1'", "2000-01-01 00:00:00", 0, true)).rows.size(), 1u);
    // The threshold id0 leaves out the full backup itself, so only the two logs remain. The empty
    // date is read as 1900 and excludes nothing.
    EXPECT_EQ(Run(BackupMetaSql("'DB1'", "", id0, false)).rows.size(), 2u);
    EXPECT_EQ(Run(BackupMetaSql("'db1'", "", id0 + 2, false)).rows.size(), 0u);
    EXPECT_EQ(Run(BackupMetaSql("'db1'", "2999-01-01 00:00:00", 0, false)).rows.size(), 0u);
    EXPECT_EQ(Run(BackupMetaSql("'simple_db'", "", 0, false)).rows.size(), 0u);
    Result bad = Run(BackupMetaSql("'db1'", "not a date", 0, false));
    EXPECT_FALSE(bad.ok);
    // Comparing the whole list also makes sure that no second error follows the failed conversion.
    EXPECT_EQ(bad.nativeErrors, std::vector<int>{241}) << bad.messages;

    Result start =
        Run("select backup_start_date FROM msdb.dbo.backupset where backup_set_id = " + std::to_string(id0 + 1));
    ASSERT_EQ(start.rows.size(), 1u);
    EXPECT_EQ(Cell(start, 0, 0), Cell(r, 1, 4));
    EXPECT_EQ(Run("select backup_start_date FROM msdb.dbo.backupset where backup_set_id = 999").rows.size(), 0u);

    // A new full backup moves the base of later logs; the log chain goes on unbroken.
    ASSERT_TRUE(Run(FullSql("db1", File("db1_b_FULL.bak"))).ok);
    ASSERT_TRUE(Run(LogSql("db1", File("db1_c_LOG.trn"))).ok);
    Result more = Run(BackupMetaSql("'db1'", "", id0 + 2, false));
    ASSERT_EQ(more.rows.size(), 2u);
    // The new full backup still names the previous full backup's checkpoint as its base.
    EXPECT_EQ(Cell(more, 0, 9), Cell(r, 0, 8));
    // The log after it continues from the end of the last log, not from the full backup in
    // between.
    EXPECT_EQ(Cell(more, 1, 6), Cell(r, 2, 7));
    // Only the log taken after the new full backup has the new checkpoint as its base.
    EXPECT_EQ(Cell(more, 1, 9), Cell(more, 0, 8));

    // A backup striped over two files: the bytes are shared out, one history row per file.
    ASSERT_TRUE(
        Run("BACKUP DATABASE [db_1] TO DISK = '" + File("s1.bak") + "', DISK = '" + File("s2.bak") + "' WITH INIT").ok);
    // The configured 65536 bytes are the size of the whole backup, so each of the two files gets
    // 32768.
    EXPECT_EQ(std::filesystem::file_size(File("s1.bak")) + std::filesystem::file_size(File("s2.bak")), 65536u);
    EXPECT_EQ(std::filesystem::file_size(File("s1.bak")), 32768u);
    Result striped = Run(BackupMetaSql("'db_1'", "", 0, true));
    ASSERT_EQ(striped.rows.size(), 2u);
    // Two rows with the same id are one backup set on two files, not two backups.
    EXPECT_EQ(Cell(striped, 0, 0), Cell(striped, 1, 0));
}

// When a backup fails, the specific error comes first and 3013 follows it. The syntax error stands
// alone, because that statement did not get as far as running. The lists are compared in order and
// in full.
TEST_F(EmuTest, BackupFailuresLikeTheServer) {
    struct Case {
        std::string sql;
        std::vector<int> errors;
        std::string message;
    } cases[] = {
        {FullSql("nodb", File("nodb_FULL.bak")),
         {911, 3013},
         "Database 'nodb' does not exist. Make sure that the name is entered correctly."},
        {LogSql("simple_db", File("simple_db_LOG.trn")),
         {4208, 3013},
         "The statement BACKUP LOG is not allowed while the recovery model is SIMPLE."},
        {LogSql("Db2", File("Db2_LOG.trn")),
         {4214, 3013},
         "BACKUP LOG cannot be performed because there is no current database backup."},
        {FullSql("db1", File("missing/db1_FULL.bak")),
         {3201, 3013},
         "Cannot open backup device '" + File("missing/db1_FULL.bak") + "'. Operating system error 3"},
        {"BACKUP DATABASE [db1] TO TAPE = 'x'", {102}, "Incorrect syntax near 'TAPE'."},
    };
    for (const auto& c : cases) {
        // All cases use the same connection, so each one also shows that the failure before it
        // left the connection usable.
        Result r = Run(c.sql);
        EXPECT_FALSE(r.ok) << c.sql;
        EXPECT_EQ(r.nativeErrors, c.errors) << c.sql << "\n" << r.messages;
        EXPECT_NE(r.messages.find(c.message), std::string::npos) << r.messages;
    }
    // The refusal must come before a file is created.
    EXPECT_FALSE(std::filesystem::exists(File("nodb_FULL.bak")));
    EXPECT_FALSE(std::filesystem::exists(File("Db2_LOG.trn")));
    // Failed backups leave no trace in the history either.
    EXPECT_EQ(Run(BackupMetaSql("'db1','Db2','simple_db'", "", 0, false)).rows.size(), 0u);

    // The simple recovery model breaks the log chain until the next full backup.
    ASSERT_TRUE(Run(FullSql("db1", File("db1_FULL.bak"))).ok);
    ASSERT_TRUE(Run(LogSql("db1", File("db1_1_LOG.trn"))).ok);
    // Going to SIMPLE and straight back to FULL is enough to break the chain: the next log gets
    // 4214 as if no full backup existed.
    ASSERT_TRUE(Run("EMU SET DATABASE db1 RECOVERY SIMPLE").ok);
    ASSERT_TRUE(Run("EMU SET DATABASE db1 RECOVERY FULL").ok);
    EXPECT_EQ(Run(LogSql("db1", File("db1_2_LOG.trn"))).nativeErrors, (std::vector<int>{4214, 3013}));
    ASSERT_TRUE(Run(FullSql("db1", File("db1_again_FULL.bak"))).ok);
    EXPECT_TRUE(Run(LogSql("db1", File("db1_3_LOG.trn"))).ok);
}

TEST_F(EmuTest, RunningFullBackupIsVisibleFromAnotherConnection) {
    // Two seconds give the polling below, every 50 ms, plenty of chances to see the backup while
    // it runs.
    ASSERT_TRUE(Run("EMU SET BACKUP BYTES 262144 SECONDS 2").ok);
    std::atomic<bool> done{false};
    Result backup;
    // The backup needs a connection of its own, as it occupies it until it finishes while the
    // fixture's connection asks about it. The result is read only after join, so the two threads
    // do not touch it at the same time.
    std::thread t([&] {
        OdbcConn c;
        if (c.Connect(emu_->port(), kUser, kPassword).ok) backup = c.Run(FullSql("db_1", File("db_1_FULL.bak")));
        done = true;
    });
    bool seen = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The loop ends as soon as the backup is over, and after 10 seconds in any case. If the backup
    // was not seen by then, the check of the flag after the join fails.
    while (!done && std::chrono::steady_clock::now() < until) {
        Result r = Run(RunningBackupSql("db_1"));
        ASSERT_TRUE(r.ok) << r.messages;
        if (Cell(r, 0, 0) == "1") {
            seen = true;
            // Only that database's backup matches: the underscore and the brackets are literal.
            EXPECT_EQ(Cell(Run(RunningBackupSql("dbx1")), 0, 0), "0");
            EXPECT_EQ(Cell(Run(RunningBackupSql("db1")), 0, 0), "0");
            EXPECT_EQ(Cell(Run("SELECT count(*) FROM sys.dm_exec_requests WHERE command = 'BACKUP DATABASE' "
                               "AND percent_complete < 100"),
                           0, 0),
                      "1");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    t.join();
    EXPECT_TRUE(seen);
    EXPECT_TRUE(backup.ok) << backup.messages;
    // Once the backup has returned, its request must be gone from the view.
    EXPECT_EQ(Cell(Run(RunningBackupSql("db_1")), 0, 0), "0");

    // A running log backup is not a running full backup.
    ASSERT_TRUE(Run("EMU SET BACKUP BYTES 65536 SECONDS 2").ok);
    // The flag is still true from the first backup and has to be cleared before the next thread
    // starts, or the second loop would not run at all.
    done = false;
    std::thread tl([&] {
        OdbcConn c;
        if (c.Connect(emu_->port(), kUser, kPassword).ok) backup = c.Run(LogSql("db_1", File("db_1_LOG.trn")));
        done = true;
    });
    bool logSeen = false;
    until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done && std::chrono::steady_clock::now() < until) {
        if (Cell(Run("SELECT count(*) FROM sys.dm_exec_requests WHERE command = 'BACKUP LOG'"), 0, 0) == "1") {
            logSeen = true;
            // The log backup is known to be running at this point, so a count of 0 shows that the
            // query tells the two kinds apart.
            EXPECT_EQ(Cell(Run(RunningBackupSql("db_1")), 0, 0), "0");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    tl.join();
    EXPECT_TRUE(logSeen);
    EXPECT_TRUE(backup.ok) << backup.messages;
}

// The backup would take 30 seconds and the driver cancels it after 1. Finishing within 15 can
// therefore only mean that the server stopped early, with room for a slow machine.
TEST_F(EmuTest, CancelledBackupLeavesNoFileAndNoRecord) {
    ASSERT_TRUE(Run("EMU SET BACKUP BYTES 1048576 SECONDS 30").ok);
    auto started = std::chrono::steady_clock::now();
    Result r = Run(FullSql("db1", File("db1_FULL.bak")), 1);
    EXPECT_FALSE(r.ok);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15)) << "the backup ran on";
    // The part already written must be removed when the backup is cancelled.
    EXPECT_FALSE(std::filesystem::exists(File("db1_FULL.bak")));
    ASSERT_TRUE(Run("EMU SET BACKUP BYTES 4096 SECONDS 0").ok) << "the connection is usable after the cancel";
    EXPECT_EQ(Run(BackupMetaSql("'db1'", "", 0, false)).rows.size(), 0u);
    // The request must not linger in the view after the cancel.
    EXPECT_EQ(Cell(Run("SELECT count(*) FROM sys.dm_exec_requests WHERE command LIKE 'BACKUP%'"), 0, 0), "0");
    // No full backup was recorded, so the log chain has not started.
    EXPECT_EQ(Run(LogSql("db1", File("db1_LOG.trn"))).nativeErrors, (std::vector<int>{4214, 3013}));
}

TEST_F(EmuTest, RestartKeepsDatabasesBackupsAndSettings) {
    ASSERT_TRUE(Run(FullSql("o'brien", File("o'brien_FULL.bak"))).ok);
    ASSERT_TRUE(Run(LogSql("o'brien", File("o'brien_LOG.trn"))).ok);
    ASSERT_TRUE(Run("EMU ADD DATABASE [new]]db] RECOVERY BULK_LOGGED").ok);
    ASSERT_TRUE(Run("EMU SET EDITION 'Standard Edition (64-bit)'").ok);
    // Kept for comparison: after the restart the same query has to return exactly these rows.
    Result before = Run(BackupMetaSql("'o''brien'", "", 0, false));
    ASSERT_EQ(before.rows.size(), 2u);

    // The connection is closed and the old server is gone before a new one starts on the same
    // state directory.
    db_.Close();
    emu_.reset();
    // No seed is passed this time, so what the new server knows comes from the state the first one
    // left.
    emu_ = StartEmu(dir_.path());
    OdbcConn again;
    ASSERT_TRUE(again.Connect(emu_->port(), kUser, kPassword).ok);
    Result after = again.Run(BackupMetaSql("'o''brien'", "", 0, false));
    ASSERT_EQ(after.rows.size(), 2u);
    EXPECT_EQ(after.rows, before.rows);
    // Within a literal the name is written new]db; the doubled bracket belongs only to the
    // bracketed form used when it was added.
    Result info = again.Run(DbInfoSql("'new]db','db1'"));
    EXPECT_EQ(info.rows.size(), 2u);
    // Model 2 is BULK_LOGGED, as given when the database was added.
    EXPECT_EQ(Cell(again.Run(DbInfoSql("'new]db'")), 0, 1), "2");
    EXPECT_EQ(Cell(again.Run("SELECT SERVERPROPERTY('Edition') "), 0, 0), "Standard Edition (64-bit)");
    ASSERT_TRUE(again.Run(LogSql("o'brien", File("o'brien_2_LOG.trn"))).ok);
    // The id of the last set before the restart is the threshold, so only the new log can come
    // back.
    Result next = again.Run(BackupMetaSql("'o''brien'", "", std::stol(Cell(before, 1, 0)), false));
    ASSERT_EQ(next.rows.size(), 1u);
    // Set ids go on counting after a restart, and the next line checks the same for the LSN chain.
    EXPECT_EQ(std::stol(Cell(next, 0, 0)), std::stol(Cell(before, 1, 0)) + 1);
    EXPECT_EQ(Cell(next, 0, 6), Cell(before, 1, 7));
}

// Puts backups into the history without taking them, so the paths can name a drive this machine
// does not have.
TEST_F(EmuTest, AdminRecordsForeignAndStripedBackups) {
    Result rec =
        Run("EMU RECORD BACKUP DATABASE [Db2] TO DISK = 'X:\\other\\Db2_a.bak', DISK = 'X:\\other\\Db2_b.bak' "
            "START '2025-04-02 14:44:05.5' FINISH '2025-04-02 14:50:00' SIZE 4096");
    ASSERT_TRUE(rec.ok) << rec.messages;
    ASSERT_EQ(rec.rows.size(), 1u);
    // The admin statement returns the id of the set it recorded.
    std::string setId = Cell(rec, 0, 0);
    Result r = Run(BackupMetaSql("'Db2'", "2025-04-02 14:44:05", 0, true));
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(Cell(r, 0, 0), setId);
    EXPECT_EQ(Cell(r, 1, 0), setId);
    // The query sorts by set id only, which is equal for both files, so their order is open and
    // they are compared as a set.
    std::set<std::string> files = {Cell(r, 0, 3), Cell(r, 1, 3)};
    EXPECT_EQ(files, (std::set<std::string>{"X:\\other\\Db2_a.bak", "X:\\other\\Db2_b.bak"}));
    EXPECT_EQ(Cell(r, 0, 4), "2025-04-02 14:44:05.500");
    EXPECT_EQ(Cell(r, 0, 5), "2025-04-02 14:50:00.000");
    EXPECT_EQ(Cell(r, 0, 10), "4096");
    // The recorded start, 14:44:05.5, lies between this bound and the one used above, so moving
    // the bound by a second makes the set disappear.
    EXPECT_EQ(Run(BackupMetaSql("'Db2'", "2025-04-02 14:44:06", 0, true)).rows.size(), 0u);
    Result span =
        Run("SELECT DISTINCT DATEDIFF(second, backup_start_date, backup_finish_date) AS secs, "
            "DATEADD(day, 1, backup_start_date) AS next_day FROM msdb.dbo.backupset WHERE database_name = 'Db2'");
    ASSERT_TRUE(span.ok) << span.messages;
    ASSERT_EQ(span.rows.size(), 1u);
    // 355 and not 354.5 rounded: the second boundaries between 14:44:05.5 and 14:50:00 are
    // counted.
    EXPECT_EQ(Cell(span, 0, 0), "355");
    EXPECT_EQ(span.columns[1].sqlType, SQL_TYPE_TIMESTAMP);
    EXPECT_EQ(Cell(span, 0, 1), "2025-04-03 14:44:05.500");
    // The recorded full backup starts the log chain.
    EXPECT_TRUE(Run(LogSql("Db2", File("Db2_LOG.trn"))).ok);
    // A set without a finish date is not a finished backup.
    ASSERT_TRUE(Run("EMU RECORD BACKUP LOG [Db2] TO DISK = 'X:\\other\\Db2.trn' FINISH NULL").ok);
    // Two rows are the files of the recorded full backup and one is the log taken afterwards. The
    // set without a finish date is dropped by the query's filter.
    EXPECT_EQ(Run(BackupMetaSql("'Db2'", "", 0, false)).rows.size(), 3u);
    EXPECT_EQ(
        Cell(Run("SELECT count(*) FROM msdb.dbo.backupset WHERE database_name = 'db2' AND backup_finish_date IS NULL"),
             0, 0),
        "1");
    // Recording obeys the same recovery model rule as a real log backup, down to the pair of
    // errors.
    EXPECT_EQ(Run("EMU RECORD BACKUP LOG simple_db TO DISK = 'x.trn'").nativeErrors, (std::vector<int>{4208, 3013}));
}

TEST_F(EmuTest, RecordedDevicesKeepTheirKindAndNulDiscardsTheBackup) {
    // A log can only be recorded once a full backup has started the chain.
    ASSERT_TRUE(Run(FullSql("db1", File("db1_FULL.bak"))).ok);
    struct Case {
        std::string to;
        // The number expected in device_type. It follows from the keyword, unless the statement
        // names a DEVICE_TYPE of its own, as the last case does with 102 on a DISK.
        int deviceType;
    } cases[] = {
        {"DISK = 'D:\\other\\db1.trn'", 2},
        {"DISK = 'NUL'", 2},
        {"TAPE = '\\\\.\\Tape0'", 5},
        {"VIRTUAL_DEVICE = '{5B1C2D3E-0000-4000-8000-000000000001}'", 7},
        {"URL = 'https://store.example/b/db1.trn'", 9},
        {"DISK = 'D:\\x.trn' DEVICE_TYPE 102", 102},
    };
    for (const Case& c : cases) {
        Result rec = Run("EMU RECORD BACKUP LOG db1 TO " + c.to);
        ASSERT_TRUE(rec.ok) << c.to << ": " << rec.messages;
        // The device type is stored per media family, so it is reached from the returned set id
        // through media_set_id.
        Result r =
            Run("SELECT device_type FROM msdb.dbo.backupmediafamily m JOIN msdb.dbo.backupset b "
                "ON b.media_set_id = m.media_set_id WHERE backup_set_id = " +
                Cell(rec, 0, 0));
        EXPECT_EQ(Cell(r, 0, 0), std::to_string(c.deviceType)) << c.to;
    }
    // Devices of different kinds in one set are refused, like the server does.
    EXPECT_FALSE(Run("EMU RECORD BACKUP LOG db1 TO DISK = 'a.trn', URL = 'https://store.example/b.trn'").ok);
    // A real backup to the null device is recorded under that name and leaves no file behind.
    // (The emu runs in this test's working directory, where a file would land.)
    std::filesystem::remove("NUL");
    Result nul = Run("BACKUP LOG [db1] TO DISK = N'NUL'");
    ASSERT_TRUE(nul.ok) << nul.messages;
    EXPECT_FALSE(std::filesystem::exists("NUL"));
    // Sorting by media set in descending order puts the backup just taken first.
    Result last =
        Run("SELECT TOP 1 physical_device_name, device_type FROM msdb.dbo.backupmediafamily "
            "ORDER BY media_set_id DESC");
    EXPECT_EQ(Cell(last, 0, 0), "NUL");
    EXPECT_EQ(Cell(last, 0, 1), "2");
}

// An injected failure has a counter and a LIKE pattern. Only statements that match the pattern
// fail, and each of them uses up one count.
TEST_F(EmuTest, AdminFailNextFailsOnlyMatchingStatements) {
    ASSERT_TRUE(Run(FullSql("db1", File("db1_FULL.bak"))).ok);
    ASSERT_TRUE(Run("EMU FAIL NEXT 2 ERROR 3201 SEVERITY 16 MESSAGE 'Cannot open backup device ''x''.' "
                    "MATCHING 'BACKUP LOG %'")
                    .ok);
    // This statement does not match the pattern, so it must run and leave both counts for the logs
    // below.
    EXPECT_TRUE(Run("SELECT GETDATE() AS CurrentDateTime ").ok);
    for (int i = 0; i < 2; ++i) {
        Result r = Run(LogSql("db1", File("db1_LOG.trn")));
        EXPECT_FALSE(r.ok);
        // Only the injected number arrives: the error takes the place of the statement, without
        // the 3013 that follows a real backup failure.
        EXPECT_EQ(r.nativeErrors, std::vector<int>{3201});
        EXPECT_NE(r.messages.find("Cannot open backup device 'x'."), std::string::npos) << r.messages;
    }
    // The third log finds the count used up and runs normally.
    EXPECT_TRUE(Run(LogSql("db1", File("db1_LOG.trn"))).ok);
    ASSERT_TRUE(Run("EMU FAIL NEXT ERROR 1205 MESSAGE 'deadlocked'").ok);
    // Clearing must remove a failure that has not fired yet, or the SELECT after it would be the
    // one to fail.
    ASSERT_TRUE(Run("EMU FAIL CLEAR").ok);
    EXPECT_TRUE(Run("SELECT 1").ok);
    EXPECT_EQ(Run("EMU FROB").nativeErrors, std::vector<int>{102});
}

TEST_F(EmuTest, PreparedAndParameterisedStatementsRun) {
    // On a fresh server this backup gets set id 1 and the next one id 2; the expected values below
    // build on that.
    ASSERT_TRUE(Run(FullSql("db1", File("db1_FULL.bak"))).ok);
    ASSERT_TRUE(Run(FullSql("o'brien", File("o'brien_FULL.bak"))).ok);
    const std::string meta =
        "SELECT backup_set_id, database_name FROM msdb.dbo.backupset WHERE database_name = ? "
        "AND backup_set_id > ? ORDER BY backup_set_id";
    // Both ways of sending parameters must give the same rows. The quote in o'brien needs no
    // doubling here because a parameter is data and not part of the statement text.
    for (bool prepare : {true, false}) {
        std::vector<Result> rs = db_.RunWithParams(meta,
                                                   {{std::string("DB1"), int64_t{0}},
                                                    {std::string("o'brien"), int64_t{0}},
                                                    {std::string("o'brien"), int64_t{2}}},
                                                   prepare);
        ASSERT_EQ(rs.size(), 3u);
        for (const auto& r : rs) ASSERT_TRUE(r.ok) << r.messages;
        ASSERT_EQ(rs[0].rows.size(), 1u);
        EXPECT_EQ(Cell(rs[0], 0, 1), "db1");
        ASSERT_EQ(rs[1].rows.size(), 1u);
        EXPECT_EQ(Cell(rs[1], 0, 0), "2");
        // The threshold equals the id of the only o'brien set, so the exclusive comparison leaves
        // nothing.
        EXPECT_EQ(rs[2].rows.size(), 0u);
    }
    // A statement text without markers, prepared and executed twice.
    std::vector<Result> twice = db_.RunWithParams(LogSql("db1", File("db1_LOG.trn")), {{}, {}}, true);
    ASSERT_EQ(twice.size(), 2u);
    EXPECT_TRUE(twice[0].ok) << twice[0].messages;
    EXPECT_TRUE(twice[1].ok) << twice[1].messages;
    // One full backup and the two logs, although both logs went to the same path.
    EXPECT_EQ(Run(BackupMetaSql("'db1'", "", 0, false)).rows.size(), 3u);
    std::vector<Result> bad =
        db_.RunWithParams("SELECT nosuchcolumn FROM sys.databases WHERE name = ?", {{std::string("db1")}}, false);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_FALSE(bad[0].ok);
    // The unknown column must be reported with its usual number even though the statement came
    // with a parameter.
    EXPECT_EQ(bad[0].nativeErrors, std::vector<int>{207}) << bad[0].messages;
}

TEST_F(EmuTest, ManyStatementsAndRowsSpanManyPackets) {
    ASSERT_TRUE(Run(FullSql("db1", File("db1_FULL.bak"))).ok);
    std::string batch;
    // Each statement is over 90 characters long, so the batch comes to about 28,000 characters and
    // twice as many bytes in UTF-16, far more than a default TDS packet of 4096 bytes holds.
    for (int i = 0; i < 300; ++i)
        batch += "EMU RECORD BACKUP LOG db1 TO DISK = 'C:\\backup\\a_rather_long_directory_name\\db1_" +
                 std::to_string(i) + "_LOG.trn';\n";
    Result r = Run(batch);
    ASSERT_TRUE(r.ok) << r.messages;
    Result all = Run(BackupMetaSql("'db1'", "", 0, false));
    ASSERT_TRUE(all.ok) << all.messages;
    // The full backup and the 300 logs, which also makes the answer larger than one packet.
    ASSERT_EQ(all.rows.size(), 301u);
    for (size_t i = 1; i < all.rows.size(); ++i) {
        EXPECT_EQ(std::stol(Cell(all, i, 0)), std::stol(Cell(all, i - 1, 0)) + 1);
        // The first log starts where the full backup starts, so row 1 is compared with column 6 of
        // row 0. Later logs start at the last LSN of the row before, column 7.
        EXPECT_EQ(Cell(all, i, 6), Cell(all, i - 1, i == 1 ? 6 : 7)) << "log chain at row " << i;
    }
    // The files are numbered from 0, so row 300 holds number 299; this also shows that the last
    // statement of the batch was run.
    EXPECT_EQ(Cell(all, 300, 3), "C:\\backup\\a_rather_long_directory_name\\db1_299_LOG.trn");
}

TEST_F(EmuTest, QueriesAreEvaluatedWithServerSemantics) {
    // The pattern needs a d, a letter and a digit, so db_1 drops out at its underscore and the
    // names starting otherwise at the first character.
    Result r = Run("SELECT TOP 2 name FROM sys.databases WHERE name LIKE 'D[a-z][0-9]%' ORDER BY name DESC");
    ASSERT_TRUE(r.ok) << r.messages;
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(Cell(r, 0, 0), "Db2");  // ordered without regard to case
    // In plain byte order the lower-case db1 would sort above Db2 and come first here.
    EXPECT_EQ(Cell(r, 1, 0), "db1");
    // TOP takes its number with or without parentheses, and the view can also be reached through
    // the name of the master database.
    r = Run("SELECT TOP (1) name AS n, database_id FROM master.sys.databases WHERE name = N'DB_1'");
    ASSERT_TRUE(r.ok) << r.messages;
    ASSERT_EQ(r.rows.size(), 1u);
    EXPECT_EQ(r.columns[0].name, "n");
    EXPECT_EQ(Cell(r, 0, 0), "db_1");
    // Each statement must give exactly one error. An unknown column is 207 when written alone and
    // 4104 when qualified by an alias; an unsupported first word such as DELETE is taken for a
    // procedure name.
    struct Case {
        const char* sql;
        int error;
        const char* message;
    } errors[] = {
        {"SELECT * FROM msdb.dbo.nothing", 208, "Invalid object name 'msdb.dbo.nothing'."},
        {"SELECT nosuchcolumn FROM sys.databases", 207, "Invalid column name 'nosuchcolumn'."},
        {"SELECT d.nosuchcolumn FROM sys.databases d", 4104,
         "The multi-part identifier \"d.nosuchcolumn\" could not be bound."},
        {"SELECT name FROM databases", 208, "Invalid object name 'databases'."},
        {"SELECT name FROM sys.databases WHERE", 102, "Incorrect syntax near"},
        {"DELETE FROM msdb.dbo.backupset", 2812, "Could not find stored procedure 'DELETE'."},
    };
    r = Run(
        "WITH last_sets AS (SELECT database_name, max(backup_set_id) AS id FROM msdb.dbo.backupset GROUP BY database_name) "
        "SELECT count(*) FROM last_sets");
    ASSERT_TRUE(r.ok) << r.messages;
    // No backup has been taken in this test, so the named subquery is empty and the count over it
    // is 0.
    EXPECT_EQ(Cell(r, 0, 0), "0");
    // Words that only the catalogue's own dialect reserves are plain names here.
    r = Run("SELECT name AS nothing, recovery_model AS [key] FROM sys.databases WHERE name = 'db1'");
    ASSERT_TRUE(r.ok) << r.messages;
    EXPECT_EQ(r.columns[0].name, "nothing");
    EXPECT_EQ(r.columns[1].name, "key");
    for (const auto& c : errors) {
        Result e = Run(c.sql);
        EXPECT_FALSE(e.ok) << c.sql;
        EXPECT_EQ(e.nativeErrors, std::vector<int>{c.error}) << c.sql << "\n" << e.messages;
        EXPECT_NE(e.messages.find(c.message), std::string::npos) << e.messages;
    }
}

// A string date compared with a datetime column is read under the session's language, as
// the server reads it; tsql (a client of its own) sees the server's error number, state and text.
TEST(EmuLanguage, StringDatesFollowTheLoginLanguageUnlessInIsoForm) {
    TempDir dir{"mssql-emu-test"};
    // The british language brings the day-month-year order to each login.
    const auto emu = StartEmu(dir.path(), R"({"language": "british", "databases": [{"name": "db1"}]})");
    std::string out;
    // The admin statement reads its date as year, month, day in spite of the language: 14 could
    // not be a month, and the queries below find the set in February.
    ASSERT_EQ(
        emutest::RunTsql(emu->port(), kUser, kPassword,
                         "EMU RECORD BACKUP DATABASE db1 TO DISK = 'x' START '2025-02-14 10:00:00'\ngo\nexit\n", &out),
        0)
        << out;
    const std::string outOfRange = "Msg 242 (severity 16, state 3) from EMU";
    const std::string count = "SELECT count(*) FROM msdb.dbo.backupset WHERE backup_start_date >= ";
    struct Case {
        std::string batch;
        bool fails;
        // The counts are given with their line breaks, so a digit elsewhere in the output is not
        // mistaken for the answer.
        std::string want;  // a line of the output
    } cases[] = {
        // Login language british: year-day-month, so month 13 is out of range.
        {count + "'2025-02-13 15:34:51'", true,
         "The conversion of a varchar data type to a datetime data type resulted in an out-of-range value."},
        {count + "N'2025-02-13 15:34:51'", true,
         "The conversion of a nvarchar data type to a datetime data type resulted in an out-of-range value."},
        // 12 February read as 2 December: the set of 14 February is not found.
        {count + "'2025-02-12 00:00:00'", false, "\n0\n"},
        {count + "'2025-02-13T15:34:51'", false, "\n1\n"},
        {count + "'20250213'", false, "\n1\n"},
        {"SET LANGUAGE us_english; " + count + "'2025-02-13 15:34:51'", false, "\n1\n"},
        {"SET DATEFORMAT dmy; " + count + "'2025-02-13 15:34:51'", true, outOfRange},
    };
    for (const Case& c : cases) {
        std::string result;
        // Each batch runs in a tsql of its own, so a SET in one case is forgotten before the next,
        // which starts again with british.
        emutest::RunTsql(emu->port(), kUser, kPassword, c.batch + "\ngo\nexit\n", &result);
        EXPECT_NE(result.find(c.want), std::string::npos) << c.batch << "\n" << result;
        if (c.fails)
            EXPECT_NE(result.find(outOfRange), std::string::npos) << c.batch << "\n" << result;
        else
            EXPECT_EQ(result.find("Msg "), std::string::npos) << c.batch << "\n" << result;
    }
}

// Sets an environment variable for the life of the object (for tsql and the driver).
class ScopedEnv {
public:
    // The old value is copied first, because setenv may invalidate the pointer that getenv
    // returned. The change applies to the whole process and reaches tsql because RunTsql passes
    // the environment on.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        // A variable that was not set before is removed again and not left behind empty, since
        // programs can treat the two differently.
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Under a default collation of code page 1252, a literal without N loses what the code page
// cannot hold before it is compared or used; N'...' keeps it. Sent through tsql in UTF-8.
TEST(EmuCodePage, LiteralsWithoutNLoseCharactersOutsideTheCodePage) {
    TempDir dir{"mssql-emu-test"};
    const auto emu = StartEmu(
        dir.path(), R"({"code_page": 1252, "backup_seconds": 0, "databases": [{"name": "数据"}, {"name": "café"}]})");
    // The locale tells tsql that its input and output are UTF-8.
    ScopedEnv utf8("LC_ALL", "C.UTF-8");
    // The exit status is not used; the checks look at the output alone.
    auto tsql = [&](const std::string& sql) {
        std::string out;
        emutest::RunTsql(emu->port(), kUser, kPassword, sql + "\ngo\nexit\n", &out);
        return out;
    };
    const std::pair<std::string, int> queries[] = {
        {"SELECT name FROM sys.databases WHERE name = '数据'", 0},
        {"SELECT name FROM sys.databases WHERE name = N'数据'", 1},
        {"SELECT name FROM sys.databases WHERE name IN ('数据', 'café')", 1},
        {"SELECT name FROM sys.databases WHERE name IN (N'数据', N'café')", 2},
        {"SELECT name FROM sys.databases WHERE name LIKE '数%'", 0},
        {"SELECT name FROM sys.databases WHERE name LIKE N'数%'", 1},
    };
    for (const auto& [sql, rows] : queries) {
        const std::string out = tsql(sql);
        // The column header shows that the query ran, so that an empty answer is told apart from a
        // failed login or an error.
        EXPECT_NE(out.find("> name\n"), std::string::npos) << sql << "\n" << out;
        if (rows == 0)
            EXPECT_EQ(out.find(" affected)"), std::string::npos) << sql << "\n" << out;
        else
            EXPECT_NE(out.find(rows == 1 ? "(1 row affected)" : "(2 rows affected)"), std::string::npos) << sql << "\n"
                                                                                                         << out;
        EXPECT_EQ(out.find("Msg "), std::string::npos) << sql << "\n" << out;
    }
    // The path of a BACKUP: the file lands where the literal, as the server holds it, says.
    const std::string plain = dir.str() + "/数据_1.bak", unicode = dir.str() + "/数据_2.bak";
    // Three batches in one session: a backup whose path loses its characters, one whose path keeps
    // them, and a listing of the paths the server recorded.
    const std::string out = tsql("BACKUP DATABASE [数据] TO DISK = '" + plain + "' WITH FORMAT\ngo\n" +
                                 "BACKUP DATABASE [数据] TO DISK = N'" + unicode + "' WITH FORMAT\ngo\n" +
                                 "SELECT physical_device_name FROM msdb.dbo.backupmediafamily");
    EXPECT_EQ(out.find("severity 16"), std::string::npos) << out;
    // The name as typed must not exist. The file is found under the name with two question marks,
    // and the history below shows that same name.
    EXPECT_FALSE(std::filesystem::exists(plain));
    EXPECT_TRUE(std::filesystem::exists(dir.str() + "/??_1.bak"));
    EXPECT_TRUE(std::filesystem::exists(unicode));
    EXPECT_NE(out.find("\n" + dir.str() + "/??_1.bak"), std::string::npos) << out;
    EXPECT_NE(out.find("\n" + unicode), std::string::npos) << out;
}

// Every login is noted with the TDS version the client asked for.
TEST(EmuLogins, ShowLoginsNamesEachClientsTdsVersion) {
    TempDir dir{"mssql-emu-test"};
    // The login list of this server starts out empty, so the rows below are exactly the logins
    // made here, in order.
    const auto emu = StartEmu(dir.path());
    std::string out;
    {
        ScopedEnv tdsver("TDSVER", "7.2");  // read by tsql (and the driver) over every other setting
        // The block ends the variable's life after this one login, so that the next clients do not
        // ask for 7.2 as well.
        ASSERT_EQ(emutest::RunTsql(emu->port(), kUser, kPassword, "SELECT 1\ngo\nexit\n", &out), 0) << out;
    }
    std::string refused;
    emutest::RunTsql(emu->port(), kUser, "wrong", "SELECT 1\ngo\nexit\n", &refused);
    OdbcConn db;  // asks for 7.4 in its connection string
    ASSERT_TRUE(db.Connect(emu->port(), kUser, kPassword).ok);
    Result r = db.Run("EMU SHOW LOGINS");
    ASSERT_TRUE(r.ok) << r.messages;
    ASSERT_EQ(r.columns.size(), 4u);
    EXPECT_EQ(r.columns[1].name, "tds_version");
    // One row for each login, including the refused one and the connection that asks. Column 2 is
    // 1 for an accepted login and 0 for a refused one.
    ASSERT_EQ(r.rows.size(), 3u);
    EXPECT_EQ(Cell(r, 0, 1), "7.2");
    EXPECT_EQ(Cell(r, 0, 2), "1");
    EXPECT_EQ(Cell(r, 1, 2), "0");  // the refused login
    EXPECT_EQ(Cell(r, 2, 1), "7.4");
    EXPECT_EQ(Cell(r, 2, 2), "1");
}

// A freetds.conf of the test's own with the given encryption setting and optional CA file, in
// force for tsql while the object lives.
class TsqlEncryption {
public:
    // The setting is part of the file name, so configurations for different settings can lie in
    // the same directory. The file stays there when the object goes; the directory's owner removes
    // it.
    TsqlEncryption(const std::string& dir, const std::string& setting, const std::string& caFile = "")
        : path_(dir + "/freetds-" + setting + ".conf") {
        // The stream is a temporary, so the file is written out and closed at the end of this
        // statement, before the variable names it to tsql.
        std::ofstream(path_) << "[global]\n\ttds version = 7.4\n\tencryption = " << setting << "\n"
                             << (caFile.empty() ? "" : "\tca file = " + caFile + "\n");
        env_.emplace("FREETDSCONF", path_.c_str());
    }

private:
    std::string path_;
    // Optional because the variable may only be set after the path is built and the file is
    // written, which happens in the constructor's body.
    std::optional<ScopedEnv> env_;
};

// The encryption the server noted for the session that ran the statement, from tsql's output of
// EMU SHOW LOGINS (its own login is the last row); empty when tsql did not get that far.
std::string OwnEncryption(const std::string& tsqlOutput) {
    std::string last;
    std::istringstream in(tsqlOutput);
    for (std::string line; std::getline(in, line);) {
        auto tab = line.rfind('\t');
        // Looks for an accepted login with version 7.4 and takes what follows the last tab. A line
        // ending in "7.4", "1" and "session", separated by tabs, gives "session". Later matches
        // replace earlier ones, so rows of older logins to the same server do not count.
        if (tab != std::string::npos && line.find("\t7.4\t1\t") != std::string::npos) last = line.substr(tab + 1);
    }
    return last;
}

// Each encryption setting of tsql against each mode of the server: the connection is made where
// both sides allow it, encrypted as far as they agree.
TEST(EmuEncryption, TsqlConnectsInEveryModeItsSettingAllows) {
    TempDir dir{"mssql-emu-test"};
    struct Case {
        const char* server;
        const char* client;
        const char* seen;  // the server's note of the login's encryption; empty: no connection
    };
    // All nine pairs of the two settings. The two pairs where one side is off and the other
    // insists give no connection. In the middle, a server that offers and a client that merely
    // requests agree on encrypting the login only.
    const Case cases[] = {
        {"off", "off", "none"},     {"off", "request", "none"},         {"off", "require", ""},
        {"offered", "off", "none"}, {"offered", "request", "login"},    {"offered", "require", "session"},
        {"required", "off", ""},    {"required", "request", "session"}, {"required", "require", "session"},
    };
    for (const char* mode : {"off", "offered", "required"}) {
        // One server per mode serves its three client settings, with a state directory of its own
        // so that the modes do not share a login history.
        const auto emu =
            StartEmu(dir.path() / (std::string("state-") + mode), std::string(R"({"encryption": ")") + mode + "\"}");
        for (const auto& c : cases) {
            if (std::string(c.server) != mode) continue;
            TsqlEncryption conf(dir.str(), c.client);
            std::string out;
            const int rc = emutest::RunTsql(emu->port(), kUser, kPassword, "EMU SHOW LOGINS\ngo\nexit\n", &out);
            EXPECT_EQ(OwnEncryption(out), c.seen) << "server " << c.server << ", tsql " << c.client << ":\n" << out;
            // Without a connection there is no login row to look at, so tsql's exit status must
            // report the failure too.
            if (*c.seen == '\0') {
                EXPECT_NE(rc, 0) << "server " << c.server << ", tsql " << c.client;
            }
        }
    }
}

// The server presents the certificate it is given, which a client holding it as its CA accepts;
// the certificate it makes for itself is not accepted by that client.
TEST(EmuEncryption, GivenCertificateIsPresentedAndVerified) {
    TempDir dir{"mssql-emu-test"};
    const std::string cert = dir.str() + "/cert.pem", key = dir.str() + "/key.pem";
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    // Stays in force for both servers below, so the only thing that differs between them is the
    // certificate they present.
    TsqlEncryption conf(dir.str(), "require", cert);
    {
        const auto given =
            StartEmu(dir.path() / "given", "", {"--encryption", "required", "--cert", cert, "--key", key});
        std::string out;
        EXPECT_EQ(emutest::RunTsql(given->port(), kUser, kPassword, "EMU SHOW LOGINS\ngo\nexit\n", &out), 0) << out;
        EXPECT_EQ(OwnEncryption(out), "session") << out;
    }
    const auto selfMade = StartEmu(dir.path() / "self", "", {"--encryption", "required"});
    std::string out;
    // Encryption is available here as well, so it is the unknown certificate that must make tsql
    // give up.
    EXPECT_NE(emutest::RunTsql(selfMade->port(), kUser, kPassword, "EMU SHOW LOGINS\ngo\nexit\n", &out), 0) << out;
    EXPECT_EQ(OwnEncryption(out), "") << out;
}

// An edition without backup compression refuses a compressed backup as the server does, and
// takes the same backup without compression.
TEST(EmuEdition, CompressionIsRefusedWhereTheEditionHasNone) {
    TempDir dir{"mssql-emu-test"};
    // The edition name appears again in the error text expected below, while the separate setting
    // is what turns compression off.
    const auto emu =
        StartEmu(dir.path(),
                 R"J({"edition": "Standard Edition (64-bit)", "backup_compression": false, "backup_seconds": 0,
                       "databases": [{"name": "db1"}]})J");
    const std::string file = dir.str() + "/db1.bak";
    std::string refused;
    emutest::RunTsql(emu->port(), kUser, kPassword,
                     "BACKUP DATABASE db1 TO DISK = '" + file + "' WITH FORMAT, COMPRESSION\ngo\nexit\n", &refused);
    EXPECT_NE(refused.find("Msg 1844"), std::string::npos) << refused;
    EXPECT_NE(refused.find("BACKUP DATABASE WITH COMPRESSION is not supported on Standard Edition (64-bit)."),
              std::string::npos)
        << refused;
    // The general failure message follows the specific one, as with other failed backups.
    EXPECT_NE(refused.find("Msg 3013"), std::string::npos) << refused;
    EXPECT_FALSE(std::filesystem::exists(file));
    std::string taken;
    // Three batches in one session: a refused compressed log, a plain full backup to the same
    // path, and a count of the history. tsql still exits with 0 because an error in one batch does
    // not stop the following ones.
    ASSERT_EQ(emutest::RunTsql(emu->port(), kUser, kPassword,
                               "BACKUP LOG db1 TO DISK = '" + file +
                                   "' WITH COMPRESSION\ngo\n"
                                   "BACKUP DATABASE db1 TO DISK = '" +
                                   file +
                                   "' WITH FORMAT\ngo\n"
                                   "SELECT count(*) FROM msdb.dbo.backupset\ngo\nexit\n",
                               &taken),
              0)
        << taken;
    // There is no full backup yet when this log is tried, so compression is checked before the log
    // chain; otherwise the missing backup would be reported.
    EXPECT_NE(taken.find("BACKUP LOG WITH COMPRESSION is not supported"), std::string::npos) << taken;
    // 3014 is the server's number for a successfully processed backup, not for a failure, so it
    // belongs to the plain full backup.
    EXPECT_NE(taken.find("Msg 3014"), std::string::npos);
    // Of the backups tried in this test, only the uncompressed one is in the history.
    EXPECT_NE(taken.find("\n1\n"), std::string::npos) << taken;
}

}  // namespace
