/*
 * Turns terminal text into a picture file and lets zbarimg read the QR code in it. modulesOf
 * strips the colour codes and splits each text line into two rows of dark and light modules.
 * decodeHalfBlockQRCode then scales those rows up, adds a white border, writes the greymap into
 * the caller's folder and runs zbarimg on it through runProcess.
 */
#include "tests/support/half_block_qr_code.h"

#include "tests/support/process.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

namespace test_support {

namespace {

constexpr int pixelsPerModule = 8;
// White modules around the picture, beyond the text's own quiet zone.
constexpr int marginModules = 4;

// The text's modules, one row of booleans (dark) per half line.
std::vector<std::vector<bool>> modulesOf(const std::string& text) {
    std::vector<std::vector<bool>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<bool> upper, lower;
        for (std::size_t i = 0; i < line.size();) {
            if (line[i] == '\x1b') {
                // An escape sequence runs up to its 'm': for ESC[40m at i = 0, end is 4 and i
                // becomes 5. One without an 'm' drops the rest of the line.
                const auto end = line.find('m', i);
                i = end == std::string::npos ? line.size() : end + 1;
                continue;
            }
            const std::string_view rest(line.data() + i, line.size() - i);
            bool top = false, bottom = false;
            if (rest.starts_with("\u2588"))
                top = bottom = true;
            else if (rest.starts_with("\u2580"))
                top = true;
            else if (rest.starts_with("\u2584"))
                bottom = true;
            const auto lead = static_cast<unsigned char>(rest.front());
            // Steps over a whole UTF-8 character by its lead byte, so each character adds exactly
            // one column. The block characters start with 0xE2 and advance by 3; a space advances
            // by 1 and stays light.
            i += lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            upper.push_back(top);
            lower.push_back(bottom);
        }
        // Lines that are empty or hold only colour codes add no rows.
        if (upper.empty()) continue;
        rows.push_back(std::move(upper));
        rows.push_back(std::move(lower));
    }
    return rows;
}

}  // namespace

std::optional<std::string> decodeHalfBlockQRCode(const std::string& text,
                                                 const std::filesystem::path& folder) {
    const auto rows = modulesOf(text);
    std::size_t columns = 0;
    // Rows may differ in length; the widest sets the picture's width, and the drawing loop paints
    // the missing modules white.
    for (const auto& row : rows) columns = std::max(columns, row.size());
    // 21 columns give 21 + 8 = 29 modules, which is 232 pixels.
    const int width = static_cast<int>(columns) + 2 * marginModules;
    const int height = static_cast<int>(rows.size()) + 2 * marginModules;
    // A binary greymap, which zbarimg reads like any picture.
    const auto picture = folder / "terminal-code.pgm";
    {
        // The inner scope closes the stream, so the whole picture is on disk before zbarimg opens
        // it.
        std::ofstream out(picture, std::ios::binary);
        out << "P5\n" << width * pixelsPerModule << ' ' << height * pixelsPerModule << "\n255\n";
        for (int y = 0; y < height * pixelsPerModule; ++y) {
            // Pixel rows 0 to 7 give -4, inside the top margin; pixel row 32 is the first of
            // module row 0.
            const int row = y / pixelsPerModule - marginModules;
            for (int x = 0; x < width * pixelsPerModule; ++x) {
                const int column = x / pixelsPerModule - marginModules;
                const bool dark = row >= 0 && row < static_cast<int>(rows.size()) && column >= 0 &&
                                  column < static_cast<int>(rows[static_cast<std::size_t>(row)].size()) &&
                                  rows[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
                out.put(dark ? '\0' : '\xff');
            }
        }
    }
    // zbarimg's own complaints (no D-Bus) go to standard error; the decoded text is all it prints.
    const auto read =
        runProcess({"sh", "-c", "exec zbarimg -q --raw \"$0\" 2>/dev/null", picture.string()}, {});
    if (read.exitCode != 0) return std::nullopt;
    auto decoded = read.output;
    while (!decoded.empty() && (decoded.back() == '\n' || decoded.back() == '\r')) decoded.pop_back();
    return decoded;
}

}  // namespace test_support
