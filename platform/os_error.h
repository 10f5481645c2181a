#pragma once
// The text of an operating-system error as people and the agent runtime show it:
// "No such file or directory (os error 2)".

#include <string>
#include <system_error>

namespace platform {

// The system's text for `error` followed by " (os error N)".
std::string osErrorText(int error);

// osErrorText of the error's value when it carries an errno value (system or generic category),
// else the error's own message.
std::string osErrorText(const std::system_error& error);

}  // namespace platform
