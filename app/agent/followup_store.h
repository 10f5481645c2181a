#pragma once
// The owner's follow-up list: "followups.md" at the top of the notes folder, a Markdown
// checklist the phone lists and edits. Each call reads the file anew; an edit rewrites it whole
// (atomically) from the items it read. No state. Log category "followups". Any thread.

#include "agent-core/src/followup.h"
#include "app/host/agent_services.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_host {

class FollowupStore final : public host::FollowupStore {
public:
    // An item: its id (empty when the line carries none), its text (never empty) and its tick.
    using Item = agent_core::followup::Followup;

    // The list in the notes folder that "vault.json" in `dataFolder` names.
    explicit FollowupStore(std::filesystem::path dataFolder);

    // The items of a file text, in line order. An item line: optional spaces and tabs, "- " or
    // "* ", "[ ] " (open) or "[x] "/"[X] " (done), the text, optionally " ^" and an id of
    // letters and digits of any script, optional spaces and tabs. Other lines are not items.
    static std::vector<Item> parse(std::string_view text);

    // Six lower-case hexadecimal digits from a fresh random UUID.
    static std::string freshId();

    // The items of the file; empty without a notes folder or when the file is missing or not
    // UTF-8 text.
    std::vector<Item> load() const;

    // The items as a compact array of {"id", "text", "done"}; "[]" when there are none.
    std::string listJSON() override;
    // With an empty id: appends an item with a fresh id and the trimmed text (a blank text adds
    // nothing). With an id: the first item of that id takes the done mark and, when not blank,
    // the text; an id no item has is logged and nothing is written. Line breaks inside the text
    // become spaces. Every item read without an id gets a fresh one when the file is written. A
    // file that exists but cannot be read as UTF-8 text is never rewritten (logged instead).
    void upsert(const std::string& id, const std::string& text, bool done) override;
    // Removes every item with the id; rewrites the file only when one was removed. An empty id
    // (that of every hand-written item) removes nothing and is logged.
    void remove(const std::string& id) override;

private:
    struct Read;
    Read read() const;
    void write(const std::filesystem::path& vault, const std::vector<Item>& items) const;

    const std::filesystem::path dataFolder_;
};

}  // namespace agent_host
