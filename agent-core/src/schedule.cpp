/*
 * Works out when a cadence runs next, picks the saved tasks that are due, and reads cadences from
 * JSON. The functions share no state: advance stamps a task and stores the result of next_run,
 * which due later compares with the clock. Daily and weekday cadences are solved on a local clock,
 * made by adding the UTC offset, and the answer is shifted back. Reading goes from parse_cadence
 * to read_cadence, which finds the kind in an object or an array, and then to read_variant for the
 * members.
 */
#include "agent-core/src/schedule.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace agent_core::schedule {

namespace json = platform::json;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kSecondsPerHour = 3600;
// How many days from today a daily or weekday cadence looks for its next run.
constexpr std::int64_t kCandidateDays = 15;

// The sums are done in 128 bits, where no sum of these operands can overflow, and only the
// result is brought back into the 64-bit range.
using Wide = __int128;

// The limits are compared while the value is still 128 bits wide; narrowing first would lose the
// high bits and hide the overflow.
std::int64_t saturate(Wide value) {
    if (value > kMax) return kMax;
    if (value < kMin) return kMin;
    return static_cast<std::int64_t>(value);
}

// Quotient rounded toward minus infinity (divisor positive).
Wide floor_div(Wide a, Wide b) {
    const Wide quotient = a / b;
    // C++ division truncates toward zero, so -1 / 86400 gives 0. The correction makes it -1, which
    // puts the second before the epoch in the day before it.
    return (a % b != 0 && a < 0) ? quotient - 1 : quotient;
}

// Remainder in 0..b-1 (divisor positive).
Wide floor_mod(Wide a, Wide b) {
    const Wide remainder = a % b;
    // The built-in remainder takes the sign of the dividend: -1 % 7 is -1, which becomes 6 here.
    return remainder < 0 ? remainder + b : remainder;
}

// Monday to Friday, for a day number counted from 1970-01-01 (a Thursday).
bool is_weekday(Wide day) {
    // Day 0 gives 4, Thursday; day 3 gives 7 mod 7 = 0, Sunday.
    const Wide weekday = floor_mod(day + 4, 7);  // 0 Sunday .. 6 Saturday
    return weekday >= 1 && weekday <= 5;
}

// Tries the wanted time of day on today's local date and then on each following date, and returns
// the first that fits. With now 0, an offset of 3600 and 07:30, local time is 3600, today's
// candidate is 27000, and the result is 23400, which is 06:30 UTC.
std::int64_t next_local_time(std::uint8_t hour, std::uint8_t minute, bool weekdays_only, std::int64_t now,
                             std::int64_t utc_offset) {
    const Wide local = Wide{now} + utc_offset;
    const Wide day = floor_div(local, kSecondsPerDay);
    const Wide time_of_day = Wide{std::min<std::uint8_t>(hour, 23)} * kSecondsPerHour +
                             Wide{std::min<std::uint8_t>(minute, 59)} * 60;
    for (std::int64_t k = 0; k < kCandidateDays; ++k) {
        const Wide candidate = (day + k) * kSecondsPerDay + time_of_day;
        // A candidate equal to the present second is passed over too. A daily task advanced at
        // exactly 07:30:00 therefore moves to tomorrow instead of being due again at once.
        if (candidate <= local) continue;
        // The day tested is the local one, so a run early on a local Monday counts as Monday even
        // where UTC still has Sunday. After Friday's time has passed, the next match is k = 3.
        if (weekdays_only && !is_weekday(day + k)) continue;
        const Wide result = candidate - utc_offset;
        return result < 0 ? 0 : saturate(result);
    }
    return saturate(Wide{now} + kSecondsPerDay);
}

// A kind's position here is the index read_variant switches on, so the order must match its cases.
constexpr std::array<std::string_view, 4> kKinds = {"once", "daily", "weekdays", "every_hours"};

// The fields of the variant numbered `index` from `fields` (an object, or an array of the
// fields alone).
json::Status read_variant(std::size_t index, const json::Cursor& fields, Cadence& out) {
    switch (index) {
        case 0: {
            Cadence::Once once{};
            json::Status s =
                json::Record("struct variant Cadence::Once").required("at_unix", once.at_unix).read(fields);
            // The caller's cadence is assigned only after every member was read, so a failed read
            // leaves it unchanged.
            if (s) out.value = once;
            return s;
        }
        case 1: {
            Cadence::Daily daily{};
            json::Status s = json::Record("struct variant Cadence::Daily")
                                 .required("hour", daily.hour)
                                 .required("minute", daily.minute)
                                 .read(fields);
            if (s) out.value = daily;
            return s;
        }
        case 2: {
            Cadence::Weekdays weekdays{};
            json::Status s = json::Record("struct variant Cadence::Weekdays")
                                 .required("hour", weekdays.hour)
                                 .required("minute", weekdays.minute)
                                 .read(fields);
            if (s) out.value = weekdays;
            return s;
        }
        default: {
            Cadence::EveryHours every{};
            json::Status s = json::Record("struct variant Cadence::EveryHours")
                                 .required("hours", every.hours)
                                 .read(fields);
            if (s) out.value = every;
            return s;
        }
    }
}

}  // namespace

