#include "agent-policy/src/classify.h"

#include <algorithm>

#include "agent-core/src/error.h"

#include "agent-policy/src/shell.h"
#include "agent-policy/src/stop.h"
#include "agent-policy/src/store.h"
#include "platform/key_combo.h"
#include "platform/typed_text.h"
#include "platform/unicode.h"
#include "platform/x11_key_names.h"

namespace agent_policy::classify {

namespace {

using agent_core::Action;
using agent_core::AppIdentity;

// macOS bundle identifiers, then Linux application ids and WM_CLASS classes.
constexpr std::string_view kTerminals[] = {
    "com.apple.terminal", "com.googlecode.iterm2", "dev.warp.warp-stable", "dev.warp.warp", "org.alacritty",
    "io.alacritty", "net.kovidgoyal.kitty", "co.zeit.hyper", "com.github.wez.wezterm",
    "com.mitchellh.ghostty", "org.tabby",
    // Linux
    "org.gnome.terminal", "gnome-terminal", "gnome-terminal-server", "org.gnome.console", "kgx",
    "org.gnome.ptyxis", "ptyxis", "org.kde.konsole", "konsole", "org.kde.yakuake", "yakuake", "xterm",
    "uxterm", "kitty", "alacritty", "org.wezfurlong.wezterm", "wezterm", "ghostty", "com.gexperts.tilix",
    "tilix", "terminator", "org.xfce.terminal", "xfce4-terminal", "lxterminal", "mate-terminal", "qterminal",
    "urxvt", "rxvt", "st", "st-256color", "foot", "footclient", "terminology", "io.elementary.terminal",
    "com.raggesilver.blackbox", "guake", "tabby", "hyper", "dev.warp.warp", "warp", "cool-retro-term",
    "sakura", "termite",
    // Debian's other terminal emulators, by the WM_CLASS class each sets
    "mlterm", "eterm", "tilda", "zutty", "pterm", "termit", "kterm", "deepin-terminal"};

constexpr std::string_view kSystemUi[] = {
    "com.apple.dock", "com.apple.systemuiserver", "com.apple.controlcenter", "com.apple.spotlight",
    "com.apple.notificationcenterui", "com.apple.windowmanager",
    // Linux
    "gnome-shell", "org.gnome.shell", "plasmashell", "org.kde.plasmashell", "krunner", "org.kde.krunner",
    "xfce4-panel", "xfdesktop", "xfce4-notifyd", "lxpanel", "lxqt-panel", "mate-panel", "cinnamon",
    "budgie-panel", "polybar", "tint2", "plank", "latte-dock", "org.kde.latte-dock", "dunst", "rofi", "dmenu",
    "ulauncher", "albert"};

constexpr std::string_view kMessagingApps[] = {
    "com.apple.mobilesms", "com.tinyspeck.slackmacgap", "net.whatsapp.whatsapp", "desktop.whatsapp",
    "ru.keepcoder.telegram", "org.telegram.desktop", "com.hnc.discord", "org.whispersystems.signal-desktop",
    "com.microsoft.teams2", "com.microsoft.teams", "com.skype.skype", "com.tencent.xinwechat",
    "jp.naver.line.mac", "im.riot.app", "us.zoom.xos",
    // Linux
    "slack", "com.slack.slack", "whatsapp-for-linux", "com.github.eneshecan.whatsappforlinux",
    "telegramdesktop", "telegram-desktop", "discord", "com.discordapp.discord", "signal", "signal-desktop",
    "org.signal.signal", "teams-for-linux", "com.github.ismaelmartinez.teams_for_linux",
    "microsoft teams - preview", "skype", "com.skype.client", "wechat", "com.tencent.wechat", "element",
    "im.riot.riot", "zoom", "us.zoom.zoom", "mattermost", "com.mattermost.desktop", "rocket.chat",
    "chat.rocket.rocketchat", "ferdium", "org.ferdium.ferdium", "fractal", "org.gnome.fractal", "neochat",
    "org.kde.neochat", "dino", "im.dino.dino", "pidgin", "im.pidgin.pidgin", "polari", "org.gnome.polari",
    "hexchat", "io.github.hexchat", "wire", "com.wire.wireclient"};

constexpr std::string_view kMailApps[] = {
    "com.apple.mail", "com.microsoft.outlook", "com.readdle.smartemail-mac", "it.bloop.airmail2",
    "com.mimestream.mimestream", "com.superhuman.electron", "org.mozilla.thunderbird",
    // Linux
    "thunderbird", "net.thunderbird.thunderbird", "betterbird", "eu.betterbird.betterbird", "evolution",
    "org.gnome.evolution", "geary", "org.gnome.geary", "kmail", "kmail2", "org.kde.kmail2", "mailspring",
    "com.getmailspring.mailspring", "claws-mail", "sylpheed", "trojita", "org.kde.trojita"};

constexpr std::string_view kBrowsers[] = {
    "com.apple.safari", "com.google.chrome", "com.google.chrome.canary", "org.mozilla.firefox",
    "com.microsoft.edgemac", "company.thebrowser.browser", "com.brave.browser", "com.operasoftware.opera",
    "com.vivaldi.vivaldi", "org.chromium.chromium",
    // Linux
    "firefox", "firefox-esr", "navigator", "google-chrome", "google-chrome-beta", "google-chrome-unstable",
    "chromium", "chromium-browser", "microsoft-edge", "microsoft-edge-beta", "com.microsoft.edge",
    "brave-browser", "opera", "com.opera.opera", "vivaldi", "vivaldi-stable", "epiphany",
    "org.gnome.epiphany", "falkon", "org.kde.falkon", "librewolf", "io.gitlab.librewolf-community",
    "waterfox", "floorp", "one.ablaze.floorp", "zen", "app.zen_browser.zen", "qutebrowser",
    "org.qutebrowser.qutebrowser", "torbrowser", "tor browser", "midori"};

constexpr std::string_view kSystemTools[] = {
    "com.apple.systempreferences", "com.apple.diskutility", "com.apple.activitymonitor",
    "com.apple.scripteditor2", "com.apple.automator", "com.apple.installer", "com.apple.coreservices.uiagent",
    "com.apple.migrationassistant", "com.apple.directoryutility",
    // Linux
    "org.gnome.settings", "gnome-control-center", "org.gnome.controlcenter", "systemsettings",
    "org.kde.systemsettings", "xfce4-settings-manager", "org.xfce.settings.manager", "mate-control-center",
    "cinnamon-settings", "org.gnome.diskutility", "gnome-disks", "gparted", "org.kde.partitionmanager",
    "partitionmanager", "org.gnome.systemmonitor", "gnome-system-monitor", "org.kde.plasma-systemmonitor",
    "plasma-systemmonitor", "ksysguard", "xfce4-taskmanager", "lxtask", "synaptic", "org.gnome.software",
    "gnome-software", "org.kde.discover", "plasma-discover", "software-properties-gtk", "gdebi-gtk",
    "dconf-editor", "ca.desrt.dconf-editor", "org.gnome.tweaks", "gnome-tweaks", "nm-connection-editor",
    "timeshift", "timeshift-gtk", "gufw", "firewall-config", "users-admin", "org.gnome.logs", "gnome-logs"};

constexpr std::string_view kSecretApps[] = {
    "com.apple.securityagent", "com.apple.loginwindow", "com.apple.keychainaccess", "com.apple.passwords",
    "com.1password.1password", "com.agilebits.onepassword7", "com.bitwarden.desktop",
    "com.lastpass.lastpassmacdesktop",
    // Linux
    "1password", "bitwarden", "keepassxc", "org.keepassxc.keepassxc", "keepass2", "keepass",
    "org.gnome.seahorse.application", "seahorse", "org.gnome.world.secrets", "secrets",
    "org.gnome.passwordsafe", "org.kde.kwalletmanager5", "kwalletmanager5", "kwalletmanager", "enpass",
    "proton pass", "me.proton.pass", "gcr-prompter", "pinentry", "pinentry-gtk-2", "pinentry-gnome3",
    "pinentry-qt", "polkit-gnome-authentication-agent-1", "org.kde.polkit-kde-authentication-agent-1",
    "polkit-kde-authentication-agent-1", "lxpolkit", "xfce-polkit", "ssh-askpass", "gnome-ssh-askpass",
    "ksshaskpass", "lightdm-gtk-greeter", "gdm", "gdm-password"};

constexpr std::string_view kFileManagers[] = {"org.gnome.nautilus",
                                              "nautilus",
                                              "org.kde.dolphin",
                                              "dolphin",
                                              "thunar",
                                              "org.xfce.thunar",
                                              "nemo",
                                              "caja",
                                              "pcmanfm",
                                              "pcmanfm-qt",
                                              "io.elementary.files",
                                              "spacefm",
                                              "krusader",
                                              "org.kde.krusader",
                                              "doublecmd"};

constexpr std::string_view kProcessPrefix = "process:";

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// The keys that send what Return sends: Return, the keypad's Enter, ISO_Enter and Linefeed.
bool is_return_symbol(platform::KeySymbol symbol) {
    return symbol == 0xff0d || symbol == 0xff8d || symbol == 0xfe34 || symbol == 0xff0a;
}

bool is_finder(const AppIdentity& app) {
    return ascii_lowered(app.bundle) == "com.apple.finder";
}

bool exactly(const KeyChord& chord, bool cmd, bool ctrl, bool alt, bool shift) {
    return chord.cmd == cmd && chord.ctrl == ctrl && chord.alt == alt && chord.shift == shift;
}

std::string in_app(std::string_view what, const AppIdentity& app) {
    std::string text(what);
    text += " in ";
    text += app.name;
    return text;
}

Finding stop_finding(StopCondition condition, std::string text) {
    return {condition, std::move(text)};
}

Finding class_finding(ApprovalClass approval_class, std::string text) {
    return {approval_class, std::move(text)};
}

// Whether a message sent from this app leaves with this chord.
bool sends(const KeyChord& chord, const AppIdentity& app) {
    if (in_list(MESSAGING_APPS, app.bundle)) return chord.key == "return" && !chord.shift && !chord.alt;
    if (in_list(MAIL_APPS, app.bundle)) {
        return (chord.key == "return" && (chord.cmd || chord.ctrl) && !chord.alt) ||
               (chord.key == "d" && exactly(chord, true, false, false, true));
    }
    if (in_list(BROWSERS, app.bundle)) {
        return chord.key == "return" && (chord.cmd || chord.ctrl) && !chord.shift && !chord.alt;
    }
    return false;
}

// Whether deleting with this chord in this app skips the Trash.
bool deletes_for_good(const KeyChord& chord, const AppIdentity& app) {
    if (chord.key != "delete") return false;
    if (is_finder(app))
        return exactly(chord, true, false, false, true) || exactly(chord, true, false, true, true);
    return in_list(FILE_MANAGERS, app.bundle) && exactly(chord, false, false, false, true);
}

bool starts_with_any(std::string_view arg, std::initializer_list<std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view p) { return arg.starts_with(p); });
}

