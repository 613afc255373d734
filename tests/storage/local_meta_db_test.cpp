/*
 * Runs LocalMetaDB against a real SQLite file in a temporary directory and checks returned values
 * and errors, the text of the log file, and the database contents as seen through a second
 * connection. The fixture opens a new database before a test body starts and lets go of it before
 * the directory is released. Tests build input with record(), pass it through the insert and
 * update calls, and compare reads with stored(), which applies the changes a record undergoes on
 * its way into the database. The lock tests hold the file from another thread to tell waiting from
 * timing out, and the last test shares one handle among several threads. An Error that converts to
 * true means failure, so ASSERT_FALSE around a call demands success.
 */
#include "storage/local_meta_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/files.h"
#include "temp_dir.h"
#include "utils/log_util.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A connection of its own to the database file, as another process would hold it.
class RawConn {
public:
    // With the default of 0 there is no waiting: a statement that meets a lock returns SQLITE_BUSY
    // at once. The open is checked with EXPECT because ASSERT returns from its function, which a
    // constructor does not allow.
    RawConn(const fs::path& path, int busyTimeoutMs = 0) {
        EXPECT_EQ(sqlite3_open(platform::PathToUtf8(path).c_str(), &db_), SQLITE_OK);
        sqlite3_busy_timeout(db_, busyTimeoutMs);
    }
    // sqlite3_close refuses while statements are still open, so it depends on Scalar finalizing
    // its own. A null handle is a harmless no-op.
    ~RawConn() { sqlite3_close(db_); }
    // A copy would hold the same handle and close it a second time.
    RawConn(const RawConn&) = delete;
    RawConn& operator=(const RawConn&) = delete;

    // Runs SQL; returns the result code.
    int Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
    // Returns the first column of the first row as text. A query that fails and one that finds no
    // row both give an empty string, while SQL NULL gives "<null>", so compare with a non-empty
    // value to prove that a row was read.
    std::string Scalar(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        std::string out;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
            const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            // The text belongs to the statement, so it has to be copied into out before the
            // finalize below frees it.
            out = p ? p : "<null>";
        }
        // Runs on every path: after a failed prepare st is still null, which sqlite3_finalize
        // accepts.
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3* db_ = nullptr;
};

// Builds a log backup whose fields follow from the ID, so tests can work out expected values. For
// example, record(5) gives D:\backup\db1_5_LOG.trn, a start time ending in :05Z, first LSN 1005
// and last LSN 2005.
BackupFile record(int64_t id, std::string db = "db1", std::string path = "") {
    BackupFile f;
    f.BackupSetId = id;
    f.DatabaseName = std::move(db);
    f.BackupType = "L";
    // Reads the name from f.DatabaseName because db has already been moved from.
    f.PhysicalDeviceName = path.empty() ? fmt::format("D:\\backup\\{}_{}_LOG.trn", f.DatabaseName, id) : path;
    f.IsUpload = "";
    // The remainder keeps the seconds within 00 to 59 for large IDs: 7 gives 07, and 1003 gives
    // 43.
    f.BackupStartDate = fmt::format("2025-04-02T14:44:{:02d}Z", id % 60);
    f.BackupFinishDate = "2025-04-02T14:45:00.5Z";
    f.FirstLsn = std::to_string(1000 + id);
    f.LastLsn = std::to_string(2000 + id);
    f.CheckpointLsn = "3000";
    f.DatabaseBackupLsn = "4000";
    f.BackupSize = "65536";
    f.RecoveryModel = "FULL";
    return f;
}

// What a record looks like once stored: bare file name, not uploaded.
BackupFile stored(BackupFile f, std::string isUpload = "N") {
    // Only backslashes count as separators: E:\otherjob\db1_6_LOG.trn becomes db1_6_LOG.trn, while
    // a name without one is left as it is.
    const size_t pos = f.PhysicalDeviceName.rfind('\\');
    if (pos != std::string::npos) f.PhysicalDeviceName.erase(0, pos + 1);
    f.IsUpload = std::move(isUpload);
    f.DeviceType.clear();  // kept apart from the 13 columns every read fills
    return f;
}

