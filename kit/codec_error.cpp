/*
 * Builds the codec's errors, one factory per kind. Each factory formats its text first, passes it
 * to the private constructor, and then sets just the fields its kind uses. The other fields keep
 * their zero or empty defaults, so equality can compare all of them without switching on the kind.
 */
#include "kit/codec_error.h"

#include <string>
#include <utility>

namespace kit {

// The texts are the error's default textual form: the case and its values, as they are shown
// where a codec failure reaches a log or a person.

CodecError::CodecError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}

CodecError CodecError::truncated(std::int64_t needed, std::int64_t available) {
    // The base class takes its text at construction, so it has to be complete here; needing 8
    // bytes with 3 left gives "truncated(needed: 8, available: 3)".
    CodecError error(Kind::truncated, "truncated(needed: " + std::to_string(needed) +
                                          ", available: " + std::to_string(available) + ")");
    error.needed_ = needed;
    error.available_ = available;
    return error;
}

CodecError CodecError::unsupportedVersion(std::uint8_t version) {
    // to_string takes the byte as an integer, so version 2 reads "2" and not a control character.
    CodecError error(Kind::unsupportedVersion, "unsupportedVersion(" + std::to_string(version) + ")");
    error.version_ = version;
    return error;
}

CodecError CodecError::unsupported(std::uint8_t domain, std::uint8_t opcode) {
    CodecError error(Kind::unsupported, "unsupported(domain: " + std::to_string(domain) +
                                            ", opcode: " + std::to_string(opcode) + ")");
    error.domain_ = domain;
    error.opcode_ = opcode;
    return error;
}

CodecError CodecError::overlongLength(std::int64_t declared, std::int64_t cap) {
    CodecError error(Kind::overlongLength, "overlongLength(declared: " + std::to_string(declared) +
                                               ", cap: " + std::to_string(cap) + ")");
    error.declared_ = declared;
    error.cap_ = cap;
    return error;
}

CodecError CodecError::invalidEnum(std::string field, std::uint64_t value) {
    CodecError error(Kind::invalidEnum,
                     "invalidEnum(field: \"" + field + "\", value: " + std::to_string(value) + ")");
    // Moved after the text above has copied the name; moving earlier could leave the quotes around
    // an emptied string.
    error.field_ = std::move(field);
    error.value_ = value;
    return error;
}

CodecError CodecError::invalidString() {
    return CodecError(Kind::invalidString, "invalidString");
}

bool operator==(const CodecError& a, const CodecError& b) {
    return a.kind_ == b.kind_ && a.needed_ == b.needed_ && a.available_ == b.available_ &&
           a.version_ == b.version_ && a.domain_ == b.domain_ && a.opcode_ == b.opcode_ &&
           a.declared_ == b.declared_ && a.cap_ == b.cap_ && a.field_ == b.field_ && a.value_ == b.value_;
}

}  // namespace kit
