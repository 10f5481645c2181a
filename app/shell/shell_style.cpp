/*
 * Gives the views fixed status colours, and fonts and colours derived from what the caller passes.
 * The font helpers return altered copies; the widget helpers copy the widget's palette, change it
 * and set it back, so its other colours stay.
 */
#include "app/shell/shell_style.h"

#include <QPushButton>
#include <QWidget>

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

QColor systemRed() {
    return QColor(0xd9, 0x30, 0x25);
}

QFont calloutFont(const QFont& base) {
    QFont font = base;
    font.setWeight(QFont::Medium);
    return font;
}

QFont captionFont(const QFont& base) {
    QFont font = base;
    // A font sized in pixels reports a point size of -1, so it gets 8 points here; a 10-point base
    // gives 8.5.
    font.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * 0.85 : 8);
    return font;
}

void setTextColor(QWidget* widget, const QColor& color) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

void styleAsLink(QPushButton* button) {
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    QPalette link = button->palette();
    // Link-coloured while enabled; the disabled group keeps its greyed text.
    for (const auto group : {QPalette::Active, QPalette::Inactive})
        link.setColor(group, QPalette::ButtonText, link.color(group, QPalette::Link));
    button->setPalette(link);
}

}  // namespace shell
