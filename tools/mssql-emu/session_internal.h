// The state of one client connection and the pieces its concerns share. Session is used only by
// RunSession (session.h); its code is split by concern:
//   session.cpp         the connection's loop, TDS packets in and out (through TLS when it is on),
//                       the answers every statement ends with
//   session_login.cpp   pre-login, the TLS handshake and the login
//   session_batch.cpp   SQL batches, RPC requests and the dispatch of their statements
//   session_admin.cpp   the emulator's own EMU statements, one handler per statement
//   session_backup.cpp  BACKUP DATABASE and BACKUP LOG
#pragma once

#include <sys/types.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalog.h"
#include "rpc.h"
#include "session.h"
#include "tds.h"
#include "tls.h"
#include "tsql.h"

namespace emu {

inline constexpr const char* kServerName = "EMU";

inline std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Little-endian integers of a TDS message.
inline uint32_t Le32(const std::string& b, size_t off) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[off])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[off + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[off + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[off + 3])) << 24;
}
inline uint16_t Le16(const std::string& b, size_t off) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[off]) | static_cast<unsigned char>(b[off + 1]) << 8);
}

inline SqlError Syntax(const std::string& near) {
    return SqlError{102, 15, 1, "Incorrect syntax near '" + near + "'."};
}

// Reads a statement's tokens from the front; every reader takes its token only when it matches.
class Cursor {
public:
    explicit Cursor(const std::vector<Token>& t) : t_(t) {}
    bool End() const { return i_ >= t_.size(); }
    const Token* Peek() const { return End() ? nullptr : &t_[i_]; }
    bool Kw(std::string_view kw) {
        if (!End() && IsKeyword(t_[i_], kw)) {
            ++i_;
            return true;
        }
        return false;
    }
    bool Punct(std::string_view p) {
        if (!End() && t_[i_].kind == Token::Punct && t_[i_].text == p) {
            ++i_;
            return true;
        }
        return false;
    }
    std::optional<std::string> Name() {
        if (End()) return std::nullopt;
        auto k = t_[i_].kind;
        if (k == Token::Ident || k == Token::QuotedIdent || k == Token::String) return t_[i_++].text;
        return std::nullopt;
    }
    std::optional<std::string> String() {
        if (!End() && t_[i_].kind == Token::String) return t_[i_++].text;
        return std::nullopt;
    }
    std::optional<int64_t> Int() {
        bool neg = Punct("-");
        if (End() || t_[i_].kind != Token::Number) return std::nullopt;
        int64_t v = std::atoll(t_[i_++].text.c_str());
        return neg ? -v : v;
    }
    std::optional<double> Real() {
        bool neg = Punct("-");
        if (End() || t_[i_].kind != Token::Number) return std::nullopt;
        double v = std::atof(t_[i_++].text.c_str());
        return neg ? -v : v;
    }
    std::string Near() const { return End() ? "end of statement" : t_[i_].text; }
    SqlError SyntaxHere() const { return Syntax(Near()); }

private:
    const std::vector<Token>& t_;
    size_t i_ = 0;
};

// "DISK = 'path' [, DISK = 'path']..."
// The backup devices of a TO clause, all of one kind. Without deviceType only DISK is taken;
// with it also TAPE, URL and VIRTUAL_DEVICE, and *deviceType receives the kind's device type as
// the history records it (2 disk, 5 tape, 7 virtual device, 9 URL).
std::optional<SqlError> ParseDisks(Cursor& c, std::vector<std::string>* paths, int* deviceType = nullptr);

struct BackupJob;

// One client connection: pre-login, login, then SQL batches and RPC requests until the client
// leaves. Runs on the connection's own thread.
class Session {
public:
    Session(int fd, int id, const ServerConfig& cfg) : fd_(fd), id_(id), cfg_(cfg), cat_(*cfg.catalog) {}

    void Run();

private:
    // An admin statement's handler: reads the rest of the statement (its verb and object words
    // already read) and applies it. On success it answers the statement itself (rows and DONE,
    // `more` in the DONE status) and returns no error; otherwise it writes nothing and returns
    // the errors the statement fails with.
    using AdminErrors = std::vector<SqlError>;
    using AdminHandler = AdminErrors (Session::*)(Cursor& c, TokenWriter* w, uint16_t more);

    // --- session.cpp: transport -----------------------------------------------------------
    ssize_t RecvSome(char* p, size_t n);
    bool SendAll(std::string_view b);
    // Reads n bytes of the TDS stream: decrypted while TLS is on, else straight from the socket.
    bool ReadFull(char* p, size_t n);
    bool ReadMessage(uint8_t* type, std::string* msg);
    bool Send(const TokenWriter& w, uint8_t type = kReply);
    // Checks for an attention or a closed connection without blocking.
    bool Interrupted();
    // The DONE of one statement (DONEINPROC inside a procedure call).
    void StmtDone(TokenWriter* w, uint16_t status, uint16_t curCmd, uint64_t rows);
    // Fails the statement with these errors.
    void Errors(TokenWriter* w, const std::vector<SqlError>& errs, bool last);

