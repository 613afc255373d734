#include "scoped_tz.h"

#include <cstdlib>
#include <ctime>
#include <regex>

#include "platform/env.h"

namespace testsupport {

namespace {

// TZ as the process found it at its start (read before any test ran): the system's zone under
// Wine, which takes it from the Unix TZ.
const std::optional<std::string> startZone = platform::GetEnv("TZ");

// A name and a fixed offset, no daylight-saving part: the form the C runtime reads right.
bool fixedOffset(const std::string& tz) {
    static const std::regex re(R"(^[A-Za-z]{3,}[+-]?\d{1,2}(:\d\d)?$)");
    return std::regex_match(tz, re);
}

// The C runtime's zone comes from its own copy of the environment, which SetEnvironmentVariableW
// does not reach: both are changed (an empty value removes the variable from the copy).
void setTz(const std::optional<std::string>& tz) {
    if (tz) {
        platform::SetEnv("TZ", *tz);
    } else {
        platform::UnsetEnv("TZ");
    }
    _putenv_s("TZ", tz ? tz->c_str() : "");
    _tzset();
}

}  // namespace

ScopedTz::ScopedTz(const char* tz) {
    old_ = platform::GetEnv("TZ");
    if (fixedOffset(tz)) {
        setTz(std::string(tz));
        active_ = true;
    } else if (startZone && *startZone == tz) {
        setTz(std::nullopt);
        active_ = true;
    }
}

ScopedTz::~ScopedTz() {
    if (active_) setTz(old_);
}

}  // namespace testsupport
