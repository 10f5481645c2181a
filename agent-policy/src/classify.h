#pragma once
// Why a computer action or a typed shell command line might need a person: findings, each a
// stop condition or an approval class with the evidence shown on the approval card. The
// classification looks only at the action and at the app it is aimed at, never at the screen;
// typed text is read as a shell command line when it goes into a terminal or when no target
// app was found. Also the lists of well-known apps by identifier that the host policy uses.
//
// An app's identifier is what the computer backend reports as AppIdentity::bundle: on macOS
// the bundle identifier; on Linux the application id a window names ("org.gnome.Terminal"),
// else its WM_CLASS class ("kitty", "firefox"), else "process:{name}". Identifiers compare
// ignoring ASCII case. Pure functions; any thread may call them.

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent-core/src/policy.h"
#include "agent-core/src/types.h"

namespace agent_policy {
class FsPolicyStore;
}

namespace agent_policy::classify {

using agent_core::ApprovalClass;
using agent_core::StopCondition;

// One reason an action needs a person.
struct Finding {
    std::variant<StopCondition, ApprovalClass> kind;
    std::string text;  // the evidence shown to the person

    // The approval class a request for this finding carries (a stop condition's own class).
    ApprovalClass approval_class() const;

    bool operator==(const Finding&) const = default;
};

// A parsed key combination of a key or hold_key action.
struct KeyChord {
    std::string key;   // lower case; empty when the combination names no key
    bool cmd = false;  // command, super, meta or win
    bool ctrl = false;
    bool alt = false;
    bool shift = false;

    // Parts split at "+", trimmed, ASCII-lower-cased; modifiers accumulate, the last key wins.
    static KeyChord parse(std::string_view text);

    bool operator==(const KeyChord&) const = default;
};

using List = std::span<const std::string_view>;

// Lists of identifiers, lower case: the macOS bundle identifiers first, then the Linux
// application ids and WM_CLASS classes of the same kinds of app.
extern const List TERMINALS;
extern const List SYSTEM_UI;
extern const List MESSAGING_APPS;
extern const List MAIL_APPS;
extern const List BROWSERS;
extern const List SYSTEM_TOOLS;
extern const List SECRET_APPS;
// Linux file managers, where shift+delete deletes for good (the Finder is recognised apart).
extern const List FILE_MANAGERS;

// Whether `bundle`, ASCII-lower-cased, is an entry of `list`; an identifier "process:{name}"
// (an app known only by its process) also matches by its name.
bool in_list(List list, std::string_view bundle);
bool is_terminal(const agent_core::AppIdentity& app);
bool is_system_ui(const agent_core::AppIdentity& app);
// Whether the chord deletes or quits: cmd+delete, cmd+shift+delete, cmd+alt+shift+delete,
// cmd+q, cmd+alt+escape, and on Linux ctrl+q, ctrl+shift+q and alt+f4 (each with exactly those
// modifiers).
bool destructive_key(const KeyChord& chord);

// The findings of one action aimed at `app` (none when no app was found). Typed text is read as
// platform::typedText gives it: what the keys will type.
std::vector<Finding> classify_action(const agent_core::Action& action,
                                     const std::optional<agent_core::AppIdentity>& app);

// Whether pressing the chord sends a Return: the Return key (Enter, KP_Enter, ISO_Enter,
// Linefeed), or ctrl+j or ctrl+m.
bool sends_return(const KeyChord& chord);
// Whether typed text is read as a command line there: a terminal, or no app found.
bool reads_commands(const std::optional<agent_core::AppIdentity>& app);

// The line each terminal window (and the place where no app was found) holds for its shell, as
// the keys the desktop sends edit it, so that a command typed over several actions, by type, key
// and hold_key actions alike, is judged whole when a key that runs it is about to be sent.
// The common editing keys of a shell's line editor move a cursor in it; a key whose effect
// cannot be known (history, completion, search, a paste, a held key) or a line longer than
// kLineLimit leaves the line unknown until it is run or cancelled, and running an unknown line
// is asked as a command that could not be read. A window's line lasts as long as the window, known
// by the mark the desktop puts on it (AppIdentity::mark): the lines of a policy store are kept
// beside its approvals (FsPolicyStore::change_lines), where every run of every process that uses
// the store finds them, whatever path names its folder; lines that cannot be read or kept there,
// or that the store forgot, are unknown. Any thread may use it.
class PendingLines {
public:
    // The longest line followed, in bytes; a longer one is unknown.
    static constexpr std::size_t kLineLimit = 1'000'000;

