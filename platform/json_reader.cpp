/*
 * Turns JSON text or a ready nlohmann value into a tree of Value nodes, reads typed data out of
 * that tree with worded errors, and writes JSON back as text. Text goes through TextPlaces, whose
 * events let TreeBuilder fill the tree together with text offsets; ready values go through
 * convert() and have no offsets. A Cursor joins one node to its document and a mode, and the mode
 * decides whether an error gets a line and column. Record runs one reader per field on such
 * cursors. The writers work on nlohmann values directly and need no Document.
 */
#include "platform/json_reader.h"

#include "platform/json_text_places.h"
#include "platform/unicode.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

namespace platform::json {

namespace {

// Decodes one UTF-8 sequence at `i`; gives the code point and advances `i`, or gives -1 and
// advances by one byte for an ill-formed sequence.
std::int32_t decodeUtf8(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t len = 0;
    std::int32_t cp = 0;
    std::int32_t min = 0;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII, and lead
    // bytes above 0xF4 because they would pass 0x10FFFF. `min` is the smallest code point that
    // needs this length.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return -1;
    }
    // A sequence cut off by the end of the text uses up just its first byte; the bytes after it
    // are then judged on their own.
    if (i + len > s.size()) {
        ++i;
        return -1;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return -1;
        }
        // Each continuation byte adds six bits. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    // Well-shaped bytes can still be ill-formed: E0 80 AF gives 0x2F, below the 0x800 that three
    // bytes must reach. Surrogates are refused too, as UTF-8 has no place for them.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return -1;
    }
    i += len;
    return cp;
}

// Writes the lead byte and then six bits per continuation byte: 0xFFFD becomes EF BF BD. The code
// point is not checked here, so the caller must pass one up to 0x10FFFF.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The shortest digits that read back as `v` (|v| finite, not zero) and the decimal exponent:
// v = 0.d1d2d3... x 10^point, i.e. the decimal point stands `point` digits right of the first.
void shortestDigits(double v, std::string& digits, int& point) {
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back as the same double.
    // 1234.5 comes out as "1.2345e+03", which yields the digits "12345", exponent 3 and point 4.
    // The sign is dropped here, and the callers put it back.
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
    const std::size_t e = text.find('e');
    digits.clear();
    for (char c : text.substr(0, e))
        if (c != '.') digits.push_back(c);
    int exponent = 0;
    // from_chars accepts a minus but not a plus, so a plus has to be stepped over.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    point = exponent + 1;
}

// Places the decimal point without an exponent: "12345" with point 4 gives "1234.5", "5" with
// point -2 gives "0.005", and "12" with point 4 gives "1200". The last case has no decimal point,
// so callers that want one add ".0" themselves.
std::string plainDecimal(const std::string& digits, int point) {
    const int n = static_cast<int>(digits.size());
    if (point <= 0) return "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    if (point >= n) return digits + std::string(static_cast<std::size_t>(point - n), '0');
    return digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
}

// The exponent is point - 1 because one digit stands before the decimal point: "15" with point 21
// gives "1.5e20", and "1" with point -6 gives "1e-7". A positive exponent gets no plus sign.
std::string exponentForm(const std::string& digits, int point) {
    std::string out = digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + std::to_string(point - 1);
}

}  // namespace

// ---- Error -------------------------------------------------------------------------------------

std::string Error::text() const {
    if (!hasPosition()) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Words a list of choices for error messages: two names give "`a` or `b`", three give "one of `a`,
// `b`, `c`", and an empty list gives "nothing".
std::string oneOf(std::span<const std::string_view> names) {
    auto tick = [](std::string_view n) { return "`" + std::string(n) + "`"; };
    if (names.empty()) return "nothing";
    if (names.size() == 1) return tick(names[0]);
    if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += tick(names[i]);
    }
    return out;
}

// ---- Parsing -----------------------------------------------------------------------------------

// Builds the positioned tree from SAX events; the reading's places give each value its offsets
// and the parser's complaints their messages.
class TreeBuilder {
public:
    using json = nlohmann::json;

    // Both arguments are held by reference and must outlive the builder.
    TreeBuilder(TextPlaces& places, Value& root) : places_(places), root_(root) {}

