#include "session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include "device_path.h"
#include "rpc.h"
#include "tls.h"

namespace emu {

namespace {

constexpr const char* kServerName = "EMU";

std::string Upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Compares without stopping at the first difference, so the time taken says nothing about the secret.
bool SameSecret(const std::string& a, const std::string& b) {
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i % std::max<size_t>(1, b.size())]);
    return diff == 0;
}

uint32_t Le32(const std::string& b, size_t off) {
    return static_cast<uint32_t>(static_cast<unsigned char>(b[off])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[off + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[off + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[off + 3])) << 24;
}
uint16_t Le16(const std::string& b, size_t off) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[off]) | static_cast<unsigned char>(b[off + 1]) << 8);
}

SqlError Syntax(const std::string& near) { return SqlError{102, 15, 1, "Incorrect syntax near '" + near + "'."}; }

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

std::optional<int> ParseRecovery(Cursor& c) {
    if (c.Kw("FULL")) return 1;
    if (c.Kw("BULK_LOGGED")) return 2;
    if (c.Kw("SIMPLE")) return 3;
    if (auto n = c.Int()) return static_cast<int>(*n);
    return std::nullopt;
}

std::optional<bool> ParseOnOff(Cursor& c) {
    if (c.Kw("ON")) return true;
    if (c.Kw("OFF")) return false;
    if (auto n = c.Int()) return *n != 0;
    return std::nullopt;
}

// "DISK = 'path' [, DISK = 'path']..."
// The backup devices of a TO clause, all of one kind. Without deviceType only DISK is taken;
// with it also TAPE, URL and VIRTUAL_DEVICE, and *deviceType receives the kind's device type as
// the history records it (2 disk, 5 tape, 7 virtual device, 9 URL).
std::optional<SqlError> ParseDisks(Cursor& c, std::vector<std::string>* paths, int* deviceType = nullptr) {
    static constexpr std::pair<const char*, int> kKinds[] = {
        {"DISK", 2}, {"TAPE", 5}, {"VIRTUAL_DEVICE", 7}, {"URL", 9}};
    std::optional<int> kind;
    do {
        std::optional<int> type;
        for (const auto& [word, code] : kKinds) {
            if ((code == 2 || deviceType) && c.Kw(word)) {
                type = code;
                break;
            }
        }
        if (!type || (kind && *kind != *type)) return c.SyntaxHere();
        kind = type;
        if (!c.Punct("=")) return c.SyntaxHere();
        auto p = c.String();
        if (!p) return c.SyntaxHere();
        paths->push_back(*p);
    } while (c.Punct(","));
    if (deviceType) *deviceType = *kind;
    return std::nullopt;
}

// A disk named NUL is the null device: what is written there is discarded.
bool IsNullDisk(const std::string& path) { return TsqlCompare(path, "NUL") == 0; }

struct BackupRequest {
    bool log = false;
    std::string database;
    std::vector<std::string> paths;
    bool init = false;  // FORMAT or INIT: overwrite the media
    bool compression = false;
    bool copyOnly = false;
};

std::optional<SqlError> ParseBackup(const std::vector<Token>& t, BackupRequest* b) {
    Cursor c(t);
    c.Kw("BACKUP");
    if (c.Kw("LOG"))
        b->log = true;
    else if (!c.Kw("DATABASE"))
        return c.SyntaxHere();
    auto name = c.Peek() && c.Peek()->kind != Token::String ? c.Name() : std::nullopt;
    if (!name) return c.SyntaxHere();
    b->database = *name;
    if (!c.Kw("TO")) return c.SyntaxHere();
    if (auto e = ParseDisks(c, &b->paths)) return e;
    if (c.Kw("WITH")) {
        do {
            const Token* opt = c.Peek();
            if (!opt || opt->kind != Token::Ident) return c.SyntaxHere();
            std::string o = Upper(opt->text);
            c.Name();
            if (o == "FORMAT" || o == "INIT")
                b->init = true;
            else if (o == "COMPRESSION")
                b->compression = true;
            else if (o == "NO_COMPRESSION")
                b->compression = false;
            else if (o == "COPY_ONLY")
                b->copyOnly = true;
            else if (o == "STATS" || o == "NAME" || o == "DESCRIPTION" || o == "MEDIANAME" || o == "BUFFERCOUNT" ||
                     o == "MAXTRANSFERSIZE" || o == "BLOCKSIZE" || o == "MEDIADESCRIPTION" || o == "EXPIREDATE" ||
                     o == "RETAINDAYS") {
                if (c.Punct("=")) {
                    if (!c.String() && !c.Int()) return c.SyntaxHere();
                } else if (o != "STATS") {
                    return c.SyntaxHere();
                }
            } else if (o == "NOFORMAT" || o == "NOINIT" || o == "CHECKSUM" || o == "NO_CHECKSUM" || o == "SKIP" ||
                       o == "NOSKIP" || o == "CONTINUE_AFTER_ERROR" || o == "STOP_ON_ERROR" || o == "NO_TRUNCATE" ||
                       o == "NOUNLOAD" || o == "UNLOAD" || o == "REWIND" || o == "NOREWIND") {
            } else {
                return Syntax(opt->text);
            }
        } while (c.Punct(","));
    }
    if (!c.End()) return c.SyntaxHere();
    return std::nullopt;
}

class Session {
public:
    Session(int fd, int id, const ServerConfig& cfg) : fd_(fd), id_(id), cfg_(cfg), cat_(*cfg.catalog) {}

