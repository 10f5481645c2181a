/*
 * Checks the pairing code drawn with half-block characters and the printout around it. The drawn
 * code is decoded back to its link in both colourings, then its layout is checked line by line:
 * size, quiet zone, colour sequences and the first finder pattern. The last test covers the
 * printout's wording, the fallback for a link that fits no code, and the refusal of a text that is
 * not a pairing link.
 */
#include "app/shell/terminal_pairing.h"

#include "kit/pairing.h"
#include "tests/support/half_block_qr_code.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

using shell::TerminalColours;

namespace {

// The name can be replaced to make the link as long as a test needs. The `sas` value is the one
// that the printout tests expect as the pairing code.
std::string pairingLink(std::string deviceName = "Ada’s Workstation") {
    kit::PairingPayload payload;
    payload.version = 1;
    payload.pairingVersion = 2;
    payload.macPublicKey = kit::Bytes(32, 0xA7);
    payload.deviceName = std::move(deviceName);
    payload.rendezvousToken = kit::Bytes(16, 0x3C);
    payload.sas = "402917";
    return payload.urlString();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline() drops the newline and adds no empty line after a final one: "a\\nb\\n" gives two
    // lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(TerminalPairing, ThePrintedCodeScansBackToTheLinkInEitherColouring) {
    if (!test_support::haveProgram("zbarimg")) GTEST_SKIP() << "zbarimg (zbar-tools) is not installed";
    const auto link = pairingLink();
    test_support::TempDir folder;
    for (const auto colours : {TerminalColours::plain, TerminalColours::blackOnWhite}) {
        SCOPED_TRACE(colours == TerminalColours::plain ? "plain" : "black on white");
        const auto code = shell::terminalQRCode(link, colours);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(test_support::decodeHalfBlockQRCode(*code, folder.path()), link) << *code;
    }
}

// Terminal columns of a line: its code points.
std::size_t columns(const std::string& line) {
    std::size_t count = 0;
    // In UTF-8 the bytes after the first of a character have the form 10xxxxxx, so all others are
    // counted. The full block U+2588 takes three bytes, E2 96 88, and counts as one column.
    for (const char byte : line) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    return count;
}

TEST(TerminalPairing, TheCodeIsSquareWithItsQuietZoneAndColoursOnlyOnATerminal) {
    const auto plain = linesOf(*shell::terminalQRCode(pairingLink(), TerminalColours::plain));
    const auto coloured = linesOf(*shell::terminalQRCode(pairingLink(), TerminalColours::blackOnWhite));
    ASSERT_EQ(plain.size(), coloured.size());
    // Two module rows a line, one module a column; a QR code's side is odd, so the last line's
    // lower halves lie below the code.
    const std::size_t side = columns(plain.front());
    EXPECT_EQ(side % 2, 1u);
    // A version 1 code has 21 modules, 25 with two light ones on each side, and so takes (25 + 1)
    // / 2 = 13 lines.
    EXPECT_EQ(plain.size(), (side + 1) / 2);
    for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(columns(plain[i]), side) << i;
        EXPECT_EQ(plain[i].find('\x1b'), std::string::npos);
        // The colours are set and reset within each line, so they do not spill past its end.
        EXPECT_EQ(coloured[i], "\x1b[30;47m" + plain[i] + "\x1b[0m");
    }
    // Two light modules on every side, then the top-left finder pattern's first two rows.
    EXPECT_EQ(plain.front(), std::string(side, ' '));
    // With 25 rows the last line holds only row 24, which is quiet zone, above an empty lower
    // half.
    EXPECT_EQ(plain.back(), std::string(side, ' '));
    // This line joins the code's first two rows. The finder's top row is dark for seven modules
    // and the next only at both ends, which gives full blocks at the ends and five upper halves
    // between.
    EXPECT_TRUE(plain[1].starts_with("  \u2588\u2580\u2580\u2580\u2580\u2580\u2588")) << plain[1];
}

TEST(TerminalPairing, ThePrintoutNamesTheLinkAndItsCodeAndSurvivesALinkTooLongForACode) {
    const auto link = pairingLink();
    const auto lines = linesOf(shell::pairingWindowPrintout(link, TerminalColours::plain));
    // Needed before the index size() - 2 below. The link and its code are counted from the end,
    // because the height of the QR code varies.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines.front(), "Pairing window open: scan this QR code with Velmora on your iPhone.");
    EXPECT_EQ(lines[lines.size() - 2], "Pairing link: " + link);
    EXPECT_EQ(lines.back(), "Pairing code: 402917");

    // A QR code holds at most 2953 bytes, so a name of 4000 is too long by itself.
    const auto longLink = pairingLink(std::string(4000, 'n'));
    // A very long computer name: no code, but the link and its code are all there.
    const auto longLines = linesOf(shell::pairingWindowPrintout(longLink, TerminalColours::plain));
    EXPECT_EQ(longLines,
              (std::vector<std::string>{
                  "Pairing window open: the link is too long for a QR code; open it on your iPhone.",
                  "Pairing link: " + longLink, "Pairing code: 402917"}));
    // A text that is no pairing link ends in an exception, not in a printout.
    EXPECT_ANY_THROW(shell::pairingWindowPrintout("https://example.com/", TerminalColours::plain));
}

}  // namespace
