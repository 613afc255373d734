#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/error.h"

namespace orv::odbc {

// How one ODBC driver (and the driver manager in front of it) wants its connection string.
// Everything that differs between drivers lives here; which flavor a driver gets is decided by
// the driver choice.
struct ConnectionFlavor {
    std::string driver;               // registered driver name
    bool portInServer = false;        // true: Server={tcp:host,port}; false: Server={host};Port={port}
    bool doubleClosingBraces = true;  // true: '}' inside a braced value is written "}}"; false: refused
    // Options appended after the database, in order (encryption, client character set, protocol
    // version, ...).
    std::vector<std::pair<std::string, std::string>> extraOptions;
    // An environment variable the driver reads over the connection string's protocol version;
    // empty when there is none.
    std::string versionOverrideVariable;
};

// The two flavors: FreeTDS (through unixODBC on POSIX or odbc32 on Windows), and the SQL Server
// drivers that ship for Windows.
const ConnectionFlavor& FreeTdsFlavor();
const ConnectionFlavor& WindowsFlavor();

struct ConnectionTarget {
    std::string host;
    int port = 0;
    std::string user;
    std::string password;
    std::string database;
};

// Builds the connection string with every value in braces. A value that the flavor cannot
// carry safely is refused with an error naming the field, never the value.
std::expected<std::string, Error> BuildConnectionString(const ConnectionTarget& target, const ConnectionFlavor& flavor);

// The names of the ODBC drivers the driver manager knows, in its order.
std::expected<std::vector<std::string>, Error> InstalledDrivers();

// A warning naming the flavor's version override variable when the environment sets it (the
// driver then ignores the protocol version the connection string asks for); nullopt otherwise.
std::optional<std::string> VersionOverrideWarning(const ConnectionFlavor& flavor);

// UTF-8 <-> UTF-16 for the wide ODBC calls. Invalid input becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);

// A datetime column value as the driver gives it.
struct DateTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    uint32_t fractionNanos = 0;
};

class Pool;

// One open connection to the server, owned by a pool while idle and by a Lease while in use.
class Connection {
public:
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void* handle() const { return dbc_; }
    // Whether the driver reports the link as lost.
    bool Dead() const;
    // Whether the server still answers on this connection (one small round trip).
    bool Alive() const;
    // The TDS version agreed at login ("7.3"), where the driver tells it (FreeTDS does).
    std::optional<std::string> TdsVersion() const;

private:
    friend class Pool;
    Connection(std::shared_ptr<void> env, void* dbc) : env_(std::move(env)), dbc_(dbc) {}
    std::shared_ptr<void> env_;  // keeps the environment alive while the connection is
    void* dbc_;
};

// A connection borrowed from a pool; given back (or dropped when dead) on destruction.
class Lease {
public:
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
        : pool_(std::move(pool)), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();

    Connection& conn() { return *conn_; }

private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
};

// A set of connections opened from one connection string as they are needed. Several threads
// take connections at once; each runs its statement on a connection of its own, so a long
// statement on one never holds up the others.
class Pool : public std::enable_shared_from_this<Pool> {
public:
    // Prepares the pool; connects to nothing yet.
    static std::expected<std::shared_ptr<Pool>, Error> Open(std::string connectionString);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // An idle connection that still answers, or a new one. Idle connections the server has
    // dropped meanwhile (a restart, a network cut) are closed on the way.
    std::expected<Lease, Error> Acquire();
    // Opens a connection (when none is idle) and gives it back: the server is reachable and
    // accepts the login.
    Error Ping();

    size_t IdleCount();

private:
    friend class Lease;
    Pool(std::shared_ptr<void> env, std::string connectionString)
        : env_(std::move(env)), connectionString_(std::move(connectionString)) {}
    void giveBack(std::unique_ptr<Connection> conn);
    std::expected<std::unique_ptr<Connection>, Error> connect();

    std::shared_ptr<void> env_;
    const std::string connectionString_;  // holds the password: never logged or shown
    std::mutex mu_;
    std::vector<std::unique_ptr<Connection>> idle_;
};

// A statement handle on a leased connection; its row set is closed and the handle freed on
// destruction, whichever way the caller leaves.
class Statement {
public:
    static std::expected<Statement, Error> Make(Connection& conn);
    Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    ~Statement();

    // Sends the statement and waits for its first result.
    Error ExecDirect(std::string_view sql);
    // Reads past every remaining result of the batch; an error in any of them is returned.
    Error DrainResults();
    // The statement's time limit in seconds as the driver reports it (0: none).
    std::expected<uint64_t, Error> QueryTimeout() const;
    // Moves to the next row: true for a row, false when there are no more.
    std::expected<bool, Error> Fetch();

    // Column values of the current row (columns count from 1). nullopt for NULL.
    std::expected<std::optional<std::string>, Error> GetText(int col);
    std::expected<std::optional<int64_t>, Error> GetInt64(int col);
    std::expected<std::optional<DateTime>, Error> GetDateTime(int col);

private:
    explicit Statement(void* stmt) : stmt_(stmt) {}
    void* stmt_;
};

}  // namespace orv::odbc
