#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <vector>
#include <memory>
#include <string>

#include "child_process.h"
#include "test_certs.h"

namespace testsupport {

// mssql-emu as a real process on a loopback port of its own. The state directory outlives a
// Stop(), so a restarted server remembers its databases and backups.
class EmuServer {
public:
    static constexpr const char* kLogin = "sa";
    static constexpr const char* kPassword = "Emu-Passw0rd";

    // `dir` holds the state and the seed file; `tz` is the server's time zone.
    EmuServer(std::filesystem::path dir, std::string seedJson, std::string tz = "UTC0");
    ~EmuServer();

    // Starts (or restarts) the server; returns false when it did not come up.
    bool Start();
    void Stop();
    int port() const { return port_; }
    std::string err() { return proc_ ? proc_->Err() : std::string(); }

private:
    std::filesystem::path dir_;
    std::string seedJson_, tz_;
    std::unique_ptr<Process> proc_;
    int port_ = 0;
    int fixedPort_ = 0;  // after the first start, restarts reuse the port
};

// kiv-local as a real process on a loopback port of its own.
class KivLocalServer {
public:
    static constexpr const char* kAK = "AKTESTLOCAL";
    static constexpr const char* kSK = "sk-test-local-secret";
    static constexpr const char* kRegion = "kiv-north-1";

    KivLocalServer(std::filesystem::path dir, std::string bucket);
    ~KivLocalServer();
    // From the next Start() on: TLS with the certificate `name` of `certs`; the peer helpers below
    // trust the set's CA.
    void ServeTls(TestCerts certs, std::string name) {
        certs_ = std::move(certs);
        certName_ = std::move(name);
    }
    bool Start();
    void Stop();
    int port() const { return port_; }
    std::string endpoint() const {
        return (certName_.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
    }
    std::filesystem::path handshakeLog() const { return dir_ / "handshakes.jsonl"; }
    std::filesystem::path dataDir() const { return dir_ / "data"; }
    std::filesystem::path requestLog() const { return dir_ / "requests.jsonl"; }
    std::filesystem::path faultsFile() const { return dir_ / "faults.json"; }
    std::string err() { return proc_ ? proc_->Err() : std::string(); }

    // Objects of the bucket, written and read through the storage client as a peer would.
    std::string PutText(const std::string& key, const std::string& text);  // empty, or the error text
    std::optional<std::string> GetText(const std::string& key);            // none when absent
    // The user metadata stored with an object (lower-case names), none when absent.
    std::optional<std::map<std::string, std::string>> Metadata(const std::string& key);
    // Keys of the bucket's objects.
    std::vector<std::string> Keys();

private:
    std::filesystem::path dir_;
    std::string bucket_;
    std::unique_ptr<Process> proc_;
    int port_ = 0;
    int fixedPort_ = 0;
    TestCerts certs_;
    std::string certName_;  // empty: clear HTTP
};

}  // namespace testsupport