    void Run() {
        uint8_t type;
        std::string msg;
        if (!ReadMessage(&type, &msg)) return;
        if (type == kPrelogin) {
            if (!Prelogin(msg)) return;
            if (!ReadMessage(&type, &msg)) return;
        }
        if (type != kLogin7 || !Login(msg)) return;
        while (ReadMessage(&type, &msg)) {
            TokenWriter w;
            switch (type) {
                case kSqlBatch:
                    Batch(msg, &w);
                    break;
                case kAttention:
                    w.Done(kDoneAttn, 0, 0);
                    break;
                case kTransMgr:
                    w.Done(kDoneFinal, 0, 0);
                    break;
                case kRpc:
                    Rpc(msg, &w);
                    break;
                default:
                    return;
            }
            if (closed_ || !Send(w)) return;
        }
    }

private:
    // --- transport -------------------------------------------------------------------------
    // Bytes as they come off the socket.
    ssize_t RecvSome(char* p, size_t n) {
        for (;;) {
            ssize_t r = ::recv(fd_, p, n, 0);
            if (r < 0 && errno == EINTR) continue;
            return r;
        }
    }

    bool SendAll(std::string_view b) {
        size_t sent = 0;
        while (sent < b.size()) {
            ssize_t r = ::send(fd_, b.data() + sent, b.size() - sent, MSG_NOSIGNAL);
            if (r <= 0) {
                if (r < 0 && errno == EINTR) continue;
                return false;
            }
            sent += static_cast<size_t>(r);
        }
        return true;
    }

