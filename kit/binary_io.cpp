/*
 * Converts integers, UUIDs, text and raw runs to and from bytes, most significant byte first.
 * Every read goes through take(), which checks the length and moves the cursor; counted reads add
 * a u16 length through takeCounted() and rewind when the whole item cannot be delivered. The
 * writer appends to one buffer, so fields must be read back in the order they were written.
 */
#include "kit/binary_io.h"

#include <algorithm>

#include "kit/codec_error.h"
#include "platform/unicode.h"

namespace kit {

BinaryReader::BinaryReader(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}

BinaryReader::BinaryReader(Bytes&& bytes) : bytes_(std::move(bytes)) {}

ByteView BinaryReader::take(std::size_t count) {
    const std::size_t left = remaining();
    // Nothing moves until this check has passed, so position_ stays within the buffer and
    // remaining() cannot wrap below zero.
    if (count > left) {
        throw CodecError::truncated(static_cast<std::int64_t>(count), static_cast<std::int64_t>(left));
    }
    ByteView view(bytes_.data() + position_, count);
    position_ += count;
    return view;
}

std::uint8_t BinaryReader::readUInt8() {
    return take(1)[0];
}

std::uint16_t BinaryReader::readUInt16() {
    const ByteView b = take(2);
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::uint32_t BinaryReader::readUInt32() {
    const ByteView b = take(4);
    // Each byte is widened before shifting: a plain uint8_t would be promoted to a signed int,
    // where << 24 can reach the sign bit.
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           std::uint32_t{b[3]};
}

std::int16_t BinaryReader::readInt16() {
    // The same bits reinterpreted as two's complement: 0xFFFF reads as -1.
    return static_cast<std::int16_t>(readUInt16());
}

bool BinaryReader::readBool() {
    return readUInt8() != 0;
}

Uuid BinaryReader::readUUID() {
    const ByteView b = take(Uuid::size);
    Uuid uuid;
    std::copy(b.begin(), b.end(), uuid.bytes.begin());
    return uuid;
}

ByteView BinaryReader::takeCounted() {
    const std::size_t start = position_;
    const std::uint16_t count = readUInt16();
    if (count > remaining()) {
        const std::size_t left = remaining();
        // The count has been consumed by now, so it is given back. With a count of 5 and 3 bytes
        // left, the error carries 5 and 3 and the cursor is on the count again.
        position_ = start;
        throw CodecError::truncated(count, static_cast<std::int64_t>(left));
    }
    return take(count);
}

std::string BinaryReader::readString() {
    const std::size_t start = position_;
    const ByteView b = takeCounted();
    std::string text(reinterpret_cast<const char*>(b.data()), b.size());
    if (!platform::isValidUtf8(text)) {
        // takeCounted() succeeded, so both the count and the text are rewound here.
        position_ = start;
        throw CodecError::invalidString();
    }
    return text;
}

Bytes BinaryReader::readBytes16() {
    const ByteView b = takeCounted();
    return Bytes(b.begin(), b.end());
}

Bytes BinaryReader::readRest() {
    const ByteView b = take(remaining());
    return Bytes(b.begin(), b.end());
}

void BinaryWriter::writeUInt8(std::uint8_t value) {
    data_.push_back(value);
}

void BinaryWriter::writeUInt16(std::uint16_t value) {
    // High byte first: 0x1234 is appended as 0x12, 0x34; the cast below keeps only the low eight
    // bits.
    data_.push_back(static_cast<std::uint8_t>(value >> 8));
    data_.push_back(static_cast<std::uint8_t>(value));
}

void BinaryWriter::writeUInt32(std::uint32_t value) {
    data_.push_back(static_cast<std::uint8_t>(value >> 24));
    data_.push_back(static_cast<std::uint8_t>(value >> 16));
    data_.push_back(static_cast<std::uint8_t>(value >> 8));
    data_.push_back(static_cast<std::uint8_t>(value));
}

void BinaryWriter::writeInt16(std::int16_t value) {
    writeUInt16(static_cast<std::uint16_t>(value));
}

void BinaryWriter::writeBool(bool value) {
    data_.push_back(value ? 1 : 0);
}

void BinaryWriter::writeUUID(const Uuid& uuid) {
    data_.insert(data_.end(), uuid.bytes.begin(), uuid.bytes.end());
}

void BinaryWriter::writeString(std::string_view text) {
    writeUInt16(static_cast<std::uint16_t>(text.size()));
    const auto* b = reinterpret_cast<const std::uint8_t*>(text.data());
    data_.insert(data_.end(), b, b + text.size());
}

void BinaryWriter::writeBytes16(ByteView bytes) {
    writeUInt16(static_cast<std::uint16_t>(bytes.size()));
    writeRaw(bytes);
}

void BinaryWriter::writeRaw(ByteView bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
}

}  // namespace kit
