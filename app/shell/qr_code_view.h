#pragma once
// Draws a text as a QR code (libqrencode, the text's UTF-8 bytes at error correction level M),
// scaled to the widget's square without smoothing so module edges stay hard at any size. When no
// code can be made (a text too long for any QR code), a plain placeholder fills its place. The
// view's accessible name is "Pairing QR code". GUI thread only.

#include <QImage>
#include <QWidget>

#include <optional>
#include <string>

namespace shell {

class QRCodeView final : public QWidget {
public:
    // Pixels per module of the generated image.
    static constexpr int moduleSize = 10;
    // White modules around the symbol in the generated image.
    static constexpr int quietZoneModules = 2;

    explicit QRCodeView(std::string string = {}, QWidget* parent = nullptr);

    void setString(std::string string);
    const std::string& string() const { return string_; }

    // The code of `string` with each module 10 × 10 pixels, black on white; none when it cannot
    // be encoded.
    static std::optional<QImage> generate(const std::string& string);

    QSize sizeHint() const override { return QSize(180, 180); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string string_;
};

}  // namespace shell
