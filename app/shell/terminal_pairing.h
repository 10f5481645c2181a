#pragma once
// A pairing window as printed on a terminal, for a computer whose screen nobody sees (the virtual
// display that scripts/run.sh starts over SSH): its QR code drawn with UTF-8 half blocks, the
// pairing link and its six-digit code. Stateless; any thread.

#include <optional>
#include <string>

namespace shell {

// How the code's modules are coloured. A phone camera reads dark modules on a light ground, and
// a terminal's own colours may be either way round: on a terminal the code sets black on white
// with ANSI colours; in a file or a pipe it is plain characters, a block standing for dark.
enum class TerminalColours { plain, blackOnWhite };

// Light modules around the code, on each side.
inline constexpr int terminalQuietZoneModules = 2;

// The QR code of `text`, two module rows to a line, each module one column: "█" both dark, "▀"
// the upper one dark, "▄" the lower one dark, " " neither; lines end with "\n". None when no QR
// code can hold `text`.
std::optional<std::string> terminalQRCode(const std::string& text, TerminalColours colours);

// What is printed when a pairing window opens: what to do, the QR code of `link` (none when it is
// too long for one), then the lines
// "Pairing link: <link>" and "Pairing code: <the link's six-digit code>". Throws
// kit::CryptoError when `link` is no pairing link.
std::string pairingWindowPrintout(const std::string& link, TerminalColours colours);

}  // namespace shell
