/*
 * Builds analytics events and checks them against fixed tables of parameter names and kinds. The
 * named constructors fill in parameters directly, while validated starts from untyped input and
 * looks up each key in the tables. Since params() hands out a mutable reference, an event can stop
 * matching the tables after it was built; isAcceptedByCollector therefore runs the current
 * contents through validated again. Enumeration cases become text through rawValue, both in
 * parameters and in the JSON.
 */
#include "kit/analytics/analytics_event.h"

#include <algorithm>

namespace kit {

namespace {

using Kind = AnalyticsEvent::Value::Kind;

bool isTokenByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The most bytes a token may have.
constexpr std::size_t kMaxTokenBytes = 40;

}  // namespace

bool AnalyticsEvent::Value::isValid() const {
    if (const auto* text = std::get_if<std::string>(&payload_)) return isToken(*text);
    const std::int64_t number = std::get<std::int64_t>(payload_);
    return number >= kIntMin && number <= kIntMax;
}

nlohmann::ordered_json AnalyticsEvent::Value::toJson() const {
    if (const auto* text = std::get_if<std::string>(&payload_)) return *text;
    return std::get<std::int64_t>(payload_);
}

bool AnalyticsEvent::isToken(std::string_view text) {
    return !text.empty() && text.size() <= kMaxTokenBytes &&
           std::all_of(text.begin(), text.end(), isTokenByte);
}

const AnalyticsEvent::Kinds& AnalyticsEvent::commonParams() {
    static const Kinds common{{"session_id", Kind::Int}, {"engagement_time_msec", Kind::Int}};
    return common;
}

// The tables are function-local statics, built once and returned by reference, so callers may hold
// references and iterators into them.
const AnalyticsEvent::Kinds& AnalyticsEvent::allowedParams(Name name) {
    static const Kinds none;
    static const Kinds screen{{"screen_name", Kind::String}};
    static const Kinds transport{{"transport", Kind::String}};
    static const Kinds reason{{"reason", Kind::String}};
    static const Kinds sessionEnd{{"transport", Kind::String}, {"duration_sec", Kind::Int}};
    static const Kinds outcome{{"outcome", Kind::String}};
    switch (name) {
        case Name::AppOpen:
        case Name::PairStart:
            return none;
        case Name::ScreenView:
            return screen;
        case Name::PairSuccess:
        case Name::SessionStart:
            return transport;
        case Name::PairFailed:
            return reason;
        case Name::SessionEnd:
            return sessionEnd;
        case Name::TaskRun:
            return outcome;
    }
    // Reached only by a value outside the listed cases; such a name has no parameters of its own.
    return none;
}

// Checks only the parameters that are present: a screen_view without screen_name still passes.
std::optional<AnalyticsEvent> AnalyticsEvent::validated(std::string_view nameText, const Params& params) {
    const std::optional<Name> name = fromRawValue<Name>(nameText);
    if (!name) return std::nullopt;
    const Kinds& own = allowedParams(*name);
    const Kinds& common = commonParams();
    Params kept;
    for (const auto& [key, value] : params) {
        // The name's own table is searched first, then the common one, and `expected` ends up
        // pointing at whichever rule matched.
        auto expected = own.find(key);
        if (expected == own.end()) {
            expected = common.find(key);
            if (expected == common.end()) continue;  // no rule knows the key: dropped
        }
        // One bad value under a known key refuses the whole event, whereas an unknown key is
        // merely skipped. For screen_view, an integer screen_name gives none, but a stray
        // "transport" just disappears.
        if (value.kind() != expected->second || !value.isValid()) return std::nullopt;
        kept.emplace(key, value);
    }
    return AnalyticsEvent(*name, std::move(kept));
}

AnalyticsEvent AnalyticsEvent::appOpen() {
    return AnalyticsEvent(Name::AppOpen, {});
}

AnalyticsEvent AnalyticsEvent::screenView(Screen screen) {
    return AnalyticsEvent(Name::ScreenView, {{"screen_name", std::string(rawValue(screen))}});
}

AnalyticsEvent AnalyticsEvent::pairStart() {
    return AnalyticsEvent(Name::PairStart, {});
}

AnalyticsEvent AnalyticsEvent::pairSuccess(Transport transport) {
    return AnalyticsEvent(Name::PairSuccess, {{"transport", std::string(rawValue(transport))}});
}

AnalyticsEvent AnalyticsEvent::pairFailed(PairFailure reason) {
    return AnalyticsEvent(Name::PairFailed, {{"reason", std::string(rawValue(reason))}});
}

AnalyticsEvent AnalyticsEvent::sessionStart(Transport transport) {
    return AnalyticsEvent(Name::SessionStart, {{"transport", std::string(rawValue(transport))}});
}

// The duration is clamped, not refused: -5 becomes 0 and 3000000000 becomes 2147483647.
AnalyticsEvent AnalyticsEvent::sessionEnd(Transport transport, std::int64_t durationSec) {
    return AnalyticsEvent(Name::SessionEnd, {{"transport", std::string(rawValue(transport))},
                                             {"duration_sec", clampToIntRange(durationSec)}});
}

AnalyticsEvent AnalyticsEvent::taskRun(Outcome outcome) {
    return AnalyticsEvent(Name::TaskRun, {{"outcome", std::string(rawValue(outcome))}});
}

// The comparison is what catches unknown keys, because validated drops them without failing. An
// app_open carrying "reason" comes back with no parameters, differs from this event and is
// refused.
bool AnalyticsEvent::isAcceptedByCollector() const {
    const std::optional<AnalyticsEvent> checked = validated(rawValue(name_), params_);
    return checked && *checked == *this;
}

// Both keys are common to every name and both values are clamped, so stamping an accepted event
// leaves it accepted. insert_or_assign matters here: a plain insert would keep an earlier stamp.
AnalyticsEvent AnalyticsEvent::stamped(std::int64_t sessionID, std::int64_t engagementMsec) const {
    Params params = params_;
    params.insert_or_assign("session_id", Value(clampToIntRange(sessionID)));
    params.insert_or_assign("engagement_time_msec", Value(clampToIntRange(engagementMsec)));
    return AnalyticsEvent(name_, std::move(params));
}

// The parameters come from a sorted map, so they are written in key order whatever order they were
// added in: "engagement_time_msec" comes before "session_id".
nlohmann::ordered_json AnalyticsEvent::toJson() const {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    for (const auto& [key, value] : params_) params[key] = value.toJson();
    nlohmann::ordered_json event = nlohmann::ordered_json::object();
    event["name"] = std::string(rawValue(name_));
    event["params"] = std::move(params);
    return event;
}

}  // namespace kit
