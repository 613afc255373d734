/*
 * Checks the status report by building MetaSnapshot rows and state entries by hand, placing
 * matching files in a temporary directory and passing both to BuildStatusReport. The moment "now"
 * is fixed at noon UTC in the sources, so each age and limit can be worked out from the times in
 * the rows. The expectations cover the report's fields, its attention lines with the exit code,
 * and the text and JSON forms made from the same report. A database's state depends on its rows,
 * on the files named after them and on state keys that carry its name, so these three must agree
 * in a test.
 */
#include "biz/agent_status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kiv/upload_file.h"
#include "scoped_tz.h"
#include "utils/time_text.h"
#include "storage/local_meta_db.h"
#include "temp_dir.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::WriteFile;

constexpr const char* kBucket = "orv-mssql-backup-t1";
// Rows carry their finish time as text like this, while state entries carry epoch seconds. Both
// forms of "now" must name the same moment, or the two kinds of age drift apart.
constexpr const char* kNow = "2025-04-02T12:00:00Z";
constexpr int64_t kNowEpoch = 1743595200;  // the same moment, the tests' zone being UTC

// What the agent recorded of itself, `minutesAgo` before now.
std::pair<const std::string, MetaSnapshot::State> recorded(const std::string& key, const std::string& value,
                                                           int64_t minutesAgo) {
    // For example, 60 minutes ago gives 1743595200 - 3600 = 1743591600. The key is const so that
    // the pair has the value type of the state map and fits both insert() and a braced list.
    return {key, MetaSnapshot::State{value, kNowEpoch - minutesAgo * 60}};
}

MetaSnapshot::Row row(int64_t id, const std::string& db, const std::string& type, bool uploaded,
                      const std::string& finish, const std::string& firstLsn = "", const std::string& lastLsn = "") {
    MetaSnapshot::Row r;
    r.file.BackupSetId = id;
    r.file.DatabaseName = db;
    r.file.BackupType = type;
    // Tests create files by this rule: set 2 of "missing" with type D is missing_2.bak, and its
    // log set 7 is missing_7.trn. A file() call with another name leaves the set's file missing.
    r.file.PhysicalDeviceName = fmt::format("{}_{}.{}", db, id, type == "D" ? "bak" : "trn");
    r.file.IsUpload = uploaded ? "Y" : "N";
    r.file.BackupFinishDate = finish;
    r.file.FirstLsn = firstLsn;
    r.file.LastLsn = lastLsn;
    // The recorded size is the same for each row and independent of the bytes that file() writes,
    // so the waiting bytes are 1000 times the number of waiting sets.
    r.file.BackupSize = "1000";
    return r;
}

// A set the agent passed over for good.
MetaSnapshot::Row passedOver(MetaSnapshot::Row r, const std::string& reason) {
    // IsUpload stays as the row had it; the reason alone marks the set as passed over. The row is
    // taken by value, so the caller's copy is unchanged.
    r.skipReason = reason;
    return r;
}

class AgentStatus : public testing::Test {
protected:
    StatusSources sources(bool agentRunning = true) {
        StatusSources s;
        s.backupDir = dir_.str();
        s.bucket = kBucket;
        s.agentRunning = agentRunning;
        // Dereferenced unchecked because kNow is a constant that has to parse.
        s.nowWallSeconds = *ServerDateSeconds(kNow);
        s.nowEpochSeconds = kNowEpoch;
        // Must stay well above the 50 ms between the writes of the growing-file test, so that
        // several writes, about eight, fall into one sample.
        s.growthSample = 400ms;
        return s;
    }
    void file(const std::string& name, size_t size) { WriteFile(dir_ / name, std::string(size, 'x')); }

    // Reported times are printed in local time; with the zone held at UTC for the whole test they
    // can be compared with the Z times of the rows.
    testsupport::ScopedTz tz_{"UTC0"};
    TempDir dir_{"orv-status"};
};

