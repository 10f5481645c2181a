// libFuzzer target for "peers.json" as the computer reads it at start-up: any text either gives
// records or is refused with a decoding error (the store then starts empty); records
// read must write back as JSON that reads to the same records. Nothing else may escape.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kit/coding.h"
#include "kit/peer_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const auto records = kit::decodePeerRecords(text);
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const auto& record : records) array.push_back(record);
        if (kit::decodePeerRecords(array.dump()) != records) std::abort();
    } catch (const kit::DecodingError&) {
    } catch (...) {
        std::abort();
    }
    return 0;
}
