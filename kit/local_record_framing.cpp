/*
 * Puts a length header before outgoing records and rebuilds records from incoming pieces. The
 * reader works in two phases, header then body, and the caller alternates missing() and feed()
 * until a record comes out.
 */
#include "kit/local_record_framing.h"

#include <algorithm>
#include <stdexcept>

namespace kit {

std::vector<std::uint8_t> frameLocalRecord(std::span<const std::uint8_t> record) {
    if (record.size() > maxTransportRecordSize) {
        throw TransportError::recordTooLarge(static_cast<std::int64_t>(record.size()));
    }
    // The size check above makes this narrowing lossless. A record of 300 bytes gets the header 00
    // 00 01 2C.
    const auto length = static_cast<std::uint32_t>(record.size());
    std::vector<std::uint8_t> framed;
    framed.reserve(localRecordHeaderSize + record.size());
    framed.push_back(static_cast<std::uint8_t>(length >> 24));
    framed.push_back(static_cast<std::uint8_t>(length >> 16));
    framed.push_back(static_cast<std::uint8_t>(length >> 8));
    framed.push_back(static_cast<std::uint8_t>(length));
    framed.insert(framed.end(), record.begin(), record.end());
    return framed;
}

std::size_t LocalRecordReader::missing() const {
    if (headerHave_ < localRecordHeaderSize) return localRecordHeaderSize - headerHave_;
    // At least 1 here, because feed() resets the counters as soon as a body is complete.
    return bodyWanted_ - body_.size();
}

std::optional<std::vector<std::uint8_t>> LocalRecordReader::feed(std::span<const std::uint8_t> bytes) {
    // This limit keeps one call from crossing from header into body, so the branches below never
    // have to split the input.
    if (bytes.size() > missing()) throw std::length_error("more bytes than the record under way lacks");
    if (headerHave_ < localRecordHeaderSize) {
        std::copy(bytes.begin(), bytes.end(), header_.begin() + static_cast<std::ptrdiff_t>(headerHave_));
        headerHave_ += bytes.size();
        if (headerHave_ < localRecordHeaderSize) return std::nullopt;
        const std::uint32_t length = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                                     (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
        if (length > maxTransportRecordSize) {
            headerHave_ = 0;
            throw TransportError::recordTooLarge(length);
        }
        bodyWanted_ = length;
        body_.clear();
        body_.reserve(length);  // at most the record limit
        bytes = {};
    } else {
        body_.insert(body_.end(), bytes.begin(), bytes.end());
    }
    // With an announced length of 0 this is 0 < 0, so the empty record is returned at once.
    if (body_.size() < bodyWanted_) return std::nullopt;
    headerHave_ = 0;
    bodyWanted_ = 0;
    std::vector<std::uint8_t> record;
    // The swap hands the buffer over without copying and leaves body_ empty for the next record.
    record.swap(body_);
    return record;
}

}  // namespace kit