std::int64_t next_run(const Cadence& cadence, std::int64_t now, std::int64_t utc_offset) {
    // The present time plays no part, so a moment already past is returned as it is. The minimum
    // is taken unsigned, before the cast, so that a huge at_unix cannot turn negative.
    if (const auto* once = std::get_if<Cadence::Once>(&cadence.value))
        return static_cast<std::int64_t>(std::min<std::uint64_t>(once->at_unix, kMax));
    if (const auto* every = std::get_if<Cadence::EveryHours>(&cadence.value)) {
        // The interval counts from now, not from the planned time, so a late run pushes later ones
        // back. Six hours from 1000 is 22600.
        const Wide hours = every->hours == 0 ? 1 : every->hours;
        return saturate(Wide{now} + hours * kSecondsPerHour);
    }
    if (const auto* daily = std::get_if<Cadence::Daily>(&cadence.value))
        return next_local_time(daily->hour, daily->minute, false, now, utc_offset);
    // Only Weekdays is left here; a new alternative needs its own branch above, since std::get
    // throws on any other.
    const auto& weekdays = std::get<Cadence::Weekdays>(cadence.value);
    return next_local_time(weekdays.hour, weekdays.minute, true, now, utc_offset);
}

// The results are copies, so advancing one of them does not change the task in the list.
std::vector<ScheduledTask> due(const std::vector<ScheduledTask>& tasks, std::uint64_t now) {
    std::vector<ScheduledTask> out;
    for (const ScheduledTask& task : tasks)
        if (task.enabled && task.next_run_unix <= now) out.push_back(task);
    return out;
}

bool advance(ScheduledTask& task, std::int64_t now, std::int64_t utc_offset) {
    task.last_run_unix = now;
    // A once task keeps both its past run time and its enabled flag, so due goes on returning it
    // until the caller acts on the true result.
    if (std::holds_alternative<Cadence::Once>(task.cadence.value)) return true;
    // A next run before the epoch (a clock set before 1970) is due at once.
    task.next_run_unix = static_cast<std::uint64_t>(std::max<std::int64_t>(next_run(task.cadence, now, utc_offset), 0));
    return false;
}

json::Status read_cadence(const json::Cursor& value, Cadence& out) {
    Cadence cadence;
    std::size_t index = 0;
    if (value.kind() == json::Kind::Array) {
        // ["daily", 7, 30]: the kind, then the variant's members in order.
        const auto& items = value.value().items;
        if (items.empty()) return value.custom("missing field `kind`");
        if (json::Status s = value.at(items.front()).readVariant(kKinds, "variant identifier", index); !s)
            return s;
        // The kind is taken off the front so that the other items line up with the variant's
        // members: ["daily", 7, 30] leaves 7 and 30.
        json::Value rest;
        rest.kind = json::Kind::Array;
        rest.begin = value.value().begin;
        rest.end = value.value().end;
        rest.items.assign(items.begin() + 1, items.end());
        if (json::Status s = read_variant(index, value.asContent().at(rest), cadence); !s)
            return value.place(s.error());
        out = std::move(cadence);
        return {};
    }
    if (value.kind() != json::Kind::Object) return value.invalidType("internally tagged enum Cadence");
    // All members are scanned before any is read, so the kind may stand anywhere in the object and
    // a second one is noticed.
    const json::Member* tag = nullptr;
    for (const json::Member& member : value.members()) {
        if (member.name != "kind") continue;
        if (tag != nullptr) return value.atMemberName(member, "duplicate field `kind`");
        tag = &member;
    }
    if (tag == nullptr) return value.custom("missing field `kind`");
    if (json::Status s = value.at(tag->value).readVariant(kKinds, "variant identifier", index); !s) return s;
    // Unlike the array form, the object is passed on whole, with its kind still among the members.
    if (json::Status s = read_variant(index, value.asContent(), cadence); !s) return value.place(s.error());
    out = std::move(cadence);
    return {};
}

json::Status parse_cadence(std::string_view text, Cadence& out) {
    return json::readText(text, out, read_cadence);
}

}  // namespace agent_core::schedule
