#pragma once
// One usage-analytics event as a companion app records it: a name from a closed list and a few
// parameters, each a short token or a non-negative 31-bit integer, checked the way the
// analytics collector accepts them. Plain values: no clock, no file, no network; any thread.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

namespace kit {

class AnalyticsEvent {
public:
    // The event names, in the order allCases<Name>() lists them.
    enum class Name {
        AppOpen,
        ScreenView,
        PairStart,
        PairSuccess,
        PairFailed,
        SessionStart,
        SessionEnd,
        TaskRun
    };
    // What the constructors put into parameters.
    enum class Transport { Lan, Relay };
    enum class Outcome { Done, Cancelled, Failed };
    enum class PairFailure { InvalidLink, HandshakeFailed, Timeout, Cancelled, Unknown };
    enum class Screen {
        Remote,
        Screen,
        Trackpad,
        Keyboard,
        Deck,
        Ask,
        Settings,
        Pairing,
        Devices,
        Memory,
        Schedules
    };

    // One parameter value: a text or a 64-bit integer. A text never equals an integer.
    class Value {
    public:
        enum class Kind { String, Int };

        Value(std::string text) : payload_(std::move(text)) {}    // NOLINT: implicit on purpose
        Value(const char* text) : payload_(std::string(text)) {}  // NOLINT
        template <std::signed_integral Integer>
        Value(Integer number) : payload_(static_cast<std::int64_t>(number)) {}  // NOLINT

        Kind kind() const { return std::holds_alternative<std::string>(payload_) ? Kind::String : Kind::Int; }
        const std::variant<std::string, std::int64_t>& payload() const { return payload_; }
        // A text that is a token, or an integer within 0...2147483647.
        bool isValid() const;
        // The payload alone: a JSON string or a JSON integer.
        nlohmann::ordered_json toJson() const;

        friend bool operator==(const Value&, const Value&) = default;

    private:
        std::variant<std::string, std::int64_t> payload_;
    };

    using Params = std::map<std::string, Value, std::less<>>;
    using Kinds = std::map<std::string, Value::Kind, std::less<>>;

    // The range every integer parameter must lie in: 0 to 2^31 - 1, both included.
    static constexpr std::int64_t kIntMin = 0;
    static constexpr std::int64_t kIntMax = 2147483647;
    // `value` moved into the integer range.
    static constexpr std::int64_t clampToIntRange(std::int64_t value) {
        return value < kIntMin ? kIntMin : value > kIntMax ? kIntMax : value;
    }

    // 1 to 40 bytes, each a lower-case ASCII letter, an ASCII digit or "_".
    static bool isToken(std::string_view text);
    // The parameters every event may carry besides its own: "session_id" and
    // "engagement_time_msec", both integers.
    static const Kinds& commonParams();
    // The parameters an event of `name` may carry, with their kinds.
    static const Kinds& allowedParams(Name name);

    // The event the collector would take from this name and these parameters: none for an
    // unknown name, or when a known key (the name's own or a common one) holds a value of the
    // wrong kind or an invalid value. Keys that no rule knows are dropped.
    static std::optional<AnalyticsEvent> validated(std::string_view name, const Params& params);

    // One event of each name; integers are clamped into the range, so every one is accepted.
    static AnalyticsEvent appOpen();
    static AnalyticsEvent screenView(Screen screen);
    static AnalyticsEvent pairStart();
    static AnalyticsEvent pairSuccess(Transport transport);
    static AnalyticsEvent pairFailed(PairFailure reason);
    static AnalyticsEvent sessionStart(Transport transport);
    static AnalyticsEvent sessionEnd(Transport transport, std::int64_t durationSec);
    static AnalyticsEvent taskRun(Outcome outcome);

    Name name() const { return name_; }
    const Params& params() const { return params_; }
    Params& params() { return params_; }

