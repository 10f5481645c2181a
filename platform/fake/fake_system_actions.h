#pragma once
// Test double for SystemActions: a set of installed applications, programs that end with a set
// status (or time out), every call recorded, and failures on demand. Thread-safe.

#include "platform/system_actions.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace platform {

class FakeSystemActions : public SystemActions {
public:
    struct Call {
        enum class Kind { launch, start, run, showDesktop };
        Kind kind = Kind::launch;
        std::string program;  // the desktop id for launch
        std::vector<std::string> arguments;
        std::chrono::milliseconds timeout{0};  // run
        bool operator==(const Call&) const = default;
    };

    bool launchApplication(const std::string& desktopID) override;
    void startProgram(const std::string& program, const std::vector<std::string>& arguments) override;
    ProgramExit runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           std::chrono::milliseconds timeout) override;
    void showDesktop() override;

    // An application launchApplication finds, under this desktop id (without ".desktop").
    void install(const std::string& desktopID);
    // How runProgram of this program ends; a program not set exits with status 0.
    void setExit(const std::string& program, ProgramExit exit);
    // Every following call throws SystemActionError with this text; none: calls work again.
    void failWith(std::optional<std::string> text);

    std::vector<Call> calls() const;

private:
    void record(Call call);  // throws the set failure after recording

    mutable std::mutex mutex_;
    std::set<std::string> installed_;
    std::map<std::string, ProgramExit> exits_;
    std::optional<std::string> failure_;
    std::vector<Call> calls_;
};

}  // namespace platform