// Gives every test its own directory, database file and log file, so rows and log lines of one
// test cannot satisfy the checks of another.
class LocalMetaDBTest : public ::testing::Test {
protected:
    void SetUp() override {
        // baseDir() is virtual and is called here rather than in a constructor, where an override
        // in a derived fixture would not take effect yet.
        tmp_ = std::make_unique<testsupport::TempDir>("orv-metadb", baseDir());
        dir_ = tmp_->path();
        dbPath_ = dir_ / "orvBackupManifest.db";
        // The log is redirected before the database object exists, so that messages from Init also
        // land in test.log, where logged() looks.
        InitFileLog(RotationOptions{dir_ / "test.log"});
        db_ = std::make_unique<LocalMetaDB>(dbPath_.string());
        ASSERT_FALSE(db_->Init());
    }
    void TearDown() override {
        // The order matters: the database object goes first and the logger is moved off test.log
        // before the directory object is released, because some platforms refuse to delete files
        // that are still open.
        db_.reset();
        InitFileLog(RotationOptions{dir_ / "unused.log"});
        tmp_.reset();
    }
    virtual fs::path baseDir() const { return fs::temp_directory_path(); }
    // Reads the whole file afresh on each call, so it sees the lines written up to that moment. If
    // the file cannot be opened the result is empty and a logged() check simply fails.
    std::string logText() const {
        std::ifstream in(dir_ / "test.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // The tab after the level ties the text to the start of the message. The end is left open
    // unless the caller adds "\n", which is how the scan error checks match just the beginning of
    // a longer message.
    bool logged(const std::string& level, const std::string& text) const {
        return logText().find("\t" + level + "\t" + text) != std::string::npos;
    }
    // Callers end the text with a comma after the set ID, since "backupSetId:5" alone would also
    // match set 50.
    size_t countLogged(const std::string& text) const {
        const std::string all = logText();
        size_t n = 0;
        for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) ++n;
        return n;
    }
    // A fatal failure in this helper or the next returns from the helper alone; the test is marked
    // failed but its body carries on.
    void insert(const std::vector<BackupFile>& files) { ASSERT_FALSE(db_->InsertBackupMeta(files)); }
    void upload(int64_t id) { ASSERT_FALSE(db_->UpdateUploadSuccess(id)); }

    // db_ is declared after tmp_, so implicit destruction also drops the database before the
    // directory.
    std::unique_ptr<testsupport::TempDir> tmp_;
    fs::path dir_;
    fs::path dbPath_;
    std::unique_ptr<LocalMetaDB> db_;
};

// sqlite_master holds the text of the CREATE statement, so the comparison covers spacing, column
// order and types. A schema change in LocalMetaDB has to be repeated here.
TEST_F(LocalMetaDBTest, CreatesTheTablesAndKeepsDataAcrossHandles) {
    RawConn raw(dbPath_);
    EXPECT_EQ(raw.Scalar("select sql from sqlite_master where name='manifest'"),
              "CREATE TABLE manifest (backup_set_id INTEGER PRIMARY KEY, database_name TEXT, type TEXT, "
              "physical_device_name TEXT, is_upload TEXT, backup_start_date TEXT, backup_finish_date TEXT, "
              "first_lsn TEXT, last_lsn TEXT, checkpoint_lsn TEXT, database_backup_lsn TEXT, backup_size TEXT, "
              "recovery_model TEXT, source_path TEXT, device_type TEXT, file_count INTEGER, skip_reason TEXT)");
    EXPECT_EQ(raw.Scalar("select sql from sqlite_master where name='kv'"),
              "CREATE TABLE kv (k TEXT PRIMARY KEY, v TEXT)");

    insert({record(5)});
    ASSERT_FALSE(db_->InsertKV("taskId", "t-1"));
    // Opens the file a second time while db_ still has it, showing that Init on a filled database
    // leaves its rows and settings in place.
    LocalMetaDB again(dbPath_.string());
    ASSERT_FALSE(again.Init());
    EXPECT_EQ(again.QueryKV("taskId").value(), "t-1");
    EXPECT_EQ(again.QueryNextUploadFile({}).value(), stored(record(5)));
}

// The path the server recorded is kept beside the 13 columns. A file made by an older agent
// gains the column at Init and keeps its rows, which have no path until the server's history
// names their set again.
TEST_F(LocalMetaDBTest, KeepsTheRecordedPathAlsoInAFileOfAnOlderAgent) {
    // SetUp has already created the file with the current columns, so it is dropped and deleted
    // before the older layout can be written under the same name.
    db_.reset();
    fs::remove(dbPath_);
    {
        RawConn raw(dbPath_);
        ASSERT_EQ(
            raw.Exec("CREATE TABLE manifest (backup_set_id INTEGER PRIMARY KEY, database_name TEXT, type TEXT, "
                     "physical_device_name TEXT, is_upload TEXT, backup_start_date TEXT, backup_finish_date TEXT, "
                     "first_lsn TEXT, last_lsn TEXT, checkpoint_lsn TEXT, database_backup_lsn TEXT, "
                     "backup_size TEXT, recovery_model TEXT)"),
            SQLITE_OK);
        // No columns are named, so the 13 values must follow the table's order. They equal
        // stored(record(5)), which lets the reads below compare against it.
        ASSERT_EQ(raw.Exec("INSERT INTO manifest VALUES (5,'db1','L','db1_5_LOG.trn','N','2025-04-02T14:44:05Z',"
                           "'2025-04-02T14:45:00.5Z','1005','2005','3000','4000','65536','FULL')"),
                  SQLITE_OK);
    }
    for (int open = 0; open < 2; ++open) {  // a second Init finds the column and changes nothing
        db_ = std::make_unique<LocalMetaDB>(dbPath_.string());
        ASSERT_FALSE(db_->Init());
    }
    EXPECT_EQ(db_->QueryNextUploadFile({}).value(), stored(record(5)));
    EXPECT_EQ(db_->QuerySourcePath(5).value(), "");

    // Set 6 is new, while set 5 already has a row: for that one the insert fills in the empty path
    // and changes nothing else.
    insert({record(6, "db1", "E:\\otherjob\\db1_6_LOG.trn"), record(5)});
    EXPECT_EQ(db_->QuerySourcePath(6).value(), "E:\\otherjob\\db1_6_LOG.trn");
    EXPECT_EQ(db_->QuerySourcePath(5).value(), "D:\\backup\\db1_5_LOG.trn");
    // An unknown set reads as an empty path, the same as a known set without one, and not as an
    // error.
    EXPECT_EQ(db_->QuerySourcePath(7).value(), "");
    // A set named again with another path keeps the first one.
    insert({record(6, "db1", "F:\\moved\\db1_6_LOG.trn")});
    EXPECT_EQ(db_->QuerySourcePath(6).value(), "E:\\otherjob\\db1_6_LOG.trn");
    // What the other columns hold is unchanged: the bare file name.
    EXPECT_EQ(db_->QueryNextUploadFile({}).value(), stored(record(5)));
}

// Device type and number of files of each set are kept beside the 13 columns; a set passed over
// for good leaves the upload queue and never counts as uploaded.
TEST_F(LocalMetaDBTest, KeepsDevicesAndPassesOverSetsForGood) {
    BackupFile url = record(7, "db1", "https://store.example/b/db1_7.trn");
    url.DeviceType = "9";
    // Two records with one set ID describe two files of a single set. The row keeps the path that
    // came first, and its file count rises to 2.
    BackupFile stripeA = record(8, "db1", "D:\\backup\\db1_8_a.trn"),
               stripeB = record(8, "db1", "D:\\backup\\db1_8_b.trn");
    BackupFile full = record(9, "db2");
    full.BackupType = "D";
    full.DeviceType = "2";
    insert({record(6), url, stripeA, stripeB, full});
    const RecordedDevice unknown = db_->QueryRecordedDevice(6).value();
    // record() sets no device type, so it reads back empty, and a set named once counts as one
    // file.
    EXPECT_EQ(unknown.deviceType, "");
    EXPECT_EQ(unknown.fileCount, 1);
    EXPECT_EQ(db_->QueryRecordedDevice(7).value().deviceType, "9");
    const RecordedDevice striped = db_->QueryRecordedDevice(8).value();
    EXPECT_EQ(striped.fileCount, 2);
    EXPECT_EQ(striped.sourcePath, "D:\\backup\\db1_8_a.trn");
    EXPECT_EQ(db_->QueryRecordedDevice(9).value().deviceType, "2");

    upload(6);
    ASSERT_FALSE(db_->UpdateSkipped(7, "written to a URL"));
    ASSERT_FALSE(db_->UpdateSkipped(8, "striped over 2 files"));
    // An uploaded row is never passed over.
    ASSERT_FALSE(db_->UpdateSkipped(6, "late"));
    // Set 6 is uploaded and sets 7 and 8 are passed over, which leaves set 9 as the next one.
    EXPECT_EQ(db_->QueryNextUploadFile({}).value(), stored(full));
    EXPECT_FALSE(db_->QueryNextUploadFile({"db2"}).value().has_value());
    EXPECT_FALSE(db_->HasWaitingUploadOfFile("db1_8_a.trn").value());
    ASSERT_EQ(db_->QueryAllUploadFiles().value().size(), 1u);

    // The LSNs are 1000 and 2000 plus the ID. Set 6 shows as uploaded with no reason, so the late
    // skip above left it untouched.
    const std::vector<ChainRow> want = {{6, "L", "1006", "2006", true, ""},
                                        {7, "L", "1007", "2007", false, "written to a URL"},
                                        {8, "L", "1008", "2008", false, "striped over 2 files"}};
    EXPECT_EQ(db_->QueryChainRows("db1", 9).value(), want);
    // The upper bound is inclusive: asking up to set 7 returns 6 and 7.
    EXPECT_EQ(db_->QueryChainRows("db1", 7).value(), std::vector<ChainRow>(want.begin(), want.begin() + 2));
    EXPECT_TRUE(db_->QueryChainRows("db2", 9).value().empty());
    // Here the lower bound is exclusive and the upper one inclusive: after 6 and up to 9 gives 7
    // and 8.
    EXPECT_EQ(db_->QueryChainRowsAfter("db1", 6, 9).value(), std::vector<ChainRow>(want.begin() + 1, want.end()));
    // An uploaded full backup starts the chain: nothing before it is read.
    BackupFile full1 = record(10), log1 = record(11);
    full1.BackupType = "D";
    insert({full1, log1});
    upload(10);
    upload(11);
    const std::vector<ChainRow> restarted = {{10, "D", "1010", "2010", true, ""}, {11, "L", "1011", "2011", true, ""}};
    EXPECT_EQ(db_->QueryChainRows("db1", 11).value(), restarted);
    // With 9 as the bound, the full backup 10 lies beyond the range, so the earlier rows are still
    // returned.
    EXPECT_EQ(db_->QueryChainRows("db1", 9).value(), want);

    // A file of an older agent gains the columns; its rows read as one file of unknown device.
    db_.reset();
    // The file is rebuilt with source_path but without the three columns after it, a layout
    // between the oldest one and the current one.
    fs::remove(dbPath_);
    {
        RawConn raw(dbPath_);
        ASSERT_EQ(
            raw.Exec("CREATE TABLE manifest (backup_set_id INTEGER PRIMARY KEY, database_name TEXT, type TEXT, "
                     "physical_device_name TEXT, is_upload TEXT, backup_start_date TEXT, backup_finish_date TEXT, "
                     "first_lsn TEXT, last_lsn TEXT, checkpoint_lsn TEXT, database_backup_lsn TEXT, "
                     "backup_size TEXT, recovery_model TEXT, source_path TEXT)"),
            SQLITE_OK);
        ASSERT_EQ(
            raw.Exec(
                "INSERT INTO manifest VALUES (5,'db1','L','db1_5_LOG.trn','N','2025-04-02T14:44:05Z',"
                "'2025-04-02T14:45:00.5Z','1005','2005','3000','4000','65536','FULL','D:\\backup\\db1_5_LOG.trn')"),
            SQLITE_OK);
    }
    db_ = std::make_unique<LocalMetaDB>(dbPath_.string());
    ASSERT_FALSE(db_->Init());
    EXPECT_EQ(db_->QueryNextUploadFile({}).value(), stored(record(5)));
    EXPECT_EQ(db_->QueryRecordedDevice(5).value().fileCount, 1);
    EXPECT_EQ(db_->QueryRecordedDevice(5).value().deviceType, "");
}

// SQLite creates a missing database file but not a missing directory, so the path below cannot be
// opened.
TEST_F(LocalMetaDBTest, InitFailsWhereTheFileCannotBeCreated) {
    LocalMetaDB bad((dir_ / "missing" / "orvBackupManifest.db").string());
    Error err = bad.Init();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "unable to open database file");
    EXPECT_TRUE(logged("error", "init local db create table failed:unable to open database file\n"));
    // Unopened: operations fail instead of touching anything.
    EXPECT_FALSE(bad.QueryKV("taskId").has_value());
    EXPECT_TRUE(bad.InsertKV("taskId", "x"));
}

