// The real agent against mssql-emu and kiv-local under faults: the agent killed in the middle of a
// large upload, the storage service down for 40 seconds, and refusals of single requests. Every
// backup must reach the bucket whole and be listed in the manifest object exactly once, and no
// secret may show up in the log, on the console or in the bucket.
#include <isa-l/crc64.h>
#include <sqlite3.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "model/manifest_csv.h"
#include "mssql/mssql_client.h"
#include "agent_test.h"
#include "child_process.h"
#include "redact.h"
#include "servers.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace orv;
using namespace testsupport;

constexpr const char* kTask = "task-faults";
constexpr const char* kBucket = "orv-mssql-backup-task-faults";
constexpr int64_t kPartSize = 20971520;

bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit, std::chrono::milliseconds step = 200ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(step);
    }
    return pred();
}

size_t countMatches(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    return static_cast<size_t>(
        std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

std::string regexEscape(const std::string& s) {
    return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

uint64_t crcOfFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<char> buf(4 << 20);
    uint64_t crc = 0;
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const auto n = in.gcount();
        if (n > 0) crc = crc64_ecma_refl(crc, reinterpret_cast<const uint8_t*>(buf.data()), static_cast<uint64_t>(n));
    }
    return crc;
}

uint64_t crcOfText(const std::string& text) {
    return crc64_ecma_refl(0, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint64_t>(text.size()));
}

std::string randomBytes(size_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        const uint64_t v = rng();
        std::memcpy(s.data() + i, &v, 8);
    }
    return s;
}

// One line of kiv-local's request log.
struct Req {
    std::string op, key, uploadId, note;
    int part = 0;
    int status = 0;
    int64_t timeMs = 0;
    std::map<std::string, std::string> headers;
};

int64_t parseLogTime(const std::string& t) {  // 2025-01-02T03:04:05.123Z
    std::tm tm{};
    if (t.size() < 23 || !strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) return 0;
    return static_cast<int64_t>(timegm(&tm)) * 1000 + std::stoi(t.substr(20, 3));
}

