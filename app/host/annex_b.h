#pragma once
// Turns an encoded sample (NAL units behind 4-byte big-endian lengths, parameter sets beside it)
// into one Annex-B access unit, the form the phone's decoder takes. Pure functions, any thread.

#include "platform/video_encoder.h"

#include <cstdint>
#include <span>
#include <vector>

namespace host {

inline constexpr uint8_t kStartCode[] = {0x00, 0x00, 0x00, 0x01};
inline constexpr size_t kNalLengthSize = 4;

// Appends each length-prefixed NAL unit of `run` behind a start code. A length that runs past the
// end stops the walk; the units before it are kept.
void appendLengthPrefixedAsAnnexB(std::span<const uint8_t> run, std::vector<uint8_t>& out);

// The access unit of one sample: on a key frame its parameter sets first, each behind a start
// code, then its NAL units.
std::vector<uint8_t> annexBAccessUnit(const platform::EncodedSample& sample);

}  // namespace host
