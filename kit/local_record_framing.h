#pragma once
// The local transport's framing on its own, as plain functions over bytes: each record on the TCP
// stream is a 4-byte big-endian length N (0 to 65536) followed by the N bytes of the record.
// LocalRecordReader takes the stream in pieces of any size as they arrive and gives back whole
// records; it never asks for more than the rest of the record under way, so a record that
// announces too much is refused before any of its body is read. Not thread-safe: one reader per
// connection, used by whoever reads that connection.

#include "kit/transport_error.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kit {

// Local wire layout of one record.
inline constexpr std::size_t localRecordHeaderSize = 4;  // record length N, u32 big-endian

// The header and the record, ready to be written. Throws TransportError::recordTooLarge (nothing
// is built) for a record above maxTransportRecordSize.
std::vector<std::uint8_t> frameLocalRecord(std::span<const std::uint8_t> record);

class LocalRecordReader {
public:
    // How many bytes the record under way still lacks (of its header, then of its body): the
    // most the caller should read from the connection before the next feed(). Never 0.
    std::size_t missing() const;
    // Whether some bytes of a record have arrived but not all of it.
    bool midRecord() const { return headerHave_ > 0; }

    // Takes bytes of the stream, at most missing() of them (more is a caller error and throws
    // std::length_error). Returns the record once its last byte has arrived (an empty record
    // as soon as its header has). Throws TransportError::recordTooLarge when a header
    // announces more than maxTransportRecordSize; the reader then waits for a new header, and
    // the announced body stays unread for the caller to deal with.
    std::optional<std::vector<std::uint8_t>> feed(std::span<const std::uint8_t> bytes);

private:
    std::array<std::uint8_t, localRecordHeaderSize> header_{};
    std::size_t headerHave_ = 0;  // header bytes received of the record under way
    std::vector<std::uint8_t> body_;
    std::size_t bodyWanted_ = 0;  // the announced length, once the header is whole
};

}  // namespace kit
