/*
 * Wraps ODBC environment, connection and statement handles in owning objects and converts text
 * between the program's UTF-8 and the wide ODBC calls. A connection string built from a target and
 * a flavor goes to Pool::Open; Acquire lends a probed or newly opened connection as a Lease, and
 * Statement::Make puts a statement on it to execute, fetch and read columns. Pools and connections
 * share one process-wide environment. A Statement must be destroyed before the Lease it was made
 * on, because disconnecting frees its handle and a returned connection may go to another thread.
 */
#include "mssql/odbc_conn.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/env.h"
#include "platform/odbc_api.h"

namespace orv::odbc {

// The pointer casts between the two types rely on equal width. With a driver manager whose
// SQLWCHAR is four bytes, the build stops here instead of passing text the driver would misread.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "wide ODBC calls are made with UTF-16 text");

namespace {

// The pointer is valid while s lives unchanged, so callers keep the string in a named local until
// the ODBC call returns.
const SQLWCHAR* wide(const std::u16string& s) { return reinterpret_cast<const SQLWCHAR*>(s.c_str()); }

// The text of the driver's diagnostic records for a handle: the first record that is not a
// mere warning (SQLSTATE class 01), else the first record, else the fallback; with the record's
// native error number (the server's) as the error's code.
Error diagError(SQLSMALLINT type, SQLHANDLE handle, std::string_view fallback) {
    std::string first;
    // Diagnostic records count from 1, and the loop normally ends at the first number that has no
    // record. The bound of 63 records stops it in any case.
    for (SQLSMALLINT i = 1; i < 64; ++i) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        SQLWCHAR msg[4096];
        SQLSMALLINT len = 0;
        const SQLRETURN rc = SQLGetDiagRecW(type, handle, i, state, &native, msg, 4096, &len);
        if (!SQL_SUCCEEDED(rc)) break;
        if (len < 0) len = 0;
        // For a truncated message the driver reports the full length, not the length stored. The
        // buffer holds 4095 units and a terminator, so a larger length would read past it.
        if (len > 4095) len = 4095;
        std::string text = Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(msg), len));
        const bool warning = state[0] == u'0' && state[1] == u'1';
        if (!warning) return Error::WithCode(std::move(text), static_cast<int>(native));
        if (first.empty()) first = std::move(text);
    }
    if (!first.empty()) return Error(std::move(first));
    return Error(std::string(fallback));
}

// Appends " key={value};" with the value checked for the flavor's braces rule.
Error appendBraced(std::string& out, std::string_view key, std::string_view value, std::string_view field,
                   const ConnectionFlavor& flavor) {
    const bool hasBrace = value.find('}') != std::string_view::npos;
    // The check comes before the first append, so a refused value leaves out untouched. A NUL is
    // refused for both flavors, since a reader that stops at it would lose the rest of the string.
    if (value.find('\0') != std::string_view::npos || (hasBrace && !flavor.doubleClosingBraces)) {
        return Error(
            fmt::format("the {} cannot be written safely into the ODBC connection string of driver {}: "
                        "it holds a closing brace or a NUL character",
                        field, flavor.driver));
    }
    out.append(key);
    out += "={";
    // With a flavor that doubles braces, the password a}b under the key PWD becomes PWD={a}}b};.
    // For other flavors no '}' gets this far. An opening brace needs no escape inside a braced
    // value.
    for (char c : value) {
        out += c;
        if (c == '}') out += '}';
    }
    out += "};";
    return {};
}

std::shared_ptr<void> environment(Error& err) {
    static std::mutex mu;
    static std::shared_ptr<void> env;
    std::lock_guard lock(mu);
    // Only a fully set up environment is stored, so after a failure the next call tries again from
    // the start.
    if (env) return env;
    SQLHENV h = SQL_NULL_HENV;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h))) {
        err = Error("cannot allocate the ODBC environment");
        return nullptr;
    }
    // The version has to be set before a connection handle can be allocated on the environment.
    // The attribute is an integer carried in the pointer argument itself.
    if (!SQL_SUCCEEDED(SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
        err = diagError(SQL_HANDLE_ENV, h, "cannot select ODBC version 3");
        SQLFreeHandle(SQL_HANDLE_ENV, h);
        return nullptr;
    }
    // Pools and connections hold copies of this pointer, so the environment is freed after the
    // last of them, as ODBC requires, even when static objects are torn down at exit.
    env = std::shared_ptr<void>(h, [](void* p) { SQLFreeHandle(SQL_HANDLE_ENV, p); });
    return env;
}

}  // namespace