    // Reads n bytes of the TDS stream: decrypted while TLS is on, else straight from the socket.
    bool ReadFull(char* p, size_t n) {
        while (n > 0) {
            ssize_t r;
            if (tlsOn_) {
                long got = tls_->Read(p, n);
                if (got < 0) return false;
                if (got == 0) {
                    char wire[16384];
                    ssize_t w = RecvSome(wire, sizeof wire);
                    if (w <= 0) return false;
                    tls_->Feed(std::string_view(wire, static_cast<size_t>(w)));
                    continue;
                }
                r = got;
            } else {
                r = RecvSome(p, n);
                if (r <= 0) return false;
            }
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }

    bool ReadMessage(uint8_t* type, std::string* msg) {
        msg->clear();
        for (;;) {
            char h[8];
            if (!ReadFull(h, 8)) return false;
            size_t len = (static_cast<unsigned char>(h[2]) << 8) | static_cast<unsigned char>(h[3]);
            if (len < 8) return false;
            *type = static_cast<uint8_t>(h[0]);
            size_t at = msg->size();
            msg->resize(at + len - 8);
            if (!ReadFull(msg->data() + at, len - 8)) return false;
            if (msg->size() > 64 * 1024 * 1024) return false;
            if (loginOnly_) {
                // Only the first packet of the login travels encrypted; the rest of the
                // session is in clear.
                loginOnly_ = false;
                tlsOn_ = false;
            }
            if (h[1] & 0x01) return true;
        }
    }

    bool Send(const TokenWriter& w, uint8_t type = kReply) {
        const std::string& b = w.Bytes();
        size_t maxBody = packetSize_ - 8;
        size_t off = 0;
        do {
            size_t n = std::min(maxBody, b.size() - off);
            bool last = off + n == b.size();
            std::string pkt;
            pkt.reserve(n + 8);
            pkt.push_back(static_cast<char>(type));
            pkt.push_back(last ? 1 : 0);
            pkt.push_back(static_cast<char>((n + 8) >> 8));
            pkt.push_back(static_cast<char>((n + 8) & 0xFF));
            pkt.push_back(static_cast<char>(id_ >> 8));
            pkt.push_back(static_cast<char>(id_ & 0xFF));
            pkt.push_back(static_cast<char>(packetId_++));
            pkt.push_back(0);
            pkt.append(b, off, n);
            if (tlsOn_) {
                if (!tls_->Write(pkt) || !SendAll(tls_->TakeOutput())) return false;
            } else if (!SendAll(pkt)) {
                return false;
            }
            off += n;
        } while (off < b.size());
        return true;
    }

    // --- pre-login and login ---------------------------------------------------------------
    // Answers the pre-login and, where encryption is agreed, carries the TLS handshake in
    // pre-login packets. Returns false when the connection ends here.
    bool Prelogin(const std::string& m) {
        // A client that names no encryption option cannot encrypt.
        uint8_t client = kEncryptNotSup;
        for (size_t i = 0; i + 5 <= m.size() && static_cast<unsigned char>(m[i]) != 0xFF; i += 5) {
            size_t off =
                static_cast<size_t>(static_cast<unsigned char>(m[i + 1]) << 8 | static_cast<unsigned char>(m[i + 2]));
            size_t len =
                static_cast<size_t>(static_cast<unsigned char>(m[i + 3]) << 8 | static_cast<unsigned char>(m[i + 4]));
            if (m[i] == 0x01 && len >= 1 && off < m.size()) client = static_cast<uint8_t>(m[off]);
        }
        EncryptMode mode = ParseEncryptMode(cat_.GetSettings().encryption).value_or(EncryptMode::Off);
        if (!cfg_.tls) mode = EncryptMode::Off;
        auto answer = EncryptAnswer(mode, client);
        // VERSION, ENCRYPTION, INSTOPT, THREADID, MARS.
        struct Opt {
            uint8_t token;
            std::string data;
        };
        std::vector<Opt> opts = {
            {0, std::string("\x10\x00\x03\xE8\x00\x00", 6)},
            {1, std::string(1, static_cast<char>(answer.value_or(kEncryptReq)))},
            {2, std::string("\x00", 1)},
            {3, std::string()},
            {4, std::string("\x00", 1)},
        };
        TokenWriter w;
        uint16_t off = static_cast<uint16_t>(opts.size() * 5 + 1);
        std::string data;
        for (auto& o : opts) {
            w.U8(o.token);
            w.U8(static_cast<uint8_t>(off >> 8));
            w.U8(static_cast<uint8_t>(off & 0xFF));
            w.U8(static_cast<uint8_t>(o.data.size() >> 8));
            w.U8(static_cast<uint8_t>(o.data.size() & 0xFF));
            off = static_cast<uint16_t>(off + o.data.size());
            data += o.data;
        }
        w.U8(0xFF);
        w.Raw(data);
        if (!Send(w)) return false;
        if (!answer) {
            fmt::print(stderr, "session {}: connection ended: the client cannot encrypt and encryption is required\n",
                       id_);
            return false;
        }
        if (*answer == kEncryptNotSup) return true;

        tls_ = std::make_unique<TlsChannel>(*cfg_.tls);
        for (;;) {
            uint8_t type;
            std::string payload;
            if (!ReadMessage(&type, &payload)) return false;
            if (type != kPrelogin) {
                fmt::print(stderr, "session {}: expected the TLS handshake in pre-login packets, got packet type {}\n",
                           id_, type);
                return false;
            }
            tls_->Feed(payload);
            auto step = tls_->Handshake();
            if (std::string out = tls_->TakeOutput(); !out.empty()) {
                TokenWriter hw;
                hw.Raw(out);
                if (!Send(hw, kPrelogin)) return false;
            }
            if (step == TlsChannel::Step::Failed) {
                fmt::print(stderr, "session {}: {}\n", id_, tls_->LastError());
                return false;
            }
            if (step == TlsChannel::Step::Done) break;
        }
        tlsOn_ = true;
        loginOnly_ = *answer == kEncryptOff;
        encryption_ = loginOnly_ ? "login" : "session";
        return true;
    }

    bool Login(const std::string& m) {
        if (m.size() < 94) return false;
        uint32_t version = Le32(m, 4);
        uint32_t reqPacket = Le32(m, 8);
        auto field = [&](size_t at) -> std::string {
            size_t off = Le16(m, at), cch = Le16(m, at + 2);
            if (off + cch * 2 > m.size()) return {};
            return m.substr(off, cch * 2);
        };
        std::string user = FromUtf16le(field(40));
        std::string pw = field(44);
        for (auto& ch : pw) {
            auto b = static_cast<unsigned char>(ch) ^ 0xA5;
            ch = static_cast<char>(((b & 0x0F) << 4) | (b >> 4));
        }
        std::string password = FromUtf16le(pw);
        std::string database = FromUtf16le(field(68));
        if (reqPacket >= 512 && reqPacket <= 32767)
            packetSize_ = reqPacket;
        else
            packetSize_ = 4096;

        TokenWriter w;
        auto refuse = [&](const std::vector<SqlError>& errs) {
            for (auto& e : errs)
                w.Message(true, e.number, static_cast<uint8_t>(e.state), static_cast<uint8_t>(e.cls), e.message,
                          kServerName);
            w.Done(kDoneError, 0, 0);
            Send(w);
            fmt::print(stderr, "session {}: login refused\n", id_);
            return false;
        };
        SqlError failed{18456, 14, 1, "Login failed for user '" + user + "'."};
        // TDS 7.2 and later: earlier versions use other token layouts.
        uint32_t major = version >> 24;
        std::string tds = (major >> 4) == 7 ? fmt::format("7.{}", major & 0x0F) : fmt::format("0x{:08X}", version);
        LoginNote note{id_, tds, false, encryption_};
        if (major < 0x72) {
            cat_.NoteLogin(note);
            return refuse({failed});
        }
        // The answer names the highest version both sides speak, as a server older than the
        // client answers.
        uint32_t agreed = std::min<uint32_t>(major, cat_.GetSettings().maxTdsVersion == "7.2"   ? 0x72u
                                                    : cat_.GetSettings().maxTdsVersion == "7.3" ? 0x73u
                                                                                                : 0x74u);
        uint32_t ackVersion = agreed == 0x72 ? 0x72090002u : agreed == 0x73 ? 0x730B0003u : 0x74000004u;
        if (TsqlCompare(user, cfg_.login) != 0 || !SameSecret(password, cfg_.password)) {
            cat_.NoteLogin(note);
            return refuse({failed});
        }
        if (database.empty()) database = "master";
        auto db = cat_.FindDb(database);
        if (!db) {
            cat_.NoteLogin(note);
            return refuse(
                {SqlError{4060, 11, 1,
                          "Cannot open database \"" + database + "\" requested by the login. The login failed."},
                 failed});
        }
        db_ = db->name;
        dbId_ = db->id;
        w.EnvChange(1, db_, "master");
        w.Message(false, 5701, 2, 0, "Changed database context to '" + db_ + "'.", kServerName);
        Settings st = cat_.GetSettings();
        language_ = st.language;
        dateFormat_ = LanguageDateFormat(language_).value_or("mdy");
        codePage_ = st.codePage;
        w.EnvChange(2, language_, "");
        w.Message(false, 5703, 1, 0, "Changed language setting to " + language_ + ".", kServerName);
        w.EnvChangeBytes(7, std::string(kCollation, 5), "");
        w.LoginAck(ackVersion, "Microsoft SQL Server");
        w.EnvChange(4, std::to_string(packetSize_), "4096");
        w.Done(kDoneFinal, 0, 0);
        note.accepted = true;
        cat_.NoteLogin(note);
        fmt::print(stderr, "session {}: login ok, database {}, TDS {}, encryption {}\n", id_, db_, tds, encryption_);
        return Send(w);
    }

    // --- batches ---------------------------------------------------------------------------
    void StmtDone(TokenWriter* w, uint16_t status, uint16_t curCmd, uint64_t rows) {
        if (inProc_) status = static_cast<uint16_t>(status | kDoneMore);
        w->Done(status, curCmd, rows, inProc_ ? 0xFF : 0xFD);
    }

    void Batch(const std::string& m, TokenWriter* w) {
        size_t skip = 0;
        if (m.size() >= 4) {
            uint32_t total = Le32(m, 0);
            if (total >= 4 && total <= m.size()) skip = total;  // ALL_HEADERS
        }
        RunText(FromUtf16le(std::string_view(m).substr(skip)), {}, w);
    }

    // Runs statement text; variables named in params are replaced by the given literal tokens.
    void RunText(const std::string& text, const std::map<std::string, Token>& params, TokenWriter* w) {
        std::vector<Token> tokens;
        if (auto err = Tokenize(text, &tokens)) {
            w->Message(true, 105, 1, 15, *err, kServerName);
            StmtDone(w, kDoneError, 0, 0);
            return;
        }
        for (auto& t : tokens) {
            if (t.kind != Token::Variable) continue;
            if (auto it = params.find(Upper(t.text)); it != params.end()) t = it->second;
        }
        auto stmts = SplitStatements(tokens);
        if (stmts.empty()) {
            StmtDone(w, kDoneFinal, 0, 0);
            return;
        }
        auto commandOf = [](const std::vector<Token>& st) {
            std::string c = Upper(st[0].text);
            if (c == "BACKUP" && st.size() > 1) c += " " + Upper(st[1].text);
            return c;
        };
        std::string command = commandOf(stmts[0]);
        attention_ = false;
        int64_t req = cat_.BeginRequest(id_, command, text, dbId_);
        requestKey_ = req;
        for (size_t i = 0; i < stmts.size() && !closed_; ++i) {
            bool last = i + 1 == stmts.size();
            if (std::string c = commandOf(stmts[i]); c != command) {
                command = c;
                cat_.SetRequestCommand(req, command);
            }
            Statement(stmts[i], text, w, last);
            if (attention_) break;
        }
        cat_.EndRequest(req);
    }

    // Remote procedure calls of the driver: sp_executesql and the prepared-statement procedures.
    void Rpc(const std::string& m, TokenWriter* w) {
        RpcCall call;
        if (auto err = ParseRpc(m, &call)) {
            w->Message(true, 8016, 1, 16,
                       "The incoming tabular data stream (TDS) remote procedure call (RPC) protocol "
                       "stream is incorrect. " +
                           *err + ".",
                       kServerName);
            w->Done(kDoneError, 0, 0, 0xFE);
            return;
        }
        static const std::map<int, std::string> known = {
            {10, "sp_executesql"}, {11, "sp_prepare"}, {12, "sp_execute"}, {13, "sp_prepexec"}, {15, "sp_unprepare"}};
        std::string proc = call.procName;
        if (call.procId >= 0)
            proc = known.count(call.procId) ? known.at(call.procId) : "#" + std::to_string(call.procId);
        auto& ps = call.params;
        auto text = [&](size_t i) { return i < ps.size() && !ps[i].isNull ? ps[i].text : std::string(); };
        auto bind = [&](const std::string& decl, size_t first) {
            std::vector<std::string> names = DeclaredParams(decl);
            std::map<std::string, Token> values;
            for (size_t i = first; i < ps.size(); ++i) {
                std::string name = !ps[i].name.empty() ? ps[i].name : i - first < names.size() ? names[i - first] : "";
                if (!name.empty()) values[Upper(name)] = ps[i].isNull ? Token{Token::Ident, "NULL"} : ps[i].literal;
            }
            return values;
        };
        inProc_ = true;
        procError_ = false;
        std::optional<int> handle;
        std::string handleName = ps.empty() ? "" : ps[0].name;
        if (proc == "sp_executesql" && !ps.empty()) {
            RunText(text(0), bind(text(1), 2), w);
        } else if ((proc == "sp_prepexec" || proc == "sp_prepare") && ps.size() >= 3) {
            handle = nextHandle_++;
            prepared_[*handle] = {text(1), text(2)};
            if (proc == "sp_prepexec") RunText(text(2), bind(text(1), 3), w);
        } else if (proc == "sp_execute" && !ps.empty()) {
            auto it = prepared_.find(static_cast<int>(ps[0].intValue));
            if (it == prepared_.end()) {
                Errors(w,
                       {SqlError{8179, 16, 4,
                                 fmt::format("Could not find prepared statement with handle {}.", ps[0].intValue)}},
                       true);
            } else {
                auto [decl, stmt] = it->second;
                RunText(stmt, bind(decl, 1), w);
            }
        } else if (proc == "sp_unprepare" && !ps.empty()) {
            prepared_.erase(static_cast<int>(ps[0].intValue));
        } else {
            Errors(w, {SqlError{2812, 16, 62, "Could not find stored procedure '" + proc + "'."}}, true);
        }
        inProc_ = false;
        if (attention_ || closed_) return;
        w->U8(0x79);  // RETURNSTATUS
        w->U32(procError_ ? 1 : 0);
        if (handle) {
            TokenWriter v;
            v.U8(0xAC);  // RETURNVALUE
            v.U16(0);
            v.BVarChar(handleName);
            v.U8(0x01);
            v.U32(0);
            v.U16(0x0001);
            ColumnDesc c{"", ColType::Int};
            std::string why;
            TokenWriter row;
            row.Row({c}, {Value::Of(static_cast<int64_t>(*handle))}, &why);
            v.U8(0x26);
            v.U8(4);
            v.Raw(std::string_view(row.Bytes()).substr(1));  // the value without the ROW token
            w->Raw(v.Bytes());
        }
        w->Done(procError_ ? kDoneError : kDoneFinal, 0, 0, 0xFE);
    }

    void Errors(TokenWriter* w, const std::vector<SqlError>& errs, bool last) {
        procError_ = true;
        for (auto& e : errs)
            w->Message(true, e.number, static_cast<uint8_t>(e.state), static_cast<uint8_t>(e.cls), e.message,
                       kServerName);
        StmtDone(w, static_cast<uint16_t>(kDoneError | (last ? 0 : kDoneMore)), 0, 0);
    }

    void Statement(const std::vector<Token>& stmt, const std::string& batchText, TokenWriter* w, bool last) {
        uint16_t more = last ? 0 : kDoneMore;
        if (IsKeyword(stmt[0], "EMU")) {
            Admin(stmt, w, last);  // the emulator's own statements take their literals as written
            return;
        }
        // A literal without N is text of the default collation's code page.
        std::vector<Token> s = stmt;
        for (auto& t : s) {
            if (t.kind == Token::String && !t.national) t.text = ToCodePage(t.text, codePage_);
        }
        const Token& first = s[0];
        if (IsKeyword(first, "SET") && s.size() >= 2 &&
            (IsKeyword(s[1], "LANGUAGE") || IsKeyword(s[1], "DATEFORMAT"))) {
            SetLanguage(s, w, last);
            return;
        }
        if (IsKeyword(first, "SET") && s.size() >= 3 && IsKeyword(s[1], "FMTONLY")) {
            fmtOnly_ = IsKeyword(s[2], "ON");
            StmtDone(w, more, 0, 0);
            return;
        }
        bool query = IsKeyword(first, "SELECT") || IsKeyword(first, "WITH");
        if (fmtOnly_ && !query) {
            StmtDone(w, more, 0, 0);  // metadata only: nothing runs
            return;
        }
        if (auto f = cat_.TakeFailure(batchText)) {
            Errors(w, {*f}, last);
            return;
        }
        if (query) {
            TranslateContext ctx{db_, id_, kServerName,
                                 "Microsoft SQL Server 2022 (RTM) - 16.0.1000.6 (X64) (emulated)", dateFormat_};
            Translation tr;
            if (auto err = TranslateSelect(s, ctx, &tr)) {
                Errors(w, {*err}, last);
                return;
            }
            ResultSet rs;
            if (auto err = cat_.Select(tr, &rs)) {
                Errors(w, {*err}, last);
                return;
            }
            if (fmtOnly_) rs.rows.clear();
            TokenWriter body;
            body.ColMetadata(rs.columns);
            for (auto& row : rs.rows) {
                std::string why;
                if (!body.Row(rs.columns, row, &why)) {
                    w->Raw(body.Bytes());
                    Errors(w, {SqlError{8114, 16, 5, why}}, last);
                    return;
                }
            }
            w->Raw(body.Bytes());
            StmtDone(w, static_cast<uint16_t>(kDoneCount | more), 0xC1, rs.rows.size());
            return;
        }
        if (IsKeyword(first, "BACKUP")) {
            Backup(s, w, last);
            return;
        }
        if (IsKeyword(first, "USE")) {
            Cursor c(s);
            c.Kw("USE");
            auto name = c.Name();
            if (!name) {
                Errors(w, {c.SyntaxHere()}, last);
                return;
            }
            auto db = cat_.FindDb(*name);
            if (!db) {
                Errors(w,
                       {SqlError{
                           911, 16, 1,
                           "Database '" + *name + "' does not exist. Make sure that the name is entered correctly."}},
                       last);
                return;
            }
            w->EnvChange(1, db->name, db_);
            w->Message(false, 5701, 1, 0, "Changed database context to '" + db->name + "'.", kServerName);
            db_ = db->name;
            dbId_ = db->id;
            StmtDone(w, more, 0, 0);
            return;
        }
        if (IsKeyword(first, "SET") || IsKeyword(first, "COMMIT") || IsKeyword(first, "ROLLBACK") ||
            (IsKeyword(first, "BEGIN") && s.size() > 1 &&
             (IsKeyword(s[1], "TRAN") || IsKeyword(s[1], "TRANSACTION"))) ||
            (IsKeyword(first, "IF") && s.size() > 1 && s[1].kind == Token::Variable &&
             Upper(s[1].text) == "@@TRANCOUNT")) {
            // Session options and transaction control: the catalogue has nothing to commit or undo.
            StmtDone(w, more, 0, 0);
            return;
        }
        Errors(w, {SqlError{2812, 16, 62, "Could not find stored procedure '" + first.text + "'."}}, last);
    }

    // SET LANGUAGE name | SET DATEFORMAT mdy|dmy|ymd|ydm|myd|dym
    void SetLanguage(const std::vector<Token>& s, TokenWriter* w, bool last) {
        Cursor c(s);
        c.Kw("SET");
        if (c.Kw("DATEFORMAT")) {
            auto f = c.Name();
            std::string lower = f ? *f : "";
            for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            static const std::set<std::string> known = {"mdy", "dmy", "ymd", "ydm", "myd", "dym"};
            if (!f || !c.End() || !known.count(lower)) {
                Errors(w, {SqlError{2741, 16, 1, "SET DATEFORMAT date order '" + f.value_or("") + "' is invalid."}},
                       last);
                return;
            }
            dateFormat_ = lower;
            StmtDone(w, last ? 0 : kDoneMore, 0, 0);
            return;
        }
        c.Kw("LANGUAGE");
        auto name = c.Name();
        auto format = name ? LanguageDateFormat(*name) : std::nullopt;
        if (!name || !c.End() || !format) {
            Errors(w, {SqlError{2743, 16, 1, "'" + name.value_or("") + "' is not an official language name."}}, last);
            return;
        }
        std::string old = language_;
        language_ = TsqlCompare(*format, "dmy") == 0 ? "british" : "us_english";
        dateFormat_ = *format;
        w->EnvChange(2, language_, old);
        w->Message(false, 5703, 1, 0, "Changed language setting to " + language_ + ".", kServerName);
        StmtDone(w, last ? 0 : kDoneMore, 0, 0);
    }

    // Checks for an attention or a closed connection without blocking.
    bool Interrupted() {
        pollfd p{fd_, POLLIN, 0};
        if (!(tlsOn_ && tls_->Pending()) && ::poll(&p, 1, 0) <= 0) return false;
        uint8_t type;
        std::string msg;
        if (!ReadMessage(&type, &msg)) {
            closed_ = true;
            return true;
        }
        if (type == kAttention) {
            attention_ = true;
            return true;
        }
        return false;
    }

    void Backup(const std::vector<Token>& s, TokenWriter* w, bool last) {
        BackupRequest b;
        if (auto err = ParseBackup(s, &b)) {
            Errors(w, {*err}, last);
            return;
        }
        std::string kind = b.log ? "BACKUP LOG" : "BACKUP DATABASE";
        SqlError term{3013, 16, 1, kind + " is terminating abnormally."};
        if (Settings st = cat_.GetSettings(); b.compression && !st.backupCompression) {
            Errors(w, {SqlError{1844, 16, 1, kind + " WITH COMPRESSION is not supported on " + st.edition + "."}, term},
                   last);
            return;
        }
        DbInfo info;
        if (auto errs = cat_.CheckBackup(b.database, b.log, &info); !errs.empty()) {
            Errors(w, errs, last);
            return;
        }
        Settings st = cat_.GetSettings();
        std::string start = cat_.Now();
        auto began = std::chrono::steady_clock::now();
        std::vector<int> fds;
        auto closeAll = [&](bool remove) {
            for (size_t k = 0; k < fds.size(); ++k) {
                ::close(fds[k]);
                if (remove && !IsNullDisk(b.paths[k])) ::unlink(HostDevicePath(b.paths[k], cfg_.dosDevices).c_str());
            }
        };
        for (const auto& p : b.paths) {
            int fd = ::open(IsNullDisk(p) ? "/dev/null" : HostDevicePath(p, cfg_.dosDevices).c_str(),
                            O_WRONLY | O_CREAT | O_CLOEXEC | (b.init ? O_TRUNC : O_APPEND), 0644);
            if (fd < 0) {
                int e = errno;
                closeAll(true);
                int code = e == ENOENT || e == ENOTDIR ? 3 : e == EACCES || e == EPERM || e == EISDIR ? 5 : 31;
                const char* text = code == 3   ? "The system cannot find the path specified."
                                   : code == 5 ? "Access is denied."
                                               : "A device attached to the system is not functioning.";
                Errors(w,
                       {SqlError{3201, 16, 1,
                                 fmt::format("Cannot open backup device '{}'. Operating system error {}({}).", p, code,
                                             text)},
                        term},
                       last);
                return;
            }
            fds.push_back(fd);
        }
        // Writes the configured number of bytes spread over the files, paced to the configured time.
        const int64_t total = std::max<int64_t>(st.backupBytes, 0);
        // Chunks small enough that every file of a striped backup gets its share.
        const size_t chunk =
            static_cast<size_t>(std::clamp<int64_t>(total / static_cast<int64_t>(fds.size()), 1, 64 * 1024));
        std::string buf(chunk, '\0');
        uint64_t rng = 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(id_) ^
                       static_cast<uint64_t>(began.time_since_epoch().count());
        std::string header = fmt::format("EMU BACKUP {} [{}] {}\n", b.log ? "LOG" : "DATABASE", info.name, start);
        int64_t written = 0;
        size_t file = 0;
        auto lastUpdate = began;
        while (written < total) {
            size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk), total - written));
            for (size_t k = 0; k + 8 <= n; k += 8) {
                rng ^= rng << 13;
                rng ^= rng >> 7;
                rng ^= rng << 17;
                std::memcpy(buf.data() + k, &rng, 8);
            }
            if (written == 0) std::memcpy(buf.data(), header.data(), std::min(header.size(), n));
            size_t off = 0;
            while (off < n) {
                ssize_t r = ::write(fds[file], buf.data() + off, n - off);
                if (r < 0 && errno == EINTR) continue;
                if (r <= 0) {
                    int e = errno;
                    closeAll(true);
                    Errors(w,
                           {SqlError{
                                3202, 16, 1,
                                fmt::format("Write on \"{}\" failed: {}({}).", b.paths[file], e == ENOSPC ? 112 : 1117,
                                            e == ENOSPC ? "There is not enough space on the disk." : std::strerror(e))},
                            term},
                           last);
                    return;
                }
                off += static_cast<size_t>(r);
            }
            written += static_cast<int64_t>(n);
            file = (file + 1) % fds.size();
            // Pacing: the backup takes backupSeconds in all.
            if (st.backupSeconds > 0 && total > 0) {
                auto due = began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double>(st.backupSeconds * static_cast<double>(written) /
                                                                     static_cast<double>(total)));
                while (std::chrono::steady_clock::now() < due) {
                    if (Interrupted()) break;
                    std::this_thread::sleep_until(
                        std::min(due, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
                }
            } else {
                Interrupted();
            }
            if (attention_ || closed_) break;
            auto now = std::chrono::steady_clock::now();
            if (now - lastUpdate > std::chrono::milliseconds(100)) {
                cat_.UpdateRequest(requestKey_,
                                   total > 0 ? 100.0 * static_cast<double>(written) / static_cast<double>(total) : 0);
                lastUpdate = now;
            }
        }
        if (total == 0 && st.backupSeconds > 0) {
            auto due = began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(st.backupSeconds));
            while (std::chrono::steady_clock::now() < due && !Interrupted())
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (attention_ || closed_) {
            closeAll(true);
            if (attention_) w->Done(kDoneAttn, 0, 0);
            fmt::print(stderr, "session {}: {} of {} cancelled\n", id_, kind, info.name);
            return;
        }
        for (int fd : fds) ::fsync(fd);
        closeAll(false);
        BackupRecord rec;
        rec.database = info.name;
        rec.log = b.log;
        rec.paths = b.paths;
        rec.start = start;
        rec.size = total;
        rec.copyOnly = b.copyOnly;
        rec.compressed = b.compression;
        int64_t setId = 0;
        if (auto errs = cat_.RecordBackup(rec, &setId); !errs.empty()) {
            Errors(w, errs, last);
            return;
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        int64_t pages = (total + 8191) / 8192;
        w->Message(false, 4035, 1, 0,
                   fmt::format("Processed {} pages for database '{}', file '{}{}' on file 1.", pages, info.name,
                               info.name, b.log ? "_log" : ""),
                   kServerName);
        w->Message(false, 3014, 1, 0,
                   fmt::format("{} successfully processed {} pages in {:.3f} seconds ({:.3f} MB/sec).", kind, pages,
                               secs, secs > 0 ? static_cast<double>(total) / 1048576.0 / secs : 0.0),
                   kServerName);
        StmtDone(w, last ? kDoneFinal : kDoneMore, 0, 0);
        fmt::print(stderr, "session {}: {} of {} done, backup set {}\n", id_, kind, info.name, setId);
    }

