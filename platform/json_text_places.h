#pragma once
// One reading of JSON text by nlohmann's SAX parser with the place of every value kept, and the
// parser's complaints turned into the strict reader's messages (json_reader.h). The strict reader
// builds its positioned tree on it and the bounded reader (bounded_json.h) nlohmann's own tree,
// so both refuse a text with the same reason after reading it once. One reading, one thread.

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_reader.h"

namespace platform::json {

// The nesting the reader refuses: an array or object opening this many levels deep.
inline constexpr std::size_t kRefusedNesting = 128;

// Line and column of a byte offset of `text`, counted as the reader counts them.
std::pair<std::size_t, std::size_t> lineColumn(std::string_view text, std::size_t offset);
// The offset of the first byte at or after `i` that is not JSON white space.
std::size_t skipSpace(std::string_view text, std::size_t i);

// Where one reading stands, and the values it has been told of, from the parser's events.
// Owners call it first on each event with what they build, and give the parser its
// complaints through parseError.
class TextPlaces {
public:
    // Reads from `start` on (after a byte-order mark the caller passes over).
    explicit TextPlaces(std::string_view text, std::size_t start = 0);

    // Runs the parser over the text, each event going to `sax` (which calls back here).
    template <class Sax>
    void read(Sax& sax);

    // The begin and end offsets of the scalar just lexed.
    std::pair<std::size_t, std::size_t> scalar(bool number);
    // An array or object just opened: its bracket's offset, or none with the error set when it
    // opens kRefusedNesting levels deep.
    bool open(bool array, std::size_t& bracket);
    // The array or object just closed: the offset after its bracket.
    std::size_t close();
    // A member's name just lexed: the offset after its closing quote.
    std::size_t key();
    // The reader's message for the parser's complaint; always false (the reading stops). A
    // complaint about what follows the root value goes to trailing(), not error().
    bool parseError(const nlohmann::detail::exception& ex);
    // Sets the error (the first one stays) placed at the 1-based column `offset`; false.
    bool fail(const char* message, std::size_t offset);

    std::string_view text() const { return text_; }
    // Bytes the parser has taken so far.
    std::size_t consumed() const { return tracker_.consumed; }
    // Whether the last byte the parser asked for was past the end of the text.
    bool atEnd() const { return tracker_.atEnd; }
    const Status& error() const { return error_; }
    const Status& trailing() const { return trailing_; }
    bool rootDone() const { return rootDone_; }

private:
    enum class Last { None, Open, Key, Value };

    // What the position-tracking input adapter has seen: how many bytes the parser has taken,
    // and whether its last request found the end of the text.
    struct Tracker {
        std::size_t consumed = 0;
        bool atEnd = false;
    };

    // A forward iterator over the text for nlohmann's iterator input adapter. It tells the
    // tracker every byte handed to the parser, and hands a NUL byte over as 0x01 so that it is
    // refused like any other stray control byte instead of ending the text early.
    class TrackingIterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = char;

        TrackingIterator() = default;
        TrackingIterator(const char* p, Tracker* tracker, const char* base)
            : p_(p), tracker_(tracker), base_(base) {}

        char operator*() const { return *p_ == '\0' ? '\x01' : *p_; }
        TrackingIterator& operator++() {
            ++p_;
            tracker_->consumed = static_cast<std::size_t>(p_ - base_);
            return *this;
        }
        TrackingIterator operator++(int) {
            TrackingIterator old = *this;
            ++*this;
            return old;
        }
        // The adapter compares with the end before every byte it takes.
        bool operator==(const TrackingIterator& other) const {
            const bool same = p_ == other.p_;
            if (tracker_) tracker_->atEnd = same;
            return same;
        }
        bool operator!=(const TrackingIterator& other) const { return !(*this == other); }

    private:
        const char* p_ = nullptr;
        Tracker* tracker_ = nullptr;
        const char* base_ = nullptr;
    };

    std::size_t valueStart() const;
    Error positioned(const char* message, std::size_t offset) const;

    std::string_view text_;
    std::size_t start_;
    Tracker tracker_;
    std::vector<bool> arrays_;  // for each array or object open, whether it is an array
    static constexpr std::size_t kNoNumber = static_cast<std::size_t>(-1);
    std::size_t prevEnd_;
    std::size_t lastNumberBegin_ = kNoNumber;  // where the value just read began, if a number
    Last last_ = Last::None;
    bool rootDone_ = false;
    Status error_;
    Status trailing_;
};

template <class Sax>
void TextPlaces::read(Sax& sax) {
    const char* base = text_.data();
    tracker_.consumed = start_;
    TrackingIterator first(base + start_, &tracker_, base);
    TrackingIterator last(base + text_.size(), nullptr, base);
    nlohmann::json::sax_parse(first, last, &sax, nlohmann::json::input_format_t::json, /*strict=*/true,
                              /*ignore_comments=*/false);
}

}  // namespace platform::json
