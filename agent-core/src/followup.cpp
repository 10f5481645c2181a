/*
 * Converts follow-up items between checklist text and plain values. parse cuts the text into lines
 * and lets parse_line accept or skip each one; render writes the line form that parse_line
 * accepts, and read_followup takes a single item from JSON instead.
 */
#include "agent-core/src/followup.h"

#include <algorithm>
#include <utility>

#include "platform/unicode.h"

namespace agent_core::followup {

namespace json = platform::json;

namespace {

constexpr std::string_view kHeading = "# Follow-ups\n\n";
constexpr std::string_view kNothingOutstanding = "_Nothing outstanding._\n";

bool is_ascii_alphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One item from one line (without its line end), or false.
bool parse_line(std::string_view line, Followup& out) {
    std::string_view rest = platform::trimWhiteSpaceStart(line);
    if (rest.size() < 2 || (rest[0] != '-' && rest[0] != '*') || rest[1] != ' ') return false;
    rest.remove_prefix(2);
    if (rest.size() < 4 || rest[0] != '[' || rest[2] != ']' || rest[3] != ' ') return false;
    const char box = rest[1];
    if (box != ' ' && box != 'x' && box != 'X') return false;
    std::string_view body = rest.substr(4);

    std::string_view id;
    std::string_view text = body;
    // The last " ^" counts, and only if letters or digits alone follow it: "Call back ^a1" gives
    // the id a1, while "2 ^ 3" stays whole as text with an empty id.
    if (const std::size_t caret = body.rfind(" ^"); caret != std::string_view::npos) {
        const std::string_view tail = body.substr(caret + 2);
        if (!tail.empty() && std::all_of(tail.begin(), tail.end(), is_ascii_alphanumeric)) {
            id = tail;
            text = body.substr(0, caret);
        }
    }
    text = platform::trimWhiteSpace(text);
    // Tested after the id is cut off, so a box followed by two spaces and "^a1" is no item.
    if (text.empty()) return false;
    out = Followup{std::string(id), std::string(text), box != ' '};
    return true;
}

}  // namespace

std::vector<Followup> parse(std::string_view text) {
    std::vector<Followup> items;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // A carriage return left in place would fail the id's letters-and-digits test, and the "
        // ^a1" would end up in the text.
        if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        Followup item;
        if (parse_line(line, item)) items.push_back(std::move(item));
        start = next;
    }
    return items;
}

// The pointers hold only while `items` is neither destroyed nor changed in a way that moves its
// elements.
std::vector<const Followup*> open(const std::vector<Followup>& items) {
    std::vector<const Followup*> out;
    for (const Followup& item : items)
        if (!item.done) out.push_back(&item);
    return out;
}

std::string render(const std::vector<Followup>& items) {
    std::string out(kHeading);
    // The placeholder line has no bullet or box, so parsing the result gives an empty list again.
    if (items.empty()) {
        out += kNothingOutstanding;
        return out;
    }
    for (const Followup& item : items) {
        out += item.done ? "- [x] " : "- [ ] ";
        out += item.text;
        if (!item.id.empty()) {
            out += " ^";
            out += item.id;
        }
        out += '\n';
    }
    return out;
}

json::Status read_followup(const json::Cursor& value, Followup& out) {
    Followup item;
    json::Status status = json::Record("struct Followup")
                              .required("id", item.id)
                              .required("text", item.text)
                              .required("done", item.done)
                              .read(value);
    // `out` is assigned only after a complete read, so a failed one leaves the caller's value as
    // it was.
    if (status) out = std::move(item);
    return status;
}

}  // namespace agent_core::followup
