/*
 * Stands in for the agent services with objects that log calls as text and return canned JSON or
 * state set by the test. Code under test calls them through the service interfaces, while the test
 * uses the concrete types to set answers beforehand and to read the log or stored state
 * afterwards. The fakes derive from a common call log and mostly guard their own fields with its
 * mutex. Most changing calls are only logged and do not alter the canned answers.
 */
#pragma once
// Test doubles for the agent host's services: each records its calls in order and answers with
// texts a test can set. Thread-safe. FakeAgentServices makes one of each and offers them both as
// the fakes (to set and inspect) and as an AgentServices (to hand to the code under test).

#include "app/host/agent_services.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace host {

// The calls a fake has seen, as readable lines: "submit(prompt|scope|2)", "historyJSON(30)".
class FakeCallLog {
public:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> calls() const {
        // Returns a copy, so a test can go through it while other threads go on recording.
        std::lock_guard lock(mutex_);
        return calls_;
    }
    void clear() {
        // Only the log is emptied; answers, listeners and other state set on the fake stay as they
        // are.
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

protected:
    // Shared with the derived fakes, which guard their own fields with it. It is not recursive and
    // record() locks it, so a method must call record() before taking the lock itself, never while
    // holding it.
    mutable std::mutex mutex_;

private:
    std::vector<std::string> calls_;
};

class FakeAgentCoordinator : public AgentCoordinator, public FakeCallLog {
public:
    kit::Uuid addListener(std::shared_ptr<kit::SecureSession> session) override {
        const kit::Uuid id = kit::Uuid::random();
        // The log carries the same random id that is returned, so a test can match this line with
        // the later removeListener line.
        record("addListener(" + id.toString() + ")");
        std::lock_guard lock(mutex_);
        // The map shares ownership, so a session stays alive at least until its listener is
        // removed or the fake is destroyed.
        listeners_[id] = std::move(session);
        return id;
    }
    void removeListener(const kit::Uuid& id) override {
        record("removeListener(" + id.toString() + ")");
        std::lock_guard lock(mutex_);
        // An unknown id changes nothing here, but the call is in the log all the same.
        listeners_.erase(id);
    }
    void submit(const std::string& prompt, const std::string& scope, kit::TaskReach reach) override {
        // The reach is logged as the number of its enum value. Parts are joined without escaping,
        // so prompt "a|b" with scope "c" and prompt "a" with scope "b|c" give the same line; tests
        // that compare lines should avoid "|" in their texts.
        record("submit(" + prompt + "|" + scope + "|" + std::to_string(static_cast<int>(reach)) + ")");
    }
    void cancelAll() override { record("cancelAll()"); }
    std::string snapshotJSON() override {
        record("snapshotJSON()");
        std::lock_guard lock(mutex_);
        return snapshot_;
    }

    void setSnapshot(std::string json) {
        std::lock_guard lock(mutex_);
        snapshot_ = std::move(json);
    }
    std::map<kit::Uuid, std::shared_ptr<kit::SecureSession>> listeners() const {
        std::lock_guard lock(mutex_);
        return listeners_;
    }

private:
    std::map<kit::Uuid, std::shared_ptr<kit::SecureSession>> listeners_;
    std::string snapshot_ = "{}";
};

// Keeps real registrations instead of canned answers: sinks are stored by token, and broadcast()
// lets the test deliver a frame to them. Registering and unregistering show in sinkCount(), not in
// the call log.
class FakeBrainBroadcast : public BrainBroadcast, public FakeCallLog {
public:
    std::int64_t registerSink(BrainSink sink) override {
        std::lock_guard lock(mutex_);
        // Tokens count up from 0 and are not reused: after 0 and 1 are handed out and 0 is
        // unregistered, the next sink gets 2, so an old token cannot remove a newer sink.
        const std::int64_t token = next_++;
        sinks_[token] = std::move(sink);
        return token;
    }
    void unregisterSink(std::int64_t token) override {
        std::lock_guard lock(mutex_);
        sinks_.erase(token);
    }
    // Calls every stored sink with the frame, as the folder watcher does.
    void broadcast(const kit::ControlFrame& frame) {
        // The sinks are copied under the lock and called after it is released, so a sink may
        // register or unregister from within its call. Such a change counts from the next
        // broadcast; this one still goes to every sink in the copy.
        std::vector<BrainSink> sinks;
        {
            std::lock_guard lock(mutex_);
            for (auto& [token, sink] : sinks_) sinks.push_back(sink);
        }
        // The map is ordered by token, so sinks hear the frame in the order they registered.
        for (auto& sink : sinks) sink(frame);
    }
    size_t sinkCount() const {
        std::lock_guard lock(mutex_);
        return sinks_.size();
    }

private:
    std::map<std::int64_t, BrainSink> sinks_;
    std::int64_t next_ = 0;
};

class FakeBrainWatcher : public BrainWatcher, public FakeCallLog {
public:
    // Nothing is watched and no frame is sent; a test that needs one calls broadcast() on the
    // FakeBrainBroadcast itself.
    void start() override { record("start()"); }
};

// Answers each JSON read with a text held in memory and does not touch the disk. The texts are
// returned as set, without parsing, so a test can also supply malformed JSON.
class FakeAgentDataStore : public AgentDataStore, public FakeCallLog {
public:
    explicit FakeAgentDataStore(std::filesystem::path root = {}) : root_(std::move(root)) {}

