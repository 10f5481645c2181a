/*
 * Builds the content of the application's small window and keeps it in step with the host model,
 * the permission monitor and the updater. The constructor creates the sections first and then
 * binds the observable values, since a binding runs at once and writes to those widgets. A change
 * redraws its own part and goes through contentChanged(), which also reads the values that
 * announce nothing. Presses go the other way, to the model or to the functions in the services,
 * and pairing changes come back through the bindings. Showing and hiding the widget starts and
 * ends the permission watch, and a layout request fixes the height to what the visible sections
 * need.
 */
#include "app/shell/menu_bar_content_view.h"

#include "app/shell/observable_binding.h"
#include "app/shell/onboarding_steps.h"
#include "app/shell/permission_row.h"
#include "app/shell/qr_code_view.h"
#include "app/shell/shell_style.h"
#include "app/shell/update_controls.h"

#include <QEvent>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace shell {

namespace {

// The text sizes of the window, from the application's font.
QFont headlineFont(const QFont& base) {
    QFont font = base;
    font.setBold(true);
    return font;
}

// Qt reports a point size of -1 for a font set in pixels, so scaling it would give a negative
// size; 8 points stand in then. A base of 10 points gives 9.2.
QFont subheadlineFont(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * 0.92 : 8);
    return font;
}

// Same rule as subheadlineFont() with a smaller factor: 10 points give 8, and a base sized in
// pixels gives 7.
QFont caption2Font(const QFont& base) {
    QFont font = base;
    font.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * 0.8 : 7);
    return font;
}

// The six-digit code: a monospaced face at title size, its digits spaced apart.
QFont codeFont(const QFont& base) {
    // The base font gives only the size here, 10 points becoming 15; the face is the desktop's
    // fixed-width font, so digits keep their width when the code changes.
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setStyleHint(QFont::Monospace);
    font.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * 1.5 : 14);
    // Absolute spacing is counted in pixels and does not grow with the font.
    font.setLetterSpacing(QFont::AbsoluteSpacing, 4);
    return font;
}

// The parent owns the returned label. The name becomes the object name, read as Latin-1; a null
// name leaves the object name unset.
QLabel* label(const QString& text, const QFont& font, QWidget* parent, const char* name = nullptr) {
    auto* label = new QLabel(parent);
    // Names and codes are shown as they are, never read as markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    if (name) label->setObjectName(QString::fromLatin1(name));
    return label;
}

// Installs the column as the widget's own layout. A widget takes only one, so call this once per
// widget. The margins are cleared because the style's default ones would indent the section
// against its neighbours.
QVBoxLayout* plainColumn(QWidget* widget, int spacing) {
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    return column;
}

// The small pictures of the window, drawn at 16 × 16 in one colour.
enum class Symbol { phone, phoneSlashed, wifi, wifiSlashed, plusCircle, link, checkmark };

