#pragma once
// The session and engagement clock of one companion app, and whether usage analytics is on by
// default in a region. Pure: every point in time is passed in (seconds since the kit's
// reference date, as WallClock gives them); nothing reads a clock, stores or logs. A session is
// a plain value changed by one holder at a time.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kit {

class AnalyticsSession {
public:
    // The longest time away (seconds) after which the same session goes on.
    static constexpr double kTimeout = 1800;
    // The most engaged time (seconds) one measurement reports.
    static constexpr double kMaxEngagement = 1800;

    // The app came to the foreground at `now`: true exactly when a new session began (the
    // first activation, more than kTimeout away, or the clock went back).
    bool becameActive(double now);
    // The app left the foreground at `now`; a second leave keeps the first time. The engaged
    // stretch not yet taken is dropped.
    void leftForeground(double now);
    // The engaged time since the last measurement, in milliseconds (0 while away or when the
    // clock went back, at most kMaxEngagement); the next measurement starts at `now`.
    std::int64_t takeEngagementMsec(double now);

    // The session's start as whole seconds since 1970 (cut toward zero); none before the first
    // activation.
    std::optional<std::int64_t> sessionID() const;
    std::optional<double> startedAt() const { return startedAt_; }
    std::optional<double> leftForegroundAt() const { return leftForegroundAt_; }

    friend bool operator==(const AnalyticsSession&, const AnalyticsSession&) = default;

private:
    std::optional<double> startedAt_;
    std::optional<double> leftForegroundAt_;
    std::optional<double> engagedSince_;  // none while away
};

struct AnalyticsConsent {
    // The regions (ISO 3166-1 alpha-2, upper case) where analytics is off until the user turns
    // it on: the European Union with the French overseas regions, Saint Martin and the Åland
    // Islands, the rest of the European Economic Area, the United Kingdom with its Crown
    // dependencies and Gibraltar, and Switzerland.
    static const std::set<std::string, std::less<>>& optInRegions();
    // False in an opt-in region (compared after full Unicode upper-casing), true elsewhere and
    // when the region is unknown.
    static bool defaultEnabled(std::optional<std::string_view> region);
};

}  // namespace kit
