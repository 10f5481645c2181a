#pragma once
// What the remote-control host uses of the agent host: the agent coordinator and its listener
// table, the broadcaster of fresh agent lists, the file views and edits that answer the phone's
// agent requests, and the services the host model starts. Each is an interface so the host can
// be built and tested before (and apart from) the agent host; AgentServices groups one instance
// of each so a single object can be handed to the session accepter, the session runners and the
// host model. Test doubles: app/host/fake_agent_services.h.
//
// Every operation here is thread-safe, never throws and returns quickly unless noted; each
// implementation guards its own state.

#include "kit/control_frame.h"
#include "kit/uuid.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kit {
class SecureSession;
}

namespace host {

// The one agent coordinator of the application. Runs one prompt at a time, queues the others
// and sends every task event and queue notice to each session in its listener table.
class AgentCoordinator {
public:
    virtual ~AgentCoordinator() = default;

    // Files the session in the listener table under a fresh random id and returns the id.
    virtual kit::Uuid addListener(std::shared_ptr<kit::SecureSession> session) = 0;
    // Removes the entry; an id that is not there changes nothing.
    virtual void removeListener(const kit::Uuid& id) = 0;

    // Starts the prompt when none runs (cancelling any run still in progress, a scheduled one
    // too) and returns without waiting for the run. While a prompt runs, queues this one and
    // sends every listener a `started` task event "Queued (N ahead of it) — starts when the
    // current task finishes.", then returns. An empty scope means none.
    virtual void submit(const std::string& prompt, const std::string& scope, kit::TaskReach reach) = 0;
    // Empties the queue, forgets the active prompt and cancels every run; sends nothing.
    virtual void cancelAll() = 0;
    // The active task's snapshot JSON while a prompt runs (within 65249 bytes), else "{}".
    virtual std::string snapshotJSON() = 0;
};

// A callback that takes one fresh agent list (memory, history or schedules). Called from any
// thread; must not block.
using BrainSink = std::function<void(const kit::ControlFrame&)>;

// Hands fresh agent lists to every registered sink when the agent's files change.
class BrainBroadcast {
public:
    virtual ~BrainBroadcast() = default;
    // Stores the sink under the next token of a counter and returns the token.
    virtual std::int64_t registerSink(BrainSink sink) = 0;
    // Removes the sink stored under the token; an unknown token changes nothing.
    virtual void unregisterSink(std::int64_t token) = 0;
};

// Watches the agent's data folder and its "tasks" folder, feeding BrainBroadcast.
class BrainWatcher {
public:
    virtual ~BrainWatcher() = default;
    // Queues the set-up on the watcher's own thread and returns at once; reports nothing.
    virtual void start() = 0;
};

// The agent's data folder and the views of its files that the phone reads and edits.
class AgentDataStore {
public:
    virtual ~AgentDataStore() = default;
    // The agent's data folder.
    virtual std::filesystem::path root() const = 0;
    // "memory.json" as a compact JSON array, newest "updated_at_unix" first; "[]" when missing
    // or not an array of objects.
    virtual std::string memoryJSON() = 0;
    // Removes the memory entries with the key and saves; failures are logged, not reported.
    virtual void forget(const std::string& key) = 0;
    // Stores an owner-stated fact under the key and saves; failures are logged, not reported.
    virtual void remember(const std::string& key, const std::string& value) = 0;
    // The text of "workspaces.json" unchanged, or {"workspaces":[]}.
    virtual std::string workspacesJSON() = 0;
    // Summaries of the newest `limit` task records as a JSON array; "[]" on failure. Also
    // deletes all but the newest 200 task records. May block briefly.
    virtual std::string historyJSON(int limit) = 0;
};

class BriefingRunner {
public:
    virtual ~BriefingRunner() = default;
    // The newest `limit` briefing reports as a JSON array of {"date", "slot", "body"}; "[]" on
    // failure.
    virtual std::string recentJSON(int limit) = 0;
};

class FollowupStore {
public:
    virtual ~FollowupStore() = default;
    // The items of "followups.md" as a JSON array of {"id", "text", "done"}; "[]" on failure.
    virtual std::string listJSON() = 0;
    // Adds an item (empty id, non-empty text) or changes the item with that id, then rewrites
    // the file. An id no longer in the file is ignored.
    virtual void upsert(const std::string& id, const std::string& text, bool done) = 0;
    // Removes the item and rewrites the file.
    virtual void remove(const std::string& id) = 0;
};

class ProviderStore {
public:
    virtual ~ProviderStore() = default;
    // The active provider's id; "claude" when none is stored.
    virtual std::string activeId() = 0;
    // Stores the provider (and the model when not empty): none when stored, else why not (a
    // sentence for the phone). Failures are logged too.
    virtual std::optional<std::string> setActive(const std::string& id, const std::string& model) = 0;
    // The provider options as a JSON array of {"id", "name", "detail", "available",
    // "needsKey"}; "[]" on failure. May wait up to 0.6 s for the local model server.
    virtual std::string availableJSON() = 0;
};

// The agent's scheduled runs ("schedule.json").
class ScheduleRunner {
public:
    virtual ~ScheduleRunner() = default;
    // Starts the tick loop (adding the default briefing schedules) on the first call; later
    // calls do nothing. Returns without waiting for a tick.
    virtual void start() = 0;
    // Replaces or adds the entry given as JSON text and saves; text that is not a valid entry
    // changes nothing.
    virtual void upsert(const std::string& json) = 0;
    // Removes the entry with the id and saves.
    virtual void remove(const std::string& id) = 0;
};

class AgentCredentials {
public:
    virtual ~AgentCredentials() = default;
    // Moves a legacy stored model API key into the secret store when the store holds none.
    // Synchronous; never fails.
    virtual void migrateLegacyKeyIfNeeded() = 0;
    // The model API key (the environment's, else the stored one), or none.
    virtual std::optional<std::string> loadAPIKey() const = 0;
    // The key to hand to a run of the active provider; none means the run must not start.
    virtual std::optional<std::string> resolvedKeyForActiveProvider() const = 0;
};

// One of each, shared by the accepter, every session runner and the host model for the life of
// the application. All members are set.
struct AgentServices {
    std::shared_ptr<AgentCoordinator> coordinator;
    std::shared_ptr<BrainBroadcast> brainBroadcast;
    std::shared_ptr<BrainWatcher> brainWatcher;
    std::shared_ptr<AgentDataStore> dataStore;
    std::shared_ptr<BriefingRunner> briefings;
    std::shared_ptr<FollowupStore> followups;
    std::shared_ptr<ProviderStore> providers;
    std::shared_ptr<ScheduleRunner> schedules;
    std::shared_ptr<AgentCredentials> credentials;
};

}  // namespace host
