#include "kit/analytics/analytics_session.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "kit/wall_clock.h"
#include "platform/unicode.h"

namespace kit {

namespace {

// `seconds` cut toward zero, held within the 64-bit range (none for a value that is no number).
std::int64_t wholeSecondsTowardZero(double seconds) {
    if (std::isnan(seconds)) return 0;
    constexpr double kLimit = 9.2e18;  // inside the 64-bit range, so the cast is defined
    return static_cast<std::int64_t>(std::trunc(std::clamp(seconds, -kLimit, kLimit)));
}

}  // namespace

bool AnalyticsSession::becameActive(double now) {
    if (!startedAt_) {
        startedAt_ = now;
        leftForegroundAt_.reset();
        engagedSince_ = now;
        return true;
    }
    if (!leftForegroundAt_) {
        if (!engagedSince_) engagedSince_ = now;
        return false;
    }
    const double away = now - *leftForegroundAt_;
    leftForegroundAt_.reset();
    engagedSince_ = now;
    if (away > kTimeout || away < 0 || now < *startedAt_) {
        startedAt_ = now;
        return true;
    }
    return false;
}

void AnalyticsSession::leftForeground(double now) {
    if (!leftForegroundAt_) leftForegroundAt_ = now;
    engagedSince_.reset();
}

std::int64_t AnalyticsSession::takeEngagementMsec(double now) {
    if (!engagedSince_) return 0;
    const double elapsed = now - *engagedSince_;
    engagedSince_ = now;
    if (!(elapsed >= 0)) return 0;  // the clock went back (or is no number)
    return std::llround(std::min(elapsed, kMaxEngagement) * 1000);
}

std::optional<std::int64_t> AnalyticsSession::sessionID() const {
    if (!startedAt_) return std::nullopt;
    return wholeSecondsTowardZero(*startedAt_ + referenceDateUnixSeconds);
}

const std::set<std::string, std::less<>>& AnalyticsConsent::optInRegions() {
    static const std::set<std::string, std::less<>> regions{
        // The European Union.
        "AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI", "FR", "DE", "GR", "HU", "IE", "IT", "LV", "LT",
        "LU", "MT", "NL", "PL", "PT", "RO", "SK", "SI", "ES", "SE",
        // French overseas regions, Saint Martin and the Åland Islands.
        "GF", "GP", "MQ", "RE", "YT", "MF", "AX",
        // The rest of the European Economic Area.
        "IS", "LI", "NO",
        // The United Kingdom, its Crown dependencies and Gibraltar.
        "GB", "GG", "JE", "IM", "GI",
        // Switzerland.
        "CH"};
    return regions;
}

bool AnalyticsConsent::defaultEnabled(std::optional<std::string_view> region) {
    if (!region) return true;
    return !optInRegions().contains(platform::toUpperCase(*region));
}

}  // namespace kit
