/*
 * Edits a Markdown checklist by reading the whole file into items, changing them in memory and
 * writing the whole file back. Listing and both kinds of edit start from read(), which tells an
 * absent file from one that exists but cannot be used. Edits then end in write(), which gets
 * nothing but the items. Failures are logged and not returned, so a caller sees no difference
 * between a saved and a dropped edit.
 */
#include "app/agent/followup_store.h"

#include "app/agent/briefing_runner.h"
#include "app/agent/json_text.h"
#include "kit/uuid.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/regular_file.h"
#include "platform/unicode.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace agent_host {

namespace {

const platform::Logger& log() {
    static const platform::Logger logger("followups");
    return logger;
}

bool isSpaceOrTab(char32_t c) {
    return c == U'\t' || platform::isSpaceSeparator(c);
}

// `text` without spaces and tabs (any space separator) at both ends; other white space stays.
std::string_view trimSpacesAndTabs(std::string_view text) {
    // Starting with begin at the end and end at zero makes a text of nothing but blanks come out
    // empty. For " a b\t" the letters move them to 1 and 4, which gives "a b".
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const std::size_t start = offset;
        if (!isSpaceOrTab(platform::nextCodePointAt(text, offset))) {
            begin = std::min(begin, start);
            // The offset already stands past the code point just read, so a character of several
            // bytes is kept whole.
            end = offset;
        }
    }
    return begin < end ? text.substr(begin, end - begin) : std::string_view();
}

// Empty text gives false, so "milk ^" has no id and keeps its caret as text.
bool allLettersOrNumbers(std::string_view text) {
    for (std::size_t offset = 0; offset < text.size();)
        if (!platform::isLetterOrNumber(platform::nextCodePointAt(text, offset))) return false;
    return !text.empty();
}

// One item of a line, or none.
std::optional<FollowupStore::Item> parseLine(std::string_view line) {
    line = trimSpacesAndTabs(line);
    // The line is already trimmed here, so a bare "- " has shrunk to "-" and is refused; in the
    // same way "- [ ] " without text fails the box test below.
    if (!line.starts_with("- ") && !line.starts_with("* ")) return std::nullopt;
    line.remove_prefix(2);
    bool done = false;
    if (line.starts_with("[ ] ")) {
        done = false;
    } else if (line.size() >= 4 && line[0] == '[' && (line[1] == 'x' || line[1] == 'X') && line[2] == ']' &&
               line[3] == ' ') {
        done = true;
    } else {
        return std::nullopt;
    }
    line.remove_prefix(4);
    const std::string_view body = trimSpacesAndTabs(line);
    FollowupStore::Item item;
    item.done = done;
    // The last " ^" counts, and only if letters or digits alone follow it. "2 ^3 ^a1b2c3" gives
    // the text "2 ^3" and the id "a1b2c3", while "call ^Bob now" stays text as a whole because of
    // the space after "Bob".
    const std::size_t marker = body.rfind(" ^");
    if (marker != std::string_view::npos && allLettersOrNumbers(body.substr(marker + 2))) {
        item.id = body.substr(marker + 2);
        item.text = trimSpacesAndTabs(body.substr(0, marker));
    } else {
        item.text = body;
    }
    if (item.text.empty()) return std::nullopt;
    return item;
}

}  // namespace

// A missing folder, a missing file and an unusable file all leave the items empty; vault and
// problem tell the three apart, and upsert depends on that.
struct FollowupStore::Read {
    std::optional<std::filesystem::path> vault;
    std::vector<Item> items;
    std::string problem;  // why an existing file cannot be used; empty when it can
};

FollowupStore::FollowupStore(std::filesystem::path dataFolder) : dataFolder_(std::move(dataFolder)) {}

