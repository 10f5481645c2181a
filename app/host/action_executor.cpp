/*
 * Sorts each tile action by its variant type and hands it to one private handler, which works
 * through the system interface or the media-key sender. A handler that returns means success; a
 * failure leaves perform() as an exception. ActionError covers the cases with a kind of their own,
 * and a plain standard exception carries a sentence for the rest.
 */
#include "app/host/action_executor.h"

#include "platform/log.h"
#include "platform/paths.h"

#include <stdexcept>
#include <type_traits>

namespace host {

namespace {

// Built on first use, which the language makes safe when several threads get here at once.
const platform::Logger& logger() {
    static const platform::Logger log("actions");
    return log;
}

// Joins with spaces and quotes nothing, so the result suits messages only: an argument containing
// a space would look like two.
std::string commandLine(const std::string& program, const std::vector<std::string>& arguments) {
    std::string line = program;
    for (const auto& argument : arguments) line += " " + argument;
    return line;
}

// The text with control characters (NUL included) shown as "?", to quote in a message.
std::string printable(std::string text) {
    // Without the cast, a signed char holding a UTF-8 byte such as 0xC3 would be negative, count
    // as below 0x20 and turn into "?".
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

}  // namespace

ActionExecutor::ActionExecutor(std::shared_ptr<platform::SystemActions> system,
                               std::shared_ptr<platform::InputInjector> injector,
                               std::filesystem::path shortcutsFolder,
                               std::chrono::milliseconds shortcutTimeout)
    : system_(std::move(system)),
      mediaKeys_(std::move(injector)),
      shortcutsFolder_(std::move(shortcutsFolder)),
      shortcutTimeout_(shortcutTimeout) {}

std::filesystem::path ActionExecutor::defaultShortcutsFolder() {
    auto folder = platform::dataFolder() / "shortcuts";
    // A failure is only logged, so the caller gets the path even when no folder exists there.
    try {
        platform::ensurePrivateFolder(folder);
    } catch (const std::exception& error) {
        logger().error(std::string("cannot make the shortcuts folder: ") + error.what());
    }
    return folder;
}

bool ActionExecutor::isShortcutName(const std::string& name) {
    // The empty test must come first, since front() on an empty string is undefined. "../x" fails
    // on its first character and "a/b" on the slash, while "a.b" passes.
    return !name.empty() && name.front() != '.' && name.front() != '-' &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

void ActionExecutor::perform(const kit::TileAction& action) {
    // The branches are chosen at compile time for each alternative. A type newly added to the
    // variant still compiles and lands in the last branch, so it is refused until it gets a branch
    // here.
    std::visit(
        [this](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            using A = kit::TileAction;
            if constexpr (std::is_same_v<T, A::LaunchApp>) {
                launchApp(a.bundleID);
            } else if constexpr (std::is_same_v<T, A::RunShortcut>) {
                runShortcut(a.name);
            } else if constexpr (std::is_same_v<T, A::MediaKey>) {
                sendMediaKey(a.key);
            } else if constexpr (std::is_same_v<T, A::SystemControl>) {
                systemControl(a.control);
            } else {
                // Acting on another application or window is not something this computer does.
                throw ActionError::unsupported();
            }
        },
        action.action);
}

void ActionExecutor::launchApp(const std::string& appID) {
    if (!system_->launchApplication(appID)) throw ActionError::appNotFound(appID);
}

void ActionExecutor::runShortcut(const std::string& name) {
    // Must precede the path join below: joining an absolute path drops the folder, so "/bin/sh"
    // would run as itself.
    if (!isShortcutName(name))
        throw std::invalid_argument("\"" + printable(name) +
                                    "\" is not a shortcut name: it may not contain \"/\" or start with "
                                    "\".\" or \"-\".");
    const auto exit = system_->runProgram(shortcutsFolder_ / name, {}, shortcutTimeout_);
    // The time-out only adds a log line; the caller learns of it through the status test that
    // follows, as a killed program reports 128 + signal (137 for SIGKILL).
    if (exit.timedOut)
        logger().error("the shortcut " + name + " was stopped: it ran longer than " +
                       std::to_string(shortcutTimeout_.count()) + " ms");
    if (exit.status != 0) throw ActionError::shortcutFailed(exit.status);
}

void ActionExecutor::sendMediaKey(kit::MediaKey key) {
    // ActionError has no kind for this, so the sentence itself is the report.
    if (!mediaKeys_.send(key)) throw std::runtime_error("The key could not be posted to the display.");
}

void ActionExecutor::runControl(const std::string& program, const std::vector<std::string>& arguments) {
    const auto exit = system_->runProgram(program, arguments, kControlTimeout);
    // Status alone decides success; timedOut merely picks the wording, for example "loginctl
    // lock-session" followed by "ended with status 1."
    if (exit.status == 0) return;
    const std::string line = commandLine(program, arguments);
    logger().error("\"" + line + "\" ended with status " + std::to_string(exit.status));
    throw std::runtime_error("\"" + line + "\" " +
                             (exit.timedOut ? std::string("did not finish in time.")
                                            : "ended with status " + std::to_string(exit.status) + "."));
}

void ActionExecutor::systemControl(kit::SystemControl control) {
    // There is no default label, so a compiler can warn about an unhandled control; whatever
    // leaves the switch by break reaches the throw below.
    switch (control) {
        case kit::SystemControl::sleep:
            // Not waited for: the computer goes to sleep as it returns, or soon after.
            system_->startProgram("systemctl", {"suspend"});
            return;
        case kit::SystemControl::lock:
            runControl("loginctl", {"lock-session"});
            return;
        case kit::SystemControl::screensaver:
            runControl("xdg-screensaver", {"activate"});
            return;
        case kit::SystemControl::showDesktop:
            system_->showDesktop();
            return;
        case kit::SystemControl::missionControl:
            break;
    }
    throw ActionError::unsupported();
}

}  // namespace host