const ConnectionFlavor& FreeTdsFlavor() {
    // The driver manager and FreeTDS read a '}' inside a braced value differently (the driver
    // ends the value at the first "};" and does not undo doubling), so such a value is refused.
    // The protocol version is pinned: left open, it would be whatever the driver was built or
    // configured with.
    static const ConnectionFlavor f{"FreeTDS",
                                    false,
                                    false,
                                    {{"Encryption", "request"}, {"ClientCharset", "UTF-8"}, {"TDS_Version", "7.4"}},
                                    "TDSVER"};
    return f;
}

const ConnectionFlavor& WindowsFlavor() {
    // The empty last field means no environment variable overrides the protocol version, so
    // VersionOverrideWarning returns nullopt for this flavor.
    static const ConnectionFlavor f{
        "ODBC Driver 18 for SQL Server", true, true, {{"Encrypt", "yes"}, {"TrustServerCertificate", "yes"}}, ""};
    return f;
}

std::expected<std::string, Error> BuildConnectionString(const ConnectionTarget& t, const ConnectionFlavor& flavor) {
    std::string out;
    Error err;
    // After the first refusal the later calls do nothing, so the error names the first field that
    // failed, and the partly built string is dropped.
    auto add = [&](std::string_view key, std::string_view value, std::string_view field) {
        if (!err) err = appendBraced(out, key, value, field, flavor);
    };
    add("Driver", flavor.driver, "driver name");
    // For host db1 and port 1433 this gives Server={tcp:db1,1433}; in the first form and
    // Server={db1};Port={1433}; in the second.
    if (flavor.portInServer) {
        add("Server", fmt::format("tcp:{},{}", t.host, t.port), "host");
    } else {
        add("Server", t.host, "host");
        add("Port", std::to_string(t.port), "port");
    }
    add("UID", t.user, "user name");
    add("PWD", t.password, "password");
    add("Database", t.database, "database name");
    // Option values pass the same brace check as the rest. The key is written as it stands and
    // also serves as the field name in a refusal.
    for (const auto& [k, v] : flavor.extraOptions) add(k, v, k);
    if (err) return std::unexpected(err);
    return out;
}

std::expected<std::vector<std::string>, Error> InstalledDrivers() {
    Error err;
    const std::shared_ptr<void> env = environment(err);
    if (!env) return std::unexpected(err);
    std::vector<std::string> names;
    SQLUSMALLINT direction = SQL_FETCH_FIRST;
    for (;;) {
        SQLWCHAR name[512];
        SQLWCHAR attributes[4096];
        SQLSMALLINT nameLen = 0, attributesLen = 0;
        const SQLRETURN rc = SQLDriversW(env.get(), direction, name, 512, &nameLen, attributes, 4096, &attributesLen);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) return std::unexpected(diagError(SQL_HANDLE_ENV, env.get(), "SQLDrivers failed"));
        // A name too long for the buffer is cut but reported with its full length; 511 units is
        // what fits beside the terminator.
        nameLen = std::clamp<SQLSMALLINT>(nameLen, 0, 511);
        names.push_back(Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(name), nameLen)));
        direction = SQL_FETCH_NEXT;
    }
    return names;
}

std::optional<std::string> VersionOverrideWarning(const ConnectionFlavor& flavor) {
    if (flavor.versionOverrideVariable.empty()) return std::nullopt;
    const std::optional<std::string> value = platform::GetEnv(flavor.versionOverrideVariable);
    if (!value) return std::nullopt;
    return fmt::format("environment variable {}={} overrides the TDS version the agent asks for",
                       flavor.versionOverrideVariable, *value);
}

