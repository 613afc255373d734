// The SQL Server client against a real server process (the local stand-in) and without one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <ctime>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "redact.h"

#include "scoped_env.h"
#include "scoped_tz.h"

#include "mssql/mssql_client.h"
#include "servers.h"
#include "temp_dir.h"
#include "utils/log_util.h"

namespace orv {
namespace {

using testsupport::EmuServer;
using testsupport::ReadFile;
using testsupport::TempDir;

// A loopback port on which nothing listens.
int closedPort() {
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
    // back. The socket is closed without ever having listened, so a connection to that port is
    // refused at once instead of hanging.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Sends the client's log lines to a file of the test's own.
class LoggedTest : public ::testing::Test {
protected:
    // Runs after dir_ is constructed and before each test body, so every test starts with a log
    // file in its own directory.
    void SetUp() override { InitFileLog(RotationOptions{logPath()}); }
    std::filesystem::path logPath() const { return dir_ / "orvBackupAgent.log"; }
    // Reads the file afresh on every call, so a test can note Log().size(), act, and then look
    // only at the text added since.
    std::string Log() const { return ReadFile(logPath()); }

    TempDir dir_{"orv-mssql"};
};

using ClientWithoutServer = LoggedTest;

// InitDB is deliberately not called here. Each operation has to come back with an error and a log
// line instead of letting the fault escape to the caller.
TEST_F(ClientWithoutServer, OperationsBeforeInitDBAreFaultsReportedAsErrors) {
    MSSQLClient client("127.0.0.1", 1433, "sa", "pw");
    // Each lambda returns true when its call reported failure. ExecSQL returns an Error, which is
    // true on failure, while the queries return a result that is false on failure, hence the
    // negations.
    const std::vector<std::pair<std::string, std::function<bool()>>> ops = {
        {"ExecSQL", [&] { return static_cast<bool>(client.ExecSQL("BACKUP LOG [db1] TO DISK = 'x'")); }},
        {"QueryCurrentTime", [&] { return !client.QueryCurrentTime(); }},
        {"QueryEdition", [&] { return !client.QueryEdition(); }},
        {"QueryBackupStartTime", [&] { return !client.QueryBackupStartTime(1); }},
        {"QueryBackupMeta", [&] { return !client.QueryBackupMeta("'db1'", "", 0, false); }},
        {"QueryDBInfo", [&] { return !client.QueryDBInfo("'db1'"); }},
        {"CheckIsRunningBackup", [&] { return !client.CheckIsRunningBackup("db1"); }},
    };
    for (const auto& [name, failed] : ops) {
        // The log grows from one operation to the next; cutting it at its former size makes each
        // operation prove its own error line instead of finding an earlier one.
        const size_t before = Log().size();
        EXPECT_TRUE(failed()) << name << " must not report success";
        const std::string added = Log().substr(before);
        EXPECT_NE(added.find("\terror\t捕获到 panic: MSSQLClient has no open connection pool"), std::string::npos)
            << name << ":\n"
            << added;
    }
    EXPECT_EQ(Log().find("ExecSQL Success"), std::string::npos);
}

// The closing brace is what makes this password unfit: ODBC encloses special values in braces, and
// this one would end the value early. The refusal has to come before any network step.
TEST_F(ClientWithoutServer, PasswordTheDriverCannotCarryIsRefusedAtOpen) {
    MSSQLClient client("127.0.0.1", closedPort(), "sa", "Zq9}Secret");
    Error err = client.InitDB();
    ASSERT_TRUE(err);
    EXPECT_FALSE(client.HasHandle());
    EXPECT_NE(err.Message().find("the password cannot be written safely"), std::string::npos)
        << testsupport::Redact(err.Message(), {"Zq9"});
    const std::string log = Log();
    // Only the part before the brace is searched for and redacted, so a leak is noticed even if
    // the brace was escaped or the password cut there.
    const std::string shown = testsupport::Redact(log, {"Zq9"});
    EXPECT_NE(log.find("\terror\tError opening connection:the password cannot be written safely"), std::string::npos)
        << shown;
    EXPECT_EQ(log.find("Zq9"), std::string::npos) << shown;
    // Nothing listens on the port, so an attempt to connect would have left a ping error. Its
    // absence shows that the open step stopped the work.
    EXPECT_EQ(log.find("Error pinging database"), std::string::npos) << shown;
}

TEST_F(ClientWithoutServer, UnreachableServerFailsInThePingStep) {
    MSSQLClient client("127.0.0.1", closedPort(), "sa", "Zq9Secret");
    Error err = client.InitDB();
    ASSERT_TRUE(err);
    EXPECT_FALSE(client.HasHandle());
    const std::string log = Log();
    const std::string shown = testsupport::Redact(log, {"Zq9Secret"});
    // The logged line must end with exactly the message handed to the caller, so both tell the
    // same story.
    EXPECT_NE(log.find("\terror\tError pinging database: " + err.Message() + "\n"), std::string::npos) << shown;
    EXPECT_NE(err.Message().find("[FreeTDS]"), std::string::npos) << testsupport::Redact(err.Message(), {"Zq9Secret"});
    EXPECT_EQ(log.find("Zq9Secret"), std::string::npos) << shown;
    // The keyword is searched for as well as the password, so a logged connection string is caught
    // even if its password value had been altered.
    EXPECT_EQ(log.find("PWD="), std::string::npos) << shown;
}

using namespace std::chrono_literals;

constexpr const char* kLogin = "sa";
// The semicolon separates attributes in an ODBC connection string and the opening brace starts a
// quoted value, so each successful login with this password also exercises the quoting.
constexpr const char* kPassword = "Str0ng;Pass{word";

using testsupport::ScopedTz;

// mssql-emu with this file's login, its state in `dir`.
testsupport::EmuServer::Options emuOptions(const std::string& seedJson, const std::string& tz = "UTC0") {
    return testsupport::EmuServer::Options{
        .seedJson = seedJson, .tz = tz, .login = kLogin, .password = kPassword, .extraArgs = {}};
}

// Runs a raw query on a connection of its own and returns the first column of the first row.
int64_t countOf(int port, const std::string& sql) {
    // Goes round MSSQLClient, so a test can learn the server's state independently of the code it
    // checks. Failures are thrown because gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    auto cs = odbc::BuildConnectionString(odbc::ConnectionTarget{"127.0.0.1", port, kLogin, kPassword, "msdb"},
                                          odbc::FreeTdsFlavor());
    auto pool = odbc::Pool::Open(*cs);
    // Declaration order matters: the statement is destroyed first, then the lease, then the pool
    // it came from.
    auto lease = (*pool)->Acquire();
    if (!lease) throw std::runtime_error(lease.error().Message());
    auto st = odbc::Statement::Make(lease->conn());
    if (Error e = st->ExecDirect(sql)) throw std::runtime_error(e.Message());
    auto row = st->Fetch();
    if (!row || !*row) throw std::runtime_error("no row");
    return st->GetInt64(1)->value();
}

// A statement running on a thread of its own.
class Background {
public:
    // The thread starts while the object is still being built. That works because thread_ is the
    // last member, so done_ and err_ already exist when the lambda writes to them.
    explicit Background(std::function<Error()> fn)
        : thread_([this, fn = std::move(fn)] {
              err_ = fn();
              // Set only after err_ has its value, so done() turning true means that the function
              // has returned.
              done_ = true;
          }) {}
    // Joining here matters when a failed ASSERT leaves a test early: destroying a joinable
    // std::thread would end the whole process.
    ~Background() {
        if (thread_.joinable()) thread_.join();
    }
    // Tests use this after their checks to prove that the statement was still running while they
    // checked.
    bool done() const { return done_; }
    // The join orders the write of err_ before this read, so err_ needs no lock. A second call
    // finds the thread no longer joinable and returns the same error.
    Error Wait() {
        if (thread_.joinable()) thread_.join();
        return err_;
    }

private:
    std::atomic<bool> done_{false};
    Error err_;
    // Keep this member last; the thread uses the two above it as soon as it is constructed.
    std::thread thread_;
};

// Polls until pred holds or the deadline passes.
bool eventually(const std::function<bool()>& pred, std::chrono::seconds limit = 10s) {
    // The steady clock keeps the limit independent of changes to the system time. It is read only
    // between calls, so a slow pred can overrun the limit by the length of one call.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// A loopback relay between clients and a server that keeps every byte the clients send.
class WireTap {
public:
    // One thread accepts connections and one more per connection copies bytes both ways. The
    // socket is listening before the constructor returns, so a client may connect to port() at
    // once.
    explicit WireTap(int targetPort) : target_(targetPort) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 16) != 0 ||
            ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("relay cannot listen");
        port_ = ntohs(addr.sin_port);
        // Started last, once listen_ and port_ are set, because the thread reads listen_ without a
        // lock.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~WireTap() {
        // The order counts: the flag ends the pumps, the shutdown wakes the acceptor from its
        // blocking accept, and only then can the threads be joined.
        stop_ = true;
        ::shutdown(listen_, SHUT_RDWR);
        ::close(listen_);
        // The acceptor is the only thread that adds to pumps_, so it must be finished before the
        // vector is walked.
        acceptor_.join();
        for (auto& t : pumps_) t.join();
    }
    int port() const { return port_; }
    // Returns a copy taken under the lock, since pumps may still be appending. The bytes of all
    // connections share one string, in the order in which they were received.
    std::string clientBytes() {
        std::lock_guard lock(mu_);
        return fromClients_;
    }

private:
    void acceptLoop() {
        for (;;) {
            const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            // This is the normal way out: the destructor shuts the listening socket down and
            // accept fails.
            if (c < 0) return;
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            addr.sin_port = htons(static_cast<uint16_t>(target_));
            // If the server refuses, the client's socket is closed too, so the client sees a lost
            // connection instead of waiting, and the relay goes on accepting.
            if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(s);
                ::close(c);
                continue;
            }
            pumps_.emplace_back([this, c, s] { pump(c, s); });
        }
    }
    void pump(int c, int s) {
        // Index 0 is the client and index 1 the server, so 1 - i below is always the opposite
        // side.
        pollfd fds[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
        char buf[16384];
        bool open = true;
        while (open && !stop_) {
            // The timeout of 100 ms lets an idle connection notice stop_. An interrupted poll
            // takes the same path and is tried again.
            if (::poll(fds, 2, 100) <= 0) continue;
            for (int i = 0; i < 2 && open; ++i) {
                // Hang-up and error are read like data: recv then returns 0 or -1 and ends the
                // loop, where ignoring them would make poll return at once again and again.
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    open = false;
                    break;
                }
                // Recorded before it is forwarded, so once a client has the answer to a request,
                // the bytes of that request are already in clientBytes().
                if (i == 0) {
                    std::lock_guard lock(mu_);
                    fromClients_.append(buf, static_cast<size_t>(n));
                }
                // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it
                // SIGPIPE would kill the test process. A short write also ends the connection,
                // since the rest of the chunk would be lost.
                if (::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) open = false;
            }
        }
        ::close(c);
        ::close(s);
    }

