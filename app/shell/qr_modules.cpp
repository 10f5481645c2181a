/*
 * Encodes a text with libqrencode and copies the modules into a plain value, so the result does
 * not depend on the library's memory.
 */
#include "app/shell/qr_modules.h"

#include <memory>

#include <qrencode.h>

namespace shell {

std::optional<QRModules> qrModules(const std::string& text) {
    // Version 0 lets the library pick the smallest symbol that fits. The deleter frees the code on
    // both return paths.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()),
                          0, QR_ECLEVEL_M),
        &QRcode_free);
    if (!code || code->width <= 0) return std::nullopt;
    QRModules modules;
    modules.width = code->width;
    const auto count = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
    modules.dark.reserve(count);
    // The low bit of each byte is the module's colour: 1 dark.
    for (std::size_t i = 0; i < count; ++i) modules.dark.push_back((code->data[i] & 1) != 0);
    return modules;
}

}  // namespace shell
