// Fault rules read from the --faults file before every request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kivlocal {

// What a matching rule does to one request.
struct FaultAction {
    int64_t delayMs = 0;
    std::optional<int> status;
    std::optional<int64_t> retryAfter;
    std::string code;     // error code of the body (default chosen by status)
    std::string message;  // error message of the body
    std::optional<uint64_t> closeAfterBytes;
    bool wrongCrc = false;
    std::optional<std::string> crcText;  // exact X-Kiv-Hash-Crc64ecma text

    std::vector<std::string> dropHeaders;  // answer headers left out (any capitalisation)
    // --- Late answers, slow reading and fixed answer bodies. ---
    int64_t delayAfterBodyMs = 0;     // wait after the whole body was read, before answering
    int64_t readBytesPerSecond = 0;   // read the body at this rate (0: full speed)
    std::optional<std::string> body;  // answer with this exact body instead of the operation
                                      // --- end ---
};

struct FaultQuery {
    std::string method;  // upper case
    std::string op;      // put, get, head, delete, create, part, complete, abort
    std::string key;
    int partNumber = 0;  // 0 when not a part upload
};

class FaultRules {
public:
    explicit FaultRules(std::optional<std::filesystem::path> file) : file_(std::move(file)) {}
    // Re-reads the file and returns the action of the first matching rule that has uses
    // left, counting the use. An unreadable or invalid file gives an error text.
    std::optional<FaultAction> Match(const FaultQuery& q, std::string& err);

private:
    std::optional<std::filesystem::path> file_;
    std::mutex mu_;
    std::map<std::string, int64_t> used_;  // by rule position and text
};

}  // namespace kivlocal
