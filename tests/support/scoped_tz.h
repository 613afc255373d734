#pragma once

#include <optional>
#include <string>

namespace testsupport {

// Sets the process time zone for one test and restores it afterwards.
//
// On Windows the C runtime reads TZ only in the fixed-offset form ("UTC0", "CST-8", "NST+3:30"; a
// zone with daylight-saving rules it would give the US rules), and the system's own zone is
// the one the process started with: under Wine the Unix TZ at its start. There a zone can be set
// when it has a fixed offset or is the zone the process started in (TZ is then removed, so that
// the system's rules apply); for any other zone active() is false and the test must leave that
// case out (a test binary can be run once per zone with TZ set from outside, as ctest does).
class ScopedTz {
public:
    explicit ScopedTz(const char* tz);
    ~ScopedTz();
    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

    // Whether local time now follows the zone asked for.
    bool active() const { return active_; }

private:
    std::optional<std::string> old_;
    bool active_ = false;
};

}  // namespace testsupport