TEST_F(LocalMetaDBTest, InsertStoresNotUploadedWithTheBareFileName) {
    BackupFile f = record(7, "db1", "D:\\data\\backup\\db1_20250402144405_LOG.trn");
    // The flag on the incoming record must be ignored: a new row starts as "N" whatever the caller
    // passes.
    f.IsUpload = "Y";
    insert({f});
    auto next = db_->QueryNextUploadFile({});
    // There are two layers to check: the outer value says that the query worked, the inner one
    // that a row was found.
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(next->has_value());
    EXPECT_EQ((*next)->PhysicalDeviceName, "db1_20250402144405_LOG.trn");
    EXPECT_EQ((*next)->IsUpload, "N");
    EXPECT_EQ((*next)->RecoveryModel, "FULL");
    EXPECT_EQ(**next, stored(f));
    EXPECT_TRUE(logged("info",
                       "new backup file backupSetId:7, backupStartDate:2025-04-02T14:44:07Z, "
                       "fileName:db1_20250402144405_LOG.trn\n"));
}

TEST_F(LocalMetaDBTest, InsertOfAStoredSetIdKeepsTheRowAndStillLogs) {
    insert({record(5)});
    upload(5);
    // Same ID but another database name and no upload mark. If the insert replaced the row, set 5
    // would lose both its name and its "Y", and the list of uploaded files below would be empty.
    BackupFile changed = record(5, "other");
    insert({changed, record(6)});
    auto all = db_->QueryAllUploadFiles();
    ASSERT_TRUE(all.has_value());
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->front(), stored(record(5), "Y"));
    EXPECT_EQ(countLogged("new backup file backupSetId:5,"), 2u);
    EXPECT_EQ(countLogged("new backup file backupSetId:6,"), 1u);
}

