// Client configuration: transport settings with their defaults, proxy, endpoint and region.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "kiv/consts.h"
#include "kiv/type.h"

namespace kiv {

struct Proxy {
    std::string proxyHost;  // scheme "://" host
    std::string proxyUserName;
    std::string proxyPassword;
    int proxyPort = 0;
};

// The proxy URL, or nullopt when there is no proxy or its text does not parse as a URL (then
// requests go direct).
std::optional<std::string> ProxyURL(const Proxy& p);

struct TransportConfig {
    int MaxIdleConns = 1024;
    int MaxIdleConnsPerHost = 1024;
    int MaxConnsPerHost = 1024;
    Duration DialTimeout = std::chrono::seconds(10);
    Duration KeepAlive = std::chrono::seconds(30);
    Duration IdleConnTimeout = std::chrono::seconds(60);
    Duration TLSHandshakeTimeout = std::chrono::seconds(10);
    Duration ResponseHeaderTimeout = std::chrono::seconds(60);
    Duration ExpectContinueTimeout = std::chrono::seconds(3);
    Duration ReadTimeout = std::chrono::seconds(30);
    Duration WriteTimeout = std::chrono::seconds(30);
    bool InsecureSkipVerify = false;
    // A PEM file of CA certificates that replaces the system's trust store for the endpoint's
    // certificate; empty: the system's store.
    std::string CAFile;
    Duration DNSCacheTime = Duration::zero();
    std::optional<kiv::Proxy> Proxy;
    std::optional<int64_t> HighLatencyLogThreshold = DefaultHighLatencyLogThreshold;
};

TransportConfig DefaultTransportConfig();

struct Config {
    std::string Endpoint;
    std::string Region;
    kiv::TransportConfig TransportConfig = DefaultTransportConfig();
};

}  // namespace kiv
