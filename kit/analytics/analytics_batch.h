#pragma once
// One upload of usage-analytics events: the client's identity and up to 20 events the collector
// accepts, and its JSON form. Nothing in this application builds or sends one; the model is for
// a companion app. Plain values; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/analytics/analytics_event.h"
#include "kit/uuid.h"

namespace kit {

class AnalyticsBatch {
public:
    // The most events in one batch.
    static constexpr std::size_t kMaxEvents = 20;
    // The size bound of one encoded batch, in bytes (20 events of the event model stay far
    // below it, so batches are not measured).
    static constexpr std::size_t kMaxBytes = 16384;

    // 1 to 32 bytes, each an ASCII letter or digit, "+", "-" or ".".
    static bool isAppVersion(std::string_view text);
    // Exactly two upper-case ASCII letters.
    static bool isCountry(std::string_view text);

    // The events the collector accepts, in their order, cut into batches of at most kMaxEvents.
    // Empty when the app version is malformed, the platform is not "ios", "web" or "mac", or no
    // event is accepted. A country that is not two upper-case letters is left out.
    static std::vector<AnalyticsBatch> batches(const std::vector<AnalyticsEvent>& events,
                                               const Uuid& clientID, std::string_view platform,
                                               std::string_view appVersion,
                                               std::optional<std::string_view> country);

    // The client's UUID in its lower-case text form.
    const std::string& clientID() const { return clientID_; }
    const std::string& platform() const { return platform_; }
    const std::string& appVersion() const { return appVersion_; }
    const std::optional<std::string>& country() const { return country_; }
    const std::vector<AnalyticsEvent>& events() const { return events_; }

    // {"client_id", "platform", "app_version", "country" (only when there is one), "events"}.
    nlohmann::ordered_json toJson() const;

    friend bool operator==(const AnalyticsBatch&, const AnalyticsBatch&) = default;

private:
    AnalyticsBatch(std::string clientID, std::string platform, std::string appVersion,
                   std::optional<std::string> country, std::vector<AnalyticsEvent> events);

    std::string clientID_;
    std::string platform_;
    std::string appVersion_;
    std::optional<std::string> country_;
    std::vector<AnalyticsEvent> events_;
};

}  // namespace kit