TEST_F(LocalMetaDBTest, InsertStopsAtTheFirstFailingRecord) {
    RawConn raw(dbPath_);
    // A trigger is part of the schema in the file, so it also applies to inserts made through db_,
    // and RAISE supplies the error text to look for.
    ASSERT_EQ(raw.Exec("CREATE TRIGGER refuse BEFORE INSERT ON manifest WHEN NEW.backup_set_id = 2 "
                       "BEGIN SELECT RAISE(ABORT, 'set 2 refused'); END"),
              SQLITE_OK);
    Error err = db_->InsertBackupMeta({record(1), record(2), record(3)});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "set 2 refused");
    EXPECT_TRUE(logged("error", "save backup file to local db failed:set 2 refused\n"));
    // Set 1 stays although the call failed, so the records of one call are not undone together,
    // and set 3 after the failing one is never tried.
    EXPECT_EQ(raw.Scalar("select group_concat(backup_set_id) from manifest"), "1");
    EXPECT_EQ(countLogged("new backup file backupSetId:3,"), 0u);
}

TEST_F(LocalMetaDBTest, UploadedRowQueries) {
    EXPECT_EQ(db_->GetMaxManifestBackupFile().value(), std::nullopt);
    // Inserted out of order, so the results below can only come from ordering by set ID.
    insert({record(3), record(1), record(2), record(4)});
    EXPECT_EQ(db_->GetMaxManifestBackupFile().value(), std::nullopt) << "rows but none uploaded";
    EXPECT_TRUE(db_->QueryAllUploadFiles().value().empty());

    upload(3);
    upload(1);
    ASSERT_FALSE(db_->UpdateUploadSuccess(99)) << "unknown set ID is no error";
    // The highest uploaded ID wins: not set 4, which is still waiting, nor set 1, which was
    // uploaded last.
    EXPECT_EQ(db_->GetMaxManifestBackupFile().value(), stored(record(3), "Y"));
    EXPECT_EQ(db_->QueryAllUploadFiles().value(),
              (std::vector<BackupFile>{stored(record(1), "Y"), stored(record(3), "Y")}));
    EXPECT_EQ(db_->QueryNextUploadFile({}).value(), stored(record(2)));
}

