#pragma once
// What the agent remembers between tasks: one MemoryEntry per fact, the Provenance that says
// who asserted it, their JSON form (one element of "memory.json", which the application writes
// too), the Memory contract every memory store implements, and InMemoryMemory.
// Entries are plain values; InMemoryMemory may be shared between threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-core/src/error.h"
#include "platform/json_reader.h"

namespace agent_core {

// Who asserted a fact, in declared order: nobody recorded, the computer's owner (written by the
// application), or the agent run whose task id is `task_id`.
struct Provenance {
    enum class Kind { Unknown, Owner, Task };

    Kind kind = Kind::Unknown;
    std::string task_id;  // only for Task

    static Provenance unknown() { return {}; }
    static Provenance owner() { return {Kind::Owner, {}}; }
    static Provenance task(std::string id) { return {Kind::Task, std::move(id)}; }

    bool isOwner() const { return kind == Kind::Owner; }
    bool operator==(const Provenance&) const = default;
};

struct MemoryEntry {
    std::string key;                    // the fact's identity, compared byte for byte
    std::string value;                  // the fact itself
    std::uint64_t updated_at_unix = 0;  // whole seconds since the Unix epoch of the last write
    Provenance provenance;
    std::optional<std::string> scope;  // the workspace slug of the run that wrote it; none: everywhere

    bool operator==(const MemoryEntry&) const = default;
};

// Where remembered facts live. Every operation blocks the calling thread until done and is
// atomic with respect to the others on the same store object; stores are shared between the
// runtime and the remember tool and accept calls from any thread.
class Memory {
public:
    virtual ~Memory() = default;

    // At most `limit` entries, newest updated_at_unix first; equal times keep stored order.
    virtual Result<std::vector<MemoryEntry>> recall(std::size_t limit) = 0;
    // Replaces the first entry with this key in its place (nothing of the old one survives, its
    // scope and provenance included), or appends a new one; dated now.
    virtual Result<void> remember(std::string_view key, std::string_view value, Provenance provenance,
                                  std::optional<std::string> scope) = 0;
    // Removes every entry with this key; an absent key is no error.
    virtual Result<void> forget(std::string_view key) = 0;
};

// A Memory that keeps its entries in a list in memory, in the order they were appended, with no
// limit on their number. Never fails; everything goes with the object.
class InMemoryMemory : public Memory {
public:
    // Whole seconds since the Unix epoch (0 before it); the system clock unless a test gives one.
    using Clock = std::function<std::uint64_t()>;

    InMemoryMemory();
    explicit InMemoryMemory(Clock clock);

    Result<std::vector<MemoryEntry>> recall(std::size_t limit) override;
    Result<void> remember(std::string_view key, std::string_view value, Provenance provenance,
                          std::optional<std::string> scope) override;
    Result<void> forget(std::string_view key) override;

private:
    Clock clock_;
    std::mutex mutex_;
    std::vector<MemoryEntry> entries_;  // guarded by mutex_
};

namespace memory {

inline constexpr std::array<std::string_view, 3> kProvenanceKinds = {"unknown", "owner", "task"};

// The system clock as whole seconds since the Unix epoch, 0 before it.
std::uint64_t unix_seconds_now();

// The rules of the contract, on a list: the first entry with the key replaced in place by a new
// one, else the new one appended; every entry with the key removed; the newest `limit` entries
// (stable by time, newest first).
void apply_remember(std::vector<MemoryEntry>& entries, MemoryEntry entry);
void apply_forget(std::vector<MemoryEntry>& entries, std::string_view key);
std::vector<MemoryEntry> newest_first(std::vector<MemoryEntry> entries, std::size_t limit);

// One entry as written: "key", "value", "updated_at_unix", "provenance" ("kind" first, then
// "id" for a task), "scope" (null when absent), in that order.
nlohmann::ordered_json memory_entry_to_json(const MemoryEntry& entry);
// A list of entries as "memory.json" holds it: pretty, two-space indent, "[]" when empty, no
// newline at the end.
std::string write_memory_entries(const std::vector<MemoryEntry>& entries);

// Readers. An entry: object (members in any order, unknown ones skipped, none twice) or array of
// three to five values; "key", "value", "updated_at_unix" (a u64) required; "provenance" missing
// reads as Unknown; "scope" missing or null reads as none. A provenance: an object whose "kind"
// is "unknown", "owner" or "task" ("task" needs a string "id"; other members skipped).
platform::json::Status read_provenance(const platform::json::Cursor& value, Provenance& out);
platform::json::Status read_memory_entry(const platform::json::Cursor& value, MemoryEntry& out);
// A whole "memory.json": one array of entries and nothing but white space after it. One bad
// entry fails the whole list.
platform::json::Status parse_memory_entries(std::string_view text, std::vector<MemoryEntry>& out);

}  // namespace memory

}  // namespace agent_core
