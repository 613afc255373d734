// The operator's status and verify modes beside a real agent run against mssql-emu and kiv-local.
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kiv/client.h"
#include "kiv/upload_file.h"
#include "mssql/mssql_client.h"
#include "agent_test.h"
#include "child_process.h"
#include "json_text.h"
#include "redact.h"
#include "request_log.h"
#include "servers.h"
#include "temp_dir.h"
#include "text_wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orv;
using namespace testsupport;

constexpr const char* kTask = "task-op";
// The parameter file carries the task id but no bucket name, so this has to stay
// "orv-mssql-backup-" followed by kTask; change the two together.
constexpr const char* kBucket = "orv-mssql-backup-task-op";
// At the 4 MiB/s set in writeParams, 45 MiB take about 11 seconds, long enough for repeated status
// runs to catch a percentage between 0 and 100. A smaller file or a higher rate narrows that
// window.
constexpr size_t kBigFile = 45u << 20;  // three parts of 20 MiB, some seconds at 4 MiB/s

// Fixture that adds an emulated SQL Server to the bucket server and directories of AgentTest. A
// test writes the parameter file, records backups in the emulator's history, starts the agent in
// work_, and then runs the same program again in that directory as Status or Verify.
class OperatorModes : public testsupport::AgentTest {
protected:
    OperatorModes() : AgentTest(kBucket, "orv-operator") {}

    void SetUp() override {
        // A fatal failure inside the base SetUp returns from that function alone. The macro makes
        // this one return too, so the emulator is not started on a half-built fixture.
        ASSERT_NO_FATAL_FAILURE(AgentTest::SetUp());
        ASSERT_TRUE(emu_.Start()) << emu_.err();
    }

    // The doubled braces are fmt escapes for the literal braces of the JSON. The backup directory
    // is escaped because a Windows path holds backslashes, which would otherwise break the JSON
    // string.
    void writeParams(const fs::path& dir) {
        WriteFile(
            dir / "startParam.json",
            fmt::format(R"({{"biz":"OnlyUpload","ak":"{}","sk":"{}","taskId":"{}","kivEndpoint":"{}",)"
                        R"("region":"{}","host":"127.0.0.1","port":{},"username":"{}","password":"{}",)"
                        R"("backupStartDate":"2020-01-01 00:00:00","backupDBList":"db1, db2",)"
                        R"("uploadRateMBLimit":4,"localBackupFileDir":"{}"}})",
                        KivLocalServer::kAK, KivLocalServer::kSK, kTask, kiv_.endpoint(), KivLocalServer::kRegion,
                        emu_.port(), EmuServer::kLogin, EmuServer::kPassword, testsupport::JsonEscaped(bak_.string())));
    }

