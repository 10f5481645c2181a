/*
 * Runs due schedules one at a time on a worker thread. Each pass first makes sure that no other
 * copy of the application holds the schedule lock, then adds missing default briefings once, then
 * lets `tick` pick the entry that has been due longest. The run itself happens outside the
 * schedule file's lock, so the owner can edit or remove schedules meanwhile; `tick` then looks the
 * entry up again and settles what it finds. `start` launches the worker, and the destructor stops
 * and joins it.
 */
#include "app/agent/schedule_runner.h"

#include "kit/schedule_rules.h"
#include "platform/log.h"
#include "platform/unicode.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace agent_host {
namespace {

constexpr const char* kLockFileName = "schedule.lock";
constexpr const char* kNoKeyOutcome = "No API key configured for the selected provider.";
constexpr const char* kFinishedOutcome = "Finished.";
constexpr const char* kWorkspaceRefusedOutcome = "Skipped: that workspace is excluded from automation.";
constexpr const char* kNothingToReportOutcome =
    "Nothing to report \u2014 no notes were available to summarise.";
constexpr std::int32_t kWorkspaceRefusedCode = 7;

// The memory tool and the notes vault's list, read and search tools: all a scheduled run may use.
const std::vector<std::string>& scheduledTools() {
    static const std::vector<std::string> tools = {"remember", "vault__list", "vault__read", "vault__search"};
    return tools;
}

const platform::Logger& log() {
    static const platform::Logger logger("schedule");
    return logger;
}

// A clock set before 1970 counts as 0, since a cast would make it a huge time at which every
// enabled entry is due.
std::uint64_t unsignedSeconds(std::int64_t seconds) {
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

}  // namespace

// The file asks the provider store and the clock at each call, so a change of provider takes
// effect without a restart, and both classes measure time by the same clock. The lambdas hold the
// services themselves, not this runner.
ScheduleRunner::ScheduleRunner(Services services)
    : services_(std::move(services)),
      file_(ScheduleFile::Services{services_.folder, services_.runtime,
                                   [providers = services_.providers] { return providers->activeId(); },
                                   [clock = services_.clock] { return clock->now(); }}) {}

// The worker uses `lockFd_`, so it is joined before the descriptor is closed, which also gives up
// the lock. The stop request ends the wait between checks but is not passed to a run, so
// destruction waits for a run in progress.
ScheduleRunner::~ScheduleRunner() {
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
    if (lockFd_ >= 0) ::close(lockFd_);
}

void ScheduleRunner::start() {
    std::lock_guard guard(startLock_);
    // A second call does nothing, so there is one worker per runner and one request for permission
    // to notify.
    if (worker_.joinable()) return;
    services_.notifier->requestAuthorization();
    worker_ = std::jthread([this](std::stop_token stop) { loop(stop); });
    log().info("schedule runner started");
}

void ScheduleRunner::loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        if (holdScheduleLock()) {
            if (!defaultsInstalled_) {
                // Set before the attempt, so the defaults are tried once per runner even when
                // briefings are not configured or the save fails.
                defaultsInstalled_ = true;
                installDefaultBriefings();
            }
            tick();
        }
        if (!services_.clock->sleep(checkPeriod, stop)) break;
    }
}

