/*
 * Runs submitted prompts one at a time and sends their events to the listening sessions. submit
 * either starts a run or queues the prompt; launch gives each run a detached thread, and
 * finishAndDrain at its end starts the next in the queue. Each run has a number, and a run whose
 * number is no longer currentRun_ can neither broadcast nor drain the queue. lock_ guards the run
 * state, the queue, the event history and the listeners, while the sends themselves happen on the
 * strand.
 */
#include "app/agent/agent_coordinator.h"

#include "app/agent/task_bounds.h"
#include "kit/frame.h"
#include "kit/quiet_reach.h"
#include "kit/secure_session.h"
#include "platform/freed_memory.h"
#include "platform/log.h"

#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace agent_host {

namespace asio = boost::asio;

namespace {

const platform::Logger& coordinatorLog() {
    static const platform::Logger log("agent-coordinator");
    return log;
}

constexpr std::string_view kNoKey = "No API key configured for the selected provider.";
constexpr std::string_view kWorkspaceExcluded = "That workspace is excluded from automation.";
constexpr std::string_view kCouldNotStart =
    "The agent could not start. Check Screen Recording and Accessibility permissions, then try again.";

// The count is the queue's length after the new prompt was added, which equals the running task
// plus those waiting before it. The first prompt queued behind a running task reads "1 ahead".
std::string queuedNotice(std::size_t ahead) {
    return "Queued (" + std::to_string(ahead) + " ahead of it) \u2014 starts when the current task finishes.";
}

// The event that closes a run whose code calls for one; none when the run's own events say
// enough. `closed` tells whether the run sent a done or error event itself.
std::optional<std::string> closingText(const RunOutcome& outcome, bool closed) {
    switch (outcome.code) {
        case run_code::kDone:
        case run_code::kBadArguments:  // the bridge has sent the runtime's reason
            return std::nullopt;
        case run_code::kRefusedByWorkspace:
            return outcome.lastError.value_or(std::string(kWorkspaceExcluded));
        case run_code::kBackendFailed:
        case run_code::kRuntimeFailed:
            return std::string(kCouldNotStart);
        case run_code::kTaskStoreFailed:
        case run_code::kNoProvider:
            // The runtime's reason (an unwritable folder, no model) says more than the permissions.
            return outcome.lastError.value_or(std::string(kCouldNotStart));
        // Other codes get a closing event only if the run sent none itself, so a run that reported
        // its error and then ended with such a code isn't closed twice.
        default:
            if (closed) return std::nullopt;
            return outcome.lastError.value_or("unknown error");
    }
}

// The arguments are taken by value because the coroutine outlives the call that spawned it. A
// failed send removes that one listener, and nothing is done once the coordinator is gone.
asio::awaitable<void> sendTo(std::weak_ptr<AgentCoordinator> weak, kit::Uuid id,
                             std::shared_ptr<kit::SecureSession> session, kit::ControlFrame frame,
                             std::function<void(const kit::Uuid&)> drop) {
    try {
        co_await session->send(kit::Frame(std::move(frame)));
    } catch (...) {
        if (weak.lock()) drop(id);
    }
}

}  // namespace

std::shared_ptr<AgentCoordinator> AgentCoordinator::create(const asio::any_io_executor& executor,
                                                           Services services) {
    // launch and broadcast use weak_from_this and shared_from_this, so the object has to be owned
    // by a shared_ptr.
    return std::shared_ptr<AgentCoordinator>(new AgentCoordinator(executor, std::move(services)));
}

AgentCoordinator::AgentCoordinator(const asio::any_io_executor& executor, Services services)
    : strand_(asio::make_strand(executor)), services_(std::move(services)) {}

kit::Uuid AgentCoordinator::addListener(std::shared_ptr<kit::SecureSession> session) {
    const auto id = kit::Uuid::random();
    std::lock_guard guard(lock_);
    listeners_[id] = std::move(session);
    return id;
}

void AgentCoordinator::removeListener(const kit::Uuid& id) {
    std::lock_guard guard(lock_);
    listeners_.erase(id);
}

void AgentCoordinator::submit(const std::string& prompt, const std::string& scope, kit::TaskReach reach) {
    Pending pending{prompt, scope, reach};
    std::uint64_t run = 0;
    std::size_t ahead = 0;
    {
        std::lock_guard guard(lock_);
        // The test and the start share one lock, so two prompts submitted together can't both find
        // the coordinator idle.
        if (!isRunning_) {
            run = beginLocked(pending);
        } else {
            queued_.push_back(std::move(pending));
            ahead = queued_.size();
            run = currentRun_;
        }
    }
    // A queued prompt has at least 1 ahead, so 0 marks the prompt that was begun above. launch and
    // broadcast come after the lock is released, as broadcast takes it itself.
    if (ahead == 0) {
        launch(std::move(pending), run);
    } else {
        // Sent under the running task's number, so it passes the check in broadcast and joins that
        // task's history.
        broadcast(run, kit::TaskEventKind::started, queuedNotice(ahead));
    }
}

void AgentCoordinator::cancelAll() {
    {
        std::lock_guard guard(lock_);
        // Emptied before the runs are cancelled, so the stopped run finds nothing to start in
        // finishAndDrain. currentRun_ stays as it is, so that run's last events still reach the
        // listeners until a newer prompt begins.
        queued_.clear();
        isRunning_ = false;
        activePrompt_.reset();
    }
    services_.bridge->cancelRuns();
}

