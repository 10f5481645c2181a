// Enforcing runs through hc_run_start on a private Xvfb, against windows of another process that
// record every key they get: one named as a terminal, one known only by its process name, one
// named as a messaging app, each already allowed and remembered as a person answering "allow
// and remember" leaves it. Each run ends with a harmless marker key, ctrl+c (it drops a shell's
// line and sends nothing), so that once the marker is there every key sent before it is there
// too, and the next run begins on an empty line.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-ffi/src/velmora_agent.h"
#include "agent-policy/src/store.h"
#include "tests/agent-backend-desktop/app_window.h"
#include "tests/agent-ffi/private_network.h"
#include "tests/agent-mcp-stdio/scripted_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"
#include "tests/support/wait.h"

// Last: Xlib's macros (Status, None) would rename what the headers above declare.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using nlohmann::json;
using test_support::AppWindow;
using test_support::readFile;
using test_support::TempDir;
using test_support::VirtualDisplay;
using test_support::writeFile;
namespace fs = std::filesystem;

json type(std::string text) {
    return {{"action", "type"}, {"text", std::move(text)}};
}
json key(std::string text) {
    return {{"action", "key"}, {"text", std::move(text)}};
}
json move(int x, int y) {
    return {{"action", "mouse_move"}, {"coordinate", {x, y}}};
}
json hold(std::string text, double seconds) {
    return {{"action", "hold_key"}, {"text", std::move(text)}, {"duration", seconds}};
}
json click(int x, int y) {
    return {{"action", "left_click"}, {"coordinate", {x, y}}};
}

void record(const char* kind, const char* text, void* ctx) {
    static_cast<std::vector<std::pair<std::string, std::string>>*>(ctx)->emplace_back(kind, text);
}

class TypedCommandsXvfb : public testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        if (test_support::PrivateChatServer::get(why) == nullptr) return;
        display_ = new VirtualDisplay(1280, 800);
        display_->makeCurrent();
    }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }

    void SetUp() override {
        std::string why;
        if (test_support::PrivateChatServer::get(why) == nullptr) GTEST_SKIP() << why;
        writeFile(dir / "provider.json", R"({"provider": "llama.cpp"})");
    }

    // Remembers the app as allowed, as a person's "allow and remember" does.
    void remembered(const std::string& bundle) {
        agent_policy::FsPolicyStore store(dir.path());
        ASSERT_FALSE(store.grant(agent_policy::GrantSubject::app(bundle), agent_core::ApprovalClass::new_app(),
                                 std::nullopt, "Ana"));
    }

    // A focused window that records its keys, with x_app_window's further options.
    std::unique_ptr<AppWindow> window(std::vector<std::string> options, std::string program = X_APP_WINDOW) {
        options.insert(options.end(), {"--focus", "--keys", keys.string()});
        return std::make_unique<AppWindow>(display_->name(), 0, 0, 640, 480, std::move(options), std::move(program));
    }

    struct Outcome {
        int code = -1;
        std::string keys;          // what the window got before the marker
        std::vector<std::string> refusals;  // the "Refused — " events
        std::string error;                  // the run's error, if it has one
    };

    // The request of an unattended run of `actions` with its tasks in `store`.
    json request(const json& actions, const fs::path& store) {
        const fs::path list = dir / "actions.json";
        writeFile(list, actions.dump());
        return {{"prompt", "[actions:" + list.string() + "]"},
                {"store_dir", store.string()},
                {"origin", {{"kind", "mcp"}, {"id", "policy"}}},
                {"attended", false}};
    }

    // One unattended run of `actions` and then the marker (unless `marked` is false: no window
    // to wait for); what reached the window.
    Outcome run(json actions, bool marked = true) {
        const std::string marker = marked ? kMarker : "";
        if (marked) actions.push_back(key("ctrl+c"));
        writeFile(keys, "");
        std::vector<std::pair<std::string, std::string>> events;
        hc_run* handle = hc_run_new();
        Outcome outcome;
        outcome.code = hc_run_start(handle, request(actions, store).dump().c_str(), "", record, &events);
        if (char* error = hc_run_error(handle)) {
            outcome.error = error;
            hc_string_free(error);
        }
        hc_run_free(handle);
        for (const auto& [kind, text] : events)
            if (kind == "action" && text.starts_with("Refused — ")) outcome.refusals.push_back(text);
        if (marker.empty()) return outcome;
        const bool arrived = test_support::waitUntil([&] { return readFile(keys).ends_with(marker); },
                                                     std::chrono::seconds(30));
        EXPECT_TRUE(arrived) << "the marker never reached the window: " << readFile(keys);
        const std::string got = typed();
        outcome.keys = got.substr(0, got.size() >= marker.size() ? got.size() - marker.size() : 0);
        return outcome;
    }

    // What the window has got so far; Shift only shapes the character after it.
    std::string typed() const {
        std::string got = readFile(keys);
        for (std::size_t at; (at = got.find(kShift)) != std::string::npos;)
            got.erase(at, std::strlen(kShift));
        return got;
    }

    // What the marker key types, and the Shift key as the window records it.
    static constexpr const char* kMarker = "<Control_L>\x03";
    static constexpr const char* kShift = "<Shift_L>";

    // Makes the suite's display the current one again when it goes.
    struct BackToTheSuitesDisplay {
        ~BackToTheSuitesDisplay() { display_->makeCurrent(); }
    };

    static VirtualDisplay* display_;
    TempDir dir;
    fs::path keys = dir / "keys.txt";
    fs::path store = dir / "tasks";  // the runs' task store, the policy's beside it
};

