#include "servers.h"

#include <algorithm>
#include <regex>

#include "kiv/client.h"
#include "kiv/util.h"

#include "temp_dir.h"

namespace testsupport {

using namespace std::chrono_literals;

namespace {

// Waits for the "listening on 127.0.0.1:<port>" line; 0 when it does not come.
int waitForPort(Process& proc) {
    const std::regex re(R"(^listening on 127\.0\.0\.1:(\d+)\n)");
    proc.WaitForOutput([&](const std::string& out) { return std::regex_search(out, re); }, 20s);
    std::smatch m;
    const std::string out = proc.Out();
    return std::regex_search(out, m, re) ? std::stoi(m[1]) : 0;
}

std::string listenArg(int port) { return "127.0.0.1:" + std::to_string(port); }

}  // namespace

EmuServer::EmuServer(std::filesystem::path dir, std::string seedJson, std::string tz)
    : dir_(std::move(dir)), seedJson_(std::move(seedJson)), tz_(std::move(tz)) {}

EmuServer::~EmuServer() { Stop(); }

bool EmuServer::Start() {
    std::filesystem::create_directories(dir_ / "state");
    WriteFile(dir_ / "seed.json", seedJson_);
    proc_ = std::make_unique<Process>(
        std::vector<std::string>{MSSQL_EMU_BIN, "--listen", listenArg(fixedPort_), "--login", kLogin, "--password",
                                 kPassword, "--state", (dir_ / "state").string(), "--seed",
                                 (dir_ / "seed.json").string()},
        ProcessOptions{dir_.string(), {{"TZ", tz_}}, ""});
    port_ = waitForPort(*proc_);
    if (port_ != 0) fixedPort_ = port_;
    return port_ != 0;
}

void EmuServer::Stop() {
    if (proc_) proc_->Kill();
}

KivLocalServer::KivLocalServer(std::filesystem::path dir, std::string bucket)
    : dir_(std::move(dir)), bucket_(std::move(bucket)) {}

KivLocalServer::~KivLocalServer() { Stop(); }

bool KivLocalServer::Start() {
    std::filesystem::create_directories(dir_);
    std::vector<std::string> argv{KIV_LOCAL_BIN,
                                  "--listen",
                                  listenArg(fixedPort_),
                                  "--data-dir",
                                  dataDir().string(),
                                  "--ak",
                                  kAK,
                                  "--sk",
                                  kSK,
                                  "--region",
                                  kRegion,
                                  "--bucket",
                                  bucket_,
                                  "--faults",
                                  faultsFile().string(),
                                  "--request-log",
                                  requestLog().string()};
    if (!certName_.empty()) {
        const auto tls = KivLocalTlsArgs(certs_, certName_, handshakeLog());
        argv.insert(argv.end(), tls.begin(), tls.end());
    }
    proc_ = std::make_unique<Process>(argv, ProcessOptions{dir_.string(), {}, ""});
    port_ = waitForPort(*proc_);
    if (port_ != 0) fixedPort_ = port_;
    return port_ != 0;
}

void KivLocalServer::Stop() {
    if (proc_) proc_->Kill();
}

}  // namespace testsupport

namespace testsupport {

namespace {

std::shared_ptr<kiv::ClientV2> client(const std::string& endpoint, const std::filesystem::path& caFile) {
    kiv::TransportConfig transport = kiv::DefaultTransportConfig();
    transport.CAFile = caFile.string();
    auto c = kiv::NewClientV2(
        endpoint, {kiv::WithRegion(KivLocalServer::kRegion),
                   kiv::WithCredentials(kiv::NewStaticCredentials(KivLocalServer::kAK, KivLocalServer::kSK)),
                   kiv::WithMaxRetryCount(3), kiv::WithTransportConfig(transport)});
    return c ? *c : nullptr;
}

}  // namespace

std::string KivLocalServer::PutText(const std::string& key, const std::string& text) {
    auto c = client(endpoint(), certName_.empty() ? std::filesystem::path() : certs_.ca());
    if (!c) return "client construction failed";
    kiv::PutObjectV2Input in;
    in.Bucket = bucket_;
    in.Key = key;
    in.Content = std::make_shared<kiv::StringReader>(text);
    auto r = c->PutObjectV2(kiv::Context(), in);
    return r ? std::string() : r.error().Text();
}

std::optional<std::string> KivLocalServer::GetText(const std::string& key) {
    auto c = client(endpoint(), certName_.empty() ? std::filesystem::path() : certs_.ca());
    if (!c) return std::nullopt;
    kiv::GetObjectV2Input in;
    in.Bucket = bucket_;
    in.Key = key;
    auto r = c->GetObjectV2(kiv::Context(), in);
    if (!r) return std::nullopt;
    auto data = kiv::ReadAll(*r->Content);
    r->Content->Close();
    if (!data) return std::nullopt;
    return *data;
}

std::optional<std::map<std::string, std::string>> KivLocalServer::Metadata(const std::string& key) {
    auto c = client(endpoint(), certName_.empty() ? std::filesystem::path() : certs_.ca());
    if (!c) return std::nullopt;
    kiv::GetObjectV2Input in;
    in.Bucket = bucket_;
    in.Key = key;
    auto r = c->GetObjectV2(kiv::Context(), in);
    if (!r) return std::nullopt;
    r->Content->Close();
    std::map<std::string, std::string> meta;
    for (const auto& [k, v] : r->Meta.Meta) meta[k] = v;
    return meta;
}

std::vector<std::string> KivLocalServer::Keys() {
    std::vector<std::string> keys;
    const auto dir = dataDir() / bucket_ / "objects";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        const std::string suffix = "#meta.json";
        if (name.size() > suffix.size() && name.ends_with(suffix))
            keys.push_back(name.substr(0, name.size() - suffix.size()));
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace testsupport
