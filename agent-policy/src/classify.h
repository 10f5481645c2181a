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

// The key combination a key or hold_key action presses, as the chord rules name it.
struct KeyChord {
    // The pressed key's X name, lower case ("q", "f4", "plus"), where "return" stands for every
    // key that sends Return, "delete" for BackSpace, Delete and KP_Delete, "escape" for Escape;
    // empty when the combination presses no main key or the desktop presses nothing for it.
    std::string key;
    bool cmd = false;  // command, super, meta or win
    bool ctrl = false;
    bool alt = false;
    bool shift = false;  // named, or held by the desktop for an upper-case letter

    // What the desktop presses for the text (platform::readKeyPress), whatever its spelling:
    // "0xff0d", "U0071", "RETURN" and "Return" are one chord.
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
// Why the desktop presses nothing for a key or hold_key action (platform::readKeyPress's
// refusal: no such key, a key the agent does not press, a command to the X server); none for a
// key it presses and for every other action.
std::optional<std::string> refused_key(const agent_core::Action& action);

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
// far as the keys the desktop sends show it, so that a command typed over several actions, by
// type, key and hold_key actions alike, is judged whole when a key that runs it is about to be
// sent. Only what every reader of the keys does alike is followed (the shell's line editor, the
// kernel's line discipline while a command runs, a shell without a line editor, a terminal
// multiplexer): typed characters, a Return, ctrl+c. Every other key, a lone modifier, a click,
// a paste or a line longer than kLineLimit may run the line and leaves it unknown until it is
// run or cancelled, and running an unknown line is asked as a command that could not be read.
// A window's line lasts as long as the window, known by the mark the desktop puts on it
// (AppIdentity::mark): the lines of a policy store are kept beside its approvals
// (FsPolicyStore::change_lines), where every run of every process that uses the store finds them,
// whatever path names its folder; lines that cannot be read or kept there, or that the store
// forgot, are unknown. Any thread may use it.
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
    // Followed: the characters typed (by a type action, or a key of one printable character,
    // plain or with Shift), the keys that run the line (Return, KP_Enter, ISO_Enter, Linefeed,
    // ctrl+j, ctrl+m; ctrl+o runs it and leaves it unknown) and ctrl+c, which drops it. A control
    // character as a key's text is the ctrl+letter that sends it. Every other key or chord (the
    // editing keys, history, completion, a multiplexer's prefix, a lone modifier, a held key, a
    // typed Tab) and every click, drag or paste may run the line: it runs it as far as the
    // policy knows, so that it is judged as a Return would be, and leaves it unknown.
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
