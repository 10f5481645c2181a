/*
 * Words an error in two ways, technical and for people, and turns a requested number of seconds
 * into nanoseconds without overflow. safe_secs cleans and caps the request and splits off the
 * whole seconds; fractionNanos rounds the rest in 128-bit integers, where the product stays exact.
 */
#include "agent-core/src/error.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace agent_core {

std::string AgentError::to_string() const {
    switch (kind_) {
        case LlmError: return "llm error: " + text_;
        case BackendError: return "backend error: " + text_;
        case ToolError: return "tool error: " + text_;
        case StoreError: return "store error: " + text_;
        case Cancelled: return "cancelled";
        case StepLimitReached: return "step limit reached";
        case Halted: return "halted: " + text_;
    }
    return text_;
}

std::string AgentError::plain_words() const {
    switch (kind_) {
        case LlmError: return "The model request failed: " + text_;
        case BackendError: return "Couldn't control this computer: " + text_;
        case ToolError: return "A tool failed: " + text_;
        case StoreError: return "Couldn't save the task history: " + text_;
        case Cancelled: return "Stopped.";
        case StepLimitReached: return "Reached the step limit.";
        case Halted: return text_;
    }
    return text_;
}

std::ostream& operator<<(std::ostream& out, const AgentError& error) { return out << error.to_string(); }

namespace types {

namespace {

// NaN and infinity both become zero, so an infinite cap means no wait rather than an unlimited
// one.
double positiveOrZero(double v) { return std::isfinite(v) && v > 0 ? v : 0.0; }

// The fraction (0 <= f < 1) in nanoseconds, rounded to the nearest with ties to even, computed
// exactly: f = mantissa / 2^shift, so f * 1e9 = mantissa * 1e9 / 2^shift.
std::uint64_t fractionNanos(double fraction) {
    if (fraction == 0) return 0;
    int exponent = 0;
    const double m = std::frexp(fraction, &exponent);  // fraction = m * 2^exponent, m in [0.5, 1)
    // A double has 53 significant bits, so nothing is lost: 0.5 gives 2^52 with shift 53, hence
    // 500,000,000 ns.
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(m, 53));
    const int shift = 53 - exponent;  // >= 53 since fraction < 1
    const unsigned __int128 product = static_cast<unsigned __int128>(mantissa) * 1'000'000'000u;
    // Leaving early also keeps the shifts below under the type's 128 bits.
    if (shift >= 120) return 0;  // below half a nanosecond: product < 2^83
    unsigned __int128 quotient = product >> shift;
    const unsigned __int128 remainder = product - (quotient << shift);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    // On a tie only an odd quotient goes up: 2^-10 s is 976,562.5 ns and stays at 976,562.
    if (remainder > half || (remainder == half && (quotient & 1) != 0)) ++quotient;
    return static_cast<std::uint64_t>(quotient);
}

}  // namespace

std::chrono::nanoseconds safe_secs(double seconds, double cap) {
    const double wait = std::min(positiveOrZero(seconds), positiveOrZero(cap));
    const double whole = std::floor(wait);
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Saturates from 9,223,372,036 whole seconds on, so below that the multiplication and the
    // added fraction still fit in 64 bits.
    if (whole >= static_cast<double>(kMax / 1'000'000'000)) return std::chrono::nanoseconds(kMax);
    const auto secs = static_cast<std::int64_t>(whole);
    const auto nanos = static_cast<std::int64_t>(fractionNanos(wait - whole));
    return std::chrono::nanoseconds(secs * 1'000'000'000 + nanos);
}

}  // namespace types

}  // namespace agent_core
