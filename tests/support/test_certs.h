// TLS certificates for tests, made afresh by orv-test-certs, and kiv-local's log of the handshakes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

// The set orv-test-certs writes (see tests/support/test_certs_main.cpp). Certificate names:
// "server" (issued by the CA for 127.0.0.1 and localhost), "selfsigned", "wronghost", "expired".
struct TestCerts {
    std::filesystem::path dir;
    std::filesystem::path ca() const { return dir / "ca.pem"; }
    std::filesystem::path cert(const std::string& name) const { return dir / (name + ".pem"); }
    std::filesystem::path key(const std::string& name) const { return dir / (name + ".key"); }
};

// Writes a fresh set into `dir`; throws std::runtime_error when that fails.
TestCerts MakeTestCerts(const std::filesystem::path& dir);

// The lines of a kiv-local handshake log (none when the file is absent).
std::vector<nlohmann::json> ReadHandshakes(const std::filesystem::path& handshakeLog);

// The handshakes once there are at least `atLeast` (or after 10 s): the server writes its line
// when its side of the handshake ends, which may come after the client has already given up.
std::vector<nlohmann::json> WaitForHandshakes(const std::filesystem::path& handshakeLog, size_t atLeast);

}  // namespace testsupport
