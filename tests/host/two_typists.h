#pragma once
// Two processes typing into one window at once, each with an input injector of its own, as two
// application instances (or a phone beside the agent) would: two texts whose characters tell the
// typists apart, each with characters on the German layout's Shift and AltGr levels and
// characters no key has (spare keys), and what of each reached the window, in order. The display
// is expected to have the German layout (setxkbmap de).

#include "platform/cancellation.h"
#include "platform/linux/x11_input_injector.h"
#include "platform/unicode.h"

#include "tests/host/x_test_window.h"

#include <chrono>
#include <csignal>
#include <string>
#include <utility>

#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

struct TwoTypists {
    std::string first, second;  // the texts sent, UTF-8

    // Texts of `characters` characters each; every fourth one a character no key has, each
    // different.
    static TwoTypists texts(int characters) {
        static const std::u32string firsts = U"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789@\u20ac{}[]\\~|";
        static const std::u32string seconds = U"\u00e4\u00f6\u00fc\u00c4\u00d6\u00dc\u00df\u00b2\u00b3\u00b5!\"\u00a7$%&/()=?"
                                              U"\u041f\u0420\u0418\u0412\u0415\u0422\u043c\u0438\u0440";
        TwoTypists texts;
        for (int i = 0; i < characters; ++i) {
            const std::size_t pick = static_cast<std::size_t>(i) * 7 + static_cast<std::size_t>(i) / 13;
            const auto cjk = static_cast<char32_t>(i / 4);
            platform::appendUtf8(texts.first, i % 4 == 3 ? 0x4E00 + cjk : firsts[pick % firsts.size()]);
            platform::appendUtf8(texts.second, i % 4 == 3 ? 0x6000 + cjk : seconds[pick % seconds.size()]);
        }
        return texts;
    }

    // Whether a character belongs to the first text's characters (else to the second's).
    static bool firsts(char32_t c) { return c < 0x80 ? !isSecondsAscii(c) : c == 0x20ac || (c >= 0x4E00 && c < 0x6000); }

    // What of the first text and of the second `typed` holds, each in order.
    static std::pair<std::string, std::string> apart(const std::string& typed) {
        std::pair<std::string, std::string> arrived;
        for (std::size_t offset = 0; offset < typed.size();) {
            const char32_t c = platform::nextCodePointAt(typed, offset);
            platform::appendUtf8(firsts(c) ? arrived.first : arrived.second, c);
        }
        return arrived;
    }

private:
    static bool isSecondsAscii(char32_t c) { return std::u32string_view(U"!\"$%&/()=?").find(c) != std::u32string_view::npos; }
};

// Two processes type `texts` into `window` at once; returns what of the first and of the second
// reached it, in order, once both have ended (each is ended after `ceiling`).
inline std::pair<std::string, std::string> typeAtOnce(const std::string& display, XTestWindow& window,
                                                      const TwoTypists& texts, std::chrono::seconds ceiling) {
    window.clear();
    int gate[2];
    if (pipe(gate) != 0) return {};
    pid_t typists[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        typists[i] = fork();
        if (typists[i] == 0) {
            close(gate[1]);
            char go = 0;
            // Both start at once, when the gate opens.
            if (read(gate[0], &go, 1) < 0) _exit(2);
            bool typed = false;
            {
                platform::X11InputInjector injector(display);
                typed = injector.typeText(i == 0 ? texts.first : texts.second, platform::Cancellation::none());
                // Once the window has read them, as the application does at a session's end.
                injector.giveBackSpareKeys();
            }
            _exit(typed ? 0 : 1);
        }
    }
    close(gate[0]);
    close(gate[1]);
    // The window reads along (and answers pings) until both have ended.
    int running = 0;
    for (pid_t pid : typists) running += pid > 0;
    window.waitFor(
        [&](const std::vector<XTestWindow::Seen>&) {
            for (pid_t& pid : typists) {
                int status = 0;
                if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
                    pid = -1;
                    --running;
                }
            }
            return running == 0;
        },
        ceiling);
    for (pid_t pid : typists) {
        if (pid <= 0) continue;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    XSync(window.connection(), False);
    window.read();
    return TwoTypists::apart(window.typed());
}

}  // namespace test_support