std::string AgentCoordinator::snapshotJSON() {
    std::lock_guard guard(lock_);
    if (!isRunning_ || !activePrompt_) return std::string(kit::ActiveTaskSnapshot::idle);
    const std::vector<kit::ActiveTaskSnapshot::Event> events(activeEvents_.begin(), activeEvents_.end());
    return kit::ActiveTaskSnapshot::json(*activePrompt_, static_cast<std::int64_t>(queued_.size()), events,
                                         kSnapshotBudget);
}

// The caller must hold lock_. Raising the number is what makes broadcast and finishAndDrain ignore
// the runs before this one.
std::uint64_t AgentCoordinator::beginLocked(const Pending& pending) {
    isRunning_ = true;
    activePrompt_ = pending.prompt;
    activeEvents_.clear();
    return ++currentRun_;
}

void AgentCoordinator::launch(Pending pending, std::uint64_t run) {
    // Ends whatever still runs in the runtime, a scheduled run included.
    services_.bridge->cancelRuns();
    // Raised before the thread starts, so there is no moment when a launched run isn't counted.
    liveRuns_->fetch_add(1);
    // The thread holds copies of the services and the counter's pointer but only a weak reference
    // to the coordinator, so it may outlive the coordinator without keeping it alive.
    std::thread([weak = weak_from_this(), services = services_, pending = std::move(pending), run,
                 alive = liveRuns_] {
        runTask(weak, services, pending, run);
        // What the run read from outside is gone by now; without this the process would keep
        // the high-water mark of its largest reply.
        platform::returnFreedMemory();
        alive->fetch_sub(1);
    }).detach();
}

void AgentCoordinator::runTask(std::weak_ptr<AgentCoordinator> weak, Services services, Pending pending,
                               std::uint64_t run) {
    bool closed = false;
    // closed is captured by reference, so emit mustn't be kept beyond this function. The bridge
    // calls it on this same thread, hence no lock around the flag.
    const AgentTaskRunner::Emit emit = [weak, run, &closed](kit::TaskEventKind kind,
                                                            const std::string& text) {
        if (kind == kit::TaskEventKind::done || kind == kit::TaskEventKind::error) closed = true;
        if (const auto self = weak.lock()) self->broadcast(run, kind, text);
    };

    // Wrapped in a lambda so that each early return still reaches finishAndDrain below. Otherwise
    // isRunning_ would stay true and later prompts would only queue.
    [&] {
        if (pending.reach == kit::TaskReach::quiet &&
            !kit::QuietReach::isSupported(services.providers->activeId())) {
            emit(kit::TaskEventKind::error, std::string(kit::QuietReach::taskRefusal));
            return;
        }
        const auto key = services.apiKey();
        if (!key) {
            emit(kit::TaskEventKind::error, std::string(kNoKey));
            return;
        }
        const TaskBounds bounds(pending.reach);
        const std::optional<std::string> scope =
            pending.scope.empty() ? std::nullopt : std::optional<std::string>(pending.scope);
        const RunOutcome outcome = services.bridge->runReporting(
            pending.prompt, *key, services.persona(), scope, bounds.allowedTools, bounds.headless, emit);
        if (const auto text = closingText(outcome, closed)) emit(kit::TaskEventKind::error, *text);
    }();

    if (const auto self = weak.lock()) self->finishAndDrain(run);
}

void AgentCoordinator::broadcast(std::uint64_t run, kit::TaskEventKind kind, const std::string& text) {
    std::lock_guard guard(lock_);
    // A stopped run that ends after a newer prompt has started: its last events belong to its
    // own task only, not to the newer one's phones and snapshot.
    if (run != currentRun_) return;
    // Recorded even with no listener, since snapshotJSON reads this history. Beyond kEventHistory
    // the oldest events go first.
    activeEvents_.push_back({kind, text});
    while (activeEvents_.size() > kEventHistory) activeEvents_.pop_front();
    if (listeners_.empty()) return;
    // Posted under the lock, so each phone's sends start in the order the events were recorded.
    asio::post(strand_, [self = shared_from_this(), listeners = listeners_,
                         frame = kit::ControlFrame(kit::ControlFrame::TaskEvent{kind, text})] {
        for (const auto& [id, session] : listeners) {
            // Each session gets its own coroutine, so one slow phone doesn't hold up the others.
            asio::co_spawn(
                self->strand_,
                sendTo(self, id, session, frame,
                       [weak = std::weak_ptr<AgentCoordinator>(self)](const kit::Uuid& failed) {
                           const auto coordinator = weak.lock();
                           if (!coordinator) return;
                           std::lock_guard guard(coordinator->lock_);
                           // Several sends to one session may fail; only the first still finds the
                           // entry, so the drop is logged once.
                           if (coordinator->listeners_.erase(failed) == 1)
                               coordinatorLog().debug("dropped a listener that stopped accepting frames");
                       }),
                asio::detached);
        }
    });
}

void AgentCoordinator::finishAndDrain(std::uint64_t run) {
    std::optional<Pending> next;
    std::uint64_t nextRun = 0;
    {
        std::lock_guard guard(lock_);
        if (run != currentRun_) return;  // a newer prompt runs; its own end drains the queue
        isRunning_ = false;
        activePrompt_.reset();
        if (queued_.empty()) return;
        // Taken and begun under the same lock that cleared isRunning_, so a prompt submitted at
        // this moment is queued and can't overtake the waiting ones. With B and C queued behind A,
        // the end of A starts B, and the end of B starts C.
        next = std::move(queued_.front());
        queued_.pop_front();
        nextRun = beginLocked(*next);
    }
    launch(std::move(*next), nextRun);
}

}  // namespace agent_host