TEST_F(LocalMetaDBTest, NextUploadFilePassesOverNamedDatabases) {
    insert({record(1, "o'brien"), record(2, "o"), record(3, "brien"), record(4, "o''brien"), record(5, "x")});
    struct Case {
        std::vector<std::string> skip;
        std::optional<int64_t> next;
    };
    // Sets 1 to 5 each belong to a different database, so the expected ID shows exactly which
    // names were skipped. Skipping o'brien and o leaves 3. The names differ mostly in their
    // quotes, which would expose wrong quoting, and the last entry matches no database, so set 1
    // remains next.
    const Case cases[] = {
        {{}, 1},
        {{"o'brien"}, 2},
        {{"o'brien", "o"}, 3},
        {{"o'brien", "o", "brien"}, 4},
        {{"o'brien", "o", "brien", "o''brien"}, 5},
        {{"x", "o''brien", "brien", "o", "o'brien"}, std::nullopt},
        {{"') or 1=1 --"}, 1},
    };
    for (const Case& c : cases) {
        auto got = db_->QueryNextUploadFile(c.skip);
        ASSERT_TRUE(got.has_value()) << got.error().Message();
        // Reduces the result to an optional ID, so that finding a row and finding none go through
        // one comparison.
        EXPECT_EQ(got->has_value() ? std::optional<int64_t>((*got)->BackupSetId) : std::nullopt, c.next)
            << "skip list of " << c.skip.size();
    }
    for (int64_t id = 1; id <= 5; ++id) upload(id);
    EXPECT_EQ(db_->QueryNextUploadFile({}).value(), std::nullopt);
}

