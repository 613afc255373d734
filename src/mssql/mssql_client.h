#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "model/backup_file.h"
#include "model/db_info.h"
#include "mssql/odbc_conn.h"
#include "utils/error.h"

namespace orv {

// The agent's client of the SQL Server instance it backs up. Every operation takes a
// connection of its own from the pool (an idle one or a new one) and gives it back
// afterwards, so several threads use one client at once and a BACKUP that runs for hours
// holds up nobody else.
class MSSQLClient {
public:
    // odbcDriver names the ODBC driver to connect with; empty: the newest SQL Server driver
    // installed.
    MSSQLClient(std::string host, int port, std::string username, std::string password, std::string odbcDriver = "");

    std::string Host;
    int Port = 0;
    std::string Username;
    std::string Password;
    std::string OdbcDriver;

    // Opens the pool on msdb, checks the login with a ping and reads the server's clock.
    Error InitDB();
    // Runs one statement that returns no rows (a BACKUP), however long it takes.
    Error ExecSQL(const std::string& sql);
    // The server's clock: its wall-clock time counted as seconds since 1970 as if it were UTC.
    std::expected<int64_t, Error> QueryCurrentTime();
    std::expected<std::string, Error> QueryEdition();
    // Start of a backup set on the same scale as QueryCurrentTime; 0 for an unknown set.
    std::expected<int64_t, Error> QueryBackupStartTime(int64_t backupSetId);

    // Backup history rows of the listed databases since startDate with a set ID above
    // threshold, ascending set ID; one record per file of a set. A NULL in a column the agent
    // only records reads as the empty text; a row with a NULL key column (set ID, database name,
    // type, file, finish date) is passed over with a warning. highestSetId, when given, receives
    // the highest set ID of the rows read, those passed over included (unchanged when none).
    std::expected<std::vector<BackupFile>, Error> QueryBackupMeta(const std::string& dbNameListSqlStr,
                                                                  const std::string& startDate, int64_t threshold,
                                                                  bool fullOnly, int64_t* highestSetId = nullptr);
    std::expected<std::vector<DBInfo>, Error> QueryDBInfo(const std::string& dbNameListSqlStr);
    // Whether a full backup of the database is running on the server now.
    std::expected<bool, Error> CheckIsRunningBackup(const std::string& dbName);

    // Whether InitDB has given the client an open pool.
    bool HasHandle() const;

private:
    std::shared_ptr<odbc::Pool> handle() const;

    mutable std::mutex mu_;  // guards the pointer only; statements run outside it
    std::shared_ptr<odbc::Pool> dbConn;
};

// The connection-string flavor of the ODBC driver named (empty: the newest SQL Server driver the
// driver manager lists).
std::expected<odbc::ConnectionFlavor, Error> ChooseOdbcFlavor(const std::string& odbcDriver);

// Text forms of statement values and results.

// A single-quoted T-SQL string literal with every single quote doubled.
std::string QuoteSqlLiteral(std::string_view value);
// The same as a Unicode literal, N'...': the server keeps every character, whatever the code
// page of its default collation (a literal without N loses what that code page cannot hold).
std::string QuoteSqlUnicodeLiteral(std::string_view value);
// A date of the start parameter's form ("2025-02-13 15:34:51", "2025-02-13", a fraction after the
// seconds) in the ISO 8601 form with a T ("2025-02-13T15:34:51", at most milliseconds), which the
// server reads the same under every login language and date format. Other text (the empty text
// among them) is returned as it is.
std::string LanguageNeutralDateText(std::string_view date);
// The list of names for the catalogue queries: each a Unicode literal, joined by "," without spaces.
std::string BuildDBNameListSqlStr(const std::vector<std::string>& names);
// The name as the agent's BACKUP statements write it inside square brackets.
std::string QuoteSqlBracketName(std::string_view name);
// The LIKE pattern that finds the agent's full-backup statement of a database.
std::string BuildRunningBackupLikePattern(std::string_view dbName);

std::string BuildQueryBackupMetaSQL(const std::string& dbNameListSqlStr, const std::string& startDate,
                                    int64_t threshold, bool fullOnly);
std::string BuildQueryDBInfoSQL(const std::string& dbNameListSqlStr);
std::string BuildCheckIsRunningBackupSQL(const std::string& dbName);
std::string BuildQueryBackupStartTimeSQL(int64_t backupSetId);

// A datetime as seconds since 1970-01-01 00:00:00, the wall-clock value read as UTC.
int64_t DateTimeToSeconds(const odbc::DateTime& dt);
// A datetime as 2025-04-02T14:44:05.123Z: milliseconds without trailing zeros, no point when zero.
std::string DateTimeToText(const odbc::DateTime& dt);
// A whole numeric value as plain digits; an error for a value that is not a whole, unsigned number.
std::expected<std::string, Error> NumericToDigits(std::string_view raw);

}  // namespace orv
