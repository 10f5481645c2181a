/*
 * Swaps each NAL unit's length prefix for a start code, appending to a buffer that
 * annexBAccessUnit has already begun with any key-frame parameter sets.
 */
#include "app/host/annex_b.h"

namespace host {

void appendLengthPrefixedAsAnnexB(std::span<const uint8_t> run, std::vector<uint8_t>& out) {
    const size_t total = run.size();
    size_t offset = 0;
    while (offset + kNalLengthSize <= total) {
        // Widened to 64 bits before shifting, so a large length cannot overflow. Prefix 00 00 00
        // 05 at offset 0 gives end 9, where the next prefix starts.
        uint64_t length = (uint64_t{run[offset]} << 24) | (uint64_t{run[offset + 1]} << 16) |
                          (uint64_t{run[offset + 2]} << 8) | uint64_t{run[offset + 3]};
        uint64_t end = offset + kNalLengthSize + length;
        if (end > total) break;
        out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
        out.insert(out.end(), run.begin() + static_cast<std::ptrdiff_t>(offset + kNalLengthSize),
                   run.begin() + static_cast<std::ptrdiff_t>(end));
        offset = static_cast<size_t>(end);
    }
}

std::vector<uint8_t> annexBAccessUnit(const platform::EncodedSample& sample) {
    std::vector<uint8_t> out;
    // Prefix and start code are both 4 bytes, so the units keep their size; the extra 64 leave
    // room for parameter sets.
    out.reserve(sample.data.size() + 64);
    if (sample.isKeyframe) {
        for (const auto& set : sample.parameterSets) {
            if (set.empty()) continue;
            out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
            out.insert(out.end(), set.begin(), set.end());
        }
    }
    appendLengthPrefixedAsAnnexB(sample.data, out);
    return out;
}

}  // namespace host
