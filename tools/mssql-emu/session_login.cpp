// Pre-login (with the encryption it agrees and the TLS handshake carried in pre-login packets)
// and the login.
#include <fmt/format.h>

#include <algorithm>

#include "session_internal.h"

namespace emu {

namespace {

// Compares without stopping at the first difference, so the time taken says nothing about the secret.
bool SameSecret(const std::string& a, const std::string& b) {
    // Different lengths already decide the result, yet the loop still covers all of `a`, wrapping
    // around in `b`: for "abc" against "ab" the third step compares c with a. With an empty `b`
    // the modulus is 1 and b[0] is the string's terminating zero.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i % std::max<size_t>(1, b.size())]);
    return diff == 0;
}

// The ENCRYPTION option of a client's pre-login. A client that names none cannot encrypt.
uint8_t ClientEncryption(const std::string& m) {
    uint8_t client = kEncryptNotSup;
    // Each table entry takes five bytes: the token, then offset and length, both big-endian; 0xFF
    // ends the table. A truncated entry stops the loop, and an ENCRYPTION entry pointing outside
    // the message is ignored.
    for (size_t i = 0; i + 5 <= m.size() && static_cast<unsigned char>(m[i]) != 0xFF; i += 5) {
        size_t off =
            static_cast<size_t>(static_cast<unsigned char>(m[i + 1]) << 8 | static_cast<unsigned char>(m[i + 2]));
        size_t len =
            static_cast<size_t>(static_cast<unsigned char>(m[i + 3]) << 8 | static_cast<unsigned char>(m[i + 4]));
        if (m[i] == 0x01 && len >= 1 && off < m.size()) client = static_cast<uint8_t>(m[off]);
    }
    return client;
}

// What the server reads of a LOGIN7 message (at least 94 bytes long).
struct LoginRecord {
    // The high byte holds the major version, which Login checks.
    uint32_t version = 0;
    // As the client asked for it; Login applies the limits.
    uint32_t packetSize = 0;
    std::string user;
    std::string password;
    std::string database;
};

// The fixed part is read without bounds checks, so the caller must have verified the length first,
// as Login does.
LoginRecord ReadLogin7(const std::string& m) {
    LoginRecord rec;
    rec.version = Le32(m, 4);
    rec.packetSize = Le32(m, 8);
    auto field = [&](size_t at) -> std::string {
        // The length counts UTF-16 characters, so offset 94 with length 2 covers bytes 94 to 97. A
        // field reaching past the end of the message reads as empty.
        size_t off = Le16(m, at), cch = Le16(m, at + 2);
        if (off + cch * 2 > m.size()) return {};
        return m.substr(off, cch * 2);
    };
    rec.user = FromUtf16le(field(40));
    std::string pw = field(44);
    // Undoes the client's scrambling, which swaps the half-bytes and then XORs with 0xA5. For 'a'
    // (0x61) the client sends 0xB3; the XOR gives 0x16 and the swap 0x61 again. This works on
    // bytes, so it has to precede the UTF-16 conversion.
    for (auto& ch : pw) {
        auto b = static_cast<unsigned char>(ch) ^ 0xA5;
        ch = static_cast<char>(((b & 0x0F) << 4) | (b >> 4));
    }
    rec.password = FromUtf16le(pw);
    rec.database = FromUtf16le(field(68));
    return rec;
}

// The version the login acknowledgement names: the highest both sides speak, as a server older
// than the client answers. `major` is the client's (0x74 for TDS 7.4).
uint32_t AckVersion(uint32_t major, const std::string& maxTdsVersion) {
    // A client at 0x74 with a limit of "7.3" gets 0x73, hence 0x730B0003. A limit other than "7.2"
    // or "7.3" counts as 7.4. Versions below 0x72 must be refused beforehand, as they would end up
    // in the last case of the return.
    uint32_t agreed = std::min<uint32_t>(major, maxTdsVersion == "7.2"   ? 0x72u
                                                : maxTdsVersion == "7.3" ? 0x73u
                                                                         : 0x74u);
    return agreed == 0x72 ? 0x72090002u : agreed == 0x73 ? 0x730B0003u : 0x74000004u;
}

}  // namespace

bool Session::Prelogin(const std::string& m) {
    uint8_t client = ClientEncryption(m);
    EncryptMode mode = ParseEncryptMode(cat_.GetSettings().encryption).value_or(EncryptMode::Off);
    // TlsHandshake dereferences cfg_.tls, so without it encryption is turned off whatever the
    // settings ask for.
    if (!cfg_.tls) mode = EncryptMode::Off;
    auto answer = EncryptAnswer(mode, client);
    // When no agreement is possible the client is still told that encryption is required, and only
    // then is the connection ended.
    if (!SendPreloginAnswer(answer.value_or(kEncryptReq))) return false;
    if (!answer) {
        fmt::print(stderr, "session {}: connection ended: the client cannot encrypt and encryption is required\n", id_);
        return false;
    }
    if (*answer == kEncryptNotSup) return true;
    if (!TlsHandshake()) return false;
    // Set only after the handshake, whose records travel inside ordinary unencrypted packets. The
    // answer "off" still protects the login packet, and TLS ends after it.
    tlsOn_ = true;
    loginOnly_ = *answer == kEncryptOff;
    encryption_ = loginOnly_ ? "login" : "session";
    return true;
}

bool Session::SendPreloginAnswer(uint8_t encryption) {
    // VERSION, ENCRYPTION, INSTOPT, THREADID, MARS.
    struct Opt {
        uint8_t token;
        std::string data;
    };
    // The strings are built with explicit lengths because their zero bytes would otherwise end
    // them early.
    std::vector<Opt> opts = {
        {0, std::string("\x10\x00\x03\xE8\x00\x00", 6)},
        {1, std::string(1, static_cast<char>(encryption))},
        {2, std::string("\x00", 1)},
        {3, std::string()},
        {4, std::string("\x00", 1)},
    };
    TokenWriter w;
    // Data starts behind five entries of five bytes and the terminator, at offset 26. The six
    // version bytes put ENCRYPTION at 32, INSTOPT at 33, and both the empty THREADID and MARS at
    // 34.
    uint16_t off = static_cast<uint16_t>(opts.size() * 5 + 1);
    std::string data;
    for (auto& o : opts) {
        w.U8(o.token);
        // Offsets and lengths are big-endian here, unlike the little-endian fields of LOGIN7.
        w.U8(static_cast<uint8_t>(off >> 8));
        w.U8(static_cast<uint8_t>(off & 0xFF));
        w.U8(static_cast<uint8_t>(o.data.size() >> 8));
        w.U8(static_cast<uint8_t>(o.data.size() & 0xFF));
        off = static_cast<uint16_t>(off + o.data.size());
        data += o.data;
    }
    w.U8(0xFF);
    w.Raw(data);
    return Send(w);
}

// The TLS handshake, its records carried in pre-login packets both ways.
bool Session::TlsHandshake() {
    tls_ = std::make_unique<TlsChannel>(*cfg_.tls);
    for (;;) {
        uint8_t type;
        std::string payload;
        if (!ReadMessage(&type, &payload)) return false;
        if (type != kPrelogin) {
            fmt::print(stderr, "session {}: expected the TLS handshake in pre-login packets, got packet type {}\n", id_,
                       type);
            return false;
        }
        tls_->Feed(payload);
        auto step = tls_->Handshake();
        // Output is sent before the result is examined: a failed step may leave an alert for the
        // client, and the last step may leave records the client needs to finish its side.
        if (std::string out = tls_->TakeOutput(); !out.empty()) {
            TokenWriter hw;
            hw.Raw(out);
            if (!Send(hw, kPrelogin)) return false;
        }
        if (step == TlsChannel::Step::Failed) {
            fmt::print(stderr, "session {}: {}\n", id_, tls_->LastError());
            return false;
        }
        if (step == TlsChannel::Step::Done) return true;
    }
}

bool Session::Login(const std::string& m) {
    // Too short for the fixed part that ReadLogin7 reads; the connection ends without an answer.
    if (m.size() < 94) return false;
    LoginRecord rec = ReadLogin7(m);
    // A size outside 512 to 32767, including 0, falls back to the default of 4096 instead of
    // failing the login.
    if (rec.packetSize >= 512 && rec.packetSize <= 32767)
        packetSize_ = rec.packetSize;
    else
        packetSize_ = 4096;

    // The same error answers an old protocol version, an unknown user and a wrong password, so the
    // reply does not tell which it was.
    SqlError failed{18456, 14, 1, "Login failed for user '" + rec.user + "'."};
    // TDS 7.2 and later: earlier versions use other token layouts.
    uint32_t major = rec.version >> 24;
    // 0x74 is noted as "7.4"; a version outside the 7.x family is noted as its full hexadecimal
    // value.
    std::string tds = (major >> 4) == 7 ? fmt::format("7.{}", major & 0x0F) : fmt::format("0x{:08X}", rec.version);
    // Starts as not accepted. Each refusal below records it as it stands, and only the successful
    // end sets the flag.
    LoginNote note{id_, tds, false, encryption_};
    if (major < 0x72) {
        cat_.NoteLogin(note);
        return RefuseLogin({failed});
    }
    uint32_t ackVersion = AckVersion(major, cat_.GetSettings().maxTdsVersion);
    if (TsqlCompare(rec.user, cfg_.login) != 0 || !SameSecret(rec.password, cfg_.password)) {
        cat_.NoteLogin(note);
        return RefuseLogin({failed});
    }
    std::string database = rec.database.empty() ? "master" : rec.database;
    auto db = cat_.FindDb(database);
    // Checked after the credentials, so only a client that has proved its login learns whether a
    // database exists.
    if (!db) {
        cat_.NoteLogin(note);
        return RefuseLogin(
            {SqlError{4060, 11, 1,
                      "Cannot open database \"" + database + "\" requested by the login. The login failed."},
             failed});
    }
    // Database, language and code page are set only once nothing can refuse the login any more.
    db_ = db->name;
    dbId_ = db->id;
    TokenWriter w;
    w.EnvChange(1, db_, "master");
    w.Message(false, 5701, 2, 0, "Changed database context to '" + db_ + "'.", kServerName);
    Settings st = cat_.GetSettings();
    language_ = st.language;
    // A language without a known date order falls back to month-day-year.
    dateFormat_ = LanguageDateFormat(language_).value_or("mdy");
    codePage_ = st.codePage;
    w.EnvChange(2, language_, "");
    w.Message(false, 5703, 1, 0, "Changed language setting to " + language_ + ".", kServerName);
    w.EnvChangeBytes(7, std::string(kCollation, 5), "");
    w.LoginAck(ackVersion, "Microsoft SQL Server");
    w.EnvChange(4, std::to_string(packetSize_), "4096");
    w.Done(kDoneFinal, 0, 0);
    note.accepted = true;
    // Recorded before the reply goes out, so a client that has seen its login succeed can rely on
    // finding it noted.
    cat_.NoteLogin(note);
    fmt::print(stderr, "session {}: login ok, database {}, TDS {}, encryption {}\n", id_, db_, tds, encryption_);
    return Send(w);
}

// Answers a refused login with its errors; the connection ends after it.
bool Session::RefuseLogin(const std::vector<SqlError>& errs) {
    TokenWriter w;
    for (auto& e : errs)
        w.Message(true, e.number, static_cast<uint8_t>(e.state), static_cast<uint8_t>(e.cls), e.message, kServerName);
    w.Done(kDoneError, 0, 0);
    // The result is not needed, since the connection ends either way. Returning false lets Login
    // pass the refusal straight on to its caller.
    Send(w);
    fmt::print(stderr, "session {}: login refused\n", id_);
    return false;
}

}  // namespace emu