// The colour is painted into the pixmap, so a picture does not follow a later change of state or
// palette; callers ask for a new one instead.
QPixmap symbol(Symbol which, const QColor& color) {
    QPixmap pixmap(16, 16);
    // A new pixmap holds undefined pixels until it is filled, so this has to come before the
    // painter draws.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPen pen(color, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // Called last in its cases so that the stroke lies over the finished picture.
    const auto slash = [&] { painter.drawLine(QPointF(2.5, 2.5), QPointF(13.5, 13.5)); };
    switch (which) {
        case Symbol::phone:
        case Symbol::phoneSlashed:
            painter.drawRoundedRect(QRectF(4.5, 1.2, 7, 13.6), 1.8, 1.8);
            painter.drawLine(QPointF(7, 3.2), QPointF(9, 3.2));
            if (which == Symbol::phoneSlashed) slash();
            break;
        case Symbol::wifi:
        case Symbol::wifiSlashed: {
            const QPointF centre(8, 13);
            // Both arcs share the dot's centre. Radius 8 gives a square from (0, 5) to (16, 21),
            // of which only the upper quarter of the circle is drawn, so its lower half running
            // past the pixmap does no harm.
            for (const double radius : {4.2, 8.0}) {
                const QRectF arc(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
                // Qt counts arc angles in sixteenths of a degree, anticlockwise from three
                // o'clock: start 720 is 45 degrees and span 1440 is 90, so the arc opens upwards
                // from 45 to 135 degrees.
                painter.drawArc(arc, 45 * 16, 90 * 16);
            }
            // The brush was switched off above for the outline pictures; the dot needs it to be
            // filled.
            painter.setBrush(color);
            painter.drawEllipse(centre, 1.1, 1.1);
            if (which == Symbol::wifiSlashed) slash();
            break;
        }
        case Symbol::plusCircle:
            painter.drawEllipse(QRectF(1.5, 1.5, 13, 13));
            painter.drawLine(QPointF(8, 4.8), QPointF(8, 11.2));
            painter.drawLine(QPointF(4.8, 8), QPointF(11.2, 8));
            break;
        case Symbol::link:
            // The two links span x from 1.5 to 9 and from 7 to 14.5, so they overlap by 2 and read
            // as joined.
            painter.drawRoundedRect(QRectF(1.5, 5.5, 7.5, 5), 2.5, 2.5);
            painter.drawRoundedRect(QRectF(7, 5.5, 7.5, 5), 2.5, 2.5);
            break;
        case Symbol::checkmark:
            painter.drawPolyline(QPolygonF({QPointF(3, 8.5), QPointF(6.5, 12), QPointF(13, 4.5)}));
            break;
    }
    return pixmap;
}

// The header's phone, filled in the accent colour.
QPixmap headerPhone(const QColor& tint) {
    QPixmap pixmap(18, 22);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawRoundedRect(QRectF(3, 1, 12, 20), 3, 3);
    // The white screen lies inside the body just drawn, leaving 1.6 of the tint at the sides and
    // 2.2 at the top and bottom. Drawn first, it would be covered.
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(4.6, 3.2, 8.8, 15.6), 1.2, 1.2);
    return pixmap;
}

QPushButton* linkButton(const QString& text, QWidget* parent, const char* name) {
    auto* button = new QPushButton(text, parent);
    button->setObjectName(QString::fromLatin1(name));
    styleAsLink(button);
    return button;
}

}  // namespace

// A filled circle whose colour tells at a glance whether the computer is ready.
class StatusDot final : public QWidget {
public:
    explicit StatusDot(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("statusDot"));
        setFixedSize(9, 9);
    }
    void setColor(const QColor& color) {
        // showStatusDot() runs on several kinds of change that often leave the colour as it was;
        // those cost no repaint. The colour starts invalid, so the first real one is taken.
        if (color == color_) return;
        color_ = color;
        update();
    }
    const QColor& color() const { return color_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color_);
        painter.drawEllipse(QRectF(0, 0, width(), height()));
    }

private:
    QColor color_;
};

// The white rounded square the QR code sits on.
class QRCodeFrame final : public QWidget {
public:
    // The frame's side is the code plus the inset on both sides: 180 + 2 * 6 = 192. The code is
    // placed by hand without a layout, which holds because the frame's size is fixed.
    static constexpr int codeSide = 180;
    static constexpr int inset = 6;

    explicit QRCodeFrame(QWidget* parent) : QWidget(parent), code_(new QRCodeView({}, this)) {
        setObjectName(QStringLiteral("qrFrame"));
        setFixedSize(codeSide + 2 * inset, codeSide + 2 * inset);
        code_->setObjectName(QStringLiteral("qrCode"));
        code_->setGeometry(inset, inset, codeSide, codeSide);
    }
    QRCodeView* code() const { return code_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        // White whatever the palette, so that the code keeps a light surround under a dark theme
        // too.
        painter.setBrush(Qt::white);
        painter.drawRoundedRect(QRectF(rect()), 10, 10);
    }

private:
    QRCodeView* code_;
};

