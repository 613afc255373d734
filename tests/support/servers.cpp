#include "servers.h"

#include <algorithm>
#include <regex>

#include "kiv/client.h"
#include "kiv/util.h"

#include "temp_dir.h"

namespace testsupport {

using namespace std::chrono_literals;

namespace {

// Starts a stand-in and waits for its "listening on 127.0.0.1:<port>" line; the port, or 0 when
// the line does not come.
int startListening(std::unique_ptr<Process>& proc, const std::vector<std::string>& argv, const ProcessOptions& opts) {
    proc = std::make_unique<Process>(argv, opts);
    // The line feed is part of the pattern so that a port still being written, "543" of "54321",
    // is not taken for the whole number.
    const std::regex re(R"(^listening on 127\.0\.0\.1:(\d+)\n)");
    proc->WaitForOutput([&](const std::string& out) { return std::regex_search(out, re); }, 20s);
    std::smatch m;
    // How the wait ended does not matter: the output is searched again, and without the line the
    // result is 0.
    const std::string out = proc->Out();
    return std::regex_search(out, m, re) ? std::stoi(m[1]) : 0;
}

std::string listenArg(int port) { return "127.0.0.1:" + std::to_string(port); }

// Appends "name value" when the value is given.
void addOption(std::vector<std::string>& argv, const char* name, const std::string& value) {
    // The name is left out too, or the server would read the next option as this one's value.
    if (value.empty()) return;
    argv.push_back(name);
    argv.push_back(value);
}

}  // namespace

EmuServer::EmuServer(std::filesystem::path dir, std::string seedJson, std::string tz) : dir_(std::move(dir)) {
    options_.seedJson = std::move(seedJson);
    options_.tz = std::move(tz);
}

EmuServer::EmuServer(std::filesystem::path dir, Options options) : dir_(std::move(dir)), options_(std::move(options)) {}

EmuServer::~EmuServer() { Stop(); }

bool EmuServer::Start() { return StartOn(port_); }

bool EmuServer::StartOn(int port) {
    // The old process holds the port and the state directory that the new one is about to use.
    Stop();
    std::filesystem::create_directories(dir_ / "state");
    std::vector<std::string> argv{MSSQL_EMU_BIN,     "--listen",     listenArg(port),
                                  "--login",         options_.login, "--password",
                                  options_.password, "--state",      (dir_ / "state").string()};
    if (!options_.seedJson.empty()) {
        WriteFile(dir_ / "seed.json", options_.seedJson);
        addOption(argv, "--seed", (dir_ / "seed.json").string());
    }
    argv.insert(argv.end(), options_.extraArgs.begin(), options_.extraArgs.end());
    ProcessOptions opts{dir_.string(), {}, ""};
    if (!options_.tz.empty()) opts.env["TZ"] = options_.tz;
    const int got = startListening(proc_, argv, opts);
    // A failed start leaves port_ alone: after a run on 5000 and a failed StartOn(6000), Start()
    // tries 5000 again.
    if (got != 0) port_ = got;
    return got != 0;
}

void EmuServer::Stop() {
    // proc_ stays set, so err() can still be asked after the stop; the next start replaces it.
    if (proc_) proc_->Kill();
}

KivLocalServer::KivLocalServer(std::filesystem::path dir, std::string bucket) : dir_(std::move(dir)) {
    options_.buckets = {std::move(bucket)};
}

KivLocalServer::KivLocalServer(std::filesystem::path dir, Options options)
    : dir_(std::move(dir)), options_(std::move(options)) {}

KivLocalServer::~KivLocalServer() { Stop(); }

bool KivLocalServer::Start() { return StartOn(port_); }

bool KivLocalServer::StartOn(int port) {
    Stop();
    std::filesystem::create_directories(dir_);
    std::vector<std::string> argv{KIV_LOCAL_BIN, "--listen", listenArg(port), "--data-dir", dataDir().string()};
    addOption(argv, "--ak", options_.ak);
    addOption(argv, "--sk", options_.sk);
    addOption(argv, "--region", options_.region);
    for (const auto& bucket : options_.buckets) addOption(argv, "--bucket", bucket);
    addOption(argv, "--faults", faultsFile().string());
    addOption(argv, "--request-log", requestLog().string());
    if (options_.noAuth) argv.push_back("--no-auth");
    // ServeTls only stores the set and the name; they reach the server here, at its next start.
    if (!certName_.empty()) {
        addOption(argv, "--tls-cert", certs_.cert(certName_).string());
        addOption(argv, "--tls-key", certs_.key(certName_).string());
        addOption(argv, "--handshake-log", handshakeLog().string());
    }
    argv.insert(argv.end(), options_.extraArgs.begin(), options_.extraArgs.end());
    const int got = startListening(proc_, argv, ProcessOptions{dir_.string(), {}, ""});
    if (got != 0) port_ = got;
    return got != 0;
}

void KivLocalServer::Stop() {
    if (proc_) proc_->Kill();
}

namespace {

// A storage client of the server's credential, trusting its CA when it serves TLS.
std::shared_ptr<kiv::ClientV2> client(const KivLocalServer& server) {
    kiv::TransportConfig transport = kiv::DefaultTransportConfig();
    // tls() and endpoint() change as soon as ServeTls is called, so a server already running on
    // clear HTTP must be restarted before this client can talk to it.
    if (server.tls()) transport.CAFile = server.certs().ca().string();
    const auto& o = server.options();
    auto c = kiv::NewClientV2(server.endpoint(),
                              {kiv::WithRegion(o.region), kiv::WithCredentials(kiv::NewStaticCredentials(o.ak, o.sk)),
                               kiv::WithMaxRetryCount(3), kiv::WithTransportConfig(transport)});
    return c ? *c : nullptr;
}

// The object `key` of the server's first bucket through the client `c`, which must outlive the
// reading (and closing) of its body.
std::optional<kiv::GetObjectV2Output> getObject(const std::shared_ptr<kiv::ClientV2>& c, const KivLocalServer& server,
                                                const std::string& key) {
    // Takes the null of a failed client(), so GetText and Metadata need no check of their own.
    if (!c) return std::nullopt;
    kiv::GetObjectV2Input in;
    // front() needs at least one bucket in the options.
    in.Bucket = server.options().buckets.front();
    in.Key = key;
    auto r = c->GetObjectV2(kiv::Context(), in);
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace

std::string KivLocalServer::PutText(const std::string& key, const std::string& text) {
    auto c = client(*this);
    if (!c) return "client construction failed";
    kiv::PutObjectV2Input in;
    in.Bucket = options_.buckets.front();
    in.Key = key;
    in.Content = std::make_shared<kiv::StringReader>(text);
    auto r = c->PutObjectV2(kiv::Context(), in);
    return r ? std::string() : r.error().Text();
}

std::optional<std::string> KivLocalServer::GetText(const std::string& key) {
    // A named variable, not a temporary in the call below: the client has to live until the body
    // is read and closed.
    const auto c = client(*this);
    auto r = getObject(c, *this, key);
    if (!r) return std::nullopt;
    auto data = kiv::ReadAll(*r->Content);
    // Closed before the result of the read is looked at, so a failed read closes the body as well.
    r->Content->Close();
    if (!data) return std::nullopt;
    return *data;
}

std::optional<std::map<std::string, std::string>> KivLocalServer::Metadata(const std::string& key) {
    const auto c = client(*this);
    auto r = getObject(c, *this, key);
    if (!r) return std::nullopt;
    // Only the metadata is wanted; the body is closed unread.
    r->Content->Close();
    std::map<std::string, std::string> meta;
    for (const auto& [k, v] : r->Meta.Meta) meta[k] = v;
    return meta;
}

std::vector<std::string> KivLocalServer::Keys() {
    std::vector<std::string> keys;
    const auto dir = dataDir() / options_.buckets.front() / "objects";
    std::error_code ec;
    // With `ec` a missing directory gives an empty loop instead of an exception, and so no keys.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        const std::string suffix = "#meta.json";
        // An object is recognised by its metadata file: "a.txt#meta.json" gives the key "a.txt". A
        // name that is the suffix alone has no key and is skipped.
        if (name.size() > suffix.size() && name.ends_with(suffix))
            keys.push_back(name.substr(0, name.size() - suffix.size()));
    }
    // Directory order is unspecified; sorted, the list can be compared with a fixed one.
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace testsupport
