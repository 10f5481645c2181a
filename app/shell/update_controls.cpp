/*
 * Shows either the button for a waiting update or the link for a manual check, never both. The
 * constructor builds both buttons and the reason label once, then binds to two observable values
 * of the updater; showState() turns their current values into visibility, text and enabled state.
 * Clicks go back to the updater, so the widget keeps no update state of its own.
 */
#include "app/shell/update_controls.h"

#include "app/shell/observable_binding.h"
#include "app/shell/shell_style.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace shell {

QPixmap updateAvailableSymbol(const QColor& color) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 1.4));
    painter.setBrush(Qt::NoBrush);
    // The ring is an outline only. Its path runs 1 pixel inside the pixmap, so the 1.4-wide pen,
    // reaching 0.7 outwards, is not clipped at the edge.
    painter.drawEllipse(QRectF(1, 1, 14, 14));
    painter.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawLine(QPointF(8, 4.2), QPointF(8, 11.2));
    painter.drawPolyline(QPolygonF({QPointF(5, 8.4), QPointF(8, 11.4), QPointF(11, 8.4)}));
    return pixmap;
}

UpdateControls::UpdateControls(std::shared_ptr<Updater> updater, QWidget* parent)
    : QWidget(parent), updater_(std::move(updater)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);

    updateButton_ = new QPushButton(this);
    updateButton_->setObjectName(QStringLiteral("updateAvailableButton"));
    updateButton_->setIcon(QIcon(updateAvailableSymbol(palette().color(QPalette::ButtonText))));
    updateButton_->setDefault(true);
    column->addWidget(updateButton_, 0, Qt::AlignLeft);

    checkButton_ = new QPushButton(QString::fromUtf8("Check for Updates\u2026"), this);
    checkButton_->setObjectName(QStringLiteral("checkForUpdatesButton"));
    styleAsLink(checkButton_);
    checkButton_->setToolTip(updater_->unavailableReason()
                                 ? QString::fromStdString(*updater_->unavailableReason())
                                 : QStringLiteral("Look for a newer version of Velmora"));
    column->addWidget(checkButton_, 0, Qt::AlignLeft);

    reason_ = new QLabel(this);
    reason_->setObjectName(QStringLiteral("unavailableReason"));
    reason_->setFont(captionFont(font()));
    reason_->setWordWrap(true);
    QPalette secondary = reason_->palette();
    secondary.setColor(QPalette::WindowText, secondaryColor(secondary));
    reason_->setPalette(secondary);
    // The text is set only here; showState() merely shows or hides the label, so the reason is
    // taken to stay the same for the widget's life.
    if (updater_->unavailableReason())
        reason_->setText(QString::fromStdString(*updater_->unavailableReason()));
    column->addWidget(reason_);

    connect(updateButton_, &QPushButton::clicked, this, [this] { updater_->checkForUpdates(); });
    connect(checkButton_, &QPushButton::clicked, this, [this] { updater_->checkForUpdates(); });
    // Both callbacks ignore the value they get and have showState() read both again, so it does
    // not matter which one changes first.
    bindObservable(updater_->canCheckForUpdates, this, [this](const bool&) { showState(); });
    bindObservable(updater_->pendingUpdateVersion, this,
                   [this](const std::optional<std::string>&) { showState(); });
}

void UpdateControls::showState() {
    const auto& pending = updater_->pendingUpdateVersion.get();
    updateButton_->setVisible(pending.has_value());
    // With no version waiting the old text stays, unseen because the button is hidden.
    if (pending)
        updateButton_->setText(QStringLiteral("Update available: ") + QString::fromStdString(*pending));
    checkButton_->setVisible(!pending);
    checkButton_->setEnabled(updater_->canCheckForUpdates.get());
    reason_->setVisible(!pending && updater_->unavailableReason().has_value());
}

}  // namespace shell