// The sections read model_, permissions_, updater_ and services_ while they are built, so those
// members are set before any make function runs. The bindings come after the last section, because
// their first runs use widgets from all over the window.
MenuBarContentView::MenuBarContentView(std::shared_ptr<host::HostModel> model,
                                       std::shared_ptr<PermissionMonitor> permissions,
                                       std::shared_ptr<Updater> updater, Services services, QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      permissions_(std::move(permissions)),
      updater_(std::move(updater)),
      services_(std::move(services)) {
    setObjectName(QStringLiteral("menuBarContent"));
    // The width never follows the content; sizeHint() works out the height for this same width.
    setFixedWidth(panelWidth);
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(margin, margin, margin, margin);
    column_->setSpacing(sectionSpacing);
    column_->addWidget(makeHeader());
    column_->addWidget(makePermissionSection());
    column_->addWidget(makePairingPanel());
    column_->addWidget(makeStatusPanel());
    column_->addWidget(makePairedDevices());
    auto* divider = new QFrame(this);
    divider->setObjectName(QStringLiteral("divider"));
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column_->addWidget(divider);
    column_->addWidget(makeFooter());

    // Every source the content reads. A change redraws what depends on it and re-reads the
    // paired phones and the login item, which announce nothing themselves.
    bindObservable(permissions_->lastRevocation, this, [this](const std::optional<Permission>&) {
        // A revocation outranks every other state in status(), so the dot is worked out again both
        // when one appears and when it is cleared.
        showStatusDot();
        contentChanged();
    });
    bindObservable(permissions_->snapshot, this, [this](const PermissionSnapshot& snapshot) {
        showStatusDot();
        // A change of the Accessibility status (not the first display) reads the trust again.
        if (built_ && snapshot.accessibility != shownAccessibility_) refreshAccessibilityTrust();
        // Stored after the comparison above, which needs the previous value. A change of Screen
        // Recording alone therefore does not read the trust again.
        shownAccessibility_ = snapshot.accessibility;
        contentChanged();
    });
    bindObservable(model_->isAdvertising, this, [this](const bool&) {
        showStatusDot();
        showAdvertising();
        contentChanged();
    });
    bindObservable(model_->isPairing, this, [this](const bool&) {
        // Every opening or closing of a pairing window starts the copy button afresh.
        if (built_) setLinkCopied(false);
        showPairingState();
        contentChanged();
    });
    bindObservable(model_->activePairingURL, this, [this](const std::optional<std::string>&) {
        showPairingLink();
        contentChanged();
    });
    bindObservable(model_->activeSAS, this, [this](const std::optional<std::string>&) {
        showPairingCode();
        contentChanged();
    });
    bindObservable(model_->launchAtLogin, this, [this](const bool&) {
        showLaunchAtLogin();
        contentChanged();
    });
    bindObservable(model_->lastError, this, [this](const std::optional<std::string>&) {
        showLastError();
        contentChanged();
    });
    bindObservable(updater_->canCheckForUpdates, this, [this](const bool&) { contentChanged(); });
    bindObservable(updater_->pendingUpdateVersion, this,
                   [this](const std::optional<std::string>&) { contentChanged(); });
    // Has to follow the bindings: while it is false contentChanged() returns at once, and the call
    // below then does the reading once instead of once per binding.
    built_ = true;
    contentChanged();
}

// hideEvent() cannot be relied on here: once this destructor has finished, the hiding done by
// QWidget's own destructor no longer reaches the override in this class.
MenuBarContentView::~MenuBarContentView() {
    // Destroyed while on screen (its window deleted while open): the watch ends with it.
    if (watching_) permissions_->endWatching();
}

QWidget* MenuBarContentView::makeHeader() {
    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("header"));
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    auto* phone = new QLabel(header);
    phone->setObjectName(QStringLiteral("headerSymbol"));
    phone->setPixmap(headerPhone(palette().color(QPalette::Highlight)));
    row->addWidget(phone, 0, Qt::AlignVCenter);
    auto* names = new QVBoxLayout;
    names->setSpacing(1);
    names->addWidget(label(QStringLiteral("Velmora"), headlineFont(font()), header, "appName"));
    // The device's name is read once, when the window is built; no binding updates it.
    auto* device =
        label(QString::fromStdString(model_->deviceName()), captionFont(font()), header, "deviceName");
    setTextColor(device, secondaryColor(palette()));
    names->addWidget(device);
    row->addLayout(names);
    row->addStretch(1);
    statusDot_ = new StatusDot(header);
    row->addWidget(statusDot_, 0, Qt::AlignVCenter);
    return header;
}

QWidget* MenuBarContentView::makePermissionSection() {
    auto* section = new QWidget(this);
    section->setObjectName(QStringLiteral("permissionSection"));
    auto* column = plainColumn(section, 8);
    auto* heading = label(QStringLiteral("Permissions"), captionFont(font()), section, "permissionsHeading");
    setTextColor(heading, secondaryColor(palette()));
    column->addWidget(heading);
    for (const auto permission : {Permission::accessibility, Permission::screenRecording}) {
        auto* row = new PermissionRow(permission, permissions_, false, services_.relaunch, section);
        row->setObjectName(permission == Permission::accessibility ? QStringLiteral("accessibilityRow")
                                                                   : QStringLiteral("screenRecordingRow"));
        column->addWidget(row);
    }
    return section;
}