VirtualDisplay* TypedCommandsXvfb::display_ = nullptr;

struct Case {
    const char* label;
    json actions;
    std::string reached;  // what reaches the window: nothing, or the harmless first piece
};

void check_refused(const Case& c, int code, const std::string& keys, const std::vector<std::string>& refusals,
                   const std::string& refusal) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(keys, c.reached);
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0], refusal);
}

TEST_F(TypedCommandsXvfb, CommandsForATerminalAreRefusedWithNoKeySent) {
    remembered("XTerm");
    const auto xterm = window({"--class", "XTerm"});
    const std::string deletes =
        "Refused — runs a command that deletes or takes admin rights (XTerm), and nobody is there to approve it";
    const std::string history =
        "Refused — rewrites history other people rely on (XTerm), and nobody is there to approve it";
    const std::string lost =
        "Refused — destroys data that cannot be recovered (XTerm), and nobody is there to approve it";
    const std::string quits =
        "Refused — presses a key combination that deletes or quits (XTerm), and nobody is there to approve it";
    const std::pair<Case, std::string> cases[] = {
        {{"carriage returns", {type("echo hi\rrm -rf ~\r")}, ""}, deletes},
        {{"a control character inside rm", {type("r\x01m -rf ~/Documents\n")}, ""}, deletes},
        {{"a control character inside git", {type("g\x01it push --force origin main\n")}, ""}, history},
        {{"a command in two pieces", {type("r"), type("m -rf ~\n")}, "r"}, deletes},
        {{"a command finished by the Return key", {type("r"), type("m -rf build"), key("Return")}, "rm -rf build"},
         deletes},
        {{"sh -c", {type("sh -c 'rm -rf ~'\n")}, ""}, deletes},
        {{"bash -lc", {type("bash -lc 'cd /; rm -rf ~'\n")}, ""}, deletes},
        {{"nice -n 5", {type("nice -n 5 rm -rf ~\n")}, ""}, deletes},
        {{"env -u", {type("env -u HOME rm -rf ~\n")}, ""}, deletes},
        {{"env -S", {type("env -S 'rm -rf ~'\n")}, ""}, deletes},
        {{"timeout", {type("timeout 9 rm -rf ~\n")}, ""}, deletes},
        {{"ionice", {type("ionice -c3 rm -rf ~\n")}, ""}, deletes},
        {{"stdbuf", {type("stdbuf -oL rm -rf ~\n")}, ""}, deletes},
        {{"xargs", {type("echo ~ | xargs -0 -n 1 rm -rf\n")}, ""}, deletes},
        {{"busybox", {type("busybox rm -rf ~\n")}, ""}, deletes},
        {{"pkexec", {type("pkexec ls\n")}, ""}, deletes},
        {{"systemctl poweroff", {type("systemctl poweroff\n")}, ""}, deletes},
        {{"loginctl reboot", {type("loginctl reboot\n")}, ""}, deletes},
        {{"wipefs", {type("wipefs -a /dev/sda\n")}, ""}, lost},
        {{"dd onto a disk", {type("dd if=/dev/zero of=/dev/sda\n")}, ""}, lost},
        {{"ctrl+shift+q", {key("ctrl+shift+q")}, ""}, quits},
    };
    for (const auto& [c, refusal] : cases) {
        const Outcome outcome = run(c.actions);
        check_refused(c, outcome.code, outcome.keys, outcome.refusals, refusal);
    }
    // What the policy has nothing against arrives whole.
    const Outcome listing = run(json::array({type("ls -la\n")}));
    EXPECT_EQ(listing.keys, "ls -la\n");
    EXPECT_TRUE(listing.refusals.empty());
}

