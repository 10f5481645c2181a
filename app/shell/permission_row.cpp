/*
 * Builds one permission's row and keeps it in step with the monitor. The constructor creates the
 * widgets and sets the texts that depend only on the permission; what depends on the status is
 * left to showState(), which both observable bindings run. Presses travel the other way: the fix
 * button calls the monitor and changes nothing in the row, so a new state appears only once the
 * monitor publishes it. The reopen button calls the function handed to the constructor.
 */
#include "app/shell/permission_row.h"

#include "app/shell/observable_binding.h"
#include "app/shell/shell_style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace shell {

namespace {

// The Screen Recording sentence holds U+2019, which is outside ASCII, so its bytes are decoded
// explicitly as UTF-8.
QString purposeText(Permission permission) {
    return permission == Permission::accessibility
               ? QStringLiteral("Lets your phone move the pointer, click and type on this computer.")
               : QString::fromUtf8("Lets your phone see this computer\u2019s screen.");
}

QString warningText(Permission permission) {
    return permission == Permission::accessibility
               ? QStringLiteral(
                     "The system turned this off, which can happen after an update. Until it is back on, "
                     "your phone can see this computer but not control it.")
               : QStringLiteral(
                     "The system turned this off; it asks again from time to time. Until it is back on, "
                     "your phone sees a black screen.");
}

// The parent owns the label, so callers keep a plain pointer and must not delete it. Word wrap
// lets a long sentence take several lines instead of forcing the row to be as wide as its text.
QLabel* captionLabel(const QString& text, const QFont& base, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(captionFont(base));
    label->setWordWrap(true);
    return label;
}

}  // namespace

QString permissionTitle(Permission permission) {
    return permission == Permission::accessibility ? QStringLiteral("Accessibility")
                                                   : QStringLiteral("Screen Recording");
}

QString permissionStateText(PermissionStatus status) {
    switch (status) {
        case PermissionStatus::granted:
            return QStringLiteral("On");
        case PermissionStatus::missing:
            return QStringLiteral("Off");
        case PermissionStatus::revoked:
            return QStringLiteral("Turned off by the system");
    }
    // Reached only by a value outside the three enumerators. Without a default case the compiler
    // can still warn when a new status is left out of the switch.
    return {};
}

