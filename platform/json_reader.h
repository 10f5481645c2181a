#pragma once
// Strict JSON reading with exact error texts and positions, shared by the agent runtime and the
// application. Text is parsed once (nlohmann's SAX parser, fed through a position-tracking
// adapter) into a tree that keeps member order, repeated members, the kind of every number and
// where every value begins and ends; records are then read from that tree with `Cursor` and
// `Record`. Errors are returned as values (`Status`), never thrown.
//
// The error texts follow one set of templates, each followed by " at line L column C" when the
// error has a position (reading from text) and by nothing when it has none (reading from a value
// that was already parsed):
//   "missing field `x`"                      a required member is absent
//   "duplicate field `x`"                    a member is given twice
//   "unknown field `x`, expected ..."        a member the record refuses (Record::denyUnknown)
//   "unknown variant `x`, expected ..."      a name outside an enumeration
//   "invalid type: FOUND, expected WHAT"     a value of the wrong JSON type
//   "invalid value: FOUND, expected WHAT"    an integer outside the target's range
//   "invalid length N, expected WHAT"        an array that is too short
// FOUND is "null", "boolean `true`", "integer `5`", "floating point `1.5`" (a whole number gets
// ".0"), "string \"a\"" (quoted with escapes), "sequence" (an array) or "map" (an object).
// A list of expected names reads "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
// Malformed text fails with the reader's own messages: "EOF while parsing a value", "EOF while
// parsing a string|a list|an object", "expected value", "expected ident", "expected `:`",
// "expected `,` or `}`", "expected `,` or `]`", "key must be a string", "trailing comma",
// "trailing characters", "invalid number", "number out of range", "invalid escape",
// "control character (\u0000-\u001F) found while parsing a string", "invalid unicode code
// point", "lone leading surrogate in hex escape", "recursion limit exceeded" (128 levels).
//
// Positions: lines count from 1; a column counts the bytes of its line up to and including the
// byte where the reader stopped (0 at the very start of a line). Where the reader stops:
//   - after a scalar value that has the wrong type or range (its last byte);
//   - before an array or object that has the wrong type (the byte before its bracket);
//   - after the closing brace or bracket for a missing field or a too-short array;
//   - after a member's name (and the white space that follows it) for a repeated or refused name;
//   - at the offending byte for malformed text and trailing characters; at the last byte for an
//     unexpected end of the text.
//
// Three reading modes, chosen by where the tree came from:
//   Mode::Text     parsed from text: errors carry positions; repeated members are kept in
//                  document order, and Record refuses them.
//   Mode::Content  the same tree read without positions (a value buffered before it is read,
//                  such as the variant of an internally tagged enumeration): repeated members
//                  are still refused, errors have no position.
//   Mode::Value    a parsed JSON value (nlohmann::json): members sorted by name, each name once
//                  (the last value wins); errors have no position.
//
// Thread use: every type here is a plain value or a view; a Document may be read from several
// threads at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace platform::json {

// One reading failure: the message and, when reading text, where the reader stopped.
struct Error {
    std::string message;
    std::size_t line = 0;    // 0: the error has no position
    std::size_t column = 0;

    bool hasPosition() const { return line != 0; }
    // The message, then " at line L column C" when the error has a position.
    std::string text() const;
};

// Success, or one Error.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : error_(std::make_shared<Error>(std::move(error))) {}  // NOLINT: implicit

    bool ok() const { return !error_; }
    explicit operator bool() const { return ok(); }
    // Only on failure.
    const Error& error() const { return *error_; }
    // error().text(), or "" on success.
    std::string text() const { return error_ ? error_->text() : std::string(); }

private:
    std::shared_ptr<const Error> error_;
};

enum class Kind { Null, Boolean, Unsigned, Signed, Float, String, Array, Object };
enum class Mode { Text, Content, Value };

struct Member;