// Built once and afterwards only shown or hidden. showPairingState() decides on the whole panel,
// while showPairingLink() and showPairingCode() decide on the parts that appear when their value
// exists.
QWidget* MenuBarContentView::makePairingPanel() {
    pairingPanel_ = new QWidget(this);
    pairingPanel_->setObjectName(QStringLiteral("pairingPanel"));
    auto* column = plainColumn(pairingPanel_, 10);
    auto* title = label(QStringLiteral("Scan with the Velmora app"), subheadlineFont(font()), pairingPanel_,
                        "scanTitle");
    QFont semibold = title->font();
    semibold.setWeight(QFont::DemiBold);
    title->setFont(semibold);
    column->addWidget(title, 0, Qt::AlignHCenter);

    auto* frame = new QRCodeFrame(pairingPanel_);
    // Both pointers are kept: the frame is hidden as a whole, so that no empty white square
    // remains, while the inner view receives the link.
    qrFrame_ = frame;
    qrCode_ = frame->code();
    column->addWidget(frame, 0, Qt::AlignHCenter);

    codeColumn_ = new QWidget(pairingPanel_);
    codeColumn_->setObjectName(QStringLiteral("codeColumn"));
    auto* codeLines = plainColumn(codeColumn_, 2);
    auto* confirm = label(QStringLiteral("Confirm this code matches your phone"), caption2Font(font()),
                          codeColumn_, "confirmCode");
    setTextColor(confirm, secondaryColor(palette()));
    codeLines->addWidget(confirm, 0, Qt::AlignHCenter);
    code_ = label({}, codeFont(font()), codeColumn_, "code");
    codeLines->addWidget(code_, 0, Qt::AlignHCenter);
    column->addWidget(codeColumn_, 0, Qt::AlignHCenter);

    copyLinkButton_ = new QPushButton(pairingPanel_);
    copyLinkButton_->setObjectName(QStringLiteral("copyLinkButton"));
    copyLinkButton_->setToolTip(
        QStringLiteral("The link holds this pairing's code. It leaves the clipboard when pairing ends."));
    column->addWidget(copyLinkButton_, 0, Qt::AlignHCenter);
    connect(copyLinkButton_, &QPushButton::clicked, this, [this] {
        model_->copyPairingLink();
        // The button changes on the press and keeps its "Copied" text until isPairing next
        // changes.
        setLinkCopied(true);
    });
    // The button is created without text or icon; this first call supplies both.
    setLinkCopied(false);

    auto* cancel = new QPushButton(QStringLiteral("Cancel pairing"), pairingPanel_);
    cancel->setObjectName(QStringLiteral("cancelPairingButton"));
    column->addWidget(cancel, 0, Qt::AlignHCenter);
    // Nothing is redrawn here: the panels change places when the model's isPairing changes.
    connect(cancel, &QPushButton::clicked, this, [this] { model_->stopPairing(); });
    return pairingPanel_;
}

// The counterpart of the pairing panel, shown while no pairing runs. The icon and text stay empty
// until showAdvertising() fills them.
QWidget* MenuBarContentView::makeStatusPanel() {
    statusPanel_ = new QWidget(this);
    statusPanel_->setObjectName(QStringLiteral("statusPanel"));
    auto* column = plainColumn(statusPanel_, 6);
    auto* line = new QHBoxLayout;
    line->setSpacing(6);
    advertisingIcon_ = new QLabel(statusPanel_);
    advertisingIcon_->setObjectName(QStringLiteral("advertisingSymbol"));
    line->addWidget(advertisingIcon_, 0, Qt::AlignVCenter);
    advertisingText_ = label({}, subheadlineFont(font()), statusPanel_, "advertising");
    line->addWidget(advertisingText_, 1, Qt::AlignVCenter);
    column->addLayout(line);
    auto* pair = new QPushButton(QStringLiteral("Pair New Device"), statusPanel_);
    pair->setObjectName(QStringLiteral("pairNewDeviceButton"));
    pair->setIcon(QIcon(symbol(Symbol::plusCircle, palette().color(QPalette::ButtonText))));
    pair->setDefault(true);
    column->addWidget(pair, 0, Qt::AlignLeft);
    connect(pair, &QPushButton::clicked, this, [this] { model_->startPairing(); });
    return statusPanel_;
}