    // A run of the program in the working directory, output with the secrets blanked.
    ProcessResult run(const std::vector<std::string>& args, const fs::path& cwd) {
        std::vector<std::string> argv{ORV_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        ProcessResult r = RunProcess(argv, ProcessOptions{cwd.string(), {{"TZ", "UTC0"}}, ""}, 60s);
        // The tests search this redacted text for the "<redacted>" marker: finding it means the
        // program printed a secret. Blanking here also keeps secrets out of the failure messages,
        // which print r.out and r.err.
        r.out = testsupport::Redact(r.out, {KivLocalServer::kSK, EmuServer::kPassword});
        r.err = testsupport::Redact(r.err, {KivLocalServer::kSK, EmuServer::kPassword});
        return r;
    }
    // Runs Status once and parses its output. With exceptions turned off, output that is not JSON
    // gives a discarded value instead of a throw, so a polling caller can simply try again.
    // `result` receives the exit code and text of the same run.
    nlohmann::json statusJson(ProcessResult* result = nullptr) {
        ProcessResult r = run({"-biz", "Status", "-json"}, work_);
        if (result) *result = r;
        return nlohmann::json::parse(r.out, nullptr, false);
    }
    // Gives a copy of the entry with this name, or JSON null when the status did not parse or does
    // not list the database. Callers in polling loops rely on that null to mean "not yet".
    static nlohmann::json database(const nlohmann::json& status, const std::string& name) {
        if (status.is_discarded()) return nullptr;
        for (const auto& db : status["databases"])
            if (db["name"] == name) return db;
        return nullptr;
    }

    // Adds an entry to the emulator's backup history without creating the file, which lets a test
    // record a backup whose file is still missing. Both client calls return something that tests
    // false on success. The order of the calls is the order of the sets.
    void record(const std::string& kind, const std::string& db, const fs::path& file) {
        MSSQLClient client("127.0.0.1", emu_.port(), EmuServer::kLogin, EmuServer::kPassword);
        EXPECT_FALSE(client.InitDB());
        EXPECT_FALSE(client.ExecSQL(fmt::format("EMU RECORD BACKUP {} {} TO DISK = '{}'", kind, db, file.string())));
    }

    std::string log() { return testsupport::Redact(ReadFile(work_ / "orvBackupAgent.log"), {KivLocalServer::kSK}); }

    // dir_ belongs to the base class, which is constructed before this member and destroyed after
    // it, so the emulator's directory path can be built here.
    EmuServer emu_{dir_ / "emu",
                   R"J({"edition": "Enterprise Edition (64-bit)", "backup_bytes": 300000, "backup_seconds": 0,)J"
                   R"J("databases": [{"name": "db1", "recovery_model": 1}, {"name": "db2", "recovery_model": 1}]})J"};
};

// Follows one agent run through the reasons a set can wait: file missing, queued, file growing,
// uploading, and then nothing waiting. After that the agent is killed and the bucket is damaged
// step by step, so that each kind of difference Verify reports has a known cause.
TEST_F(OperatorModes, StatusWhileTheAgentUploadsThenVerifyOfTheBucket) {
    writeParams(work_);
    // Set 1: a finished full backup of db1. Set 2: a full backup of db2 whose file is not there
    // yet. Set 3: a log backup of db1, queued behind set 2.
    WriteFile(bak_ / "db1_FULL.bak", std::string(300000, 'a'));
    WriteFile(bak_ / "db1_LOG.trn", std::string(300000, 'l'));
    record("DATABASE", "db1", bak_ / "db1_FULL.bak");
    record("DATABASE", "db2", bak_ / "db2_FULL.bak");
    record("LOG", "db1", bak_ / "db1_LOG.trn");
    Process agent({ORV_BIN}, ProcessOptions{work_.string(), {{"TZ", "UTC0"}}, ""});

    // The finished set reaches the bucket; set 2 waits for its file.
    nlohmann::json st;
    ASSERT_TRUE(Eventually(
        [&] {
            st = statusJson();
            const auto db2 = database(st, "db2");
            // Indexing the temporary for db1 is harmless even when it is null, since a non-const
            // null turns into an object with a null member and the poll goes on. db2 is const,
            // where indexing a null throws, so is_object has to come first.
            return !database(st, "db1")["lastFullUploaded"].is_null() && db2.is_object() &&
                   db2["oldestWaiting"].is_object() && db2["oldestWaiting"]["reason"] == "file missing";
        },
        60s))
        << st.dump(2) << log();
    {
        ProcessResult text = run({"-biz", "Status"}, work_);
        EXPECT_EQ(text.exitCode, 0) << text.out << text.err;
        EXPECT_NE(text.out.find("database db1\n  last full harvested: set "), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("  oldest waiting: set "), std::string::npos) << text.out;
        EXPECT_NE(text.out.find(": file missing (not in " + bak_.string() + ")\n"), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("all is moving\n"), std::string::npos) << text.out;
        const auto db1 = database(st, "db1");
        // The log file of db1 is already on disk, so its reason is its place behind set 2 and not
        // a missing file. One waiting set for db1 and one for db2 give the total of 2.
        EXPECT_EQ(db1["oldestWaiting"]["reason"], "queued") << st.dump(2);
        EXPECT_EQ(db1["waitingSets"], 1);
        EXPECT_EQ(st["totals"]["waitingSets"], 2);
        // Waiting is not a failure by itself: two sets wait here and the exit code is still 0. It
        // becomes 3 below when the limit is lowered to 0 minutes.
        EXPECT_EQ(st["exitCode"], 0);
        EXPECT_FALSE(st["totals"]["lastSuccessfulUpload"].is_null());
        // A limit of 0 minutes: a set that has waited at all needs a person.
        std::this_thread::sleep_for(1s);
        ProcessResult strict = run({"-biz", "Status", "-waitLimitMinutes", "0"}, work_);
        EXPECT_EQ(strict.exitCode, 3) << strict.out;
        EXPECT_NE(strict.out.find("needs attention: set "), std::string::npos) << strict.out;
        EXPECT_NE(strict.out.find("of db2 has waited"), std::string::npos) << strict.out;
    }

    // The file appears and grows for a while.
    std::atomic<bool> stop = false;
    // Writes 46,985,920 bytes at once and then appends 1000 bytes about every 50 ms until told to
    // stop. Each append opens and closes its own stream, so the new size reaches the file system
    // and a status run can see the growth.
    std::thread grow([&] {
        {
            std::ofstream f(bak_ / "db2_FULL.bak", std::ios::binary);
            f << std::string(kBigFile - 200000, 'b');
        }
        while (!stop) {
            std::ofstream(bak_ / "db2_FULL.bak", std::ios::binary | std::ios::app) << std::string(1000, 'g');
            std::this_thread::sleep_for(50ms);
        }
    });
    // The result is kept in a variable instead of being asserted at once. A failing ASSERT returns
    // from the test, and destroying a thread that has not been joined terminates the whole
    // process, so stop and join must come first.
    const bool sawGrowing = Eventually(
        [&] {
            st = statusJson();
            return database(st, "db2")["oldestWaiting"]["reason"] == "file growing";
        },
        30s);
    stop = true;
    grow.join();
    ASSERT_TRUE(sawGrowing) << st.dump(2);
    std::error_code ec;
    // Taken after the join, when the size is final. It depends on how many appends were made, so
    // the Verify text below is compared with this value and not with kBigFile.
    const auto bigSize = static_cast<int64_t>(fs::file_size(bak_ / "db2_FULL.bak", ec));

    // Then it is uploaded, paced at 4 MiB/s: the status shows how far.
    ASSERT_TRUE(Eventually(
        [&] {
            st = statusJson();
            const auto w = database(st, "db2")["oldestWaiting"];
            // The type checks come before the comparisons because the percentage may not be a
            // number yet. Requiring more than 0 proves real progress, and the check after the loop
            // looks at the same status for the upper bound.
            return w.is_object() && w["reason"] == "uploading" && w["percent"].is_number() && w["percent"] > 0;
        },
        60s))
        << st.dump(2) << log();
    EXPECT_LT(database(st, "db2")["oldestWaiting"]["percent"], 100);

    // After: nothing waits, and all is moving.
    ProcessResult done;
    ASSERT_TRUE(Eventually(
        [&] {
            // `done` and `st` come from the same run, so the exit code checked below belongs to
            // the status that reported no waiting sets.
            st = statusJson(&done);
            return st.is_object() && st["totals"]["waitingSets"] == 0;
        },
        90s))
        << st.dump(2) << log();
    EXPECT_EQ(done.exitCode, 0);
    EXPECT_EQ(st["totals"]["uploadedSets"], 3);
    EXPECT_TRUE(database(st, "db2")["oldestWaiting"].is_null());
    EXPECT_EQ(database(st, "db2")["lastFullUploaded"]["file"], "db2_FULL.bak");
    EXPECT_TRUE(st["attention"].empty());

    // Verify of the whole bucket: nothing differs.
    ASSERT_TRUE(Eventually([&] { return kiv_.GetText("orv_backup_meta.csv").has_value(); }, 20s));
    // The wait above is already satisfied by a manifest written after an earlier set, because the
    // object is rewritten after every upload. Without the pause Verify could meet an outdated one.
    std::this_thread::sleep_for(2s);  // the manifest follows the last file
    ProcessResult whole = run({"-biz", "Verify"}, work_);
    EXPECT_EQ(whole.exitCode, 0) << whole.out << whole.err;
    // The four objects are the three backup files and the manifest; the CRC-64 count covers three
    // of them.
    EXPECT_NE(whole.out.find("checked 4 objects (3 with CRC-64), 0 open uploads: nothing differs\n"), std::string::npos)
        << whole.out << whole.err;

    // One object removed, one overwritten with other bytes of the same size.
    agent.Kill();
    // Removing the metadata file makes the bucket server treat the object as absent. The assertion
    // on remove fails if the file is not at this path, so a changed storage layout shows up here
    // and not as a puzzling Verify result.
    ASSERT_TRUE(fs::remove(kiv_.dataDir() / kBucket / "objects" / "db1_FULL.bak#meta.json"));
    ASSERT_EQ(kiv_.PutText("db1_LOG.trn", std::string(300000, 'X')), "");
    ProcessResult broken = run({"-biz", "Verify"}, work_);
    EXPECT_EQ(broken.exitCode, 3) << broken.out << broken.err;
    EXPECT_NE(broken.out.find("db1_FULL.bak"), std::string::npos) << broken.out;
    EXPECT_NE(broken.out.find("object missing"), std::string::npos) << broken.out;
    EXPECT_NE(broken.out.find("crc differs"), std::string::npos) << broken.out;
    // One missing object and one with a different CRC. The overwritten log kept its 300000 bytes,
    // so a comparison of sizes could not have found it.
    EXPECT_NE(broken.out.find("2 differences"), std::string::npos) << broken.out;
    // An object of another size.
    ASSERT_EQ(kiv_.PutText("db2_FULL.bak", "short"), "");
    ProcessResult resized = run({"-biz", "Verify"}, work_);
    EXPECT_EQ(resized.exitCode, 3);
    EXPECT_NE(resized.out.find("size differs"), std::string::npos) << resized.out;
    // Both sizes must be named: the local file's, measured after it stopped growing, and the 5
    // bytes of "short" now in the bucket.
    EXPECT_NE(resized.out.find(fmt::format("{} bytes", bigSize)), std::string::npos) << resized.out;
    EXPECT_NE(resized.out.find(" 5 bytes\n"), std::string::npos) << resized.out;

    // Neither mode printed a secret.
    for (const ProcessResult* r : {&whole, &broken, &resized, &done}) {
        EXPECT_EQ(r->out.find("<redacted>"), std::string::npos) << r->out;
        EXPECT_EQ(r->err.find("<redacted>"), std::string::npos) << r->err;
    }
}

// An upload that a checkpoint records as open for a file already uploaded is named and, when
// asked, aborted; the storage is not written otherwise.
TEST_F(OperatorModes, VerifyNamesStaleUploadsAndAbortsThemOnlyWhenAsked) {
    writeParams(work_);
    WriteFile(bak_ / "db1_FULL.bak", std::string(300000, 'a'));
    record("DATABASE", "db1", bak_ / "db1_FULL.bak");
    {
        Process agent({ORV_BIN}, ProcessOptions{work_.string(), {{"TZ", "UTC0"}}, ""});
        ASSERT_TRUE(Eventually([&] { return kiv_.GetText("orv_backup_meta.csv").has_value(); }, 60s)) << log();
        std::this_thread::sleep_for(1s);
    }
    // A multipart upload of the same key left open, as a stop between complete and the removal
    // of the checkpoint would leave it.
    auto client = kiv::NewClientV2(
        kiv_.endpoint(), {kiv::WithRegion(KivLocalServer::kRegion),
                          kiv::WithCredentials(kiv::NewStaticCredentials(KivLocalServer::kAK, KivLocalServer::kSK))});
    ASSERT_TRUE(client);
    kiv::CreateMultipartUploadV2Input create;
    create.Bucket = kBucket;
    create.Key = "db1_FULL.bak";
    auto created = (*client)->CreateMultipartUploadV2(kiv::Context(), create);
    ASSERT_TRUE(created) << created.error().Text();
    const std::string filePath = (bak_ / "db1_FULL.bak").string();
    // The path is computed from the bucket, key and file path by the client library's own
    // function, so the planted checkpoint lies where Verify looks for it. Any of these values that
    // differs from the agent's would give another path.
    const std::string cpPath = kiv::getUploadCheckpointFilePath(bak_.string(), filePath, kBucket, "db1_FULL.bak");
    // The upload id is that of the upload just created, which ties the checkpoint to something
    // really open on the server. The size matches the 300000-byte file, and the empty part list
    // means no part was sent.
    WriteFile(cpPath, fmt::format(R"({{"Bucket":"{}","Key":"db1_FULL.bak","UploadID":"{}","PartSize":20971520,)"
                                  R"("FilePath":"{}","FileInfo":{{"Size":300000}},"PartsInfo":[]}})",
                                  kBucket, created->UploadID, testsupport::JsonEscaped(filePath)));
    const fs::path uploads = kiv_.dataDir() / kBucket / "uploads" / created->UploadID;
    ASSERT_TRUE(fs::exists(uploads));

    // Counted just before the run, so that the loop below examines the requests of this Verify and
    // not those of the agent or of the multipart creation above.
    const size_t before = testsupport::ReadRequestLog(kiv_.requestLog(), kBucket).size();
    ProcessResult named = run({"-biz", "Verify"}, work_);
    EXPECT_EQ(named.exitCode, 3) << named.out << named.err;
    // Without the switch the bucket is only read.
    const auto requests = testsupport::ReadRequestLog(kiv_.requestLog(), kBucket);
    // Without this check the loop would pass without testing anything if Verify had sent no
    // request.
    ASSERT_GT(requests.size(), before);
    for (size_t i = before; i < requests.size(); ++i) EXPECT_EQ(requests[i].method, "GET") << requests[i].key;
    EXPECT_NE(named.out.find("stale upload"), std::string::npos) << named.out;
    EXPECT_NE(
        named.out.find("open multipart upload: db1_FULL.bak (file " + filePath + "), upload id " + created->UploadID),
        std::string::npos)
        << named.out;
    EXPECT_TRUE(fs::exists(uploads));
    EXPECT_TRUE(fs::exists(cpPath));

    ProcessResult aborted = run({"-biz", "Verify", "-abortStaleUploads"}, work_);
    EXPECT_NE(aborted.out.find(": file uploaded, aborted\n"), std::string::npos) << aborted.out << aborted.err;
    // Aborting has to clear both sides, the open upload on the server and the local checkpoint.
    // The plain Verify that follows then finds nothing stale and returns 0.
    EXPECT_FALSE(fs::exists(uploads));
    EXPECT_FALSE(fs::exists(cpPath));
    ProcessResult clean = run({"-biz", "Verify"}, work_);
    EXPECT_EQ(clean.exitCode, 0) << clean.out;
}

// Settings from the command line when there is no parameter file; one clear line when the local
// database or the bucket cannot be read; nothing created in the working directory.
TEST_F(OperatorModes, SettingsAndFailuresOutsideAnAgentsDirectory) {
    const fs::path empty = dir_ / "empty";
    fs::create_directories(empty);
    ProcessResult noDb = run({"-biz", "Status", "-taskId", kTask, "-localBackupFileDir", bak_.string()}, empty);
    EXPECT_EQ(noDb.exitCode, 1);
    EXPECT_EQ(noDb.out, "");
    EXPECT_EQ(noDb.err,
              "Status failed: cannot read the local database ./orvBackupManifest.db: unable to open database file\n");
    // An ordinary SQLite open creates a missing database, which would leave a file here and hide
    // the error expected above.
    EXPECT_TRUE(fs::is_empty(empty)) << "the status created a file";

    // The database is missing here as well, yet the message names the setting, so the settings are
    // checked before the database is opened.
    ProcessResult noDir = run({"-biz", "Status", "-taskId", kTask}, empty);
    EXPECT_EQ(noDir.exitCode, 1);
    EXPECT_EQ(noDir.err, "Status failed: localBackupFileDir is not given in the command line\n");

    // A parameter file supplies the settings; the bucket is down.
    writeParams(work_);
    WriteFile(bak_ / "db1_FULL.bak", std::string(1000, 'a'));
    record("DATABASE", "db1", bak_ / "db1_FULL.bak");
    {
        Process agent({ORV_BIN}, ProcessOptions{work_.string(), {{"TZ", "UTC0"}}, ""});
        ASSERT_TRUE(Eventually([&] { return kiv_.GetText("orv_backup_meta.csv").has_value(); }, 60s)) << log();
    }
    kiv_.Stop();
    ProcessResult down = run({"-biz", "Verify"}, work_);
    EXPECT_EQ(down.exitCode, 1);
    EXPECT_EQ(down.out, "");
    // rfind with position 0 tests for a prefix. The rest of the line is left open because it holds
    // the cause of the failed connection; the newline count below still requires a single line.
    EXPECT_EQ(down.err.rfind("Verify failed: cannot read object db1_FULL.bak: ", 0), 0u) << down.err;
    EXPECT_EQ(std::count(down.err.begin(), down.err.end(), '\n'), 1) << down.err;
    EXPECT_EQ(down.err.find("<redacted>"), std::string::npos) << down.err;
    // The status needs no bucket.
    ProcessResult status = run({"-biz", "Status"}, work_);
    EXPECT_EQ(status.exitCode, 0) << status.out << status.err;
    EXPECT_NE(status.out.find("total: 1 sets, 1 uploaded, 0 waiting (0 bytes), 0 passed over\n"), std::string::npos)
        << status.out;
}

}  // namespace