std::vector<FollowupStore::Item> FollowupStore::parse(std::string_view text) {
    std::vector<Item> items;
    while (!text.empty()) {
        const std::size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        // With no line feed left, feed is npos and feed + 1 would wrap to zero: nothing would be
        // removed and the loop would never end. Clearing the text ends it after this last line.
        if (feed == std::string_view::npos) {
            text = {};
        } else {
            text.remove_prefix(feed + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        if (auto item = parseLine(line)) items.push_back(std::move(*item));
    }
    return items;
}

std::string FollowupStore::freshId() {
    // The first six characters come before a UUID's first hyphen, so the id is one that parseLine
    // can read back.
    std::string id = kit::Uuid::random().toString().substr(0, 6);
    for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return id;
}

FollowupStore::Read FollowupStore::read() const {
    Read read;
    read.vault = BriefingRunner::vaultRootIn(dataFolder_);
    if (!read.vault) return read;
    std::string content;
    const int error =
        platform::readRegularFile(*read.vault / "followups.md", platform::Links::Follow, content);
    // A missing file is no problem: the folder is set and the list empty, so a first upsert
    // creates the file.
    if (error == ENOENT) return read;
    // This value is tested before the general case because it is not an errno that strerror could
    // describe.
    if (error == platform::kNotRegularFile)
        read.problem = "it is not a regular file";
    else if (error != 0)
        read.problem = std::strerror(error);
    else if (!platform::isValidUtf8(content))
        read.problem = "it is not UTF-8 text";
    else
        read.items = parse(content);
    return read;
}

std::vector<FollowupStore::Item> FollowupStore::load() const {
    return read().items;
}

std::string FollowupStore::listJSON() {
    Json list = Json::array();
    for (const Item& item : load())
        list.push_back(Json{{"id", item.id}, {"text", item.text}, {"done", item.done}});
    return writeJson(list).value_or("[]");
}

void FollowupStore::upsert(const std::string& id, const std::string& text, bool done) {
    std::string trimmed(platform::trimWhiteSpace(text));
    // One item a line: a line break inside the text would split it.
    std::replace(trimmed.begin(), trimmed.end(), '\r', ' ');
    std::replace(trimmed.begin(), trimmed.end(), '\n', ' ');
    Read read = this->read();
    // This must come before any change: the items are empty after a failed read, and writing them
    // would replace the whole file with the new item alone.
    if (!read.problem.empty()) {
        log().error("could not write follow-ups: followups.md could not be read (" + read.problem +
                    "), so it was left as it is");
        return;
    }
    std::vector<Item>& items = read.items;
    // These ids exist only in memory until write() runs; each early return below discards them,
    // and the next read finds the items without an id again.
    for (Item& item : items)
        if (item.id.empty()) item.id = freshId();
    if (id.empty()) {
        if (trimmed.empty()) return;
        items.push_back(Item{freshId(), trimmed, done});
    } else {
        const auto found =
            std::find_if(items.begin(), items.end(), [&](const Item& item) { return item.id == id; });
        if (found == items.end()) {
            log().info("ignoring an edit to an item that is no longer in the file");
            return;
        }
        found->done = done;
        // A blank text with an id changes the tick alone and keeps the old words.
        if (!trimmed.empty()) found->text = trimmed;
    }
    // Without a notes folder there is nowhere to write, and the edit is dropped without a log
    // entry.
    if (read.vault) write(*read.vault, items);
}

void FollowupStore::remove(const std::string& id) {
    // Items written by hand carry no id and are listed with an empty one: a removal naming that
    // empty id would take every one of them at once.
    if (id.empty()) {
        log().info("ignoring a removal without an item id");
        return;
    }
    Read read = this->read();
    const std::size_t before = read.items.size();
    std::erase_if(read.items, [&](const Item& item) { return item.id == id; });
    // An unusable file yields no items, so the sizes match and it is left untouched without a look
    // at the problem.
    if (read.items.size() != before && read.vault) write(*read.vault, read.items);
}

void FollowupStore::write(const std::filesystem::path& vault, const std::vector<Item>& items) const {
    std::error_code error;
    // An existing folder is not an error here; a missing one is made with its parents.
    std::filesystem::create_directories(vault, error);
    if (error) {
        log().error("could not write follow-ups: " + error.message());
        return;
    }
    try {
        platform::writeFileAtomically(vault / "followups.md", agent_core::followup::render(items));
    } catch (const std::system_error& failure) {
        log().error("could not write follow-ups: " + failure.code().message());
    }
}

}  // namespace agent_host