// Each database's oldest waiting set with the reason a person needs; the agent takes the lowest
// set ID of a database not yet reported.
TEST_F(AgentStatus, NamesWhyEachDatabasesOldestSetWaits) {
    MetaSnapshot snap;
    // Each database differs in what the report finds for it. No missing_2.bak is created, and
    // "missing" has two sets so that its counts and its oldest set can be told apart.
    snap.rows = {
        row(1, "done", "D", true, "2025-04-02T10:00:00Z"),      row(2, "missing", "D", false, "2025-04-02T11:50:00Z"),
        row(3, "growing", "L", false, "2025-04-02T11:51:00Z"),  row(4, "moving", "L", false, "2025-04-02T11:52:00Z"),
        row(5, "reported", "L", false, "2025-04-02T09:00:00Z"), row(6, "ready", "L", false, "2025-04-02T11:58:00Z"),
        row(7, "missing", "L", false, "2025-04-02T11:59:00Z"),
    };
    file("done_1.bak", 10);
    file("growing_3.trn", 10);
    file("moving_4.trn", 20);
    file("reported_5.trn", 10);
    file("ready_6.trn", 10);
    // An upload of moving_4.trn with one of its two parts finished.
    const std::string movingPath = (dir_ / "moving_4.trn").string();
    // The path comes from the uploader's own function, so the report finds the checkpoint where an
    // upload would leave it. Bucket, key, file path and size (20) agree with the file on disk; one
    // part of 10 bytes out of 20 is complete, which gives the 50 percent expected below. Doubled
    // braces are literal ones for fmt.
    WriteFile(kiv::getUploadCheckpointFilePath(dir_.str(), movingPath, kBucket, "moving_4.trn"),
              fmt::format(R"({{"Bucket":"{}","Key":"moving_4.trn","UploadID":"u1","PartSize":10,"FilePath":"{}",)"
                          R"("FileInfo":{{"Size":20}},"PartsInfo":[{{"PartNumber":1,"PartSize":10,"Offset":0,)"
                          R"("IsCompleted":true}},{{"PartNumber":2,"PartSize":10,"Offset":10,"IsCompleted":false}}]}})",
                          kBucket, movingPath));
    // Read by the writer thread while this thread sets it, hence atomic.
    std::atomic<bool> stop = false;
    std::thread grow([&] {
        while (!stop) {
            // The temporary stream closes at the end of the statement, so each byte reaches the
            // file at once instead of waiting in a buffer.
            std::ofstream(dir_ / "growing_3.trn", std::ios::app) << 'y';
            std::this_thread::sleep_for(50ms);
        }
    });
    // The key is "reported." followed by the database name, which here happens to be "reported"
    // too. Its presence counts, although the value is empty.
    snap.state.insert(recorded("reported.reported", "", 60));
    const StatusReport r = BuildStatusReport(snap, sources(), 60);
    stop = true;
    // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
    // that is still joinable ends the process.
    grow.join();

    std::map<std::string, const DatabaseStatus*> by;
    // The pointers lead into r.databases, so r has to outlive the map.
    for (const auto& db : r.databases) by[db.name] = &db;
    ASSERT_EQ(by.size(), 6u);
    struct Case {
        const char* db;
        int64_t set;
        const char* reason;
        std::optional<int> percent;
    };
    for (const Case& c : std::vector<Case>{{"missing", 2, kWaitFileMissing, {}},
                                           {"growing", 3, kWaitFileGrowing, {}},
                                           {"moving", 4, kWaitUploading, 50},
                                           {"reported", 5, kWaitSkipped, {}},
                                           {"ready", 6, kWaitQueued, {}}}) {
        SCOPED_TRACE(c.db);
        ASSERT_TRUE(by[c.db]->oldestWaiting);
        EXPECT_EQ(by[c.db]->oldestWaiting->set.setId, c.set);
        EXPECT_EQ(by[c.db]->oldestWaiting->reason, c.reason);
        EXPECT_EQ(by[c.db]->oldestWaiting->percent, c.percent);
    }
    EXPECT_TRUE(by["reported"]->lastBackupReported);
    EXPECT_FALSE(by["done"]->oldestWaiting);
    EXPECT_EQ(by["missing"]->waitingSets, 2);
    EXPECT_EQ(by["missing"]->waitingBytes, 2000);
    // Set 2 finished at 11:50 and now is 12:00, which makes 600 seconds; the younger set 7 does
    // not count here.
    EXPECT_EQ(by["missing"]->oldestWaiting->waitedSeconds, 600);
    // Set 2 is the lowest waiting ID among the databases not yet reported, so set 6 has to queue
    // behind it.
    EXPECT_NE(by["ready"]->oldestWaiting->detail.find("behind set 2 of missing"), std::string::npos);
    EXPECT_EQ(r.sets, 7);
    EXPECT_EQ(r.uploadedSets, 1);
    // The set of the reported database is still counted as waiting: 1 uploaded and 6 waiting make
    // up the 7.
    EXPECT_EQ(r.waitingSets, 6);
    // The reported database waits for ever by design; nothing else has waited an hour.
    EXPECT_TRUE(r.attention.empty()) << r.attention.front();
    EXPECT_EQ(r.ExitCode(), kStatusAllMoving);
}

