/*
 * Turns error kinds into their text. CryptoError formats its kind, counter and reason once while
 * it is constructed and keeps the result, so what() just returns a stored string; PrimitiveError
 * hands a fixed word to its runtime_error base.
 */
#include "kit/crypto_error.h"

#include <utility>

namespace kit {
namespace {

// The counter shows up for replayDetected alone and the reason for handshakeFailed alone; the
// other kinds ignore both.
std::string textOf(CryptoError::Kind kind, std::uint64_t counter, const std::string& reason) {
    switch (kind) {
        case CryptoError::Kind::replayDetected:
            return "replayDetected(counter: " + std::to_string(counter) + ")";
        case CryptoError::Kind::handshakeFailed:
            return "handshakeFailed(reason: \"" + reason + "\")";
        case CryptoError::Kind::authenticationFailed:
            return "authenticationFailed";
        case CryptoError::Kind::nonceExhausted:
            return "nonceExhausted";
        case CryptoError::Kind::malformedRecord:
            return "malformedRecord";
        case CryptoError::Kind::invalidKeyLength:
            return "invalidKeyLength";
        case CryptoError::Kind::pairingMismatch:
            return "pairingMismatch";
    }
    return "unknown";
}

const char* primitiveText(PrimitiveError::Kind kind) {
    switch (kind) {
        case PrimitiveError::Kind::incorrectKeySize:
            return "incorrectKeySize";
        case PrimitiveError::Kind::keyAgreementFailed:
            return "keyAgreementFailed";
        case PrimitiveError::Kind::sealFailed:
            return "sealFailed";
    }
    return "unknown";
}

}  // namespace

// Members initialise in declaration order, with text_ last, so textOf reads the stored members.
// The reason parameter has been moved from by then and must not be used for the text.
CryptoError::CryptoError(Kind kind, std::uint64_t counter, std::string reason)
    : kind_(kind), counter_(counter), reason_(std::move(reason)), text_(textOf(kind_, counter_, reason_)) {}

CryptoError CryptoError::replayDetected(std::uint64_t counter) {
    return CryptoError(Kind::replayDetected, counter);
}

CryptoError CryptoError::handshakeFailed(std::string reason) {
    return CryptoError(Kind::handshakeFailed, 0, std::move(reason));
}

PrimitiveError::PrimitiveError(Kind kind) : std::runtime_error(primitiveText(kind)), kind_(kind) {}

}  // namespace kit
