/*
 * Writes marked text to the clipboard and counts its change signals.
 */
#include "app/shell/qt_pasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>

namespace shell {

QtPasteboard::QtPasteboard() : context_(std::make_unique<QObject>()) {
    // With context_ as receiver, the connection ends when that object is destroyed, before the
    // lambda could use a dead this.
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, context_.get(),
                     [this] { ++changeCount_; });
}

QtPasteboard::~QtPasteboard() = default;

void QtPasteboard::writeConcealedText(const std::string& text) {
    auto* data = new QMimeData;
    data->setText(QString::fromStdString(text));
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    data->setData(QStringLiteral("org.nspasteboard.ConcealedType"), QByteArray());
    data->setData(QStringLiteral("org.nspasteboard.TransientType"), QByteArray());
    QGuiApplication::clipboard()->setMimeData(data);  // the clipboard owns it
}

// Does not consult the change count: whatever the clipboard holds goes, even if another
// application put it there.
void QtPasteboard::clear() {
    QGuiApplication::clipboard()->clear();
}

}  // namespace shell
