// One client connection: pre-login, login, then SQL batches until the client leaves.
#pragma once

#include <string>

#include "catalog.h"
#include "tls.h"

namespace emu {

struct ServerConfig {
    std::string login;
    std::string password;
    Catalog* catalog = nullptr;
    const TlsServer* tls = nullptr;  // certificate and key for encryption at login
    std::string dosDevices;          // drive links for devices named `X:\...` (see device_path.h)
};

void RunSession(int fd, int sessionId, const ServerConfig& cfg);

}  // namespace emu
