#pragma once
// One slice of an encoded video frame as it travels in a video frame (domain 3), the cutting of
// an access unit into slices, and the receiving side's reassembly. Plain values; a reassembler
// is used by one receiver at a time.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "kit/binary_io.h"

namespace kit {

struct VideoChunk {
    static constexpr std::uint8_t keyframeFlag = 0x01;

    std::uint32_t frameID = 0;
    std::uint16_t chunkIndex = 0;
    std::uint16_t chunkCount = 0;
    std::uint8_t flags = 0;
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    Bytes data;

    VideoChunk() = default;
    VideoChunk(std::uint32_t frameID, std::uint16_t chunkIndex, std::uint16_t chunkCount, bool isKeyframe,
               std::uint16_t width, std::uint16_t height, Bytes data);

    bool isKeyframe() const { return (flags & keyframeFlag) != 0; }

    // Cuts one access unit into slices of at most maxChunk bytes, in index order; an empty access
    // unit gives one empty slice. Width and height are carried in their low 16 bits. The caller
    // keeps maxChunk >= 1 and the slice count <= 65535; outside that, nothing is cut.
    static std::vector<VideoChunk> chunk(std::uint32_t frameID, ByteView annexB, bool isKeyframe,
                                         std::int64_t width, std::int64_t height, std::size_t maxChunk);

    friend bool operator==(const VideoChunk&, const VideoChunk&) = default;
};

// A frame joined again from its slices.
struct ReassembledFrame {
    Bytes annexB;
    bool isKeyframe = false;
    std::uint16_t width = 0;
    std::uint16_t height = 0;

    friend bool operator==(const ReassembledFrame&, const ReassembledFrame&) = default;
};

// Joins the slices of one frame at a time. A slice of another frame id drops the frame being
// assembled; there is no timeout.
class VideoReassembler {
public:
    VideoReassembler() = default;

    // The completed frame once every slice of it has arrived, otherwise none.
    std::optional<ReassembledFrame> accept(const VideoChunk& chunk);

private:
    std::optional<std::uint32_t> currentFrameID_;
    std::map<int, Bytes> received_;
    int expected_ = 0;
};

}  // namespace kit