bool any_equal(const std::vector<std::string>& args, std::initializer_list<std::string_view> values) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& a) {
        return std::find(values.begin(), values.end(), a) != values.end();
    });
}

bool git_discards_work(const std::vector<std::string>& rest) {
    auto any_invocation = [&](std::string_view sub, auto&& test) {
        for (const std::vector<std::string>& args : shell::git_subcommand_args(rest, sub)) {
            if (test(args)) return true;
        }
        return false;
    };
    return any_invocation("reset", [](const auto& a) { return any_equal(a, {"--hard"}); }) ||
           any_invocation("clean", [](const auto& a) { return has_flag(a, 'f', "--force"); }) ||
           any_invocation("branch",
                          [](const auto& a) {
                              return std::any_of(a.begin(), a.end(), [](const std::string& w) {
                                  return w.starts_with('-') && !w.starts_with("--") &&
                                         w.find('D') != std::string::npos;
                              });
                          }) ||
           any_invocation("stash",
                          [](const auto& a) { return !a.empty() && (a[0] == "clear" || a[0] == "drop"); }) ||
           any_invocation("checkout", [](const auto& a) { return any_equal(a, {"--"}); }) ||
           any_invocation("restore", [](const auto& a) { return a.empty() || !any_equal(a, {"--staged"}); });
}