    std::filesystem::path root() const override { return root_; }
    std::string memoryJSON() override {
        record("memoryJSON()");
        std::lock_guard lock(mutex_);
        return memory_;
    }
    // Leaves memory_ alone: a test that expects the key to be gone from memoryJSON() has to call
    // setMemory() itself.
    void forget(const std::string& key) override { record("forget(" + key + ")"); }
    void remember(const std::string& key, const std::string& value) override {
        record("remember(" + key + "|" + value + ")");
    }
    std::string workspacesJSON() override {
        record("workspacesJSON()");
        std::lock_guard lock(mutex_);
        return workspaces_;
    }
    std::string historyJSON(int limit) override {
        // The limit is only logged; the whole text set by the test comes back, however many
        // entries it has.
        record("historyJSON(" + std::to_string(limit) + ")");
        std::lock_guard lock(mutex_);
        return history_;
    }

    void setRoot(std::filesystem::path root) {
        std::lock_guard lock(mutex_);
        root_ = std::move(root);
    }
    void setMemory(std::string json) {
        std::lock_guard lock(mutex_);
        memory_ = std::move(json);
    }
    void setWorkspaces(std::string json) {
        std::lock_guard lock(mutex_);
        workspaces_ = std::move(json);
    }
    void setHistory(std::string json) {
        std::lock_guard lock(mutex_);
        history_ = std::move(json);
    }

private:
    std::filesystem::path root_;
    std::string memory_ = "[]";
    // Unlike the other defaults here, an object around the list rather than a bare array.
    std::string workspaces_ = R"({"workspaces":[]})";
    std::string history_ = "[]";
};

class FakeBriefingRunner : public BriefingRunner, public FakeCallLog {
public:
    std::string recentJSON(int limit) override {
        // As with historyJSON(), the limit goes into the log and does not shorten the answer.
        record("recentJSON(" + std::to_string(limit) + ")");
        std::lock_guard lock(mutex_);
        return briefings_;
    }
    void setBriefings(std::string json) {
        std::lock_guard lock(mutex_);
        briefings_ = std::move(json);
    }

private:
    std::string briefings_ = "[]";
};

class FakeFollowupStore : public FollowupStore, public FakeCallLog {
public:
    std::string listJSON() override {
        record("listJSON()");
        std::lock_guard lock(mutex_);
        return list_;
    }
    void upsert(const std::string& id, const std::string& text, bool done) override {
        // The flag is written as a word, so upsert("7", "call", true) is logged as
        // "upsert(7|call|true)". The list that listJSON() returns does not change; setList() does
        // that.
        record("upsert(" + id + "|" + text + "|" + (done ? "true" : "false") + ")");
    }
    void remove(const std::string& id) override { record("remove(" + id + ")"); }
    void setList(std::string json) {
        std::lock_guard lock(mutex_);
        list_ = std::move(json);
    }

private:
    std::string list_ = "[]";
};

// The one store here whose logged change also shows in a later read: after setActive("x", "m")
// succeeds, activeId() answers "x". The model is kept only in the log.
class FakeProviderStore : public ProviderStore, public FakeCallLog {
public:
    std::string activeId() override {
        record("activeId()");
        std::lock_guard lock(mutex_);
        return active_;
    }
    // Records the call and makes the id the active one, as the real store does; once failing,
    // it keeps the choice and answers with the failure instead.
    std::optional<std::string> setActive(const std::string& id, const std::string& model) override {
        record("setActive(" + id + "|" + model + ")");
        std::lock_guard lock(mutex_);
        // Checked after recording, so a refused choice is in the log too, while active_ keeps its
        // earlier value.
        if (setFailure_) return setFailure_;
        active_ = id;
        return std::nullopt;
    }
    // What setActive answers from now on (none: it stores the choice).
    void setSetFailure(std::optional<std::string> failure) {
        std::lock_guard lock(mutex_);
        setFailure_ = std::move(failure);
    }
    std::string availableJSON() override {
        record("availableJSON()");
        std::lock_guard lock(mutex_);
        return available_;
    }
    void setAvailable(std::string json) {
        std::lock_guard lock(mutex_);
        available_ = std::move(json);
    }

private:
    std::string active_ = "claude";
    std::string available_ = "[]";
    std::optional<std::string> setFailure_;
};

class FakeScheduleRunner : public ScheduleRunner, public FakeCallLog {
public:
    void start() override { record("start()"); }
    // Records the call, then runs the hook set by the test (for example one that writes
    // "schedule.json").
    void upsert(const std::string& json) override {
        record("upsert(" + json + ")");
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard lock(mutex_);
            // Copied so that it can run without the lock. The hook may then call back into this
            // fake, for example calls() or setOnUpsert(), which would otherwise lock the same
            // mutex twice.
            hook = onUpsert_;
        }
        if (hook) hook(json);
    }
    void remove(const std::string& id) override { record("remove(" + id + ")"); }
    void setOnUpsert(std::function<void(const std::string&)> hook) {
        std::lock_guard lock(mutex_);
        // Replaces the earlier hook; an empty function turns it off, since upsert() tests it
        // before calling.
        onUpsert_ = std::move(hook);
    }

private:
    std::function<void(const std::string&)> onUpsert_;
};