// Requests that named an object of the bucket (keys here need no percent-encoding).
std::vector<Req> requestLog(const fs::path& file) {
    std::vector<Req> out;
    std::ifstream in(file);
    const std::string prefix = std::string("/") + kBucket + "/";
    for (std::string line; std::getline(in, line);) {
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;  // a line still being written
        Req r;
        const std::string path = j.value("path", "");
        if (!path.starts_with(prefix)) continue;
        r.key = path.substr(prefix.size());
        r.op = j.value("op", "");
        r.status = j.value("status", 0);
        r.note = j.value("note", "");
        r.timeMs = parseLogTime(j.value("time", ""));
        const json& q = j["query"];
        if (q.is_object()) {
            if (q.contains("uploadId") && q["uploadId"].is_string()) r.uploadId = q["uploadId"];
            if (q.contains("partNumber") && q["partNumber"].is_string())
                r.part = std::stoi(q["partNumber"].get<std::string>());
        }
        if (j["headers"].is_object())
            for (const auto& [k, v] : j["headers"].items())
                if (v.is_string()) r.headers[k] = v;
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<Req> requestsOf(const std::vector<Req>& all, const std::string& key, const std::string& op,
                            int status = -1) {
    std::vector<Req> out;
    for (const Req& r : all)
        if (r.key == key && r.op == op && (status < 0 || r.status == status)) out.push_back(r);
    return out;
}

// Set IDs of the manifest object's records, in order (duplicates kept).
std::vector<int64_t> csvIds(const std::string& csv) {
    std::vector<int64_t> ids;
    size_t start = 0;
    for (size_t nl; (nl = csv.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = csv.substr(start, nl - start);
        if (!line.empty()) ids.push_back(std::stoll(line.substr(0, line.find(','))));
    }
    return ids;
}

class AgentFaults : public testsupport::AgentTest {
protected:
    AgentFaults() : AgentTest(kBucket) {}

    // mssql-emu seeded with `seed` (kiv-local runs from SetUp() on).
    void startServers(const std::string& seed) {
        emu_ = std::make_unique<EmuServer>(dir_ / "emu", seed);
        ASSERT_TRUE(emu_->Start()) << emu_->err();
    }

    void writeParams(const std::string& biz, int logBackupInterval = 1) {
        WriteFile(
            work_ / "startParam.json",
            fmt::format(R"({{"biz":"{}","ak":"{}","sk":"{}","taskId":"{}","kivEndpoint":"{}","region":"{}",)"
                        R"("host":"127.0.0.1","port":{},"username":"{}","password":"{}",)"
                        R"("backupStartDate":"2020-01-01 00:00:00","backupDBList":"db1",)"
                        R"("logBackupInterval":{},"localBackupFileDir":"{}"}})",
                        biz, KivLocalServer::kAK, KivLocalServer::kSK, kTask, kiv_.endpoint(), KivLocalServer::kRegion,
                        emu_->port(), EmuServer::kLogin, EmuServer::kPassword, logBackupInterval, bak_.string()));
    }

    void startAgent() {
        agent_ = std::make_unique<Process>(std::vector<std::string>{ORV_BIN},
                                           ProcessOptions{work_.string(), {{"TZ", "UTC0"}}, ""});
    }

    // Ends the agent with SIGKILL, keeping what it wrote on its console.
    void killAgent() {
        agent_->Kill();
        console_ += agent_->Out() + agent_->Err();
        agent_.reset();
    }

    // What the agent wrote, as read by the secret checks.
    std::string rawConsole() { return console_ + (agent_ ? agent_->Out() + agent_->Err() : std::string()); }
    std::string rawLog() { return ReadFile(work_ / "orvBackupAgent.log"); }
    // The same for checks and failure messages: a credential that leaked is not printed again.
    std::string console() { return Redact(rawConsole(), {KivLocalServer::kSK, EmuServer::kPassword}); }
    std::string log() { return Redact(rawLog(), {KivLocalServer::kSK, EmuServer::kPassword}); }
    void setFaults(const std::string& rules) { WriteFile(kiv_.faultsFile(), rules); }

    void emuAdmin(const std::string& sql) {
        MSSQLClient client("127.0.0.1", emu_->port(), EmuServer::kLogin, EmuServer::kPassword);
        ASSERT_FALSE(client.InitDB());
        ASSERT_FALSE(client.ExecSQL(sql)) << sql;
    }

    // The server's backup history, with file names as the agent stores them once uploaded.
    std::vector<BackupFile> history() {
        MSSQLClient client("127.0.0.1", emu_->port(), EmuServer::kLogin, EmuServer::kPassword);
        if (client.InitDB()) return {};
        auto files = client.QueryBackupMeta("'db1'", "2020-01-01 00:00:00", 0, false);
        if (!files) return {};
        for (auto& f : *files) {
            f.PhysicalDeviceName = fs::path(f.PhysicalDeviceName).filename().string();
            f.IsUpload = "Y";
        }
        return *files;
    }

    // The object's metadata file in kiv-local's store, none when absent.
    std::optional<json> objectMeta(const std::string& key) {
        const fs::path p = kiv_.dataDir() / kBucket / "objects" / (key + "#meta.json");
        if (!fs::exists(p)) return std::nullopt;
        json j = json::parse(ReadFile(p), nullptr, false);
        if (j.is_discarded()) return std::nullopt;
        return j;
    }

    // The checkpoint the uploader keeps beside a backup file, none when absent.
    std::optional<json> checkpointOf(const std::string& file) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(bak_, ec)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(file + ".") && name.ends_with(".upload")) {
                json j = json::parse(ReadFile(e.path()), nullptr, false);
                if (!j.is_discarded()) return j;
            }
        }
        return std::nullopt;
    }

    static size_t completedParts(const json& cp) {
        size_t n = 0;
        if (cp.contains("PartsInfo") && cp["PartsInfo"].is_array())
            for (const json& p : cp["PartsInfo"])
                if (p.value("IsCompleted", false)) ++n;
        return n;
    }

    // Waits until every set of the server's history is listed in the manifest object, then checks
    // that each is listed once, in order, exactly as the agent's manifest format writes it, and
    // that each set's object holds the local file's bytes.
    void expectWholeHistoryUploadedOnce(std::chrono::seconds limit, const std::set<std::string>& rewritten = {}) {
        std::vector<BackupFile> hist;
        std::string csv;
        const bool done = eventually(
            [&] {
                hist = history();
                csv = kiv_.GetText(kManifestFileName).value_or("");
                return !hist.empty() && csv == FormatManifestCSV(hist);
            },
            limit, 500ms);
        ASSERT_TRUE(done) << "manifest object:\n" << csv << "\nhistory sets: " << hist.size() << "\n" << log();
        const auto ids = csvIds(csv);
        EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), ids.size()) << csv;
        // The local manifest file is the object's source (it may already list a set uploaded since).
        EXPECT_TRUE(ReadFile(bak_ / kManifestFileName).starts_with(csv));

        const auto reqs = requestLog(kiv_.requestLog());
        for (const BackupFile& f : hist) {
            const fs::path local = bak_ / f.PhysicalDeviceName;
            auto meta = objectMeta(f.PhysicalDeviceName);
            ASSERT_TRUE(meta) << f.PhysicalDeviceName;
            EXPECT_EQ((*meta)["size"].get<uint64_t>(), fs::file_size(local)) << f.PhysicalDeviceName;
            const uint64_t crc = crcOfFile(local);
            EXPECT_EQ((*meta)["crc64"].get<uint64_t>(), crc) << f.PhysicalDeviceName;
            // The bytes the service gives back for the object.
            const auto stored = kiv_.GetText(f.PhysicalDeviceName);
            ASSERT_TRUE(stored) << f.PhysicalDeviceName;
            EXPECT_EQ(crcOfText(*stored), crc) << f.PhysicalDeviceName;
            // Stored by one completed upload: a finished backup is not written again.
            if (!rewritten.contains(f.PhysicalDeviceName)) {
                EXPECT_EQ(requestsOf(reqs, f.PhysicalDeviceName, "complete", 200).size(), 1u) << f.PhysicalDeviceName;
            }
            // The checkpoint goes with the finished upload.
            EXPECT_FALSE(checkpointOf(f.PhysicalDeviceName)) << f.PhysicalDeviceName;
        }
    }

    // No secret key, SQL password or signature in the log, on the console or in any object.
    void expectNoSecrets() {
        std::vector<std::pair<std::string, std::string>> texts = {{"log", rawLog()}, {"console", rawConsole()}};
        for (const std::string& key : kiv_.Keys()) {
            if (auto text = kiv_.GetText(key)) texts.emplace_back(key, std::move(*text));
        }
        ASSERT_GE(texts.size(), 3u);
        for (const auto& [where, text] : texts) {
            const std::pair<const char*, const char*> secrets[] = {{"the secret key", KivLocalServer::kSK},
                                                                   {"the SQL password", EmuServer::kPassword},
                                                                   {"a signature", "Signature="},
                                                                   {"a credential", "Credential="},
                                                                   {"an authorization", "KIV4-HMAC-SHA256 "}};
            for (const auto& [what, secret] : secrets) {
                EXPECT_EQ(text.find(secret), std::string::npos) << what << " in " << where;
            }
        }
    }

    std::unique_ptr<EmuServer> emu_;
    std::unique_ptr<Process> agent_;
    std::string console_;
};