    // --- session_login.cpp ----------------------------------------------------------------
    // Answers the pre-login and, where encryption is agreed, carries the TLS handshake in
    // pre-login packets. Returns false when the connection ends here.
    bool Prelogin(const std::string& m);
    bool SendPreloginAnswer(uint8_t encryption);
    bool TlsHandshake();
    bool Login(const std::string& m);
    bool RefuseLogin(const std::vector<SqlError>& errs);

    // --- session_batch.cpp ----------------------------------------------------------------
    void Batch(const std::string& m, TokenWriter* w);
    // Runs statement text; variables named in params are replaced by the given literal tokens.
    void RunText(const std::string& text, const std::map<std::string, Token>& params, TokenWriter* w);
    void Rpc(const std::string& m, TokenWriter* w);
    std::optional<int> RunProcedure(const std::string& proc, const std::vector<RpcParam>& ps, TokenWriter* w);
    void Statement(const std::vector<Token>& stmt, const std::string& batchText, TokenWriter* w, bool last);
    void Query(const std::vector<Token>& s, TokenWriter* w, bool last);
    void Use(const std::vector<Token>& s, TokenWriter* w, bool last);
    void SetLanguage(const std::vector<Token>& s, TokenWriter* w, bool last);

    // --- session_admin.cpp ----------------------------------------------------------------
    void Admin(const std::vector<Token>& s, TokenWriter* w, bool last);
    AdminErrors AdminDone(TokenWriter* w, uint16_t more);
    AdminErrors AdminAddDatabase(Cursor& c, TokenWriter* w, uint16_t more);
    AdminErrors AdminSetDatabase(Cursor& c, TokenWriter* w, uint16_t more);
    AdminErrors AdminDatabase(Cursor& c, TokenWriter* w, uint16_t more, bool add);
    AdminErrors AdminDropDatabase(Cursor& c, TokenWriter* w, uint16_t more);
    AdminErrors AdminSetEdition(Cursor& c, TokenWriter* w, uint16_t more);
    AdminErrors AdminSetClock(Cursor& c, TokenWriter* w, uint16_t more);
    AdminErrors AdminSetLanguage(Cursor& c, TokenWriter* w, uint16_t more);
    AdminErrors AdminSetCodePage(Cursor& c, TokenWriter* w, uint16_t more);
    AdminErrors AdminSetEncryption(Cursor& c, TokenWriter* w, uint16_t more);
    AdminErrors AdminSetBackupSet(Cursor& c, TokenWriter* w, uint16_t more);
    AdminErrors AdminSetBackup(Cursor& c, TokenWriter* w, uint16_t more);
    AdminErrors AdminRecordBackup(Cursor& c, TokenWriter* w, uint16_t more);
    AdminErrors AdminShowLogins(Cursor& c, TokenWriter* w, uint16_t more);
    AdminErrors AdminFailClear(Cursor& c, TokenWriter* w, uint16_t more);
    AdminErrors AdminFailNext(Cursor& c, TokenWriter* w, uint16_t more);

    // --- session_backup.cpp ---------------------------------------------------------------
    void Backup(const std::vector<Token>& s, TokenWriter* w, bool last);
    std::optional<SqlError> OpenBackupDevices(BackupJob& job);
    void CloseBackupDevices(BackupJob& job, bool remove);
    std::optional<SqlError> WriteBackupData(BackupJob& job);
    void PaceBackup(const BackupJob& job, int64_t written);
    void FinishBackup(BackupJob& job, TokenWriter* w, bool last);

    int fd_;
    int id_;
    const ServerConfig& cfg_;
    Catalog& cat_;
    size_t packetSize_ = 4096;
    uint8_t packetId_ = 1;
    std::string db_;
    int dbId_ = 1;
    bool attention_ = false;
    bool closed_ = false;
    int64_t requestKey_ = 0;
    bool inProc_ = false;
    bool procError_ = false;
    bool fmtOnly_ = false;
    std::string language_ = "us_english";
    std::string dateFormat_ = "mdy";
    int codePage_ = 65001;
    int nextHandle_ = 1;
    std::map<int, std::pair<std::string, std::string>> prepared_;  // handle -> parameter declaration, statement
    std::unique_ptr<TlsChannel> tls_;
    bool tlsOn_ = false;      // the TDS stream travels inside TLS
    bool loginOnly_ = false;  // TLS ends after the next packet read (the login)
    std::string encryption_ = "none";
};

}  // namespace emu
