#include "kit/deadline.h"

#include <cmath>
#include <cstdint>
#include <string>

namespace kit {

namespace {

std::string describeDeadline(double seconds) {
    return "timed out after " + std::to_string(static_cast<std::int64_t>(std::trunc(seconds))) + "s";
}

}  // namespace

DeadlineExceeded::DeadlineExceeded(double seconds)
    : std::runtime_error(describeDeadline(seconds)), seconds_(seconds) {}

namespace detail {

std::chrono::steady_clock::duration deadlineDuration(double seconds) {
    // Callers pass finite, non-negative limits; anything else is held to the nearest sane one.
    constexpr double longest = 100.0 * 365 * 24 * 3600;
    if (!(seconds > 0)) seconds = 0;
    if (seconds > longest) seconds = longest;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)));
}

}  // namespace detail
}  // namespace kit
