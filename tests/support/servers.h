// The stand-in servers (mssql-emu for SQL Server, kiv-local for the storage service) as real
// processes on loopback: the one way tests and benchmarks start them.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "test_certs.h"

namespace testsupport {

// mssql-emu on a loopback port of its own, its state in `dir`/state. The state outlives a Stop(),
// so a restarted server remembers its databases and backups; a restart listens on the same port.
// Stop() (and the destructor) ends the process at once, as a crash would.
class EmuServer {
public:
    static constexpr const char* kLogin = "sa";
    static constexpr const char* kPassword = "Emu-Passw0rd";

    struct Options {
        std::string seedJson;        // written to `dir`/seed.json and applied at each start; empty: none
        std::string tz = "UTC0";     // the server's time zone; empty: the test process's own
        std::string login = kLogin;  // the one login it accepts
        std::string password = kPassword;
        std::vector<std::string> extraArgs;  // further command-line options (encryption, certificate)
    };

    // `dir` holds the state, the seed file and is the working directory; `tz` is the server's time zone.
    EmuServer(std::filesystem::path dir, std::string seedJson, std::string tz = "UTC0");
    EmuServer(std::filesystem::path dir, Options options);
    ~EmuServer();
    EmuServer(const EmuServer&) = delete;
    EmuServer& operator=(const EmuServer&) = delete;

    // Starts (or restarts) the server on the port of its last start (at first a free one);
    // false when it did not come up.
    bool Start();
    // Starts it on `port` (0: a free one).
    bool StartOn(int port);
    void Stop();
    int port() const { return port_; }
    // What the server wrote to its standard error so far.
    std::string err() { return proc_ ? proc_->Err() : std::string(); }

private:
    std::filesystem::path dir_;
    Options options_;
    std::unique_ptr<Process> proc_;
    int port_ = 0;
};

// kiv-local on a loopback port of its own, its data, fault rules (`faultsFile()`, read at each
// request) and request log in `dir`. A restart listens on the same port; Stop() (and the
// destructor) ends the process at once.
class KivLocalServer {
public:
    static constexpr const char* kAK = "AKTESTLOCAL";
    static constexpr const char* kSK = "sk-test-local-secret";
    static constexpr const char* kRegion = "kiv-north-1";

    struct Options {
        std::vector<std::string> buckets;                  // at least one
        std::string ak = kAK, sk = kSK, region = kRegion;  // the one credential; empty ones are not given
        bool noAuth = false;                               // requests are served without signature checks
        std::vector<std::string> extraArgs;                // further command-line options
    };

    KivLocalServer(std::filesystem::path dir, std::string bucket);
    KivLocalServer(std::filesystem::path dir, Options options);
    ~KivLocalServer();
    KivLocalServer(const KivLocalServer&) = delete;
    KivLocalServer& operator=(const KivLocalServer&) = delete;

    // From the next start on: TLS with the certificate `name` of `certs`, each handshake logged
    // into handshakeLog(); the peer helpers below trust the set's CA.
    void ServeTls(TestCerts certs, std::string name) {
        certs_ = std::move(certs);
        certName_ = std::move(name);
    }
    // Starts (or restarts) the server on the port of its last start (at first a free one);
    // false when it did not come up.
    bool Start();
    // Starts it on `port` (0: a free one); false when it did not come up (the port is taken).
    bool StartOn(int port);
    void Stop();
    int port() const { return port_; }
    bool tls() const { return !certName_.empty(); }
    std::string endpoint() const {
        return (tls() ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
    }
    const std::filesystem::path& dir() const { return dir_; }
    const Options& options() const { return options_; }
    // With TLS: the certificates served, and the private CA that issued "server".
    const TestCerts& certs() const { return certs_; }
    std::filesystem::path handshakeLog() const { return dir_ / "handshakes.jsonl"; }
    std::filesystem::path dataDir() const { return dir_ / "data"; }
    std::filesystem::path requestLog() const { return dir_ / "requests.jsonl"; }
    std::filesystem::path faultsFile() const { return dir_ / "faults.json"; }
    // What the server wrote to its standard error so far.
    std::string err() { return proc_ ? proc_->Err() : std::string(); }

    // Objects of the first bucket, written and read through the storage client as a peer would.
    std::string PutText(const std::string& key, const std::string& text);  // empty, or the error text
    std::optional<std::string> GetText(const std::string& key);            // none when absent
    // The user metadata stored with an object (lower-case names), none when absent.
    std::optional<std::map<std::string, std::string>> Metadata(const std::string& key);
    // Keys of the first bucket's objects.
    std::vector<std::string> Keys();

private:
    std::filesystem::path dir_;
    Options options_;
    std::unique_ptr<Process> proc_;
    int port_ = 0;
    TestCerts certs_;
    std::string certName_;  // empty: clear HTTP
};

}  // namespace testsupport
