#include "app/shell/shell_style.h"

namespace shell {

QColor secondaryColor(const QPalette& palette) {
    return palette.color(QPalette::PlaceholderText);
}

QColor systemGreen() {
    return QColor(0x28, 0xa7, 0x45);
}

QColor systemOrange() {
    return QColor(0xe6, 0x7e, 0x00);
}

QFont calloutFont(const QFont& base) {
    QFont font = base;
    font.setWeight(QFont::Medium);
    return font;
}

QFont captionFont(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * 0.85 : 8);
    return font;
}

}  // namespace shell
