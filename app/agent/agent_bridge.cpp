/*
 * Turns a blocking, callback-based call into the agent runtime into an ordered series of events on
 * the caller's thread. runReporting starts a thread that makes the call, while onEvent copies each
 * event into a shared EventSink. The caller's loop empties that queue and stops once the return
 * code is set and no events are left. Then it joins the thread and, for a code other than 0,
 * fetches and logs the runtime's error text.
 */
#include "app/agent/agent_bridge.h"

#include "platform/log.h"
#include "platform/unicode.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace agent_host {

namespace {

const platform::Logger& bridgeLog() {
    static const platform::Logger log("agent-bridge");
    return log;
}

// One run's events between the runtime's thread and the caller's: the runtime's callback only
// appends; the caller takes them out in order until the run has ended and the queue is empty.
struct EventSink {
    std::mutex lock;
    std::condition_variable changed;
    std::deque<std::pair<kit::TaskEventKind, std::string>> events;
    // Empty while the runtime call is still going; once set, the loop ends as soon as the queue is
    // empty.
    std::optional<std::int32_t> code;

    void yield(kit::TaskEventKind kind, std::string text) {
        {
            std::lock_guard guard(lock);
            events.emplace_back(kind, std::move(text));
        }
        // Notified after the lock is released, so the woken caller needn't wait for it at once.
        changed.notify_one();
    }

    void finish(std::int32_t result) {
        {
            std::lock_guard guard(lock);
            code = result;
        }
        changed.notify_one();
    }
};

std::string decoded(const char* text) {
    return text ? platform::fromUtf8Lossy(text) : std::string();
}

// Runs inside the runtime's call, where context is the EventSink given to runScoped. The strings
// are converted to owned copies before it returns, so the queue holds no pointer of the runtime's.
void onEvent(const char* kind, const char* text, void* context) {
    if (!context) return;
    auto* sink = static_cast<EventSink*>(context);
    sink->yield(AgentBridge::kind(kind ? decoded(kind) : std::string("thinking")), decoded(text));
}

// A C string cuts a text at its first NUL; a space keeps the rest of it.
std::string withoutNul(std::string text) {
    std::replace(text.begin(), text.end(), '\0', ' ');
    return text;
}

std::optional<std::string> toolListText(const std::optional<std::vector<std::string>>& tools) {
    // No list and an empty list stay different: the first becomes a null pointer for the runtime,
    // the second the text "[]".
    if (!tools) return std::nullopt;
    try {
        return nlohmann::json(*tools).dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;  // a name that is not UTF-8: no list, as if none were given
    }
}

}  // namespace

std::string storedPersona(const host::UserDefaults& defaults) {
    if (auto stored = defaults.get(host::defaults::persona)) return *stored;
    return std::string(kBuiltInPersona);
}

AgentBridge::AgentBridge(std::shared_ptr<AgentRuntime> runtime, std::filesystem::path dataFolder)
    : runtime_(std::move(runtime)), dataFolder_(std::move(dataFolder)) {}

kit::TaskEventKind AgentBridge::kind(std::string_view name) {
    if (name == "started") return kit::TaskEventKind::started;
    if (name == "action") return kit::TaskEventKind::action;
    if (name == "done") return kit::TaskEventKind::done;
    if (name == "error") return kit::TaskEventKind::error;
    return kit::TaskEventKind::thinking;
}

RunOutcome AgentBridge::runReporting(const std::string& prompt, const std::string& apiKey,
                                     const std::string& persona, const std::optional<std::string>& scope,
                                     const std::optional<std::vector<std::string>>& allowedTools,
                                     bool headless, const Emit& emit) {
    auto sink = std::make_shared<EventSink>();
    struct Strings {
        std::string prompt, apiKey, storeDirectory, persona;
        std::optional<std::string> scope, tools;
    };
    Strings strings{withoutNul(prompt),
                    apiKey,
                    storeDirectory().string(),
                    withoutNul(persona),
                    scope ? std::optional<std::string>(withoutNul(*scope)) : std::nullopt,
                    toolListText(allowedTools)};

    // The thread owns its strings and a hold on the sink until the runtime has returned.
    std::thread runThread([runtime = runtime_, sink, strings = std::move(strings), headless] {
        // The pointers lead into strings captured by this lambda, so they stay valid for the whole
        // call. An absent scope or tool list is passed as null and not as an empty text.
        const std::int32_t code = runtime->runScoped(
            strings.prompt.c_str(), strings.apiKey.c_str(), strings.storeDirectory.c_str(),
            strings.persona.c_str(), strings.scope ? strings.scope->c_str() : nullptr,
            strings.tools ? strings.tools->c_str() : nullptr, headless ? 1u : 0u, &onEvent, sink.get());
        // Must come after runScoped returns, so that events queued during the call are there
        // before the code is seen.
        sink->finish(code);
    });

    std::int32_t code = run_code::kDone;
    for (;;) {
        std::unique_lock lock(sink->lock);
        sink->changed.wait(lock, [&] { return !sink->events.empty() || sink->code; });
        // The code counts only once the queue is empty. With two events and a code waiting, the
        // loop emits twice and takes the code on the third turn, so the last events aren't lost.
        if (sink->events.empty()) {
            code = *sink->code;
            break;
        }
        auto event = std::move(sink->events.front());
        sink->events.pop_front();
        // Released before emit, so a slow receiver doesn't block the runtime's callback in yield.
        lock.unlock();
        if (emit) emit(event.first, event.second);
    }
    // The thread has already set its code, so little of it is left to wait for; destroying it
    // unjoined would end the process.
    runThread.join();

    RunOutcome outcome{code, std::nullopt};
    if (code == run_code::kDone) return outcome;
    outcome.lastError = runtime_->lastErrorText();
    const std::string detail = outcome.lastError.value_or("unknown error");
    bridgeLog().error("the agent run ended with code " + std::to_string(code) + ": " + detail);
    // A run refused for its arguments gets its error event here, and closingText in the
    // coordinator adds none for this code, so the reason is sent once.
    if (code == run_code::kBadArguments && emit) emit(kit::TaskEventKind::error, detail);
    return outcome;
}

}  // namespace agent_host
