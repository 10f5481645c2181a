#pragma once
// The update buttons of the menu window: while an update waits for the user, a prominent
// "Update available: {version}" button; otherwise a link-style "Check for Updates…", enabled
// only while a check is possible, with the unavailable reason as its help text and, when set, in
// small secondary type under it. Both buttons start a check. GUI thread only.

#include "app/shell/updater.h"

#include <QWidget>

#include <memory>

class QLabel;
class QPushButton;

namespace shell {

class UpdateControls final : public QWidget {
public:
    explicit UpdateControls(std::shared_ptr<Updater> updater, QWidget* parent = nullptr);

private:
    void showState();

    std::shared_ptr<Updater> updater_;
    QPushButton* updateButton_;
    QPushButton* checkButton_;
    QLabel* reason_;
};

// A 16 × 16 downward arrow in a filled circle, in the palette's highlighted-text colour.
QPixmap updateAvailableSymbol(const QColor& color);

}  // namespace shell
