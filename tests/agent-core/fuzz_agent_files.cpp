// libFuzzer target for the agent's files, which other programs and the owner may have written:
// the first input byte chooses the reader, the rest is the file's text.
//   0  a task record (a file of the "tasks" folder)
//   1  "memory.json"
//   2  a schedule's cadence
//   3  "workspaces.json"
//   4  "followups.md"
// Every text is read or refused with a Status (never an exception); what is read writes back as a
// text that reads to the same value. Nothing else may escape.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/src/followup.h"
#include "agent-core/src/memory.h"
#include "agent-core/src/schedule.h"
#include "agent-core/src/task.h"
#include "agent-core/src/workspace.h"

using namespace agent_core;

namespace {

void readTaskRecord(std::string_view text) {
    TaskRecord record;
    if (!task::parse_task_record(text, record)) return;
    TaskRecord again;
    if (!task::parse_task_record(task::write_task_record(record), again) || !(again == record)) std::abort();
}

void readMemory(std::string_view text) {
    std::vector<MemoryEntry> entries;
    if (!memory::parse_memory_entries(text, entries)) return;
    std::vector<MemoryEntry> again;
    if (!memory::parse_memory_entries(memory::write_memory_entries(entries), again) || again != entries)
        std::abort();
    (void)memory::newest_first(entries, 10);
}

void readCadence(std::string_view text) {
    schedule::Cadence cadence;
    if (!schedule::parse_cadence(text, cadence)) return;
    (void)schedule::next_run(cadence, 1'800'000'000, 3600);
    (void)schedule::next_run(cadence, 0, -43200);
}

void readWorkspaces(std::string_view text) {
    workspace::Registry registry;
    if (!workspace::parse_registry(text, registry)) return;
    (void)registry.excluded_names();
    (void)registry.may_automate(std::string_view("home"));
}

void readFollowups(std::string_view text) {
    const auto items = followup::parse(text);
    (void)followup::open(items);
    // Written back, the ticked state and order of the items stay.
    const auto again = followup::parse(followup::render(items));
    if (again.size() != items.size()) std::abort();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (again[i].done != items[i].done) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        switch (data[0] % 5) {
            case 0:
                readTaskRecord(text);
                break;
            case 1:
                readMemory(text);
                break;
            case 2:
                readCadence(text);
                break;
            case 3:
                readWorkspaces(text);
                break;
            default:
                readFollowups(text);
                break;
        }
    } catch (...) {
        std::abort();
    }
    return 0;
}