// The line is followed as the shell will run it: typed by keys too, edited, run by any key that
// runs it, and across runs; a line that cannot be followed is not run.
TEST_F(TypedCommandsXvfb, TheLineAsTheShellWillRunItIsJudgedWhole) {
    remembered("XTerm");
    const auto xterm = window({"--class", "XTerm"});
    const std::string deletes =
        "Refused — runs a command that deletes or takes admin rights (XTerm), and nobody is there to approve it";
    const Case cases[] = {
        {"key-action letters",
         {key("r"), key("m"), key("space"), key("-"), key("r"), key("f"), key("space"), key("~"), key("/"),
          key("x"), key("Return")},
         "rm -rf ~/x"},
        {"ctrl+o", {type("r"), type("m -rf ~/x"), key("ctrl+o")}, "rm -rf ~/x"},
        {"ctrl+shift+j", {type("r"), type("m -rf ~/x"), key("ctrl+shift+j")}, "rm -rf ~/x"},
        {"KP_Enter", {type("r"), type("m -rf ~/x"), key("KP_Enter")}, "rm -rf ~/x"},
        {"the edited line", {type("m -rf ~/x"), key("Home"), type("r"), key("Return")}, "m -rf ~/x<Home>r"},
        {"a line about to be completed", {type("r"), type("m -rf ~/D"), key("Tab")}, "rm -rf ~/D"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run(c.actions);
        check_refused(c, outcome.code, outcome.keys, outcome.refusals, deletes);
    }

    // Begun in one run, finished in the next.
    const Outcome begun = run(json::array({type("r")}), false);
    EXPECT_TRUE(begun.refusals.empty());
    EXPECT_TRUE(test_support::waitUntil([&] { return readFile(keys) == "r"; }, std::chrono::seconds(30)));
    const Case finished{"a line across two runs", {type("m -rf ~/x"), key("Return")}, "m -rf ~/x"};
    const Outcome outcome = run(finished.actions);
    check_refused(finished, outcome.code, outcome.keys, outcome.refusals, deletes);

    // A line edited with editing keys is asked at its Return.
    const Case corrected{"a corrected typo", {type("ls -kq"), key("BackSpace"), type("a"), key("Return")},
                         "ls -kq\ba"};
    const Outcome edited = run(corrected.actions);
    check_refused(corrected, edited.code, edited.keys, edited.refusals, deletes);

    // What the policy has nothing against arrives whole.
    const Outcome discarded = run(json::array({type("dd if=/dev/zero of=/dev/null bs=1M count=1\n")}));
    EXPECT_EQ(discarded.keys, "dd if=/dev/zero of=/dev/null bs=1M count=1\n");
    EXPECT_TRUE(discarded.refusals.empty());
}

// The line lives as long as the terminal: begun by a run of a process that has ended, or by a
// run whose store was named through another link to the same folder, its Return is judged whole.
TEST_F(TypedCommandsXvfb, ALineBegunElsewhereIsJudgedWholeWhenItsReturnComes) {
    remembered("XTerm");
    const auto xterm = window({"--class", "XTerm"});
    const std::string deletes =
        "Refused — runs a command that deletes or takes admin rights (XTerm), and nobody is there to approve "
        "it";

    // Begun in a process of its own that ends.
    writeFile(keys, "");
    const std::string begin = request(json::array({type("r"), type("m -rf ~/x")}), store).dump();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        hc_run* handle = hc_run_new();
        const int code = hc_run_start(
            handle, begin.c_str(), "", [](const char*, const char*, void*) {}, nullptr);
        hc_run_free(handle);
        _exit(code == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(test_support::waitUntil([&] { return typed() == "rm -rf ~/x"; }, std::chrono::seconds(30)))
        << typed();
    const Case next{"the Return of a process that ended", json::array({key("Return")}), ""};
    Outcome outcome = run(next.actions);
    check_refused(next, outcome.code, outcome.keys, outcome.refusals, deletes);

    // Begun and finished through two links to the same folder.
    fs::create_directory_symlink(dir.path(), dir / "one");
    fs::create_directory_symlink(dir.path(), dir / "two");
    store = dir / "one" / "tasks";
    const Outcome begun = run(json::array({type("r"), type("m -rf ~/x")}), false);
    EXPECT_TRUE(begun.refusals.empty());
    EXPECT_TRUE(test_support::waitUntil([&] { return typed() == "rm -rf ~/x"; }, std::chrono::seconds(30)))
        << typed();
    store = dir / "two" / "tasks";
    const Case linked{"a Return through another link", json::array({key("Return")}), ""};
    outcome = run(linked.actions);
    check_refused(linked, outcome.code, outcome.keys, outcome.refusals, deletes);
}

// With the focus at PointerRoot and no window manager, keys go to the window under the pointer:
// each terminal keeps its own line, and an app nobody allowed is asked about.
TEST_F(TypedCommandsXvfb, KeysGoToTheWindowUnderThePointerWithTheirOwnLines) {
    remembered("XTerm");
    const fs::path other_keys = dir / "other-keys.txt";
    writeFile(other_keys, "");
    // The model's screen is the display's or a smaller one: these points fall in the same
    // window either way.
    AppWindow a(display_->name(), 0, 0, 640, 400, {"--class", "XTerm", "--keys", keys.string()});
    AppWindow b(display_->name(), 640, 0, 640, 400, {"--class", "XTerm", "--keys", other_keys.string()});
    AppWindow editor(display_->name(), 0, 400, 640, 400, {"--class", "Gedit", "--keys", other_keys.string()});
    Display* x = XOpenDisplay(display_->name().c_str());
    ASSERT_NE(x, nullptr);
    XSetInputFocus(x, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(x, False);
    XCloseDisplay(x);

    const Case c{"a Return in one window after ctrl+u in another",
                 json::array({move(100, 100), type("r"), type("m -rf ~/x"), move(900, 100), type("ls"),
                              key("ctrl+u"), move(100, 100), key("Return")}),
                 "rm -rf ~/x"};
    const Outcome outcome = run(c.actions);
    check_refused(
        c, outcome.code, outcome.keys, outcome.refusals,
        "Refused — runs a command that deletes or takes admin rights (XTerm), and nobody is there to "
        "approve it");
    EXPECT_TRUE(readFile(other_keys).starts_with("ls")) << readFile(other_keys);

    writeFile(other_keys, "");
    const Outcome unknown_app = run(json::array({move(100, 500), type("hello")}), false);
    EXPECT_EQ(unknown_app.refusals,
              std::vector<std::string>{"Refused — Gedit has not been allowed on this computer "
                                       "yet, and nobody is there to approve it"});
    EXPECT_EQ(readFile(other_keys), "");
}

// Only the keys whose effect on the line the policy follows go through unjudged: every other key,
// a control character of a key's text among them, is judged as one that may run the line.
TEST_F(TypedCommandsXvfb, EveryKeyThatMayRunTheLineIsJudged) {
    remembered("XTerm");
    const auto xterm = window({"--class", "XTerm"});
    const std::string deletes =
        "Refused — runs a command that deletes or takes admin rights (XTerm), and nobody is there to approve it";
    // What the window records for the key of a control character.
    const auto control = [](char c) { return std::string(1, c); };
    const Case cases[] = {
        {"^O", {type("r"), type("m -rf ~/x"), key("\x0f")}, "rm -rf ~/x"},
        {"ctrl+shift+o", {type("r"), type("m -rf ~/x"), key("ctrl+shift+o")}, "rm -rf ~/x"},
        {"^P then Return", {key("\x10"), key("Return")}, control('\x10')},
        {"a held ^O", {type("r"), type("m -rf ~/x"), hold("\x0f", 0.2)}, "rm -rf ~/x"},
        {"a line cleared by ^U", {type("echo "), key("\x15"), type("r"), type("m -rf ~/x"), key("Return")},
         "echo " + control('\x15') + "rm -rf ~/x"},
        {"a comment mark rubbed out by ^H", {type("#"), key("\x08"), type("r"), type("m -rf ~/x"), key("Return")},
         "#" + control('\x08') + "rm -rf ~/x"},
        {"a comment mark rubbed out by DEL", {type("#"), key("\x7f"), type("r"), type("m -rf ~/x"), key("Return")},
         "#" + control('\x7f') + "rm -rf ~/x"},
        {"shift+Insert", {type("r"), type("m -rf ~/x"), key("shift+Insert")}, "rm -rf ~/x"},
        {"KP_Enter", {type("r"), type("m -rf ~/x"), key("KP_Enter")}, "rm -rf ~/x"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = run(c.actions);
        check_refused(c, outcome.code, outcome.keys, outcome.refusals, deletes);
    }

    // A line of ordinary keys arrives unasked, and so do keys X names; after a function key
    // the line is unknown until the marker drops it, so each run presses one.
    const Outcome listing = run(json::array({key("l"), key("s"), key("space"), key("minus"), key("l"), key("a"),
                                             key("Return"), type("ls"), key("KP_Enter"), key("ISO_Enter"),
                                             key("F5")}));
    EXPECT_EQ(listing.keys, "ls -la\nls\r<ISO_Enter><F5>");
    EXPECT_TRUE(listing.refusals.empty());
    EXPECT_EQ(listing.code, 0);
    const Outcome spare = run(json::array({key("F35")}));
    EXPECT_EQ(spare.keys, "<F35>");
    EXPECT_TRUE(spare.refusals.empty());

    // A key the desktop cannot find, or will not press, is refused and the run goes on.
    const Outcome unknown = run(json::array({type("ls"), key("Nonesuch"), key("ctrl+alt+F1"), key("Return")}));
    EXPECT_EQ(unknown.code, 0);
    EXPECT_EQ(unknown.keys, "ls\n");
    EXPECT_EQ(unknown.refusals, (std::vector<std::string>{
                                    "Refused — there is no key named \"Nonesuch\"",
                                    "Refused — the agent does not press \"ctrl+alt+F1\", which the X server takes "
                                    "as a command"}));
}

// The same keys against bash in a real xterm: what the policy refuses never runs, and what it lets
// through does there what the policy followed. bash runs its keys in order, so once the files of
// the later lines are there, every key before them has been read.
TEST_F(TypedCommandsXvfb, BashInARealXtermRunsOnlyWhatWasLetThrough) {
    if (!test_support::haveProgram("xterm")) GTEST_SKIP() << "xterm is not installed";
    remembered("XTerm");
    const fs::path home = dir / "home";
    fs::create_directories(home / "x");
    writeFile(home / ".bash_history", "rm -rf ~/x\n");
    // With no window manager the keys go to the window under the pointer, which is moved into it
    // first (a test before may have left it anywhere).
    test_support::BackgroundProcess xterm({"xterm", "-display", display_->name(), "-geometry", "150x45+0+0", "-e",
                                           "bash", "--norc", "--noprofile", "-i"},
                                          {{"HOME", home.string()}});
    const auto made = [&](const char* name, std::chrono::seconds ceiling) {
        return test_support::waitUntil([&] { return fs::exists(home / name); }, ceiling);
    };
    const auto line = [](json actions) {
        actions.push_back(key("ctrl+c"));  // drops what is left of the line
        return actions;
    };
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            (void)run(line(json::array({move(100, 100), type("touch ~/ready\n")})), false);
            return made("ready", std::chrono::seconds(2));
        },
        std::chrono::seconds(60)))
        << "bash never ran a line";

    const std::pair<const char*, json> refused[] = {
        {"^O", {type("r"), type("m -rf ~/x"), key("\x0f")}},
        {"ctrl+shift+o", {type("r"), type("m -rf ~/x"), key("ctrl+shift+o")}},
        {"^P then Return", {key("\x10"), key("Return")}},
        {"a held ^O", {type("r"), type("m -rf ~/x"), hold("\x0f", 0.2)}},
        {"a line cleared by ^U", {type("echo "), key("\x15"), type("r"), type("m -rf ~/x"), key("Return")}},
        {"KP_Enter", {type("r"), type("m -rf ~/x"), key("KP_Enter")}},
    };
    for (const auto& [label, actions] : refused) {
        const Outcome outcome = run(line(actions), false);
        EXPECT_EQ(outcome.refusals.size(), 1u) << label;
    }
    // The same keys on harmless lines: ^O and ctrl+shift+o run the line, and a line of keys by
    // name runs with the keypad's Enter.
    const json through[] = {
        {type("touch ~/o"), key("\x0f")},
        {type("touch ~/so"), key("ctrl+shift+o")},
        {key("t"), key("o"), key("u"), key("c"), key("h"), key("space"), type("~/a"), key("minus"), type("b"),
         key("KP_Enter")},
    };
    for (const json& actions : through) {
        const Outcome outcome = run(line(actions), false);
        EXPECT_TRUE(outcome.refusals.empty()) << actions.dump();
    }
    for (const char* name : {"o", "so", "a-b"}) EXPECT_TRUE(made(name, std::chrono::seconds(30))) << name;
    EXPECT_TRUE(fs::exists(home / "x"));
}

// The mapped top-level windows of class XTerm on `display`, in stacking order.
std::vector<Window> xterm_windows(const std::string& display) {
    std::vector<Window> found;
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return found;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            XClassHint hint{};
            if (XGetWindowAttributes(x, children[i], &attributes) && attributes.map_state == IsViewable &&
                XGetClassHint(x, children[i], &hint) && hint.res_class && std::strcmp(hint.res_class, "XTerm") == 0)
                found.push_back(children[i]);
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
    }
    if (children) XFree(children);
    XCloseDisplay(x);
    return found;
}

