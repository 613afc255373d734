// The server's catalogue: databases, backup history, running requests and the emulator's settings,
// kept in SQLite under the state directory and queried through translated T-SQL.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tds.h"
#include "tsql.h"

namespace emu {

struct Settings {
    std::string edition = "Enterprise Edition (64-bit)";
    int64_t clockOffsetMs = 0;  // added to the host clock
    int64_t backupBytes = 1048576;
    double backupSeconds = 1;
    std::string language = "us_english";  // login language: us_english (mdy) or british (dmy)
    int codePage = 65001;                 // code page of the default collation: 1252 loses what it cannot hold
    std::string encryption = "off";       // at login: "off", "offered" or "required"
    bool backupCompression = true;        // the edition can write compressed backups
    std::string maxTdsVersion = "7.4";    // the highest TDS version the login answer names
};

// The date format a language gives a session ("mdy" or "dmy"); nullopt for an unknown language.
std::optional<std::string> LanguageDateFormat(const std::string& language);

// One login attempt: the TDS version the client asked for and whether it was let in.
struct LoginNote {
    int session = 0;
    std::string tdsVersion;  // "7.4"
    bool accepted = false;
    std::string encryption = "none";  // "none", "login" (only the login packet) or "session"
};

struct DbInfo {
    int id = 0;
    std::string name;
    int recoveryModel = 1;  // 1 full, 2 bulk-logged, 3 simple
    bool autoClose = false;
};

struct BackupRecord {
    std::string database;
    bool log = false;
    std::vector<std::string> paths;
    std::string start;        // "YYYY-MM-DD HH:MM:SS.fff"
    std::string finish;       // empty: the current time
    bool unfinished = false;  // no finish date (a backup the history shows as not finished)
    int64_t size = 0;
    bool copyOnly = false;
    bool compressed = false;
    int deviceType = 2;  // 2 disk, 5 tape, 7 virtual device, 9 URL
};

struct FailRule {
    SqlError error;
    int remaining = 1;
    std::string pattern;  // T-SQL LIKE pattern on the statement text; empty matches any
};

class Catalog {
public:
    ~Catalog();
    bool Open(const std::string& dir, std::string* err);

    // Runs a translated SELECT.
    std::optional<SqlError> Select(const Translation& tr, ResultSet* out);

    std::string Now();  // the server's wall clock (local time plus the configured offset)
    Settings GetSettings();
    void SetSettings(const Settings& s);

    std::optional<DbInfo> FindDb(const std::string& name);
    std::optional<SqlError> AddDb(const std::string& name, int recoveryModel, bool autoClose);
    std::optional<SqlError> SetDb(const std::string& name, std::optional<int> recoveryModel,
                                  std::optional<bool> autoClose);
    std::optional<SqlError> DropDb(const std::string& name);

    // Errors the server gives before a backup starts (unknown database, simple recovery model, no base).
    std::vector<SqlError> CheckBackup(const std::string& db, bool log, DbInfo* info);
    // Records a finished backup set; returns its ID.
    std::vector<SqlError> RecordBackup(const BackupRecord& rec, int64_t* setId);
    // Empties one column of a recorded backup set (physical_device_name: of each of its files),
    // as a history written by other tools or older servers may hold it.
    std::optional<SqlError> SetBackupSetNull(int64_t setId, const std::string& column);

    int64_t BeginRequest(int session, const std::string& command, const std::string& text, int dbId);
    void UpdateRequest(int64_t requestKey, double percent);
    void SetRequestCommand(int64_t requestKey, const std::string& command);
    void EndRequest(int64_t requestKey);

    void NoteLogin(const LoginNote& note);
    std::vector<LoginNote> Logins();  // since the start of the process

    void AddFailure(FailRule rule);
    void ClearFailures();
    std::optional<SqlError> TakeFailure(const std::string& statement);

private:
    bool Exec(const char* sql, std::string* err);
    void SaveSettings();
    std::string NowLocked();

    std::mutex mu_;
    sqlite3* db_ = nullptr;
    Settings settings_;
    std::vector<FailRule> failures_;
    std::vector<LoginNote> logins_;
    int64_t nextRequest_ = 1;

    friend struct CatalogFunctions;
};

}  // namespace emu