    int target_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    // Guards fromClients_, which every pump appends to and the test thread reads.
    std::mutex mu_;
    std::string fromClients_;
    std::thread acceptor_;
    // Touched only by the acceptor thread while it runs, and by the destructor after that thread
    // is joined, so it needs no lock.
    std::vector<std::thread> pumps_;
};

// Text as it travels in a login or a batch (UTF-16LE).
std::string Utf16le(const std::string& ascii) {
    // Holds for ASCII only, where the high byte of each code unit is zero: "sa" becomes 73 00 61
    // 00.
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// A password as a login packet carries it: UTF-16LE with each byte's halves swapped and XOR 0xA5.
std::string LoginPasswordBytes(const std::string& ascii) {
    std::string out = Utf16le(ascii);
    for (auto& ch : out) {
        // Worked example: 'S' is 0x53, its halves swapped give 0x35, and XOR 0xA5 gives 0x90; each
        // zero byte becomes 0xA5. The unsigned type keeps the right shift from dragging in a sign
        // bit.
        const auto b = static_cast<unsigned char>(ch);
        ch = static_cast<char>((((b & 0x0F) << 4) | (b >> 4)) ^ 0xA5);
    }
    return out;
}

// Adds a server process and a logged-in client to the log fixture. A test calls start() first,
// since the other helpers go through client_, and then drives the server with EMU statements sent
// as ordinary SQL.
class ClientWithServer : public LoggedTest {
protected:
    // Not done in SetUp because each test seeds its own databases, speeds and time zone. The
    // client is connected only after the server has reported its port.
    void start(const std::string& seedJson, const std::string& tz = "UTC0") {
        emu_ = std::make_unique<EmuServer>(dir_ / "emu", emuOptions(seedJson, tz));
        emu_->Start();
        ASSERT_NE(emu_->port(), 0) << emu_->err();
        client_ = std::make_unique<MSSQLClient>("127.0.0.1", emu_->port(), kLogin, kPassword);
        Error err = client_->InitDB();
        ASSERT_FALSE(err) << err.Message();
    }
    // Goes through the client's own ExecSQL, so every call also adds lines to the log. Tests that
    // inspect the log have to take their starting point after it.
    void admin(const std::string& sql) {
        Error err = client_->ExecSQL(sql);
        ASSERT_FALSE(err) << sql << ": " << err.Message();
    }
    std::vector<BackupFile> meta(const std::vector<std::string>& names, const std::string& startDate, int64_t threshold,
                                 bool fullOnly) {
        auto files = client_->QueryBackupMeta(BuildDBNameListSqlStr(names), startDate, threshold, fullOnly);
        // It returns a value, so it can only record a failure and go on. The empty list returned
        // in that case then fails the caller's size check as well.
        EXPECT_TRUE(files) << files.error().Message();
        return files ? *files : std::vector<BackupFile>{};
    }
    std::string fullBackupSQL(const std::string& db) {
        // The file name depends only on the database, so repeated backups of one database use the
        // same path. WITH FORMAT lets the later one start a new media set there.
        const std::string path = (dir_ / (db + "_FULL.bak")).string();
        return "BACKUP DATABASE [" + QuoteSqlBracketName(db) + "] TO DISK = " + QuoteSqlUnicodeLiteral(path) +
               "  WITH FORMAT";
    }
    std::string logBackupSQL(const std::string& db) {
        const std::string path = (dir_ / (db + "_LOG.trn")).string();
        return "BACKUP LOG [" + QuoteSqlBracketName(db) + "] TO DISK = " + QuoteSqlUnicodeLiteral(path);
    }

    // Declared before client_ so that it is destroyed after it: the client closes its connections
    // while the server is still up. The directory belongs to the base class and outlives both.
    std::unique_ptr<EmuServer> emu_;
    std::unique_ptr<MSSQLClient> client_;
};

TEST_F(ClientWithServer, WrongPasswordFailsInThePingStep) {
    start("{}");
    // A second client beside the one that start() logged in; both write to the same log, which is
    // why both passwords are looked for below.
    MSSQLClient wrong("127.0.0.1", emu_->port(), kLogin, "Wr0ngPassw0rd");
    Error err = wrong.InitDB();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "[FreeTDS][SQL Server]Login failed for user 'sa'.");
    EXPECT_FALSE(wrong.HasHandle());
    const std::string log = Log();
    const std::string shown = testsupport::Redact(log, {"Wr0ngPassw0rd", kPassword});
    EXPECT_NE(log.find("\terror\tError pinging database: [FreeTDS][SQL Server]Login failed for user 'sa'.\n"),
              std::string::npos)
        << shown;
    EXPECT_EQ(log.find("Wr0ngPassw0rd"), std::string::npos) << shown;
    EXPECT_EQ(log.find(kPassword), std::string::npos) << shown;
    // The client that did log in said so with the server's time.
    EXPECT_TRUE(std::regex_search(log, std::regex("\tinfo\tConnected to SQL Server! currentTime:\\d{10}\n"))) << shown;
}