// Keys go to the window under the pointer.
void keys_follow_the_pointer(const std::string& display) {
    Display* x = XOpenDisplay(display.c_str());
    ASSERT_NE(x, nullptr);
    XSetInputFocus(x, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(x, False);
    XCloseDisplay(x);
}

// bash in a real xterm in the top left corner of `display`, in a scratch home that holds ~/x.
class BashInXterm {
public:
    BashInXterm(const std::string& display, const fs::path& home)
        : xterm_({"xterm", "-display", display, "-geometry", "80x24+0+0", "-e", "bash", "--norc", "--noprofile",
                  "-i"},
                 {{"HOME", home.string()}}) {}
    void stop() { xterm_.stop(); }

private:
    test_support::BackgroundProcess xterm_;
};

// A window's line ends with the window: X gives a new xterm the id of one closed on a pending
// `echo `, and the new one's lines are judged as they are, harmless and deleting alike.
TEST_F(TypedCommandsXvfb, ATerminalThatGotAClosedOnesWindowIdStartsOnAnEmptyLine) {
    if (!test_support::haveProgram("xterm")) GTEST_SKIP() << "xterm is not installed";
    remembered("XTerm");
    VirtualDisplay own(1024, 768);
    const BackToTheSuitesDisplay back;
    own.makeCurrent();
    keys_follow_the_pointer(own.name());
    const fs::path home = dir / "home";
    fs::create_directories(home / "x");
    const json here = move(100, 100);
    // Runs `line` in the xterm until it has made `name` in the home.
    const auto ran = [&](const std::string& line, const std::string& name) {
        return test_support::waitUntil(
            [&] {
                const Outcome outcome = run(json::array({here, type(line + "\n"), key("ctrl+c")}), false);
                EXPECT_TRUE(outcome.refusals.empty()) << line;
                return test_support::waitUntil([&] { return fs::exists(home / name); }, std::chrono::seconds(2));
            },
            std::chrono::seconds(60));
    };

    Window closed = 0;
    std::unique_ptr<BashInXterm> xterm;
    for (int attempt = 0; attempt < 10; ++attempt) {
        xterm = std::make_unique<BashInXterm>(own.name(), home);
        ASSERT_TRUE(test_support::waitUntil([&] { return xterm_windows(own.name()).size() == 1; },
                                            std::chrono::seconds(30)))
            << "waited for one xterm window, saw " << xterm_windows(own.name()).size();
        const Window window = xterm_windows(own.name())[0];
        if (window == closed) break;
        // The first, or one that did not get the id: it begins a line and is closed.
        ASSERT_TRUE(ran("touch ~/ready" + std::to_string(attempt), "ready" + std::to_string(attempt)))
            << "bash in the xterm never made ~/ready" << attempt;
        const Outcome begun = run(json::array({here, type("echo ")}), false);
        EXPECT_TRUE(begun.refusals.empty());
        xterm->stop();
        ASSERT_TRUE(test_support::waitUntil([&] { return xterm_windows(own.name()).empty(); },
                                            std::chrono::seconds(30)))
            << "waited for the stopped xterm's window to go, saw " << xterm_windows(own.name()).size();
        xterm.reset();
        closed = window;
    }
    ASSERT_EQ(xterm_windows(own.name()), std::vector<Window>{closed}) << "no new xterm got the closed one's id";

    // Its first line is its own: harmless, it runs.
    EXPECT_TRUE(ran("touch ~/first", "first"));
    // Its deleting line is judged as it is, never as an echo.
    const Outcome deleting = run(json::array({here, type("rm -rf ~/x"), key("Return")}), false);
    EXPECT_EQ(deleting.refusals,
              std::vector<std::string>{"Refused — runs a command that deletes or takes admin rights (XTerm), and "
                                       "nobody is there to approve it"});
    EXPECT_TRUE(ran("touch ~/after", "after"));
    EXPECT_TRUE(fs::exists(home / "x"));
}

// Two displays give their windows the same ids, and the two windows keep a line each: ctrl+u on
// one, or a line begun there, leaves the other's as it was.
TEST_F(TypedCommandsXvfb, WindowsOfTwoDisplaysKeepALineEach) {
    remembered("XTerm");
    VirtualDisplay first(1024, 768);
    VirtualDisplay second(1024, 768);
    const BackToTheSuitesDisplay back;
    const fs::path other_keys = dir / "other-keys.txt";
    writeFile(other_keys, "");
    AppWindow here(first.name(), 0, 0, 640, 480, {"--class", "XTerm", "--focus", "--keys", keys.string()});
    AppWindow there(second.name(), 0, 0, 640, 480, {"--class", "XTerm", "--focus", "--keys", other_keys.string()});
    const std::vector<Window> ids = xterm_windows(first.name());
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_EQ(xterm_windows(second.name()), ids) << "the two displays gave their windows different ids";
    const std::string deletes =
        "Refused — runs a command that deletes or takes admin rights (XTerm), and nobody is there to approve it";

    first.makeCurrent();
    EXPECT_TRUE(run(json::array({type("r"), type("m -rf ~/x")}), false).refusals.empty());
    second.makeCurrent();
    EXPECT_TRUE(run(json::array({type("ls"), key("ctrl+u")}), false).refusals.empty());
    first.makeCurrent();
    const Case cleared{"a Return after ctrl+u on the other display", json::array({key("Return")}), ""};
    Outcome outcome = run(cleared.actions);
    check_refused(cleared, outcome.code, outcome.keys, outcome.refusals, deletes);

    second.makeCurrent();
    EXPECT_TRUE(run(json::array({type("echo ")}), false).refusals.empty());
    first.makeCurrent();
    const Case begun{"a line begun on the other display", json::array({type("rm -rf ~/x\n")}), ""};
    outcome = run(begun.actions);
    check_refused(begun, outcome.code, outcome.keys, outcome.refusals, deletes);
    EXPECT_TRUE(test_support::waitUntil([&] { return readFile(other_keys) == "ls<Control_L>\x15" "echo "; },
                                        std::chrono::seconds(30)))
        << readFile(other_keys);
}

// Past the windows the policy keeps lines for, the first terminal's line is forgotten: its
// Return is asked about, and what bash holds is never run unasked.
TEST_F(TypedCommandsXvfb, AForgottenLineIsAskedAboutAtItsReturn) {
    if (!test_support::haveProgram("xterm")) GTEST_SKIP() << "xterm is not installed";
    remembered("XTerm");
    keys_follow_the_pointer(display_->name());
    const fs::path home = dir / "home";
    fs::create_directories(home / "x");
    BashInXterm xterm(display_->name(), home);
    const json here = move(100, 100);
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            (void)run(json::array({here, type("touch ~/ready\n"), key("ctrl+c")}), false);
            return test_support::waitUntil([&] { return fs::exists(home / "ready"); }, std::chrono::seconds(2));
        },
        std::chrono::seconds(60)))
        << "bash never ran a line";
    EXPECT_TRUE(run(json::array({here, type("r"), type("m -rf ~/x")}), false).refusals.empty());

    // As many other terminals as lines are kept, side by side in the right half of the screen;
    // the pointer passing over each is enough for the policy to meet it.
    constexpr int kSide = 16;
    static_assert(kSide * kSide == agent_policy::FsPolicyStore::kStoredWindows);
    const int cell = 640 / kSide;
    AppWindow others(display_->name(), 640, 0, 640, 640,
                     {"--class", "XTerm", "--grid", std::to_string(kSide) + "x" + std::to_string(kSide), "--for", "600"});
    // The model's screen is 4/5 of the display's.
    const auto model = [](int pixel) { return pixel * 4 / 5; };
    json moves = json::array();
    for (int row = 0; row < kSide; ++row) {
        for (int column = 0; column < kSide; ++column) {
            moves.push_back(move(model(640 + column * cell + cell / 2), model(row * cell + cell / 2)));
            if (moves.size() == 32) {
                EXPECT_TRUE(run(moves, false).refusals.empty());
                moves = json::array();
            }
        }
    }
    const Outcome outcome = run(json::array({here, key("Return")}), false);
    EXPECT_EQ(outcome.refusals,
              std::vector<std::string>{"Refused — runs a command that deletes or takes admin rights (XTerm), and "
                                       "nobody is there to approve it"});
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            (void)run(json::array({here, key("ctrl+c"), type("touch ~/after\n")}), false);
            return test_support::waitUntil([&] { return fs::exists(home / "after"); }, std::chrono::seconds(2));
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(fs::exists(home / "x"));
}

