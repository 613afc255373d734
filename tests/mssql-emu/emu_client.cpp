#include "emu_client.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace emutest {

namespace {

// The static is initialised once, even when several threads make their first connection together,
// and lasts until the process ends.
SQLHENV SharedEnv() {
    static SQLHENV env = [] {
        SQLHENV e = SQL_NULL_HENV;
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &e);
        // The version has to be set before a connection handle is allocated from the environment.
        // It also selects the ODBC 3 type codes, such as SQL_TYPE_TIMESTAMP, that callers see in
        // the column descriptions.
        SQLSetEnvAttr(e, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        return e;
    }();
    return env;
}

// Diagnostic records are numbered from 1 and read until the driver has no more. Informational
// messages are gathered like errors, so a successful result can hold numbers and texts too.
// Records are appended, and a second call for the same result keeps the earlier ones.
void Diag(SQLSMALLINT type, SQLHANDLE h, Result* r) {
    for (SQLSMALLINT i = 1;; ++i) {
        SQLCHAR state[6], msg[1024];
        SQLINTEGER native = 0;
        SQLSMALLINT len = 0;
        if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, i, state, &native, msg, sizeof msg, &len))) break;
        r->nativeErrors.push_back(native);
        r->messages += reinterpret_cast<char*>(msg);
        r->messages += "\n";
    }
}

// Within braces a semicolon belongs to the value instead of starting the next keyword.
std::string Brace(const std::string& v) { return "{" + v + "}"; }

}  // namespace

OdbcConn::~OdbcConn() { Close(); }

// The handle must be disconnected before it is freed. Clearing the member makes a second call,
// such as the destructor's after an explicit Close, do nothing.
void OdbcConn::Close() {
    if (dbc_) {
        SQLDisconnect(dbc_);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
        dbc_ = nullptr;
    }
}

// Call this on an object without an open connection, as a success replaces the stored handle.
// After a failure the object stays unconnected and the Result tells why.
Result OdbcConn::Connect(int port, const std::string& user, const std::string& password, const std::string& database) {
    Result r;
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLAllocHandle(SQL_HANDLE_DBC, SharedEnv(), &dbc);
    std::string cs = "DRIVER={FreeTDS};SERVER=" + Brace("127.0.0.1") + ";PORT=" + Brace(std::to_string(port)) +
                     ";UID=" + Brace(user) + ";PWD=" + Brace(password) + ";DATABASE=" + Brace(database) +
                     ";TDS_Version=" + Brace("7.4");
    SQLCHAR outStr[1024];
    SQLSMALLINT outLen;
    SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, outStr, sizeof outStr,
                                    &outLen, SQL_DRIVER_NOPROMPT);
    r.ok = SQL_SUCCEEDED(rc);
    // The diagnostics belong to the handle, so they are read before a failed handle is freed
    // below.
    Diag(SQL_HANDLE_DBC, dbc, &r);
    if (r.ok)
        dbc_ = dbc;
    else
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    return r;
}

namespace {

// Describes the columns first and then copies the rows of the current result set. A statement that
// returns no result set has zero columns, which skips both loops.
void Fetch(SQLHSTMT st, Result* r) {
    SQLSMALLINT ncols = 0;
    SQLNumResultCols(st, &ncols);
    for (SQLSMALLINT i = 1; i <= ncols; ++i) {
        SQLCHAR name[256];
        SQLSMALLINT nameLen, type, decimals, nullable;
        SQLULEN size;
        SQLDescribeCol(st, i, name, sizeof name, &nameLen, &type, &size, &decimals, &nullable);
        r->columns.push_back({reinterpret_cast<char*>(name), type, static_cast<unsigned long>(size), decimals});
    }
    while (ncols > 0) {
        SQLRETURN rc = SQLFetch(st);
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) {
            // An error in the middle of the rows turns the whole result into a failure but keeps
            // the rows already read.
            r->ok = false;
            Diag(SQL_HANDLE_STMT, st, r);
            break;
        }
        std::vector<std::optional<std::string>> row;
        for (SQLSMALLINT i = 1; i <= ncols; ++i) {
            char buf[8192];
            SQLLEN ind = 0;
            // Every type is fetched as text. NULL shows only in the indicator, not in the buffer,
            // and the buffer has room for 8191 characters and the terminator.
            SQLGetData(st, static_cast<SQLUSMALLINT>(i), SQL_C_CHAR, buf, sizeof buf, &ind);
            if (ind == SQL_NULL_DATA)
                row.emplace_back(std::nullopt);
            else
                row.emplace_back(std::string(buf));
        }
        r->rows.push_back(std::move(row));
    }
}

}  // namespace