TEST_F(ClientWithServer, ServerClockIsItsWallClockReadAsUtc) {
    // The server runs 8 hours ahead of UTC and one day behind its own clock; this process is in
    // yet another zone. Neither zone may shift the count.
    start(R"({"clock_offset_seconds": -86400, "databases": [{"name": "db1"}]})", "CST-8");
    // Set after start(), so the server process already runs in its own zone. The half-hour offset
    // would show up as an error of 12600 seconds if local time leaked into the conversion.
    ScopedTz tz("NST+3:30");
    // In POSIX notation CST-8 lies east of UTC, so the server's wall clock reads 28800 - 86400 =
    // -57600 seconds from true UTC. Taking the bound before and after the call allows for seconds
    // that pass meanwhile.
    const int64_t before = static_cast<int64_t>(std::time(nullptr)) + 8 * 3600 - 86400;
    auto now = client_->QueryCurrentTime();
    const int64_t after = static_cast<int64_t>(std::time(nullptr)) + 8 * 3600 - 86400;
    ASSERT_TRUE(now) << now.error().Message();
    EXPECT_GE(*now, before);
    EXPECT_LE(*now, after);

    // A backup that started at 14:44:05.500 on the server's clock.
    admin(
        "EMU RECORD BACKUP DATABASE [db1] TO DISK = 'D:\\bak\\db1_FULL.bak' START '2025-04-02 14:44:05.500' "
        "FINISH '2025-04-02 14:45:00.120'");
    auto files = meta({"db1"}, "2025-04-02", 0, true);
    ASSERT_EQ(files.size(), 1u);
    // Trailing zeros of the fraction are dropped: .500 becomes .5, and .120 below becomes .12.
    EXPECT_EQ(files[0].BackupStartDate, "2025-04-02T14:44:05.5Z");
    EXPECT_EQ(files[0].BackupFinishDate, "2025-04-02T14:45:00.12Z");
    auto start = client_->QueryBackupStartTime(files[0].BackupSetId);
    ASSERT_TRUE(start) << start.error().Message();
    // Whole seconds only; the half second is cut off, not rounded up.
    EXPECT_EQ(*start, 1743605045);  // 2025-04-02T14:44:05Z

    // An ID that no backup set has is not an error: the query succeeds and gives 0, so callers
    // must treat 0 as "not found".
    auto unknown = client_->QueryBackupStartTime(files[0].BackupSetId + 1000);
    ASSERT_TRUE(unknown) << unknown.error().Message();
    EXPECT_EQ(*unknown, 0);

    auto edition = client_->QueryEdition();
    ASSERT_TRUE(edition) << edition.error().Message();
    EXPECT_EQ(*edition, "Enterprise Edition (64-bit)");
    admin("EMU SET EDITION 'Express Edition (64-bit)'");
    // The changed answer must show at once, so the edition may not be remembered from the query
    // before.
    EXPECT_EQ(client_->QueryEdition().value_or(""), "Express Edition (64-bit)");
}

