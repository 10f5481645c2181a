/*
 * Shifts the system clock's Unix time to the 2001 reference date, keeping fractions of a second.
 */
#include "kit/wall_clock.h"

#include <chrono>

namespace kit {

double SystemWallClock::secondsSinceReferenceDate() const {
    const auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(sinceEpoch).count() - referenceDateUnixSeconds;
}

}  // namespace kit
