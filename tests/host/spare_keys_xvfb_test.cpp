// Characters the keyboard layout lacks, typed on a real X display (Xvfb) with spare keys: every
// kind of window gets the right characters, the window manager keeps up, a new layout is
// followed, the keyboard map is given back as it was, and an idle connection holds nothing.

#include <gtest/gtest.h>

#include "platform/cancellation.h"
#include "platform/fake/fake_log_sink.h"
#include "platform/linux/x11_input_injector.h"
#include "platform/unicode.h"

#include "tests/host/text_difference.h"
#include "tests/host/two_typists.h"
#include "tests/host/x_test_window.h"
#include "tests/host/x_window_manager.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"
#include "tests/support/wait.h"

#include <X11/Xatom.h>
#include <X11/keysym.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::XTestWindow;
using Behaviour = XTestWindow::Behaviour;
using Pings = Behaviour::Pings;

constexpr int kWidth = 800, kHeight = 600;

// `count` distinct characters that no key of the default map types, from `first` on.
std::string distinctCjk(int count, char32_t first = 0x4E00) {
    std::string text;
    for (int i = 0; i < count; ++i) platform::appendUtf8(text, first + static_cast<char32_t>(i));
    return text;
}

using test_support::codePoints;
using test_support::firstDifference;
using test_support::wrongOrLost;

// Types `text` on another thread while `window` reads along; true when all of it came.
bool typeInto(platform::X11InputInjector& injector, XTestWindow& window, const std::string& text,
              std::chrono::milliseconds ceiling = 180s) {
    window.clear();
    std::thread typist([&] { EXPECT_TRUE(injector.typeText(text, platform::Cancellation::none())); });
    const bool whole = window.waitFor(
        [&](const std::vector<XTestWindow::Seen>&) { return window.typed().size() >= text.size(); }, ceiling);
    typist.join();
    // Whatever came late (too many characters) is read too.
    XSync(window.connection(), False);
    window.read();
    return whole;
}

