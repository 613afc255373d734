// The file log of the test process, and where the fake clocks start.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "temp_dir.h"
#include "utils/clock.h"
#include "utils/log_util.h"

namespace uploadtest {

// Lines the file log received after the mark was taken.
class LogMark {
public:
    LogMark() : start_(testsupport::ReadFile(Path()).size()) {}
    std::vector<std::string> Lines() const {
        const std::string all = testsupport::ReadFile(Path());
        std::vector<std::string> out;
        size_t pos = start_;
        while (pos < all.size()) {
            size_t nl = all.find('\n', pos);
            if (nl == std::string::npos) nl = all.size();
            out.push_back(all.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return out;
    }
    // The messages (level and text, without the time stamp) in order.
    std::vector<std::string> Messages() const {
        std::vector<std::string> out;
        for (const auto& l : Lines()) {
            const size_t tab = l.find('\t');
            out.push_back(tab == std::string::npos ? l : l.substr(tab + 1));
        }
        return out;
    }
    static std::string Path() {
        static testsupport::TempDir* dir = [] {
            auto* d = new testsupport::TempDir("upload-log");
            orv::RotationOptions opt;
            opt.path = d->path() / "orvBackupAgent.log";
            opt.maxSize = 1ull << 32;
            orv::InitFileLog(opt);
            return d;
        }();
        return (dir->path() / "orvBackupAgent.log").string();
    }

private:
    size_t start_;
};

using testsupport::FakeClock;
// Where the fake clocks of these tests start.
inline const orv::Clock::time_point kClockStart = std::chrono::system_clock::from_time_t(1700000000);

}  // namespace uploadtest