// The agent is killed while it uploads a 200 MiB full backup, three of its ten parts stored; the
// restarted agent sends only the seven missing parts of the same multipart upload.
TEST_F(AgentFaults, KilledMidUploadResumesFromItsCheckpoint) {
    startServers(R"J({"edition": "Enterprise Edition (64-bit)", "backup_bytes": 209715200, "backup_seconds": 2,)J"
                 R"J("databases": [{"name": "db1", "recovery_model": 1}]})J");
    if (HasFatalFailure()) return;
    // Part 4 is held back long enough to kill the agent while it is being sent.
    setFaults(R"([{"op": "part", "part": 4, "delay_ms": 8000}])");
    writeParams("FullAndRecurringLogBackup");
    startAgent();
    // Only the full backup is large; the log backups after it are small.
    ASSERT_TRUE(eventually([&] { return log().find("sql:BACKUP DATABASE [db1]") != std::string::npos; }, 30s, 50ms))
        << log() << console();
    emuAdmin("EMU SET BACKUP BYTES 300000 SECONDS 0");

    std::string fullName;
    const std::regex startRe(R"(Start Upload file:(db1_[0-9_]+_FULL\.bak)\n)");
    ASSERT_TRUE(eventually(
        [&] {
            std::smatch m;
            const std::string text = log();
            if (std::regex_search(text, m, startRe)) fullName = m[1];
            return !fullName.empty();
        },
        40s))
        << log();
    ASSERT_EQ(fs::file_size(bak_ / fullName), 209715200u);

    // Three parts stored and recorded in the checkpoint: kill.
    ASSERT_TRUE(eventually(
        [&] {
            auto cp = checkpointOf(fullName);
            return requestsOf(requestLog(kiv_.requestLog()), fullName, "part", 200).size() == 3 && cp &&
                   completedParts(*cp) == 3;
        },
        30s, 50ms))
        << log();
    killAgent();
    setFaults("[]");
    auto cp = checkpointOf(fullName);
    ASSERT_TRUE(cp);
    EXPECT_EQ(completedParts(*cp), 3u);
    const std::string uploadId = (*cp)["UploadID"];
    EXPECT_FALSE(objectMeta(fullName));

    startAgent();
    ASSERT_TRUE(eventually([&] { return objectMeta(fullName).has_value(); }, 60s)) << log();

    const auto reqs = requestLog(kiv_.requestLog());
    EXPECT_EQ(requestsOf(reqs, fullName, "create").size(), 1u);
    std::map<int, int> stored;
    for (const Req& r : requestsOf(reqs, fullName, "part", 200)) {
        EXPECT_EQ(r.uploadId, uploadId);
        ++stored[r.part];
    }
    ASSERT_EQ(stored.size(), 10u);
    for (const auto& [part, times] : stored) EXPECT_EQ(times, 1) << "part " << part;
    // The one part in flight at the kill never reached the store; the others were not resent.
    for (const Req& r : requestsOf(reqs, fullName, "part")) {
        if (r.status != 200) {
            EXPECT_EQ(r.part, 4);
        }
    }
    const auto completes = requestsOf(reqs, fullName, "complete");
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_EQ(completes[0].uploadId, uploadId);

    const uint64_t crc = crcOfFile(bak_ / fullName);
    EXPECT_EQ((*objectMeta(fullName))["crc64"].get<uint64_t>(), crc);

    expectWholeHistoryUploadedOnce(90s);
    EXPECT_TRUE(agent_->Running()) << log();
    EXPECT_EQ(log().find("Upload file failed"), std::string::npos) << log();
    expectNoSecrets();
}

