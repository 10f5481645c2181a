#pragma once
// What the schedule runner needs of the briefings: whether a notes folder is configured, the
// default briefing schedules, the prompt of one briefing (composed by the agent runtime from the
// notes), and filing its report into the notes folder. Any thread.

#include "app/agent/schedule_file.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace agent_host {

class ScheduledBriefings {
public:
    virtual ~ScheduledBriefings() = default;
    // Whether "vault.json" names a notes folder; read anew each time.
    virtual bool isConfigured() = 0;
    // The default briefing entries, morning then evening: "briefing-<slot>", prompt "Daily
    // <slot> report", daily at 07:00 and 18:30, on, due at the cadence's next time after `now`
    // (Unix seconds, the present moment); a slot without a next due time is left out.
    virtual std::vector<ScheduleEntry> defaultSchedules(std::uint64_t now) = 0;
    // The prompt of the slot's ("morning", "evening") briefing for the local day of `date`
    // (Unix seconds); none when there is nothing to report on (the reason is logged).
    virtual std::optional<std::string> prompt(const std::string& slot, std::int64_t date) = 0;
    // Files the report as the slot's briefing of that day; its location, or none when it could
    // not be filed (logged).
    virtual std::optional<std::filesystem::path> write(const std::string& report, const std::string& slot,
                                                       std::int64_t date) = 0;
};

}  // namespace agent_host