TEST_F(LocalMetaDBTest, KeyValueSettings) {
    EXPECT_EQ(db_->QueryKV("taskId").value(), "");
    ASSERT_FALSE(db_->InsertKV("taskId", "t-1"));
    // Inserting never overwrites: a key that exists is an error and keeps its value, so changing
    // it takes UpdateKV.
    Error dup = db_->InsertKV("taskId", "t-2");
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup.Message(), "UNIQUE constraint failed: kv.k");
    EXPECT_TRUE(logged("error", "insert to local db failed:UNIQUE constraint failed: kv.k\n"));
    EXPECT_EQ(db_->QueryKV("taskId").value(), "t-1");

    ASSERT_FALSE(db_->UpdateKV("taskId", "t-3"));
    EXPECT_EQ(db_->QueryKV("taskId").value(), "t-3");
    // Updating an absent key succeeds without creating it, as the empty read and the count of 1
    // below show.
    ASSERT_FALSE(db_->UpdateKV("pauseBackup", "y"));
    EXPECT_EQ(db_->QueryKV("pauseBackup").value(), "");
    RawConn raw(dbPath_);
    EXPECT_EQ(raw.Scalar("select count(*) from kv"), "1");

    // Keys are bound, so any text is just a key.
    ASSERT_FALSE(db_->InsertKV("it's", "v'1"));
    EXPECT_EQ(db_->QueryKV("it's").value(), "v'1");
    EXPECT_EQ(db_->QueryKV("x' or '1'='1").value(), "");
}

TEST_F(LocalMetaDBTest, ClearEmptiesBothTables) {
    insert({record(1), record(2)});
    ASSERT_FALSE(db_->InsertKV("taskId", "t-1"));
    ASSERT_FALSE(db_->Clear());
    EXPECT_EQ(db_->QueryKV("taskId").value(), "");
    EXPECT_EQ(db_->QueryNextUploadFile({}).value(), std::nullopt);
}

TEST_F(LocalMetaDBTest, ClearLeavesSettingsWhenTheManifestDeleteFails) {
    insert({record(1)});
    ASSERT_FALSE(db_->InsertKV("taskId", "t-1"));
    RawConn raw(dbPath_);
    // The trigger fires per deleted row, so the record inserted above is needed for the delete to
    // fail.
    ASSERT_EQ(raw.Exec("CREATE TRIGGER keep BEFORE DELETE ON manifest BEGIN SELECT RAISE(ABORT, 'rows kept'); END"),
              SQLITE_OK);
    Error err = db_->Clear();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "rows kept");
    EXPECT_TRUE(logged("error", "clear table manifest failed:rows kept\n"));
    // The setting survives because Clear handles manifest first and stops at its error.
    EXPECT_EQ(db_->QueryKV("taskId").value(), "t-1");
}

TEST_F(LocalMetaDBTest, RowsThatCannotBeReadAreReturnedAsFarAsRead) {
    insert({record(1), record(2), record(3)});
    upload(1);
    upload(2);
    ASSERT_FALSE(db_->InsertKV("pauseBackup", "y"));
    RawConn raw(dbPath_);
    // backup_finish_date is column 6 counting from 0, the index named in the expected scan errors.
    ASSERT_EQ(raw.Exec("update manifest set backup_finish_date = NULL where backup_set_id in (2, 3)"), SQLITE_OK);
    ASSERT_EQ(raw.Exec("update kv set v = NULL"), SQLITE_OK);

    BackupFile partial2 = stored(record(2), "Y");
    // Fields are filled in column order until the NULL, so the first six keep their values, and
    // the finish date and those after it stay empty.
    partial2.BackupFinishDate = partial2.FirstLsn = partial2.LastLsn = partial2.CheckpointLsn =
        partial2.DatabaseBackupLsn = partial2.BackupSize = partial2.RecoveryModel = "";
    // Starts from partial2 to reuse its empty fields, then restores what a read of set 3 gets
    // before it reaches the NULL.
    BackupFile partial3 = partial2;
    partial3.BackupSetId = 3;
    partial3.DatabaseName = "db1";
    partial3.PhysicalDeviceName = stored(record(3)).PhysicalDeviceName;
    partial3.IsUpload = "N";
    partial3.BackupStartDate = record(3).BackupStartDate;

    // A row that cannot be fully read still comes back as a success holding the partial record;
    // the error appears only in the log.
    EXPECT_EQ(db_->GetMaxManifestBackupFile().value(), partial2);
    EXPECT_TRUE(logged("error", "GetMaxManifestBackupFile failed:Scan error on column index 6"));

    EXPECT_EQ(db_->QueryAllUploadFiles().value(), (std::vector<BackupFile>{stored(record(1), "Y"), partial2}));
    EXPECT_TRUE(logged("error", "QueryAllUploadFile scan failed:Scan error on column index 6"));

    EXPECT_EQ(db_->QueryNextUploadFile({}).value(), partial3);
    EXPECT_TRUE(logged("error", "QueryNextUploadFile scan failed:Scan error on column index 6"));

    EXPECT_EQ(db_->QueryKV("pauseBackup").value(), "");
    EXPECT_TRUE(logged("error", "QueryKV scan failed:Scan error on column index 0"));
}

