#pragma once

#include <expected>
#include <string>

#include "model/start_param.h"
#include "utils/clock.h"
#include "utils/error.h"

namespace orv {

// The agent's door to the object storage: uploads files, reads small text objects and appends
// to the answer object, each operation with its own retry loop. Every attempt builds a fresh
// storage client from the start parameters.
class KivUploader {
public:
    explicit KivUploader(const StartParam& param, Clock& clock = RealClock::Instance())
        : kivParam(param), clock_(clock) {}

    Error UploadWithRetry(const std::string& filePath);
    std::expected<std::string, Error> ReadFileContentWithRetry(const std::string& objectKey);
    Error AppendAgentResWithRetry(const std::string& text);

    static bool IsFileNotExist(const Error& err);

private:
    const StartParam& kivParam;
    Clock& clock_;
};

}  // namespace orv
