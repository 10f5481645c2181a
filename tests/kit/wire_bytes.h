#pragma once
// Small helpers for the wire tests: bytes from hex text, frames from header fields, and
// comparing a thrown CodecError with the expected one.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "kit/codec_error.h"
#include "kit/frame.h"

namespace kit::test {

// "FF ff 01 2c" -> {0xFF, 0xFF, 0x01, 0x2C}; spaces are ignored.
inline Bytes hex(std::string_view text) {
    Bytes bytes;
    int high = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        const int v = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
        if (high < 0) {
            high = v;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return bytes;
}

inline std::string toHex(ByteView bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) text.push_back(' ');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0xF]);
    }
    return text;
}

// A frame with a version 1 header declaring exactly the payload's length.
inline Bytes frameBytes(std::uint8_t domain, std::uint8_t opcode, const Bytes& payload) {
    Bytes bytes = {1, domain, opcode, static_cast<std::uint8_t>(payload.size() >> 8),
                   static_cast<std::uint8_t>(payload.size())};
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return bytes;
}

inline Bytes payloadOf(const Bytes& frame) {
    return Bytes(frame.begin() + FrameCodec::headerSize, frame.end());
}

inline ::testing::AssertionResult failsWith(const Bytes& bytes, const CodecError& expected) {
    try {
        FrameCodec().decode(bytes);
    } catch (const CodecError& error) {
        if (error == expected) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "threw " << error.what() << ", expected " << expected.what();
    }
    return ::testing::AssertionFailure() << "decoded, expected " << expected.what();
}

}  // namespace kit::test