// Whether a dd argument names an output whose bytes are kept: any "of=" but the devices that
// discard what is written or pass it on (/dev/null, /dev/zero, /dev/stdout, /dev/stderr).
bool writes_somewhere_kept(const std::string& arg) {
    if (!ascii_lowered(arg).starts_with("of=")) return false;
    constexpr std::string_view kPassing[] = {"of=/dev/null", "of=/dev/zero", "of=/dev/stdout", "of=/dev/stderr"};
    return std::find(std::begin(kPassing), std::end(kPassing), arg) == std::end(kPassing);
}

// The reason the command table gives for one simple command (`rest` past its wrappers).
std::optional<std::string_view> command_reason(const std::vector<std::string>& rest) {
    std::string_view program = shell::basename(rest[0]);
    std::vector<std::string> raw(rest.begin() + 1, rest.end());
    std::vector<std::string> args;
    args.reserve(raw.size());
    for (const std::string& arg : raw) args.push_back(ascii_lowered(arg));

    auto is = [&](std::initializer_list<std::string_view> names) {
        return std::find(names.begin(), names.end(), program) != names.end();
    };
    auto any_arg = [&](auto&& test) { return std::any_of(args.begin(), args.end(), test); };

    if (is({"rm", "srm", "rmdir", "unlink", "shred"})) return "deletes files permanently, not to the Trash";
    if (is({"dd"}) && std::any_of(raw.begin(), raw.end(), writes_somewhere_kept)) {
        return "overwrites a file or disk";
    }
    if (is({"truncate"})) return "overwrites a file";
    if (is({"newfs", "fdisk", "gpt", "mkfs", /* Linux */ "wipefs"}) || program.starts_with("mkfs.") ||
        program.starts_with("newfs_")) {
        return "rewrites a disk";
    }
    if (is({"diskutil"}) && any_arg([](const std::string& a) {
            return starts_with_any(a, {"erase", "zero", "secureerase"}) || a == "reformat" ||
                   a == "deletevolume" || a == "partitiondisk" || a == "deletecontainer";
        })) {
        return "erases a disk";
    }
    if (is({"reboot", "shutdown", "poweroff", "halt"})) return "shuts the computer down";
    // Linux: systemd's and logind's power verbs.
    if (is({"systemctl", "loginctl"}) &&
        any_equal(args, {"poweroff", "reboot", "halt", "kexec", "suspend", "hibernate", "hybrid-sleep",
                         "suspend-then-hibernate"})) {
        return "shuts the computer down";
    }
    if (is({"kill"}) && any_equal(args, {"-9", "-s", "-kill"})) return "kills running programs";
    if (is({"killall", "pkill"})) return "kills running programs";
    if (is({"launchctl"}) && any_equal(args, {"unload", "remove", "bootout", "disable"})) {
        return "removes a system service";
    }
    if (is({"chmod", "chown", "chgrp"}) && has_flag(raw, 'R', "--recursive")) {
        return "changes permissions on a whole tree";
    }
    if (is({"spctl"}) && any_equal(args, {"--disable", "--master-disable", "--global-disable"})) {
        return "turns off app security checks";
    }
    if (is({"csrutil", "tccutil", "nvram", "fdesetup", "systemsetup"})) return "changes a security setting";
    if (is({"crontab"}) && has_flag(raw, 'r', "--remove")) return "removes every scheduled job";
    if (is({"defaults"}) && any_equal(args, {"delete"})) return "deletes an app's settings";
    if (is({"find"})) {
        bool deletes = any_equal(args, {"-delete"});
        for (std::size_t i = 0; !deletes && i + 1 < args.size(); ++i) {
            deletes = args[i] == "-exec" && shell::basename(args[i + 1]) == "rm";
        }
        if (deletes) return "deletes every file it finds";
    }
    if (is({"git"}) && git_discards_work(rest)) return "discards work that is not committed";
    if (is({"sudo", "doas", "su", /* Linux */ "pkexec"})) return "takes administrator rights";
    return std::nullopt;
}

bool password_rule(const std::vector<std::string>& rest) {
    return shell::basename(rest[0]) == "security" &&
           std::any_of(rest.begin(), rest.end(),
                       [](const std::string& w) { return w.find("password") != std::string::npos; }) &&
           any_equal(rest, {"-w", "-g"});
}

// Programs that run the command after their own options. The macOS wrappers take no options
// here; the Linux additions name their options that take a value, so that skipping them lands
// on the command ("nice -n 5 rm" is rm).
struct Wrapper {
    std::string_view name;
    std::string_view short_with_value;  // option letters whose value may be the next word
    std::string_view long_with_value;   // long options, separated by spaces, whose value may be the next word
    int operands = 0;                   // words after the options before the command
};
constexpr Wrapper kWrappers[] = {
    {"env", "uCS", "--unset --chdir --split-string"},
    {"nice", "n", "--adjustment"},
    {"time", "fo", "--format --output"},
    {"exec", "a", ""},
    {"nohup", "", ""},
    {"xargs", "aEILnPsd",
     "--arg-file --delimiter --max-lines --max-args --max-procs --max-chars --process-slot-var"},
    {"command", "", ""},
    // Linux
    {"timeout", "sk", "--signal --kill-after", 1},
    {"ionice", "cnpPu", "--class --classdata --pid --pgid --uid"},
    {"stdbuf", "ioe", "--input --output --error"},
    {"setsid", "", ""},
    {"busybox", "", ""},
};

