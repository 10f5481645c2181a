#pragma once
// Runs the owner's schedules with nobody watching. Once started, one worker thread checks
// "schedule.json" at once and then 60 seconds after each check ended; a check runs at most one
// due entry (the earliest due, the first in the file among equals): its prompt, or a morning or
// evening briefing whose report is filed into the notes folder, headless, with only the memory
// and notes tools. The entry then records its outcome and next due time (a one-time entry is
// removed), and a notification says how it went. While the active provider is "claude-code"
// nothing runs; the entry records why. At start the default briefings are added when a notes
// folder is configured.
//
// Only one running copy of the application runs schedules: the runner holds an advisory lock
// on "schedule.lock" in the data folder and checks nothing while another copy holds it. An
// outcome that cannot be saved is remembered, so the entry is not run again for the same due
// time. `upsert` and `remove` (the phone's changes) run on their caller's thread; every change
// of the file is serialised by the file's lock. Thread-safe.

#include "app/agent/agent_task_runner.h"
#include "app/agent/schedule_clock.h"
#include "app/agent/schedule_file.h"
#include "app/agent/scheduled_briefings.h"
#include "app/host/agent_services.h"
#include "platform/notifier.h"

#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace agent_host {

class ScheduleRunner final : public host::ScheduleRunner {
public:
    using Entry = ScheduleEntry;

    struct Services {
        std::filesystem::path folder;  // the agent data folder
        std::shared_ptr<ScheduleClock> clock;
        std::shared_ptr<platform::Notifier> notifier;
        std::shared_ptr<host::ProviderStore> providers;
        std::shared_ptr<AgentTaskRunner> tasks;
        std::shared_ptr<ScheduledBriefings> briefings;
        std::shared_ptr<AgentRuntime> runtime;                // due times and the last error
        std::shared_ptr<host::AgentCredentials> credentials;  // the key for the active provider
        std::function<std::string()> persona;                 // the stored persona
    };

    // The seconds between the end of one check and the start of the next.
    static constexpr std::chrono::seconds checkPeriod{60};

    explicit ScheduleRunner(Services services);
    // Stops the loop after the check in progress and waits for it.
    ~ScheduleRunner() override;
    ScheduleRunner(const ScheduleRunner&) = delete;
    ScheduleRunner& operator=(const ScheduleRunner&) = delete;

    void start() override;
    void upsert(const std::string& json) override { file_.upsert(json); }
    void remove(const std::string& id) override { file_.remove(id); }

    ScheduleFile& file() { return file_; }

private:
    void loop(std::stop_token stop);
    // Takes the lock that keeps a second copy of the application from running schedules;
    // true while this runner holds it.
    bool holdScheduleLock();
    void installDefaultBriefings();
    void tick();
    std::string runAgent(const std::string& prompt, const std::optional<std::string>& scope);
    std::string runBriefing(const std::string& slot);
    Entry settled(const Entry& entry, std::uint64_t ranAt, const std::string& outcome);

    Services services_;
    ScheduleFile file_;
    std::mutex startLock_;
    std::jthread worker_;
    // Worker thread only.
    int lockFd_ = -1;
    bool lockRefusalLogged_ = false;
    bool defaultsInstalled_ = false;
    // (id in NFC, due time) of entries that ran but whose outcome could not be saved.
    std::set<std::pair<std::string, std::uint64_t>> settledUnsaved_;
};

}  // namespace agent_host