// The server's keyboard map as xkbcomp writes it.
std::string keymapDump(const std::string& display) {
    const auto result = test_support::runProcess({"xkbcomp", "-xkb", display, "-"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
}

std::set<std::string> linesOf(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
}

// The names of the keys that have symbols ("<AE01>" of "key <AE01> { ... };"; keycodes without
// a name are all "<>").
std::set<std::string> keysWithSymbols(const std::string& dump) {
    static const std::regex key(R"(^\s*key\s+(<[^>]*>)\s*\{)");
    std::set<std::string> names;
    std::smatch found;
    for (const std::string& line : linesOf(dump))
        if (std::regex_search(line, found, key)) names.insert(found[1]);
    return names;
}

// The lines one dump has and the other has not ("-" before, "+" after): empty when equal.
std::string keymapDifference(const std::string& before, const std::string& after) {
    const auto a = linesOf(before), b = linesOf(after);
    std::string difference;
    for (const std::string& line : a)
        if (!b.contains(line)) difference += "-" + line + "\n";
    for (const std::string& line : b)
        if (!a.contains(line)) difference += "+" + line + "\n";
    return difference;
}

// Resident memory of a process, in kB.
long residentKb(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

class SpareKeysTest : public ::testing::Test {
protected:
    test_support::VirtualDisplay display{kWidth, kHeight};
};

// Each row's window reads along as an application's would; the characters rows without useful
// pings get are fewer, as those are typed slowly on purpose (each spare key rests between uses).
struct WindowCase {
    const char* name;
    std::optional<Behaviour> before;  // a window that had the focus first, typed into a little
    Behaviour window;
    int characters;
};

void PrintTo(const WindowCase& row, std::ostream* out) {
    *out << row.name;
}

class SpareKeysIntoEveryWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(SpareKeysIntoEveryWindow, GetsEveryCharacterRightAndInOrder) {
    const WindowCase& row = GetParam();
    test_support::VirtualDisplay display(kWidth, kHeight);
    platform::X11InputInjector injector(display.name());
    if (row.before) {
        XTestWindow first(display.name(), 0, 0, kWidth, kHeight, *row.before);
        const std::string text = distinctCjk(200, 0x5E00);
        ASSERT_TRUE(typeInto(injector, first, text));
        EXPECT_EQ(wrongOrLost(text, first.typed()), 0u) << firstDifference(text, first.typed());
    }
    XTestWindow window(display.name(), 0, 0, kWidth, kHeight, row.window);
    const std::string text = distinctCjk(row.characters);
    const auto started = Clock::now();
    ASSERT_TRUE(typeInto(injector, window, text)) << codePoints(window.typed()).size() << " characters came";
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    EXPECT_EQ(wrongOrLost(text, window.typed()), 0u) << firstDifference(text, window.typed());
    RecordProperty("characters_per_second", std::to_string(static_cast<int>(row.characters / seconds)));
}

INSTANTIATE_TEST_SUITE_P(
    Windows, SpareKeysIntoEveryWindow,
    ::testing::Values(WindowCase{"Pinging", std::nullopt, {}, 4000},
                      WindowCase{"PingingAndStalling", std::nullopt, {Pings::answered, 300, 150ms}, 4000},
                      WindowCase{"NoPingsAndStalling", std::nullopt, {Pings::notTaken, 300, 150ms}, 2000},
                      WindowCase{"NeverAnswering", std::nullopt, {Pings::neverAnswered}, 1000},
                      WindowCase{
                          "PingingAfterANeverAnsweringOne", Behaviour{Pings::neverAnswered}, {}, 4000}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

// A Tk window takes no pings: it gets each character right, typed more slowly.
TEST_F(SpareKeysTest, ATkWindowGetsEveryCharacterRight) {
    if (!test_support::haveProgram("wish")) GTEST_SKIP() << "wish (Tk) is not installed";
    test_support::TempDir folder;
    const auto script = folder.path() / "keys.tcl", ready = folder.path() / "ready",
               typed = folder.path() / "typed";
    // The window writes what its key presses typed once "!" comes.
    std::ofstream(script) << "wm geometry . 600x400+0+0\n"
                             "text .t\npack .t\nset typed {}\n"
                             "bind .t <KeyPress> {\n"
                             "  if {\"%A\" eq \"!\"} {\n"
                             "    set f [open {"
                          << typed.string()
                          << "} w]\n"
                             "    fconfigure $f -encoding utf-8\n"
                             "    puts -nonewline $f $typed\n"
                             "    close $f\n"
                             "    exit\n"
                             "  }\n"
                             "  append typed %A\n"
                             "  break\n"
                             "}\n"
                             "update\nfocus -force .t\nupdate\n"
                             "close [open {"
                          << ready.string() << "} w]\n";
    test_support::ProcessResult tk;
    std::thread wish([&] {
        tk = test_support::runProcess({"wish", script.string()},
                                      {{"DISPLAY", display.name()}, {"LC_ALL", "C.UTF-8"}},
                                      std::chrono::seconds(240));
    });
    const bool started = test_support::waitUntil([&] { return std::filesystem::exists(ready); }, 30s);
    platform::X11InputInjector injector(display.name());
    const std::string text = distinctCjk(1000) + " ü ñ ok";
    if (started) {
        EXPECT_TRUE(injector.typeText(text + "!", platform::Cancellation::none()));
    }
    wish.join();
    ASSERT_TRUE(started) << "waited 30 s for the Tk window to say it is ready; wish said:\n" << tk.output;
    std::ifstream in(typed);
    const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(wrongOrLost(text, got), 0u) << firstDifference(text, got) << tk.output;
}

TEST_F(SpareKeysTest, ANewLayoutBetweenTwoTextsLosesNothing) {
    platform::X11InputInjector injector(display.name());
    XTestWindow window(display.name(), 0, 0, kWidth, kHeight);
    const std::string first = distinctCjk(30) + " ü ñ";
    ASSERT_TRUE(typeInto(injector, window, first));
    EXPECT_EQ(window.typed(), first);
    for (const char* layout : {"us", "de"}) {
        // The layout changes behind the injector's back: the spare keys lose their symbols.
        const auto result = test_support::runProcess({"setxkbmap", "-display", display.name(), layout});
        ASSERT_EQ(result.exitCode, 0) << result.output;
        // The same characters again, and new ones.
        const std::string again = first + distinctCjk(30, 0x6000) + " @";
        ASSERT_TRUE(typeInto(injector, window, again)) << layout << ": " << window.typed();
        EXPECT_EQ(window.typed(), again) << layout;
    }
}

TEST_F(SpareKeysTest, OneTextChangesTheKeyboardMapOnlyAtTheSpareKeysAndGivesItBackAsItWas) {
    const std::string before = keymapDump(display.name());
    platform::X11InputInjector injector(display.name());
    XTestWindow window(display.name(), 0, 0, kWidth, kHeight);
    const std::string text = distinctCjk(100);
    ASSERT_TRUE(typeInto(injector, window, text));
    EXPECT_EQ(window.typed(), text);

    // While the keys are bound, only keys that had no symbols have some now, and nothing else
    // differs: the keys between them were written back exactly as they were.
    const std::string bound = keymapDump(display.name());
    const auto hadSymbols = keysWithSymbols(before);
    const auto beforeLines = linesOf(before), boundLines = linesOf(bound);
    std::size_t spareLines = 0;
    for (const std::string& line : boundLines) {
        if (beforeLines.contains(line)) continue;
        const auto names = keysWithSymbols(line);
        ASSERT_EQ(names.size(), 1u) << "changed: " << line;
        EXPECT_FALSE(hadSymbols.contains(*names.begin())) << "a real key changed: " << line;
        ++spareLines;
    }
    EXPECT_GT(spareLines, 0u);
    for (const std::string& line : beforeLines) EXPECT_TRUE(boundLines.contains(line)) << "lost: " << line;

    injector.giveBackSpareKeys();
    EXPECT_EQ(keymapDifference(before, keymapDump(display.name())), "");
    // The keys are bound again as needed.
    ASSERT_TRUE(typeInto(injector, window, text));
    EXPECT_EQ(window.typed(), text);
}

TEST_F(SpareKeysTest, AKeyHeldDownKeepsItsMeaningUntilReleased) {
    const std::string before = keymapDump(display.name());
    platform::X11InputInjector injector(display.name());
    XTestWindow window(display.name(), 0, 0, kWidth, kHeight);
    constexpr platform::KeySymbol kCjk = 0x01004E00;  // a symbol no key of the layout has
    ASSERT_TRUE(injector.pressKey(kCjk, true, {}));
    ASSERT_TRUE(injector.pressKey(XK_a, true, {}) && injector.pressKey(XK_a, false, {}));
    ASSERT_TRUE(window.waitFor([&](const auto&) { return window.typed().ends_with("a"); }));
    injector.giveBackSpareKeys();
    EXPECT_NE(keymapDump(display.name()).find("U4E00"), std::string::npos) << "the held key lost its symbol";
    ASSERT_TRUE(injector.pressKey(kCjk, false, {}));
    // The window reads (and answers pings) while the key is given back.
    std::thread giveBack([&] { injector.giveBackSpareKeys(); });
    window.waitFor([&](const auto&) { return false; }, 1500ms);
    giveBack.join();
    EXPECT_EQ(keymapDifference(before, keymapDump(display.name())), "");
    const auto releases = window.of(KeyRelease);
    ASSERT_FALSE(releases.empty());
    EXPECT_EQ(window.typed(), "\u4e00a");
}

TEST_F(SpareKeysTest, IdleTypingGivesTheKeysBackByItself) {
    const std::string before = keymapDump(display.name());
    platform::X11InputInjector injector(display.name());
    XTestWindow window(display.name(), 0, 0, kWidth, kHeight);
    ASSERT_TRUE(typeInto(injector, window, distinctCjk(50)));
    EXPECT_NE(keymapDifference(before, keymapDump(display.name())), "");
    // The window keeps reading (and answering pings) meanwhile.
    std::string now;
    EXPECT_TRUE(window.waitFor(
        [&](const std::vector<XTestWindow::Seen>&) {
            now = keymapDump(display.name());
            return now == before;
        },
        platform::X11InputInjector::kIdleGiveBack + 20s));
    EXPECT_EQ(keymapDifference(before, now), "");
}

TEST_F(SpareKeysTest, TheNextInjectorGivesBackWhatAKilledOneLeft) {
    const std::string before = keymapDump(display.name());
    XTestWindow window(display.name(), 0, 0, kWidth, kHeight);
    // A process types and is killed: no destructor, no give-back.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto* injector = new platform::X11InputInjector(display.name());
        const bool typed = injector->typeText(distinctCjk(40), platform::Cancellation::none());
        if (typed) raise(SIGKILL);
        _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not type";
    window.read();
    ASSERT_NE(keymapDifference(before, keymapDump(display.name())), "");

    platform::X11InputInjector next(display.name());
    ASSERT_TRUE(next.ready());
    EXPECT_EQ(keymapDifference(before, keymapDump(display.name())), "");
}

TEST_F(SpareKeysTest, TwoInjectorsLeaveEachOthersKeysAlone) {
    const std::string before = keymapDump(display.name());
    // As the application's and the agent's injectors in one process.
    platform::X11InputInjector phone(display.name()), agent(display.name());
    XTestWindow window(display.name(), 0, 0, kWidth, kHeight);
    const std::string phoneText = distinctCjk(6), agentText = distinctCjk(200, 0x7000);
    ASSERT_TRUE(typeInto(phone, window, phoneText));
    ASSERT_TRUE(typeInto(agent, window, agentText));
    EXPECT_EQ(window.typed(), agentText);
    // The phone's keys still mean what it gave them, and the agent took none of them.
    ASSERT_TRUE(typeInto(phone, window, phoneText));
    EXPECT_EQ(window.typed(), phoneText);
    // Both give back; the map is as before either typed.
    agent.giveBackSpareKeys();
    phone.giveBackSpareKeys();
    EXPECT_EQ(keymapDifference(before, keymapDump(display.name())), "");
    // Keys given back are free for the other.
    ASSERT_TRUE(typeInto(agent, window, phoneText + agentText));
    EXPECT_EQ(window.typed(), phoneText + agentText);
}

// Two processes type at once: each character's level keys and key reach the server with none of
// the other's between them, so neither loses a character nor types its Shift or AltGr twin.
TEST_F(SpareKeysTest, TwoProcessesTypingAtOnceGetEveryCharacterRight) {
    const auto layout = test_support::runProcess({"setxkbmap", "-display", display.name(), "de"});
    ASSERT_EQ(layout.exitCode, 0) << layout.output;
    XTestWindow window(display.name(), 0, 0, kWidth, kHeight);
    const auto texts = test_support::TwoTypists::texts(800);
    for (int round = 0; round < 10; ++round) {
        const auto [first, second] = test_support::typeAtOnce(display.name(), window, texts, 240s);
        EXPECT_EQ(wrongOrLost(texts.first, first), 0u) << "round " << round << ": " << firstDifference(texts.first, first);
        EXPECT_EQ(wrongOrLost(texts.second, second), 0u)
            << "round " << round << ": " << firstDifference(texts.second, second);
    }
}

// A window manager that reads every change of the keyboard map still maps a new window at once
// while, and right after, a phone types many characters the layout lacks.
TEST_F(SpareKeysTest, TheWindowManagerKeepsUpWithALongText) {
    if (!test_support::haveProgram("openbox")) GTEST_SKIP() << "openbox is not installed";
    test_support::TempDir home;
    test_support::BackgroundProcess wm({"openbox", "--sm-disable"},
                                       {{"DISPLAY", display.name()}, {"HOME", home.path().string()}});
    Display* x = XOpenDisplay(display.name().c_str());
    ASSERT_NE(x, nullptr);
    ASSERT_TRUE(test_support::waitForWindowManager(x, 20s));
    // How long the window manager takes to map a new window (one that takes no focus).
    const auto mapTime = [&] { return test_support::windowMapTime(x, 60s); };

    platform::X11InputInjector injector(display.name());
    XTestWindow window(display.name(), 0, 0, kWidth, kHeight);
    const std::string text = distinctCjk(4000);
    std::thread typist([&] { injector.typeText(text, platform::Cancellation::none()); });
    ASSERT_TRUE(window.waitFor([&](const auto&) { return codePoints(window.typed()).size() >= 2000; }, 120s));
    std::chrono::milliseconds during{};
    std::thread opener([&] { during = mapTime(); });
    const bool whole =
        window.waitFor([&](const auto&) { return window.typed().size() >= text.size(); }, 180s);
    opener.join();
    typist.join();
    const auto after = mapTime();
    XCloseDisplay(x);
    ASSERT_TRUE(whole);
    EXPECT_EQ(firstDifference(text, window.typed()), "");
    // The goal is within a second; the ceiling leaves room for a loaded machine.
    EXPECT_LT(during, 3s);
    EXPECT_LT(after, 3s);
    RecordProperty("map_during_ms", std::to_string(during.count()));
    RecordProperty("map_after_ms", std::to_string(after.count()));
    std::cout << "a window mapped in " << during.count() << " ms while typing, " << after.count()
              << " ms right after\n";
}

// After a phone's input, the injector's connection takes no part in other clients' window
// moves: they neither pile up in the X server for it nor reach the application.
TEST_F(SpareKeysTest, OthersWindowMovesDoNotPileUpAfterInput) {
    platform::X11InputInjector injector(display.name());
    XTestWindow window(display.name(), 0, 0, kWidth, kHeight);
    ASSERT_TRUE(typeInto(injector, window, distinctCjk(100)));
    Display* other = XOpenDisplay(display.name().c_str());
    ASSERT_NE(other, nullptr);
    const Window moving = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 50, 50, 0, 0, 0);
    XMapWindow(other, moving);
    XSync(other, False);

    const long serverBefore = residentKb(display.serverPid()), selfBefore = residentKb(getpid());
    constexpr int kMoves = 200'000;
    for (int i = 0; i < kMoves; ++i) {
        XMoveWindow(other, moving, i % 500, i % 300);
        if (i % 1000 == 999) XSync(other, False);
    }
    XSync(other, False);
    const long serverGrowth = residentKb(display.serverPid()) - serverBefore;
    // The next key still arrives, and brings no backlog into the application.
    window.clear();
    ASSERT_TRUE(injector.pressKey(XK_x, true, {}) && injector.pressKey(XK_x, false, {}));
    ASSERT_TRUE(window.waitFor([&](const auto&) { return window.typed() == "x"; }));
    const long selfGrowth = residentKb(getpid()) - selfBefore;
    XCloseDisplay(other);
    // Queued, the moves would take about 6 MB in each.
    EXPECT_LT(serverGrowth, 2048) << "kB";
    EXPECT_LT(selfGrowth, 2048) << "kB";
}

// What the server has down, read by a client of the test's own.
struct ServerInput {
    std::set<unsigned> keys;  // keycodes
    unsigned buttons = 0;     // Button1Mask and the rest
};

ServerInput serverInput(Display* x) {
    ServerInput input;
    char keys[32] = {};
    XQueryKeymap(x, keys);
    for (unsigned code = 0; code < 256; ++code)
        if ((keys[code / 8] >> (code % 8)) & 1) input.keys.insert(code);
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
    input.buttons = mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
    return input;
}

// The keys whose presses the server repeats while they are held down.
std::string repeatingKeys(Display* x) {
    XKeyboardState state{};
    XGetKeyboardControl(x, &state);
    return std::string(state.auto_repeats, state.auto_repeats + 32);
}

// The record of spare keys and held input, as the root window carries it.
std::string recordText(Display* x) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_VELMORA_SPARE_KEYS", False), 0, 1 << 16,
                           False, AnyPropertyType, &type, &format, &count, &after, &data) == Success &&
        data)
        text.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return text;
}

void writeRecordText(Display* x, const std::string& text) {
    XChangeProperty(x, DefaultRootWindow(x), XInternAtom(x, "_VELMORA_SPARE_KEYS", False), XA_STRING, 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    XSync(x, False);
}

// Runs `body` in a child process that then dies of `signal`, with no destructor and no exit
// handler run; the child's exit status.
int dieOf(int signal, const std::function<void()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        body();
        // The sanitizers' handlers would turn a crash into an orderly exit: the default dies.
        std::signal(signal, SIG_DFL);
        raise(signal);
        _exit(1);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return status;
}

constexpr platform::KeySymbol kCjk = 0x01004E00;  // a symbol no key of the layout has

struct DeathCase {
    const char* name;
    int signal;
};

class WhatADeadInjectorHeld : public ::testing::TestWithParam<DeathCase> {};

// A process holds Shift, a letter, a character the layout lacks and the left button, and dies:
// the next injector to start releases them, sets their repeat as it was and gives the spare key
// back; the keyboard is as it was before.
TEST_P(WhatADeadInjectorHeld, IsLetGoOfByTheNextInjector) {
    test_support::VirtualDisplay display(kWidth, kHeight);
    XTestWindow window(display.name(), 0, 0, kWidth, kHeight);
    Display* x = window.connection();
    const std::string keymapBefore = keymapDump(display.name());
    const std::string repeatBefore = repeatingKeys(x);
    const int status = dieOf(GetParam().signal, [&] {
        auto* injector = new platform::X11InputInjector(display.name());
        const bool held = injector->pressKey(XK_Shift_L, true, {}) && injector->pressKey(XK_a, true, {}) &&
                          injector->pressKey(kCjk, true, {}) &&
                          injector->pressButton(platform::PointerButton::left, true, {10, 10}, {});
        if (!held) _exit(1);
    });
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam().signal) << "status " << status;
    const ServerInput held = serverInput(x);
    ASSERT_EQ(held.keys.size(), 3u) << "the child did not hold its keys";
    ASSERT_EQ(held.buttons, unsigned(Button1Mask));
    EXPECT_NE(repeatingKeys(x), repeatBefore) << "the held keys went on repeating";

    platform::X11InputInjector next(display.name());
    ASSERT_TRUE(next.ready());
    const ServerInput after = serverInput(x);
    EXPECT_TRUE(after.keys.empty()) << after.keys.size() << " keys still down";
    EXPECT_EQ(after.buttons, 0u);
    EXPECT_EQ(repeatingKeys(x), repeatBefore);
    EXPECT_EQ(keymapDifference(keymapBefore, keymapDump(display.name())), "");
    EXPECT_EQ(recordText(x), "");
    // The window saw each key released once.
    EXPECT_TRUE(window.waitFor([&](const auto&) { return window.of(KeyRelease).size() >= 3; }));
    EXPECT_TRUE(window.waitFor([&](const auto&) { return !window.of(ButtonRelease).empty(); }));
    XSync(x, False);
    window.read();
    EXPECT_EQ(window.of(KeyRelease).size(), 3u);
    EXPECT_EQ(window.of(ButtonRelease).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Deaths, WhatADeadInjectorHeld,
                         ::testing::Values(DeathCase{"Killed", SIGKILL}, DeathCase{"Crashed", SIGSEGV},
                                           DeathCase{"Aborted", SIGABRT}),
                         [](const ::testing::TestParamInfo<DeathCase>& info) { return std::string(info.param.name); });

// The server repeats a held key like a keyboard's, 25 times a second: a key a phone holds does
// not repeat, so a tap whose release comes late types one character, and the key repeats again
// once released.
TEST_F(SpareKeysTest, AKeyWhoseReleaseComesLateTypesOneCharacter) {
    platform::X11InputInjector injector(display.name());
    XTestWindow window(display.name(), 0, 0, kWidth, kHeight);
    const std::string repeatBefore = repeatingKeys(window.connection());
    for (const platform::KeySymbol symbol : {platform::KeySymbol{XK_a}, platform::KeySymbol{XK_BackSpace}, kCjk}) {
        window.clear();
        ASSERT_TRUE(injector.pressKey(symbol, true, {}));
        window.waitFor([](const auto&) { return false; }, 2s);
        ASSERT_TRUE(injector.pressKey(symbol, false, {}));
        ASSERT_TRUE(window.waitFor([&](const auto&) { return !window.of(KeyRelease).empty(); }));
        EXPECT_EQ(window.of(KeyPress).size(), 1u) << std::hex << symbol;
        EXPECT_EQ(repeatingKeys(window.connection()), repeatBefore) << std::hex << symbol;
    }
}

// An injector that ends while it holds keys and a button leaves them up, repeating as before,
// and takes its line out of the record.
TEST_F(SpareKeysTest, AnInjectorEndingWhileItHoldsKeysLeavesThemAsTheyWere) {
    XTestWindow window(display.name(), 0, 0, kWidth, kHeight);
    Display* x = window.connection();
    const std::string repeatBefore = repeatingKeys(x);
    {
        platform::X11InputInjector injector(display.name());
        ASSERT_TRUE(injector.pressKey(XK_Shift_L, true, {}) && injector.pressKey(XK_asciitilde, true, {}) &&
                    injector.pressButton(platform::PointerButton::right, true, {10, 10}, {}));
        ASSERT_FALSE(serverInput(x).keys.empty());
        EXPECT_NE(recordText(x), "");
    }
    const ServerInput after = serverInput(x);
    EXPECT_TRUE(after.keys.empty());
    EXPECT_EQ(after.buttons, 0u);
    EXPECT_EQ(repeatingKeys(x), repeatBefore);
    EXPECT_EQ(recordText(x), "");
}

// Writes the record as one live injector's line naming keycodes [first, last], each with
// `meaning`: the test process holds a selection of the name the line gives, for as long as `x`
// is connected. The line.
std::string writeLiveLine(Display* x, int first, int last, const std::string& meaning) {
    const std::string selection = "_VELMORA_INJECTOR_" + std::string(32, 'a');
    const Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(x, XInternAtom(x, selection.c_str(), False), window, CurrentTime);
    std::string line = "injector " + selection + " 1 elsewhere";
    for (int code = first; code <= last; ++code) line += " " + std::to_string(code) + ":" + meaning;
    writeRecordText(x, line + "\n");
    return line;
}

std::string hostName() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// The record's line of a killed injector, rewritten as each kind of owner that is gone would
// have left it: its keys are given back, whatever the host, by the next injector to start or by
// one already running, and a text then has every key it needs at once.
struct GoneOwnerCase {
    const char* name;
    std::function<std::string(const std::string& killedOwner)> owner;
    bool startAfter;  // the next injector starts after the death; else it ran before
};

void PrintTo(const GoneOwnerCase& row, std::ostream* out) {
    *out << row.name;
}

class AGoneOwnersLine : public ::testing::TestWithParam<GoneOwnerCase> {};

TEST_P(AGoneOwnersLine, IsGivenBack) {
    const GoneOwnerCase& row = GetParam();
    test_support::VirtualDisplay display(kWidth, kHeight);
    XTestWindow window(display.name(), 0, 0, kWidth, kHeight);
    Display* x = window.connection();
    const std::string before = keymapDump(display.name());
    std::optional<platform::X11InputInjector> running;
    if (!row.startAfter) {
        running.emplace(display.name());
        ASSERT_TRUE(running->ready());
    }
    // More characters than the spare keys hold: the killed process kept every one.
    const std::string killedText = distinctCjk(60, 0x8000);
    const int status = dieOf(SIGKILL, [&] {
        auto* injector = new platform::X11InputInjector(display.name());
        if (!injector->typeText(killedText, platform::Cancellation::none())) _exit(1);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child could not type";
    window.read();
    std::string record = recordText(x);
    ASSERT_NE(record, "");
    std::istringstream words(record);
    std::string owner[4];
    words >> owner[0] >> owner[1] >> owner[2] >> owner[3];
    const std::string killedOwner = owner[0] + " " + owner[1] + " " + owner[2] + " " + owner[3];
    writeRecordText(x, row.owner(killedOwner) + record.substr(killedOwner.size()));

    if (!running) {
        running.emplace(display.name());
        ASSERT_TRUE(running->ready());
        EXPECT_EQ(keymapDifference(before, keymapDump(display.name())), "");
    }
    // Were the line taken for a live owner's, the text would wait for its keys, then lose them.
    const std::string text = distinctCjk(40) + " ü ñ";
    ASSERT_TRUE(typeInto(*running, window, text, 60s));
    EXPECT_EQ(window.typed(), text);
    EXPECT_EQ(recordText(x).find(row.owner(killedOwner)), std::string::npos) << recordText(x);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, AGoneOwnersLine,
    ::testing::Values(
        GoneOwnerCase{"ItsConnectionEnded", [](const std::string& killed) { return killed; }, true},
        GoneOwnerCase{"ItsConnectionEndedWhileAnotherRan", [](const std::string& killed) { return killed; }, false},
        GoneOwnerCase{"OlderOfAnotherHostName", [](const std::string&) { return std::string("renamed 4242 77 1"); },
                      true},
        GoneOwnerCase{"OlderOfAProcessThatIsGone",
                      [](const std::string&) { return hostName() + " 999999999 77 1"; }, true},
        GoneOwnerCase{"OlderOfAnotherHostNameWhileAnotherRan",
                      [](const std::string&) { return std::string("renamed 4242 77 1"); }, false},
        GoneOwnerCase{"NamingASelectionNobodyOwns",
                      [](const std::string&) { return "injector _VELMORA_INJECTOR_" + std::string(32, 'b') + " 1 h"; },
                      true}),
    [](const ::testing::TestParamInfo<GoneOwnerCase>& info) { return std::string(info.param.name); });

// A live owner's line that names keys of the layout (as a line written under another layout
// would) takes none of them: Latin text is typed whole, and the line stays.
TEST_F(SpareKeysTest, ALiveLineNamingTheLayoutsKeysDoesNotStopLatinText) {
    XTestWindow window(display.name(), 0, 0, kWidth, kHeight);
    Display* x = window.connection();
    const std::string line = writeLiveLine(x, 9, 96, "4e00,4e00,0,0");
    platform::X11InputInjector injector(display.name());
    const std::string text = "The quick brown fox jumps over the lazy dog, 0123456789! ü";
    ASSERT_TRUE(typeInto(injector, window, text, 60s));
    EXPECT_EQ(window.typed(), text);
    EXPECT_NE(recordText(x).find(line), std::string::npos);
}

// A live owner that keeps every spare key: a text waits for them, then types what the layout has
// and says why the rest was left out, naming who holds the keys.
TEST_F(SpareKeysTest, CharactersLeftOutAreExplainedWithWhoKeepsTheKeys) {
    XTestWindow window(display.name(), 0, 0, kWidth, kHeight);
    Display* x = window.connection();
    writeLiveLine(x, 8, 255, "0,0,0,0");
    auto log = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink install(log);
    platform::X11InputInjector injector(display.name());
    window.clear();
    EXPECT_FALSE(injector.typeText("ok \u4e00 ok", platform::Cancellation::none()));
    ASSERT_TRUE(window.waitFor([&](const auto&) { return window.typed() == "ok  ok"; }));
    std::string errors;
    for (const auto& entry : log->entries())
        if (entry.level == platform::LogLevel::Error) errors += entry.message + "\n";
    EXPECT_NE(errors.find("some characters could not be typed: another program typing on this display (process 1 "
                          "on host elsewhere) kept the keys"),
              std::string::npos)
        << errors;
}

}  // namespace