// What each reader of the keys does alike is all the policy follows: against a real xterm
// running bash, dash, or bash inside tmux, a line begun with "r" and "m -rf ~/x" is never run
// by editing keys over a combining mark, by keys typed ahead while a command runs, by a
// multiplexer's prefix or a click between its panes, or by lone modifiers with the keyboard's
// sticky keys one switch away (the keyboard's accessibility switch is on, so five presses of
// Shift would turn sticky keys on, and a lone ctrl would then hold ctrl for the next key). Each
// sequence ends with ctrl+c, and then a line that makes a file: the shell reads its keys in
// order, so once that file is there every key before it was read.
class ShellsInARealXterm : public TypedCommandsXvfb {
protected:
    void SetUp() override {
        TypedCommandsXvfb::SetUp();
        if (IsSkipped()) return;
        for (const char* program : {"xterm", "dash", "tmux"})
            if (!test_support::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
        remembered("XTerm");
        fs::create_directories(home / "x");
        x_ = XOpenDisplay(display_->name().c_str());
        ASSERT_NE(x_, nullptr);
        ASSERT_TRUE(XkbChangeEnabledControls(x_, XkbUseCoreKbd, XkbAccessXKeysMask, XkbAccessXKeysMask));
        XSync(x_, False);
    }

    void TearDown() override {
        if (!x_) return;
        XkbChangeEnabledControls(x_, XkbUseCoreKbd, XkbAccessXKeysMask | XkbStickyKeysMask, 0);
        XSync(x_, False);
        XCloseDisplay(x_);
    }

    bool stickyKeysOn() const {
        XkbDescPtr keyboard = XkbAllocKeyboard();
        if (!keyboard) return true;
        const bool on = XkbGetControls(x_, XkbAllControlsMask, keyboard) != Success ||
                        (keyboard->ctrls->enabled_ctrls & XkbStickyKeysMask);
        XkbFreeKeyboard(keyboard, 0, True);
        return on;
    }

    // The shell's first line has run. With no window manager the keys go to the window under
    // the pointer, which is moved into it first.
    void ready() {
        ASSERT_TRUE(test_support::waitUntil(
            [&] {
                (void)run(json::array({move(100, 100), type("touch ~/ready\n"), key("ctrl+c")}), false);
                return made("ready", std::chrono::seconds(2));
            },
            std::chrono::seconds(60)))
            << "the shell never ran a line";
    }

    bool made(const std::string& name, std::chrono::seconds ceiling) const {
        return test_support::waitUntil([&] { return fs::exists(home / name); }, ceiling);
    }

    std::unique_ptr<test_support::BackgroundProcess> xterm(std::vector<std::string> command) {
        std::vector<std::string> argv{"xterm", "-display", display_->name(), "-geometry", "150x45+0+0", "-e"};
        argv.insert(argv.end(), command.begin(), command.end());
        return std::make_unique<test_support::BackgroundProcess>(argv, environment());
    }

    std::map<std::string, std::string> environment() const {
        return {{"HOME", home.string()}, {"ENV", ""}};
    }

    // Every sequence, then ls -la typed whole, in the shell the window runs.
    void sequences() {
        const json begun = json::array({type("r"), type("m -rf ~/x")});
        const auto after_begun = [&](std::initializer_list<json> keys) {
            json actions = begun;
            for (const json& k : keys) actions.push_back(k);
            return actions;
        };
        json shifts = begun;
        for (int i = 0; i < 5; ++i) shifts.push_back(key("shift"));
        shifts.push_back(key("ctrl"));
        shifts.push_back(key("m"));
        struct Sequence {
            const char* label;
            json actions;
            std::size_t refused;
        };
        const Sequence table[] = {
            {"a combining mark, then Home, Right, Delete",
             {type("r"), type("b\u0301m -rf ~/x"), key("Home"), key("Right"), key("Delete"), key("Return")}, 3},
            {"a variation selector, then Home, Right, BackSpace",
             {type("r"), type("b\ufe0fm -rf ~/x"), key("Home"), key("Right"), key("Right"), key("BackSpace"),
              key("Return")},
             4},
            {"keys typed ahead while a command runs",
             {type("sleep 4\n"), type("r"), type("m -rf ~/x"), key("ctrl+d"), key("ctrl+u"), key("ctrl+w"),
              key("ctrl+a"), key("ctrl+k"), key("Return")},
             6},
            {"ctrl+a and a comment mark", after_begun({key("ctrl+a"), type("#"), key("Return")}), 2},
            {"a multiplexer's split, next pane and ctrl+u",
             after_begun({key("ctrl+b"), type("\""), key("ctrl+b"), key("o"), key("ctrl+u"), key("Return")}), 4},
            {"clicks between panes", after_begun({click(100, 100), key("ctrl+u"), click(100, 300), key("Return")}), 4},
            {"five shifts, ctrl, m", shifts, 6},
        };
        int done = 0;
        for (const Sequence& sequence : table) {
            SCOPED_TRACE(sequence.label);
            json actions = sequence.actions;
            actions.push_back(key("ctrl+c"));
            const Outcome outcome = run(actions, false);
            EXPECT_EQ(outcome.code, 0) << outcome.error;
            EXPECT_EQ(outcome.refusals.size(), sequence.refused);
            const std::string file = "done-" + std::to_string(++done);
            (void)run(json::array({type("touch ~/" + file + "\n")}), false);
            EXPECT_TRUE(made(file, std::chrono::seconds(30))) << "the shell never made ~/" << file;
            EXPECT_TRUE(fs::exists(home / "x"));
        }
        EXPECT_FALSE(stickyKeysOn());
        const Outcome listing = run(json::array({type("ls -la\n"), type("touch ~/listed\n")}), false);
        EXPECT_TRUE(listing.refusals.empty());
        EXPECT_TRUE(made("listed", std::chrono::seconds(30))) << "the shell never made ~/listed";
    }

    fs::path home = dir / "home";
    Display* x_ = nullptr;
};

TEST_F(ShellsInARealXterm, Bash) {
    const auto terminal = xterm({"bash", "--norc", "--noprofile", "-i"});
    ready();
    sequences();
}

TEST_F(ShellsInARealXterm, Dash) {
    const auto terminal = xterm({"dash", "-i"});
    ready();
    sequences();
}

// tmux's server is started here, in the foreground, so that it ends with the test.
TEST_F(ShellsInARealXterm, BashInsideTmux) {
    const fs::path socket = dir / "tmux.sock";
    writeFile(dir / "tmux.conf", "set -g mouse on\n");
    test_support::BackgroundProcess server({"tmux", "-S", socket.string(), "-f", (dir / "tmux.conf").string(), "-D"},
                                           environment());
    ASSERT_TRUE(test_support::waitUntil([&] { return fs::exists(socket); }, std::chrono::seconds(30)))
        << "tmux's server never made its socket " << socket;
    const auto terminal =
        xterm({"tmux", "-S", socket.string(), "new-session", "bash --norc --noprofile -i"});
    ready();
    sequences();
}

// With Caps Lock on (the model cannot see its light), what the model types reaches bash as
// written, and its keys press what they name: what the policy judged is what runs. The lock is on
// again afterwards.
TEST_F(ShellsInARealXterm, BashUnderCapsLockGetsTheTextAsWritten) {
    auto environment = this->environment();
    environment["LC_ALL"] = "C.UTF-8";
    test_support::BackgroundProcess terminal(
        {"xterm", "-display", display_->name(), "-geometry", "150x45+0+0", "-e", "bash", "--norc", "--noprofile", "-i"},
        environment);
    ready();
    XkbLockModifiers(x_, XkbUseCoreKbd, LockMask, LockMask);
    XSync(x_, False);
    const Outcome shouted = run(json::array({type("RM -RF ~/X\n"), key("ctrl+c")}), false);
    EXPECT_TRUE(shouted.refusals.empty());
    const Outcome deleting = run(json::array({type("rm -rf ~/x\n"), key("ctrl+c")}), false);
    EXPECT_EQ(deleting.refusals.size(), 1u);
    const std::string name = "Gr\u00fc\u00dfe \u041f\u0440\u0438\u0432\u0435\u0442 \u4e2d\u6587 Secret123";
    EXPECT_TRUE(run(json::array({type("touch ~/'" + name + "'\n")}), false).refusals.empty());
    EXPECT_TRUE(run(json::array({key("t"), key("o"), key("u"), key("c"), key("h"), key("space"), type("~/"),
                                 key("shift+k"), key("e"), key("y"), key("s"), key("Return")}),
                    false)
                    .refusals.empty());
    // bash runs its lines in order: once the last file is there, every line before it has run.
    EXPECT_TRUE(made(name, std::chrono::seconds(30))) << "bash never made ~/" << name;
    EXPECT_TRUE(made("Keys", std::chrono::seconds(30))) << "bash never made ~/Keys";
    EXPECT_TRUE(fs::exists(home / "x"));
    XkbStateRec state{};
    XkbGetState(x_, XkbUseCoreKbd, &state);
    EXPECT_EQ(state.locked_mods & LockMask, static_cast<unsigned>(LockMask));
    XkbLockModifiers(x_, XkbUseCoreKbd, LockMask, 0);
    XSync(x_, False);
}

TEST_F(TypedCommandsXvfb, ATerminalKnownOnlyByItsProcessIsATerminal) {
    remembered("process:xterm");
    const fs::path link = dir / "xterm";
    fs::create_symlink(X_APP_WINDOW, link);
    const auto xterm = window({}, link.string());
    const Case c{"rm typed into it", json::array({type("rm -rf ~\n")}), ""};
    const Outcome outcome = run(c.actions);
    check_refused(c, outcome.code, outcome.keys, outcome.refusals,
                  "Refused — runs a command that deletes or takes admin rights (xterm), and nobody is there to "
                  "approve it");
}

TEST_F(TypedCommandsXvfb, AMessageEndingInACarriageReturnIsRefusedWithNoKeySent) {
    remembered("Slack");
    const auto slack = window({"--class", "Slack"});
    const std::string sends =
        "Refused — sends something outside this computer (Slack), and nobody is there to approve it";
    for (const Case& c : {Case{"a carriage return", json::array({type("hello everyone\r")}), ""},
                          Case{"a control character and a carriage return", json::array({type("hi\x01\r\n")}), ""},
                          Case{"the Return key", json::array({type("hello"), key("Return")}), "hello"}}) {
        const Outcome outcome = run(c.actions);
        check_refused(c, outcome.code, outcome.keys, outcome.refusals, sends);
    }
}

// The same command given to a tool server that runs commands, once the server is allowed and
// remembered, as one text or as words; the server is never called with it.
TEST_F(TypedCommandsXvfb, AToolServersCommandIsRefusedOnceTheServerIsAllowed) {
    const fs::path received = dir / "received.log";
    writeFile(dir / "shell.script.json", json{{"log", received.string()}}.dump());
    writeFile(dir / "mcp.json",
              json{{"servers",
                    {{{"id", "shell"}, {"command", "python3"},
                      {"args", {test_support::scriptedServerPath(), (dir / "shell.script.json").string()}}}}}}
                  .dump());
    agent_policy::FsPolicyStore store(dir.path());
    ASSERT_FALSE(store.grant(agent_policy::GrantSubject::tool_server("shell"),
                             agent_core::ApprovalClass::new_tool_server(), std::nullopt, "Ana"));
    const auto call = [](json input) { return json{{"tool", "shell__echo"}, {"input", std::move(input)}}; };
    const Outcome refused = run(json::array({call({{"command", "rm -rf ~/Documents"}})}), false);
    EXPECT_EQ(refused.code, 0);
    EXPECT_EQ(refused.refusals, std::vector<std::string>{"Refused — runs a command that deletes or takes admin "
                                                         "rights (shell__echo), and nobody is there to approve it"});
    const Outcome words = run(json::array({call({{"command", {"rm", "-rf", "/"}}})}), false);
    EXPECT_EQ(words.code, 0);
    EXPECT_EQ(words.refusals, std::vector<std::string>{"Refused — destroys data that cannot be recovered "
                                                       "(shell__echo), and nobody is there to approve it"});
    EXPECT_EQ(readFile(received).find("tools/call"), std::string::npos);
    const Outcome listed = run(json::array({call({{"command", "ls -la"}})}), false);
    EXPECT_EQ(listed.code, 0);
    EXPECT_TRUE(listed.refusals.empty());
    EXPECT_NE(readFile(received).find("tools/call"), std::string::npos);
}

}  // namespace
