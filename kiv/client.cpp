/*
 * Builds a storage client from an endpoint and a list of options. The options are closures that
 * edit a Client value and run in list order. NewClientV2 sets the defaults and the endpoint first,
 * runs the options over them, and only then derives scheme, host, URL mode, region, transport and
 * signer, which depend on the final settings. The finished value is moved into a shared ClientV2;
 * a refused endpoint or a missing region comes back as an Error instead.
 */
#include "kiv/client.h"

#include <fmt/format.h>

#include "kiv/consts.h"
#include "kiv/util.h"
#include "platform/net.h"
#include "platform/process.h"

namespace kiv {

namespace {

const char* ArchName() {
#if defined(__x86_64__) || defined(_M_X64)
    return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
    return "386";
#else
    return "unknown";
#endif
}

// The host part of "host:port" or "[v6]:port"; nullopt when the text has no such form.
std::optional<std::string> HostPart(const std::string& hostport) {
    if (!hostport.empty() && hostport[0] == '[') {
        auto close = hostport.find("]:");
        if (close == std::string::npos) return std::nullopt;
        // For "[::1]:443" the "]:" is found at 4, so three characters from index 1 give "::1",
        // without the brackets.
        return hostport.substr(1, close - 1);
    }
    auto colon = hostport.rfind(':');
    // More than one colon without brackets is taken for a bare IPv6 address, which has no port to
    // cut off.
    if (colon == std::string::npos || hostport.find(':') != colon) return std::nullopt;
    return hostport.substr(0, colon);
}

}  // namespace

std::string UserAgent() {
#if defined(__VERSION__)
    const std::string runtime = fmt::format("gcc{}", __VERSION__);
#else
    const std::string runtime = "c++";
#endif
    return fmt::format("kiv-client-sdk/{} ({}/{};{})", kVersion, platform::OsName(), ArchName(), runtime);
}

std::map<std::string, std::string> SupportedRegion() { return RegionTable(); }

// Entry i is base times 2^i: n = 3 with a base of 100 ms gives 100, 200 and 400 ms. An n of zero
// or less gives an empty list.
std::vector<Duration> exponentialBackoff(int n, Duration base) {
    std::vector<Duration> out;
    for (int i = 0; i < n; ++i) out.push_back(base * (int64_t{1} << std::min(i, 62)));
    return out;
}

ClientOption WithRegion(std::string region) {
    return [region](Client& c) {
        c.config.Region = region;
        auto it = RegionTable().find(region);
        // An endpoint that is already set wins over the region's host. NewClientV2 stores its
        // argument before running the options, so this fills in the host only when that argument
        // was empty.
        if (it != RegionTable().end() && c.config.Endpoint.empty()) c.config.Endpoint = it->second;
    };
}

ClientOption WithCredentials(std::shared_ptr<Credentials> credentials) {
    return [credentials](Client& c) { c.credentials = credentials; };
}

ClientOption WithMaxRetryCount(int n) {
    return [n](Client& c) {
        if (c.retry && n >= 0) c.retry->SetBackoff(exponentialBackoff(n, DefaultRetryBackoffBase));
    };
}

ClientOption WithTransportConfig(TransportConfig cfg) {
    return [cfg](Client& c) { c.config.TransportConfig = cfg; };
}
ClientOption WithLogger(std::shared_ptr<Logger> logger) {
    return [logger](Client& c) { c.logger = logger; };
}
ClientOption WithEnableCRC(bool enable) {
    return [enable](Client& c) { c.enableCRC = enable; };
}
ClientOption WithCustomDomain(bool custom) {
    return [custom](Client& c) { c.isCustomDomain = custom; };
}
ClientOption WithDisableEncodingMeta(bool disable) {
    return [disable](Client& c) { c.disableEncodingMeta = disable; };
}
ClientOption WithExcept100ContinueThreshold(int64_t threshold) {
    return [threshold](Client& c) { c.except100ContinueThreshold = threshold; };
}
ClientOption WithAttemptObserver(std::shared_ptr<AttemptObserver> observer) {
    return [observer = std::move(observer)](Client& c) { c.attemptObserver = observer; };
}
ClientOption WithTransport(std::shared_ptr<Transport> transport) {
    return [transport](Client& c) { c.transport = transport; };
}
ClientOption WithClock(std::shared_ptr<Clock> clock) {
    return [clock](Client& c) { c.clock = clock; };
}

std::expected<std::shared_ptr<ClientV2>, Error> NewClientV2(const std::string& endpoint,
                                                            const std::vector<ClientOption>& options) {
    for (const auto& s3 : S3CompatibleHosts()) {
        // Compares the end of the endpoint, so a scheme in front of the host does not hide a
        // match.
        if (endpoint.size() >= s3.size() && endpoint.compare(endpoint.size() - s3.size(), s3.size(), s3) == 0) {
            return std::unexpected(InvalidS3Endpoint());
        }
    }

    Client c;
    c.config.TransportConfig = DefaultTransportConfig();
    c.config.TransportConfig.HighLatencyLogThreshold = DefaultHighLatencyLogThreshold;
    c.retry = std::make_shared<retryer>();
    c.retry->SetBackoff(exponentialBackoff(DefaultRetryTime, DefaultRetryBackoffBase));
    c.userAgent = UserAgent();
    c.recognizer = std::make_shared<ExtensionBasedContentTypeRecognizer>();
    c.enableCRC = true;
    c.except100ContinueThreshold = DefaultExcept100ContinueThreshold;

    c.config.Endpoint = endpoint;
    // Must come after the defaults, which would otherwise overwrite the caller's choices, and
    // before everything below that reads the config, logger, clock or credentials.
    for (const auto& opt : options) opt(c);

    const std::string& ep = c.config.Endpoint;
    if (ep.rfind("https://", 0) == 0) {
        c.scheme = "https";
        c.host = ep.substr(8);
    } else if (ep.rfind("http://", 0) == 0) {
        c.scheme = "http";
        c.host = ep.substr(7);
    } else {
        c.scheme = "https";
        c.host = ep;
    }

    bool ip = platform::IsIpLiteral(c.host);
    if (!ip) {
        if (auto hp = HostPart(c.host)) ip = platform::IsIpLiteral(*hp);
    }
    c.urlMode = ip ? urlModePath : urlModeDefault;

    // With no region given, it is looked up backwards from the host. The match is exact, so a host
    // carrying a port finds none and the region stays empty.
    if (c.config.Region.empty()) {
        for (const auto& [region, host] : RegionTable()) {
            if (host == c.host) {
                c.config.Region = region;
                break;
            }
        }
    }

    // A transport supplied by an option is used as it is: neither the transport config nor the
    // logger is applied to it here.
    if (!c.transport) {
        auto t = NewDefaultTransport(c.config.TransportConfig);
        t->SetLogger(c.logger);
        c.transport = t;
    }

    // Without credentials no signer is made and the region may stay empty.
    if (c.credentials) {
        if (c.config.Region.empty()) return std::unexpected(NewClientError("kiv: missing Region option"));
        auto signer = std::make_shared<SignV4>(c.credentials, c.config.Region);
        auto clock = c.clock;
        // The lambda holds its own shared pointer to the clock, because c is moved away below
        // while the signer lives on.
        signer->SetNow([clock] { return clock->Now(); });
        signer->SetLogger(c.logger);
        c.signer = signer;
    }
    return std::make_shared<ClientV2>(std::move(c));
}

}  // namespace kiv