    // In each of these handlers, true lets the parser go on and false stops it.
    bool null() {
        place(false).kind = Kind::Null;
        return true;
    }
    bool boolean(bool v) {
        Value& value = place(false);
        value.kind = Kind::Boolean;
        value.boolean = v;
        return true;
    }
    bool number_integer(json::number_integer_t v) {
        Value& value = place(true);
        // The integer 0 has lost its sign, so the source text is asked for it. This needs place()
        // to have set value.begin to the number's first character. Non-negative integers are
        // stored as Unsigned, which leaves Signed for negative ones; readInteger() relies on that
        // split.
        if (v == 0 && places_.text()[value.begin] == '-') {  // "-0" is a float
            value.kind = Kind::Float;
            value.floatNumber = -0.0;
        } else if (v >= 0) {
            value.kind = Kind::Unsigned;
            value.unsignedNumber = static_cast<std::uint64_t>(v);
        } else {
            value.kind = Kind::Signed;
            value.signedNumber = v;
        }
        return true;
    }
    bool number_unsigned(json::number_unsigned_t v) {
        Value& value = place(true);
        value.kind = Kind::Unsigned;
        value.unsignedNumber = v;
        return true;
    }
    bool number_float(json::number_float_t v, const std::string&) {
        Value& value = place(true);
        if (!std::isfinite(v)) return places_.fail("number out of range", value.end);
        value.kind = Kind::Float;
        value.floatNumber = v;
        return true;
    }
    bool string(std::string& v) {
        Value& value = place(false);
        value.kind = Kind::String;
        value.string = std::move(v);
        return true;
    }
    bool binary(json::binary_t&) { return false; }  // never produced by JSON text
    bool start_object(std::size_t) { return open(Kind::Object); }
    bool start_array(std::size_t) { return open(Kind::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Adds the member with an empty value, which slot() hands out when the value's own event
    // comes. A repeated name is added again rather than merged, so that Record::readObject() can
    // report the duplicate.
    bool key(std::string& name) {
        Value& object = *stack_.back();
        const std::size_t nameEnd = places_.key();
        object.members.push_back(Member{std::move(name), nameEnd, Value{}});
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        return places_.parseError(ex);
    }

private:
    // The slot for the next value: the root, an array's new element or the member just named.
    Value& slot() {
        // An array grows by one element per call, while an object's slot already exists since
        // key() ran. Calling this twice for one array element would therefore leave an empty one
        // behind.
        if (stack_.empty()) return root_;
        if (stack_.back()->kind == Kind::Array) return stack_.back()->items.emplace_back();
        return stack_.back()->members.back().value;
    }
    Value& place(bool number) {
        const auto [begin, end] = places_.scalar(number);
        Value& value = slot();
        value.begin = begin;
        value.end = end;
        return value;
    }
    bool open(Kind kind) {
        std::size_t bracket = 0;
        // Asked before slot() is called, so a refused bracket leaves no half-made element in the
        // tree.
        if (!places_.open(kind == Kind::Array, bracket)) return false;
        Value& value = slot();
        value.kind = kind;
        value.begin = bracket;
        stack_.push_back(&value);
        return true;
    }
    bool close() {
        // A container gets its begin at the opening bracket and its end only here, so the end is
        // not usable while the container is still open.
        stack_.back()->end = places_.close();
        stack_.pop_back();
        return true;
    }

    TextPlaces& places_;
    Value& root_;
    // The open containers, outermost first. The pointers lead into the parents' vectors and stay
    // valid because a parent gets no new element while its child is open, so its vector cannot
    // reallocate under them.
    std::vector<Value*> stack_;
};

// Everything is built in a local document and moved to `out` at the end, so a failed parse leaves
// `out` as it was.
Status Document::parse(std::string_view text, Document& out) {
    Document doc;
    doc.text_ = std::string(text);
    doc.mode_ = Mode::Text;
    // The view is on the document's own copy, so the caller's text may go away afterwards. The
    // tree holds offsets and not pointers into this text, which keeps them right when the document
    // is moved.
    const std::string_view view = doc.text_;
    // A byte-order mark is not white space: the text does not start with a value.
    if (!view.empty() && static_cast<unsigned char>(view[0]) == 0xEF) return Error{"expected value", 1, 1};

    TextPlaces places(view);
    TreeBuilder builder(places, doc.root_);
    places.read(builder);
    if (!places.error().ok()) return places.error();
    if (!places.rootDone())
        return Error{"EOF while parsing a value", 1, 0};  // not reached: the parser complains first
    doc.trailing_ = places.trailing();
    out = std::move(doc);
    return {};
}

namespace {

// `j` as a tree node; `enclosing` counts the arrays and objects around it. Fails (false) when
// the nesting goes as deep as the text parser refuses, before the stack runs out.
template <class J>
bool convert(const J& j, std::size_t enclosing, Value& v) {
    // Binary data counts as a container because it becomes an array of numbers below.
    const bool container = j.is_array() || j.is_object() || j.is_binary();
    // A root container has no enclosing ones and counts as level 1. Scalars are not limited, so a
    // number inside the deepest accepted array still converts.
    if (container && enclosing + 1 >= kRefusedNesting) return false;
    switch (j.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            v.kind = Kind::Null;
            break;
        case nlohmann::json::value_t::boolean:
            v.kind = Kind::Boolean;
            v.boolean = j.template get<bool>();
            break;
        case nlohmann::json::value_t::number_unsigned:
            v.kind = Kind::Unsigned;
            v.unsignedNumber = j.template get<std::uint64_t>();
            break;
        case nlohmann::json::value_t::number_integer: {
            const auto n = j.template get<std::int64_t>();
            // Same split as in TreeBuilder: a signed 5 is stored as Unsigned, so readers find one
            // kind for one number wherever it came from.
            if (n >= 0) {
                v.kind = Kind::Unsigned;
                v.unsignedNumber = static_cast<std::uint64_t>(n);
            } else {
                v.kind = Kind::Signed;
                v.signedNumber = n;
            }
            break;
        }
        case nlohmann::json::value_t::number_float:
            v.kind = Kind::Float;
            v.floatNumber = j.template get<double>();
            break;
        case nlohmann::json::value_t::string:
            v.kind = Kind::String;
            v.string = j.template get<std::string>();
            break;
        case nlohmann::json::value_t::binary:
            v.kind = Kind::Array;
            for (auto byte : j.get_binary()) {
                Value b;
                b.kind = Kind::Unsigned;
                b.unsignedNumber = byte;
                v.items.push_back(b);
            }
            break;
        case nlohmann::json::value_t::array:
            v.kind = Kind::Array;
            for (const auto& item : j)
                if (!convert(item, enclosing + 1, v.items.emplace_back())) return false;
            break;
        case nlohmann::json::value_t::object: {
            v.kind = Kind::Object;
            for (auto it = j.begin(); it != j.end(); ++it) {
                // There is no source text, so the name's end offset is 0. The reference stays
                // valid during the nested call because this vector grows only in the next round.
                Member& member = v.members.emplace_back(Member{it.key(), 0, Value{}});
                if (!convert(it.value(), enclosing + 1, member.value)) return false;
            }
            // A parsed value is a map: sorted by name, each name once (the last one wins).
            std::stable_sort(v.members.begin(), v.members.end(),
                             [](const Member& a, const Member& b) { return a.name < b.name; });
            // The stable sort keeps equal names in their original order, so overwriting the last
            // kept entry leaves the latest one: b=1, a=2, b=3 ends as a=2, b=3.
            std::vector<Member> unique;
            for (auto& m : v.members) {
                if (!unique.empty() && unique.back().name == m.name)
                    unique.back() = std::move(m);
                else
                    unique.push_back(std::move(m));
            }
            v.members = std::move(unique);
            break;
        }
    }
    return true;
}

}  // namespace

// An error from here has no line or column, as there is no text to point into; `out` is then left
// unchanged.
Status Document::fromValue(const nlohmann::json& value, Document& out) {
    Document doc;
    doc.mode_ = Mode::Value;
    if (!convert(value, 0, doc.root_)) return Error{"recursion limit exceeded", 0, 0};
    out = std::move(doc);
    return {};
}

// The insertion order is not kept: convert() sorts members by name, so an ordered value reads the
// same as a plain one with the same content.
Status Document::fromValue(const nlohmann::ordered_json& value, Document& out) {
    Document doc;
    doc.mode_ = Mode::Value;
    if (!convert(value, 0, doc.root_)) return Error{"recursion limit exceeded", 0, 0};
    out = std::move(doc);
    return {};
}

// Only useful for a document made by parse(); one made by fromValue() has an empty text_.
std::pair<std::size_t, std::size_t> Document::positionOf(std::size_t offset) const {
    return lineColumn(text_, offset);
}

// ---- Cursor ------------------------------------------------------------------------------------

Cursor Cursor::asContent() const {
    // The same node under another mode: errors from the new cursor carry no position, and place()
    // on a text cursor can add one later.
    return Cursor(*value_, *document_, Mode::Content);
}

// Names what was found, for the error texts. Scalars show their value, as in "integer `5`", while
// containers are only named, so a large array cannot flood a message.
std::string Cursor::unexpected() const {
    const Value& v = *value_;
    switch (v.kind) {
        case Kind::Null: return "null";
        case Kind::Boolean: return v.boolean ? "boolean `true`" : "boolean `false`";
        case Kind::Unsigned: return "integer `" + std::to_string(v.unsignedNumber) + "`";
        case Kind::Signed: return "integer `" + std::to_string(v.signedNumber) + "`";
        case Kind::Float: return "floating point `" + displayFloat(v.floatNumber) + "`";
        case Kind::String: return "string " + debugQuoted(v.string);
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "null";
}

// The one place where the mode decides on a position. Other modes get 0 and 0, and their offset is
// ignored.
Error Cursor::positioned(std::string message, std::size_t offset) const {
    if (mode_ != Mode::Text) return Error{std::move(message), 0, 0};
    auto [line, column] = document_->positionOf(offset);
    return Error{std::move(message), line, column};
}

// A container is reported at its opening bracket, since its kind is known there, and a scalar at
// its end, once it has been read whole.
Error Cursor::invalidType(std::string_view expected) const {
    const bool container = kind() == Kind::Array || kind() == Kind::Object;
    return positioned("invalid type: " + unexpected() + ", expected " + std::string(expected),
                      container ? value_->begin : value_->end);
}

Error Cursor::invalidValue(std::string_view expected) const {
    return positioned("invalid value: " + unexpected() + ", expected " + std::string(expected), value_->end);
}

Error Cursor::invalidLength(std::size_t length, std::string_view expected) const {
    return positioned("invalid length " + std::to_string(length) + ", expected " + std::string(expected),
                      value_->end);
}

Error Cursor::custom(std::string message) const { return positioned(std::move(message), value_->end); }

// The position is past the white space that follows the name. Outside text mode the offset
// computed here goes unused.
Error Cursor::atMemberName(const Member& member, std::string message) const {
    return positioned(std::move(message), skipSpace(document_->text(), member.nameEnd));
}

// The offset goes one past the extra value's first character. For `[1,2,3]` read into two fields,
// the extra 3 begins at offset 5 and 6 is reported.
Error Cursor::trailingCharacters(const Value& extra) const {
    return positioned("trailing characters", extra.begin + 1);
}

// Adds this value's end to an error that has no position yet. A position set deeper in the tree is
// more exact and is kept.
Error Cursor::place(Error error) const {
    if (error.hasPosition() || mode_ != Mode::Text) return error;
    auto [line, column] = document_->positionOf(value_->end);
    error.line = line;
    error.column = column;
    return error;
}

// As in the other readers, `out` is written only on success.
Status Cursor::read(std::string& out) const {
    if (kind() != Kind::String) return invalidType("a string");
    out = value_->string;
    return {};
}

Status Cursor::read(bool& out) const {
    if (kind() != Kind::Boolean) return invalidType("a boolean");
    out = value_->boolean;
    return {};
}

template <class Int>
Status Cursor::readInteger(Int& out, std::string_view expected) const {
    const Value& v = *value_;
    if (v.kind == Kind::Unsigned) {
        // Compared as 64-bit unsigned, so the limit of a signed type is not mixed with a signed
        // operand.
        if (v.unsignedNumber > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            return invalidValue(expected);
        out = static_cast<Int>(v.unsignedNumber);
        return {};
    }
    if (v.kind == Kind::Signed) {
        if constexpr (std::is_unsigned_v<Int>) {
            return invalidValue(expected);
        } else {
            // Only the lower limit needs a check, because Signed holds negative numbers only.
            if (v.signedNumber < static_cast<std::int64_t>(std::numeric_limits<Int>::min()))
                return invalidValue(expected);
            out = static_cast<Int>(v.signedNumber);
            return {};
        }
    }
    return invalidType(expected);
}

Status Cursor::read(std::uint64_t& out) const { return readInteger(out, "u64"); }
Status Cursor::read(std::uint32_t& out) const { return readInteger(out, "u32"); }
Status Cursor::read(std::uint16_t& out) const { return readInteger(out, "u16"); }
Status Cursor::read(std::uint8_t& out) const { return readInteger(out, "u8"); }
Status Cursor::read(std::int64_t& out) const { return readInteger(out, "i64"); }
Status Cursor::read(std::int32_t& out) const { return readInteger(out, "i32"); }

// Integers are accepted as well; those beyond 2^53 may be rounded to the nearest double.
Status Cursor::read(double& out) const {
    switch (kind()) {
        case Kind::Float: out = value_->floatNumber; return {};
        case Kind::Unsigned: out = static_cast<double>(value_->unsignedNumber); return {};
        case Kind::Signed: out = static_cast<double>(value_->signedNumber); return {};
        default: return invalidType("f64");
    }
}

// Gives the position of the string in `names`, compared exactly and with case. `index` stays
// untouched when nothing matches.
Status Cursor::readVariant(std::span<const std::string_view> names, std::string_view expecting,
                           std::size_t& index) const {
    if (kind() != Kind::String) return invalidType(expecting);
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == value_->string) {
            index = i;
            return {};
        }
    }
    const std::string tail = names.empty() ? "there are no variants" : "expected " + oneOf(names);
    return custom("unknown variant `" + value_->string + "`, " + tail);
}

// Accepts a variant in two spellings: "name", handled by readVariant(), or an object with the name
// as its single key and null as the value, {"name": null}.
Status Cursor::readUnitVariant(std::span<const std::string_view> names, std::string_view expecting,
                               std::size_t& index) const {
    if (kind() != Kind::Object) return readVariant(names, expecting, index);
    const auto& all = members();
    if (all.size() != 1) return invalidValue("map with a single key");
    const Member& member = all.front();
    // The key names the variant, as a string would.
    const auto found = std::find(names.begin(), names.end(), member.name);
    if (found == names.end())
        return atMemberName(member, "unknown variant `" + member.name + "`, expected " + oneOf(names));
    const Cursor unit = at(member.value);
    // The index is set only after this check, so a known name with a value other than null still
    // counts as a failure.
    if (!unit.isNull()) return unit.invalidType("unit variant");
    index = static_cast<std::size_t>(found - names.begin());
    return {};
}

// ---- Record ------------------------------------------------------------------------------------

Record& Record::add(std::string name, Presence presence, FieldReader read) {
    // The order of these calls matters: it is the order in which readArray() matches fields to
    // elements. Returning the record lets calls be chained.
    fields_.push_back(Field{std::move(name), presence, std::move(read)});
    return *this;
}

Record& Record::required(std::string name, FieldReader read) {
    return add(std::move(name), Presence::Required, std::move(read));
}
Record& Record::optional(std::string name, FieldReader read) {
    return add(std::move(name), Presence::Optional, std::move(read));
}
Record& Record::defaulted(std::string name, FieldReader read) {
    return add(std::move(name), Presence::Defaulted, std::move(read));
}

// A record can be written by name or by place: with fields a and b, {"a":1,"b":2} and [1,2] feed
// the same readers.
Status Record::read(const Cursor& value) const {
    if (value.kind() == Kind::Object) return readObject(value);
    if (value.kind() == Kind::Array) return readArray(value);
    return value.invalidType(expecting_);
}

// Readers run in the order of the members in the input, not in the order of the fields, so the
// first bad member decides the error. Readers that ran before it have already done their work.
Status Record::readObject(const Cursor& value) const {
    std::vector<bool> seen(fields_.size(), false);
    for (const Member& member : value.members()) {
        std::size_t index = fields_.size();
        for (std::size_t i = 0; i < fields_.size(); ++i) {
            if (fields_[i].name == member.name) {
                index = i;
                break;
            }
        }
        if (index == fields_.size()) {
            // An ignored member is skipped without looking at its value.
            if (!denyUnknown_) continue;
            std::vector<std::string_view> names;
            for (const Field& f : fields_) names.push_back(f.name);
            const std::string tail = names.empty() ? "there are no fields" : "expected " + oneOf(names);
            return value.atMemberName(member, "unknown field `" + member.name + "`, " + tail);
        }
        // This can only happen for parsed text, since convert() leaves each name once.
        if (seen[index]) return value.atMemberName(member, "duplicate field `" + member.name + "`");
        seen[index] = true;
        if (Status s = fields_[index].read(value.at(member.value)); !s) return s;
    }
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        // The reader of an absent field is not called, so its target keeps what it held before.
        // Optional and Defaulted fields are treated alike here, unlike in readArray().
        if (!seen[i] && fields_[i].presence == Presence::Required)
            return value.custom("missing field `" + fields_[i].name + "`");
    }
    return {};
}

Status Record::readArray(const Cursor& value) const {
    const auto& items = value.value().items;
    const std::size_t n = fields_.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i < items.size()) {
            if (Status s = fields_[i].read(value.at(items[i])); !s) return s;
        } else if (fields_[i].presence != Presence::Defaulted) {
            return value.invalidLength(i, expecting_ + (n == 1 ? " with 1 element" : " with " + std::to_string(n) + " elements"));
        }
    }
    // Surplus elements are reported only after every field has been read, so a bad element among
    // the first n wins. The wording then depends on the mode, and only text mode points at the
    // extra element.
    if (items.size() > n) {
        switch (value.mode()) {
            case Mode::Text: return value.trailingCharacters(items[n]);
            case Mode::Value: return value.invalidLength(items.size(), "fewer elements in array");
            case Mode::Content:
                return value.invalidLength(items.size(), n == 1 ? std::string("1 element in sequence")
                                                                : std::to_string(n) + " elements in sequence");
        }
    }
    return {};
}

