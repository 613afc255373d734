#include "platform/time.h"

namespace platform {

std::tm UtcTm(std::time_t t) {
    std::tm tm{};
    gmtime_s(&tm, &t);
    return tm;
}

LocalTime LocalTm(std::time_t t) {
    LocalTime out{};
    localtime_s(&out.tm, &t);
    // The local fields read as UTC lie as far from the moment as the zone lies from UTC: this is
    // the offset in force at that moment, daylight saving time included.
    std::tm asUtc = out.tm;
    const std::time_t shifted = _mkgmtime(&asUtc);
    out.utcOffsetSeconds = shifted == static_cast<std::time_t>(-1) ? 0 : static_cast<long>(shifted - t);
    return out;
}

std::time_t TimeFromUtcTm(const std::tm& tm) {
    std::tm copy = tm;
    return _mkgmtime(&copy);
}

}  // namespace platform
