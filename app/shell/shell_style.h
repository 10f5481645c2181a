#pragma once
// The shell's shared look: type sizes and colours every view uses, taken from the application's
// font and palette so that the widgets follow the desktop. GUI thread only.

#include <QColor>
#include <QFont>
#include <QPalette>

class QPushButton;
class QWidget;

namespace shell {

// Secondary text and fills (the palette's placeholder-text colour).
QColor secondaryColor(const QPalette& palette);
QColor systemGreen();
QColor systemOrange();
// Errors and a permission macOS turned off.
QColor systemRed();

// A row title: the base font at medium weight.
QFont calloutFont(const QFont& base);
// Small secondary lines: the base font a little smaller.
QFont captionFont(const QFont& base);

// Draws `widget`'s text (a label's) in `color`.
void setTextColor(QWidget* widget, const QColor& color);

// Makes `button` read as a link: flat, in the palette's link colour while enabled (greyed
// while disabled), with a pointing-hand cursor.
void styleAsLink(QPushButton* button);

}  // namespace shell