// ---- Writing -----------------------------------------------------------------------------------

std::string formatFloat(double value) {
    // JSON has no spelling for infinity or NaN.
    if (!std::isfinite(value)) return "null";
    // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so -0.0
    // is written "-0.0".
    const std::string sign = std::signbit(value) ? "-" : "";
    if (value == 0) return sign + "0.0";
    std::string digits;
    int point = 0;
    shortestDigits(value, digits, point);
    const int n = static_cast<int>(digits.size());
    const int k = point - n;  // value = digits x 10^k
    // Whole numbers keep ".0" so that they read back as floats. 1500.0 has the digits "15", point
    // 4 and k 2, and gives "1500.0". 1e16 has point 17 and falls through to "1e16".
    if (k >= 0 && point <= 16) return sign + digits + std::string(static_cast<std::size_t>(k), '0') + ".0";
    if (point > 0 && point <= 16) return sign + plainDecimal(digits, point);
    // Small numbers stay plain down to 0.00001, whose point is -4; 0.000001 has point -5 and
    // becomes "1e-6".
    if (point > -5 && point <= 0) return sign + plainDecimal(digits, point);
    return sign + exponentForm(digits, point);
}

// The form used in error messages, without an exponent at any size: 1e20 is written as a 1 with
// twenty zeros and ".0". Infinity and NaN are spelled out instead of becoming null.
std::string displayFloat(double value) {
    if (std::isnan(value)) return "NaN";
    const std::string sign = std::signbit(value) ? "-" : "";
    if (std::isinf(value)) return sign + "inf";
    if (value == 0) return sign + "0.0";
    std::string digits;
    int point = 0;
    shortestDigits(value, digits, point);
    std::string text = plainDecimal(digits, point);
    if (text.find('.') == std::string::npos) text += ".0";
    return sign + text;
}