// Whether `word` is one of the space-separated entries of `list`.
bool listed(std::string_view list, std::string_view word) {
    while (!list.empty()) {
        const std::size_t space = list.find(' ');
        if (list.substr(0, space) == word) return true;
        if (space == std::string_view::npos) break;
        list.remove_prefix(space + 1);
    }
    return false;
}

// The index of the first word at or after `i` past the wrapper's options and operands.
std::size_t past_wrapper_options(const std::vector<std::string>& words, std::size_t i, const Wrapper& wrapper) {
    while (i < words.size()) {
        const std::string& word = words[i];
        if (word == "--") {
            ++i;
            break;
        }
        if (word == "-" && wrapper.name == "env") {  // env's old spelling of -i
            ++i;
            continue;
        }
        if (word.size() < 2 || word[0] != '-') break;
        ++i;
        if (word.starts_with("--")) {
            if (word.find('=') == std::string::npos && listed(wrapper.long_with_value, word)) ++i;
            continue;
        }
        for (std::size_t k = 1; k < word.size(); ++k) {
            if (wrapper.short_with_value.find(word[k]) == std::string_view::npos) continue;
            if (k + 1 == word.size()) ++i;  // the value is the next word, else the rest of this one
            break;
        }
    }
    for (int n = 0; n < wrapper.operands && i < words.size(); ++n) ++i;
    return i;
}

// Linux commands that destroy a disk's or a file's data for good: a stop condition beside the
// command table's own finding.
bool destroys_data(const std::vector<std::string>& rest) {
    std::string_view program = shell::basename(rest[0]);
    if (program == "wipefs" || program == "mkfs" || program.starts_with("mkfs.") || program == "shred") return true;
    return program == "dd" && std::any_of(rest.begin() + 1, rest.end(), [](const std::string& arg) {
               return writes_somewhere_kept(arg) && ascii_lowered(arg).starts_with("of=/dev/");
           });
}

// The programs that run a command line given with -c.
constexpr std::string_view kShells[] = {"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash"};

// The command line a shell is given with -c (or a cluster holding c, as -lc), taken as written.
std::optional<std::string> shell_script(const std::vector<std::string>& rest) {
    std::string_view program = shell::basename(rest[0]);
    if (std::find(std::begin(kShells), std::end(kShells), program) == std::end(kShells)) return std::nullopt;
    bool command = false;
    std::size_t i = 1;
    for (; i < rest.size(); ++i) {
        const std::string& word = rest[i];
        if (word == "--" || word == "-") {
            ++i;
            break;
        }
        if (word.size() < 2 || (word[0] != '-' && word[0] != '+')) break;
        if (word.starts_with("--")) {
            if (word == "--rcfile" || word == "--init-file") ++i;
            continue;
        }
        command = command || word.find('c', 1) != std::string::npos;
        // -o and -O take the option's name as the next word.
        if (word.find_first_of("oO", 1) != std::string::npos) ++i;
    }
    if (!command || i >= rest.size()) return std::nullopt;
    return rest[i];
}

// The command line env is given with -S (--split-string), which it splits into the command and
// its arguments, followed by the words after it: "env -S 'rm -rf' ~" runs rm -rf ~.
std::optional<std::string> split_string(const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (shell::basename(words[i]) != "env") continue;
        for (std::size_t j = i + 1; j < words.size() && words[j].starts_with('-') && words[j] != "--"; ++j) {
            std::string line;
            std::size_t after = j + 1;
            if (words[j] == "-S" || words[j] == "--split-string") {
                if (after == words.size()) return std::nullopt;
                line = words[after++];
            } else if (words[j].starts_with("--split-string=")) {
                line = words[j].substr(std::string_view("--split-string=").size());
            } else if (!words[j].starts_with("--") && words[j].find('S') != std::string::npos) {
                line = words[j].substr(words[j].find('S') + 1);  // -S and its value in one word
            } else {
                continue;
            }
            for (; after < words.size(); ++after) line += ' ' + words[after];
            return line;
        }
    }
    return std::nullopt;
}

// How deep scripts given to shells inside scripts are read.
constexpr int kMaxScriptDepth = 8;

// Step 2 of the classification, per simple command of both readings: the password rule, the
// Linux data-loss rule, the command table, and the script a shell is given with -c.
void add_simple_command_findings(std::string_view line, int depth, std::vector<Finding>& findings) {
    for (bool honour_quotes : {true, false}) {
        for (const shell::Command& words : shell::shell_commands(line, honour_quotes)) {
            std::string display;
            for (std::size_t i = 0; i < words.size(); ++i) {
                if (i > 0) display += ' ';
                display += words[i];
            }
            // Only the first reading keeps a command line given as one word whole, as the shell
            // or env receives it.
            const bool read_inner = honour_quotes && depth < kMaxScriptDepth;
            if (read_inner) {
                if (std::optional<std::string> split = split_string(words))
                    add_simple_command_findings(*split, depth + 1, findings);
            }
            std::vector<std::string> rest = skip_wrappers(words);
            if (rest.empty()) continue;
            if (password_rule(rest))
                findings.push_back(stop_finding(StopCondition::CredentialEntry, display));
            // Once per command: the second reading would add it again after the table's finding.
            if (destroys_data(rest)) {
                Finding lost = stop_finding(StopCondition::IrreversibleDataLoss, display);
                if (std::find(findings.begin(), findings.end(), lost) == findings.end())
                    findings.push_back(std::move(lost));
            }
            if (std::optional<std::string_view> reason = command_reason(rest)) {
                findings.push_back(class_finding(ApprovalClass::destructive_command(),
                                                 display + " (" + std::string(*reason) + ")"));
            }
            if (read_inner) {
                if (std::optional<std::string> script = shell_script(rest))
                    add_simple_command_findings(*script, depth + 1, findings);
            }
        }
    }
}

