#pragma once
// The user defaults: small typed settings kept as the keys of one JSON object in "settings.json"
// of the settings folder, the file HostSettings reads its own keys from. Every read looks at the
// file anew, and every change reads, changes and replaces the whole file atomically under a
// per-path lock, so that any number of UserDefaults and HostSettings objects on one file, on any
// threads, never undo each other's changes. Keys this class does not know are kept as they are.
// A file that exists but is not a JSON object (or cannot be read) reads as empty and is never
// overwritten: a change then throws UnreadableDefaults. Thread-safe.

#include <atomic>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// The name of one user default and the type of its value (std::string, bool or a list of
// strings).
template <class T>
struct DefaultsKey {
    std::string_view name;
};

namespace defaults {

// The model API key as earlier versions kept it; only moved into the secret store.
inline constexpr DefaultsKey<std::string> legacyAnthropicKey{"com.corvanta.halcyrine.anthropicKey"};
// The owner's words about how the agent should behave, given to every run.
inline constexpr DefaultsKey<std::string> persona{"persona"};
// The permissions ever seen granted ("accessibility", "screenRecording"), sorted.
inline constexpr DefaultsKey<std::vector<std::string>> permissionsEverGranted{"permissionsEverGranted"};
// Whether the owner has finished (or skipped) onboarding.
inline constexpr DefaultsKey<bool> onboardingCompleted{"onboardingCompleted"};

}  // namespace defaults

// A change was refused because the file exists but could not be read as a JSON object.
class UnreadableDefaults : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class UserDefaults {
public:
    // The file "settings.json" in platform::configFolder().
    static std::filesystem::path defaultFile();

    explicit UserDefaults(std::filesystem::path file);

    // The stored value when the key holds one of the key's type; none when it is missing, holds
    // another type, or the file is missing or unreadable.
    std::optional<std::string> get(DefaultsKey<std::string> key) const { return string(key.name); }
    std::optional<bool> get(DefaultsKey<bool> key) const { return boolean(key.name); }
    std::optional<std::vector<std::string>> get(DefaultsKey<std::vector<std::string>> key) const {
        return stringArray(key.name);
    }

    // Stores the value and writes the file (0600, in a 0700 folder). Throws UnreadableDefaults
    // when the file exists but is not a JSON object, std::system_error when it cannot be written,
    // std::invalid_argument for a text that is not UTF-8 (the file is then left as it was).
    void set(DefaultsKey<std::string> key, const std::string& value) { setString(key.name, value); }
    void set(DefaultsKey<bool> key, bool value) { setBoolean(key.name, value); }
    void set(DefaultsKey<std::vector<std::string>> key, const std::vector<std::string>& value) {
        setStringArray(key.name, value);
    }

    // Removes the key and writes the file; a key that is not there writes nothing. Throws as set.
    template <class T>
    void remove(DefaultsKey<T> key) {
        remove(key.name);
    }

    // Untyped access by name, for settings that are named elsewhere (HostSettings).
    std::optional<std::string> string(std::string_view name) const;
    std::optional<bool> boolean(std::string_view name) const;
    // None unless the key holds an array whose every item is a string.
    std::optional<std::vector<std::string>> stringArray(std::string_view name) const;
    void setString(std::string_view name, const std::string& value);
    void setBoolean(std::string_view name, bool value);
    void setStringArray(std::string_view name, const std::vector<std::string>& values);
    void remove(std::string_view name);

    // Whether the file is missing or holds a JSON object right now.
    bool readable() const;

    const std::filesystem::path& file() const { return file_; }

private:
    struct Snapshot;
    Snapshot load() const;
    template <class Change>
    void change(Change&& apply);

    std::filesystem::path file_;
    // Whether the file was unreadable at the last look, so that one spell of unreadability is
    // logged once, not at every read.
    mutable std::atomic<bool> reportedUnreadable_{false};
};

}  // namespace host