std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out;
    // No UTF-8 sequence yields more UTF-16 units than it has bytes (four bytes give two units, an
    // invalid byte one), so this reservation is enough.
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t n;
        // The lead byte sets the sequence length. Stray continuation bytes (80 to BF), C0 and C1
        // (which could only start overlong forms) and F5 upwards match no range and are replaced
        // one by one.
        if (c < 0x80)
            cp = c, n = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            cp = c & 0x1F, n = 2;
        else if (c >= 0xE0 && c <= 0xEF)
            cp = c & 0x0F, n = 3;
        else if (c >= 0xF0 && c <= 0xF4)
            cp = c & 0x07, n = 4;
        else {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        // A sequence cut off by the end of the input fails here, before the loop below could read
        // past it.
        bool ok = i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (cc & 0x3F);
        }
        // Rejects overlong forms, surrogates and values above U+10FFFF. E0 80 80 decodes to 0,
        // below 0x800, and so ends up as three replacement characters, one for each byte.
        if (ok &&
            ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
            ok = false;
        if (!ok) {
            out += u'\uFFFD';
            // Skipping one byte rather than n keeps a good character that follows a broken lead:
            // E2 41 becomes U+FFFD and then 'A'.
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            // Splits the value into a surrogate pair: U+1F600 leaves 0xF600, whose upper bits 0x3D
            // give D83D and whose lower ten bits 0x200 give DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += n;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
    std::string out;
    // This is a starting size, not a bound: one UTF-16 unit can need three bytes, so the string
    // may still grow.
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        // Joins a high and a low surrogate, so D83D DE00 becomes U+1F600, and the extra increment
        // steps over the low half. The size check keeps a high surrogate at the very end from
        // reading past the text.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A surrogate without its partner becomes U+FFFD and is encoded below as the three
            // bytes EF BF BD.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// ---- Connection ----

Connection::~Connection() {
    if (!dbc_) return;
    // A connection handle cannot be freed while connected, hence this order. The env_ member is
    // released after this body, so the environment is still there for both calls.
    SQLDisconnect(dbc_);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
}

bool Connection::Dead() const {
    SQLUINTEGER dead = SQL_CD_FALSE;
    const SQLRETURN rc = SQLGetConnectAttr(dbc_, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr);
    // If the attribute cannot be read, the connection counts as not dead. This asks the driver
    // what it already knows; Alive is the check that goes to the server.
    return SQL_SUCCEEDED(rc) && dead == SQL_CD_TRUE;
}

bool Connection::Alive() const {
    if (Dead()) return false;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &stmt))) return false;
    static const std::u16string probe = u"SELECT 1";
    const SQLRETURN rc =
        SQLExecDirectW(stmt, const_cast<SQLWCHAR*>(wide(probe)), static_cast<SQLINTEGER>(probe.size()));
    SQLFreeStmt(stmt, SQL_CLOSE);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    // Dead is asked again because the probe itself may be what makes the driver notice a lost
    // link. The row of the probe is never fetched; its success is enough.
    return SQL_SUCCEEDED(rc) && !Dead();
}

std::optional<std::string> Connection::TdsVersion() const {
    // FreeTDS's own information type: the version as major << 16 | minor.
    constexpr SQLUSMALLINT kFreeTdsTdsVersion = 1300;
    SQLUINTEGER v = 0;
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(SQLGetInfo(dbc_, kFreeTdsTdsVersion, &v, sizeof v, &len))) return std::nullopt;
    // The high half is the major version: 0x00070004 gives "7.4". A driver that rejects this
    // information type ends in nullopt above.
    return fmt::format("{}.{}", v >> 16, v & 0xFFFF);
}

Lease::~Lease() {
    // A moved-from Lease holds null pointers, so the connection goes back once, from the last
    // holder. pool_ keeps the pool alive until giveBack has returned.
    if (pool_ && conn_) pool_->giveBack(std::move(conn_));
}

// ---- Pool ----

std::expected<std::shared_ptr<Pool>, Error> Pool::Open(std::string connectionString) {
    Error err;
    auto env = environment(err);
    if (!env) return std::unexpected(err);
    // The constructor is private, which rules out make_shared. The pool must be owned by a
    // shared_ptr, because Acquire calls shared_from_this.
    return std::shared_ptr<Pool>(new Pool(std::move(env), std::move(connectionString)));
}

Pool::~Pool() {
    std::lock_guard lock(mu_);
    // Each Lease owns a share of the pool, so no connection is on loan by now and the idle ones
    // are all that is left to close.
    idle_.clear();
}

std::expected<std::unique_ptr<Connection>, Error> Pool::connect() {
    SQLHDBC dbc = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, env_.get(), &dbc)))
        return std::unexpected(diagError(SQL_HANDLE_ENV, env_.get(), "cannot allocate an ODBC connection handle"));
    std::u16string cs = Utf8ToUtf16(connectionString_);
    const SQLRETURN rc =
        SQLDriverConnectW(dbc, nullptr, const_cast<SQLWCHAR*>(wide(cs)), static_cast<SQLSMALLINT>(cs.size()), nullptr,
                          0, nullptr, SQL_DRIVER_NOPROMPT);
    // The wide copy held the password: clear it before it goes back to the allocator.
    for (auto& ch : cs) ch = u'\0';
    // SQL_SUCCESS_WITH_INFO counts as connected; SQL Server commonly sends informational messages
    // at login. On failure the diagnostics are read before the handle that holds them is freed.
    if (!SQL_SUCCEEDED(rc)) {
        Error err = diagError(SQL_HANDLE_DBC, dbc, "cannot connect to the server");
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        return std::unexpected(err);
    }
    return std::unique_ptr<Connection>(new Connection(env_, dbc));
}