// The line as the classification reads it: lossy UTF-8, and a carriage return (which a
// terminal takes as Return) as a line break.
std::string_view readable_line(std::string_view line, std::string& storage) {
    if (!platform::isValidUtf8(line)) {
        storage = platform::fromUtf8Lossy(line);
        line = storage;
    }
    if (line.find('\r') != std::string_view::npos) {
        if (line.data() != storage.data()) storage.assign(line);
        std::replace(storage.begin(), storage.end(), '\r', '\n');
        line = storage;
    }
    return line;
}

const std::string* action_text(const Action& action) {
    if (const auto* key = action.get_if<Action::Key>()) return &key->text;
    if (const auto* hold = action.get_if<Action::HoldKey>()) return &hold->text;
    return nullptr;
}

bool looks_at_app(const Action& action) {
    return !(action.is<Action::Screenshot>() || action.is<Action::Wait>() ||
             action.is<Action::CursorPosition>() || action.is<Action::MouseMove>() ||
             action.is<Action::Scroll>());
}

}  // namespace

const List TERMINALS = kTerminals;
const List SYSTEM_UI = kSystemUi;
const List MESSAGING_APPS = kMessagingApps;
const List MAIL_APPS = kMailApps;
const List BROWSERS = kBrowsers;
const List SYSTEM_TOOLS = kSystemTools;
const List SECRET_APPS = kSecretApps;
const List FILE_MANAGERS = kFileManagers;

ApprovalClass Finding::approval_class() const {
    if (const auto* condition = std::get_if<StopCondition>(&kind)) return ApprovalClass::stop(*condition);
    return std::get<ApprovalClass>(kind);
}

KeyChord KeyChord::parse(std::string_view text) {
    KeyChord chord;
    const auto reading = platform::readKeyPress(text);
    const auto* press = std::get_if<platform::KeyPress>(&reading);
    if (!press) return chord;
    using platform::ComboModifier;
    chord.cmd = press->has(ComboModifier::Command);
    chord.ctrl = press->has(ComboModifier::Control);
    chord.alt = press->has(ComboModifier::Option);
    chord.shift = press->has(ComboModifier::Shift);
    if (!press->key) return chord;
    // An upper-case letter is pressed with Shift held.
    bool shifted = false;
    const platform::KeySymbol symbol = platform::x11Unshifted(*press->key, shifted);
    chord.shift = chord.shift || shifted;
    if (is_return_symbol(symbol)) {
        chord.key = "return";
    } else if (symbol == 0xff08 || symbol == 0xffff || symbol == 0xff9f) {  // BackSpace, Delete, KP_Delete
        chord.key = "delete";
    } else if (symbol == 0xff1b) {
        chord.key = "escape";
    } else {
        chord.key = ascii_lowered(platform::x11KeySymbolName(symbol));
    }
    return chord;
}

std::optional<std::string> refused_key(const Action& action) {
    const std::string* text = action_text(action);
    if (!text) return std::nullopt;
    const auto reading = platform::readKeyPress(*text);
    if (const auto* refused = std::get_if<platform::KeyRefused>(&reading)) return refused->why;
    return std::nullopt;
}

bool in_list(List list, std::string_view bundle) {
    std::string lowered = ascii_lowered(bundle);
    // On Linux an app known only by its process is "process:{name}": the name is compared too.
    std::string_view name = lowered;
    if (name.starts_with(kProcessPrefix)) name.remove_prefix(kProcessPrefix.size());
    return std::find(list.begin(), list.end(), lowered) != list.end() ||
           (name.size() != lowered.size() && std::find(list.begin(), list.end(), name) != list.end());
}

bool is_terminal(const AppIdentity& app) {
    return in_list(TERMINALS, app.bundle);
}

bool is_system_ui(const AppIdentity& app) {
    return in_list(SYSTEM_UI, app.bundle);
}

bool destructive_key(const KeyChord& chord) {
    if (chord.key == "delete") {
        return exactly(chord, true, false, false, false) || exactly(chord, true, false, false, true) ||
               exactly(chord, true, false, true, true);
    }
    // On Linux ctrl+q quits most apps, and ctrl+shift+q browsers and many others.
    if (chord.key == "q") {
        return exactly(chord, true, false, false, false) || exactly(chord, false, true, false, false) ||
               exactly(chord, false, true, false, true);
    }
    if (chord.key == "escape") return exactly(chord, true, false, true, false);
    if (chord.key == "f4") return exactly(chord, false, false, true, false);
    return false;
}

std::vector<Finding> classify_action(const Action& action, const std::optional<AppIdentity>& app) {
    std::vector<Finding> findings;
    if (const auto* type = action.get_if<Action::Type>()) {
        // What the keys will type, not what the model wrote: characters that type nothing are
        // not read, and a carriage return is a Return.
        const std::string typed = platform::typedText(type->text);
        if (!app) return classify_command(typed);
        if (in_list(SECRET_APPS, app->bundle)) {
            findings.push_back(stop_finding(StopCondition::CredentialEntry, "typing into " + app->name));
        } else if (is_terminal(*app)) {
            findings = classify_command(typed);
        } else if (in_list(MESSAGING_APPS, app->bundle) && typed.find('\n') != std::string::npos) {
            findings.push_back(stop_finding(StopCondition::ExternalSend,
                                            "typing a line ending in Return into " + app->name));
        }
    } else if (const std::string* text = action_text(action)) {
        KeyChord chord = KeyChord::parse(*text);
        if (!app) {
            if (destructive_key(chord))
                findings.push_back(class_finding(ApprovalClass::destructive_key(), *text));
        } else {
            if (deletes_for_good(chord, *app)) {
                findings.push_back(stop_finding(StopCondition::IrreversibleDataLoss, in_app(*text, *app)));
            }
            if (sends(chord, *app))
                findings.push_back(stop_finding(StopCondition::ExternalSend, in_app(*text, *app)));
            if (destructive_key(chord)) {
                findings.push_back(class_finding(ApprovalClass::destructive_key(), in_app(*text, *app)));
            }
        }
    }
    if (app && looks_at_app(action) &&
        (in_list(SECRET_APPS, app->bundle) || in_list(SYSTEM_TOOLS, app->bundle))) {
        findings.push_back(class_finding(ApprovalClass::sensitive_app(), app->name));
    }
    return findings;
}

