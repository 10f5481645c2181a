#pragma once
// The modules of a text's QR code, as libqrencode makes them (the text's UTF-8 bytes at error
// correction level M): what the panel paints and the terminal prints. Stateless; any thread.

#include <optional>
#include <string>
#include <vector>

namespace shell {

struct QRModules {
    int width = 0;           // modules on a side, without a quiet zone
    std::vector<bool> dark;  // width × width, row by row

    bool isDark(int x, int y) const { return dark[static_cast<std::size_t>(y * width + x)]; }
};

// None when no QR code can hold `text`.
std::optional<QRModules> qrModules(const std::string& text);

}  // namespace shell
