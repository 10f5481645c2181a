/*
 * Sorts analytics events into uploads ready to be written as JSON. The static batches function is
 * the only place here that builds one: it checks the shared fields, keeps the acceptable events
 * and hands slices of them to a private constructor that checks nothing itself. Each resulting
 * batch repeats the same client, platform, version and country, so it can be encoded by toJson
 * without the others.
 */
#include "kit/analytics/analytics_batch.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>

namespace kit {

namespace {

constexpr std::size_t kMaxAppVersionBytes = 32;
constexpr std::array<std::string_view, 3> kPlatforms = {"ios", "web", "mac"};

bool isAppVersionByte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == '-' || c == '.';
}

// Touches only the bytes A to Z, so the result doesn't depend on the process locale.
std::string lowerCaseAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

AnalyticsBatch::AnalyticsBatch(std::string clientID, std::string platform, std::string appVersion,
                               std::optional<std::string> country, std::vector<AnalyticsEvent> events)
    : clientID_(std::move(clientID)),
      platform_(std::move(platform)),
      appVersion_(std::move(appVersion)),
      country_(std::move(country)),
      events_(std::move(events)) {}

bool AnalyticsBatch::isAppVersion(std::string_view text) {
    return !text.empty() && text.size() <= kMaxAppVersionBytes &&
           std::all_of(text.begin(), text.end(), isAppVersionByte);
}

bool AnalyticsBatch::isCountry(std::string_view text) {
    return text.size() == 2 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

std::vector<AnalyticsBatch> AnalyticsBatch::batches(const std::vector<AnalyticsEvent>& events,
                                                    const Uuid& clientID, std::string_view platform,
                                                    std::string_view appVersion,
                                                    std::optional<std::string_view> country) {
    std::vector<AnalyticsBatch> batches;
    if (!isAppVersion(appVersion)) return batches;
    if (std::find(kPlatforms.begin(), kPlatforms.end(), platform) == kPlatforms.end()) return batches;

    // Filtering comes before cutting, so refused events leave no gaps: 45 events with 5 refused
    // give two full batches of 20.
    std::vector<AnalyticsEvent> accepted;
    std::copy_if(events.begin(), events.end(), std::back_inserter(accepted),
                 [](const AnalyticsEvent& event) { return event.isAcceptedByCollector(); });
    const std::string client = lowerCaseAscii(clientID.toString());
    // A malformed country costs only the country, not the batch; "de" is left out rather than
    // upper-cased.
    const std::optional<std::string> kept =
        country && isCountry(*country) ? std::optional<std::string>(*country) : std::nullopt;

    // With 45 accepted events the slices are 0 to 20, 20 to 40 and 40 to 45. With none the loop
    // never runs, so no empty batch is made.
    for (std::size_t start = 0; start < accepted.size(); start += kMaxEvents) {
        const std::size_t end = std::min(start + kMaxEvents, accepted.size());
        batches.push_back(AnalyticsBatch(client, std::string(platform), std::string(appVersion), kept,
                                         {accepted.begin() + static_cast<std::ptrdiff_t>(start),
                                          accepted.begin() + static_cast<std::ptrdiff_t>(end)}));
    }
    return batches;
}

// The ordered JSON type keeps insertion order, so the order of these assignments is the order of
// the keys in the output.
nlohmann::ordered_json AnalyticsBatch::toJson() const {
    nlohmann::ordered_json batch = nlohmann::ordered_json::object();
    batch["client_id"] = clientID_;
    batch["platform"] = platform_;
    batch["app_version"] = appVersion_;
    if (country_) batch["country"] = *country_;
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    for (const AnalyticsEvent& event : events_) events.push_back(event.toJson());
    batch["events"] = std::move(events);
    return batch;
}

}  // namespace kit