std::string debugFloat(double value) {
    if (std::isnan(value)) return "NaN";
    const std::string sign = std::signbit(value) ? "-" : "";
    if (std::isinf(value)) return sign + "inf";
    if (value == 0) return sign + "0.0";
    std::string digits;
    int point = 0;
    shortestDigits(value, digits, point);
    const double magnitude = std::fabs(value);
    // The lower bound differs from formatFloat(): 0.00001 is "1e-5" here and "0.00001" there. From
    // 1e16 upwards both use an exponent.
    if (magnitude < 1e-4 || magnitude >= 1e16) return sign + exponentForm(digits, point);
    std::string text = plainDecimal(digits, point);
    if (text.find('.') == std::string::npos) text += ".0";
    return sign + text;
}

// Builds a plain nlohmann value from the tree. Offsets are lost, and so are repeated names,
// because the assignment by name lets the last one win.
nlohmann::json toValue(const Value& value) {
    switch (value.kind) {
        case Kind::Null:
            return nullptr;
        case Kind::Boolean:
            return value.boolean;
        case Kind::Unsigned:
            return value.unsignedNumber;
        case Kind::Signed:
            return value.signedNumber;
        case Kind::Float:
            return value.floatNumber;
        case Kind::String:
            return value.string;
        case Kind::Array: {
            nlohmann::json out = nlohmann::json::array();
            for (const Value& item : value.items) out.push_back(toValue(item));
            return out;
        }
        case Kind::Object: {
            nlohmann::json out = nlohmann::json::object();
            for (const Member& member : value.members) out[member.name] = toValue(member.value);
            return out;
        }
    }
    return nullptr;
}

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        // Remembers where the character began, so that a well-formed one can be copied byte for
        // byte; text outside ASCII is therefore not escaped.
        const std::size_t start = i;
        const std::int32_t cp = decodeUtf8(text, i);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                // Each ill-formed byte is replaced on its own, so a lone E2 82 becomes two U+FFFD
                // and the output stays valid UTF-8.
                if (cp < 0) {
                    appendUtf8(out, 0xFFFD);
                } else if (cp < 0x20) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u00";
                    out.push_back(kHex[cp >> 4]);
                    out.push_back(kHex[cp & 0xF]);
                } else {
                    out.append(text.substr(start, i - start));
                }
        }
    }
    out.push_back('"');
    return out;
}