TEST_F(LocalMetaDBTest, StatementFailuresReturnTheDatabaseText) {
    RawConn raw(dbPath_);
    ASSERT_EQ(raw.Exec("drop table manifest; drop table kv"), SQLITE_OK);
    // Let the pooled connection see the new schema, so that each statement below fails when it
    // is prepared rather than on its first step.
    (void)db_->QueryKV("k");
    struct Case {
        std::function<Error()> op;
        std::string message;
    };
    // Turns a query result into a plain Error, empty on success, so that queries and updates fit
    // the same op type.
    const auto errOf = [](auto result) { return result.has_value() ? Error() : result.error(); };
    const Case cases[] = {
        {[&] { return errOf(db_->GetMaxManifestBackupFile()); },
         "GetMaxManifestBackupFile failed:no such table: manifest"},
        {[&] { return errOf(db_->QueryAllUploadFiles()); }, "QueryAllUploadFile failed:no such table: manifest"},
        {[&] { return errOf(db_->QueryNextUploadFile({"a"})); }, "QueryNextUploadFile failed:no such table: manifest"},
        {[&] { return db_->UpdateUploadSuccess(1); },
         "update backup file upload status to local db failed:no such table: manifest"},
        {[&] { return db_->InsertBackupMeta({record(1)}); },
         "save backup file to local db failed:no such table: manifest"},
        {[&] { return db_->InsertKV("k", "v"); }, "insert to local db failed:no such table: kv"},
        {[&] { return db_->UpdateKV("k", "v"); }, "update to local db failed:no such table: kv"},
        {[&] { return db_->Clear(); }, "clear table manifest failed:no such table: manifest"},
        {[&] { return errOf(db_->QueryKV("k")); }, "QueryKV failed:no such table: kv"},
    };
    for (const Case& c : cases) {
        Error err = c.op();
        ASSERT_TRUE(err) << c.message;
        // The returned error is the part after the first colon, without the log prefix: "QueryKV
        // failed:no such table: kv" leaves "no such table: kv".
        EXPECT_EQ(err.Message(), c.message.substr(c.message.find(':') + 1));
        // The log line carries the text and then, on the following lines, the calls that led there.
        EXPECT_TRUE(logged("error", c.message + "\n\n")) << c.message;
    }
}

// Holds an exclusive lock on the file from another connection for `hold`, as a maintenance
// run in another process might. Returns once the lock is taken.
std::thread holdExclusiveLock(const fs::path& path, std::chrono::milliseconds hold) {
    std::promise<void> locked;
    // The future has to be taken before the promise is moved into the thread below.
    auto ready = locked.get_future();
    std::thread t([path, hold, p = std::move(locked)]() mutable {
        RawConn raw(path);
        // The inserted row marks this transaction: another connection can read it only after the
        // commit, which lets a caller prove that its own work ran later.
        EXPECT_EQ(raw.Exec("BEGIN EXCLUSIVE; INSERT INTO kv (k,v) VALUES ('holder','1')"), SQLITE_OK);
        p.set_value();
        std::this_thread::sleep_for(hold);
        EXPECT_EQ(raw.Exec("COMMIT"), SQLITE_OK);
    });
    ready.wait();
    // The caller must join the thread, since destroying one that is still joinable ends the
    // program.
    return t;
}

TEST_F(LocalMetaDBTest, WaitsForABusyFileInsteadOfFailing) {
    insert({record(1)});
    // One second is short enough for the waiting operations to outlast the lock; a busy timeout
    // below that would make this test fail.
    std::thread holder = holdExclusiveLock(dbPath_, 1000ms);
    {
        // The lock is real: a connection that does not wait is refused at once.
        RawConn impatient(dbPath_);
        EXPECT_EQ(impatient.Exec("select count(*) from kv"), SQLITE_BUSY);
    }
    auto reader = std::async(std::launch::async, [&] { return db_->QueryNextUploadFile({}); });
    auto writer = std::async(std::launch::async, [&] { return db_->InsertKV("taskId", "t-1"); });
    Error writeErr = writer.get();
    auto next = reader.get();
    holder.join();
    EXPECT_FALSE(writeErr) << writeErr.Message();
    ASSERT_TRUE(next.has_value()) << next.error().Message();
    EXPECT_EQ(next.value(), stored(record(1)));
    EXPECT_EQ(db_->QueryKV("holder").value(), "1") << "the operations ran after the holder committed";
    EXPECT_EQ(db_->QueryKV("taskId").value(), "t-1");
}

