/*
 * Keeps a text and turns it into a QR image when painting. setString() only schedules a repaint;
 * paintEvent() then calls generate(), which places the modules on a white image, and fits the
 * result to the widget.
 */
#include "app/shell/qr_code_view.h"

#include "app/shell/qr_modules.h"
#include "app/shell/shell_style.h"

#include <QPainter>

namespace shell {

QRCodeView::QRCodeView(std::string string, QWidget* parent) : QWidget(parent), string_(std::move(string)) {
    setAccessibleName(QStringLiteral("Pairing QR code"));
}

void QRCodeView::setString(std::string string) {
    // An unchanged text costs no repaint.
    if (string == string_) return;
    string_ = std::move(string);
    update();
}

std::optional<QImage> QRCodeView::generate(const std::string& string) {
    const auto code = qrModules(string);
    if (!code) return std::nullopt;
    // The quiet zone counts on both sides: a 21-module code gives 21 + 4 = 25 modules, a 250-pixel
    // image whose first module starts at pixel 20.
    const int modules = code->width + 2 * quietZoneModules;
    QImage image(modules * moduleSize, modules * moduleSize, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            if (code->isDark(x, y)) {
                painter.fillRect((x + quietZoneModules) * moduleSize, (y + quietZoneModules) * moduleSize,
                                 moduleSize, moduleSize, Qt::black);
            }
        }
    }
    return image;
}

void QRCodeView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Made anew at each paint: the view keeps nothing but its text.
    const auto image = generate(string_);
    if (!image) {
        painter.setOpacity(0.2);
        painter.fillRect(rect(), secondaryColor(palette()));
        return;
    }
    const int side = std::min(width(), height());
    if (side <= 0) return;
    // At a side of 180, those 25 modules get 7.2 pixels each, so some come out 7 wide and others
    // 8.
    const QImage scaled = image->scaled(side, side, Qt::KeepAspectRatio, Qt::FastTransformation);
    painter.drawImage(QPoint((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled);
}

}  // namespace shell