// Returns whether this copy may run schedules: true when it holds the lock or when locking is
// impossible, false only while someone else holds it. Without a stored descriptor each pass tries
// again.
bool ScheduleRunner::holdScheduleLock() {
    if (lockFd_ >= 0) return true;
    const auto lockFile = services_.folder / kLockFileName;
    // Close-on-exec keeps child programs from inheriting the descriptor; one that outlived this
    // process would go on holding the lock.
    int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // An existing lock file that may not be written can still be opened for reading, and flock
    // works on such a descriptor.
    if (fd < 0) fd = ::open(lockFile.c_str(), O_RDONLY | O_CLOEXEC);
    // A read-only data folder without the lock file: the folder itself is locked instead, which
    // every copy then does alike.
    if (fd < 0) fd = ::open(services_.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (!lockRefusalLogged_) {
            log().error("cannot lock " + lockFile.string() + ": " + std::strerror(errno) +
                        "; schedules run unlocked");
            lockRefusalLogged_ = true;
        }
        return true;
    }
    // Non-blocking, because a worker waiting inside flock would not notice a stop request.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        if (error != EWOULDBLOCK) {
            // A file system without locks: run as if alone rather than never.
            if (!lockRefusalLogged_) {
                log().error("cannot lock " + lockFile.string() + ": " + std::strerror(error) +
                            "; schedules run unlocked");
                lockRefusalLogged_ = true;
            }
            return true;
        }
        if (!lockRefusalLogged_) {
            log().info("another copy of the application runs the schedules; trying again each minute");
            lockRefusalLogged_ = true;
        }
        return false;
    }
    // The lock lasts as long as this descriptor stays open, so it is kept until destruction.
    lockFd_ = fd;
    if (lockRefusalLogged_) log().info("this copy of the application runs the schedules now");
    return true;
}

void ScheduleRunner::installDefaultBriefings() {
    if (!services_.briefings->isConfigured()) return;
    long installed = 0;
    file_.change([&](std::vector<Entry>& entries) {
        const std::uint64_t now = unsignedSeconds(services_.clock->now());
        const std::string provider = services_.providers->activeId();
        const auto defaults = services_.briefings->defaultSchedules(now);
        std::vector<Entry> missing;
        for (Entry entry : defaults) {
            // An entry with a default's id counts as present even when the owner has disabled or
            // changed it, so it is not overwritten.
            const bool present = std::any_of(entries.begin(), entries.end(),
                                             [&](const Entry& e) { return sameScheduleId(e.id, entry.id); });
            if (present) continue;
            // No earlier state is given, so a default goes through the same rules as a new entry
            // from the phone and may be saved switched off for the active provider.
            const auto saved =
                kit::ScheduleRules::onSave(entry.enabled, std::nullopt, entry.lastOutcome, provider);
            entry.enabled = saved.enabled;
            entry.lastOutcome = saved.lastOutcome;
            missing.push_back(std::move(entry));
        }
        // With nothing to add the file is not rewritten.
        if (missing.empty()) return false;
        installed = static_cast<long>(missing.size());
        entries.insert(entries.end(), missing.begin(), missing.end());
        return true;
    });
    if (installed > 0) log().info("installed " + std::to_string(installed) + " default briefing schedule(s)");
}

// Runs at most one entry per pass; others that are due wait for the next. The outcome is written
// back only after the run, and the owner is notified last.
void ScheduleRunner::tick() {
    const std::vector<Entry> entries = file_.entries();
    const std::uint64_t now = unsignedSeconds(services_.clock->now());
    const Entry* chosen = nullptr;
    for (const Entry& entry : entries) {
        if (!entry.enabled || entry.nextRunUnix > now) continue;
        // An outcome that could not be saved: this due time has had its run.
        if (settledUnsaved_.contains({platform::toNfc(entry.id), entry.nextRunUnix})) continue;
        // The earliest due time wins, and a tie goes to the entry that comes first in the file. At
        // 1000, with due times 900, 700 and 700, the second entry runs.
        if (!chosen || entry.nextRunUnix < chosen->nextRunUnix) chosen = &entry;
    }
    if (!chosen) return;
    const Entry copy = *chosen;
    log().info("running scheduled task " + copy.id);

    std::string outcome;
    // Asked before any run, so a refused entry costs no model call; the reason becomes its
    // outcome.
    const auto refusal = kit::ScheduleRules::runRefusal(services_.providers->activeId());
    if (refusal) {
        log().info("skipping scheduled task " + copy.id + ": the model cannot run it");
        outcome = *refusal;
    } else if (copy.briefing == "morning" || copy.briefing == "evening") {
        outcome = runBriefing(*copy.briefing);
    } else {
        outcome = runAgent(copy.prompt, copy.scope);
    }

    const bool oneTime = copy.cadence.kind == "once";
    // The list is read afresh and the entry found by id, because it may have changed during the
    // run. A one-time entry that ran is erased. A repeating one gets its next due time, refused or
    // not. A refused one-time entry stays, switched off with the reason, so that the owner's task
    // is not lost.
    const bool saved = file_.change([&](std::vector<Entry>& current) {
        const auto found = std::find_if(current.begin(), current.end(),
                                        [&](const Entry& e) { return sameScheduleId(e.id, copy.id); });
        if (found == current.end()) {
            if (!oneTime || refusal)
                log().info("schedule " + copy.id + " was removed while it ran; not restoring it");
        } else if (oneTime && !refusal) {
            current.erase(found);
        } else if (!oneTime) {
            *found = settled(*found, now, outcome);
        } else {
            found->enabled = false;
            found->lastOutcome = std::string(kit::ScheduleRules::refusedOutcome);
        }
        return true;
    });
    // Remembers the due time together with the id. If the entry due at 700 ran but could not be
    // saved, it is skipped while the file still says 700, and runs again once it has another due
    // time.
    if (!saved) settledUnsaved_.insert({platform::toNfc(copy.id), copy.nextRunUnix});
    services_.notifier->notify(copy.prompt, outcome);
}

