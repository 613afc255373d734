/*
 * Checks the reader of the local SQLite database from outside, through files made for each test.
 * The fixture keeps one path in a temporary directory, and fill() writes two backup rows and one
 * setting there through LocalMetaDB. ReadMetaSnapshot then has to return that content, leave the
 * file as it was and report failures as errors. Two tests open a second, raw sqlite3 connection to
 * the same file, to hold a lock against the reader or to look for one it left.
 */
#include "storage/meta_db_reader.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "storage/local_meta_db.h"
#include "temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string bytesOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// tmp_ has to stay declared ahead of dir_, whose initializer reads tmp_.path(). SetUp() only
// composes the file name, so a test that skips fill() starts with no database.
class MetaDBReader : public testing::Test {
protected:
    void SetUp() override { path_ = (dir_ / "orvBackupManifest.db").string(); }

    void fill() {
        LocalMetaDB db(path_);
        ASSERT_FALSE(db.Init());
        BackupFile a;
        a.BackupSetId = 7;
        a.DatabaseName = "db1";
        a.BackupType = "D";
        a.PhysicalDeviceName = "/srv/other/db1_FULL.bak";
        a.BackupFinishDate = "2025-04-02T14:44:05Z";
        a.BackupSize = "300000";
        BackupFile b = a;
        b.BackupSetId = 8;
        b.BackupType = "L";
        b.PhysicalDeviceName = "db1_LOG.trn";
        ASSERT_FALSE(db.InsertBackupMeta({a, b}));
        // Marks set 7 alone as uploaded, so the two rows must read back differently: "Y" for 7 and
        // "N" for 8.
        ASSERT_FALSE(db.UpdateUploadSuccess(7));
        ASSERT_FALSE(db.InsertKV("taskId", "t1"));
    }

    testsupport::TempDir tmp_{"orv-reader"};
    fs::path dir_ = tmp_.path();
    std::string path_;
};

TEST_F(MetaDBReader, ReadsRowsPathsAndSettingsWithoutChangingTheFile) {
    fill();
    const std::string before = bytesOf(path_);
    auto snap = ReadMetaSnapshot(path_);
    ASSERT_TRUE(snap) << snap.error().Message();
    ASSERT_EQ(snap->rows.size(), 2u);
    EXPECT_EQ(snap->rows[0].file.BackupSetId, 7);
    EXPECT_EQ(snap->rows[0].file.IsUpload, "Y");
    // The row was inserted with a full path. The reader splits it: the bare file name goes here
    // and the untouched path goes to sourcePath.
    EXPECT_EQ(snap->rows[0].file.PhysicalDeviceName, "db1_FULL.bak");
    EXPECT_EQ(snap->rows[0].sourcePath, "/srv/other/db1_FULL.bak");
    EXPECT_EQ(snap->rows[0].file.BackupSize, "300000");
    EXPECT_EQ(snap->rows[1].file.IsUpload, "N");
    EXPECT_EQ(snap->kv.at("taskId"), "t1");
    EXPECT_EQ(bytesOf(path_), before);
    EXPECT_FALSE(fs::exists(path_ + "-journal"));
}

TEST_F(MetaDBReader, AMissingFileIsAnErrorAndIsNotCreated) {
    auto snap = ReadMetaSnapshot(path_, 300ms);
    ASSERT_FALSE(snap);
    // rfind with position 0 is a starts-with test, so the text after the prefix is left open.
    EXPECT_EQ(snap.error().Message().rfind("cannot read the local database " + path_ + ": ", 0), 0u)
        << snap.error().Message();
    EXPECT_FALSE(fs::exists(path_));
}

// A writer holding the file: the read waits for it within its patience and gives up after.
TEST_F(MetaDBReader, ABusyFileIsReadOnceTheWriterLetsGoAndFailsPastThePatience) {
    fill();
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

    auto busy = ReadMetaSnapshot(path_, 400ms);
    ASSERT_FALSE(busy);
    EXPECT_NE(busy.error().Message().find("database is locked"), std::string::npos) << busy.error().Message();

    std::thread release([&] {
        // The lock outlasts the 400ms attempt above and ends well inside the 5s one below, at
        // about 600ms.
        std::this_thread::sleep_for(600ms);
        sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
    });
    auto snap = ReadMetaSnapshot(path_, 5s);
    // Joined before the connection is closed, because the thread still uses it, and before the
    // ASSERT, whose early return would destroy a joinable std::thread and end the test program.
    release.join();
    sqlite3_close(writer);
    ASSERT_TRUE(snap) << snap.error().Message();
    EXPECT_EQ(snap->rows.size(), 2u);
}

// The reader never holds the file between reads: a writer with no patience at all gets in
// right after a snapshot.
TEST_F(MetaDBReader, LeavesNoLockBehind) {
    fill();
    ASSERT_TRUE(ReadMetaSnapshot(path_));
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(path_.c_str(), &writer), SQLITE_OK);
    // A new sqlite3 connection has no busy timeout, so a lock still held would fail this at once
    // with SQLITE_BUSY.
    EXPECT_EQ(
        sqlite3_exec(writer, "update manifest set is_upload = 'Y' where backup_set_id = 8", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(writer);
}

}  // namespace
}  // namespace orv