    // Whether the collector takes this event as it is: every key allowed for its name or common,
    // with a valid value of the expected kind.
    bool isAcceptedByCollector() const;
    // A copy with "session_id" and "engagement_time_msec" set (clamped into the range),
    // replacing earlier values; this event is left as it is.
    AnalyticsEvent stamped(std::int64_t sessionID, std::int64_t engagementMsec) const;
    // {"name": raw name, "params": {key: value...}}, as an upload batch carries it.
    nlohmann::ordered_json toJson() const;

    friend bool operator==(const AnalyticsEvent&, const AnalyticsEvent&) = default;

private:
    AnalyticsEvent(Name name, Params params) : name_(name), params_(std::move(params)) {}

    Name name_;
    Params params_;
};

// ---- Raw values ------------------------------------------------------------------------------

// Each enumeration with its raw values, in its declared order.
template <class E>
struct AnalyticsRawValues;

template <>
struct AnalyticsRawValues<AnalyticsEvent::Name> {
    using N = AnalyticsEvent::Name;
    static constexpr std::array<std::pair<N, std::string_view>, 8> table{{
        {N::AppOpen, "app_open"},
        {N::ScreenView, "screen_view"},
        {N::PairStart, "pair_start"},
        {N::PairSuccess, "pair_success"},
        {N::PairFailed, "pair_failed"},
        {N::SessionStart, "session_start"},
        {N::SessionEnd, "session_end"},
        {N::TaskRun, "task_run"},
    }};
};

template <>
struct AnalyticsRawValues<AnalyticsEvent::Transport> {
    using T = AnalyticsEvent::Transport;
    static constexpr std::array<std::pair<T, std::string_view>, 2> table{
        {{T::Lan, "lan"}, {T::Relay, "relay"}}};
};

template <>
struct AnalyticsRawValues<AnalyticsEvent::Outcome> {
    using O = AnalyticsEvent::Outcome;
    static constexpr std::array<std::pair<O, std::string_view>, 3> table{
        {{O::Done, "done"}, {O::Cancelled, "cancelled"}, {O::Failed, "failed"}}};
};

template <>
struct AnalyticsRawValues<AnalyticsEvent::PairFailure> {
    using P = AnalyticsEvent::PairFailure;
    static constexpr std::array<std::pair<P, std::string_view>, 5> table{{
        {P::InvalidLink, "invalid_link"},
        {P::HandshakeFailed, "handshake_failed"},
        {P::Timeout, "timeout"},
        {P::Cancelled, "cancelled"},
        {P::Unknown, "unknown"},
    }};
};

template <>
struct AnalyticsRawValues<AnalyticsEvent::Screen> {
    using S = AnalyticsEvent::Screen;
    static constexpr std::array<std::pair<S, std::string_view>, 11> table{{
        {S::Remote, "remote"},
        {S::Screen, "screen"},
        {S::Trackpad, "trackpad"},
        {S::Keyboard, "keyboard"},
        {S::Deck, "deck"},
        {S::Ask, "ask"},
        {S::Settings, "settings"},
        {S::Pairing, "pairing"},
        {S::Devices, "devices"},
        {S::Memory, "memory"},
        {S::Schedules, "schedules"},
    }};
};

// Every case of `E`, in declared order.
template <class E>
constexpr auto allCases() {
    constexpr auto& table = AnalyticsRawValues<E>::table;
    std::array<E, table.size()> cases{};
    for (std::size_t i = 0; i < table.size(); ++i) cases[i] = table[i].first;
    return cases;
}

// The raw value of a case.
template <class E>
constexpr std::string_view rawValue(E value) {
    for (const auto& [each, raw] : AnalyticsRawValues<E>::table)
        if (each == value) return raw;
    return {};
}

// The case whose raw value is exactly `text` (case-sensitive, whole text), or none.
template <class E>
constexpr std::optional<E> fromRawValue(std::string_view text) {
    for (const auto& [each, raw] : AnalyticsRawValues<E>::table)
        if (raw == text) return each;
    return std::nullopt;
}

}  // namespace kit
