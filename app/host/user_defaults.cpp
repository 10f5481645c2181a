/*
 * Reads and rewrites a flat JSON settings file, keeping no copy of it in memory between calls.
 * Getters go through load(), which turns the file into a Snapshot, and pick one value of the
 * wanted type out of it. Setters and remove() hand a small edit to change(), which loads, edits
 * and replaces the file while holding the lock on its path. The one state the calls share is a
 * flag that limits how often an unreadable file is logged.
 */
#include "app/host/user_defaults.h"

#include "platform/atomic_file.h"
#include "platform/bounded_json.h"
#include "platform/log.h"
#include "platform/paths.h"

#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

namespace host {

namespace {

using Json = nlohmann::ordered_json;

const platform::Logger& log() {
    static const platform::Logger logger("settings");
    return logger;
}

// Settings are flat; nesting deeper than this is refused, so that writing the file back (which
// recurses) can never exhaust the stack.
constexpr int kNestingLimit = 64;

}  // namespace

struct UserDefaults::Snapshot {
    bool readable = true;
    std::string problem;  // why it is not readable
    // Stays an empty object whenever loading fails, so getters can search it without checking
    // `readable` first.
    Json object = Json::object();
};

std::filesystem::path UserDefaults::defaultFile() {
    return platform::configFolder() / "settings.json";
}

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    // Looked at once now, so that an unreadable file is reported at start-up.
    (void)load();
}

UserDefaults::Snapshot UserDefaults::load() const {
    Snapshot snapshot;
    std::string text;
    try {
        text = platform::readWholeFile(file_);
    } catch (const std::system_error& error) {
        // A missing file is the normal state before the first change: it counts as readable and
        // empty, so change() may create it.
        if (error.code() == std::errc::no_such_file_or_directory) {
            reportedUnreadable_ = false;
            return snapshot;
        }
        snapshot.readable = false;
        snapshot.problem = "could not read " + file_.string() + ": " + error.what();
    }
    if (snapshot.readable) {
        auto json = platform::parseBoundedJson(text, kNestingLimit);
        if (json.is_discarded() || !json.is_object()) {
            snapshot.readable = false;
            snapshot.problem = file_.string() + " is not a JSON object (or is nested too deeply)";
        } else {
            snapshot.object = std::move(json);
        }
    }
    if (snapshot.readable) {
        reportedUnreadable_ = false;
    } else if (!reportedUnreadable_.exchange(true)) {
        // exchange() lets just one caller through, even with several threads reading: of three
        // reads of a broken file, the first logs and the next two stay silent. A good read clears
        // the flag, so a later failure is logged again.
        log().error(snapshot.problem + "; using the built-in settings and leaving the file alone");
    }
    return snapshot;
}

template <class Change>
void UserDefaults::change(Change&& apply) {
    // Taken before load() and held until the write is done; locking later would let another
    // writer's change slip in between and be lost.
    const platform::PathLock lock(file_);
    auto snapshot = load();
    if (!snapshot.readable) {
        throw UnreadableDefaults("The settings file " + file_.string() +
                                 " could not be read, so it is not changed.");
    }
    // The edit returns false when it changed nothing, and the file is then not rewritten.
    if (!apply(snapshot.object)) return;
    std::string text;
    // dump() throws on text that is not UTF-8. Serialising before the disk is touched keeps the
    // old file whole.
    try {
        text = snapshot.object.dump(2) + "\n";
    } catch (const Json::type_error&) {
        throw std::invalid_argument("A setting of " + file_.string() +
                                    " is not UTF-8 text, so it is not stored.");
    }
    platform::ensurePrivateFolder(file_.parent_path());
    platform::writeFileAtomically(file_, text, platform::kPrivateFileMode);
}

std::optional<std::string> UserDefaults::string(std::string_view name) const {
    const auto snapshot = load();
    const auto found = snapshot.object.find(name);
    if (found == snapshot.object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<bool> UserDefaults::boolean(std::string_view name) const {
    const auto snapshot = load();
    const auto found = snapshot.object.find(name);
    if (found == snapshot.object.end() || !found->is_boolean()) return std::nullopt;
    return found->get<bool>();
}

std::optional<std::vector<std::string>> UserDefaults::stringArray(std::string_view name) const {
    const auto snapshot = load();
    const auto found = snapshot.object.find(name);
    if (found == snapshot.object.end() || !found->is_array()) return std::nullopt;
    std::vector<std::string> values;
    for (const auto& item : *found) {
        // One item of another type voids the whole list: ["a", 1] gives none, not ["a"], while []
        // gives an empty list.
        if (!item.is_string()) return std::nullopt;
        values.push_back(item.get<std::string>());
    }
    return values;
}

void UserDefaults::setString(std::string_view name, const std::string& value) {
    change([&](Json& object) {
        // Replaces a value of any type under this name; a new key goes at the end, as the ordered
        // JSON type keeps the order of the others.
        object[std::string(name)] = value;
        return true;
    });
}

void UserDefaults::setBoolean(std::string_view name, bool value) {
    change([&](Json& object) {
        object[std::string(name)] = value;
        return true;
    });
}

void UserDefaults::setStringArray(std::string_view name, const std::vector<std::string>& values) {
    change([&](Json& object) {
        object[std::string(name)] = values;
        return true;
    });
}

void UserDefaults::remove(std::string_view name) {
    // erase() returns how many keys went, so 0 skips the write. An unreadable file still throws,
    // even if the key was never there.
    change([&](Json& object) { return object.erase(std::string(name)) > 0; });
}

bool UserDefaults::readable() const {
    return load().readable;
}

}  // namespace host