namespace {

// Appends to one shared string through all the recursion. `depth` is the level of the value
// itself; its children are indented one level more, by two spaces per level, and the closing
// bracket goes back to `depth`.
template <class J>
void writeValue(const J& j, Layout layout, std::size_t depth, std::string& out) {
    const bool pretty = layout == Layout::Pretty;
    auto newline = [&](std::size_t level) {
        out.push_back('\n');
        out.append(level * 2, ' ');
    };
    switch (j.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            out += "null";
            return;
        case nlohmann::json::value_t::boolean:
            out += j.template get<bool>() ? "true" : "false";
            return;
        case nlohmann::json::value_t::number_unsigned:
            out += std::to_string(j.template get<std::uint64_t>());
            return;
        case nlohmann::json::value_t::number_integer:
            out += std::to_string(j.template get<std::int64_t>());
            return;
        case nlohmann::json::value_t::number_float:
            out += formatFloat(j.template get<double>());
            return;
        case nlohmann::json::value_t::string:
            out += quote(j.template get_ref<const std::string&>());
            return;
        // Bytes are written as an array of numbers, on one line even in the pretty layout.
        case nlohmann::json::value_t::binary: {
            out.push_back('[');
            bool firstByte = true;
            for (auto byte : j.get_binary()) {
                if (!firstByte) out.push_back(',');
                firstByte = false;
                out += std::to_string(byte);
            }
            out.push_back(']');
            return;
        }
        case nlohmann::json::value_t::array: {
            // An empty container stays on one line; the general path would put a line break
            // between its brackets in the pretty layout.
            if (j.empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool firstItem = true;
            for (const auto& item : j) {
                if (!firstItem) out.push_back(',');
                firstItem = false;
                if (pretty) newline(depth + 1);
                writeValue(item, layout, depth + 1, out);
            }
            if (pretty) newline(depth);
            out.push_back(']');
            return;
        }
        case nlohmann::json::value_t::object: {
            if (j.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool firstMember = true;
            // Members come out in the value's own iteration order: as inserted for ordered_json,
            // sorted by name for json.
            for (auto it = j.begin(); it != j.end(); ++it) {
                if (!firstMember) out.push_back(',');
                firstMember = false;
                if (pretty) newline(depth + 1);
                out += quote(it.key());
                out += pretty ? ": " : ":";
                writeValue(it.value(), layout, depth + 1, out);
            }
            if (pretty) newline(depth);
            out.push_back('}');
            return;
        }
    }
}

}  // namespace

// Use this overload when the order of members in the output matters; the other one takes values
// whose members are already sorted.
std::string write(const nlohmann::ordered_json& value, Layout layout) {
    std::string out;
    writeValue(value, layout, 0, out);
    return out;
}

std::string write(const nlohmann::json& value, Layout layout) {
    std::string out;
    writeValue(value, layout, 0, out);
    return out;
}

}  // namespace platform::json