TEST_F(ClientWithServer, HarvestReturnsNewerSetsInOrderWithTheirFields) {
    start(R"({"backup_seconds": 0, "backup_bytes": 2048,
              "databases": [{"name": "db1"}, {"name": "db2"}, {"name": "other"}]})");
    // The last moment of 2024 that SQL Server's datetime can hold, so it falls just short of the
    // start date used below.
    admin("EMU RECORD BACKUP DATABASE [db1] TO DISK = 'D:\\bak\\old.bak' START '2024-12-31 23:59:59.997'");
    admin(fullBackupSQL("db1"));
    admin(fullBackupSQL("db2"));
    admin(fullBackupSQL("other"));
    admin(logBackupSQL("db1"));
    admin(logBackupSQL("db2"));

    auto all = meta({"db1", "db2"}, "2025-01-01 00:00:00", 0, false);
    // Six sets exist; the old one is cut off by the date and the one of "other" by the name list.
    // What remains is db1 full, db2 full, db1 log, db2 log, and the indexes below rely on that
    // order.
    ASSERT_EQ(all.size(), 4u);
    // Strictly rising IDs let a caller use the last one as the threshold of its next harvest.
    for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].BackupSetId, all[i].BackupSetId);
    const BackupFile& full = all[0];
    EXPECT_EQ(full.DatabaseName, "db1");
    EXPECT_EQ(full.BackupType, "D");
    EXPECT_EQ(full.PhysicalDeviceName, (dir_ / "db1_FULL.bak").string());
    EXPECT_EQ(full.IsUpload, "");
    EXPECT_EQ(full.BackupSize, "2048");
    EXPECT_EQ(full.RecoveryModel, "FULL");
    EXPECT_EQ(full.DeviceType, "2");
    // The fraction is optional and may not end in zero: .5, .12 and .997 match, .500 does not.
    const std::regex date(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,2}[1-9])?Z)");
    // LSNs can be longer than a 64-bit integer holds, so they travel as text. The pattern rules
    // out empty values, signs, exponents and leading zeros.
    const std::regex digits(R"(0|[1-9]\d*)");
    for (const BackupFile& f : all) {
        EXPECT_TRUE(std::regex_match(f.BackupStartDate, date)) << f.ToString();
        EXPECT_TRUE(std::regex_match(f.BackupFinishDate, date)) << f.ToString();
        for (const std::string* v : {&f.FirstLsn, &f.LastLsn, &f.CheckpointLsn, &f.DatabaseBackupLsn, &f.BackupSize})
            EXPECT_TRUE(std::regex_match(*v, digits)) << f.ToString();
    }
    EXPECT_EQ(all[2].BackupType, "L");
    EXPECT_EQ(all[2].DatabaseBackupLsn, full.FirstLsn);  // the log chain starts at the full backup

    // Threshold: only the sets above it; the highest set ID gives nothing new.
    auto newer = meta({"db1", "db2"}, "2025-01-01 00:00:00", all[1].BackupSetId, false);
    ASSERT_EQ(newer.size(), 2u);
    EXPECT_EQ(newer[0].BackupSetId, all[2].BackupSetId);
    EXPECT_EQ(newer[1].BackupSetId, all[3].BackupSetId);
    EXPECT_TRUE(meta({"db1", "db2"}, "2025-01-01 00:00:00", all[3].BackupSetId, false).empty());
    admin(logBackupSQL("db1"));
    auto next = meta({"db1", "db2"}, "2025-01-01 00:00:00", all[3].BackupSetId, false);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_GT(next[0].BackupSetId, all[3].BackupSetId);

    // Full backups only, and an empty start date that lets the old one in.
    auto fulls = meta({"db1"}, "", 0, true);
    // The old backup from 2024 and the full one taken above; the two log backups of db1 are left
    // out by the flag.
    ASSERT_EQ(fulls.size(), 2u);
    EXPECT_EQ(fulls[0].BackupStartDate, "2024-12-31T23:59:59.997Z");
    EXPECT_EQ(fulls[0].PhysicalDeviceName, "D:\\bak\\old.bak");
}