// The coordinates below are fixed for a 16 × 16 canvas, so another size means changing them all.
// The palette matters only for the missing status.
QPixmap permissionStatusSymbol(PermissionStatus status, const QPalette& palette) {
    QPixmap pixmap(16, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    switch (status) {
        case PermissionStatus::granted: {
            // The disc is filled without a pen, which would otherwise add an outline. The check
            // follows because later strokes cover earlier ones.
            painter.setPen(Qt::NoPen);
            painter.setBrush(systemGreen());
            painter.drawEllipse(QRectF(1, 1, 14, 14));
            painter.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.setBrush(Qt::NoBrush);
            painter.drawPolyline(QPolygonF({QPointF(4.6, 8.2), QPointF(7.0, 10.6), QPointF(11.4, 5.6)}));
            break;
        }
        case PermissionStatus::missing: {
            QPen pen(secondaryColor(palette), 1.4);
            // Dash lengths count in pen widths, not pixels: 1.6 × 1.4 gives 2.24 pixels for a dash
            // and for a gap, before the pen's caps lengthen the dashes.
            pen.setDashPattern({1.6, 1.6});
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            // Half the pen falls outside the rectangle: 1.5 − 0.7 = 0.8 on the near side and 14.5
            // + 0.7 = 15.2 on the far side, so the ring is not cut off at the edge.
            painter.drawEllipse(QRectF(1.5, 1.5, 13, 13));
            break;
        }
        case PermissionStatus::revoked: {
            QPainterPath triangle;
            triangle.moveTo(8, 1.2);
            triangle.lineTo(15.2, 14.4);
            triangle.lineTo(0.8, 14.4);
            triangle.closeSubpath();
            painter.setPen(Qt::NoPen);
            painter.fillPath(triangle, systemOrange());
            // The round cap turns the single point into a dot and adds 0.9 at each end of the bar.
            // The bar thus reaches down to 10.3 and the dot starts at 11.2, which leaves a visible
            // gap between them.
            painter.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
            painter.drawLine(QPointF(8, 5.6), QPointF(8, 9.4));
            painter.drawPoint(QPointF(8, 12.1));
            break;
        }
    }
    return pixmap;
}

// The monitor must not be null, since the bindings at the end dereference it. Both it and the
// relaunch function are moved into members, so the body has to use monitor_ and not the emptied
// parameter. The relaunch function may be empty; reopenPressed() checks for that.
PermissionRow::PermissionRow(Permission permission, std::shared_ptr<PermissionMonitor> monitor,
                             bool showsPurpose, std::function<void()> relaunch, QWidget* parent)
    : QWidget(parent),
      permission_(permission),
      monitor_(std::move(monitor)),
      showsPurpose_(showsPurpose),
      relaunch_(std::move(relaunch)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    topLine_ = new QWidget(this);
    topLine_->setObjectName(QStringLiteral("topLine"));
    auto* line = new QHBoxLayout(topLine_);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    icon_ = new QLabel(topLine_);
    icon_->setObjectName(QStringLiteral("statusIcon"));
    // As wide as the symbol, so the texts beside it start at the same place whatever the status.
    icon_->setFixedWidth(16);
    icon_->setAlignment(Qt::AlignCenter);
    line->addWidget(icon_, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    title_ = new QLabel(permissionTitle(permission), topLine_);
    title_->setObjectName(QStringLiteral("title"));
    title_->setFont(calloutFont(font()));
    state_ = new QLabel(topLine_);
    state_->setObjectName(QStringLiteral("state"));
    state_->setFont(captionFont(font()));
    setTextColor(state_, secondaryColor(palette()));
    texts->addWidget(title_);
    texts->addWidget(state_);
    line->addLayout(texts);
    // Takes up the spare width, which keeps the button at the far end of the line.
    line->addSpacerItem(new QSpacerItem(8, 0, QSizePolicy::Expanding, QSizePolicy::Minimum));
    fixButton_ = new QPushButton(topLine_);
    fixButton_->setObjectName(QStringLiteral("fixButton"));
    fixButton_->setFont(captionFont(font()));
    // No settings page grants these on X11: the button asks the display again.
    fixButton_->setToolTip(QStringLiteral("Checks again whether Velmora has ") + permissionTitle(permission) +
                           QStringLiteral("."));
    line->addWidget(fixButton_, 0, Qt::AlignVCenter);
    column->addWidget(topLine_);

    purpose_ = captionLabel(purposeText(permission), font(), this);
    purpose_->setObjectName(QStringLiteral("purpose"));
    setTextColor(purpose_, secondaryColor(palette()));
    // Decided once for the life of the row; showState() never touches this label.
    purpose_->setVisible(showsPurpose_);
    column->addWidget(purpose_);

    // The text is fixed by the permission, so it is set here once and showState() only shows or
    // hides the label.
    warning_ = captionLabel(warningText(permission), font(), this);
    warning_->setObjectName(QStringLiteral("warning"));
    setTextColor(warning_, systemOrange());
    column->addWidget(warning_);

    reopenLine_ = new QWidget(this);
    reopenLine_->setObjectName(QStringLiteral("reopenLine"));
    auto* reopen = new QHBoxLayout(reopenLine_);
    reopen->setContentsMargins(0, 0, 0, 0);
    reopen->setSpacing(6);
    auto* reopenText = captionLabel(
        QStringLiteral("Switched it on? Velmora needs to reopen to see the screen."), font(), reopenLine_);
    reopenText->setObjectName(QStringLiteral("reopenText"));
    setTextColor(reopenText, secondaryColor(palette()));
    reopen->addWidget(reopenText, 1, Qt::AlignVCenter);
    reopenButton_ = new QPushButton(QStringLiteral("Reopen"), reopenLine_);
    reopenButton_->setObjectName(QStringLiteral("reopenButton"));
    reopenButton_->setFont(captionFont(font()));
    reopen->addWidget(reopenButton_, 0, Qt::AlignVCenter);
    column->addWidget(reopenLine_);

    connect(fixButton_, &QPushButton::clicked, this, [this] { fixPressed(); });
    connect(reopenButton_, &QPushButton::clicked, this, [this] { reopenPressed(); });

    // Two sources, one update: the reopen line depends on both values, so each binding ignores the
    // value it is given and lets showState() read the two together.
    bindObservable(monitor_->snapshot, this, [this](const PermissionSnapshot&) { showState(); });
    bindObservable(monitor_->screenRecordingRequested, this, [this](const bool&) { showState(); });
}

// Derives everything from the monitor's current values and keeps no earlier status, so running it
// again without a change gives the same row.
void PermissionRow::showState() {
    const auto& snapshot = monitor_->snapshot.get();
    const auto status = snapshot.status(permission_);
    icon_->setPixmap(permissionStatusSymbol(status, palette()));
    state_->setText(permissionStateText(status));
    // The top line reads as one element: the title and the state.
    topLine_->setAccessibleName(permissionTitle(permission_) + QStringLiteral(", ") +
                                permissionStateText(status));
    // Offered for missing and revoked alike; only the wording differs. The text is also set while
    // the button is hidden, which does no harm.
    fixButton_->setVisible(status != PermissionStatus::granted);
    fixButton_->setText(status == PermissionStatus::revoked ? QStringLiteral("Turn On")
                                                            : QStringLiteral("Fix"));
    warning_->setVisible(status == PermissionStatus::revoked);
    // All three conditions must hold. After a request for Screen Recording the line stays while
    // the status is missing or revoked, and goes as soon as the snapshot says granted. An
    // Accessibility row never shows it, even though it follows the same request flag.
    reopenLine_->setVisible(permission_ == Permission::screenRecording &&
                            monitor_->screenRecordingRequested.get() &&
                            snapshot.screenRecording != PermissionStatus::granted);
}

void PermissionRow::fixPressed() {
    monitor_->fix(permission_);
}

void PermissionRow::reopenPressed() {
    // Without a relaunch function the press does nothing.
    if (!relaunch_) return;
    // This runs inside a Qt signal handler, and Qt does not support exceptions passing through its
    // event loop, so none may leave here.
    try {
        relaunch_();
    } catch (...) {
        // The application keeps running as it was; nothing to show.
    }
}

}  // namespace shell
