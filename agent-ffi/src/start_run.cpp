/*
 * Takes a run from its parsed request to its end code on the calling thread. Cheap checks come
 * first, then the backend, the task store and the provider's client, and after them the memory,
 * tools and policy. A required step that reports an error ends the run through finish_early with a
 * code for that stage, so the order decides which of several problems is reported. With the parts
 * complete, execute takes them over and runs the agent loop.
 */
#include "agent-ffi/src/start_run.h"

#include <chrono>
#include <cmath>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "agent-backend-desktop/src/desktop_backend.h"
#include "agent-ffi/src/beside_store.h"
#include "agent-ffi/src/mcp_servers.h"
#include "agent-ffi/src/run_driver.h"
#include "agent-policy/src/budget.h"
#include "agent-policy/src/host_policy.h"
#include "agent-policy/src/store.h"
#include "agent-providers/src/provider.h"
#include "agent-store-fs/src/fs_memory.h"
#include "agent-store-fs/src/fs_task_store.h"
#include "platform/freed_memory.h"
#include "platform/unicode.h"

namespace agent_ffi {

namespace {

// The request's model replaces the provider file's when it holds anything but white space.
bool names_a_model(const std::optional<std::string>& model) {
    return model && !platform::isBlank(*model);
}

// A thread of the run that could not be started (the system is out of threads or memory for
// one); std::thread reports it this way.
bool is_thread_start_failure(const std::system_error& error) {
    // Compares with a portable condition, so a system code that maps to it, such as EAGAIN on
    // POSIX, matches too.
    return error.code() == std::errc::resource_unavailable_try_again;
}

}  // namespace

agent_core::Result<std::shared_ptr<agent_core::ComputerBackend>> desktop_backend() {
    auto made = agent_backend_desktop::DesktopBackend::create();
    if (!made) return made.error();
    return std::shared_ptr<agent_core::ComputerBackend>(std::move(made).value());
}

std::chrono::nanoseconds approval_timeout(const std::filesystem::path& policy_dir) {
    agent_policy::FsPolicyStore store(policy_dir);
    auto settings = store.settings();
    // Settings that cannot be read give 120 seconds, the same default as in RunParts, rather than
    // stopping the run.
    return settings ? settings->approval_timeout() : std::chrono::nanoseconds(std::chrono::seconds(120));
}

std::int32_t start_run(const std::shared_ptr<RunHandle>& handle, const RunRequest& request,
                       std::string_view api_key, std::shared_ptr<agent_core::Emitter> emitter, bool legacy,
                       std::shared_ptr<agent_core::ComputerBackend> backend,
                       const BackendMaker& make_backend) {
    // Comes before every exit below, so the summary of a refused or cancelled run still shows its
    // origin and task id.
    handle->note_request(request);
    // Catches a cancel made before the start. A later one is seen through the handle's token, by
    // the server registration below and then by the run itself.
    if (handle->is_cancelled())
        return handle->finish_early(run_code::kCancelled, "cancelled before it started");

    const std::filesystem::path store_dir(request.store_dir);
    if (std::optional<std::string> problem = store_dir_problem(store_dir))
        return handle->finish_early(run_code::kBadRequest, *problem);
    if (std::optional<std::string> refusal = workspace_permits(store_dir, request.scope))
        return handle->finish_early(run_code::kRefused, *refusal);

    // A backend given by the caller is used as it is; make_backend is called only when there is
    // none.
    if (!backend) {
        auto made = make_backend();
        if (!made)
            return handle->finish_early(run_code::kBackendFailed, "backend: " + made.error().to_string());
        backend = std::move(made).value();
    }

    auto opened = agent_store_fs::FsTaskStore::open(store_dir);
    if (!opened) return handle->finish_early(run_code::kStoreFailed, "store: " + opened.error().to_string());
    std::shared_ptr<agent_store_fs::FsTaskStore> store = std::move(opened).value();

    agent_providers::LoadResult loaded = agent_providers::ProviderConfig::load(store_dir);
    if (const auto* damage = std::get_if<agent_providers::DamagedChoice>(&loaded))
        return handle->finish_early(run_code::kNoProvider, "provider: " + damage->text);
    // A reference into `loaded`, so the model set on the next line is part of what build receives.
    // The replacement must therefore stay ahead of build.
    agent_providers::ProviderConfig& provider = std::get<agent_providers::ProviderConfig>(loaded);
    if (names_a_model(request.model)) provider.model = *request.model;
    agent_providers::BuildResult built = agent_providers::build(provider, std::string(api_key));
    if (auto* failure = std::get_if<std::string>(&built))
        return handle->finish_early(run_code::kNoProvider, "provider: " + *failure);
    agent_providers::BuiltProvider& client = std::get<agent_providers::BuiltProvider>(built);

    // Failures from here to the run's start are the runtime's: a thread that could not start.
    // Once the run has started, a failure is an internal one, reported by the caller.
    RunParts parts;
    try {
        parts.model = std::move(client.model);
        parts.llm = std::move(client.client);
        parts.backend = std::move(backend);

        const std::optional<std::filesystem::path> parent = store_parent(store_dir);
        // Memory is optional: with no parent folder, or a file that cannot be opened, parts.memory
        // stays null and the run goes on without it.
        if (parent) {
            auto memory = agent_store_fs::FsMemory::open(*parent / "memory.json");
            if (memory) parts.memory = std::move(memory).value();
        }

        // Holds the two fixed names and what register_vault returns. Tools of the configured
        // servers are registered afterwards and must not be added, since the policy is given this
        // list as the first-party tools.
        std::vector<std::string> first_party = {"computer", "remember"};
        for (std::string& name : register_vault(parts.tools, store_dir))
            first_party.push_back(std::move(name));
        // The bounds come from request.config with the final model, as in execute, so servers are
        // chosen by the limits the run will really have.
        register_configured_mcp_servers(parts.tools, store_dir, request.config(parts.model).bounds(),
                                        handle->cancel_token());

        double spent = 0;
        // Converting -1 to std::size_t gives its largest value, so the count does not cut the list
        // short.
        if (auto records = store->list(static_cast<std::size_t>(-1)))
            spent = agent_policy::budget::spent_usd(records.value(),
                                                    spend_cutoff(std::chrono::system_clock::now()));
        // The policy gets a finite sum of zero or more: 1.25 stays, -0.5 becomes 0. NaN needs the
        // isfinite test, because comparing it with 0 is false.
        if (!std::isfinite(spent) || spent <= 0) spent = 0;

        // One folder serves the policy store, the pending lines and the approval timeout, so all
        // three must keep using this path.
        const std::filesystem::path policy_dir = policy_store(store_dir);
        auto policy = std::make_shared<agent_policy::HostPolicy>(
            agent_policy::HostPolicy(std::make_shared<agent_policy::FsPolicyStore>(policy_dir), spent,
                                     !legacy)
                .with_first_party_tools(first_party)
                .with_scope(request.scope)
                .with_pending_lines(agent_policy::classify::PendingLines::of_store(policy_dir)));
        parts.policy = std::move(policy);

        parts.approval_timeout = approval_timeout(policy_dir);

        // Moved only now because the spending sum above still reads through `store`.
        parts.store = std::move(store);
    } catch (const std::system_error& error) {
        // Other system errors go on to the caller, so they are not reported as a thread that could
        // not start.
        if (!is_thread_start_failure(error)) throw;
        return handle->finish_early(run_code::kRuntimeFailed, std::string("runtime: ") + error.what());
    }
    // The parts are moved in, so their references are released by the end of this statement,
    // before freed memory is handed back below.
    const std::int32_t code = execute(handle, request, std::move(parts), std::move(emitter));
    // A reply or tool list from outside may have taken hundreds of megabytes while the run held it.
    platform::returnFreedMemory();
    return code;
}

}  // namespace agent_ffi
