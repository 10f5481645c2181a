#include "platform/bounded_json.h"

#include <string>

namespace platform {

namespace {

struct TooDeep {};

constexpr std::string_view kTooDeep = "recursion limit exceeded";

// nlohmann's own tree builder, stopped before an array or object would open deeper than the
// bound: what it has built so far is never deeper than that.
class BoundedBuilder {
public:
    using Json = nlohmann::json;
    using Inner = nlohmann::detail::json_sax_dom_parser<Json>;

    explicit BoundedBuilder(Json& root) : inner_(root, /*allow_exceptions=*/false) {}

    bool null() { return inner_.null(); }
    bool boolean(bool value) { return inner_.boolean(value); }
    bool number_integer(Json::number_integer_t value) { return inner_.number_integer(value); }
    bool number_unsigned(Json::number_unsigned_t value) { return inner_.number_unsigned(value); }
    bool number_float(Json::number_float_t value, const Json::string_t& text) {
        return inner_.number_float(value, text);
    }
    bool string(Json::string_t& value) { return inner_.string(value); }
    bool binary(Json::binary_t& value) { return inner_.binary(value); }
    bool key(Json::string_t& value) { return inner_.key(value); }
    bool start_object(std::size_t elements) { return open() && inner_.start_object(elements); }
    bool end_object() {
        --open_;
        return inner_.end_object();
    }
    bool start_array(std::size_t elements) { return open() && inner_.start_array(elements); }
    bool end_array() {
        --open_;
        return inner_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& error) {
        return inner_.parse_error(position, token, error);
    }

private:
    bool open() { return ++open_ <= kOutsideJsonLevels; }

    Inner inner_;
    std::size_t open_ = 0;
};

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
    nlohmann::json value;
    BoundedBuilder builder(value);
    const bool read = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                                /*strict=*/true, /*ignore_comments=*/false);
    if (read) {
        out = std::move(value);
        return {};
    }
    // The failure is rare: only then is the text read again, by the reader that says why.
    json::Document document;
    json::Status status = json::Document::parse(text, document);
    if (status) status = document.finish();
    if (status) return json::Error{"not one JSON value"};
    return status;
}

bool nestsTooDeep(const json::Status& status) {
    return !status.ok() && status.error().message == kTooDeep;
}

}  // namespace platform