// A set passed over for good never waits: it is listed with its reason, and the set after it is
// the one that waits.
TEST_F(AgentStatus, PassedOverSetsAreListedNotWaitedFor) {
    MetaSnapshot snap;
    // Set 1 is three hours old and has no file, so if it were treated as waiting it would exceed
    // the 60 minute limit and add an attention line.
    snap.rows = {passedOver(row(1, "db1", "D", false, "2025-04-02T09:00:00Z"), "a URL backup"),
                 row(2, "db1", "D", false, "2025-04-02T11:59:00Z")};
    file("db1_2.bak", 10);
    const StatusReport r = BuildStatusReport(snap, sources(), 60);
    const DatabaseStatus& db = r.databases.at(0);
    ASSERT_EQ(db.passedOver.size(), 1u);
    EXPECT_EQ(db.passedOver[0].set.setId, 1);
    EXPECT_EQ(db.passedOver[0].reason, "a URL backup");
    ASSERT_TRUE(db.oldestWaiting);
    EXPECT_EQ(db.oldestWaiting->set.setId, 2);
    EXPECT_EQ(db.oldestWaiting->reason, kWaitNext);
    EXPECT_EQ(r.waitingSets, 1);
    EXPECT_EQ(r.passedOverSets, 1);
    EXPECT_TRUE(r.attention.empty()) << r.attention.front();
    EXPECT_NE(FormatStatusText(r).find("  passed over: set 1 (db1_1.bak): a URL backup\n"), std::string::npos);
    EXPECT_EQ(nlohmann::json::parse(FormatStatusJSON(r))["databases"][0]["passedOver"][0]["reason"], "a URL backup");
}

TEST_F(AgentStatus, TheNextSetInLineIsNamedAsSuch) {
    MetaSnapshot snap;
    snap.rows = {row(1, "db1", "D", false, "2025-04-02T11:59:00Z")};
    file("db1_1.bak", 10);
    const StatusReport r = BuildStatusReport(snap, sources(), 60);
    ASSERT_TRUE(r.databases.at(0).oldestWaiting);
    // The file is there, is not growing and has no checkpoint, and no lower set ID waits. Set 6 in
    // the first test differs only in the last point and gets kWaitQueued.
    EXPECT_EQ(r.databases.at(0).oldestWaiting->reason, kWaitNext);
}

