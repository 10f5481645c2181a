#pragma once
// Performs the phone's tile actions (launch an app, run a shortcut, media keys, system
// controls) and says whether each worked. perform() blocks its thread until the action has
// finished (a shortcut until its program has exited or timed out), so the session runner calls it
// off its own strand and answers the phone afterwards. Stateless and safe from any thread.
// Real implementation: host::ActionExecutor; test double: host::FakeActionPerformer.

#include "kit/action_frame.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace host {

// An action that could not be performed for a reason of its own. what() is the error's text as
// the phone receives it: the case name, then the value in parentheses when there is one, a text
// value in double quotation marks: unsupported, appNotFound("org.example.App"), shortcutFailed(1).
class ActionError : public std::runtime_error {
public:
    enum class Kind { appNotFound, shortcutFailed, unsupported };

    // No application with this identifier is installed.
    static ActionError appNotFound(const std::string& appID);
    // The shortcut ended with a status other than 0 (128 + signal when it was killed).
    static ActionError shortcutFailed(int32_t status);
    // This computer does not perform the action.
    static ActionError unsupported();

    Kind kind() const { return kind_; }
    // The identifier of appNotFound, else empty.
    const std::string& appID() const { return appID_; }
    // The status of shortcutFailed, else 0.
    int32_t status() const { return status_; }

private:
    ActionError(Kind kind, const std::string& text, std::string appID, int32_t status)
        : std::runtime_error(text), kind_(kind), appID_(std::move(appID)), status_(status) {}

    Kind kind_;
    std::string appID_;
    int32_t status_ = 0;
};

class ActionPerformer {
public:
    virtual ~ActionPerformer() = default;
    // Performs the action and returns once it has finished. Throws ActionError, or an exception
    // whose what() is the system's description of what went wrong (a program that could not be
    // started, an application that could not be opened); the caller sends what() to the phone.
    virtual void perform(const kit::TileAction& action) = 0;
};

}  // namespace host
