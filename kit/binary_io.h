#pragma once
// The big-endian byte reader and writer every wire payload is built with. Plain values made and
// used by one call; never shared between threads.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/uuid.h"

namespace kit {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A cursor over its own copy of the input. Every failed read throws CodecError::truncated (or
// invalidString) and leaves the position where it was before that read.
class BinaryReader {
public:
    explicit BinaryReader(ByteView bytes);
    explicit BinaryReader(Bytes&& bytes);

    // The next `count` bytes, valid while the reader lives.
    ByteView take(std::size_t count);

    std::uint8_t readUInt8();
    std::uint16_t readUInt16();
    std::uint32_t readUInt32();
    std::int16_t readInt16();
    // Any non-zero byte reads as true.
    bool readBool();
    Uuid readUUID();
    // A u16 byte count, then that many bytes of UTF-8 text.
    std::string readString();
    // A u16 byte count, then that many raw bytes.
    Bytes readBytes16();
    // Every unread byte.
    Bytes readRest();

    std::size_t remaining() const { return bytes_.size() - position_; }

private:
    // A u16 count and that many bytes; on failure the count is not consumed either.
    ByteView takeCounted();

    Bytes bytes_;
    std::size_t position_ = 0;
};

// A growing buffer that appends integers most significant byte first.
class BinaryWriter {
public:
    BinaryWriter() = default;

    void writeUInt8(std::uint8_t value);
    void writeUInt16(std::uint16_t value);
    void writeUInt32(std::uint32_t value);
    void writeInt16(std::int16_t value);
    void writeBool(bool value);
    void writeUUID(const Uuid& uuid);
    // The byte count reduced to 16 bits, then the bytes: a text too long for a count cannot reach
    // the wire anyway, because the frame's payload limit refuses it first.
    void writeString(std::string_view text);
    void writeBytes16(ByteView bytes);
    // The bytes without a count.
    void writeRaw(ByteView bytes);

    const Bytes& data() const { return data_; }
    Bytes& data() { return data_; }

private:
    Bytes data_;
};

}  // namespace kit
