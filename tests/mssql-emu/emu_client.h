// Talks to a running mssql-emu (tests/support/servers.h starts it) through ODBC and tsql.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <string>
#include <vector>

namespace emutest {

struct Column {
    std::string name;
    int sqlType = 0;
    unsigned long size = 0;
    int decimals = 0;
};

struct Result {
    bool ok = false;
    std::vector<int> nativeErrors;  // server error numbers, in order
    std::string messages;           // every diagnostic message, one per line
    std::vector<Column> columns;
    std::vector<std::vector<std::optional<std::string>>> rows;
};

class OdbcConn {
public:
    OdbcConn() = default;
    ~OdbcConn();
    OdbcConn(const OdbcConn&) = delete;
    OdbcConn& operator=(const OdbcConn&) = delete;

    // Connects with every connection-string value braced; errors carry the server's messages.
    Result Connect(int port, const std::string& user, const std::string& password,
                   const std::string& database = "msdb");
    // A timeout above 0 makes the driver cancel the statement (an attention) after that many seconds.
    Result Run(const std::string& sql, int timeoutSeconds = 0);
    void Close();
    // Runs a statement with '?' markers once per parameter set, prepared once (the driver's
    // prepared-statement calls) or executed directly each time (its parameterised call).
    using Param = std::variant<std::string, int64_t>;
    std::vector<Result> RunWithParams(const std::string& sql, const std::vector<std::vector<Param>>& sets,
                                      bool prepare);

private:
    void* env_ = nullptr;
    void* dbc_ = nullptr;
};

// Runs tsql with a query on standard input; returns its exit status and combined output.
int RunTsql(int port, const std::string& user, const std::string& password, const std::string& script,
            std::string* output);

}  // namespace emutest
