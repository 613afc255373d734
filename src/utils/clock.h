#pragma once

#include "platform/clock.h"

namespace orv {

// Every wait of the agent goes through a Clock (see platform/clock.h), so that loops and retries
// can be tested with a fake clock instead of real sleeping.
using platform::Clock;
using platform::RealClock;

}  // namespace orv
