// The HTTP server of kiv-local: one thread per connection, bodies streamed to disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "sign_check.h"

namespace kivlocal {

struct ServerConfig {
    std::string listenHost = "127.0.0.1";
    uint16_t port = 0;
    std::filesystem::path dataDir;
    Credential credential;
    std::set<std::string> buckets;
    std::optional<std::filesystem::path> faultsFile;
    std::optional<std::filesystem::path> requestLog;
    bool noAuth = false;
    // TLS: the server's certificate chain and private key (PEM); clear HTTP when absent.
    std::optional<std::filesystem::path> tlsCert;
    std::optional<std::filesystem::path> tlsKey;
    // One JSON line per TLS handshake (ok, resumed, protocol, cipher or error).
    std::optional<std::filesystem::path> handshakeLog;
};

class ServerImpl;

class Server {
public:
    explicit Server(ServerConfig cfg);
    ~Server();
    // Binds, prints "listening on <host>:<port>" on standard output and serves until the
    // process ends. Returns a non-zero status when it cannot start.
    int Run();

private:
    std::unique_ptr<ServerImpl> impl_;
};

}  // namespace kivlocal