// kiv-local goes away for 40 seconds while the second of two parts is on its way; the uploader's
// attempts, five seconds apart, outlast the outage and finish the same multipart upload.
TEST_F(AgentFaults, StorageOutageOf40SecondsIsRiddenOut) {
    startServers(R"J({"edition": "Enterprise Edition (64-bit)", "backup_bytes": 26214400, "backup_seconds": 1,)J"
                 R"J("databases": [{"name": "db1", "recovery_model": 1}]})J");
    if (HasFatalFailure()) return;
    setFaults(R"([{"op": "part", "part": 2, "delay_ms": 8000}])");
    writeParams("FullAndRecurringLogBackup");
    startAgent();

    std::string fullName;
    ASSERT_TRUE(eventually(
        [&] {
            for (const Req& r : requestLog(kiv_.requestLog()))
                if (r.op == "part" && r.part == 1 && r.status == 200 && r.key.ends_with("_FULL.bak")) fullName = r.key;
            return !fullName.empty();
        },
        60s, 50ms))
        << log();
    kiv_.Stop();
    setFaults("[]");
    std::this_thread::sleep_for(40s);
    ASSERT_TRUE(agent_->Running()) << log();
    const std::string during = log();
    ASSERT_TRUE(kiv_.Start()) << kiv_.err();
    EXPECT_GE(countMatches(during, "\terror\tUpload file failed:.*,file:" + regexEscape(fullName) + "\n"), 5u)
        << during;
    EXPECT_GE(countMatches(during, "Upload file failed, auto retry, file:" + regexEscape((bak_ / fullName).string()) +
                                       ", retryTime:[0-9]\n"),
              5u);
    EXPECT_EQ(during.find("UploadNextBackupFile failed"), std::string::npos);

    ASSERT_TRUE(eventually([&] { return objectMeta(fullName).has_value(); }, 30s)) << log();
    const auto reqs = requestLog(kiv_.requestLog());
    EXPECT_EQ(requestsOf(reqs, fullName, "create", 200).size(), 1u);
    EXPECT_EQ(requestsOf(reqs, fullName, "part", 200).size(), 2u);
    // The same upload, resumed after the outage, is the one completed.
    EXPECT_EQ(requestsOf(reqs, fullName, "complete", 200).at(0).uploadId,
              requestsOf(reqs, fullName, "part", 200).at(0).uploadId);

    expectWholeHistoryUploadedOnce(60s);
    EXPECT_TRUE(agent_->Running()) << log();
    EXPECT_EQ(log().find("retryTime:9"), std::string::npos);
    expectNoSecrets();
}

