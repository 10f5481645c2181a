#pragma once
// Schedule cadences: when an unattended prompt runs (once, daily or on weekdays at a local time
// of day, or every so many hours), the arithmetic that turns a cadence into the Unix time of its
// next run, and the runtime's record of one saved schedule. Plain values and pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json_reader.h"

namespace agent_core::schedule {

// One cadence. Its JSON form is tagged by "kind": {"kind":"daily","hour":7,"minute":30}.
// Hours above 23, minutes above 59 and an interval of 0 are read as they are and bounded only
// when the next run is computed.
struct Cadence {
    struct Once {
        std::uint64_t at_unix;  // Unix seconds
        bool operator==(const Once&) const = default;
    };
    struct Daily {
        std::uint8_t hour;  // local time of day
        std::uint8_t minute;
        bool operator==(const Daily&) const = default;
    };
    struct Weekdays {
        std::uint8_t hour;  // local time of day, Monday to Friday
        std::uint8_t minute;
        bool operator==(const Weekdays&) const = default;
    };
    struct EveryHours {
        std::uint8_t hours;  // the interval; 0 counts as 1
        bool operator==(const EveryHours&) const = default;
    };

    // The variants in declared order; their JSON kinds are "once", "daily", "weekdays" and
    // "every_hours". A default cadence is Once at 0.
    using Variant = std::variant<Once, Daily, Weekdays, EveryHours>;
    Variant value;

    bool operator==(const Cadence&) const = default;
};

// One saved schedule as the runtime keeps it.
struct ScheduledTask {
    std::string id;                     // the schedule's identifier
    std::string prompt;                 // what the run is asked to do
    std::optional<std::string> scope;   // the workspace the run works for
    std::optional<std::string> model;   // the model the run asks for
    Cadence cadence;
    bool enabled = true;                // only enabled tasks are due
    std::uint64_t next_run_unix = 0;
    std::optional<std::int64_t> last_run_unix;  // none before the first run

    bool operator==(const ScheduledTask&) const = default;
};

// The Unix time of the cadence's next run after `now`, with `utc_offset` the local zone's
// offset (local time minus UTC, in seconds) applied to every candidate day. Never fails: hours
// and minutes are bounded to 23:59, an interval of 0 hours counts as 1, daily and weekday
// results before the epoch are 0, and sums that would leave the 64-bit range saturate.
std::int64_t next_run(const Cadence& cadence, std::int64_t now, std::int64_t utc_offset);

// Copies of the enabled tasks whose next run is at or before `now`, in list order.
std::vector<ScheduledTask> due(const std::vector<ScheduledTask>& tasks, std::uint64_t now);

// Records a run at `now` and computes the next one. True when the task has no next run (a
// once cadence, whose next run time is left as it was).
bool advance(ScheduledTask& task, std::int64_t now, std::int64_t utc_offset);

platform::json::Status read_cadence(const platform::json::Cursor& value, Cadence& out);
// A cadence from its JSON text; nothing but white space may follow the value.
platform::json::Status parse_cadence(std::string_view text, Cadence& out);

}  // namespace agent_core::schedule