// Works out the state after a run from the entry as it is now in the file, so edits made meanwhile
// survive. `ranAt` is the moment the pass chose the entry, not the end of the run, so a long run
// does not shift the next due time. Called inside a change, it uses only `nextRun`, which takes no
// file lock.
ScheduleRunner::Entry ScheduleRunner::settled(const Entry& entry, std::uint64_t ranAt,
                                              const std::string& outcome) {
    const auto next = file_.nextRun(entry.cadence, ranAt);
    if (!next) log().error("disabling schedule " + entry.id + ": unreadable cadence");
    const kit::ScheduleRules::RunState after = kit::ScheduleRules::afterRun(
        {entry.enabled, entry.nextRunUnix, entry.lastRunUnix, entry.lastOutcome}, ranAt, outcome, next);
    Entry result = entry;
    result.enabled = after.enabled;
    result.nextRunUnix = after.nextRunUnix;
    result.lastRunUnix = after.lastRunUnix;
    result.lastOutcome = after.lastOutcome;
    return result;
}

std::string ScheduleRunner::runAgent(const std::string& prompt, const std::optional<std::string>& scope) {
    const auto key = services_.credentials->resolvedKeyForActiveProvider();
    if (!key) return kNoKeyOutcome;
    // Written by the run's events, read after the run returned.
    std::mutex boxLock;
    // Stands when the run returns 0 without a done or error event; otherwise the text of the last
    // such event replaces it.
    std::string box = kFinishedOutcome;
    bool closed = false;
    const std::int32_t code =
        services_.tasks->run(prompt, *key, services_.persona(), scope, scheduledTools(), true,
                             [&](kit::TaskEventKind kind, const std::string& text) {
                                 if (kind != kit::TaskEventKind::done && kind != kit::TaskEventKind::error)
                                     return;
                                 std::lock_guard guard(boxLock);
                                 box = text;
                                 closed = true;
                             });
    // Tested before the box, so a refused workspace is reported as such whatever events arrived.
    if (code == kWorkspaceRefusedCode)
        return services_.runtime->lastErrorText().value_or(kWorkspaceRefusedOutcome);
    std::lock_guard guard(boxLock);
    // A run the runtime could not start reports no event of its own: its reason is the last
    // error, never "Finished.".
    if (code != 0 && !closed) return services_.runtime->lastErrorText().value_or("unknown error");
    return box;
}

std::string ScheduleRunner::runBriefing(const std::string& slot) {
    // Read once, so that the prompt and the filed report carry the same date even when the run
    // passes midnight.
    const std::int64_t date = services_.clock->now();
    const auto prompt = services_.briefings->prompt(slot, date);
    // Without a prompt no model is called and nothing is filed.
    if (!prompt) return kNothingToReportOutcome;
    const std::string report = runAgent(*prompt, std::nullopt);
    const auto filed = services_.briefings->write(report, slot, date);
    // When filing fails the report still reaches the owner as the outcome, only without the line
    // naming the file.
    if (!filed) return report;
    return "Filed " + filed->filename().string() + ".\n\n" + report;
}

}  // namespace agent_host
