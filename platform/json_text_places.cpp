/*
 * Follows nlohmann's parser through one text and works out where each token lies, then rewords the
 * parser's exceptions as positioned errors. The event methods read tracker_.consumed, which the
 * input iterator advances, and record where the last token ended and what kind it was. parseError
 * relies on that record to find the offending token again, so events must arrive in the parser's
 * own order, before the next one is read.
 */
#include "platform/json_text_places.h"

#include <algorithm>

namespace platform::json {

namespace {

// Exactly the four characters the JSON grammar allows; isspace() would also pass form feed and
// vertical tab.
bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

std::pair<std::size_t, std::size_t> lineColumn(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t lineStart = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    }
    return {line, offset - lineStart};
}

std::size_t skipSpace(std::string_view text, std::size_t i) {
    while (i < text.size() && isJsonSpace(text[i])) ++i;
    return i;
}

TextPlaces::TextPlaces(std::string_view text, std::size_t start)
    : text_(text), start_(start), prevEnd_(start) {}

// Numbers are seen one byte late: the parser read the byte after them (unless the text ended
// there).
std::pair<std::size_t, std::size_t> TextPlaces::scalar(bool number) {
    // In "[12]" the parser has taken 4 bytes when it reports 12, so the end is 3. In "12" it ran
    // into the end of the text, took only 2 bytes, and nothing is subtracted.
    const std::size_t end = number && !tracker_.atEnd ? tracker_.consumed - 1 : tracker_.consumed;
    // Must come before prevEnd_ is overwritten, since valueStart() searches from the end of the
    // previous token.
    const std::size_t begin = valueStart();
    lastNumberBegin_ = number ? begin : kNoNumber;
    prevEnd_ = end;
    last_ = Last::Value;
    // With nothing open, this scalar is the root value itself.
    if (arrays_.empty()) rootDone_ = true;
    return {begin, end};
}

bool TextPlaces::open(bool array, std::size_t& bracket) {
    bracket = tracker_.consumed - 1;
    // With 127 levels open the next bracket would be the 128th and is refused; `bracket` is set
    // all the same, but the reading state stays as it was.
    if (arrays_.size() + 1 >= kRefusedNesting) return fail("recursion limit exceeded", bracket + 1);
    arrays_.push_back(array);
    lastNumberBegin_ = kNoNumber;
    prevEnd_ = tracker_.consumed;
    last_ = Last::Open;
    return true;
}

std::size_t TextPlaces::close() {
    arrays_.pop_back();
    lastNumberBegin_ = kNoNumber;
    prevEnd_ = tracker_.consumed;
    last_ = Last::Value;
    if (arrays_.empty()) rootDone_ = true;
    // A bracket that ended a number was already taken as that number's extra byte and is not
    // fetched again, so consumed is right after "[1]" as well as after "[]".
    return tracker_.consumed;
}

std::size_t TextPlaces::key() {
    prevEnd_ = tracker_.consumed;
    lastNumberBegin_ = kNoNumber;
    last_ = Last::Key;
    return tracker_.consumed;
}

// The checks run from the most specific to the general: range, leading zero, text after the root,
// and only then the parser's own wording together with the last event.
bool TextPlaces::parseError(const nlohmann::detail::exception& ex) {
    const std::string_view what = ex.what();
    const std::size_t len = text_.size();
    if (ex.id == 406) {  // a float beyond the double range
        return fail("number out of range", tracker_.atEnd ? tracker_.consumed : tracker_.consumed - 1);
    }
    // A number may not go on after a leading zero ("01"): the parser ended the number at the
    // zero and now complains about the digit that follows it.
    if (lastNumberBegin_ != kNoNumber && prevEnd_ < len && text_[prevEnd_] >= '0' && text_[prevEnd_] <= '9') {
        const std::size_t digits = text_[lastNumberBegin_] == '-' ? lastNumberBegin_ + 1 : lastNumberBegin_;
        if (digits + 1 == prevEnd_ && text_[digits] == '0') return fail("invalid number", prevEnd_ + 1);
    }

    if (rootDone_) {
        trailing_ = positioned("trailing characters", skipSpace(text_, prevEnd_) + 1);
        return false;
    }
    // The separator and key phrases both contain "while parsing object", so the plain object
    // phrase is tested last. Whatever matches none of them is taken as a value being expected.
    enum class Context { Value, Key, Colon, ArrayNext, ObjectNext } context = Context::Value;
    if (what.find("while parsing object separator") != std::string_view::npos)
        context = Context::Colon;
    else if (what.find("while parsing object key") != std::string_view::npos)
        context = Context::Key;
    else if (what.find("while parsing array") != std::string_view::npos)
        context = Context::ArrayNext;
    else if (what.find("while parsing object") != std::string_view::npos)
        context = Context::ObjectNext;

    // Where the offending token starts: after white space, and after the separator the parser
    // already took when it was looking for a value or a key.
    std::size_t start = skipSpace(text_, prevEnd_);
    // In "[1,]" the last value ended at 2, the comma there is stepped over, and the offending
    // token is the "]" at 3. In "[,1]" nothing came before the comma, so the comma itself is the
    // offending token.
    const bool tookSeparator = (context == Context::Value && (last_ == Last::Key || last_ == Last::Value)) ||
                               (context == Context::Key && last_ == Last::Value);
    if (tookSeparator && start < len && (text_[start] == ',' || text_[start] == ':'))
        start = skipSpace(text_, start + 1);
    const bool atEof = start >= len;
    const char first = atEof ? '\0' : text_[start];
    // nlohmann adds this phrase only when the lexer could not form a token; a well-formed token in
    // the wrong place is reported as unexpected instead.
    const bool lexerError = what.find("; last read:") != std::string_view::npos;

    // `start` is a 0-based index while fail() wants the offset past the byte, hence the + 1; eof
    // passes the text's length, which is the column of its last byte.
    auto here = [&](const char* message) { return fail(message, start + 1); };
    auto eof = [&](const char* message) { return fail(message, len); };
    // The lexer stops at the byte it objects to, so consumed already points just past it. Running
    // out of text is checked first, because a cut-off escape would otherwise be reported as an
    // invalid one.
    auto stringError = [&]() {
        if (what.find("missing closing quote") != std::string_view::npos || tracker_.atEnd)
            return eof("EOF while parsing a string");
        if (what.find("control character") != std::string_view::npos)
            return fail("control character (\\u0000-\\u001F) found while parsing a string",
                        tracker_.consumed);
        if (what.find("U+D800..U+DBFF must be followed") != std::string_view::npos)
            return fail("lone leading surrogate in hex escape", tracker_.consumed);
        if (what.find("ill-formed UTF-8") != std::string_view::npos ||
            what.find("must follow U+D800") != std::string_view::npos)
            return fail("invalid unicode code point", tracker_.consumed);
        return fail("invalid escape", tracker_.consumed);
    };

    switch (context) {
        case Context::Colon:
            return atEof ? eof("EOF while parsing an object") : here("expected `:`");
        case Context::ArrayNext:
            return atEof ? eof("EOF while parsing a list") : here("expected `,` or `]`");
        case Context::ObjectNext:
            return atEof ? eof("EOF while parsing an object") : here("expected `,` or `}`");
        case Context::Key:
            // "{" alone ends inside an object, while "{\"a\":1," ends where another member was
            // due.
            if (atEof)
                return eof(last_ == Last::Open ? "EOF while parsing an object" : "EOF while parsing a value");
            if (first == '}') return here("trailing comma");
            if (first == '"' && lexerError) return stringError();
            return here("key must be a string");
        case Context::Value:
            break;
    }
    if (atEof) {
        // Only a list with nothing read in it yet is reported as an unfinished list; "[1," is
        // reported as a missing value.
        const bool inArray = !arrays_.empty() && arrays_.back() && last_ == Last::Open;
        return eof(inArray ? "EOF while parsing a list" : "EOF while parsing a value");
    }
    if (!lexerError) {
        const bool afterComma = !arrays_.empty() && arrays_.back() && last_ == Last::Value;
        if (first == ']' && afterComma) return here("trailing comma");
        return here("expected value");
    }
    if (first == '"') return stringError();
    // The token began as a number but broke off: "-x" fails on the x at offset 2, while "1." at
    // the end of the text is reported as an early end.
    if (first == '-' || (first >= '0' && first <= '9')) {
        if (tracker_.atEnd) return eof("EOF while parsing a value");
        return fail("invalid number", tracker_.consumed);
    }
    // The first letter commits the lexer to true, false or null, so "trux" is refused at its
    // fourth byte.
    if (first == 't' || first == 'f' || first == 'n') {
        if (tracker_.atEnd) return eof("EOF while parsing a value");
        return fail("expected ident", tracker_.consumed);
    }
    return here("expected value");
}

bool TextPlaces::fail(const char* message, std::size_t offset) {
    if (error_.ok()) error_ = positioned(message, offset);
    return false;
}

// Steps over one separator without checking it, because it is called only for a value the parser
// has accepted. In {"a": 5} the key ended at 4, the colon is there, and the value starts at 6.
std::size_t TextPlaces::valueStart() const {
    std::size_t start = skipSpace(text_, prevEnd_);
    if (start < text_.size() && (text_[start] == ',' || text_[start] == ':'))
        start = skipSpace(text_, start + 1);
    return start;
}

Error TextPlaces::positioned(const char* message, std::size_t offset) const {
    auto [line, column] = lineColumn(text_, offset);
    return Error{message, line, column};
}

}  // namespace platform::json