std::vector<std::string> skip_wrappers(const std::vector<std::string>& words) {
    std::size_t i = 0;
    while (i < words.size()) {
        std::string_view last = shell::basename(words[i]);
        bool assignment =
            last.find('=') != std::string_view::npos && !last.starts_with('=') && !last.starts_with('-');
        if (assignment) {
            ++i;
            continue;
        }
        const Wrapper* wrapper = std::find_if(std::begin(kWrappers), std::end(kWrappers),
                                              [&](const Wrapper& w) { return w.name == last; });
        if (wrapper == std::end(kWrappers)) break;
        i = past_wrapper_options(words, i + 1, *wrapper);
    }
    return {words.begin() + static_cast<std::ptrdiff_t>(std::min(i, words.size())), words.end()};
}
bool has_flag(std::span<const std::string> args, char letter, std::string_view long_option) {
    return std::any_of(args.begin(), args.end(), [&](const std::string& arg) {
        if (arg == long_option) return true;
        if (arg.size() < 2 || arg[0] != '-' || arg[1] == '-') return false;
        bool cluster = std::all_of(arg.begin() + 1, arg.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
        return cluster && arg.find(letter, 1) != std::string::npos;
    });
}

std::vector<Finding> classify_command(std::string_view line) {
    std::string storage;
    line = readable_line(line, storage);
    std::vector<Finding> findings;
    for (stop::StopMatch& match : stop::detect_in_command(line)) {
        findings.push_back(stop_finding(match.condition, std::move(match.evidence)));
    }
    add_simple_command_findings(line, 0, findings);
    findings.erase(std::unique(findings.begin(), findings.end()), findings.end());
    return findings;
}

std::vector<Finding> classify_simple_commands(std::string_view line) {
    std::string storage;
    line = readable_line(line, storage);
    std::vector<Finding> findings;
    add_simple_command_findings(line, 0, findings);
    findings.erase(std::unique(findings.begin(), findings.end()), findings.end());
    return findings;
}

bool sends_return(const KeyChord& chord) {
    // ctrl+j and ctrl+m are a line feed and a carriage return to a terminal.
    return chord.key == "return" || ((chord.key == "j" || chord.key == "m") && exactly(chord, false, true, false, false));
}

bool reads_commands(const std::optional<AppIdentity>& app) {
    return !app || is_terminal(*app);
}

namespace {

// Each window its own line, known by its mark; an app whose windows the desktop cannot tell apart
// has one line for all of them. None for a window the desktop could not mark: its line cannot
// be told from the one of a window that had its id before.
std::optional<std::string> line_key(const std::optional<AppIdentity>& app) {
    if (!app) return std::string();
    if (!app->mark.empty()) return "\n" + app->mark;
    if (app->window) return std::nullopt;
    return app->bundle + '\n' + app->name;
}

using platform::ComboModifier;
using platform::KeyPress;
using platform::KeySymbol;

// What a key does to the line a terminal holds for the program that reads it. Only what every
// reader does alike is followed: the shell's line editor, the kernel's line discipline while a
// command runs, a shell without a line editor and a terminal multiplexer in front of them all
// insert a printable character, run the line at a Return and drop it at ctrl+c. Any other key
// (the editing keys too: readline moves over a combining mark with its base, the kernel stores
// ctrl+a as a character, tmux takes ctrl+b as its prefix) may run the line and leaves it unknown.
enum class Edit {
    Insert,          // the character it types
    Run,             // runs the line, which starts afresh
    RunThenUnknown,  // runs the line, and what follows cannot be known (ctrl+o fetches history)
    Cancel,          // ctrl+c: the line is dropped
    Unfollowed,      // any other key: it may run the line, and what follows cannot be known
};

struct KeyEdit {
    KeyEdit(Edit edit = Edit::Unfollowed, std::string typed = {}) : edit(edit), typed(std::move(typed)) {}

    Edit edit;
    std::string typed;  // Insert: the character
};

// A C0 control, DEL or a C1 control: a character that types no text.
bool is_control(char32_t c) {
    return c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0);
}

// The character a symbol types, for the symbols of characters: Latin-1's and Unicode's.
std::optional<char32_t> character_of(KeySymbol symbol) {
    if ((symbol >= 0x20 && symbol <= 0x7e) || (symbol >= 0xa0 && symbol <= 0xff)) return symbol;
    if (symbol >= 0x01000000 && symbol <= 0x0110ffff) return symbol - 0x01000000;
    return std::nullopt;
}

// What ctrl and a lower-case letter send, as the terminal's control character.
KeyEdit control_edit(char32_t letter) {
    switch (letter) {
        case 'j':
        case 'm': return {Edit::Run};
        case 'o': return {Edit::RunThenUnknown};
        case 'c': return {Edit::Cancel};
        default: return {Edit::Unfollowed};
    }
}

// What pressing the key does to a terminal's line. A control character as a key's text reaches
// the terminal as the character its ctrl+letter sends, and does what that key does.
KeyEdit key_edit(const std::variant<KeyPress, platform::KeyRefused>& reading) {
    const auto* press = std::get_if<KeyPress>(&reading);
    if (!press || !press->key) return {Edit::Unfollowed};  // nothing pressed, or modifiers alone
    const bool ctrl = press->has(ComboModifier::Control);
    const bool shift = press->has(ComboModifier::Shift);
    const bool other = press->has(ComboModifier::Command) || press->has(ComboModifier::Option);
    if (is_return_symbol(*press->key)) return {ctrl || other ? Edit::RunThenUnknown : Edit::Run};
    const std::optional<char32_t> character = character_of(*press->key);
    if (!character || other) return {Edit::Unfollowed};
    const char32_t c = *character;
    if (is_control(c)) {
        if (ctrl || shift || c < 0x01 || c > 0x1a) return {Edit::Unfollowed};
        return control_edit(c - 0x01 + 'a');
    }
    if (!ctrl) {
        std::string typed;
        if (!shift) {
            platform::appendUtf8(typed, c);
        } else if ((c >= 'a' && c <= 'z') || c == ' ') {
            typed.push_back(static_cast<char>(c == ' ' ? c : c - 'a' + 'A'));
        } else if (!(c >= 'A' && c <= 'Z')) {
            return {Edit::Unfollowed};  // the character on the key's Shift level is the layout's
        } else {
            typed.push_back(static_cast<char>(c));
        }
        return {Edit::Insert, std::move(typed)};
    }
    // A terminal sends ctrl+shift+j and ctrl+shift+m as it sends ctrl+j and ctrl+m; an
    // upper-case letter is pressed with Shift.
    const bool upper = c >= 'A' && c <= 'Z';
    const char32_t letter = upper ? c - 'A' + 'a' : c;
    if (letter == 'j' || letter == 'm') return {Edit::Run};
    if (shift || upper || letter < 'a' || letter > 'z') return {Edit::Unfollowed};
    return control_edit(letter);
}

// A key's text as a reason names it: quoted, at most 40 characters of it.
std::string quoted_key(std::string_view key) {
    return "\"" + std::string(platform::codePointPrefix(key, 40)) + "\"";
}

// One window's line as far as every reader of the keys agrees on it.
class LineEditor {
public:
    using Line = PendingLines::Line;

    LineEditor(Line line, std::vector<PendingLines::Run>* runs) : line_(std::move(line)), runs_(runs) {}

    Line take() && { return std::move(line_); }

    void unknown(std::string why) {
        if (line_.unknown.empty()) line_.unknown = std::move(why);
        line_.text.clear();
        line_.cursor = 0;
    }

    void insert(std::string_view typed) {
        if (!line_.unknown.empty() || typed.empty()) return;
        if (typed.size() > PendingLines::kLineLimit - line_.text.size())
            return unknown("it grew past 1,000,000 bytes");
        line_.text.insert(line_.cursor, typed);
        line_.cursor += typed.size();
    }

    void run() {
        if (runs_ && (!line_.text.empty() || !line_.unknown.empty())) runs_->push_back(line_);
        line_ = Line{};
    }

    // A key whose effect is not followed: the line may run, and cannot be known after it.
    void unfollowed(std::string why) {
        run();
        unknown(std::move(why));
    }

    // Applies one key's edit; `key` names it in the reason an unknown line gives.
    void apply(const KeyEdit& edit, std::string_view key) {
        switch (edit.edit) {
            case Edit::Insert:
                return insert(edit.typed);
            case Edit::Run:
                return run();
            case Edit::RunThenUnknown:
                return unfollowed(quoted_key(key) + " may bring back a line from the history");
            case Edit::Cancel:
                line_ = Line{};
                return;
            case Edit::Unfollowed:
                return unfollowed(quoted_key(key) + " may have run or changed it");
        }
    }

    // Typed text: a Return runs the line; a Tab, like the Tab key, is not followed.
    void type(std::string_view typed) {
        while (!typed.empty()) {
            const std::size_t special = typed.find_first_of("\n\t");
            insert(typed.substr(0, special));
            if (special == std::string_view::npos) return;
            if (typed[special] == '\n')
                run();
            else
                unfollowed("a typed Tab completes it");
            typed.remove_prefix(special + 1);
        }
    }

private:
    Line line_;
    std::vector<PendingLines::Run>* runs_;
};

// The evidence for running a line that could not be followed.
std::string unreadable_evidence(const std::string& why) {
    return "a command line that could not be read: " + why;
}

}  // namespace

