// The HTTP transport: one built request -> one HTTP/1.1 exchange over libcurl, with a pool of
// reusable connections, the configured limits, an optional proxy and DNS cache, phase timing and
// the access and slow-upload logs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kiv/config.h"
#include "kiv/dns_cache.h"
#include "kiv/type.h"

namespace kiv {

struct Request {
    std::string Scheme;
    std::string Method;
    std::string Host;
    std::string Path;                      // unescaped, begins with "/"
    std::optional<int64_t> ContentLength;  // absent or negative: undetermined (sent chunked)
    ReaderPtr Content;
    std::map<std::string, std::vector<std::string>> Query;
    HeaderMap Header;
    bool enableSlowLog = false;

    std::string EscapedPath() const;
    std::string URL() const;
};

struct Response {
    int StatusCode = 0;
    int64_t ContentLength = -1;
    HeaderMap Header;
    ReaderPtr Body;
    std::string RequestUrl;

    RequestInfo GetRequestInfo() const;
    void Close();
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual std::expected<Response, Error> RoundTrip(const Context& ctx, Request& req) = 0;
};

class DefaultTransport final : public Transport {
public:
    // `lookup` replaces the system resolver of the DNS cache (tests); it is used only when the
    // cache is on.
    explicit DefaultTransport(const TransportConfig& cfg, LookupFunc lookup = SystemLookup);
    ~DefaultTransport() override;
    DefaultTransport(const DefaultTransport&) = delete;
    DefaultTransport& operator=(const DefaultTransport&) = delete;

    std::expected<Response, Error> RoundTrip(const Context& ctx, Request& req) override;
    void SetLogger(std::shared_ptr<Logger> logger) { logger_ = std::move(logger); }
    kiv::resolver* Resolver() const { return resolver_.get(); }
    int64_t HighLatencyLogThreshold() const { return highLatencyLogThreshold_; }
    // Connections currently idle in the pool (for tests).
    size_t IdleConnections() const;

    struct Impl;

private:
    TransportConfig cfg_;
    std::shared_ptr<Logger> logger_;
    std::shared_ptr<kiv::resolver> resolver_;
    int64_t highLatencyLogThreshold_;
    std::shared_ptr<Impl> impl_;
};

std::shared_ptr<DefaultTransport> NewDefaultTransport(const TransportConfig& cfg);

}  // namespace kiv
