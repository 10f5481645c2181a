#include "platform/bounded_json.h"

#include <string>

#include "platform/json_text_places.h"

namespace platform {

namespace {

struct TooDeep {};

constexpr std::string_view kTooDeep = "recursion limit exceeded";
constexpr std::string_view kTooLarge = "size limit exceeded";

// What the tree costs, counted as it is built: each value in its parent (room to grow
// included), an array's or object's own block, an object member's node, and a string too long
// for the value's own buffer; allocator headers included. Within a quarter of what the
// allocator hands out for any shape of text.
constexpr std::size_t kValueCost = 32;
constexpr std::size_t kArrayCost = 32;
constexpr std::size_t kObjectCost = 64;
constexpr std::size_t kMemberCost = 64;
constexpr std::size_t kInlineString = 15;
constexpr std::size_t kStringBlockCost = 16;

std::size_t stringCost(const std::string& text) {
    return text.size() > kInlineString ? text.size() + 1 + kStringBlockCost : 0;
}

// nlohmann's own tree builder, stopped before an array or object would open deeper than the
// bound or the tree would cost more than its budget: what it has built so far is never deeper
// or larger than that. The reading's places give a refusal its place and the parser's
// complaints the strict reader's messages.
class BoundedBuilder {
public:
    using Json = nlohmann::json;
    using Inner = nlohmann::detail::json_sax_dom_parser<Json>;

    BoundedBuilder(Json& root, json::TextPlaces& places)
        : inner_(root, /*allow_exceptions=*/false), places_(places) {}

    bool null() { return scalar(false, 0) && inner_.null(); }
    bool boolean(bool value) { return scalar(false, 0) && inner_.boolean(value); }
    bool number_integer(Json::number_integer_t value) {
        return scalar(true, 0) && inner_.number_integer(value);
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        return scalar(true, 0) && inner_.number_unsigned(value);
    }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return scalar(true, 0) && inner_.number_float(value, text);
    }
    bool string(Json::string_t& value) { return scalar(false, stringCost(value)) && inner_.string(value); }
    bool binary(Json::binary_t&) { return false; }  // never produced by JSON text
    bool key(Json::string_t& value) {
        return spend(kMemberCost + stringCost(value), places_.key()) && inner_.key(value);
    }
    bool start_object(std::size_t elements) { return open(false) && inner_.start_object(elements); }
    bool end_object() {
        places_.close();
        return inner_.end_object();
    }
    bool start_array(std::size_t elements) { return open(true) && inner_.start_array(elements); }
    bool end_array() {
        places_.close();
        return inner_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        return places_.parseError(error);
    }

private:
    bool scalar(bool number, std::size_t extra) {
        return spend(kValueCost + extra, places_.scalar(number).second);
    }
    bool open(bool array) {
        std::size_t bracket = 0;
        return places_.open(array, bracket) &&
               spend(kValueCost + (array ? kArrayCost : kObjectCost), bracket + 1);
    }
    // The tree grows by `cost`; refused past the budget at the 1-based `column`.
    bool spend(std::size_t cost, std::size_t column) {
        spent_ += cost;
        if (spent_ <= kOutsideJsonBytes) return true;
        return places_.fail(kTooLarge.data(), column);
    }

    Inner inner_;
    json::TextPlaces& places_;
    std::size_t spent_ = 0;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

static_assert(json::kRefusedNesting == kOutsideJsonLevels + 1, "both readers refuse the same nesting");

}  // namespace

nlohmann::ordered_json parseBoundedJson(std::string_view text, int nestingLimit) {
    using Json = nlohmann::ordered_json;
    try {
        return Json::parse(
            text,
            [nestingLimit](int depth, Json::parse_event_t, Json&) {
                if (depth > nestingLimit) throw TooDeep{};
                return true;
            },
            false);
    } catch (const TooDeep&) {
        return Json(Json::value_t::discarded);
    }
}

json::Status parseOutsideJson(std::string_view text, nlohmann::json& out) {
    json::TextPlaces places(text, text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0);
    nlohmann::json value;
    BoundedBuilder builder(value, places);
    places.read(builder);
    if (!places.error().ok()) return places.error();
    if (!places.trailing().ok()) return places.trailing();
    out = std::move(value);
    return {};
}

namespace {

// "\uXXXX": the escape of one UTF-16 code unit.
constexpr std::size_t kEscapeLength = 6;

// The code unit of the escape at `at`, or none when none stands there.
std::optional<unsigned> unicodeEscape(std::string_view text, std::size_t at) {
    if (at > text.size() || text.size() - at < kEscapeLength || text[at] != '\\' || text[at + 1] != 'u')
        return std::nullopt;
    unsigned unit = 0;
    for (std::size_t i = at + 2; i < at + kEscapeLength; ++i) {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        if (digit < 0) return std::nullopt;
        unit = unit * 16 + static_cast<unsigned>(digit);
    }
    return unit;
}

bool highSurrogate(unsigned unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool lowSurrogate(unsigned unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

std::optional<std::string> withLoneSurrogatesReplaced(std::string_view text) {
    constexpr std::string_view kReplacement = "\\ufffd";
    static_assert(kReplacement.size() == kEscapeLength);
    std::optional<std::string> replaced;
    // A backslash can only begin an escape (elsewhere the text is refused anyway): one of a
    // character ("\\u" is a backslash, then the letter u) or one of a code unit.
    for (std::size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i)) {
        const std::optional<unsigned> unit = unicodeEscape(text, i);
        if (!unit) {
            i += 2;
            continue;
        }
        if (highSurrogate(*unit)) {
            const std::optional<unsigned> next = unicodeEscape(text, i + kEscapeLength);
            if (next && lowSurrogate(*next)) {
                i += 2 * kEscapeLength;
                continue;
            }
        }
        if (highSurrogate(*unit) || lowSurrogate(*unit)) {
            if (!replaced) replaced.emplace(text);
            replaced->replace(i, kEscapeLength, kReplacement);
        }
        i += kEscapeLength;
    }
    return replaced;
}

bool beyondOutsideLimits(const json::Status& status) {
    if (status.ok()) return false;
    const std::string& message = status.error().message;
    return message == kTooDeep || message == kTooLarge;
}

}  // namespace platform
