// Helpers for tests that talk to the real kiv-local binary (started by tests/support/servers.h):
// a request signer written from the signing rules, and small HTTP clients (libcurl and a raw socket).
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kltest {

using Params = std::vector<std::pair<std::string, std::string>>;

struct SignInput {
    std::string method;
    std::string host;  // value of the Host header
    std::string path;  // unencoded, starting with "/"
    Params query;
    Params headers;  // headers sent with the request (before signing)
    std::string ak, sk, region;
    std::time_t when = 0;
};

struct SignOutput {
    std::string canonicalRequest;
    std::string stringToSign;
    Params headers;  // Authorization, X-Kiv-Date, Date
};

SignOutput Sign(const SignInput& in);
std::string UriEncode(const std::string& s, bool encodeSlash);
std::string Sha256Hex(const std::string& s);

struct Response {
    long status = 0;
    std::multimap<std::string, std::string> headers;  // lower-case names
    std::string body;
    int curlCode = 0;
    std::string Header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? std::string() : it->second;
    }
};

struct Req {
    std::string method = "GET";
    std::string bucket;
    std::string key;
    Params query;
    Params headers;
    std::string body;
    bool hasBody = false;
    bool chunked = false;      // send the body with chunked transfer encoding
    bool virtualHost = false;  // Host: <bucket>.kiv-local.test:<port>, path "/<key>"
    bool sign = true;
    std::string region;  // overrides the client's region in the signature
    std::string sk;      // overrides the client's secret
    std::optional<std::time_t> when;
    bool tamperSignature = false;  // flips one hex digit of the signature
    Params lateHeaders;            // added after signing
};

struct Client {
    uint16_t port = 0;
    std::string ak = "AKTEST", sk = "SKTEST-secret", region = "test-region-1";
    Response Do(const Req& req) const;
    // Builds the full request text (headers and body) for sending over a raw socket.
    std::string BuildRaw(const Req& req, bool expectContinue) const;
};

// A blocking TCP connection to 127.0.0.1 for tests that need control over the exchange.
class RawConn {
public:
    explicit RawConn(uint16_t port);
    ~RawConn();
    void Send(const std::string& data);
    // Reads one response (status line, headers, Content-Length body). Empty status on EOF.
    Response ReadResponse();
    // True when the peer closed the connection (read returns 0) within the timeout.
    bool PeerClosed(int timeoutMs);

private:
    bool Fill();
    int fd_ = -1;
    std::string pending_;
};

uint64_t Crc64(const std::string& data);
std::string RandomBytes(size_t n, unsigned seed);
std::vector<std::string> ReadLines(const std::filesystem::path& p);

}  // namespace kltest