// Only the heading and an empty layout are made here; showPairedDevices() fills the layout. The
// section starts hidden so that the heading does not stand over an empty list.
QWidget* MenuBarContentView::makePairedDevices() {
    pairedDevices_ = new QWidget(this);
    pairedDevices_->setObjectName(QStringLiteral("pairedDevices"));
    auto* column = plainColumn(pairedDevices_, 4);
    auto* heading =
        label(QStringLiteral("Paired devices"), captionFont(font()), pairedDevices_, "devicesHeading");
    setTextColor(heading, secondaryColor(palette()));
    column->addWidget(heading);
    deviceRows_ = new QVBoxLayout;
    deviceRows_->setSpacing(4);
    column->addLayout(deviceRows_);
    pairedDevices_->setVisible(false);
    return pairedDevices_;
}

QWidget* MenuBarContentView::makeFooter() {
    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("footer"));
    auto* column = plainColumn(footer, 8);

    launchAtLoginSwitch_ = new SwitchToggle(QStringLiteral("Launch at login"), footer);
    launchAtLoginSwitch_->setObjectName(QStringLiteral("launchAtLoginSwitch"));
    launchAtLoginSwitch_->setFont(calloutFont(font()));
    column->addWidget(launchAtLoginSwitch_);
    connect(launchAtLoginSwitch_, &SwitchToggle::clicked, this, [this](bool on) {
        model_->setLaunchAtLogin(on);
        // A refusal leaves the model as it was; the switch shows what the model holds.
        showLaunchAtLogin();
    });

    approveButton_ = linkButton(QString::fromUtf8("Approve in Login Items\u2026"), footer, "approveButton");
    approveButton_->setFont(captionFont(font()));
    approveButton_->setToolTip(
        QStringLiteral("The system is holding the login item until you allow it in the system settings."));
    // Hidden until readUnobserved() finds the login item on and awaiting approval.
    approveButton_->setVisible(false);
    column->addWidget(approveButton_, 0, Qt::AlignLeft);
    connect(approveButton_, &QPushButton::clicked, this, [this] {
        // A popup grabs the mouse and keyboard and would stay above the settings window, so it
        // goes before that window opens.
        stepAsideIfPopup();
        if (services_.openLoginItemsSettings) services_.openLoginItemsSettings();
    });

    auto* updates = new UpdateControls(updater_, footer);
    updates->setObjectName(QStringLiteral("updateRow"));
    column->addWidget(updates);

    lastError_ = new ClampedLabel(2, footer);
    lastError_->setObjectName(QStringLiteral("lastError"));
    lastError_->setFont(caption2Font(font()));
    setTextColor(lastError_, systemRed());
    column->addWidget(lastError_);

    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(0);
    auto* setUp = linkButton(QString::fromUtf8("Set Up Velmora\u2026"), footer, "setUpButton");
    bottom->addWidget(setUp);
    bottom->addStretch(1);
    auto* quit = linkButton(QStringLiteral("Quit Velmora"), footer, "quitButton");
    bottom->addWidget(quit);
    column->addLayout(bottom);
    connect(setUp, &QPushButton::clicked, this, [this] {
        stepAsideIfPopup();
        // Calling an empty std::function throws, so a service that was not supplied makes the
        // press do nothing.
        if (services_.showOnboarding) services_.showOnboarding();
    });
    connect(quit, &QPushButton::clicked, this, [this] {
        if (services_.quit) services_.quit();
    });
    return footer;
}

// The first matching reason wins: a revocation, then a missing permission, then the advertising
// state. With Accessibility just revoked and advertising stopped, for example, the dot is red and
// names the permission, not the network.
MenuBarContentView::Status MenuBarContentView::status() const {
    if (const auto revoked = permissions_->lastRevocation.get())
        return {systemRed(), QStringLiteral("The system turned off ") + permissionTitle(*revoked)};
    const auto& snapshot = permissions_->snapshot.get();
    // Any status other than granted counts as off, for either permission. The advertising state
    // below is reached only with both granted.
    if (snapshot.accessibility != PermissionStatus::granted ||
        snapshot.screenRecording != PermissionStatus::granted)
        return {systemOrange(), QStringLiteral("A permission is off")};
    return model_->isAdvertising.get()
               ? Status{systemGreen(), QStringLiteral("Ready, and discoverable on your network")}
               : Status{systemOrange(), QStringLiteral("Not advertising")};
}

