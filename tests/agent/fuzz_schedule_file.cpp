// libFuzzer target for "schedule.json" as the schedule runner and the phone's upserts read it:
// any text is either refused with a Status or read into entries that, written back, read again
// as the same entries; nothing may escape.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "app/agent/schedule_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<agent_host::ScheduleEntry> entries;
    if (!agent_host::readScheduleEntries(text, entries)) return 0;
    std::vector<agent_host::ScheduleEntry> again;
    if (!agent_host::readScheduleEntries(agent_host::encodeScheduleEntries(entries), again) ||
        again != entries)
        std::abort();
    return 0;
}