// A lock held beyond the busy timeout makes every operation fail with the database's busy
// error; reads report it too rather than an empty result.
TEST_F(LocalMetaDBTest, LockHeldBeyondTheBusyTimeoutFailsOperations) {
    insert({record(1)});
    upload(1);
    ASSERT_FALSE(db_->InsertKV("pauseBackup", "y"));
    // The hold must be longer than the busy timeout of LocalMetaDB. If that timeout is raised
    // towards 6.5 seconds, this number has to grow with it.
    std::thread holder = holdExclusiveLock(dbPath_, 6500ms);
    // The operations start together so that they all meet the same lock. Run one after another,
    // the later ones could begin when the lock is nearly over and succeed.
    auto all = std::async(std::launch::async, [&] { return db_->QueryAllUploadFiles(); });
    auto max = std::async(std::launch::async, [&] { return db_->GetMaxManifestBackupFile(); });
    auto next = std::async(std::launch::async, [&] { return db_->QueryNextUploadFile({}); });
    auto kv = std::async(std::launch::async, [&] { return db_->QueryKV("pauseBackup"); });
    auto ins = std::async(std::launch::async, [&] { return db_->InsertKV("taskId", "t"); });
    const std::string busy = "database is locked";
    auto allR = all.get();
    auto maxR = max.get();
    auto nextR = next.get();
    auto kvR = kv.get();
    Error insErr = ins.get();
    // Joined before the first ASSERT, which may return early and would then destroy a thread that
    // is still joinable.
    holder.join();
    ASSERT_FALSE(allR.has_value());
    EXPECT_EQ(allR.error().Message(), busy);
    ASSERT_FALSE(maxR.has_value());
    EXPECT_EQ(maxR.error().Message(), busy);
    ASSERT_FALSE(nextR.has_value());
    EXPECT_EQ(nextR.error().Message(), busy);
    ASSERT_FALSE(kvR.has_value());
    EXPECT_EQ(kvR.error().Message(), busy);
    ASSERT_TRUE(insErr);
    EXPECT_EQ(insErr.Message(), busy);
    EXPECT_TRUE(logged("error", "insert to local db failed:database is locked\n"));
}

// Many writers on a slow disk (each commit waits for the disk) can starve one of them past the
// busy timeout; this test is about sharing the handle, so it keeps the file in memory-backed
// storage where it can.
class LocalMetaDBThreadsTest : public LocalMetaDBTest {
protected:
    fs::path baseDir() const override {
        std::error_code ec;
        // The overload with an error code does not throw where /dev/shm is absent, so other
        // platforms fall back to the usual temporary directory.
        return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    }
};

TEST_F(LocalMetaDBThreadsTest, SeveralThreadsAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 50;
    // Atomic because the worker threads count into it concurrently.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads are starting.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The ranges cannot meet as long as kPerThread stays at 1000 or less: thread 3,
                // for example, uses 3000 to 3049.
                const int64_t id = t * 1000 + i;
                if (db_->InsertBackupMeta({record(id, fmt::format("db{}", t))})) ++failures;
                // Skips the next thread's database, wrapping from db7 to db0. Which row comes back
                // depends on timing, so only success is checked.
                if (!db_->QueryNextUploadFile({fmt::format("db{}", (t + 1) % kThreads)}).has_value()) ++failures;
                // The update runs for even i alone, which marks 25 of the 50 sets of a thread.
                if (i % 2 == 0 && db_->UpdateUploadSuccess(id)) ++failures;
                if (!db_->QueryAllUploadFiles().has_value()) ++failures;
                const std::string key = fmt::format("k{}-{}", t, i);
                if (db_->InsertKV(key, "v")) ++failures;
                auto v = db_->QueryKV(key);
                // A thread must be able to read its own key straight after inserting it.
                if (!v.has_value() || *v != "v") ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // 8 threads with 25 uploads each make 200, while the two tables below hold 400 rows each; a
    // lower number would mean a lost write.
    EXPECT_EQ(db_->QueryAllUploadFiles().value().size(), size_t(kThreads * kPerThread / 2));
    RawConn raw(dbPath_);
    EXPECT_EQ(raw.Scalar("select count(*) from manifest"), std::to_string(kThreads * kPerThread));
    EXPECT_EQ(raw.Scalar("select count(*) from kv"), std::to_string(kThreads * kPerThread));
}

}  // namespace
}  // namespace orv
