/*
 * Runs a kiv-local server in a temporary directory and gives tests their hold on it. Faults go in
 * through a file and the request log and open uploads are read straight from disk, while stored
 * objects are fetched through a real client. The request log is read afresh at each call, so a
 * test can note its length, act, and look at what was added. The free functions make input files
 * and checksums to compare with what was stored.
 */
#include "kiv_local_env.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <isa-l/crc64.h>

#include "kiv/credential.h"
#include "kiv/util.h"
#include "platform/files.h"
#include "test_certs.h"

namespace uploadtest {

namespace fs = std::filesystem;

KivLocalEnv::KivLocalEnv(std::vector<std::string> buckets) : KivLocalEnv(std::move(buckets), "") {}

// The server is given dir_.path(), so dir_ must stay declared before server_ in the class: members
// are built in that order and destroyed in reverse.
KivLocalEnv::KivLocalEnv(std::vector<std::string> buckets, const std::string& tlsCert)
    : server_(dir_.path(), testsupport::KivLocalServer::Options{.buckets = std::move(buckets),
                                                                .ak = kAK,
                                                                .sk = kSK,
                                                                .region = kRegion,
                                                                .noAuth = false,
                                                                .extraArgs = {}}) {
    // The certificates are made and handed over before Start. A failed start throws, so a test
    // never goes on with a dead server.
    if (!tlsCert.empty()) server_.ServeTls(testsupport::MakeTestCerts(dir_ / "certs"), tlsCert);
    if (!server_.Start()) throw std::runtime_error("kiv-local did not start: " + server_.err());
}

std::vector<nlohmann::json> KivLocalEnv::Handshakes(size_t atLeast) const {
    return testsupport::WaitForHandshakes(server_.handshakeLog(), atLeast);
}

void KivLocalEnv::SetFaults(const std::string& json) { testsupport::WriteFile(server_.faultsFile(), json); }

// Parses the whole log again, one JSON value per line. Empty lines are passed over; a line that is
// not JSON throws.
std::vector<nlohmann::json> KivLocalEnv::Requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(testsupport::ReadFile(server_.requestLog()));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
}

std::vector<nlohmann::json> KivLocalEnv::Requests(const std::string& op) const {
    std::vector<nlohmann::json> out;
    for (auto& r : Requests())
        if (r.value("op", "") == op) out.push_back(r);
    return out;
}

// Builds a new client at each call. Under TLS it must be given the test CA, since no system store
// knows the issuer.
std::shared_ptr<kiv::ClientV2> KivLocalEnv::Client() const {
    kiv::TransportConfig transport = kiv::DefaultTransportConfig();
    if (server_.tls()) transport.CAFile = CaFile().string();
    auto c = kiv::NewClientV2(Endpoint(),
                              {kiv::WithRegion(kRegion), kiv::WithCredentials(kiv::NewStaticCredentials(kAK, kSK)),
                               kiv::WithTransportConfig(transport)});
    if (!c) throw std::runtime_error(c.error().Text());
    return *c;
}

// A failed request or a failed read of the body gives nullopt just as an absent key does. The body
// is closed before its result is looked at, so both outcomes release it.
std::optional<std::string> KivLocalEnv::Object(const std::string& bucket, const std::string& key) const {
    kiv::GetObjectV2Input in;
    in.Bucket = bucket;
    in.Key = key;
    auto res = Client()->GetObjectV2(kiv::Context::Background(), in);
    if (!res) return std::nullopt;
    auto body = kiv::ReadAll(*res->Content);
    res->Content->Close();
    if (!body) return std::nullopt;
    return *body;
}

// Lists the names in the bucket's uploads directory. With the error code passed, a directory that
// cannot be opened yields an empty list instead of an exception; sorting makes the result
// comparable.
std::vector<std::string> KivLocalEnv::OpenUploads(const std::string& bucket) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(server_.dataDir() / bucket / "uploads", ec))
        out.push_back(platform::PathToUtf8(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
}

void WritePatternFile(const fs::path& path, int64_t size, unsigned seed) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    std::string block(1 << 20, '\0');
    // The seed alone decides the content. The generator's top byte is used because the low bits of
    // such a sequence repeat after short periods.
    uint64_t x = seed * 2654435761u + 1;
    for (auto& c : block) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        c = static_cast<char>(x >> 56);
    }
    int64_t left = size;
    int64_t round = 0;
    while (left > 0) {
        // Changing one byte per block makes a part sent from the wrong offset show up in the
        // checksum.
        block[0] = static_cast<char>(round++);  // no two blocks alike
        const auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
        f.write(block.data(), static_cast<std::streamsize>(n));
        left -= static_cast<int64_t>(n);
    }
}

void MakeSparseFile(const fs::path& path, int64_t size) {
    // Only the last byte is written: the file system leaves the rest unwritten where it can
    // (resize_file of the Windows C runtime stops at 2 GiB).
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (size > 0) {
        out.seekp(static_cast<std::streamoff>(size - 1));
        out.put('\0');
    }
    if (!out.flush()) throw std::runtime_error("cannot make sparse file");
}

uint64_t Crc64(const std::string& data) {
    return crc64_ecma_refl(0, reinterpret_cast<const unsigned char*>(data.data()), data.size());
}

// Feeds the running value back in, so the result equals Crc64 over the whole content without
// holding the file in memory. The last read comes up short and ends the loop, and gcount limits
// the sum to the bytes really read.
uint64_t FileCrc64(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::string buf(1 << 20, '\0');
    uint64_t crc = 0;
    while (f) {
        f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        crc =
            crc64_ecma_refl(crc, reinterpret_cast<const unsigned char*>(buf.data()), static_cast<uint64_t>(f.gcount()));
    }
    return crc;
}

// Compares both names in lower case and returns an empty string when none matches. The request
// must have a "headers" object, as a logged request does.
std::string LoggedHeader(const nlohmann::json& request, const std::string& name) {
    const std::string lower = kiv::ToLower(name);
    for (auto it = request["headers"].begin(); it != request["headers"].end(); ++it) {
        if (kiv::ToLower(it.key()) == lower) return it.value().get<std::string>();
    }
    return {};
}

}  // namespace uploadtest
