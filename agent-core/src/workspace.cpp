/*
 * Reads the workspace registry that lies next to the task store folder and decides from it whether
 * a scoped run may go ahead. Both entry points find the parent folder, read the file and parse it,
 * but they treat a bad file differently: scope_refusal turns a parse error into a refusal, while
 * load_forgiving falls back to an empty registry. Parsing fills local values and hands them over
 * only on success, so a failed read leaves the caller's object as it was.
 */
#include "agent-core/src/workspace.h"

#include <utility>

#include "platform/regular_file.h"

namespace agent_core::workspace {

namespace json = platform::json;

std::optional<std::string> Registry::may_automate(std::optional<std::string_view> scope) const {
    if (!scope) return std::nullopt;
    const Workspace* workspace = find(*scope);
    if (workspace == nullptr) return "'" + std::string(*scope) + "' is not a known workspace";
    if (workspace->automation) return std::nullopt;
    // The reason is looked at only once automation is known to be off, so a reason on an open
    // workspace refuses nothing.
    if (workspace->reason) return *workspace->reason;
    return "automation is disabled for " + workspace->name;
}

std::vector<std::string_view> Registry::excluded_names() const {
    // The views point into this registry's name strings, so they must not outlive it or a change
    // to its workspaces.
    std::vector<std::string_view> names;
    for (const Workspace& workspace : workspaces)
        if (!workspace.automation) names.emplace_back(workspace.name);
    return names;
}

// With a repeated slug the earlier entry also decides for may_automate. The pointer goes into the
// vector, so it is good only while the vector stays unchanged.
const Workspace* Registry::find(std::string_view slug) const {
    for (const Workspace& workspace : workspaces)
        if (workspace.slug == slug) return &workspace;
    return nullptr;
}

json::Status read_workspace(const json::Cursor& value, Workspace& out) {
    Workspace workspace;
    json::Status status = json::Record("struct Workspace")
                              .required("slug", workspace.slug)
                              .required("name", workspace.name)
                              .defaulted("automation", workspace.automation)
                              .defaulted("reason", workspace.reason)
                              .read(value);
    if (status) out = std::move(workspace);
    return status;
}

json::Status read_registry(const json::Cursor& value, Registry& out) {
    Registry registry;
    json::Status status =
        json::Record("struct Registry")
            .defaulted("workspaces",
                       [&](const json::Cursor& c) { return c.readArray(registry.workspaces, read_workspace); })
            .read(value);
    if (status) out = std::move(registry);
    return status;
}

json::Status parse_registry(std::string_view text, Registry& out) {
    return json::readText(text, out, read_registry);
}

namespace {

// The folder that holds the task store folder; none for an empty path or a root.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& folder) {
    std::filesystem::path path = folder;
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();  // "a/tasks/"
    // By example, "tasks" has an empty parent and gives ".", "/tasks" gives "/", while "/" has no
    // relative part and gives none.
    if (!path.has_relative_path()) return std::nullopt;
    std::filesystem::path parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// The file's bytes, or nothing when it cannot be read for any reason. Anything but a regular
// file counts as unreadable: a FIFO in its place must not hold up the run.
std::optional<std::string> read_registry_file(const std::filesystem::path& folder) {
    std::string text;
    if (platform::readRegularFile(folder / kRegistryFileName, platform::Links::Follow, text,
                                  platform::kSettingsFileSizeLimit) != 0)
        return std::nullopt;
    return text;
}

}  // namespace

std::optional<std::string> scope_refusal(const std::filesystem::path& task_folder,
                                         std::optional<std::string_view> scope) {
    if (!scope) return std::nullopt;
    std::optional<std::filesystem::path> parent = parent_of(task_folder);
    if (!parent) return "no workspace registry on this machine";
    Registry registry;
    // A failed read leaves the registry empty rather than refusing at once, so a scope "home" ends
    // as "'home' is not a known workspace".
    if (std::optional<std::string> text = read_registry_file(*parent)) {
        if (json::Status s = parse_registry(*text, registry); !s)
            return std::string(kRegistryFileName) + " is unreadable: " + s.text();
    }
    return registry.may_automate(scope);
}

Registry load_forgiving(const std::filesystem::path& task_folder) {
    Registry registry;
    std::optional<std::filesystem::path> parent = parent_of(task_folder);
    if (!parent) return registry;
    std::optional<std::string> text = read_registry_file(*parent);
    if (!text || !parse_registry(*text, registry)) return Registry{};
    return registry;
}

}  // namespace agent_core::workspace
