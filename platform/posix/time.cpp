/*
 * Converts between time_t and calendar fields with the C library's reentrant calls.
 */
#include "platform/time.h"

namespace platform {

std::tm UtcTm(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

LocalTime LocalTm(std::time_t t) {
    LocalTime out{};
    localtime_r(&t, &out.tm);
    out.utcOffsetSeconds = out.tm.tm_gmtoff;
    return out;
}

std::time_t TimeFromUtcTm(const std::tm& tm) {
    // timegm normalizes the fields it is given, hence the copy.
    std::tm copy = tm;
    return timegm(&copy);
}

}  // namespace platform
