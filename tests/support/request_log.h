#pragma once
// kiv-local's request log (--request-log), read back as the requests that named an object of one
// bucket, in the order they were answered.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

struct LoggedRequest {
    std::string method;  // "GET", "PUT", ...
    std::string op;      // "get", "put", "create", "part", "complete", ...
    std::string key;     // as sent: these tests use keys that need no percent-encoding
    int status = 0;
    std::chrono::system_clock::time_point time;  // when kiv-local logged it, to the millisecond
};

// "2025-01-02T03:04:05.123Z" as a UTC time; the epoch when the text is not such a time.
inline std::chrono::system_clock::time_point ParseRequestLogTime(const std::string& t) {
    using namespace std::chrono;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    if (t.size() != 24 || std::sscanf(t.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &y, &mo, &d, &h, &mi, &s, &ms) != 7)
        return {};
    return sys_days(year(y) / mo / d) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

inline std::vector<LoggedRequest> ReadRequestLog(const std::filesystem::path& file, const std::string& bucket) {
    std::vector<LoggedRequest> out;
    std::ifstream in(file);
    const std::string prefix = "/" + bucket + "/";
    for (std::string line; std::getline(in, line);) {
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;  // a line still being written
        const std::string path = j.value("path", "");
        if (!path.starts_with(prefix)) continue;
        out.push_back({j.value("method", ""), j.value("op", ""), path.substr(prefix.size()), j.value("status", 0),
                       ParseRequestLogTime(j.value("time", ""))});
    }
    return out;
}

}  // namespace testsupport
