#include "app/shell/terminal_pairing.h"

#include "app/shell/qr_modules.h"
#include "kit/pairing.h"

namespace shell {

namespace {

// Black text on a white ground, and back to the terminal's own colours.
constexpr const char* blackOnWhite = "\x1b[30;47m";
constexpr const char* resetColours = "\x1b[0m";

}  // namespace

std::optional<std::string> terminalQRCode(const std::string& text, TerminalColours colours) {
    const auto code = qrModules(text);
    if (!code) return std::nullopt;
    const int side = code->width + 2 * terminalQuietZoneModules;
    const auto dark = [&](int x, int y) {
        x -= terminalQuietZoneModules;
        y -= terminalQuietZoneModules;
        return x >= 0 && y >= 0 && x < code->width && y < code->width && code->isDark(x, y);
    };
    std::string out;
    // The last line's lower half is a light module under the quiet zone when the side is odd.
    for (int y = 0; y < side; y += 2) {
        if (colours == TerminalColours::blackOnWhite) out += blackOnWhite;
        for (int x = 0; x < side; ++x) {
            const bool upper = dark(x, y);
            const bool lower = y + 1 < side && dark(x, y + 1);
            out += upper ? (lower ? "\u2588" : "\u2580") : (lower ? "\u2584" : " ");
        }
        if (colours == TerminalColours::blackOnWhite) out += resetColours;
        out += '\n';
    }
    return out;
}

std::string pairingWindowPrintout(const std::string& link, TerminalColours colours) {
    const auto payload = kit::PairingPayload::parse(link);
    std::string out;
    // A link too long for a code (a very long computer name) still pairs by the link itself.
    if (const auto code = terminalQRCode(link, colours))
        out = "Pairing window open: scan this QR code with Velmora on your iPhone.\n" + *code;
    else
        out = "Pairing window open: the link is too long for a QR code; open it on your iPhone.\n";
    out += "Pairing link: " + link + "\n";
    out += "Pairing code: " + payload.sas + "\n";
    return out;
}

}  // namespace shell
