/*
 * Formats error numbers as the system's text plus the number.
 */
#include "platform/os_error.h"

namespace platform {

std::string osErrorText(int error) {
    return std::system_category().message(error) + " (os error " + std::to_string(error) + ")";
}

std::string osErrorText(const std::system_error& error) {
    const std::error_category& category = error.code().category();
    if (category == std::system_category() || category == std::generic_category()) {
        return osErrorText(error.code().value());
    }
    // Values of other categories are not errno numbers, so no number is appended.
    return error.code().message();
}

}  // namespace platform
