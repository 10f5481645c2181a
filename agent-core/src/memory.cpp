/*
 * Provides list operations on keyed memory entries, their JSON form, and a memory that keeps its
 * entries in a vector. Remembering and forgetting edit the list in place, and recalling sorts a
 * copy. The JSON readers mirror the writers, going from the list to an entry to its provenance.
 * The free functions do no locking; InMemoryMemory adds the lock and the clock around them.
 */
#include "agent-core/src/memory.h"

#include <algorithm>
#include <chrono>

namespace agent_core {

namespace json = platform::json;

namespace memory {

std::uint64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // The cast alone would turn -1 into 18446744073709551615, a time that would sort as the newest
    // of all.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

void apply_remember(std::vector<MemoryEntry>& entries, MemoryEntry entry) {
    // Only the key is compared, so an entry with the same key but another scope is replaced too.
    // The new entry takes over the old position, and a list that starts with one entry per key
    // stays that way.
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&](const MemoryEntry& existing) { return existing.key == entry.key; });
    if (found != entries.end()) {
        *found = std::move(entry);
    } else {
        entries.push_back(std::move(entry));
    }
}

void apply_forget(std::vector<MemoryEntry>& entries, std::string_view key) {
    // A key that is not there removes nothing, so forgetting it still succeeds.
    std::erase_if(entries, [&](const MemoryEntry& entry) { return entry.key == key; });
}

std::vector<MemoryEntry> newest_first(std::vector<MemoryEntry> entries, std::size_t limit) {
    // The sort is stable, so entries with equal times keep their list order: times 5, 9, 5 with a
    // limit of 2 give the 9 and then the first 5.
    std::stable_sort(entries.begin(), entries.end(), [](const MemoryEntry& a, const MemoryEntry& b) {
        return a.updated_at_unix > b.updated_at_unix;
    });
    // The cast is reached only when the limit is below the size, so a huge limit cannot become a
    // negative offset.
    if (entries.size() > limit)
        entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(limit), entries.end());
    return entries;
}

// ordered_json writes members in the order they are added, so the order of these assignments is
// the order in the text.
nlohmann::ordered_json memory_entry_to_json(const MemoryEntry& entry) {
    nlohmann::ordered_json provenance = nlohmann::ordered_json::object();
    // The enum value is the index of its name, and read_provenance casts the index back. Kind and
    // kProvenanceKinds must therefore keep the same order.
    provenance["kind"] = kProvenanceKinds[static_cast<std::size_t>(entry.provenance.kind)];
    if (entry.provenance.kind == Provenance::Kind::Task) provenance["id"] = entry.provenance.task_id;
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["key"] = entry.key;
    out["value"] = entry.value;
    out["updated_at_unix"] = entry.updated_at_unix;
    out["provenance"] = std::move(provenance);
    // An entry without a scope gets an explicit null, so every entry is written with the same five
    // members. Both sides are spelled as ordered_json to give the conditional one type.
    out["scope"] = entry.scope ? nlohmann::ordered_json(*entry.scope) : nlohmann::ordered_json(nullptr);
    return out;
}

std::string write_memory_entries(const std::vector<MemoryEntry>& entries) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const MemoryEntry& entry : entries) list.push_back(memory_entry_to_json(entry));
    return json::write(list, json::Layout::Pretty);
}

json::Status read_provenance(const json::Cursor& value, Provenance& out) {
    // Tagged by its "kind" member, which may stand anywhere in the object.
    if (value.kind() != json::Kind::Object) return value.invalidType("internally tagged enum Provenance");
    const json::Member* tag = nullptr;
    for (const json::Member& member : value.members()) {
        if (member.name != "kind") continue;
        if (tag != nullptr) return value.atMemberName(member, "duplicate field `kind`");
        tag = &member;
    }
    if (tag == nullptr) return value.custom("missing field `kind`");
    std::size_t index = 0;
    if (json::Status s = value.at(tag->value).readVariant(kProvenanceKinds, "variant identifier", index); !s)
        return s;
    Provenance provenance;
    provenance.kind = static_cast<Provenance::Kind>(index);
    // Only a Task needs an "id". For another kind the tag is all that is read, and further members
    // are not looked at.
    if (provenance.kind == Provenance::Kind::Task) {
        json::Status s = json::Record("struct variant Provenance::Task")
                             .required("id", provenance.task_id)
                             .read(value.asContent());
        if (!s) return value.place(s.error());
    }
    out = std::move(provenance);
    return {};
}

json::Status read_memory_entry(const json::Cursor& value, MemoryEntry& out) {
    // Read into a local first, so an entry that fails halfway does not leave `out` partly changed.
    MemoryEntry entry;
    json::Status status =
        json::Record("struct MemoryEntry")
            .required("key", entry.key)
            .required("value", entry.value)
            .required("updated_at_unix", entry.updated_at_unix)
            .defaulted("provenance",
                       [&](const json::Cursor& c) { return read_provenance(c, entry.provenance); })
            .defaulted("scope", entry.scope)
            .read(value);
    if (status) out = std::move(entry);
    return status;
}

json::Status parse_memory_entries(std::string_view text, std::vector<MemoryEntry>& out) {
    // The top level of the text must be an array, and each of its elements goes through
    // read_memory_entry.
    return json::readText(text, out, [](const json::Cursor& c, std::vector<MemoryEntry>& entries) {
        return c.readArray(entries, read_memory_entry);
    });
}

}  // namespace memory

InMemoryMemory::InMemoryMemory() : clock_(memory::unix_seconds_now) {}

InMemoryMemory::InMemoryMemory(Clock clock) : clock_(std::move(clock)) {}

Result<std::vector<MemoryEntry>> InMemoryMemory::recall(std::size_t limit) {
    std::vector<MemoryEntry> copy;
    {
        // The lock covers only the copying; sorting works on the private copy, so it does not hold
        // up other threads.
        std::lock_guard guard(mutex_);
        copy = entries_;
    }
    return memory::newest_first(std::move(copy), limit);
}

Result<void> InMemoryMemory::remember(std::string_view key, std::string_view value, Provenance provenance,
                                      std::optional<std::string> scope) {
    // The clock is read and the strings are copied before the lock is taken, which keeps the
    // locked part short and lets a clock use this object without deadlock.
    MemoryEntry entry{std::string(key), std::string(value), clock_(), std::move(provenance),
                      std::move(scope)};
    std::lock_guard guard(mutex_);
    memory::apply_remember(entries_, std::move(entry));
    return {};
}

Result<void> InMemoryMemory::forget(std::string_view key) {
    std::lock_guard guard(mutex_);
    memory::apply_forget(entries_, key);
    return {};
}

}  // namespace agent_core