    // --- administration of the emulator ----------------------------------------------------
    void Admin(const std::vector<Token>& s, TokenWriter* w, bool last) {
        uint16_t more = last ? 0 : kDoneMore;
        Cursor c(s);
        c.Kw("EMU");
        auto fail = [&](SqlError e) { Errors(w, {std::move(e)}, last); };
        if (c.Kw("ADD") || c.Kw("SET")) {
            bool add = IsKeyword(s[1], "ADD");
            if (!add && c.Kw("EDITION")) {
                auto ed = c.String();
                if (!ed || !c.End()) return fail(c.SyntaxHere());
                Settings st = cat_.GetSettings();
                st.edition = *ed;
                cat_.SetSettings(st);
                StmtDone(w, more, 0, 0);
                return;
            }
            if (!add && c.Kw("CLOCK")) {
                Settings st = cat_.GetSettings();
                if (auto at = c.String()) {
                    // The clock is set to read this local time now, and runs on from there.
                    auto d = ParseTsqlDateTime(*at);
                    if (!d || !c.End())
                        return fail(SqlError{
                            241, 16, 1, "Conversion failed when converting date and/or time from character string."});
                    std::tm tm{};
                    int ms = 0;
                    sscanf(d->c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                           &tm.tm_min, &tm.tm_sec, &ms);
                    tm.tm_year -= 1900;
                    tm.tm_mon -= 1;
                    tm.tm_isdst = -1;
                    int64_t target = static_cast<int64_t>(mktime(&tm)) * 1000 + ms;
                    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
                    st.clockOffsetMs = target - now;
                    cat_.SetSettings(st);
                    StmtDone(w, more, 0, 0);
                    return;
                }
                if (!c.Kw("OFFSET")) return fail(c.SyntaxHere());
                auto n = c.Int();
                if (!n || !c.End()) return fail(c.SyntaxHere());
                st.clockOffsetMs = *n * 1000;
                cat_.SetSettings(st);
                StmtDone(w, more, 0, 0);
                return;
            }
            if (!add && c.Kw("LANGUAGE")) {
                auto name = c.Name();
                if (!name || !c.End()) return fail(c.SyntaxHere());
                auto format = LanguageDateFormat(*name);
                if (!format) return fail(SqlError{2743, 16, 1, "'" + *name + "' is not an official language name."});
                Settings st = cat_.GetSettings();
                st.language = *format == "dmy" ? "british" : "us_english";
                cat_.SetSettings(st);
                StmtDone(w, more, 0, 0);
                return;
            }
            if (!add && c.Kw("CODE_PAGE")) {
                auto n = c.Int();
                if (!n || (*n != 1252 && *n != 65001) || !c.End()) return fail(c.SyntaxHere());
                Settings st = cat_.GetSettings();
                st.codePage = static_cast<int>(*n);
                cat_.SetSettings(st);
                StmtDone(w, more, 0, 0);
                return;
            }
            if (!add && c.Kw("ENCRYPTION")) {
                auto mode = c.Name();
                if (!mode || !ParseEncryptMode(*mode) || !c.End()) return fail(c.SyntaxHere());
                Settings st = cat_.GetSettings();
                st.encryption = *mode;
                cat_.SetSettings(st);
                StmtDone(w, more, 0, 0);
                return;
            }
            if (!add && c.Kw("BACKUPSET")) {
                auto id = c.Int();
                if (!id) return fail(c.SyntaxHere());
                auto column = c.Name();
                if (!column || !c.Kw("NULL") || !c.End()) return fail(c.SyntaxHere());
                if (auto err = cat_.SetBackupSetNull(*id, *column)) return fail(*err);
                StmtDone(w, more, 0, 0);
                return;
            }
            if (!add && c.Kw("BACKUP")) {
                Settings st = cat_.GetSettings();
                bool any = false;
                for (;;) {
                    if (c.Kw("BYTES")) {
                        auto n = c.Int();
                        if (!n || *n < 0) return fail(c.SyntaxHere());
                        st.backupBytes = *n;
                    } else if (c.Kw("SECONDS")) {
                        auto n = c.Real();
                        if (!n || *n < 0) return fail(c.SyntaxHere());
                        st.backupSeconds = *n;
                    } else if (c.Kw("COMPRESSION")) {
                        auto on = ParseOnOff(c);
                        if (!on) return fail(c.SyntaxHere());
                        st.backupCompression = *on;
                    } else {
                        break;
                    }
                    any = true;
                }
                if (!any || !c.End()) return fail(c.SyntaxHere());
                cat_.SetSettings(st);
                StmtDone(w, more, 0, 0);
                return;
            }
            if (!c.Kw("DATABASE")) return fail(c.SyntaxHere());
            auto name = c.Name();
            if (!name) return fail(c.SyntaxHere());
            std::optional<int> rm;
            std::optional<bool> ac;
            while (!c.End()) {
                if (c.Kw("RECOVERY")) {
                    rm = ParseRecovery(c);
                    if (!rm) return fail(c.SyntaxHere());
                } else if (c.Kw("AUTO_CLOSE")) {
                    ac = ParseOnOff(c);
                    if (!ac) return fail(c.SyntaxHere());
                } else {
                    return fail(c.SyntaxHere());
                }
            }
            auto err = add ? cat_.AddDb(*name, rm.value_or(1), ac.value_or(false)) : cat_.SetDb(*name, rm, ac);
            if (err) return fail(*err);
            StmtDone(w, more, 0, 0);
            return;
        }
        if (c.Kw("DROP")) {
            if (!c.Kw("DATABASE")) return fail(c.SyntaxHere());
            auto name = c.Name();
            if (!name || !c.End()) return fail(c.SyntaxHere());
            if (auto err = cat_.DropDb(*name)) return fail(*err);
            StmtDone(w, more, 0, 0);
            return;
        }
        if (c.Kw("RECORD")) {
            if (!c.Kw("BACKUP")) return fail(c.SyntaxHere());
            BackupRecord rec;
            if (c.Kw("LOG"))
                rec.log = true;
            else if (!c.Kw("DATABASE"))
                return fail(c.SyntaxHere());
            auto name = c.Name();
            if (!name) return fail(c.SyntaxHere());
            rec.database = *name;
            if (!c.Kw("TO")) return fail(c.SyntaxHere());
            if (auto e = ParseDisks(c, &rec.paths, &rec.deviceType)) return fail(*e);
            rec.size = cat_.GetSettings().backupBytes;
            while (!c.End()) {
                if (c.Peek() && (IsKeyword(*c.Peek(), "START") || IsKeyword(*c.Peek(), "FINISH"))) {
                    bool isStart = IsKeyword(*c.Peek(), "START");
                    c.Name();
                    if (!isStart && c.Kw("NULL")) {
                        rec.unfinished = true;
                        continue;
                    }
                    auto lit = c.String();
                    if (!lit) return fail(c.SyntaxHere());
                    auto d = ParseTsqlDateTime(*lit);
                    if (!d)
                        return fail(SqlError{
                            241, 16, 1, "Conversion failed when converting date and/or time from character string."});
                    (isStart ? rec.start : rec.finish) = *d;
                } else if (c.Kw("SIZE")) {
                    auto n = c.Int();
                    if (!n || *n < 0) return fail(c.SyntaxHere());
                    rec.size = *n;
                } else if (c.Kw("DEVICE_TYPE")) {
                    auto n = c.Int();
                    if (!n) return fail(c.SyntaxHere());
                    rec.deviceType = static_cast<int>(*n);
                } else if (c.Kw("COPY_ONLY")) {
                    rec.copyOnly = true;
                } else if (c.Kw("COMPRESSION")) {
                    rec.compressed = true;
                } else {
                    return fail(c.SyntaxHere());
                }
            }
            if (rec.start.empty()) rec.start = cat_.Now();
            int64_t setId = 0;
            if (auto errs = cat_.RecordBackup(rec, &setId); !errs.empty()) {
                Errors(w, errs, last);
                return;
            }
            ColumnDesc col{"backup_set_id", ColType::Int};
            w->ColMetadata({col});
            std::string why;
            w->Row({col}, {Value::Of(setId)}, &why);
            StmtDone(w, static_cast<uint16_t>(kDoneCount | more), 0xC1, 1);
            return;
        }
        if (c.Kw("SHOW")) {
            if (!c.Kw("LOGINS") || !c.End()) return fail(c.SyntaxHere());
            std::vector<ColumnDesc> cols = {{"session_id", ColType::Int},
                                            {"tds_version", ColType::NVarChar, 16},
                                            {"accepted", ColType::Bit},
                                            {"encryption", ColType::NVarChar, 16}};
            auto logins = cat_.Logins();
            w->ColMetadata(cols);
            for (const auto& l : logins) {
                std::string why;
                w->Row(cols,
                       {Value::Of(static_cast<int64_t>(l.session)), Value::Of(l.tdsVersion),
                        Value::Of(static_cast<int64_t>(l.accepted ? 1 : 0)), Value::Of(l.encryption)},
                       &why);
            }
            StmtDone(w, static_cast<uint16_t>(kDoneCount | more), 0xC1, logins.size());
            return;
        }
        if (c.Kw("FAIL")) {
            if (c.Kw("CLEAR")) {
                if (!c.End()) return fail(c.SyntaxHere());
                cat_.ClearFailures();
                StmtDone(w, more, 0, 0);
                return;
            }
            if (!c.Kw("NEXT")) return fail(c.SyntaxHere());
            FailRule rule{SqlError{50000, 16, 1, ""}, 1, ""};
            if (auto n = c.Int()) rule.remaining = static_cast<int>(*n);
            bool haveMsg = false;
            while (!c.End()) {
                if (c.Kw("ERROR")) {
                    auto n = c.Int();
                    if (!n) return fail(c.SyntaxHere());
                    rule.error.number = static_cast<int>(*n);
                } else if (c.Kw("SEVERITY")) {
                    auto n = c.Int();
                    if (!n || *n < 11 || *n > 25) return fail(c.SyntaxHere());
                    rule.error.cls = static_cast<int>(*n);
                } else if (c.Kw("STATE")) {
                    auto n = c.Int();
                    if (!n || *n < 0 || *n > 255) return fail(c.SyntaxHere());
                    rule.error.state = static_cast<int>(*n);
                } else if (c.Kw("MESSAGE")) {
                    auto m = c.String();
                    if (!m) return fail(c.SyntaxHere());
                    rule.error.message = *m;
                    haveMsg = true;
                } else if (c.Kw("MATCHING")) {
                    auto m = c.String();
                    if (!m) return fail(c.SyntaxHere());
                    rule.pattern = *m;
                } else {
                    return fail(c.SyntaxHere());
                }
            }
            if (!haveMsg || rule.remaining < 1) return fail(c.SyntaxHere());
            cat_.AddFailure(rule);
            StmtDone(w, more, 0, 0);
            return;
        }
        fail(c.SyntaxHere());
    }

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

}  // namespace

void RunSession(int fd, int sessionId, const ServerConfig& cfg) {
    Session s(fd, sessionId, cfg);
    s.Run();
    ::close(fd);
}

}  // namespace emu
