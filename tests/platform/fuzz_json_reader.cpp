// libFuzzer target for the strict JSON reader: any text either parses into a tree or is refused
// with a Status (never an exception), and every value of a tree answers every typed read with a
// value or a Status; the same for a tree made with Document::fromValue from what nlohmann/json
// makes of the text. Nothing may escape.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_reader.h"

namespace json = platform::json;

namespace {

void readEverything(const json::Cursor& cursor, const json::Document& document, int depth) {
    std::string text;
    bool boolean = false;
    std::uint64_t u64 = 0;
    std::int64_t i64 = 0;
    std::uint8_t u8 = 0;
    double number = 0;
    std::optional<std::uint32_t> maybe;
    std::vector<std::string> strings;
    (void)cursor.read(text);
    (void)cursor.read(boolean);
    (void)cursor.read(u64);
    (void)cursor.read(i64);
    (void)cursor.read(u8);
    (void)cursor.read(number);
    (void)cursor.read(maybe);
    (void)cursor.read(strings);
    (void)cursor.unexpected();
    (void)document.positionOf(cursor.value().begin);
    (void)document.positionOf(cursor.value().end);
    if (depth > 64) return;  // the reads above already went through the deep ones
    for (const auto& item : cursor.value().items) readEverything(cursor.at(item), document, depth + 1);
    if (cursor.kind() == json::Kind::Object) {
        for (const auto& member : cursor.members())
            readEverything(cursor.at(member.value), document, depth + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        json::Document parsed;
        if (json::Document::parse(text, parsed)) {
            readEverything(parsed.root(), parsed, 0);
            (void)parsed.finish();
            readEverything(parsed.root().asContent(), parsed, 0);
        }
        const auto value = nlohmann::json::parse(text, nullptr, false);
        if (!value.is_discarded()) {
            // A value nested too deeply is refused with a Status.
            json::Document tree;
            if (json::Document::fromValue(value, tree)) readEverything(tree.root(), tree, 0);
            json::Document ordered;
            if (json::Document::fromValue(nlohmann::ordered_json::parse(text, nullptr, false), ordered)) {
                readEverything(ordered.root(), ordered, 0);
            }
        }
    } catch (...) {
        std::abort();
    }
    return 0;
}