std::expected<Lease, Error> Pool::Acquire() {
    // Each pass takes the most recently returned connection out of the list, so the loop ends when
    // one answers or none is left. The probe runs outside the lock, so a slow server does not
    // block other threads, and a connection that fails it is closed as conn goes out of scope.
    for (;;) {
        std::unique_ptr<Connection> conn;
        {
            std::lock_guard lock(mu_);
            if (idle_.empty()) break;
            conn = std::move(idle_.back());
            idle_.pop_back();
        }
        if (conn->Alive()) return Lease(shared_from_this(), std::move(conn));
    }
    auto conn = connect();
    if (!conn) return std::unexpected(conn.error());
    return Lease(shared_from_this(), std::move(*conn));
}

Error Pool::Ping() {
    // The lease ends on return, which leaves the connection idle for the next Acquire.
    auto lease = Acquire();
    if (!lease) return lease.error();
    return {};
}

void Pool::giveBack(std::unique_ptr<Connection> conn) {
    if (conn->Dead()) return;  // dropped: the next caller opens a fresh one
    // The driver was asked before the lock was taken, to keep the locked part short. The full
    // probe is left to Acquire, since an idle connection can still be lost later.
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(conn));
}

size_t Pool::IdleCount() {
    std::lock_guard lock(mu_);
    return idle_.size();
}

// ---- Statement ----

std::expected<Statement, Error> Statement::Make(Connection& conn) {
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, conn.handle(), &stmt)))
        return std::unexpected(diagError(SQL_HANDLE_DBC, conn.handle(), "cannot allocate an ODBC statement handle"));
    // Wrapped at once, so the handle is freed if setting the attribute fails.
    Statement st(stmt);
    // No time limit: a BACKUP runs as long as it takes, whatever the driver's default is.
    if (!SQL_SUCCEEDED(SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), SQL_IS_UINTEGER)))
        return std::unexpected(diagError(SQL_HANDLE_STMT, stmt, "cannot lift the statement's time limit"));
    return st;
}

std::expected<uint64_t, Error> Statement::QueryTimeout() const {
    // The driver writes a whole SQLULEN here, eight bytes on 64-bit platforms, so a narrower
    // variable would be overrun.
    SQLULEN seconds = 0;
    if (!SQL_SUCCEEDED(SQLGetStmtAttr(stmt_, SQL_ATTR_QUERY_TIMEOUT, &seconds, 0, nullptr)))
        return std::unexpected(diagError(SQL_HANDLE_STMT, stmt_, "cannot read the statement's time limit"));
    return static_cast<uint64_t>(seconds);
}

Statement::~Statement() {
    // A moved-from Statement holds null and has nothing to free.
    if (!stmt_) return;
    SQLFreeStmt(stmt_, SQL_CLOSE);
    SQLFreeHandle(SQL_HANDLE_STMT, stmt_);
}

Error Statement::ExecDirect(std::string_view sql) {
    const std::u16string text = Utf8ToUtf16(sql);
    const SQLRETURN rc = SQLExecDirectW(stmt_, const_cast<SQLWCHAR*>(wide(text)), static_cast<SQLINTEGER>(text.size()));
    // SQL_NO_DATA is what ODBC 3 returns for an update or delete that touched no rows, so it is a
    // success. This covers the first result; errors raised later in a batch come out of
    // DrainResults.
    if (rc == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO || rc == SQL_NO_DATA) return {};
    if (rc == SQL_ERROR) return diagError(SQL_HANDLE_STMT, stmt_, "the statement failed");
    return Error(fmt::format("unexpected ODBC return code {} from SQLExecDirect", static_cast<int>(rc)));
}