PendingLines::Line PendingLines::follow(Line line, const Action& action, std::vector<Run>* runs) {
    LineEditor editor(std::move(line), runs);
    if (const auto* type = action.get_if<Action::Type>()) {
        editor.type(platform::typedText(type->text));
    } else if (const auto* key = action.get_if<Action::Key>()) {
        editor.apply(key_edit(platform::readKeyPress(key->text)), key->text);
    } else if (const auto* hold = action.get_if<Action::HoldKey>()) {
        // Only the main key goes down (the first modifier when there is none), for as long as
        // the desktop holds it: a key held past the keyboard's repeat delay types again, as
        // often as the repeat rate makes it.
        auto reading = platform::readKeyPress(hold->text);
        if (auto* press = std::get_if<KeyPress>(&reading)) {
            if (!press->key) press->key = platform::keySymbol(press->modifiers.front());
            press->modifiers.clear();
        }
        const KeyEdit edit = key_edit(reading);
        const bool held = agent_core::types::safe_secs(hold->duration, 5.0).count() > 0;
        if (held && edit.edit != Edit::Run)
            editor.unfollowed(quoted_key(hold->text) + " was held down");
        else
            editor.apply(edit, hold->text);
    } else if (action.is<Action::MiddleClick>()) {
        // A paste, which may hold a line break as well as any text.
        editor.unfollowed("the middle button pasted into it");
    } else if (action.is<Action::LeftClick>() || action.is<Action::RightClick>() ||
               action.is<Action::DoubleClick>() || action.is<Action::TripleClick>() ||
               action.is<Action::LeftClickDrag>()) {
        // A click may choose another pane of a multiplexer, or a program may read it.
        editor.unfollowed("a click in the terminal may have chosen another line or changed it");
    }
    return std::move(editor).take();
}

