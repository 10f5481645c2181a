#pragma once
// The morning and evening briefing: gathers what a report on the owner's businesses is written
// from (the portfolio status page, one page per workspace open to automation, the month's
// journal page and the open follow-ups), blanks out everything that names a workspace excluded
// from automation, and writes the prompt a scheduled run starts with. Synchronous, on the
// caller's thread; nothing is kept between calls.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/src/vault.h"
#include "agent-core/src/workspace.h"

namespace agent_core::briefing {

// The page at `path` (relative to the vault root) as the vault reads it, in its content
// envelope, cut to at most `cap` bytes (at a character
// boundary, followed by a line saying it was truncated); absent when it cannot be read.
std::optional<std::string> read_capped(const vault::Vault& vault, std::string_view path, std::size_t cap);

// Matches the workspaces excluded from automation in notes text, by the squashed forms (letters
// and digits of any script, case-folded, without accents) of their slugs, names and
// all-capitals name words; a name that gives no such term is looked for as it is written.
struct Redactor {
    // Squashed forms of at least two characters, each once. A line whose squashed form
    // contains one names an excluded workspace.
    std::vector<std::string> terms;
    // Lower-cased names (trimmed) that gave no term; a line whose lower-cased form contains one
    // names an excluded workspace too.
    std::vector<std::string> whole_names;

    static Redactor for_excluded(const std::vector<workspace::Workspace>& workspaces);
    // `text` with every line that names an excluded workspace replaced by the omission marker
    // and every section under such a heading dropped. With nothing to look for, `text`
    // unchanged; else with line-feed line ends and no final line feed.
    std::string apply(std::string_view text) const;
    // Whether `line` names an excluded workspace.
    bool names_excluded(std::string_view line) const;
};

// One titled piece of notes text.
struct Material {
    std::string title;
    std::string text;  // as read through the vault, capped and redacted

    bool operator==(const Material&) const = default;
};

// Everything one report is written from.
struct Briefing {
    std::string date;                        // the report's day, as the caller gave it
    std::vector<Material> materials;         // status page, workspace pages, journal page
    std::vector<std::string> excluded;       // "name — reason" or "name", registry order
    std::vector<std::string> missing_pages;  // names of open workspaces without a readable page
    std::vector<std::string> outstanding;    // redacted texts of the open follow-ups
    bool evening = false;

    // Reads the notes; pages that cannot be read are skipped. Never fails. `month` names the
    // journal page ("journal/{month}.md").
    static Briefing collect(const vault::Vault& vault, const workspace::Registry& registry, bool evening,
                            std::string_view date, std::string_view month);
    // The prompt for the model.
    std::string prompt() const;
};

}  // namespace agent_core::briefing