Error Statement::DrainResults() {
    for (;;) {
        // Moving on discards unread rows of the current result and brings up the outcome of the
        // next statement in the batch, which is where its error appears.
        const SQLRETURN rc = SQLMoreResults(stmt_);
        if (rc == SQL_NO_DATA) return {};
        if (rc == SQL_ERROR) return diagError(SQL_HANDLE_STMT, stmt_, "the statement failed");
        if (rc != SQL_SUCCESS && rc != SQL_SUCCESS_WITH_INFO)
            return Error(fmt::format("unexpected ODBC return code {} from SQLMoreResults", static_cast<int>(rc)));
    }
}

std::expected<bool, Error> Statement::Fetch() {
    const SQLRETURN rc = SQLFetch(stmt_);
    if (rc == SQL_NO_DATA) return false;
    if (SQL_SUCCEEDED(rc)) return true;
    // A statement that returned no result set at all has no rows.
    SQLSMALLINT cols = 0;
    if (SQL_SUCCEEDED(SQLNumResultCols(stmt_, &cols)) && cols == 0) return false;
    return std::unexpected(diagError(SQL_HANDLE_STMT, stmt_, "reading the next row failed"));
}

std::expected<std::optional<std::string>, Error> Statement::GetText(int col) {
    std::u16string text;
    SQLWCHAR buf[1024];
    for (;;) {
        SQLLEN ind = 0;
        // Repeated calls on one column continue where the last one stopped. A value of 1500
        // characters arrives as 1023 with ind 3000, then as 477 with ind 954. Once it is used up
        // the driver answers SQL_NO_DATA, so read a column once per row.
        const SQLRETURN rc = SQLGetData(stmt_, static_cast<SQLUSMALLINT>(col), SQL_C_WCHAR, buf, sizeof(buf), &ind);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc))
            return std::unexpected(diagError(SQL_HANDLE_STMT, stmt_, fmt::format("reading column {} failed", col)));
        if (ind == SQL_NULL_DATA) return std::optional<std::string>();
        // The driver ends each piece with a terminator, which takes one of the 1024 units and is
        // not part of the text.
        const size_t room = sizeof(buf) / sizeof(SQLWCHAR) - 1;
        size_t chars = room;
        // ind is the number of bytes that were left before this call, so it can exceed the buffer.
        // With SQL_NO_TOTAL the driver does not know the length, and the piece is taken as full.
        if (ind != SQL_NO_TOTAL && static_cast<size_t>(ind) / sizeof(SQLWCHAR) < room)
            chars = static_cast<size_t>(ind) / sizeof(SQLWCHAR);
        text.append(reinterpret_cast<const char16_t*>(buf), chars);
        if (rc == SQL_SUCCESS) break;
        // SQL_SUCCESS_WITH_INFO: truncated, more of the value follows.
    }
    // Converted once at the end, because a surrogate pair may be split between two pieces.
    return std::optional<std::string>(Utf16ToUtf8(text));
}

std::expected<std::optional<int64_t>, Error> Statement::GetInt64(int col) {
    SQLBIGINT v = 0;
    SQLLEN ind = 0;
    const SQLRETURN rc = SQLGetData(stmt_, static_cast<SQLUSMALLINT>(col), SQL_C_SBIGINT, &v, sizeof(v), &ind);
    if (!SQL_SUCCEEDED(rc))
        return std::unexpected(diagError(SQL_HANDLE_STMT, stmt_, fmt::format("reading column {} failed", col)));
    // v stays 0 for NULL, so the indicator is what tells NULL from a real zero.
    if (ind == SQL_NULL_DATA) return std::optional<int64_t>();
    return std::optional<int64_t>(static_cast<int64_t>(v));
}

std::expected<std::optional<DateTime>, Error> Statement::GetDateTime(int col) {
    SQL_TIMESTAMP_STRUCT ts{};
    SQLLEN ind = 0;
    const SQLRETURN rc = SQLGetData(stmt_, static_cast<SQLUSMALLINT>(col), SQL_C_TYPE_TIMESTAMP, &ts, sizeof(ts), &ind);
    if (!SQL_SUCCEEDED(rc))
        return std::unexpected(diagError(SQL_HANDLE_STMT, stmt_, fmt::format("reading column {} failed", col)));
    if (ind == SQL_NULL_DATA) return std::optional<DateTime>();
    // The fraction is in billionths of a second, so half a second is 500000000. No time zone comes
    // with the value.
    return std::optional<DateTime>(
        DateTime{ts.year, ts.month, ts.day, ts.hour, ts.minute, ts.second, static_cast<uint32_t>(ts.fraction)});
}

}  // namespace orv::odbc
