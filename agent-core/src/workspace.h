#pragma once
// The owner's workspace registry ("workspaces.json"): the areas of the owner's work, which of
// them the agent may automate, and why not where it may not. Read anew for every scoped run and
// every briefing; the program never writes the file. Plain values, safe to share once read.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_reader.h"

namespace agent_core::workspace {

// The registry's file name, in the folder that holds the task store folder.
inline constexpr std::string_view kRegistryFileName = "workspaces.json";

struct Workspace {
    std::string slug;                   // what a run's scope names it by
    std::string name;                   // display name; used in refusals and as the excluded name
    bool automation = true;             // absent in the file: open to automation
    std::optional<std::string> reason;  // the owner's reason automation is off; the refusal text

    bool operator==(const Workspace&) const = default;
};

struct Registry {
    std::vector<Workspace> workspaces;  // in file order

    // Nothing when a run with `scope` may proceed, else the refusal text. No scope: allowed.
    std::optional<std::string> may_automate(std::optional<std::string_view> scope) const;
    // The names of the workspaces excluded from automation, in file order, repeats kept.
    std::vector<std::string_view> excluded_names() const;
    // The first workspace whose slug equals `slug` byte for byte, or nullptr.
    const Workspace* find(std::string_view slug) const;

    bool operator==(const Registry&) const = default;
};

platform::json::Status read_workspace(const platform::json::Cursor& value, Workspace& out);
platform::json::Status read_registry(const platform::json::Cursor& value, Registry& out);
// A registry from the file's text (UTF-8 JSON); nothing but white space may follow the value.
platform::json::Status parse_registry(std::string_view text, Registry& out);

// What a run scoped to `scope` is refused with, given the run's task store folder, or nothing
// when it may proceed. Unscoped runs never read the file. A folder without a parent refuses;
// a file that cannot be read counts as an empty registry; one that cannot be read as a registry
// refuses with "workspaces.json is unreadable: " and the reader's error.
std::optional<std::string> scope_refusal(const std::filesystem::path& task_folder,
                                         std::optional<std::string_view> scope);

// The registry beside `task_folder` for the briefing, which forgives everything: a folder
// without a parent, a read error or an invalid file all give an empty registry.
Registry load_forgiving(const std::filesystem::path& task_folder);

}  // namespace agent_core::workspace
