#pragma once
// One wire message between the phone and the computer, and the stateless codec that turns it
// into bytes and back. The codec keeps nothing between calls and may be used from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "kit/action_frame.h"
#include "kit/binary_io.h"
#include "kit/codec_error.h"
#include "kit/control_frame.h"
#include "kit/input_frame.h"
#include "kit/video_chunk.h"

namespace kit {

enum class FrameDomain : std::uint8_t { control = 0, input = 1, action = 2, video = 3 };
inline constexpr std::array allFrameDomains = {FrameDomain::control, FrameDomain::input, FrameDomain::action,
                                               FrameDomain::video};

// The domain for a byte: 0 to 3 only.
std::optional<FrameDomain> frameDomainFrom(std::uint8_t byte);

struct Frame {
    // The alternatives are in domain order.
    using Payload = std::variant<ControlFrame, InputFrame, ActionFrame, VideoChunk>;

    Payload payload;

    // Any payload type, or any single message of the control or input domain.
    template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Frame> && std::is_constructible_v<Payload, T&&>)
        Frame(T&& p)
        : payload(std::forward<T>(p)) {}  // NOLINT: a payload is a frame

    FrameDomain domain() const { return static_cast<FrameDomain>(payload.index()); }

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(payload);
    }
    template <typename T>
    const T* as() const {
        return std::get_if<T>(&payload);
    }

    friend bool operator==(const Frame&, const Frame&) = default;
};

// The codec contract the secure session holds.
class FrameCoding {
public:
    virtual ~FrameCoding() = default;
    // The frame's bytes, header included. Throws CodecError::overlongLength when the payload
    // exceeds the frame limit.
    virtual Bytes encode(const Frame& frame) const = 0;
    // One frame read from the start of the bytes; bytes after it are ignored. Throws CodecError
    // and nothing else on any input.
    virtual Frame decode(ByteView bytes) const = 0;
};

class FrameCodec final : public FrameCoding {
public:
    // Header: version u8, domain u8, opcode u8, payload length u16.
    static constexpr std::size_t headerSize = 5;
    static constexpr std::size_t versionOffset = 0;
    static constexpr std::size_t domainOffset = 1;
    static constexpr std::size_t opcodeOffset = 2;
    static constexpr std::size_t lengthOffset = 3;
    static constexpr std::size_t maxPayloadSize = 65507;
    static constexpr std::size_t maxFrameSize = headerSize + maxPayloadSize;
    // Frame id, index, count, flags, width and height ahead of a video chunk's data.
    static constexpr std::size_t videoChunkHeaderSize = 13;

    FrameCodec() = default;

    Bytes encode(const Frame& frame) const override;
    Frame decode(ByteView bytes) const override;
};

}  // namespace kit