void MenuBarContentView::showStatusDot() {
    const Status shown = status();
    statusDot_->setColor(shown.color);
    // The same sentence serves as tooltip and accessible name, so the state does not rest on the
    // colour alone.
    statusDot_->setToolTip(shown.help);
    statusDot_->setAccessibleName(shown.help);
}

// One flag drives both panels in opposite directions, so exactly one of them is meant to show at a
// time.
void MenuBarContentView::showPairingState() {
    const bool pairing = model_->isPairing.get();
    pairingPanel_->setVisible(pairing);
    statusPanel_->setVisible(!pairing);
    // The paired phones are shown again, read afresh, when readUnobserved() runs.
}

void MenuBarContentView::showPairingLink() {
    const auto& link = model_->activePairingURL.get();
    qrFrame_->setVisible(link.has_value());
    // Without a link the view gets an empty string, so the previous pairing's link does not stay
    // in the hidden widget.
    qrCode_->setString(link.value_or(std::string()));
}

void MenuBarContentView::showPairingCode() {
    const auto& code = model_->activeSAS.get();
    // Hides the request to compare codes together with the code, so the text never asks about a
    // code that is not there.
    codeColumn_->setVisible(code.has_value());
    code_->setText(QString::fromStdString(code.value_or(std::string())));
}

// Text and icon change together with the flag. It is called for a press, for each later change of
// isPairing, and once while the panel is built.
void MenuBarContentView::setLinkCopied(bool copied) {
    linkCopied_ = copied;
    const QColor color = palette().color(QPalette::ButtonText);
    copyLinkButton_->setText(copied ? QString::fromUtf8("Copied \u2014 paste it in the browser")
                                    : QStringLiteral("Copy Link for a Browser"));
    copyLinkButton_->setIcon(QIcon(symbol(copied ? Symbol::checkmark : Symbol::link, color)));
}

void MenuBarContentView::showAdvertising() {
    const bool advertising = model_->isAdvertising.get();
    advertisingText_->setText(advertising ? QStringLiteral("Discoverable on this network")
                                          : QStringLiteral("Not advertising"));
    advertisingIcon_->setPixmap(
        symbol(advertising ? Symbol::wifi : Symbol::wifiSlashed, palette().color(QPalette::WindowText)));
}

// Runs for a change in the model and also right after a press, when an unchanged value in the
// model might trigger no binding.
void MenuBarContentView::showLaunchAtLogin() {
    launchAtLoginSwitch_->setChecked(model_->launchAtLogin.get());
}

void MenuBarContentView::showLastError() {
    const auto& error = model_->lastError.get();
    lastError_->setVisible(error.has_value());
    lastError_->setText(QString::fromStdString(error.value_or(std::string())));
    // Qt shows no tooltip for an empty text, so clearing the error clears this too.
    lastError_->setToolTip(lastError_->text());
}

// Reads what has no observable value behind it. Because contentChanged() calls it on every change,
// these parts are as fresh as the latest change, showing or revocation, and not fresher.
void MenuBarContentView::readUnobserved() {
    showPairedDevices(model_->pairedDevices());
    // The system is asked (a file read on this desktop) only while the item is on.
    approveButton_->setVisible(model_->launchAtLogin.get() && services_.loginItemStatus &&
                               services_.loginItemStatus() == platform::LoginItemStatus::requiresApproval);
}