// One node of a parsed tree. Numbers keep the kind the text gave them: a non-negative integer
// that fits 64 bits is Unsigned, a negative one that fits is Signed, everything else (a
// fraction, an exponent, an integer too large, "-0") is Float.
struct Value {
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t unsignedNumber = 0;
    std::int64_t signedNumber = 0;
    double floatNumber = 0.0;
    std::string string;
    std::vector<Value> items;      // Array
    std::vector<Member> members;   // Object, in document order, repeated names kept
    // Byte offsets into the source text (0 for a tree made from a value): the first byte of the
    // value and the byte after its last one.
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct Member {
    std::string name;
    std::size_t nameEnd = 0;  // byte after the closing quote of the name
    Value value;
};

class Document;

// A view of one value of a Document, with the reading mode. Cheap to copy; valid while its
// Document lives where it is (moving the Document leaves its cursors dangling).
class Cursor {
public:
    Cursor(const Value& value, const Document& document, Mode mode)
        : value_(&value), document_(&document), mode_(mode) {}

    const Value& value() const { return *value_; }
    Kind kind() const { return value_->kind; }
    Mode mode() const { return mode_; }
    bool isNull() const { return value_->kind == Kind::Null; }
    // The same value read in Content mode: no positions, and "N elements in sequence" for an
    // over-long array form. An internally tagged enumeration reads its variant this way: find
    // the tag among members(), then read the variant's Record from asContent() (the tag member
    // is skipped as unknown) and, reading text, place() the error where the value ends.
    Cursor asContent() const;
    // A child of this value, in this cursor's mode.
    Cursor at(const Value& child) const { return Cursor(child, *document_, mode_); }
    // The members in the order a record reads them: document order (Text, Content), or by name
    // with each name once (Value). Only for objects.
    const std::vector<Member>& members() const { return value_->members; }

    // How the value is named in "invalid type" and "invalid value" texts: "null",
    // "boolean `true`", "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
    std::string unexpected() const;

    // Errors placed where the reader stops for this value (see the header comment).
    Error invalidType(std::string_view expected) const;
    Error invalidValue(std::string_view expected) const;
    // "invalid length N, expected WHAT", placed after the value.
    Error invalidLength(std::size_t length, std::string_view expected) const;
    // Any message, placed after the value (where a record's missing field is reported).
    Error custom(std::string message) const;
    // Any message, placed where a member's name ends (repeated or refused names). Text mode only
    // places it; the other modes give no position.
    Error atMemberName(const Member& member, std::string message) const;
    // "trailing characters" at the first byte of `extra` (an array element beyond the last one
    // a record takes). Text mode; Content and Value give their own invalid-length texts instead.
    Error trailingCharacters(const Value& extra) const;
    // Gives `error` this value's end position when it has none yet and the mode is Text (a
    // buffered read's error takes the place where the reader stopped).
    Error place(Error error) const;

    // Typed reads. Each accepts only its JSON type and fails with "invalid type" naming the
    // expectation in quotes below; the integer reads fail with "invalid value" when the integer
    // is outside their range (a fraction or exponent is a floating point and a type error, even
    // when whole).
    Status read(std::string& out) const;     // "a string"
    Status read(bool& out) const;            // "a boolean"
    Status read(std::uint64_t& out) const;   // "u64"
    Status read(std::uint32_t& out) const;   // "u32"
    Status read(std::uint16_t& out) const;   // "u16"
    Status read(std::uint8_t& out) const;    // "u8"
    Status read(std::int64_t& out) const;    // "i64"
    Status read(std::int32_t& out) const;    // "i32"
    Status read(double& out) const;          // "f64"; integers are taken as floating point
    // null gives std::nullopt; anything else is read as T.
    template <class T>
    Status read(std::optional<T>& out) const {
        if (isNull()) {
            out.reset();
            return {};
        }
        T inner{};
        if (Status s = read(inner); !s) return s;
        out = std::move(inner);
        return {};
    }
    // An array ("a sequence"), each element read by `element(cursor, T&)` in order; the first
    // failing element ends the read.
    template <class T, class ElementReader>
    Status readArray(std::vector<T>& out, ElementReader element) const {
        if (kind() != Kind::Array) return invalidType("a sequence");
        std::vector<T> result;
        result.reserve(value_->items.size());
        for (const Value& item : value_->items) {
            T one{};
            if (Status s = element(at(item), one); !s) return s;
            result.push_back(std::move(one));
        }
        out = std::move(result);
        return {};
    }
    template <class T>
    Status readArray(std::vector<T>& out) const {
        return readArray(out, [](const Cursor& c, T& one) { return c.read(one); });
    }
    template <class T>
    Status read(std::vector<T>& out) const {
        return readArray(out);
    }