// What needs a person: a set waiting past the limit, a gap in a log chain, a failed last upload,
// a storage that has not answered past the limit, work waiting with no agent to do it.
TEST_F(AgentStatus, NeedsAttentionForALongWaitAChainGapAFailedUploadStorageOrNoAgent) {
    using State = std::map<std::string, MetaSnapshot::State>;
    struct Case {
        const char* name;
        std::vector<MetaSnapshot::Row> rows;
        State state;
        const char* expected;  // the attention line's start; empty: all is moving
        bool agentRunning = true;
    };
    // The failure is 10 minutes younger than the success, so it describes the last upload.
    const State failed{recorded(kStateLastUploadSuccess, "db1_1.bak", 60),
                       recorded(kStateLastUploadFailure, "db1_2.trn: kiv: some upload tasks failed.", 50)};
    State failedThenSucceeded = failed;
    // Assigned through [] because insert() would keep the existing entry. At 40 minutes ago the
    // success is now younger than the failure at 50.
    failedThenSucceeded[kStateLastUploadSuccess] = MetaSnapshot::State{"db1_2.trn", kNowEpoch - 40 * 60};
    // With a limit of 60 minutes, 11:00:01 is 3599 seconds ago and passes, while 10:59:59 is 3601
    // and is shown as 60 min. A log chain holds when a log starts no later than the previous
    // backup's last LSN: 100 after a full backup ending at 150 is whole, 160 is a gap. LSNs
    // compare as numbers, since as text "100" sorts before "99". An empty chainGap entry means no
    // gap, whereas an empty reported entry still means reported.
    const std::vector<Case> cases = {
        {"within the limit", {row(1, "db1", "L", false, "2025-04-02T11:00:01Z")}, {}, ""},
        {"past the limit",
         {row(1, "db1", "L", false, "2025-04-02T10:59:59Z")},
         {},
         "set 1 of db1 has waited 60 min (limit 60 min): file missing"},
        {"whole chain",
         {row(1, "db1", "L", true, "2025-04-02T11:50:00Z", "100", "200"),
          row(2, "db1", "L", true, "2025-04-02T11:55:00Z", "200", "300"),
          row(3, "db2", "L", true, "2025-04-02T11:56:00Z", "900", "1000")},
         {},
         ""},
        {"gap",
         {row(1, "db1", "L", true, "2025-04-02T11:50:00Z", "100", "200"),
          row(3, "db1", "L", true, "2025-04-02T11:55:00Z", "1000", "1100")},
         {},
         "log chain of db1 has a gap between set 1 and set 3"},
        {"lsn longer, not larger as text",
         {row(1, "db1", "L", true, "2025-04-02T11:50:00Z", "90", "99"),
          row(2, "db1", "L", true, "2025-04-02T11:55:00Z", "99", "100")},
         {},
         ""},
        {"log backup passed over",
         {row(1, "db1", "D", true, "2025-04-02T11:40:00Z", "50", "150"),
          row(2, "db1", "L", true, "2025-04-02T11:50:00Z", "100", "200"),
          passedOver(row(3, "db1", "L", false, "2025-04-02T11:55:00Z", "200", "300"), "written to NUL"),
          row(4, "db1", "L", true, "2025-04-02T11:58:00Z", "300", "400")},
         {},
         "log chain of db1 has a gap between set 2 and set 3: the log backup is not in the bucket: written to NUL"},
        {"first log after the full backup starts past its last LSN",
         {row(1, "db1", "D", true, "2025-04-02T11:40:00Z", "50", "150"),
          row(2, "db1", "L", true, "2025-04-02T11:50:00Z", "160", "200")},
         {},
         "log chain of db1 has a gap between set 1 and set 2"},
        {"a later full backup restarts the chain",
         {row(1, "db1", "L", true, "2025-04-02T11:40:00Z", "100", "200"),
          passedOver(row(2, "db1", "L", false, "2025-04-02T11:45:00Z", "200", "300"), "written to NUL"),
          row(3, "db1", "D", true, "2025-04-02T11:50:00Z", "250", "350"),
          row(4, "db1", "L", true, "2025-04-02T11:55:00Z", "300", "400")},
         {},
         ""},
        {"full backup passed over leaves the chain whole",
         {row(1, "db1", "D", true, "2025-04-02T11:40:00Z", "50", "150"),
          passedOver(row(2, "db1", "D", false, "2025-04-02T11:45:00Z", "160", "170"), "a snapshot"),
          row(3, "db1", "L", true, "2025-04-02T11:55:00Z", "100", "200")},
         {},
         ""},
        {"failed upload", {}, failed, "the last upload failed: db1_2.trn: kiv: some upload tasks failed."},
        {"failed then succeeded", {}, failedThenSucceeded, ""},
        {"storage not answering within the limit",
         {},
         {recorded(kStateStorage, "unreachable: Couldn't connect", 59)},
         ""},
        {"storage not answering past the limit",
         {},
         {recorded(kStateStorage, "unreachable: Couldn't connect", 61)},
         "the storage has not answered the agent for 61 min (limit 60 min): Couldn't connect"},
        {"storage answering for long", {}, {recorded(kStateStorage, "reachable", 600)}, ""},
        {"storage not answering when the agent stopped",
         {},
         {recorded(kStateStorage, "unreachable: Couldn't connect", 600)},
         "",
         false},
        {"work waiting, no agent",
         {row(1, "db1", "L", false, "2025-04-02T11:55:00Z")},
         {},
         "1 backup sets wait for upload and no agent runs in this directory",
         false},
        {"only a reported database's sets wait, no agent",
         {row(1, "db1", "L", false, "2025-04-02T11:55:00Z")},
         {recorded("reported.db1", "", 10)},
         "",
         false},
        {"a gap the agent recorded",
         {row(1, "db1", "L", true, "2025-04-02T11:50:00Z", "100", "200")},
         {recorded("chainGap.db1", "backup set 2 does not follow backup set 1", 5)},
         "log chain of db1 has a gap: backup set 2 does not follow backup set 1"},
        {"a gap the agent saw healed",
         {row(1, "db1", "L", true, "2025-04-02T11:50:00Z", "100", "200")},
         {recorded("chainGap.db1", "", 5)},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MetaSnapshot snap;
        snap.rows = c.rows;
        snap.state = c.state;
        const StatusReport r = BuildStatusReport(snap, sources(c.agentRunning), 60);
        if (*c.expected == '\0') {
            // front() is evaluated only when the expectation fails, and then the list has an
            // element.
            EXPECT_TRUE(r.attention.empty()) << r.attention.front();
            EXPECT_EQ(r.ExitCode(), kStatusAllMoving);
        } else {
            // Exactly one line is wanted, so one cause must not be announced twice; the check also
            // guards the [0] below.
            ASSERT_EQ(r.attention.size(), 1u);
            // rfind with position 0 can match only at the start, so this compares a prefix and
            // leaves the rest of the line free.
            EXPECT_EQ(r.attention[0].rfind(c.expected, 0), 0u) << r.attention[0];
            EXPECT_EQ(r.ExitCode(), kStatusNeedsAttention);
        }
    }
}

TEST_F(AgentStatus, JsonCarriesTheSameReportInOneObject) {
    MetaSnapshot snap;
    snap.rows = {row(1, "db1", "D", true, "2025-04-02T10:00:00Z"), row(2, "db1", "L", false, "2025-04-02T10:30:00Z")};
    // 115 minutes before noon is 10:05, the lastSuccessfulUpload expected below.
    snap.state.insert(recorded(kStateLastUploadSuccess, "db1_1.bak", 115));
    const StatusReport r = BuildStatusReport(snap, sources(), 30);
    const std::string text = FormatStatusJSON(r);
    // The first line feed is also the last character, so the whole object is on one line.
    ASSERT_EQ(text.find('\n'), text.size() - 1);
    const auto j = nlohmann::json::parse(text);
    const auto& db = j["databases"][0];
    EXPECT_EQ(db["name"], "db1");
    EXPECT_EQ(db["lastFullUploaded"]["setId"], 1);
    EXPECT_EQ(db["lastFullUploaded"]["time"], "2025-04-02 10:00:00");
    EXPECT_TRUE(db["lastLogUploaded"].is_null());
    // The log set is harvested but not uploaded, so it appears here while lastLogUploaded is null.
    EXPECT_EQ(db["lastLogHarvested"]["setId"], 2);
    EXPECT_EQ(db["oldestWaiting"]["reason"], "file missing");
    // From 10:30 to 12:00 is 90 minutes, three times the limit of 30 passed above, which accounts
    // for the single attention line and the exit code.
    EXPECT_EQ(db["oldestWaiting"]["waitedSeconds"], 5400);
    EXPECT_EQ(db["lastBackupReported"], false);
    EXPECT_EQ(j["totals"]["lastSuccessfulUpload"], "2025-04-02 10:05:00");
    EXPECT_EQ(j["totals"]["waitingBytes"], 1000);
    EXPECT_EQ(j["waitLimitMinutes"], 30);
    EXPECT_EQ(j["attention"].size(), 1u);
    EXPECT_EQ(j["exitCode"], kStatusNeedsAttention);
    EXPECT_EQ(j["agent"]["running"], true);
    EXPECT_TRUE(j["agent"]["pid"].is_null());
    // The snapshot has no kStateStorage entry, so reachability is unknown, null and not false; the
    // text form says "not asked yet".
    EXPECT_TRUE(j["storage"]["reachable"].is_null());
    EXPECT_TRUE(j["lastError"].is_null());
    EXPECT_EQ(j["allReported"], false);
    // The text form says the same.
    const std::string plain = FormatStatusText(r);
    EXPECT_NE(plain.find("oldest waiting: set 2 (db1_2.trn), waited 90 min: file missing"), std::string::npos) << plain;
    EXPECT_NE(plain.find("needs attention: set 2 of db1 has waited 90 min (limit 30 min): file missing"),
              std::string::npos)
        << plain;
    EXPECT_NE(plain.find("\nagent: running\nstorage: not asked yet\n"), std::string::npos) << plain;
}

}  // namespace
}  // namespace orv
