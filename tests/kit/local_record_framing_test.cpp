/*
 * Checks the framing that puts a four-byte big-endian length before each local record. The tests
 * join framed records into one stream, feed it to LocalRecordReader in pieces of different sizes
 * and expect the same records back. They also hold the reader to its limits: no bytes past the
 * current record and no length above 65536.
 */
#include "kit/local_record_framing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using kit::LocalRecordReader;
using kit::TransportError;

// Feeds `stream` in pieces of at most `piece` bytes (never more than the reader lacks) and
// collects the records it gives back.
std::vector<Bytes> readAll(LocalRecordReader& reader, const Bytes& stream, std::size_t piece) {
    std::vector<Bytes> records;
    std::size_t at = 0;
    while (at < stream.size()) {
        // feed throws when it gets more than missing(), so a piece must stop at the end of the
        // current header or body.
        const std::size_t take = std::min({piece, reader.missing(), stream.size() - at});
        if (auto record = reader.feed(std::span(stream.data() + at, take)))
            records.push_back(std::move(*record));
        at += take;
    }
    return records;
}

TEST(LocalRecordFraming, RecordsComeBackWholeHoweverTheStreamIsCut) {
    // The empty record at the end must come out with its header's last byte, since no later feed
    // would deliver it.
    const std::vector<Bytes> records{Bytes{}, Bytes{1}, Bytes(300, 7), Bytes(65536, 9), Bytes{}};
    Bytes stream;
    for (const auto& record : records) {
        const auto framed = kit::frameLocalRecord(record);
        stream.insert(stream.end(), framed.begin(), framed.end());
    }
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + 9), (Bytes{0, 0, 0, 0, 0, 0, 0, 1, 1}));
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::size_t{1} << 20}) {
        SCOPED_TRACE(piece);
        LocalRecordReader reader;
        EXPECT_EQ(readAll(reader, stream, piece), records);
        EXPECT_FALSE(reader.midRecord());
        EXPECT_EQ(reader.missing(), kit::localRecordHeaderSize);
    }
}

TEST(LocalRecordFraming, HalfARecordIsMidRecordAndTooMuchIsRefusedBeforeItsBody) {
    LocalRecordReader reader;
    EXPECT_FALSE(reader.feed(Bytes{0, 0}));
    EXPECT_TRUE(reader.midRecord());
    EXPECT_FALSE(reader.feed(Bytes{0, 3}));
    EXPECT_FALSE(reader.feed(Bytes{1}));
    EXPECT_EQ(reader.missing(), 2u);
    EXPECT_THROW(reader.feed(Bytes{2, 3, 4}), std::length_error);  // past the record's end

    LocalRecordReader refusing;
    try {
        // The header reads 0x00010001, which is 65537, one above the cap; it fails before a single
        // body byte is sent.
        refusing.feed(Bytes{0, 1, 0, 1});
        FAIL() << "a length above the cap was accepted";
    } catch (const TransportError& error) {
        EXPECT_EQ(error, TransportError::recordTooLarge(65537, 65536));
    }
    EXPECT_FALSE(refusing.midRecord());  // waits for a new header
    EXPECT_THROW(kit::frameLocalRecord(Bytes(65537)), TransportError);
}

}  // namespace