TEST_F(ClientWithServer, StripedFullBackupGivesOneRecordPerFile) {
    start(R"({"databases": [{"name": "db1"}]})");
    admin("EMU RECORD BACKUP DATABASE [db1] TO DISK = 'D:\\bak\\db1_1.bak', DISK = 'D:\\bak\\db1_2.bak'");
    auto files = meta({"db1"}, "2000-01-01", 0, true);
    ASSERT_EQ(files.size(), 2u);
    // Both records share one set ID, so a set ID alone does not identify a record. The paths are
    // compared as a set because the order of the files does not matter here.
    EXPECT_EQ(files[0].BackupSetId, files[1].BackupSetId);
    std::set<std::string> paths{files[0].PhysicalDeviceName, files[1].PhysicalDeviceName};
    EXPECT_EQ(paths, (std::set<std::string>{"D:\\bak\\db1_1.bak", "D:\\bak\\db1_2.bak"}));
}

TEST_F(ClientWithServer, HarvestCarriesEachSetsDeviceType) {
    start(R"({"databases": [{"name": "db1"}]})");
    const std::pair<std::string, std::string> cases[] = {
        {"DISK = 'D:\\bak\\db1.bak'", "2"},
        {"DISK = 'NUL'", "2"},
        {"VIRTUAL_DEVICE = '{5B1C2D3E-0000-4000-8000-000000000001}'", "7"},
        {"URL = 'https://store.example/b/db1.bak'", "9"},
        {"TAPE = '\\\\.\\Tape0'", "5"},
    };
    // Recorded one after another, and the harvest comes back in the order of the set IDs, so
    // files[i] belongs to cases[i].
    for (const auto& [to, type] : cases) admin("EMU RECORD BACKUP DATABASE [db1] TO " + to);
    auto files = meta({"db1"}, "2000-01-01", 0, true);
    ASSERT_EQ(files.size(), std::size(cases));
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(files[i].DeviceType, cases[i].second) << cases[i].first;
    // A NULL device type reads as unknown, not as a failed harvest.
    admin("EMU SET BACKUPSET " + std::to_string(files[0].BackupSetId) + " device_type NULL");
    auto again = meta({"db1"}, "2000-01-01", 0, true);
    ASSERT_EQ(again.size(), std::size(cases));
    EXPECT_EQ(again[0].DeviceType, "");
    // The neighbouring record keeps its type: the NULL affects only its own set.
    EXPECT_EQ(again[1].DeviceType, "2");
}

TEST_F(ClientWithServer, NamesWithQuotesBracketsAndWildcardsMatchOnlyThemselves) {
    // Each awkward name beside a decoy that a loose match (wildcard or broken quoting) would catch.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"o'neil", "o''neil"}, {"a]b", "a]]b"}, {"x_y", "xzy"},     {"p%q", "pabcq"},
        {"[br]", "b"},         {"db", "db1"},   {"数据", "数据库"},
    };
    // In a LIKE pattern x_y would also match xzy, p%q would match pabcq, and [br] would match b.
    // The doubled quote and bracket catch escapes left in the text, and db1 and 数据库 catch a match
    // by prefix.
    start(R"({"backup_seconds": 0, "databases": []})");
    for (const auto& [name, decoy] : pairs) {
        // Name and decoy differ in both recovery model and auto-close, so an answer taken from the
        // wrong database shows in the values and not only in the name.
        admin("EMU ADD DATABASE [" + QuoteSqlBracketName(name) + "] RECOVERY SIMPLE");
        admin("EMU ADD DATABASE [" + QuoteSqlBracketName(decoy) + "] AUTO_CLOSE ON");
        admin(fullBackupSQL(name));
        admin(fullBackupSQL(decoy));
    }
    for (const auto& [name, decoy] : pairs) {
        auto files = meta({name}, "2000-01-01", 0, false);
        ASSERT_EQ(files.size(), 1u) << name;
        EXPECT_EQ(files[0].DatabaseName, name);
        EXPECT_EQ(files[0].RecoveryModel, "SIMPLE");

        // A name the server does not know is simply absent from the result; it neither fails the
        // query nor yields an empty entry.
        auto infos = client_->QueryDBInfo(BuildDBNameListSqlStr({name, "missing"}));
        ASSERT_TRUE(infos) << infos.error().Message();
        ASSERT_EQ(infos->size(), 1u) << name;
        // Recovery model 3 is SIMPLE and 1 is FULL, as in sys.databases; a decoy would have given
        // 1 and 1 here.
        EXPECT_EQ((*infos)[0], (DBInfo{name, "3", "0"}));
    }
    auto both = client_->QueryDBInfo(BuildDBNameListSqlStr({"xzy", "x_y"}));
    ASSERT_TRUE(both) << both.error().Message();
    std::set<std::string> got;
    for (const DBInfo& d : *both) got.insert(d.Name + "/" + d.RecoveryModel + "/" + d.IsAutoCloseOn);
    EXPECT_EQ(got, (std::set<std::string>{"x_y/3/0", "xzy/1/1"}));

    // While full backups of all decoys run, none of the awkward names is reported as running, and
    // the other way round.
    admin("EMU SET BACKUP SECONDS 2");
    // The second pass swaps the roles, so a match that is loose in one direction only is found
    // too.
    for (const bool decoysRun : {true, false}) {
        std::vector<std::unique_ptr<Background>> backups;
        for (const auto& [name, decoy] : pairs) {
            const std::string runs = decoysRun ? decoy : name;
            // ExecSQL blocks until its backup ends, so each one needs a thread. The name is
            // captured by value because the thread outlives this iteration's local variable.
            backups.push_back(
                std::make_unique<Background>([&, runs] { return client_->ExecSQL(fullBackupSQL(runs)); }));
        }
        // All backups must be visible before the quiet names are checked; otherwise a "not
        // running" could merely mean that a backup had not started yet.
        for (const auto& [name, decoy] : pairs) {
            const std::string runs = decoysRun ? decoy : name;
            // While polling, a failed query counts as "not yet". The check of the quiet names
            // below asserts success separately, so that an error cannot pass for "not running".
            ASSERT_TRUE(eventually([&] { return client_->CheckIsRunningBackup(runs).value_or(false); })) << runs;
        }
        for (const auto& [name, decoy] : pairs) {
            const std::string quiet = decoysRun ? name : decoy;
            auto running = client_->CheckIsRunningBackup(quiet);
            ASSERT_TRUE(running) << running.error().Message();
            EXPECT_FALSE(*running) << quiet << " while " << (decoysRun ? decoy : name) << " runs";
        }
        // If a backup had already ended, the negative answers above would prove nothing.
        for (auto& b : backups) EXPECT_FALSE(b->done()) << "checked after the backups ended";
        for (auto& b : backups) EXPECT_FALSE(b->Wait());
    }
    // A failed query becomes true here and so fails the check.
    EXPECT_FALSE(client_->CheckIsRunningBackup("x_y").value_or(true));
}

