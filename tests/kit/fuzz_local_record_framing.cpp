// libFuzzer target for the local transport's framing over a byte stream, cut into pieces of the
// sizes the first input bytes give: every record read must be framed back into exactly the bytes
// it was read from, and a refused length must be one above the record limit. Nothing else may
// escape.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "kit/local_record_framing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t piece = std::size_t{data[0]} * 256 + data[1] + 1;
    const std::span<const std::uint8_t> stream(data + 2, size - 2);
    kit::LocalRecordReader reader;
    std::size_t at = 0;
    std::size_t recordStart = 0;
    try {
        while (at < stream.size()) {
            const std::size_t take = std::min({piece, reader.missing(), stream.size() - at});
            auto record = reader.feed(stream.subspan(at, take));
            at += take;
            if (!record) continue;
            const auto framed = kit::frameLocalRecord(*record);
            if (framed.size() != at - recordStart ||
                !std::equal(framed.begin(), framed.end(),
                            stream.begin() + static_cast<std::ptrdiff_t>(recordStart))) {
                std::abort();
            }
            recordStart = at;
            if (reader.midRecord()) std::abort();
        }
    } catch (const kit::TransportError& error) {
        if (error.kind() != kit::TransportError::Kind::recordTooLarge ||
            error.declared() <= static_cast<std::int64_t>(kit::maxTransportRecordSize)) {
            std::abort();
        }
    } catch (...) {
        std::abort();
    }
    return 0;
}