void MenuBarContentView::showPairedDevices(const std::vector<kit::PeerRecord>& records) {
    // Set before the early return below: opening or closing a pairing window changes the
    // visibility even when the list is the same.
    pairedDevices_->setVisible(!model_->isPairing.get() && !records.empty());
    // An unchanged list keeps its rows, so frequent calls neither flicker nor replace a button
    // that is being pressed. A changed name or revocation mark in one record rebuilds them all.
    if (shownDevices_ == records) return;
    shownDevices_ = records;
    // The old rows go on a later turn: a row's own Revoke press may be what rebuilds the list.
    while (auto* item = deviceRows_->takeAt(0)) {
        // takeAt() hands over the layout item but not the widget inside it, which still belongs to
        // its parent; the two are therefore disposed of separately.
        if (auto* row = item->widget()) {
            // Deletion is deferred, so the row is hidden now to keep it from showing beside its
            // replacement.
            row->hide();
            row->deleteLater();
        }
        delete item;
    }
    const QColor primary = palette().color(QPalette::WindowText);
    const QColor secondary = secondaryColor(palette());
    for (const auto& record : records) {
        auto* row = new QWidget(pairedDevices_);
        row->setObjectName(QStringLiteral("deviceRow"));
        // All rows share one object name; the fingerprint tells which phone a row stands for.
        row->setProperty("peer", QString::fromStdString(record.peerID.fingerprint()));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(6);
        auto* icon = new QLabel(row);
        icon->setObjectName(QStringLiteral("deviceSymbol"));
        icon->setPixmap(symbol(record.isRevoked ? Symbol::phoneSlashed : Symbol::phone,
                               record.isRevoked ? secondary : primary));
        line->addWidget(icon, 0, Qt::AlignVCenter);
        line->addWidget(label(QString::fromStdString(record.displayName), font(), row, "deviceName"), 0,
                        Qt::AlignVCenter);
        line->addStretch(1);
        // A revoked phone stays in the list, with the slashed picture in the secondary colour and
        // nothing left to press.
        if (!record.isRevoked) {
            auto* revoke = linkButton(QStringLiteral("Revoke"), row, "revokeButton");
            revoke->setFont(captionFont(font()));
            line->addWidget(revoke, 0, Qt::AlignVCenter);
            // The peer's identifier is captured by value, because the record belongs to the
            // caller's vector, which may be gone when the button is pressed.
            connect(revoke, &QPushButton::clicked, this, [this, peer = record.peerID] {
                model_->revoke(peer);
                // The list announces no change itself, so it is read again here; that rebuilds the
                // rows, including the one whose button is running this code.
                contentChanged();
            });
        }
        deviceRows_->addWidget(row);
        // A child added to a parent that is already on screen does not become visible at once by
        // itself.
        row->show();
    }
}

// Passes the answer on to the model. It runs on showing and when the Accessibility status changes;
// without a function to ask, the model is told false.
void MenuBarContentView::refreshAccessibilityTrust() {
    model_->isAccessibilityTrusted.set(services_.accessibilityTrusted ? services_.accessibilityTrusted()
                                                                      : false);
}

void MenuBarContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A widget can receive more than one show event, for instance when its window is restored. The
    // flag keeps each beginWatching() paired with one endWatching().
    if (watching_) return;
    watching_ = true;
    permissions_->beginWatching();
    refreshAccessibilityTrust();
    // The paired phones and the login item may have changed while the widget was hidden, so they
    // are read afresh.
    contentChanged();
}

void MenuBarContentView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // A hide without a counted show must not end a watch this widget did not begin. The destructor
    // relies on the same flag.
    if (!watching_) return;
    watching_ = false;
    permissions_->endWatching();
}

void MenuBarContentView::stepAsideIfPopup() {
    // Only a popup is hidden; the same content in an ordinary window stays open. Hiding the window
    // also reaches hideEvent(), which ends the watch.
    if (window()->windowType() == Qt::Popup) window()->hide();
}

void MenuBarContentView::contentChanged() {
    // The bindings' first runs at construction are followed by one full read.
    if (!built_) return;
    // Comes before updateGeometry(), since it shows and hides parts and thereby changes the size
    // that is then announced.
    readUnobserved();
    updateGeometry();
}

bool MenuBarContentView::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // The sections' layouts have settled by the time the request reaches the content, which then
    // takes the height they need (a panel holding it follows).
    if (event->type() == QEvent::LayoutRequest) {
        const int needed = sizeHint().height();
        // setFixedHeight() sets both limits and can itself cause another layout request. Comparing
        // first lets that round end as soon as the height fits.
        if (minimumHeight() != needed || maximumHeight() != needed) setFixedHeight(needed);
    }
    return handled;
}

QSize MenuBarContentView::sizeHint() const {
    // Wrapped text gets taller as it gets narrower, so when any section depends on its width the
    // height is asked for at the panel's real width, margins included.
    const int height = column_->hasHeightForWidth() ? column_->totalHeightForWidth(panelWidth)
                                                    : column_->totalSizeHint().height();
    return QSize(panelWidth, height);
}

}  // namespace shell