// A server whose default collation holds only code page 1252: names outside it are found by
// every query, and a running full backup of such a database is seen as running.
TEST_F(ClientWithServer, NamesOutsideTheServersCodePageAreFoundByEveryQuery) {
    start(
        R"({"code_page": 1252, "backup_seconds": 0, "databases": [{"name": "数据"}, {"name": "Ελλάδα"}, {"name": "café"}]})");
    // The first two names have letters that code page 1252 lacks, while café fits into it, so both
    // kinds go through the same steps.
    for (const std::string name : {"数据", "Ελλάδα", "café"}) {
        auto infos = client_->QueryDBInfo(BuildDBNameListSqlStr({name}));
        ASSERT_TRUE(infos) << infos.error().Message();
        ASSERT_EQ(infos->size(), 1u) << name;
        EXPECT_EQ((*infos)[0].Name, name);

        admin(fullBackupSQL(name));
        auto files = meta({name}, "2000-01-01 00:00:00", 0, true);
        ASSERT_EQ(files.size(), 1u) << name;
        EXPECT_EQ(files[0].PhysicalDeviceName, (dir_ / (name + "_FULL.bak")).string());
        // The path also carries the name, so finding the file shows that the server received the
        // whole statement unharmed.
        EXPECT_TRUE(std::filesystem::exists(dir_ / (name + "_FULL.bak"))) << name;

        admin("EMU SET BACKUP SECONDS 2");
        Background backup([&] { return client_->ExecSQL(fullBackupSQL(name)); });
        EXPECT_TRUE(eventually([&] { return client_->CheckIsRunningBackup(name).value_or(false); }, 5s)) << name;
        EXPECT_FALSE(backup.Wait());
        // Back to instant backups, since the next name begins with one that is not meant to be
        // observed while it runs.
        admin("EMU SET BACKUP SECONDS 0");
    }
}

// Whatever the driver's defaults on this host, the client's statements have no time limit and
// every login of its pool uses TDS 7.4, as the server saw it.
TEST_F(ClientWithServer, StatementsHaveNoTimeLimitAndLoginsUseTds74) {
    // Has to come before start(), whose InitDB already logs in.
    testsupport::ScopedEnv tdsver("TDSVER", nullptr);  // it would override any version asked for
    start(R"({"backup_seconds": 0, "databases": [{"name": "db1"}]})");
    auto cs = odbc::BuildConnectionString(odbc::ConnectionTarget{"127.0.0.1", emu_->port(), kLogin, kPassword, "msdb"},
                                          odbc::FreeTdsFlavor());
    ASSERT_TRUE(cs) << cs.error().Message();
    auto pool = odbc::Pool::Open(*cs);
    ASSERT_TRUE(pool) << pool.error().Message();
    auto lease = (*pool)->Acquire();
    ASSERT_TRUE(lease) << lease.error().Message();
    auto st = odbc::Statement::Make(lease->conn());
    ASSERT_TRUE(st) << st.error().Message();
    auto timeout = st->QueryTimeout();
    ASSERT_TRUE(timeout) << timeout.error().Message();
    // In ODBC a query timeout of 0 means that there is no limit.
    EXPECT_EQ(*timeout, 0u);

    // Several connections of the client's pool at once, each a login of its own.
    admin("EMU SET BACKUP SECONDS 1");
    // The running backup occupies one connection, so the polling below forces the client's pool to
    // open another.
    Background backup([&] { return client_->ExecSQL(fullBackupSQL("db1")); });
    ASSERT_TRUE(eventually([&] { return client_->CheckIsRunningBackup("db1").value_or(false); }));
    EXPECT_FALSE(backup.Wait());
    ASSERT_FALSE(st->ExecDirect("EMU SHOW LOGINS"));
    int logins = 0;
    // Fetch has three outcomes: an error, success without a row at the end of the result, and
    // success with a row.
    for (;;) {
        auto row = st->Fetch();
        ASSERT_TRUE(row) << row.error().Message();
        if (!*row) break;
        ++logins;
        EXPECT_EQ(st->GetText(2)->value_or(""), "7.4") << "session " << st->GetInt64(1)->value_or(0);
    }
    EXPECT_GE(logins, 3);  // the test's own connection and at least two of the client
}