class FakeAgentCredentials : public AgentCredentials, public FakeCallLog {
public:
    void migrateLegacyKeyIfNeeded() override { record("migrateLegacyKeyIfNeeded()"); }
    // The two reads are const and record() is not, so reading a key leaves no line in the log;
    // only the migration call does.
    std::optional<std::string> loadAPIKey() const override {
        std::lock_guard guard(keyLock_);
        return key_;
    }
    std::optional<std::string> resolvedKeyForActiveProvider() const override {
        std::lock_guard guard(keyLock_);
        return resolvedKey_;
    }
    // What the two reads answer from now on.
    void setKeys(std::optional<std::string> key, std::optional<std::string> resolved) {
        // Both keys change under one lock, but each read locks separately, so a reader that makes
        // both calls around a change can see one old and one new value.
        std::lock_guard guard(keyLock_);
        key_ = std::move(key);
        resolvedKey_ = std::move(resolved);
    }

private:
    mutable std::mutex keyLock_;
    std::optional<std::string> key_;
    std::optional<std::string> resolvedKey_;
};

// Copying this struct copies the pointers, so both copies share the same fakes and logs.
struct FakeAgentServices {
    std::shared_ptr<FakeAgentCoordinator> coordinator = std::make_shared<FakeAgentCoordinator>();
    std::shared_ptr<FakeBrainBroadcast> brainBroadcast = std::make_shared<FakeBrainBroadcast>();
    std::shared_ptr<FakeBrainWatcher> brainWatcher = std::make_shared<FakeBrainWatcher>();
    std::shared_ptr<FakeAgentDataStore> dataStore = std::make_shared<FakeAgentDataStore>();
    std::shared_ptr<FakeBriefingRunner> briefings = std::make_shared<FakeBriefingRunner>();
    std::shared_ptr<FakeFollowupStore> followups = std::make_shared<FakeFollowupStore>();
    std::shared_ptr<FakeProviderStore> providers = std::make_shared<FakeProviderStore>();
    std::shared_ptr<FakeScheduleRunner> schedules = std::make_shared<FakeScheduleRunner>();
    std::shared_ptr<FakeAgentCredentials> credentials = std::make_shared<FakeAgentCredentials>();

    AgentServices services() const {
        // The result shares ownership of the fakes, so answers set after this call still reach the
        // code under test. The values are matched by position and must follow the member order of
        // AgentServices.
        return AgentServices{coordinator, brainBroadcast, brainWatcher, dataStore,  briefings,
                             followups,   providers,      schedules,    credentials};
    }
};

}  // namespace host
