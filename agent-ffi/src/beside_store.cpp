/*
 * Works with the files that lie around a task store folder: the notes folder setting, the
 * workspace registry, the policy folder and the spend in the task records. Callers pass the task
 * store folder itself, and its parent is worked out here or in the helper called. Registering the
 * notes tools runs from vault.json through opening the vault to adding its tools. Trouble with the
 * notes folder ends in no vault, not in an error for the caller.
 */
#include "agent-ffi/src/beside_store.h"

#include <cerrno>
#include <memory>

#include "agent-policy/src/budget.h"
#include "agent-policy/src/store.h"
#include "agent-store-fs/src/fs_task_store.h"
#include "platform/json_reader.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/regular_file.h"

namespace agent_ffi {

namespace json = platform::json;

std::optional<std::filesystem::path> store_parent(const std::filesystem::path& store_dir) {
    // A trailing separator leaves an empty file name, so it is stripped first; otherwise the
    // parent of "a/tasks/" would come out as "a/tasks" instead of "a".
    std::filesystem::path folder = store_dir;
    while (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    if (!folder.has_relative_path()) return std::nullopt;  // empty, or a root
    std::filesystem::path parent = folder.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

std::optional<std::string> store_dir_problem(const std::filesystem::path& store_dir) {
    // An empty path is not absolute either, so it is tested first to get its own message.
    if (store_dir.empty()) return std::string("store_dir is required");
    if (!store_dir.is_absolute()) return "store_dir '" + store_dir.string() + "' is not an absolute path";
    return std::nullopt;
}

std::filesystem::path default_store_dir() {
    return platform::privateTempFolder() / "halcyrine-tasks";
}

namespace {

// What "vault.json" beside a task store says.
struct VaultJson {
    // Absent is the default, so a plain {} means no file was read; the separate states let
    // open_vault stay silent for that one and report the other failures.
    enum class State { Absent, Unreadable, NoRoot, Root } state = State::Absent;
    std::string text;  // the reader's message (Unreadable) or the root (Root)
};

VaultJson read_vault_json(const std::filesystem::path& store_dir) {
    std::optional<std::filesystem::path> parent = store_parent(store_dir);
    std::string text;
    if (!parent || platform::readRegularFile(*parent / "vault.json", platform::Links::Follow, text,
                                             platform::kSettingsFileSizeLimit) != 0)
        return {};
    json::Document document;
    json::Status parsed = json::Document::parse(text, document);
    if (parsed) parsed = document.finish();
    if (!parsed) return {VaultJson::State::Unreadable, parsed.text()};
    const json::Cursor top = document.root();
    if (top.kind() == json::Kind::Object) {
        for (const json::Member& member : top.members()) {
            // The first "root" met decides: if it does not read as non-empty text, the loop stops
            // and a later duplicate is not tried.
            if (member.name != "root") continue;
            std::string root;
            if (top.at(member.value).read(root) && !root.empty())
                return {VaultJson::State::Root, std::move(root)};
            break;
        }
    }
    return {VaultJson::State::NoRoot, {}};
}

}  // namespace

std::optional<std::string> vault_json_root(const std::filesystem::path& store_dir) {
    VaultJson file = read_vault_json(store_dir);
    if (file.state != VaultJson::State::Root) return std::nullopt;
    return std::move(file.text);
}

std::optional<agent_core::vault::Vault> open_vault(const std::filesystem::path& store_dir) {
    VaultJson file = read_vault_json(store_dir);
    switch (file.state) {
        case VaultJson::State::Absent:
            return std::nullopt;
        case VaultJson::State::Unreadable:
            platform::writeDiagnostic("vault.json is unreadable: " + file.text);
            return std::nullopt;
        case VaultJson::State::NoRoot:
            platform::writeDiagnostic("vault.json has no 'root'");
            return std::nullopt;
        case VaultJson::State::Root:
            break;
    }
    // A relative root is taken from the working directory, not from the folder that holds
    // vault.json.
    agent_core::Result<agent_core::vault::Vault> vault = agent_core::vault::Vault::open(file.text);
    if (!vault) {
        platform::writeDiagnostic("vault at '" + file.text + "' unavailable: " + vault.error().to_string());
        return std::nullopt;
    }
    return std::move(vault).value();
}

agent_core::workspace::Registry load_registry(const std::filesystem::path& store_dir) {
    return agent_core::workspace::load_forgiving(store_dir);
}

std::filesystem::path policy_store(const std::filesystem::path& store_dir) {
    return agent_policy::FsPolicyStore::beside(store_dir).dir();
}

std::vector<std::string> register_vault(agent_core::ToolRegistry& registry,
                                        const std::filesystem::path& store_dir) {
    std::optional<agent_core::vault::Vault> vault = open_vault(store_dir);
    if (!vault) return {};
    std::vector<std::shared_ptr<agent_core::Tool>> tools = agent_core::vault::Vault::tools(std::move(*vault));
    std::vector<std::string> names;
    names.reserve(tools.size());
    // Names are copied out before the second loop moves the pointers away, which leaves the
    // elements null.
    for (const auto& tool : tools) names.emplace_back(tool->name());
    for (auto& tool : tools) registry.add(std::move(tool));
    platform::writeDiagnostic("vault registered " + std::to_string(names.size()) + " tool(s)");
    return names;
}

std::uint64_t spend_cutoff(std::chrono::system_clock::time_point now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Comparing before subtracting keeps a negative difference from turning huge in the unsigned
    // cast: 100000 gives 13600, while 86400 or less gives 0.
    return seconds > 86400 ? static_cast<std::uint64_t>(seconds - 86400) : 0;
}

double spent_today_usd(const std::filesystem::path& store_dir, std::chrono::system_clock::time_point now) {
    auto store = agent_store_fs::FsTaskStore::open(store_dir);
    if (!store) return 0;
    // The largest size_t as the limit asks for the whole list, since a shorter one could leave out
    // records that belong in the sum.
    auto records = store.value()->list(static_cast<std::size_t>(-1));
    if (!records) return 0;
    return agent_policy::budget::spent_usd(records.value(), spend_cutoff(now));
}

std::optional<std::string> workspace_permits(const std::filesystem::path& store_dir,
                                             std::optional<std::string_view> scope) {
    // The store folder goes in unchanged because scope_refusal takes the parent itself; passing
    // store_parent's result would look one level too high.
    return agent_core::workspace::scope_refusal(store_dir, scope);
}

}  // namespace agent_ffi