// The client's logins in each encryption mode of the server: it connects in all three; its
// password crosses the wire readable only where the server cannot encrypt, its statements only
// where the server leaves the session after the login in clear.
TEST_F(ClientWithServer, LoginIsEncryptedWheneverTheServerCanEncrypt) {
    struct Case {
        const char* mode;
        bool passwordReadable;
        bool statementsReadable;
        const char* seen;  // the server's note of every login's encryption
    };
    // With "offered" only the login itself is encrypted, so the password is hidden while later
    // statements stay readable; with "required" both are hidden.
    const Case cases[] = {
        {"off", true, true, "none"},
        {"offered", false, true, "login"},
        {"required", false, false, "session"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // Each mode gets a server and a directory of its own. start() is not used because the
        // client has to connect through the relay and not straight to the server.
        EmuServer emu(dir_ / (std::string("emu-") + c.mode),
                      emuOptions(std::string(R"({"encryption": ")") + c.mode + "\"}"));
        emu.Start();
        ASSERT_NE(emu.port(), 0) << emu.err();
        std::string wire;
        {
            // Declared before the client so that it is destroyed after it: the client closes its
            // connections while the relay still works.
            WireTap tap(emu.port());
            MSSQLClient client("127.0.0.1", tap.port(), kLogin, kPassword);
            Error err = client.InitDB();
            ASSERT_FALSE(err) << testsupport::Redact(err.Message(), {kPassword});
            auto edition = client.QueryEdition();
            ASSERT_TRUE(edition) << edition.error().Message();
            EXPECT_EQ(*edition, "Enterprise Edition (64-bit)");
            // Copied out while the relay exists. The edition has been answered by now, so the
            // bytes of its query have been recorded.
            wire = tap.clientBytes();
        }
        // Several checks below expect text to be missing and would pass on an empty capture.
        ASSERT_GT(wire.size(), 500u);  // the logins went through the tap
        // Compared with the expected value in both directions: the "off" case must find the
        // password, which also proves that the search pattern is right for the other two cases.
        EXPECT_EQ(wire.find(LoginPasswordBytes(kPassword)) != std::string::npos, c.passwordReadable);
        // Plain UTF-16 is expected in no mode; even an unencrypted login carries the password in
        // its swapped and XORed form.
        EXPECT_EQ(wire.find(Utf16le(kPassword)), std::string::npos);
        EXPECT_EQ(wire.find(Utf16le("SERVERPROPERTY")) != std::string::npos, c.statementsReadable);

        // The server's view of the client's logins (and of this one, made with the same settings).
        auto cs = odbc::BuildConnectionString(
            odbc::ConnectionTarget{"127.0.0.1", emu.port(), kLogin, kPassword, "msdb"}, odbc::FreeTdsFlavor());
        // This connection goes straight to the server, so nothing of it is in the captured bytes.
        auto pool = odbc::Pool::Open(*cs);
        ASSERT_TRUE(pool) << pool.error().Message();
        auto lease = (*pool)->Acquire();
        ASSERT_TRUE(lease) << lease.error().Message();
        auto st = odbc::Statement::Make(lease->conn());
        ASSERT_FALSE(st->ExecDirect("EMU SHOW LOGINS"));
        int logins = 0;
        for (;;) {
            auto row = st->Fetch();
            ASSERT_TRUE(row) << row.error().Message();
            if (!*row) break;
            ++logins;
            EXPECT_EQ(st->GetText(4)->value_or(""), c.seen) << "session " << st->GetInt64(1)->value_or(0);
        }
        EXPECT_GE(logins, 2);
    }
}

// A server older than TDS 7.4 answers the login with its own version: the client works on with
// it and says so once, not at every re-initialisation; a 7.4 server gives no such line.
TEST_F(ClientWithServer, OlderServerIsServedInItsTdsVersionNotedOnce) {
    testsupport::ScopedEnv tdsver("TDSVER", nullptr);
    start(R"({"max_tds_version": "7.3", "backup_seconds": 0, "databases": [{"name": "db1"}]})");
    // A second initialisation of the same client, which must not write the note again.
    ASSERT_FALSE(client_->InitDB());
    admin(fullBackupSQL("db1"));
    EXPECT_EQ(meta({"db1"}, "2020-01-01 00:00:00", 0, true).size(), 1u);
    const std::string note =
        "\tinfo\tthe login agreed on TDS 7.3 instead of the 7.4 asked for: the connections use TDS 7.3\n";
    auto count = [](const std::string& text, const std::string& part) {
        size_t n = 0;
        // Advancing by one character after each hit lets the search go on to the next occurrence
        // until none is left.
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(Log(), note), 1u) << Log();

    // A 7.4 server in the same process: no note.
    EmuServer current(dir_ / "emu74", emuOptions("{}"));
    current.Start();
    MSSQLClient other("127.0.0.1", current.port(), kLogin, kPassword);
    ASSERT_FALSE(other.InitDB());
    // The shorter text would match a note about any version, so the count stays at the one line
    // written for the older server.
    EXPECT_EQ(count(Log(), "the login agreed on TDS"), 1u) << Log();
}

TEST_F(ClientWithServer, RunningLogBackupIsNotAFullBackup) {
    start(R"({"backup_seconds": 0, "databases": [{"name": "db1"}]})");
    // SQL Server refuses a log backup until the database has a full one, so this comes first,
    // while backups are still instant.
    admin(fullBackupSQL("db1"));
    admin("EMU SET BACKUP SECONDS 3");
    Background log([&] { return client_->ExecSQL(logBackupSQL("db1")); });
    // Asks the server directly for running log backups, so the wait does not depend on the client
    // method under test.
    const std::string countLog =
        "SELECT count(*) FROM sys.dm_exec_requests r WHERE r.command = 'BACKUP LOG' AND r.database_id > 0";
    ASSERT_TRUE(eventually([&] { return countOf(emu_->port(), countLog) > 0; }));
    auto running = client_->CheckIsRunningBackup("db1");
    ASSERT_TRUE(running) << running.error().Message();
    EXPECT_FALSE(*running);
    // Shows that the "not running" answer was given while the log backup was still under way.
    EXPECT_FALSE(log.done());
    EXPECT_FALSE(log.Wait());
}

TEST_F(ClientWithServer, ExecSqlLogsStartAndSuccessOrTheServersError) {
    start(R"({"backup_seconds": 0, "databases": [{"name": "db1"}]})");
    const std::string good = fullBackupSQL("db1");
    ASSERT_FALSE(client_->ExecSQL(good));
    // The statement contains brackets, dots and perhaps other regex characters; unescaped, [db1]
    // would match a single character. In the replacement, $& stands for the matched character,
    // which gets a backslash in front.
    const std::string esc = std::regex_replace(good, std::regex(R"([\\^$.|?*+()\[\]{}])"), R"(\$&)");
    EXPECT_TRUE(std::regex_search(Log(), std::regex("\tinfo\tExecSQL Start, sql:" + esc + "\n"))) << Log();
    EXPECT_TRUE(std::regex_search(Log(), std::regex("\tinfo\tExecSQL Success cost:\\d+\\.\\d{6} s, sql:" + esc + "\n")))
        << Log();

    // A statement the server rejects: its error text, logged with the statement, and no success line.
    admin(
        "EMU FAIL NEXT ERROR 3201 MESSAGE 'Cannot open backup device ''X:\\nope''. Operating system error 3.' "
        "MATCHING 'BACKUP DATABASE%'");
    // Taken after admin(), because that call runs through ExecSQL as well and its own success line
    // would otherwise break the last check on this part.
    const size_t before = Log().size();
    Error err = client_->ExecSQL(good);
    ASSERT_TRUE(err);
    // The doubled quotes of the EMU statement arrive as single ones, behind the prefixes that the
    // driver adds.
    EXPECT_EQ(err.Message(), "[FreeTDS][SQL Server]Cannot open backup device 'X:\\nope'. Operating system error 3.");
    const std::string added = Log().substr(before);
    EXPECT_NE(added.find("\terror\tExecSQL failed: " + err.Message() + ",sql:" + good + "\n"), std::string::npos)
        << added;
    EXPECT_EQ(added.find("ExecSQL Success"), std::string::npos) << added;

    // A log backup of an unknown database is refused by the server itself.
    Error unknown = client_->ExecSQL(logBackupSQL("nope"));
    ASSERT_TRUE(unknown);
    EXPECT_NE(unknown.Message().find("[FreeTDS][SQL Server]"), std::string::npos) << unknown.Message();
    EXPECT_NE(unknown.Message().find("nope"), std::string::npos) << unknown.Message();
}

TEST_F(ClientWithServer, IdleConnectionsLostInAServerRestartAreReplaced) {
    start(R"({"backup_seconds": 0, "databases": [{"name": "db1"}]})");
    ASSERT_TRUE(client_->QueryCurrentTime());  // leaves an idle connection behind
    const int port = emu_->port();
    // The old server must be gone before the new one can take over its port and directory.
    emu_.reset();  // the server goes away with its connections
    // The new seed names no database, so the backup of db1 below depends on what the first server
    // left in the same directory.
    emu_ = std::make_unique<EmuServer>(dir_ / "emu", emuOptions("{}"));
    // The same port is needed because the client keeps the address it was built with.
    emu_->StartOn(port);
    ASSERT_EQ(emu_->port(), port) << emu_->err();
    // InitDB is not called again: the client itself has to notice that its idle connection is dead
    // and open a new one.
    EXPECT_FALSE(client_->ExecSQL(fullBackupSQL("db1")));
    EXPECT_EQ(meta({"db1"}, "2000-01-01", 0, true).size(), 1u);
}

TEST_F(ClientWithServer, QueriesKeepAnsweringWhileALongBackupRuns) {
    start(R"({"backup_seconds": 20, "databases": [{"name": "db1"}, {"name": "db2"}]})");
    Background backup([&] { return client_->ExecSQL(fullBackupSQL("db1")); });
    ASSERT_TRUE(eventually([&] { return client_->CheckIsRunningBackup("db1").value_or(false); }));

    // Atomic because both workers count into it.
    std::atomic<int> answered{0};
    auto worker = [&](const std::string& db) {
        for (int i = 0; i < 5; ++i) {
            if (client_->QueryCurrentTime().value_or(0) > 0) ++answered;
            // Counts any successful answer, even an empty list, as the only backup here has not
            // finished yet.
            if (client_->QueryBackupMeta(BuildDBNameListSqlStr({db}), "2000-01-01", 0, false)) ++answered;
            if (client_->QueryDBInfo(BuildDBNameListSqlStr({db})).value_or(std::vector<DBInfo>{}).size() == 1)
                ++answered;
            // Both workers ask about db1, whichever name they were given, because that is the
            // database being backed up.
            if (client_->CheckIsRunningBackup("db1").value_or(false)) ++answered;
        }
    };
    std::thread a(worker, "db1"), b(worker, "db2");
    a.join();
    b.join();
    // Two workers, five rounds and four queries each make 2 * 5 * 4 = 40, so a single failed query
    // shows.
    EXPECT_EQ(answered.load(), 40);
    // Queries that queued behind the backup would still reach 40, only later; this check tells the
    // two cases apart.
    EXPECT_FALSE(backup.done()) << "the queries waited for the backup";
    EXPECT_FALSE(backup.Wait());
    EXPECT_EQ(meta({"db1"}, "2000-01-01", 0, true).size(), 1u);
}

}  // namespace
}  // namespace orv