    // Lines kept in this object alone, for a policy with no store of its own.
    PendingLines();
    // The lines of the policy store in `folder`.
    explicit PendingLines(const std::filesystem::path& folder);
    ~PendingLines();
    PendingLines(const PendingLines&) = delete;
    PendingLines& operator=(const PendingLines&) = delete;

    // The lines of the policy store in `folder`, shared by every run and process that uses it.
    static std::shared_ptr<PendingLines> of_store(const std::filesystem::path& folder);

    // The findings of the lines that `action` would run in `app`: each line as it stands when a
    // key of the action runs it (the whole text for a known line, else the finding that it could
    // not be read). A Return, ctrl+j or ctrl+m that the desktop would not send is judged too.
    std::vector<Finding> completed(const agent_core::Action& action,
                                   const std::optional<agent_core::AppIdentity>& app) const;
    // Notes that `action` is being carried out in `app`.
    void carried_out(const agent_core::Action& action, const std::optional<agent_core::AppIdentity>& app);
    // Notes a terminal window the desktop has just marked: its line is empty. A marked window
    // whose line is not kept (forgotten, or not kept when it was new) is unknown.
    void new_window(const agent_core::AppIdentity& app);

    // One window's line: its text and the cursor's byte offset in it, or why it is unknown.
    struct Line {
        std::string text;
        std::size_t cursor = 0;
        std::string unknown;  // why the line cannot be known; empty while it is followed

        bool operator==(const Line&) const = default;
    };
    // A line run by a key: its text, or why it could not be read.
    using Run = Line;
    // What `action` makes of `line` in a terminal, and the lines it runs on the way, in order.
    // Only what is known for certain is followed: the characters keys type, the keys that run
    // the line (Return, KP_Enter, ISO_Enter, Linefeed, ctrl+j, ctrl+m) and the common editing
    // keys; a control character as a key's text is the ctrl+letter that sends it (^O runs the
    // line, ^U, ^H and DEL edit it). Every other key or chord (history, completion, search, a
    // paste, a held key, a function key, a chord with alt or super, a control character of no
    // followed key, a typed Tab) may run the line: it runs it as far as the policy knows, so
    // that it is judged as a Return would be, and leaves it unknown.
    static Line follow(Line line, const agent_core::Action& action, std::vector<Run>* runs = nullptr);

private:
    // The line of the window `app` names as it stands now.
    Line current(const std::optional<agent_core::AppIdentity>& app) const;

    mutable std::mutex mutex_;
    std::unique_ptr<FsPolicyStore> store_;  // none: the lines are kept in lines_
    // By the window's mark (else the app's identifier and name): every line without a store; with one,
    // the lines whose change could not be kept there, unknown until a change is kept again.
    std::map<std::string, Line> lines_;
};

// The words from the first one that is neither an environment assignment nor a wrapper
// program (env, nice, time, exec, nohup, xargs, command, and on Linux timeout, ionice, stdbuf,
// setsid, busybox) or one of a wrapper's options ("nice -n 5 rm" gives rm).
std::vector<std::string> skip_wrappers(const std::vector<std::string>& words);
// Whether `long_option` is among `args`, or `letter` is in a cluster of short options.
bool has_flag(std::span<const std::string> args, char letter, std::string_view long_option);
// The findings of a shell command line: the stop-condition detectors over the whole line, then
// per simple command (quotes honoured, then not) the password rule, the Linux data-loss rule,
// the command table, and the script given to a shell with -c read as a command line of its own.
// A carriage return is read as a line break.
std::vector<Finding> classify_command(std::string_view line);
// The same without the detectors over the whole line: only the per-command rules, as for a
// command line a tool is given.
std::vector<Finding> classify_simple_commands(std::string_view line);

}  // namespace agent_policy::classify
