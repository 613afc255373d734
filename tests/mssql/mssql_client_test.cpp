// The SQL Server client against a real server process (the local stand-in) and without one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "mssql/mssql_client.h"
#include "process.h"
#include "temp_dir.h"
#include "utils/log_util.h"

namespace orv {
namespace {

using testsupport::ReadFile;
using testsupport::TempDir;

// A loopback port on which nothing listens.
int closedPort() {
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
    void SetUp() override { InitFileLog(RotationOptions{logPath()}); }
    std::filesystem::path logPath() const { return dir_ / "orvBackupAgent.log"; }
    std::string Log() const { return ReadFile(logPath()); }

    TempDir dir_{"orv-mssql"};
};

using ClientWithoutServer = LoggedTest;

TEST_F(ClientWithoutServer, OperationsBeforeInitDBAreFaultsReportedAsErrors) {
    MSSQLClient client("127.0.0.1", 1433, "sa", "pw");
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
        const size_t before = Log().size();
        EXPECT_TRUE(failed()) << name << " must not report success";
        const std::string added = Log().substr(before);
        EXPECT_NE(added.find("\terror\t捕获到 panic: MSSQLClient has no open connection pool"), std::string::npos)
            << name << ":\n"
            << added;
    }
    EXPECT_EQ(Log().find("ExecSQL Success"), std::string::npos);
}

TEST_F(ClientWithoutServer, PasswordTheDriverCannotCarryIsRefusedAtOpen) {
    MSSQLClient client("127.0.0.1", closedPort(), "sa", "Zq9}Secret");
    Error err = client.InitDB();
    ASSERT_TRUE(err);
    EXPECT_FALSE(client.HasHandle());
    EXPECT_NE(err.Message().find("the password cannot be written safely"), std::string::npos) << err.Message();
    const std::string log = Log();
    EXPECT_NE(log.find("\terror\tError opening connection:the password cannot be written safely"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("Zq9"), std::string::npos) << log;
    EXPECT_EQ(log.find("Error pinging database"), std::string::npos) << log;
}

TEST_F(ClientWithoutServer, UnreachableServerFailsInThePingStep) {
    MSSQLClient client("127.0.0.1", closedPort(), "sa", "Zq9Secret");
    Error err = client.InitDB();
    ASSERT_TRUE(err);
    EXPECT_FALSE(client.HasHandle());
    const std::string log = Log();
    EXPECT_NE(log.find("\terror\tError pinging database: " + err.Message() + "\n"), std::string::npos) << log;
    EXPECT_NE(err.Message().find("[FreeTDS]"), std::string::npos) << err.Message();
    EXPECT_EQ(log.find("Zq9Secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("PWD="), std::string::npos) << log;
}

}  // namespace
}  // namespace orv
