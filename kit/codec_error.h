#pragma once
// The one error the frame codec raises: a typed exception carrying what went wrong and the
// values a caller needs to report it. Plain value, any thread.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace kit {

class CodecError : public std::runtime_error {
public:
    enum class Kind : std::uint8_t {
        truncated,           // a read needed more bytes than were left
        unsupportedVersion,  // the header's version byte is not 1
        unsupported,         // no such domain, or no such opcode within a domain
        overlongLength,      // a payload longer than the limit
        invalidEnum,         // a byte that names no case of a strict enumeration
        invalidString,       // str16 bytes that are not valid UTF-8
    };

    static CodecError truncated(std::int64_t needed, std::int64_t available);
    static CodecError unsupportedVersion(std::uint8_t version);
    static CodecError unsupported(std::uint8_t domain, std::uint8_t opcode);
    static CodecError overlongLength(std::int64_t declared, std::int64_t cap);
    static CodecError invalidEnum(std::string field, std::uint64_t value);
    static CodecError invalidString();

    Kind kind() const { return kind_; }
    // truncated
    std::int64_t needed() const { return needed_; }
    std::int64_t available() const { return available_; }
    // unsupportedVersion
    std::uint8_t version() const { return version_; }
    // unsupported
    std::uint8_t domain() const { return domain_; }
    std::uint8_t opcode() const { return opcode_; }
    // overlongLength
    std::int64_t declared() const { return declared_; }
    std::int64_t cap() const { return cap_; }
    // invalidEnum
    const std::string& field() const { return field_; }
    std::uint64_t value() const { return value_; }

    // Equal when the case and its values are equal (the text follows from them).
    friend bool operator==(const CodecError& a, const CodecError& b);

private:
    CodecError(Kind kind, const std::string& text);

    Kind kind_;
    std::int64_t needed_ = 0;
    std::int64_t available_ = 0;
    std::uint8_t version_ = 0;
    std::uint8_t domain_ = 0;
    std::uint8_t opcode_ = 0;
    std::int64_t declared_ = 0;
    std::int64_t cap_ = 0;
    std::string field_;
    std::uint64_t value_ = 0;
};

}  // namespace kit