    // A name from `names` (a unit variant of an enumeration, or a tag): a string in the list
    // gives its index; another string fails with "unknown variant `x`, expected ..."; any other
    // JSON type with "invalid type: ..., expected <expecting>" ("enum TaskStatus").
    Status readVariant(std::span<const std::string_view> names, std::string_view expecting,
                       std::size_t& index) const;
    // The same, also accepting the object form of a unit variant: one member named like the
    // variant, whose value is null ("map with a single key" otherwise; a value that is not null
    // fails with "invalid type: ..., expected unit variant").
    Status readUnitVariant(std::span<const std::string_view> names, std::string_view expecting,
                           std::size_t& index) const;

private:
    std::pair<std::size_t, std::size_t> positionAt(std::size_t offset) const;
    Error positioned(std::string message, std::size_t offset) const;
    template <class Int>
    Status readInteger(Int& out, std::string_view expected) const;

    const Value* value_;
    const Document* document_;
    Mode mode_;
};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" (what an unknown name was expected to be).
std::string oneOf(std::span<const std::string_view> names);

// A parsed text or value, owning its tree (and the text, for positions).
class Document {
public:
    Document() = default;
    Document(Document&&) noexcept = default;
    Document& operator=(Document&&) noexcept = default;

    // Parses one JSON value from `text`. Malformed text fails with the messages of the header
    // comment. Anything but white space after the value is not an error here: it is kept for
    // finish(), so that a record's own error (reported first by the reader) wins over it.
    static Status parse(std::string_view text, Document& out);
    // A tree from an already parsed value: members sorted by name, each name once. A value
    // nested as deep as parse() refuses fails the same way ("recursion limit exceeded", here
    // without a position).
    static Status fromValue(const nlohmann::json& value, Document& out);
    static Status fromValue(const nlohmann::ordered_json& value, Document& out);

    Cursor root() const { return Cursor(root_, *this, mode_); }
    // After the root has been read: "trailing characters" when something but white space
    // followed the value, else success.
    Status finish() const { return trailing_; }

    // Line and column of a byte offset of the text (see the header comment).
    std::pair<std::size_t, std::size_t> positionOf(std::size_t offset) const;
    std::string_view text() const { return text_; }

private:
    friend class Cursor;
    friend class TreeBuilder;
    std::string text_;
    Value root_;
    Mode mode_ = Mode::Text;
    Status trailing_;
};

// A parsed node as a JSON value, numbers keeping the kind the text gave them; members sorted
// by name, a name given twice keeping its last value.
nlohmann::json toValue(const Value& value);

// Parses `text` and reads its one value with `reader(cursor, out)`; then refuses trailing
// characters. The usual way to read a record from a text:
//   TaskRecord record;
//   Status s = json::readText(text, record, readTaskRecord);
template <class T, class Reader>
Status readText(std::string_view text, T& out, Reader reader) {
    Document document;
    if (Status s = Document::parse(text, document); !s) return s;
    if (Status s = reader(document.root(), out); !s) return s;
    return document.finish();
}

// Reads an already parsed value with `reader(cursor, out)` (errors without position).
template <class T, class Reader>
Status readValue(const nlohmann::json& value, T& out, Reader reader) {
    Document document;
    if (Status s = Document::fromValue(value, document); !s) return s;
    return reader(document.root(), out);
}

// Reads one record, object or array form, the way a derived record reader does:
//   - Object form: members in any order; unknown members skipped (or refused after
//     denyUnknown()); a member given twice refused; after the object, the first required member
//     missing (in declared order) fails with "missing field `x`".
//   - Array form: the members' values in declared order. A missing element of a required or
//     optional member fails with "invalid length N, expected struct X with M elements"
//     ("with 1 element" for one); defaulted members may be left off from the end; more
//     elements than members fail with "trailing characters" (Text), "invalid length N, expected
//     fewer elements in array" (Value) or "invalid length N, expected M elements in sequence"
//     (Content).
//   - Any other JSON type fails with "invalid type: ..., expected struct X".
// A field reader is called once per present member; a member that is absent is left as the
// caller initialised it, so initialise the target with its defaults first.
//
//   TaskEvent event;
//   Status s = json::Record("struct TaskEvent")
//                  .required("kind", [&](const json::Cursor& c) { return readKind(c, event.kind); })
//                  .required("text", event.text)
//                  .read(cursor);
class Record {
public:
    using FieldReader = std::function<Status(const Cursor&)>;