// One run meets every kind of refusal, each on a backup of its own: 503 bursts and a 429 with
// Retry-After that the storage client rides out inside one attempt, and a 503, a connection dropped
// in the middle of a part and a wrong part CRC that each fail an attempt of the uploader, which
// retries five seconds later; and a wrong CRC of the completed object.
TEST_F(AgentFaults, RefusedRequestsAreRetriedAndReported) {
    startServers(R"J({"edition": "Enterprise Edition (64-bit)", "backup_bytes": 300000, "backup_seconds": 0,)J"
                 R"J("databases": [{"name": "db1", "recovery_model": 1}]})J");
    if (HasFatalFailure()) return;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a_FULL.bak", "DATABASE"}, {"b_LOG.trn", "LOG"}, {"c_LOG.trn", "LOG"}};
    uint32_t seed = 1;
    for (const auto& [name, kind] : files) {
        WriteFile(bak_ / name, randomBytes(1 << 20, seed++));
        emuAdmin(fmt::format("EMU RECORD BACKUP {} db1 TO DISK = '{}' SIZE 1048576", kind, (bak_ / name).string()));
    }
    setFaults(R"([
        {"op": "create", "key": "a_FULL.bak", "status": 503, "count": 3},
        {"op": "complete", "key": "a_FULL.bak", "status": 429, "retry_after": 2},
        {"op": "part", "key": "b_LOG.trn", "status": 503},
        {"op": "part", "key": "b_LOG.trn", "close_after_bytes": 65536},
        {"op": "part", "key": "b_LOG.trn", "wrong_crc": true},
        {"op": "complete", "key": "c_LOG.trn", "wrong_crc": true}
    ])");
    // One log backup of the agent's own at the start, no more during the test.
    writeParams("OnlyRecurringLogBackup", 60);
    startAgent();

    expectWholeHistoryUploadedOnce(120s, {"c_LOG.trn"});
    const std::string text = log();
    const auto reqs = requestLog(kiv_.requestLog());
    auto failures = [&](const std::string& name) {
        return countMatches(text, "\terror\tUpload file failed:[^\n]*,file:" + regexEscape(name) + "\n");
    };
    auto retryLine = [&](const std::string& name, int n) {
        return countMatches(text, "\tinfo\tUpload file failed, auto retry, file:" +
                                      regexEscape((bak_ / name).string()) + ", retryTime:" + std::to_string(n) + "\n");
    };

    // a: three 503s of the create and a 429 of the complete, all inside the first attempt.
    const auto creates = requestsOf(reqs, "a_FULL.bak", "create");
    ASSERT_EQ(creates.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(creates[i].status, 503);
    EXPECT_EQ(creates[3].status, 200);
    EXPECT_EQ(creates[3].headers.at("X-Sdk-Retry-Count"), "attempt=3; max=10");
    const auto completes = requestsOf(reqs, "a_FULL.bak", "complete");
    ASSERT_EQ(completes.size(), 2u);
    EXPECT_EQ(completes[0].status, 429);
    EXPECT_EQ(completes[1].status, 200);
    EXPECT_GE(completes[1].timeMs - completes[0].timeMs, 1900) << "the Retry-After of 2 s was not honoured";
    EXPECT_EQ(failures("a_FULL.bak"), 0u) << text;
    EXPECT_EQ(countMatches(text, "Start Upload file:a_FULL\\.bak\n"), 1u);

    // b: three failed attempts, each reported, then a fourth that stores the part.
    EXPECT_EQ(failures("b_LOG.trn"), 3u) << text;
    EXPECT_EQ(countMatches(text,
                           "\terror\tUpload file failed:kiv: request error:  Message=kiv: some upload tasks failed\\., "
                           "RequestID=, EC=,file:b_LOG\\.trn\n"),
              3u)
        << text;
    for (int n = 0; n < 3; ++n) EXPECT_EQ(retryLine("b_LOG.trn", n), 1u) << n << "\n" << text;
    EXPECT_EQ(retryLine("b_LOG.trn", 3), 0u);
    const auto parts = requestsOf(reqs, "b_LOG.trn", "part");
    ASSERT_EQ(parts.size(), 4u);
    EXPECT_EQ(parts[0].status, 503);
    EXPECT_EQ(parts[1].status, 0);    // dropped
    EXPECT_EQ(parts[2].status, 200);  // stored, but its CRC header was wrong
    EXPECT_EQ(parts[3].status, 200);
    EXPECT_EQ(requestsOf(reqs, "b_LOG.trn", "complete", 200).at(0).uploadId, parts[3].uploadId);

    // c: the completed object's CRC reads wrong, so the attempt fails; the next finds the upload
    // gone, drops its checkpoint and fails; the third uploads afresh.
    EXPECT_EQ(failures("c_LOG.trn"), 2u) << text;
    EXPECT_EQ(
        countMatches(text, "\terror\tUpload file failed:[^\n]*crc of entire file mismatch[^\n]*,file:c_LOG\\.trn\n"),
        1u)
        << text;
    EXPECT_EQ(countMatches(
                  text, "\terror\tUpload file failed:[^\n]*multipart upload does not exist[^\n]*,file:c_LOG\\.trn\n"),
              1u)
        << text;
    EXPECT_EQ(retryLine("c_LOG.trn", 0), 1u);
    EXPECT_EQ(retryLine("c_LOG.trn", 1), 1u);
    EXPECT_EQ(retryLine("c_LOG.trn", 2), 0u);
    EXPECT_EQ(requestsOf(reqs, "c_LOG.trn", "create", 200).size(), 2u);

    // The failures were also shown on the console.
    EXPECT_EQ(countMatches(console(), "Upload file failed:[^\n]*,file:b_LOG\\.trn"), 3u) << console();
    EXPECT_TRUE(agent_->Running()) << text;
    expectNoSecrets();
}

}  // namespace

