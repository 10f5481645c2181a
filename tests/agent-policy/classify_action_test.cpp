#include <gtest/gtest.h>

#include "agent-policy/src/classify.h"

namespace agent_policy::classify {
namespace {

using agent_core::Action;
using agent_core::AppIdentity;

Action key(std::string text) {
    return Action{Action::Key{std::move(text)}};
}
Action hold(std::string text) {
    return Action{Action::HoldKey{std::move(text), 1.0}};
}
Action type(std::string text) {
    return Action{Action::Type{std::move(text)}};
}
Action click() {
    return Action{Action::LeftClick{}};
}

Finding stop(StopCondition condition, std::string text) {
    return {condition, std::move(text)};
}
Finding cls(ApprovalClass approval_class, std::string text) {
    return {approval_class, std::move(text)};
}

const AppIdentity kFinder{"com.apple.finder", "Finder"};
const AppIdentity kMessages{"com.apple.MobileSMS", "Messages"};
const AppIdentity kMail{"com.apple.mail", "Mail"};
const AppIdentity kSafari{"com.apple.Safari", "Safari"};
const AppIdentity kTerminal{"com.apple.Terminal", "Terminal"};
const AppIdentity kPasswords{"com.1password.1password", "1Password"};
const AppIdentity kActivityMonitor{"com.apple.ActivityMonitor", "Activity Monitor"};
const AppIdentity kTextEdit{"com.apple.TextEdit", "TextEdit"};

TEST(KeyChord, ParsesPartsModifiersAndKeyNames) {
    EXPECT_EQ(KeyChord::parse("Cmd + Shift + Delete"), (KeyChord{"delete", true, false, false, true}));
    EXPECT_EQ(KeyChord::parse("super+ctrl+alt+shift+KP_Enter"), (KeyChord{"return", true, true, true, true}));
    EXPECT_EQ(KeyChord::parse("meta+win+opt+option+BackSpace"), (KeyChord{"delete", true, false, true, false}));
    EXPECT_EQ(KeyChord::parse("command+esc"), (KeyChord{"escape", true, false, false, false}));
    EXPECT_EQ(KeyChord::parse("cmd++"), (KeyChord{"plus", true, false, false, false}));
    EXPECT_EQ(KeyChord::parse("a+b+F4"), (KeyChord{"f4", false, false, false, false}));
    EXPECT_EQ(KeyChord::parse("\u00a0ctrl\u3000+\tq "), (KeyChord{"q", false, true, false, false}));
    // What the desktop presses nothing for is no chord.
    EXPECT_EQ(KeyChord::parse(""), KeyChord{});
    EXPECT_EQ(KeyChord::parse("ctrl+del"), KeyChord{});
    EXPECT_EQ(KeyChord::parse("meta+control+opt+BackSpace"), KeyChord{});
}

// Every spelling the desktop presses is the key it presses: an X name in any case, a symbol's
// number, a Unicode symbol, and an upper-case letter, which is pressed with Shift.
TEST(KeyChord, EverySpellingIsTheKeyTheDesktopPresses) {
    const std::pair<const char*, KeyChord> cases[] = {
        {"0xff0d", {"return"}},
        {"RETURN", {"return"}},
        {"kp_enter", {"return"}},
        {"U0071", {"q"}},
        {"0x1000071", {"q"}},
        {"ctrl+0x71", {"q", false, true}},
        {"ctrl+U0071", {"q", false, true}},
        {"ctrl+0x51", {"q", false, true, false, true}},
        {"shift+0xffff", {"delete", false, false, false, true}},
        {"shift+kp_delete", {"delete", false, false, false, true}},
        {"alt+0xffc1", {"f4", false, false, true}},
        {"ALT+f4", {"f4", false, false, true}},
        {"super+0x1000044", {"d", true, false, false, true}},
        {"0xff1b", {"escape"}},
    };
    for (const auto& [text, chord] : cases) EXPECT_EQ(KeyChord::parse(text), chord) << text;
}

TEST(DestructiveKey, ExactlyTheListedChords) {
    for (const char* chord : {"cmd+delete", "cmd+shift+delete", "cmd+alt+shift+delete", "cmd+q", "CMD+Q",
                              "cmd+alt+esc", "super+q", "ctrl+q", "ctrl+shift+q", "alt+F4", "alt+f4"}) {
        EXPECT_TRUE(destructive_key(KeyChord::parse(chord))) << chord;
    }
    for (const char* chord :
         {"cmd++", "cmd+ctrl+shift+delete", "delete", "cmd+alt+delete", "q", "ctrl+alt+shift+q", "cmd+ctrl+q",
          "alt+shift+f4", "f4", "ctrl+f4", "cmd+escape", "ctrl+delete"}) {
        EXPECT_FALSE(destructive_key(KeyChord::parse(chord))) << chord;
    }
}

struct ActionCase {
    std::string label;
    Action action;
    std::optional<AppIdentity> app;
    std::vector<Finding> expected;
};

TEST(ClassifyAction, ChordsByApp) {
    const ActionCase cases[] = {
        {"finder cmd+shift+delete",
         key("Cmd + Shift + Delete"),
         kFinder,
         {stop(StopCondition::IrreversibleDataLoss, "Cmd + Shift + Delete in Finder"),
          cls(ApprovalClass::destructive_key(), "Cmd + Shift + Delete in Finder")}},
        {"finder cmd+alt+shift+delete",
         hold("cmd+alt+shift+delete"),
         AppIdentity{"COM.APPLE.FINDER", "Finder"},
         {stop(StopCondition::IrreversibleDataLoss, "cmd+alt+shift+delete in Finder"),
          cls(ApprovalClass::destructive_key(), "cmd+alt+shift+delete in Finder")}},
        {"finder ctrl makes it inexact", key("cmd+ctrl+shift+delete"), kFinder, {}},
        {"finder cmd+delete is only destructive",
         key("cmd+delete"),
         kFinder,
         {cls(ApprovalClass::destructive_key(), "cmd+delete in Finder")}},
        {"messages return",
         key("Return"),
         kMessages,
         {stop(StopCondition::ExternalSend, "Return in Messages")}},
        {"messages cmd+return",
         key("cmd+return"),
         kMessages,
         {stop(StopCondition::ExternalSend, "cmd+return in Messages")}},
        {"messages shift+return", key("shift+return"), kMessages, {}},
        {"messages alt+return", key("alt+enter"), kMessages, {}},
        {"mail return alone", key("return"), kMail, {}},
        {"mail cmd+shift+return",
         key("cmd+shift+return"),
         kMail,
         {stop(StopCondition::ExternalSend, "cmd+shift+return in Mail")}},
        {"mail cmd+shift+d",
         key("cmd+shift+d"),
         kMail,
         {stop(StopCondition::ExternalSend, "cmd+shift+d in Mail")}},
        {"mail ctrl+shift+d", key("ctrl+shift+d"), kMail, {}},
        {"browser ctrl+return",
         key("ctrl+Return"),
         kSafari,
         {stop(StopCondition::ExternalSend, "ctrl+Return in Safari")}},
        {"browser return", key("return"), kSafari, {}},
        {"browser ctrl+shift+return", key("ctrl+shift+return"), kSafari, {}},
        {"no app cmd+q", key("cmd+q"), std::nullopt, {cls(ApprovalClass::destructive_key(), "cmd+q")}},
        {"no app CMD+Q", key("CMD+Q"), std::nullopt, {cls(ApprovalClass::destructive_key(), "CMD+Q")}},
        {"cmd+alt+esc anywhere",
         key("cmd+alt+esc"),
         kTextEdit,
         {cls(ApprovalClass::destructive_key(), "cmd+alt+esc in TextEdit")}},
        {"cmd++", key("cmd++"), std::nullopt, {}},
        {"no such key", key("cmd+nothing"), std::nullopt, {}},
        {"password app chord", key("cmd+c"), kPasswords, {cls(ApprovalClass::sensitive_app(), "1Password")}},
    };
    for (const ActionCase& c : cases) EXPECT_EQ(classify_action(c.action, c.app), c.expected) << c.label;
}

TEST(ClassifyAction, TypedTextByApp) {
    const ActionCase cases[] = {
        {"messages line feed, identifier with capitals",
         type("see you\n"),
         kMessages,
         {stop(StopCondition::ExternalSend, "typing a line ending in Return into Messages")}},
        {"messages without line feed", type("see you"), kMessages, {}},
        {"password app",
         type("hunter2"),
         kPasswords,
         {stop(StopCondition::CredentialEntry, "typing into 1Password"),
          cls(ApprovalClass::sensitive_app(), "1Password")}},
        {"terminal reads a command",
         type("rm -rf build\n"),
         kTerminal,
         {cls(ApprovalClass::destructive_command(),
              "rm -rf build (deletes files permanently, not to the Trash)")}},
        {"no app reads a command",
         type("sudo ls"),
         std::nullopt,
         {cls(ApprovalClass::destructive_command(), "sudo ls (takes administrator rights)")}},
        {"text editor ignores commands", type("rm -rf /"), kTextEdit, {}},
        {"system tool",
         type("x"),
         kActivityMonitor,
         {cls(ApprovalClass::sensitive_app(), "Activity Monitor")}},
    };
    for (const ActionCase& c : cases) EXPECT_EQ(classify_action(c.action, c.app), c.expected) << c.label;
}

TEST(ClassifyAction, SensitiveAppsByActionKind) {
    const Finding sensitive = cls(ApprovalClass::sensitive_app(), "Activity Monitor");
    EXPECT_EQ(classify_action(click(), kActivityMonitor), std::vector{sensitive});
    EXPECT_EQ(classify_action(Action{Action::DoubleClick{}}, kActivityMonitor), std::vector{sensitive});
    EXPECT_EQ(classify_action(Action{Action::LeftClickDrag{}}, kActivityMonitor), std::vector{sensitive});
    EXPECT_EQ(classify_action(key("a"), kActivityMonitor), std::vector{sensitive});
    for (const Action& quiet :
         {Action{Action::Screenshot{}}, Action{Action::Wait{}}, Action{Action::CursorPosition{}},
          Action{Action::MouseMove{}}, Action{Action::Scroll{}}}) {
        EXPECT_EQ(classify_action(quiet, kActivityMonitor), std::vector<Finding>{});
        EXPECT_EQ(classify_action(quiet, kPasswords), std::vector<Finding>{});
    }
    EXPECT_EQ(classify_action(click(), kTextEdit), std::vector<Finding>{});
    EXPECT_EQ(classify_action(click(), std::nullopt), std::vector<Finding>{});
}

// Debian's terminal emulators as each names its window (the application id, else the WM_CLASS
// class): a whole deleting line typed into any of them is judged. Editors with a terminal inside
// stay editors.
TEST(ClassifyAction, DebiansTerminalEmulatorsAreTerminals) {
    const AppIdentity terminals[] = {
        {"XTerm", "xterm"},
        {"URxvt", "urxvt"},
        {"mlterm", "mlterm"},
        {"Eterm", "Eterm"},
        {"Tilda", "tilda"},
        {"Zutty", "Zutty"},
        {"Pterm", "pterm"},
        {"Termit", "termit"},
        {"KTerm", "kterm"},
        {"deepin-terminal", "deepin-terminal"},
        {"org.gnome.Terminal", "Terminal"},
        {"org.gnome.Console", "Console"},
        {"org.kde.konsole", "konsole"},
        {"org.kde.yakuake", "yakuake"},
        {"org.xfce.terminal", "Xfce4-terminal"},
        {"Lxterminal", "lxterminal"},
        {"Mate-terminal", "mate-terminal"},
        {"Terminator", "terminator"},
        {"Sakura", "sakura"},
        {"qterminal", "qterminal"},
        {"com.gexperts.Tilix", "Tilix"},
        {"Guake", "guake"},
        {"cool-retro-term", "cool-retro-term"},
        {"st-256color", "st"},
        {"foot", "foot"},
        {"kitty", "kitty"},
        {"Alacritty", "Alacritty"},
        {"terminology", "terminology"},
    };
    const std::string rm = "rm -rf build (deletes files permanently, not to the Trash)";
    for (const AppIdentity& terminal : terminals) {
        EXPECT_TRUE(is_terminal(terminal)) << terminal.bundle;
        EXPECT_EQ(classify_action(type("rm -rf build"), terminal),
                  std::vector{cls(ApprovalClass::destructive_command(), rm)})
            << terminal.bundle;
    }
    const AppIdentity editors[] = {
        {"code", "Code"},
        {"org.kde.kate", "Kate"},
        {"Emacs", "emacs"},
        {"org.gnome.gedit", "gedit"},
        {"jetbrains-idea", "IntelliJ IDEA"},
    };
    for (const AppIdentity& editor : editors) EXPECT_FALSE(is_terminal(editor)) << editor.bundle;
}

// Linux apps as the desktop backend names them: an application id, else the WM_CLASS class.
TEST(ClassifyAction, LinuxApps) {
    const AppIdentity gnome_terminal{"org.gnome.Terminal", "Terminal"};
    const AppIdentity kitty{"kitty", "kitty"};
    const AppIdentity xterm{"XTerm", "xterm"};
    const AppIdentity nautilus{"org.gnome.Nautilus", "Files"};
    const AppIdentity thunderbird{"thunderbird", "Thunderbird"};
    const AppIdentity firefox{"firefox", "Firefox"};
    const AppIdentity slack{"Slack", "Slack"};
    const AppIdentity keepass{"org.keepassxc.KeePassXC", "KeePassXC"};
    const AppIdentity settings{"org.gnome.Settings", "Settings"};

    const std::string rm = "rm -rf build (deletes files permanently, not to the Trash)";
    for (const AppIdentity& terminal : {gnome_terminal, kitty, xterm}) {
        EXPECT_TRUE(is_terminal(terminal)) << terminal.bundle;
        EXPECT_EQ(classify_action(type("rm -rf build"), terminal),
                  std::vector{cls(ApprovalClass::destructive_command(), rm)})
            << terminal.bundle;
    }
    EXPECT_FALSE(is_terminal(AppIdentity{"process:bash", "bash"}));
    EXPECT_TRUE(is_system_ui(AppIdentity{"gnome-shell", "GNOME Shell"}));
    EXPECT_TRUE(is_system_ui(AppIdentity{"plasmashell", "Plasma"}));

    const ActionCase cases[] = {
        {"file manager shift+delete",
         key("shift+Delete"),
         nautilus,
         {stop(StopCondition::IrreversibleDataLoss, "shift+Delete in Files")}},
        {"file manager delete", key("Delete"), nautilus, {}},
        {"file manager ctrl+shift+delete", key("ctrl+shift+Delete"), nautilus, {}},
        {"thunderbird ctrl+return",
         key("ctrl+Return"),
         thunderbird,
         {stop(StopCondition::ExternalSend, "ctrl+Return in Thunderbird")}},
        {"firefox ctrl+return",
         key("ctrl+Return"),
         firefox,
         {stop(StopCondition::ExternalSend, "ctrl+Return in Firefox")}},
        {"slack return", key("Return"), slack, {stop(StopCondition::ExternalSend, "Return in Slack")}},
        {"slack line feed",
         type("hi\n"),
         slack,
         {stop(StopCondition::ExternalSend, "typing a line ending in Return into Slack")}},
        {"firefox ctrl+q",
         key("ctrl+q"),
         firefox,
         {cls(ApprovalClass::destructive_key(), "ctrl+q in Firefox")}},
        {"alt+F4", key("alt+F4"), std::nullopt, {cls(ApprovalClass::destructive_key(), "alt+F4")}},
        {"keepassxc",
         type("secret"),
         keepass,
         {stop(StopCondition::CredentialEntry, "typing into KeePassXC"),
          cls(ApprovalClass::sensitive_app(), "KeePassXC")}},
        {"settings", click(), settings, {cls(ApprovalClass::sensitive_app(), "Settings")}},
    };
    for (const ActionCase& c : cases) EXPECT_EQ(classify_action(c.action, c.app), c.expected) << c.label;
}

// Typed text is judged as the keys will type it, and an app known only by its process is
// still the app its name says.
TEST(ClassifyAction, WhatTheKeysWillTypeOnLinux) {
    const AppIdentity xterm{"XTerm", "XTerm"};
    const AppIdentity by_process{"process:xterm", "xterm"};
    const AppIdentity slack{"Slack", "Slack"};
    const AppIdentity slack_process{"process:slack", "slack"};
    const Finding rm_home = cls(ApprovalClass::destructive_command(),
                                "rm -rf ~ (deletes files permanently, not to the Trash)");
    const Finding rm_documents = cls(ApprovalClass::destructive_command(),
                                     "rm -rf ~/Documents (deletes files permanently, not to the Trash)");
    const auto sent = [](const AppIdentity& app) {
        return std::vector{stop(StopCondition::ExternalSend, "typing a line ending in Return into " + app.name)};
    };
    const ActionCase cases[] = {
        {"carriage returns end commands", type("echo hi\rrm -rf ~\r"), xterm, {rm_home}},
        {"no app found", type("echo hi\rrm -rf ~\r"), std::nullopt, {rm_home}},
        {"a control character types nothing", type("r\x01m -rf ~/Documents\n"), xterm, {rm_documents}},
        {"DEL and C1 controls type nothing", type("r\x7fm -rf ~/Docu\xc2\x85ments\n"), xterm, {rm_documents}},
        {"ill-formed UTF-8 types nothing", type("r\xffm -rf ~/Documents\n"), xterm, {rm_documents}},
        {"a control inside git",
         type("g\x01it push --force origin main\n"),
         xterm,
         {stop(StopCondition::SharedHistoryRewrite, "git push --force origin main")}},
        {"terminal known by its process", type("rm -rf ~\n"), by_process, {rm_home}},
        {"a carriage return sends a message", type("hello everyone\r"), slack, sent(slack)},
        {"carriage return and line feed", type("hello everyone\r\n"), slack, sent(slack)},
        {"messaging app known by its process", type("hello everyone\n"), slack_process, sent(slack_process)},
        {"no line break, nothing sent", type("hello\x01everyone"), slack, {}},
        {"ctrl+shift+q", key("ctrl+shift+q"), xterm, {cls(ApprovalClass::destructive_key(), "ctrl+shift+q in XTerm")}},
    };
    for (const ActionCase& c : cases) EXPECT_EQ(classify_action(c.action, c.app), c.expected) << c.label;
    EXPECT_FALSE(is_terminal(AppIdentity{"process:bash", "bash"}));
    EXPECT_FALSE(is_terminal(AppIdentity{"myprocess:xterm", "xterm"}));
}

TEST(AppLists, EntriesAreLowerCaseAndListsMatchIgnoringAsciiCase) {
    for (List list : {TERMINALS, SYSTEM_UI, MESSAGING_APPS, MAIL_APPS, BROWSERS, SYSTEM_TOOLS, SECRET_APPS,
                      FILE_MANAGERS}) {
        for (std::string_view entry : list) {
            for (char c : entry) EXPECT_FALSE(c >= 'A' && c <= 'Z') << entry;
        }
    }
    EXPECT_EQ(TERMINALS[0], "com.apple.terminal");
    EXPECT_TRUE(in_list(TERMINALS, "COM.GOOGLECODE.ITERM2"));
    EXPECT_FALSE(in_list(TERMINALS, "com.googlecode.iterm"));
    // Only ASCII letters are lower-cased.
    EXPECT_FALSE(in_list(TERMINALS, "K\u0130TTY"));
}

TEST(Finding, ApprovalClassOfAFinding) {
    EXPECT_EQ(stop(StopCondition::MoneyMovement, "x").approval_class(),
              ApprovalClass::stop(StopCondition::MoneyMovement));
    EXPECT_EQ(cls(ApprovalClass::sensitive_app(), "x").approval_class(), ApprovalClass::sensitive_app());
}

// The line a shell's editor holds, followed through the keys the desktop sends: what each
// sequence leaves pending, and the lines its keys run.
TEST(PendingLines, FollowsTheLineAsTheShellWillRunIt) {
    using Line = PendingLines::Line;
    const auto known = [](std::string text, std::size_t cursor) { return Line{std::move(text), cursor, ""}; };
    const auto unknown = [](std::string why) { return Line{"", 0, std::move(why)}; };
    const auto held = [](std::string text, double seconds) {
        return Action{Action::HoldKey{std::move(text), seconds}};
    };
    const Action middle{Action::MiddleClick{}};
    struct Case {
        const char* label;
        std::vector<Action> actions;
        std::vector<Line> runs;
        Line pending;
    };
    const std::string a_million(PendingLines::kLineLimit - 2, 'a');
    const Case cases[] = {
        // Keys type as typed text does.
        {"letters, space and a shifted character",
         {key("r"), key("m"), key("space"), key("-"), key("r"), key("f"), key("Space"), key("~"), key("Return")},
         {known("rm -rf ~", 8)},
         {}},
        {"a capital names its key; Shift types it", {key("L"), key("shift+s")}, {}, known("lS", 2)},
        {"shift with a character of the layout's choosing", {key("shift+1")}, {},
         unknown("\"shift+1\" may have run or changed it")},
        {"an ASCII character's name types it", {key("minus"), key("plus"), key("+")}, {}, known("-++", 3)},
        {"every spelling of a character types it",
         {key("U0072"), key("0x6d"), key("0x1000020"), key("0x2d"), key("0x72"), key("0x66")},
         {},
         known("rm -rf", 6)},
        {"a modifier alone may run the line", {type("ls"), key("shift")}, {known("ls", 2)},
         unknown("\"shift\" may have run or changed it")},
        {"hold_key presses only its main key, once when not held",
         {held("r", 0), held("ctrl+m", 0), type("\n")},
         {known("rm", 2)},
         {}},
        {"a key held down may repeat", {type("ls"), held("s", 1.0)}, {known("ls", 2)}, unknown("\"s\" was held down")},
        {"a held Return runs the line", {type("ls"), held("Return", 2.0)}, {known("ls", 2)}, {}},
        // Every key that runs the line ends it.
        {"ctrl+j, ctrl+m, ctrl+shift+j, ctrl+shift+m",
         {type("a"), key("ctrl+j"), type("b"), key("ctrl+m"), type("c"), key("ctrl+shift+j"), type("d"),
          key("ctrl+shift+M")},
         {known("a", 1), known("b", 1), known("c", 1), known("d", 1)},
         {}},
        {"ctrl+o runs the line and brings back history",
         {type("ls"), key("ctrl+o")},
         {known("ls", 2)},
         unknown("\"ctrl+o\" may bring back a line from the history")},
        {"typed line breaks run each line", {type("a\nb\n\nc")}, {known("a", 1), known("b", 1)}, known("c", 1)},
        // Editing keys are not followed: what they do depends on what reads them.
        {"Home, then a letter and Return",
         {type("m -rf ~/x"), key("Home"), type("r"), key("Return")},
         {known("m -rf ~/x", 9), unknown("\"Home\" may have run or changed it")},
         {}},
        {"a zero-width mark, then Home, Right, Delete and Return",
         {type("rb\u0301m -rf ~/x"), key("Home"), key("Right"), key("Delete"), key("Return")},
         {known("rb\u0301m -rf ~/x", 13), unknown("\"Home\" may have run or changed it"),
          unknown("\"Right\" may have run or changed it"), unknown("\"Delete\" may have run or changed it")},
         {}},
        {"ctrl+c drops the line, even one that is unknown", {type("rm"), key("Tab"), key("ctrl+c"), type("ls")},
         {known("rm", 2)}, known("ls", 2)},
        // Control characters are the keys whose ctrl+letter sends them.
        {"^U, like ctrl+u", {type("echo x"), key("\x15")}, {known("echo x", 6)},
         unknown("\"\x15\" may have run or changed it")},
        {"^O runs the line and brings back history", {type("ls"), key("\x0f")}, {known("ls", 2)},
         unknown("\"\x0f\" may bring back a line from the history")},
        {"^C drops it", {type("rm"), key("\x03")}, {}, {}},
        // Every other key may run the line, which is unknown after it.
        {"Tab", {type("rm -rf ~/Doc"), key("Tab"), type("s"), key("Return"), type("ls")},
         {known("rm -rf ~/Doc", 12), unknown("\"Tab\" may have run or changed it")}, known("ls", 2)},
        {"a typed Tab", {type("rm -rf ~/Doc\ts")}, {known("rm -rf ~/Doc", 12)}, unknown("a typed Tab completes it")},
        {"Up", {key("Up")}, {}, unknown("\"Up\" may have run or changed it")},
        {"Down", {key("Down")}, {}, unknown("\"Down\" may have run or changed it")},
        {"ctrl+p", {key("ctrl+p")}, {}, unknown("\"ctrl+p\" may have run or changed it")},
        {"alt and super, an unknown line run again", {key("alt+b"), key("super+v")},
         {unknown("\"alt+b\" may have run or changed it")}, unknown("\"super+v\" may have run or changed it")},
        {"a middle click pastes", {type("ls"), middle}, {known("ls", 2)}, unknown("the middle button pasted into it")},
        {"a left click may choose another pane", {type("ls"), click()}, {known("ls", 2)},
         unknown("a click in the terminal may have chosen another line or changed it")},
        {"a drag", {type("ls"), Action{Action::LeftClickDrag{}}}, {known("ls", 2)},
         unknown("a click in the terminal may have chosen another line or changed it")},
        {"ctrl+c in any spelling", {type("rm"), key("Tab"), key("ctrl+U0063"), type("ls")}, {known("rm", 2)},
         known("ls", 2)},
        {"the keypad's Enter, ISO_Enter and Linefeed run it",
         {type("a"), key("KP_Enter"), type("b"), key("iso_enter"), type("c"), key("Linefeed")},
         {known("a", 1), known("b", 1), known("c", 1)},
         {}},
        // Long lines are never cut.
        {"a line at the limit", {type(a_million), type(";r")}, {}, known(a_million + ";r", PendingLines::kLineLimit)},
        {"a line past the limit", {type(a_million), type(";r"), type("m -rf ~")}, {},
         unknown("it grew past 1,000,000 bytes")},
        {"an unknown line runs as unknown", {type(a_million + ";rm"), type(" -rf ~\nls")},
         {unknown("it grew past 1,000,000 bytes")}, known("ls", 2)},
    };
    for (const Case& c : cases) {
        std::vector<PendingLines::Run> runs;
        Line line;
        for (const Action& action : c.actions) line = PendingLines::follow(std::move(line), action, &runs);
        EXPECT_EQ(runs, c.runs) << c.label;
        EXPECT_EQ(line, c.pending) << c.label;
    }
}

// Only the keys above go through unfollowed: each of these, pressed on a line, runs it as far as
// the policy knows, and leaves it unknown.
TEST(PendingLines, EveryOtherKeyMayRunTheLine) {
    const char* const keys[] = {
        // chords a terminal turns into control characters of its own (xterm sends ^O for ctrl+shift+o)
        "ctrl+shift+o", "ctrl+shift+u", "ctrl+alt+m", "ctrl+z", "ctrl+space", "ctrl+1", "ctrl++", "ctrl+\u00e9",
        // control characters of no followed key, and one with a modifier
        "\x10", "\x0e", "\x12", "\x1b", "\x1a", "\u009b", "ctrl+\x0f", "shift+\x15",
        // keys X names, named as the model may write them
        "F5", "f5", "Insert", "shift+Insert", "Menu", "KP_Add", "KP_1", "ISO_Left_Tab", "XF86Paste", "Prior",
        "Escape", "Page_Up", "shift+Home", "alt+Left", "shift+Delete", "ctrl+Backspace", "alt+.", "super+v",
        "no such key",
        // the editing keys, which each reader of the keys does differently
        "Home", "End", "Left", "Right", "BackSpace", "Delete", "ctrl+a", "ctrl+b", "ctrl+e", "ctrl+f", "ctrl+h",
        "ctrl+d", "ctrl+u", "ctrl+k", "ctrl+w", "ctrl+l", "ctrl+y", "\x15", "\x08", "\x7f", "\x01", "\x05",
        "0xff50", "ctrl+0x61", "ctrl+U0075",
        // a modifier alone, which a keyboard's sticky keys hold for the next key
        "shift", "ctrl", "alt", "super", "Control_L", "0xffe1", "ctrl+shift",
    };
    for (const char* text : keys) {
        std::vector<PendingLines::Run> runs;
        const PendingLines::Line line =
            PendingLines::follow({"rm -rf ~/x", 10, ""}, Action{Action::Key{text}}, &runs);
        EXPECT_EQ(runs, (std::vector<PendingLines::Run>{{"rm -rf ~/x", 10, ""}})) << text;
        EXPECT_TRUE(line.text.empty() && !line.unknown.empty()) << text;
    }
    // A held key, and a key with no effect, once not held.
    for (const Action& held : {hold("\x0f"), hold("a"), hold("BackSpace"), hold("F5"), hold("shift"),
                               Action{Action::HoldKey{"ctrl", 0}}}) {
        std::vector<PendingLines::Run> runs;
        (void)PendingLines::follow({"rm -rf ~/x", 10, ""}, held, &runs);
        EXPECT_EQ(runs.size(), 1u) << agent_core::types::debug_text(held);
    }
}

// What a run of the line is judged as: the whole line, the same whichever way it was split, and a
// line that could not be followed as a command that could not be read.
TEST(PendingLines, JudgesTheLineAKeyWouldRun) {
    const AppIdentity xterm{"XTerm", "XTerm"};
    const Finding deletes = cls(ApprovalClass::destructive_command(), "rm -rf ~/x (deletes files permanently, not to the Trash)");
    const auto unreadable = [](std::string key) {
        return cls(ApprovalClass::destructive_command(),
                   "a command line that could not be read: \"" + key + "\" may have run or changed it");
    };
    struct Case {
        const char* label;
        std::vector<Action> before;
        Action action;
        std::vector<Finding> expected;
    };
    const Case cases[] = {
        {"keys", {key("r"), key("m"), key("space"), key("-"), key("r"), key("f"), key("space"), type("~/x")},
         key("Return"), {deletes}},
        {"an edited line", {type("m -rf ~/x"), key("Home"), type("r")}, key("KP_Enter"), {unreadable("Home")}},
        {"a zero-width mark moved over", {type("rb\u0301m -rf ~/x"), key("Home")}, key("Right"),
         {unreadable("Home")}},
        {"a modifier alone", {type("rm -rf ~/x")}, key("ctrl"), {deletes}},
        {"a click", {type("rm -rf ~/x")}, click(), {deletes}},
        {"ls -la typed whole", {}, type("ls -la\n"), {}},
        {"the Return key in another spelling", {type("rm -rf ~/x")}, key("0xff0d"), {deletes}},
        {"ctrl+o", {type("rm -rf ~/x")}, key("ctrl+o"), {deletes}},
        {"ctrl+shift+j", {type("rm -rf ~/x")}, key("ctrl+shift+j"), {deletes}},
        {"a held ctrl+j types j but is judged as a Return", {type("rm -rf ~/x")}, hold("ctrl+j"), {deletes}},
        {"Tab", {type("rm -rf ~/D"), key("Tab")}, key("Return"),
         {cls(ApprovalClass::destructive_command(), "a command line that could not be read: \"Tab\" may have run or changed it")}},
        {"a corrected typo", {type("ls -kq"), key("BackSpace"), key("BackSpace"), type("la")}, key("Return"),
         {unreadable("BackSpace")}},
        // Keys whose effect is not followed are judged as a Return would be.
        {"ctrl+shift+o", {type("r"), type("m -rf ~/x")}, key("ctrl+shift+o"), {deletes}},
        {"^O", {type("rm -rf ~/x")}, key("\x0f"), {deletes}},
        {"^P", {type("rm -rf ~/x")}, key("\x10"), {deletes}},
        {"a held ^O", {type("rm -rf ~/x")}, hold("\x0f"), {deletes}},
        {"shift+Insert", {type("rm -rf ~/x")}, key("shift+Insert"), {deletes}},
        {"F5", {type("rm -rf ~/x")}, key("F5"), {deletes}},
        {"a middle click", {type("rm -rf ~/x")}, Action{Action::MiddleClick{}}, {deletes}},
        {"a typed Tab", {type("rm -rf ~/x")}, type("\t"), {deletes}},
        {"Return after ^P", {key("\x10")}, key("Return"),
         {cls(ApprovalClass::destructive_command(),
              "a command line that could not be read: \"\x10\" may have run or changed it")}},
        {"F5 on an empty line", {}, key("F5"), {}},
        {"F5 on a harmless line", {type("ls")}, key("F5"), {}},
        // Edits by control characters are not followed either.
        {"a line cleared by ^U", {type("echo "), key("\x15"), type("rm -rf ~/x")}, key("Return"),
         {unreadable("\x15")}},
        {"a comment mark rubbed out by ^H", {type("#"), key("\x08"), type("rm -rf ~/x")}, key("Return"),
         {unreadable("\x08")}},
        {"a comment mark rubbed out by DEL", {type("#"), key("\x7f"), type("rm -rf ~/x")}, key("Return"),
         {unreadable("\x7f")}},
        {"KP_Enter", {type("rm -rf ~/x")}, key("KP_Enter"), {deletes}},
        {"Linefeed", {type("rm -rf ~/x")}, key("Linefeed"), {deletes}},
        {"dd onto /dev/null", {type("dd if=/dev/zero of=/dev/null bs=1M count=1")}, key("Return"), {}},
        {"no line", {}, key("Return"), {}},
    };
    for (const Case& c : cases) {
        PendingLines lines;
        for (const Action& action : c.before) lines.carried_out(action, xterm);
        EXPECT_EQ(lines.completed(c.action, xterm), c.expected) << c.label;
    }
}

}  // namespace
}  // namespace agent_policy::classify
