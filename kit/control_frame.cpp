/*
 * Maps each protocol error code to a fixed sentence; the views point at string literals, so they
 * stay valid for the whole run.
 */
#include "kit/control_frame.h"

namespace kit {

std::string_view plainWords(ProtocolErrorCode code) {
    switch (code) {
        case ProtocolErrorCode::unknown:
            return "The computer reported an error this app doesn't recognise.";
        case ProtocolErrorCode::unsupportedVersion:
            return "The apps are on versions that can't talk to each other. Update both.";
        case ProtocolErrorCode::notPaired:
            return "This device isn't paired with that computer any more.";
        case ProtocolErrorCode::rateLimited:
            return "Too many requests at once. It will settle in a moment.";
        case ProtocolErrorCode::malformedFrame:
            return "A message between the two apps was damaged.";
        case ProtocolErrorCode::replayRejected:
            return "A repeated message was rejected.";
        case ProtocolErrorCode::internalError:
            return "Something failed on the computer.";
        case ProtocolErrorCode::permissionDenied:
            return "The computer is missing a permission for this. Fix it there.";
        case ProtocolErrorCode::forbidden:
            return "This device isn't allowed to do that.";
    }
    // Reached when the value matches no enumerator, such as 8 cast to the enum, and gives the same
    // sentence as unknown. With no default label in the switch, compilers can warn when a new code
    // lacks a case.
    return "The computer reported an error this app doesn't recognise.";
}

}  // namespace kit
