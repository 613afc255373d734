// Built-in constants of the storage client: version, regions, endpoints and defaults.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kiv {

inline constexpr const char* kVersion = "v1.0.0";

inline constexpr int64_t DefaultHighLatencyLogThreshold = 100;  // KiB per second
inline constexpr int DefaultRetryTime = 3;
inline constexpr std::chrono::milliseconds DefaultRetryBackoffBase{100};
inline constexpr int64_t DefaultExcept100ContinueThreshold = 65536;
inline constexpr int64_t DefaultProgressCallbackSize = 524288;
inline constexpr size_t DefaultCacheCap = 100;
inline constexpr std::chrono::seconds RefreshInterval{30};
inline constexpr std::chrono::seconds MaxRetryAfter{60};
inline constexpr size_t MaxErrorBodyBytes = 65536;
// The most of a result body (create, complete, callback results) held in memory.
inline constexpr size_t MaxResultBodyBytes = 8 << 20;

// Multipart limits (used by the checks and by the resumable upload).
inline constexpr int64_t DefaultPartSize = 20971520;
inline constexpr int64_t MinPartSize = 5242880;
inline constexpr int64_t MaxPartSize = 5368709120;

// The region table: region identifier -> public endpoint host.
const std::map<std::string, std::string>& RegionTable();
// Host names of the service's S3-compatible endpoints (one public and one internal per region).
const std::vector<std::string>& S3CompatibleHosts();

// Accepted values of the enumerated input fields.
bool IsValidACL(const std::string& acl);
bool IsValidStorageClass(const std::string& sc);
bool IsValidSSECAlgorithm(const std::string& alg);

}  // namespace kiv
