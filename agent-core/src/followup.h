#pragma once
// The follow-up list ("followups.md" in the notes folder): a Markdown checklist of things the
// morning and evening reports keep track of until they are done. Reading its item lines,
// picking the open ones and writing a list in the file's form. Pure functions on plain values.

#include <string>
#include <string_view>
#include <vector>

#include "platform/json_reader.h"

namespace agent_core::followup {

struct Followup {
    std::string id;    // ASCII letters and digits; empty when the item line carries none
    std::string text;  // the wording, trimmed; never empty in a parsed item
    bool done = false;  // ticked

    bool operator==(const Followup&) const = default;
};

// The items of a file text in file order: lines "- [ ] text ^id" or "* [x] text", indented or
// not; every other line is ignored. Never fails.
std::vector<Followup> parse(std::string_view text);

// The items that are not ticked, in their order, pointing into `items`.
std::vector<const Followup*> open(const std::vector<Followup>& items);

// The file text for `items`: the heading, an empty line, then one line per item (or the
// empty-list line). Writes texts and ids as given, without checking them.
std::string render(const std::vector<Followup>& items);

platform::json::Status read_followup(const platform::json::Cursor& value, Followup& out);

}  // namespace agent_core::followup
