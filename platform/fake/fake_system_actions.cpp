/*
 * Every action first passes through record(), which stores the call and throws if a failure is
 * set; only then is the answer looked up among the installed ids or set exits. Nothing is really
 * started, and a timeout is recorded but not waited for.
 */
#include "platform/fake/fake_system_actions.h"

namespace platform {

void FakeSystemActions::record(Call call) {
    // Takes the mutex itself, so the actions call it before they lock; the mutex is not recursive.
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    if (failure_) throw SystemActionError(*failure_);
}

bool FakeSystemActions::launchApplication(const std::string& desktopID) {
    // Recorded as passed, while the lookup drops the suffix: "editor.desktop" is recorded whole
    // and looked up as "editor".
    record({Call::Kind::launch, desktopID, {}, {}});
    const std::string id =
        desktopID.ends_with(".desktop") ? desktopID.substr(0, desktopID.size() - 8) : desktopID;
    std::lock_guard lock(mutex_);
    return installed_.contains(id);
}

void FakeSystemActions::startProgram(const std::string& program, const std::vector<std::string>& arguments) {
    record({Call::Kind::start, program, arguments, {}});
}

ProgramExit FakeSystemActions::runProgram(const std::filesystem::path& program,
                                          const std::vector<std::string>& arguments,
                                          std::chrono::milliseconds timeout) {
    record({Call::Kind::run, program.string(), arguments, timeout});
    std::lock_guard lock(mutex_);
    auto it = exits_.find(program.string());
    return it == exits_.end() ? ProgramExit{} : it->second;
}

void FakeSystemActions::showDesktop() {
    record({Call::Kind::showDesktop, {}, {}, {}});
}

void FakeSystemActions::install(const std::string& desktopID) {
    std::lock_guard lock(mutex_);
    installed_.insert(desktopID);
}

void FakeSystemActions::setExit(const std::string& program, ProgramExit exit) {
    std::lock_guard lock(mutex_);
    // Replaces an exit set earlier for this program; the key must equal the path string given to
    // runProgram().
    exits_[program] = exit;
}

void FakeSystemActions::failWith(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
}

std::vector<FakeSystemActions::Call> FakeSystemActions::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace platform
