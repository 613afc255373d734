// Encryption at login: the server's certificate and one connection's TLS state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace emu {

// What the server does about encryption: not supported, offered to clients that ask or that
// leave it off (then only the login is encrypted), or required for the whole session.
enum class EncryptMode { Off, Offered, Required };

std::optional<EncryptMode> ParseEncryptMode(std::string_view name);
const char* EncryptModeName(EncryptMode m);

// The answer of the pre-login ENCRYPTION option to what the client sent, as the server chooses
// it; nullopt when the server ends the connection (a client without encryption at a server
// that requires it). A client that demands encryption of a server without it ends the
// connection itself.
std::optional<uint8_t> EncryptAnswer(EncryptMode server, uint8_t client);

// Pre-login ENCRYPTION values.
inline constexpr uint8_t kEncryptOff = 0;     // login only
inline constexpr uint8_t kEncryptOn = 1;      // whole session
inline constexpr uint8_t kEncryptNotSup = 2;  // no encryption at all
inline constexpr uint8_t kEncryptReq = 3;     // whole session, demanded

// The server's certificate and key, shared by every connection.
class TlsServer {
public:
    // Loads a PEM certificate (chain) and key; with both empty, makes a self-signed certificate.
    static std::unique_ptr<TlsServer> Create(const std::string& certFile, const std::string& keyFile, std::string* err);
    ~TlsServer();
    SSL_CTX* Ctx() const { return ctx_; }

private:
    SSL_CTX* ctx_ = nullptr;
};

// One connection's TLS over memory buffers: bytes from the wire go in with Feed, bytes for the
// wire come out of TakeOutput, so the caller decides how they travel (inside pre-login packets
// during the handshake, bare on the socket after it).
class TlsChannel {
public:
    explicit TlsChannel(const TlsServer& server);
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;

    void Feed(std::string_view wireBytes);
    std::string TakeOutput();

    enum class Step { Done, NeedInput, Failed };
    Step Handshake();
    // Plain bytes: above 0 read, 0 more input needed, below 0 the peer closed or failed.
    long Read(char* p, size_t n);
    bool Write(std::string_view plain);
    // Plain bytes or unread wire bytes are waiting.
    bool Pending() const;
    std::string LastError() const { return error_; }

private:
    SSL* ssl_ = nullptr;
    std::string error_;
};

}  // namespace emu