// The agent is killed after a backup file was uploaded and marked, while the step after it (the
// manifest's upload, or the last-backup report) is being refused. The restarted agent, with
// nothing new to upload, completes that step at its first pass.
TEST_F(AgentFaults, AStopBetweenTheStepsOfAnUploadIsCompletedAfterARestart) {
    ASSERT_TRUE(kiv_.Start()) << kiv_.err();
    // The control service's open command, already acknowledged before this agent started.
    ASSERT_EQ(kiv_.PutText("orv_cmd.txt", "action=send_online_db_cmd\naction=receive_online_cmd time=1000\n"), "");
    struct Case {
        const char* name;
        const char* refusedKey;
        const char* refusedOp;  // files go up in parts, the answer object whole
        int setId;
    };
    const Case cases[] = {{"manifest refused", "orv_backup_meta.csv", "create", 7},
                          {"report refused", "agent_response.txt", "put", 8}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        work_ = dir_ / fmt::format("work{}", ++n);
        bak_ = dir_ / fmt::format("bak{}", n);
        fs::create_directories(work_);
        fs::create_directories(bak_);
        const std::string file = fmt::format("db1_{}_LOG.trn", c.setId);
        WriteFile(bak_ / file, std::string(4096, 'L'));
        WriteFile(bak_ / kManifestFileName, fmt::format("{},db1,L,{},N,2025-01-02T03:04:05Z\n", c.setId, file));
        WriteFile(work_ / "startParam.json",
                  fmt::format(R"({{"biz":"OnlyUpload","ak":"{}","sk":"{}","taskId":"{}","kivEndpoint":"{}",)"
                              R"("region":"{}","backupDBList":"db1","localBackupFileDir":"{}"}})",
                              KivLocalServer::kAK, KivLocalServer::kSK, kTask, kiv_.endpoint(), KivLocalServer::kRegion,
                              bak_.string()));
        setFaults(
            fmt::format(R"([{{"op": "{}", "key": "{}", "status": 403, "count": -1}}])", c.refusedOp, c.refusedKey));
        startAgent();
        // The refused step is being retried: kill the agent there.
        const std::string retrying =
            fmt::format("Upload file failed, auto retry, file:{}, retryTime:0",
                        c.refusedKey == std::string(kManifestFileName) ? (bak_ / kManifestFileName).string()
                                                                       : std::string(c.refusedKey));
        ASSERT_TRUE(eventually([&] { return rawLog().find(retrying) != std::string::npos; }, 60s)) << log();
        killAgent();
        setFaults("[]");
        ASSERT_EQ(kiv_.GetText(file), std::string(4096, 'L'));

        startAgent();
        const std::string manifest = fmt::format("{},db1,L,{},Y,2025-01-02T03:04:05Z,,,,,,,\n", c.setId, file);
        EXPECT_TRUE(eventually([&] { return kiv_.GetText(kManifestFileName) == manifest; }, 60s))
            << kiv_.GetText(kManifestFileName).value_or("(none)") << "\n"
            << log();
        const std::string report =
            fmt::format("\naction=upload_last_log_bak source=agent time=1735787045 dbName=db1 backupSetId={}", c.setId);
        EXPECT_TRUE(
            eventually([&] { return countMatches(kiv_.GetText("agent_response.txt").value_or(""), report) == 1; }, 60s))
            << kiv_.GetText("agent_response.txt").value_or("(none)") << "\n"
            << log();
        // The backup file itself was not sent again.
        EXPECT_EQ(requestsOf(requestLog(kiv_.requestLog()), file, "complete", 200).size(), 1u);
        EXPECT_TRUE(agent_->Running()) << console();

        // One more restart finds the report in the answer object and does not repeat it.
        killAgent();
        const size_t reads = requestsOf(requestLog(kiv_.requestLog()), "agent_response.txt", "get").size();
        startAgent();
        ASSERT_TRUE(eventually(
            [&] { return requestsOf(requestLog(kiv_.requestLog()), "agent_response.txt", "get").size() > reads; }, 30s))
            << log();
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(countMatches(kiv_.GetText("agent_response.txt").value_or(""), report), 1u);
        EXPECT_EQ(requestsOf(requestLog(kiv_.requestLog()), kManifestFileName, "complete", 200).size(),
                  static_cast<size_t>(n))
            << "each case's manifest reaches the bucket once: again at a restart only where the bucket's copy was behind";
        killAgent();
    }
    expectNoSecrets();
}
