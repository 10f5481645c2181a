#pragma once
// The one error type of the handshake, the record channel, the identity store and the pairing
// link, plus the error of the underlying primitives (key sizes, key agreement).
// Plain values: thrown by whichever thread runs the failing operation.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kit {

// A failure of the handshake or record layer. Equal by case and payload. Its text (what())
// is the value's own form, e.g. `replayDetected(counter: 3)` or
// `handshakeFailed(reason: "short AEAD blob")`; there is no separate wording for people.
class CryptoError : public std::exception {
public:
    enum class Kind {
        replayDetected,
        handshakeFailed,
        authenticationFailed,
        nonceExhausted,
        malformedRecord,
        invalidKeyLength,
        pairingMismatch,
    };

    static CryptoError replayDetected(std::uint64_t counter);
    static CryptoError handshakeFailed(std::string reason);
    static CryptoError authenticationFailed() { return CryptoError(Kind::authenticationFailed); }
    static CryptoError nonceExhausted() { return CryptoError(Kind::nonceExhausted); }
    static CryptoError malformedRecord() { return CryptoError(Kind::malformedRecord); }
    static CryptoError invalidKeyLength() { return CryptoError(Kind::invalidKeyLength); }
    static CryptoError pairingMismatch() { return CryptoError(Kind::pairingMismatch); }

    Kind kind() const { return kind_; }
    // The record counter of replayDetected; 0 for every other case.
    std::uint64_t counter() const { return counter_; }
    // The reason of handshakeFailed; empty for every other case.
    const std::string& reason() const { return reason_; }

    const char* what() const noexcept override { return text_.c_str(); }

    friend bool operator==(const CryptoError& a, const CryptoError& b) {
        return a.kind_ == b.kind_ && a.counter_ == b.counter_ && a.reason_ == b.reason_;
    }

private:
    explicit CryptoError(Kind kind, std::uint64_t counter = 0, std::string reason = {});

    Kind kind_;
    std::uint64_t counter_;
    std::string reason_;
    std::string text_;
};

// A refusal of a cryptographic primitive itself, passed on unchanged by the layers above: raw
// key bytes of the wrong size, or a key agreement that yields the all-zero secret (a
// low-order public key).
class PrimitiveError : public std::runtime_error {
public:
    enum class Kind { incorrectKeySize, keyAgreementFailed, sealFailed };
    explicit PrimitiveError(Kind kind);
    Kind kind() const { return kind_; }
    friend bool operator==(const PrimitiveError& a, const PrimitiveError& b) { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

}  // namespace kit
