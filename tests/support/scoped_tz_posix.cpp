/*
 * Switches the zone through TZ, with tzset after each change so that the C library takes up the
 * new value.
 */
#include "scoped_tz.h"

#include <ctime>

#include "platform/env.h"

namespace testsupport {

ScopedTz::ScopedTz(const char* tz) {
    old_ = platform::GetEnv("TZ");
    platform::SetEnv("TZ", tz);
    tzset();
    active_ = true;
}

ScopedTz::~ScopedTz() {
    if (old_) {
        platform::SetEnv("TZ", *old_);
    } else {
        platform::UnsetEnv("TZ");
    }
    tzset();
}

}  // namespace testsupport
