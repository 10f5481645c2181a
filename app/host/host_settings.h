#pragma once
// The host's user settings, kept in "settings.json" in the settings folder through the user
// defaults (app/host/user_defaults.h): the relay endpoint the user chose ("relayURL"), the three
// built-in relay endpoints ("defaultRelayURL", "legacyRelayURL", "fallbackRelayURL"; an empty
// text means no such relay) and the key the phone's Command modifier stands for ("commandKey").
// Keys this class does not know are kept when it writes. Thread-safe.

#include "app/host/input_translator.h"
#include "app/host/user_defaults.h"

#include <filesystem>
#include <memory>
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

    // Settings in `file`; a missing file is empty settings. A file that is not a JSON object is
    // used as empty settings and is never overwritten (an error is logged).
    explicit HostSettings(std::filesystem::path file);
    // Settings kept in the file of these user defaults, which the caller may share with others.
    explicit HostSettings(std::shared_ptr<UserDefaults> defaults);

    // The stored "relayURL" when it holds a string.
    std::optional<std::string> relayURL() const;
    // Stores or (none) removes "relayURL" and writes the file atomically. Throws std::system_error
    // when it cannot be written, std::runtime_error (UnreadableDefaults) when the file is
    // unreadable.
    void setRelayURL(const std::optional<std::string>& url);
    // The built-in endpoints, each the file's string when it has one, else the built-in value.
    RelayEndpoints relayEndpoints() const;
    // "commandKey": "control" (also when missing) or "super"; any other value is logged and
    // read as "control".
    CommandKey commandKey() const;

    const std::filesystem::path& file() const { return defaults_->file(); }
    // The user defaults these settings are kept in.
    const std::shared_ptr<UserDefaults>& defaults() const { return defaults_; }

private:
    std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace host