    explicit Record(std::string expecting) : expecting_(std::move(expecting)) {}

    // Must be present in the object form and have its element in the array form.
    Record& required(std::string name, FieldReader read);
    // May be missing from the object form (stays as initialised: an absent optional); still
    // takes its element in the array form.
    Record& optional(std::string name, FieldReader read);
    // May be missing in both forms (stays as initialised: the default).
    Record& defaulted(std::string name, FieldReader read);

    // The same, reading straight into a target with Cursor::read (strings, numbers, booleans,
    // std::optional of those, vectors of those).
    template <class T>
        requires(!std::is_invocable_v<T&, const Cursor&>)
    Record& required(std::string name, T& target) {
        return required(std::move(name), [&target](const Cursor& c) { return c.read(target); });
    }
    template <class T>
        requires(!std::is_invocable_v<T&, const Cursor&>)
    Record& optional(std::string name, T& target) {
        return optional(std::move(name), [&target](const Cursor& c) { return c.read(target); });
    }
    template <class T>
        requires(!std::is_invocable_v<T&, const Cursor&>)
    Record& defaulted(std::string name, T& target) {
        return defaulted(std::move(name), [&target](const Cursor& c) { return c.read(target); });
    }

    // Members the record does not know fail with "unknown field `x`, expected <its names>".
    Record& denyUnknown() {
        denyUnknown_ = true;
        return *this;
    }

    Status read(const Cursor& value) const;

private:
    enum class Presence { Required, Optional, Defaulted };
    struct Field {
        std::string name;
        Presence presence;
        FieldReader read;
    };
    Record& add(std::string name, Presence presence, FieldReader read);
    Status readObject(const Cursor& value) const;
    Status readArray(const Cursor& value) const;

    std::string expecting_;
    std::vector<Field> fields_;
    bool denyUnknown_ = false;
};

// Reads a unit enumeration from its names: `names[i]` is the JSON name of the value E(i).
template <class E, std::size_t N>
Status readEnum(const Cursor& c, const std::array<std::string_view, N>& names,
                std::string_view expecting, E& out) {
    std::size_t index = 0;
    if (Status s = c.readVariant(std::span<const std::string_view>(names), expecting, index); !s)
        return s;
    out = static_cast<E>(index);
    return {};
}

// As readEnum, also accepting the object form of a unit variant (Cursor::readUnitVariant).
template <class E, std::size_t N>
Status readUnitEnum(const Cursor& c, const std::array<std::string_view, N>& names,
                    std::string_view expecting, E& out) {
    std::size_t index = 0;
    if (Status s = c.readUnitVariant(std::span<const std::string_view>(names), expecting, index); !s)
        return s;
    out = static_cast<E>(index);
    return {};
}

// ---- Writing ----------------------------------------------------------------------------------

enum class Layout {
    Compact,  // no white space at all
    Pretty,   // two-space indent, "name": value, "[]" and "{}" when empty
};

// Writes a value. nlohmann::json keeps members sorted by name; ordered_json keeps the order
// they were added in (use it for records written in declared order). Strings are escaped with
// \" \\ \n \r \t \b \f and \u00xx for the other control bytes; everything else is written as
// its UTF-8 bytes (invalid UTF-8 becomes U+FFFD). Floats as formatFloat; a non-finite float is
// written as null. No newline at the end.
std::string write(const nlohmann::ordered_json& value, Layout layout = Layout::Compact);
std::string write(const nlohmann::json& value, Layout layout = Layout::Compact);

// A string as a JSON string literal, quotes included.
std::string quote(std::string_view text);

// A float as the JSON writer writes it: the shortest form that reads back as the same value,
// "5.0" for a whole number; the exponent form ("1e16", "1.5e-7") when the decimal point would
// stand more than 16 digits right of the first digit or more than 5 places left of it.
std::string formatFloat(double value);
// A float as "floating point `x`" names it: shortest digits in plain decimal, never an
// exponent, ".0" added to a whole number ("10.0", "0.0000001", "inf", "NaN").
std::string displayFloat(double value);
// A float in the readable (debug) form of records: plain decimal with ".0" for a whole
// number, but the exponent form ("1e-5", "1.5e16") when it is not zero and its magnitude is
// below 0.0001 or at least 1e16.
std::string debugFloat(double value);

}  // namespace platform::json
