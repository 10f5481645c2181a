/*
 * Cuts an encoded access unit into numbered slices that each repeat the frame's id, slice count,
 * dimensions and keyframe flag, and joins them again on the receiving side. The reassembler holds
 * one frame at a time: slices may arrive in any order, and the one that completes the set releases
 * the frame and empties the state.
 */
#include "kit/video_chunk.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace kit {

VideoChunk::VideoChunk(std::uint32_t frameID, std::uint16_t chunkIndex, std::uint16_t chunkCount,
                       bool isKeyframe, std::uint16_t width, std::uint16_t height, Bytes data)
    : frameID(frameID),
      chunkIndex(chunkIndex),
      chunkCount(chunkCount),
      flags(isKeyframe ? keyframeFlag : 0),
      width(width),
      height(height),
      data(std::move(data)) {}

std::vector<VideoChunk> VideoChunk::chunk(std::uint32_t frameID, ByteView annexB, bool isKeyframe,
                                          std::int64_t width, std::int64_t height, std::size_t maxChunk) {
    if (maxChunk == 0) return {};
    const std::size_t n = annexB.size();
    // Rounds up without a sum that could overflow: 2500 bytes at 1000 per slice give 2 + 1 = 3
    // slices, the last of 500 bytes.
    const std::size_t count = n / maxChunk + (n % maxChunk != 0 ? 1 : 0);
    if (count > std::numeric_limits<std::uint16_t>::max()) return {};
    const std::size_t total = std::max<std::size_t>(count, 1);

    const auto wireWidth = static_cast<std::uint16_t>(width);
    const auto wireHeight = static_cast<std::uint16_t>(height);
    std::vector<VideoChunk> chunks;
    chunks.reserve(total);
    for (std::size_t i = 0; i < total; ++i) {
        const std::size_t start = i * maxChunk;
        const std::size_t end = std::min(n, start + maxChunk);
        chunks.emplace_back(frameID, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(total),
                            isKeyframe, wireWidth, wireHeight,
                            Bytes(annexB.begin() + static_cast<std::ptrdiff_t>(start),
                                  annexB.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    return chunks;
}

std::optional<ReassembledFrame> VideoReassembler::accept(const VideoChunk& chunk) {
    if (!currentFrameID_ || *currentFrameID_ != chunk.frameID) {
        currentFrameID_ = chunk.frameID;
        received_.clear();
        // The expected count is fixed by the first slice seen of a frame, whichever index it has.
        expected_ = chunk.chunkCount;
    }
    // Keyed by index, so a repeated slice replaces its earlier copy and is not counted twice.
    received_[chunk.chunkIndex] = chunk.data;
    if (static_cast<int>(received_.size()) != expected_) return std::nullopt;

    std::size_t total = 0;
    // The right number of entries does not prove the right indices: with 2 expected, 0 and 5 also
    // make two. Each index is therefore looked up before anything is joined.
    for (int index = 0; index < expected_; ++index) {
        const auto slice = received_.find(index);
        if (slice == received_.end()) return std::nullopt;
        total += slice->second.size();
    }
    ReassembledFrame frame;
    frame.annexB.reserve(total);
    for (int index = 0; index < expected_; ++index) {
        const Bytes& slice = received_[index];
        frame.annexB.insert(frame.annexB.end(), slice.begin(), slice.end());
    }
    received_.clear();
    currentFrameID_.reset();
    frame.isKeyframe = chunk.isKeyframe();
    frame.width = chunk.width;
    frame.height = chunk.height;
    return frame;
}

}  // namespace kit