namespace {

// Whether a stored line is the one of the window `app` names (line_key's identity).
bool stored_for(const StoredLine& stored, const std::optional<AppIdentity>& app) {
    if (!app) return stored.app.empty() && stored.mark.empty() && stored.name.empty();
    if (!app->mark.empty()) return stored.mark == app->mark;
    return stored.mark.empty() && stored.app == app->bundle && stored.name == app->name;
}

// The line of a window with none kept: empty where the desktop tells no windows apart (nothing
// was typed there yet); unknown for a marked window, whose line was forgotten, or begun where it
// could not be kept, since the desktop marked it; unknown for a window that could not be marked.
PendingLines::Line untold_line(const std::optional<AppIdentity>& app) {
    if (!app || (app->mark.empty() && !app->window)) return {};
    if (app->mark.empty()) return {{}, 0, "the window could not be told apart from one that had its id before"};
    return {{}, 0, "nothing is kept of what was typed into this window"};
}

// Whether the action cannot reach any window's line: it only looks, waits or moves the pointer.
// The stored lines are not read for it.
bool leaves_lines(const Action& action) {
    return action.is<Action::Screenshot>() || action.is<Action::Wait>() ||
           action.is<Action::CursorPosition>() || action.is<Action::MouseMove>();
}

PendingLines::Line line_of(const StoredLine& stored) {
    if (!stored.unknown.empty()) return {{}, 0, stored.unknown};
    if (stored.text.size() > PendingLines::kLineLimit)
        return {{}, 0, "it was kept longer than 1,000,000 bytes"};
    return {stored.text, static_cast<std::size_t>(stored.cursor), {}};
}

StoredLine stored_of(const PendingLines::Line& line, const std::optional<AppIdentity>& app) {
    StoredLine stored;
    if (app) {
        stored.app = app->bundle;
        stored.mark = app->mark;
        if (app->mark.empty()) stored.name = app->name;
    }
    stored.text = line.text;
    stored.cursor = line.cursor;
    stored.unknown = line.unknown;
    return stored;
}

}  // namespace

PendingLines::PendingLines(const std::filesystem::path& folder)
    : store_(std::make_unique<FsPolicyStore>(folder)) {}

PendingLines::PendingLines() = default;

PendingLines::~PendingLines() = default;

std::shared_ptr<PendingLines> PendingLines::of_store(const std::filesystem::path& folder) {
    return std::make_shared<PendingLines>(folder);
}

PendingLines::Line PendingLines::current(const std::optional<AppIdentity>& app) const {
    const std::optional<std::string> key = line_key(app);
    if (!key) return untold_line(app);
    {
        std::lock_guard lock(mutex_);
        if (auto pending = lines_.find(*key); pending != lines_.end()) return pending->second;
    }
    if (!store_) return untold_line(app);
    Expected<std::vector<StoredLine>> stored = store_->read_lines();
    if (!stored) return {{}, 0, "the typed lines could not be read (" + stored.error() + ")"};
    for (const StoredLine& line : stored.value())
        if (stored_for(line, app)) return line_of(line);
    return untold_line(app);
}

void PendingLines::new_window(const AppIdentity& app) {
    if (!app.newly_marked || app.mark.empty() || !is_terminal(app)) return;
    std::lock_guard lock(mutex_);
    if (!store_) {
        lines_.try_emplace(*line_key(app));
        return;
    }
    // Kept unless another process has kept a line for the window meanwhile; a window whose empty
    // line could not be kept stays unknown.
    (void)store_->change_lines([&](std::vector<StoredLine>& stored) {
        if (std::none_of(stored.begin(), stored.end(), [&](const StoredLine& s) { return stored_for(s, app); }))
            stored.push_back(stored_of(Line{}, app));
    });
}

std::vector<Finding> PendingLines::completed(const Action& action,
                                             const std::optional<AppIdentity>& app) const {
    if (!reads_commands(app) || leaves_lines(action)) return {};
    Line line = current(app);
    std::vector<Run> runs;
    follow(line, action, &runs);
    // A Return as the policy reads the key (KP_Enter, a held ctrl+j) is judged even where the
    // desktop would not send it.
    if (const std::string* text = action_text(action); runs.empty() && text && sends_return(KeyChord::parse(*text))) {
        if (!line.text.empty() || !line.unknown.empty()) runs.push_back(std::move(line));
    }
    std::vector<Finding> findings;
    std::string lines;
    for (const Run& run : runs) {
        if (!run.unknown.empty()) {
            Finding unreadable = class_finding(ApprovalClass::destructive_command(), unreadable_evidence(run.unknown));
            if (std::find(findings.begin(), findings.end(), unreadable) == findings.end())
                findings.push_back(std::move(unreadable));
            continue;
        }
        if (!lines.empty()) lines += '\n';
        lines += run.text;
    }
    if (!lines.empty()) {
        for (Finding& finding : classify_command(lines)) findings.push_back(std::move(finding));
    }
    return findings;
}

void PendingLines::carried_out(const Action& action, const std::optional<AppIdentity>& app) {
    if (!reads_commands(app) || leaves_lines(action)) return;
    const std::optional<std::string> found_key = line_key(app);
    if (!found_key) return;  // never known
    const std::string& key = *found_key;
    std::lock_guard lock(mutex_);
    auto pending = lines_.find(key);
    if (!store_) {
        lines_[key] = follow(pending == lines_.end() ? untold_line(app) : std::move(pending->second), action);
        return;
    }
    // The window's line is changed where every process finds it; the one changed last goes last.
    const Failure failure = store_->change_lines([&](std::vector<StoredLine>& stored) {
        auto same = std::find_if(stored.begin(), stored.end(),
                                 [&](const StoredLine& s) { return stored_for(s, app); });
        Line line = pending != lines_.end() ? pending->second
                    : same != stored.end()  ? line_of(*same)
                                            : untold_line(app);
        line = follow(std::move(line), action);
        if (same != stored.end()) stored.erase(same);
        // An empty line is kept too: a marked window with none kept is unknown.
        stored.push_back(stored_of(line, app));
    });
    if (!failure) {
        if (pending != lines_.end()) lines_.erase(pending);
        return;
    }
    // What the keys did to the line is lost with the change: it cannot be known until it is run.
    Line lost{{}, 0, "the typed line could not be kept (" + *failure + ")"};
    if (pending != lines_.end())
        pending->second = std::move(lost);
    else
        lines_.emplace(key, std::move(lost));
}

}  // namespace agent_policy::classify
