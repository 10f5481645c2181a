#pragma once
// The host's user settings, kept in "settings.json" in the settings folder: the relay endpoint
// the user chose ("relayURL"), the three built-in relay endpoints ("defaultRelayURL",
// "legacyRelayURL", "fallbackRelayURL"; an empty text means no such relay) and the key the
// phone's Command modifier stands for ("commandKey"). Keys this class does not know are kept
// when it writes. Main thread only.

#include "app/host/input_translator.h"

#include <filesystem>
#include <optional>
#include <string>

namespace host {

struct RelayEndpoints {
    std::string defaultURL;   // probed at start-up and used when it answers
    std::string legacyURL;    // only compared against, to drop a stale "relayURL"
    std::string fallbackURL;  // used when the default does not answer
};

class HostSettings {
public:
    // The file "settings.json" in platform::configFolder().
    static std::filesystem::path defaultFile();

    // Reads `file`; a missing file is empty settings. A file that is not a JSON object is used as
    // empty settings and is never overwritten (a warning is logged).
    explicit HostSettings(std::filesystem::path file);

    // The stored "relayURL" when it holds a string.
    std::optional<std::string> relayURL() const;
    // Stores or (none) removes "relayURL" and writes the file atomically. Throws std::system_error
    // when it cannot be written, std::runtime_error when the file was unreadable.
    void setRelayURL(const std::optional<std::string>& url);
    // The built-in endpoints, each the file's string when it has one, else the built-in value.
    RelayEndpoints relayEndpoints() const;
    // "commandKey": "control" (also when missing) or "super"; any other value is logged and
    // read as "control".
    CommandKey commandKey() const;

    const std::filesystem::path& file() const { return file_; }

private:
    std::optional<std::string> stringValue(const char* key) const;

    std::filesystem::path file_;
    std::string text_;  // the file's JSON object, compact; "{}" when missing
    bool readable_ = true;
};

}  // namespace host