std::vector<Result> OdbcConn::RunWithParams(const std::string& sql, const std::vector<std::vector<Param>>& sets,
                                            bool prepare) {
    // The list is empty without a connection, holds one failed result when preparing fails, and
    // otherwise has one result per parameter set, in order.
    std::vector<Result> out;
    if (!dbc_) return out;
    SQLHSTMT st = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st);
    std::string text = sql;
    if (prepare) {
        Result r;
        if (!SQL_SUCCEEDED(SQLPrepare(st, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS))) {
            Diag(SQL_HANDLE_STMT, st, &r);
            out.push_back(r);
            SQLFreeHandle(SQL_HANDLE_STMT, st);
            return out;
        }
    }
    for (const auto& set : sets) {
        // Binding stores addresses that the driver reads only at execution, so these vectors get
        // their full size first and must not grow or go away before the statement has run.
        std::vector<std::string> strings(set.size());
        std::vector<SQLBIGINT> ints(set.size());
        std::vector<SQLLEN> ind(set.size());
        for (size_t i = 0; i < set.size(); ++i) {
            auto n = static_cast<SQLUSMALLINT>(i + 1);
            if (auto* sv = std::get_if<std::string>(&set[i])) {
                strings[i] = *sv;
                ind[i] = static_cast<SQLLEN>(sv->size());
                SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_WVARCHAR, 4000, 0, strings[i].data(),
                                 static_cast<SQLLEN>(strings[i].size()), &ind[i]);
            } else {
                ints[i] = std::get<int64_t>(set[i]);
                ind[i] = 0;
                SQLBindParameter(st, n, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &ints[i], 0, &ind[i]);
            }
        }
        Result r;
        SQLRETURN rc = prepare ? SQLExecute(st) : SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS);
        // ODBC 3 returns SQL_NO_DATA for a statement that ran but affected no rows, which counts
        // as success here.
        r.ok = SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA;
        Diag(SQL_HANDLE_STMT, st, &r);
        if (r.ok) Fetch(st, &r);
        // An open cursor would block the next execution on this handle. If there was no result set
        // the call merely reports an error, which is ignored.
        SQLCloseCursor(st);
        // Drops the bindings that point into this round's vectors, which end with the loop body.
        SQLFreeStmt(st, SQL_RESET_PARAMS);
        out.push_back(std::move(r));
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return out;
}

Result OdbcConn::Run(const std::string& sql, int timeoutSeconds) {
    Result r;
    if (!dbc_) {
        r.messages = "not connected";
        return r;
    }
    SQLHSTMT st = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc_, &st);
    // With 0 the driver's own default stays in force.
    if (timeoutSeconds > 0)
        SQLSetStmtAttr(st, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(timeoutSeconds)),
                       0);
    SQLRETURN rc = SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    r.ok = SQL_SUCCEEDED(rc) || rc == SQL_NO_DATA;
    Diag(SQL_HANDLE_STMT, st, &r);
    if (r.ok) Fetch(st, &r);
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return r;
}

// Returns tsql's exit status, -1 when it could not be started or was ended by a signal, and -2
// when it was killed for its silence.
int RunTsql(int port, const std::string& user, const std::string& password, const std::string& script,
            std::string* output) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return -1;
    std::string portText = std::to_string(port);
    std::vector<std::string> args = {"tsql", "-H", "127.0.0.1", "-p", portText, "-U", user, "-P", password};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    // Standard output and standard error go to the same pipe, so the caller sees the messages and
    // rows in one text.
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    // If the child kept the write end of its own input, it would not see the end of the script.
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid;
    int rc = posix_spawnp(&pid, "tsql", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent gives up the child's ends. With out[1] still open here, the read loop would not
    // reach end of file after tsql exits.
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return -1;
    }
    (void)!write(in[1], script.data(), script.size());
    // Closing the pipe is the end of input for tsql.
    close(in[1]);
    // A tsql that stops answering is ended after 30 s of silence, so that the test fails with
    // what it printed instead of hanging until the test's own time limit.
    char buf[4096];
    bool timedOut = false;
    for (;;) {
        pollfd pfd{out[0], POLLIN, 0};
        // The 30 seconds start again with each piece of output, so a slow but talking tsql is not
        // stopped.
        const int ready = poll(&pfd, 1, 30000);
        if (ready == 0) {
            timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        output->append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int st = 0;
    // Waiting is needed after a kill as well, or the child would stay behind as a zombie.
    waitpid(pid, &st, 0);
    if (timedOut) output->append("\n[tsql gave no output for 30 s and was killed]\n");
    return timedOut ? -2 : WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace emutest
