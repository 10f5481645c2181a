/*
 * Builds the onboarding pages as Qt widgets, together with the painted pieces they share: symbols,
 * cards, a line-clamped text and a switch. The factory at the end picks a page for a step and
 * hands it its services as callbacks and shared objects. Pages whose content changes follow one
 * path: a click or an observed change updates a member or the model, then showState writes that
 * state to the widgets. showState therefore needs the widgets to exist, so constructors call or
 * bind it last. Callbacks that may outlive a page reach it through a QPointer, and since they
 * touch widgets they must arrive on the GUI thread.
 */
#include "app/shell/onboarding_steps.h"

#include "app/shell/observable_binding.h"
#include "app/shell/permission_row.h"
#include "app/shell/shell_style.h"
#include "platform/log.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QPushButton>
#include <QTextLayout>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace shell {

namespace {

// The logger is a function-local static, built on first use, so it does not depend on the order in
// which statics of different files are initialised.
const platform::Logger& log() {
    static const platform::Logger logger("onboarding");
    return logger;
}

// Type sizes relative to the application's font, whose size stands for the body text.
QFont scaledFont(const QFont& base, double factor, QFont::Weight weight) {
    QFont font = base;
    // pointSizeF is -1 for a font whose size was set in pixels. Such a font keeps its size and
    // changes only in weight, because scaling -1 would ask Qt for an invalid size.
    if (base.pointSizeF() > 0) font.setPointSizeF(base.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}
QFont title2Font(const QFont& base) {
    // The ratio takes 13 points as the body size: a 13-point font gives a 17-point title, a
    // 26-point one gives 34.
    return scaledFont(base, 17.0 / 13.0, QFont::DemiBold);
}
QFont headlineFont(const QFont& base) {
    return scaledFont(base, 1.0, QFont::DemiBold);
}
QFont calloutTextFont(const QFont& base) {
    // Slightly smaller than the body: 13 points become 12.
    return scaledFont(base, 12.0 / 13.0, QFont::Normal);
}

QColor tintColor(const QPalette& palette) {
    return palette.color(QPalette::Highlight);
}
// The faint fill of the number circles; the cards use it at half strength.
QColor quaternaryFill(const QPalette& palette, double opacity = 1.0) {
    QColor color = palette.color(QPalette::WindowText);
    // The cards pass 0.5 and get an alpha of 0.05; the switch passes 2.0 for its off state and
    // gets 0.2. The product must stay within 0 to 1, so opacity may not exceed 10.
    color.setAlphaF(0.1 * opacity);
    return color;
}

// Texts shown as they are: a folder's path or an error may hold anything.
QLabel* plainLabel(const QString& text, const QFont& font, QWidget* parent, bool wraps = true) {
    auto* label = new QLabel(parent);
    // QLabel's default format guesses from the content whether a text is markup. Plain text turns
    // that off, so angle brackets in a path or an error appear as characters.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(font);
    label->setWordWrap(wraps);
    return label;
}

QVBoxLayout* pageColumn(QWidget* page, int spacing) {
    // Giving the page to the layout's constructor installs the layout on it, and widgets added
    // later become the page's children. A widget can hold one such layout, so call this once per
    // page.
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    return column;
}

// A button in the accent colour, for the one action a card urges.
void makeProminent(QPushButton* button) {
    QPalette palette = button->palette();
    // The Disabled group is left out on purpose: a button switched off while work runs keeps its
    // usual greyed look instead of the accent colour.
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Button, palette.color(group, QPalette::Highlight));
        palette.setColor(group, QPalette::ButtonText, palette.color(group, QPalette::HighlightedText));
    }
    button->setPalette(palette);
}

QString pathText(const std::filesystem::path& path) {
    // decodeName turns the bytes of a native file name into a QString. It takes char data, so this
    // relies on paths being char-based, as they are on POSIX systems.
    return QFile::decodeName(path.c_str());
}

// The number of an instruction row on its faint circle.
class NumberBadge final : public QWidget {
public:
    NumberBadge(int number, QWidget* parent) : QWidget(parent), number_(QString::number(number)) {
        QFont font = calloutTextFont(this->font());
        // calloutTextFont sets the weight to normal, so the heavier weight has to be applied after
        // it.
        font.setWeight(QFont::DemiBold);
        setFont(font);
        // setFixedSize also resizes the widget at once. instruction() depends on that: it reads
        // height() as 20 to line up the baselines before a layout has run.
        setFixedSize(20, 20);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // A painter opened on a widget starts with the widget's own font, so the number comes out
        // in the font set in the constructor, the same one instruction() measures.
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(quaternaryFill(palette()));
        painter.drawEllipse(QRectF(rect()));
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(rect(), Qt::AlignCenter, number_);
    }

private:
    QString number_;
};

}  // namespace

// Draws one of the known symbols in the given colour, each on the same grid and scaled to a square
// of size pixels. A name that matches no branch gives a fully transparent pixmap of that size, not
// a null one.
QPixmap onboardingSymbol(const QString& name, const QColor& color, int size) {
    QPixmap pixmap(size, size);
    // A new QPixmap has undefined content, so it must be cleared before something with transparent
    // parts is drawn on it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // The pen scales with the shape: at size 48 a unit is 2 pixels and the 1.7 stroke becomes 3.4
    // pixels wide.
    painter.scale(size / 24.0, size / 24.0);  // drawn on a 24-unit grid
    const QPen stroke(color, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(stroke);
    painter.setBrush(Qt::NoBrush);
    if (name == QLatin1String("folder.badge.plus")) {
        QPainterPath folder;
        folder.moveTo(2.5, 19.5);
        folder.lineTo(2.5, 5.5);
        folder.lineTo(9, 5.5);
        folder.lineTo(11, 7.5);
        folder.lineTo(14, 7.5);
        // The outline is left open at the upper right to make room for the badge. The disc below
        // is centred at (18.5, 7.5) with radius 5, so it covers y from 2.5 to 12.5, and the right
        // edge starts under it at 14.
        folder.moveTo(21.5, 14);
        folder.lineTo(21.5, 19.5);
        folder.lineTo(2.5, 19.5);
        folder.moveTo(2.5, 10);
        folder.lineTo(13.5, 10);
        painter.drawPath(folder);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QPointF(18.5, 7.5), 5, 5);
        // The plus is white whatever the colour argument is, because it lies on a disc filled with
        // that colour.
        painter.setPen(QPen(Qt::white, 1.7, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(18.5, 5), QPointF(18.5, 10));
        painter.drawLine(QPointF(16, 7.5), QPointF(21, 7.5));
    } else if (name == QLatin1String("trash")) {
        painter.drawLine(QPointF(3.5, 6), QPointF(20.5, 6));
        painter.drawPolyline(QPolygonF({QPointF(9, 6), QPointF(9, 3), QPointF(15, 3), QPointF(15, 6)}));
        painter.drawPolyline(
            QPolygonF({QPointF(5.5, 6), QPointF(6.8, 21), QPointF(17.2, 21), QPointF(18.5, 6)}));
        painter.drawLine(QPointF(10, 10), QPointF(10, 17));
        painter.drawLine(QPointF(14, 10), QPointF(14, 17));
    } else if (name == QLatin1String("hand.raised")) {
        QPainterPath hand;
        hand.addRoundedRect(QRectF(6, 10, 12, 12), 4.5, 4.5);
        // Four fingers, each 3 wide, stand side by side from x 6 to 18, exactly the width of the
        // palm. The outer two start at 4.5 and the inner two at 2.5; being 11 high, they reach
        // past the palm's top edge at 10.
        for (const double x : {6.0, 9.0, 12.0, 15.0})
            hand.addRoundedRect(QRectF(x, x == 6.0 || x == 15.0 ? 4.5 : 2.5, 3, 11), 1.5, 1.5);
        QPainterPath thumb;
        // The thumb is built around the origin so that it turns about its own base. The transform
        // applies the rotation first and the move to (5, 16) second, which leaves its tip leaning
        // up and to the left.
        thumb.addRoundedRect(QRectF(-1.5, -6, 3, 9), 1.5, 1.5);
        hand.addPath(QTransform().translate(5, 16).rotate(-35).map(thumb));
        painter.drawPath(hand.simplified());
    } else if (name == QLatin1String("checkmark")) {
        painter.setPen(QPen(color, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.drawPolyline(QPolygonF({QPointF(4.5, 12.5), QPointF(9.5, 17.5), QPointF(19.5, 6)}));
    } else if (name == QLatin1String("iphone.gen3")) {
        painter.drawRoundedRect(QRectF(6.5, 1.5, 11, 21), 3, 3);
        // Filled without a pen: a 1.7 stroke around a shape only 1.6 high would more than double
        // its height.
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawRoundedRect(QRectF(10, 3.5, 4, 1.6), 0.8, 0.8);
    }
    return pixmap;
}

// The heading.

StepTitle::StepTitle(const QString& title, const QString& detail, QWidget* parent) : QWidget(parent) {
    auto* column = pageColumn(this, 6);
    auto* heading = plainLabel(title, title2Font(font()), this);
    heading->setObjectName(QStringLiteral("stepTitle"));
    auto* paragraph = plainLabel(detail, font(), this);
    paragraph->setObjectName(QStringLiteral("stepDetail"));
    setTextColor(paragraph, secondaryColor(palette()));
    column->addWidget(heading);
    column->addWidget(paragraph);
}

// The cards.

OnboardingCard::OnboardingCard(QWidget* parent) : QWidget(parent) {
    // Expanding makes a card take the full width of its column, so cards on a page line up
    // whatever the length of their texts.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void OnboardingCard::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // Only the background is painted here. Child widgets are drawn after their parent, so the
    // labels and buttons of a card land on top of it.
    painter.setBrush(quaternaryFill(palette(), 0.5));
    painter.drawRoundedRect(QRectF(rect()), 10, 10);
}

OfferCard::OfferCard(const QString& symbol, const QString& title, const QString& detail, QWidget* actions,
                     QWidget* parent)
    : OnboardingCard(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(12);

    const int symbolSize = QFontMetrics(title2Font(font())).height() + 2;
    auto* image = new QLabel(this);
    image->setObjectName(QStringLiteral("symbol"));
    image->setPixmap(onboardingSymbol(symbol, tintColor(palette()), symbolSize));
    // The fixed width keeps the texts of different cards aligned whatever the symbol: they start
    // at 12 margin + 28 symbol + 12 spacing = 52 pixels.
    image->setFixedWidth(28);
    image->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    row->addWidget(image, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    auto* heading = plainLabel(title, headlineFont(font()), this);
    heading->setObjectName(QStringLiteral("cardTitle"));
    // Kept as a member because the text may change later; the welcome page creates its cards with
    // an empty detail and fills it in from showState.
    detail_ = plainLabel(detail, calloutTextFont(font()), this);
    detail_->setObjectName(QStringLiteral("cardDetail"));
    setTextColor(detail_, secondaryColor(palette()));
    column->addWidget(heading);
    column->addWidget(detail_);
    // The card becomes the owner of the widget passed in, which is why callers can create their
    // buttons without a parent. A null pointer gives a card with text alone.
    if (actions) {
        actions->setParent(this);
        column->addWidget(actions, 0, Qt::AlignLeft);
    }
    row->addLayout(column, 1);
}

void OfferCard::setDetail(const QString& detail) {
    detail_->setText(detail);
}

QString OfferCard::detail() const {
    return detail_->text();
}

// The clamped text.

ClampedLabel::ClampedLabel(int maxLines, QWidget* parent)
    : QWidget(parent), maxLines_(std::max(1, maxLines)) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Layouts ask a widget without a layout of its own for heightForWidth only when its size
    // policy has this flag; overriding the method is not enough.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ClampedLabel::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    // The text is painted by hand and may be cut, so assistive tools get the full text through the
    // accessible name. updateGeometry is needed as well as update, since a new text can change the
    // number of lines and so the height.
    setAccessibleName(text_);
    updateGeometry();
    update();
}

// Breaks the text for a width and returns at most maxLines_ lines, ready to draw. Both
// heightForWidth and paintEvent use it, so the height asked for matches the lines painted. An
// empty text or a width of zero or less gives an empty list.
QStringList ClampedLabel::visibleLines(int width) const {
    QStringList lines;
    if (text_.isEmpty() || width <= 0) return lines;
    QString text = text_;
    // QTextLayout breaks lines at the Unicode line separator, not at a newline. One character
    // replaces one, so the length stays the same.
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(text, font());
    QTextOption option;
    // A long path or word without spaces is broken inside the word instead of running past the
    // edge.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    std::vector<std::pair<int, int>> spans;
    layout.beginLayout();
    // The whole text is laid out, not just the first maxLines_ lines, because the number of spans
    // tells below whether something was left over.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        spans.emplace_back(line.textStart(), line.textLength());
    }
    layout.endLayout();

    const QFontMetrics metrics(font());
    // The constructor raises maxLines_ to at least 1, so the cast cannot wrap a negative number
    // and the last shown line exists whenever there are spans.
    const auto shown = std::min<std::size_t>(spans.size(), static_cast<std::size_t>(maxLines_));
    for (std::size_t i = 0; i < shown; ++i) {
        // With a limit of 3 and five spans, shown is 3 and the piece at index 2 is cut: it takes
        // all the text from its start to the end, so that elidedText has too much to fit and adds
        // the ellipsis. With exactly three spans nothing is cut.
        const bool cut = i + 1 == shown && spans.size() > shown;
        QString piece = cut ? text.mid(spans[i].first) : text.mid(spans[i].first, spans[i].second);
        // Separators inside a cut piece would otherwise break the single line it is drawn on. If
        // the rest, joined by spaces, fits the width, it is shown whole and without an ellipsis.
        piece.replace(QChar::LineSeparator, QLatin1Char(' '));
        if (cut) {
            piece = metrics.elidedText(piece.trimmed(), Qt::ElideRight, width);
        } else {
            while (!piece.isEmpty() && piece.back().isSpace()) piece.chop(1);
        }
        lines << piece;
    }
    return lines;
}

int ClampedLabel::heightForWidth(int width) const {
    const auto lines = static_cast<int>(visibleLines(width).size());
    // At least one line is reserved, even for an empty text. Three lines at a spacing of 14 give
    // 42.
    return std::max(1, lines) * QFontMetrics(font()).lineSpacing();
}

QSize ClampedLabel::sizeHint() const {
    // The natural width is that of the text on one line, up to 360 pixels. A text 900 pixels long
    // asks for 360 and the height of its wrapped lines; one of 200 pixels asks for 200 and a
    // single line.
    const int width = std::min(QFontMetrics(font()).horizontalAdvance(text_), 360);
    return QSize(width, heightForWidth(std::max(width, 1)));
}

QSize ClampedLabel::minimumSizeHint() const {
    // A minimum width of 0 lets the text wrap or be elided in a narrow window instead of forcing
    // the window wider.
    return QSize(0, QFontMetrics(font()).lineSpacing());
}

void ClampedLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setPen(palette().color(QPalette::WindowText));
    const QFontMetrics metrics(font());
    // drawText with a point takes the baseline, so the first line starts at the ascent, not at 0.
    // With an ascent of 11 and a spacing of 14 the baselines are 11, 25 and 39.
    int y = metrics.ascent();
    for (const auto& line : visibleLines(width())) {
        painter.drawText(0, y, line);
        y += metrics.lineSpacing();
    }
}

// The switch.

namespace {
// Pixel sizes shared by sizeHint and paintEvent; both must use the same ones, or the room reserved
// no longer fits what is drawn.
constexpr int kSwitchWidth = 34;
constexpr int kSwitchHeight = 20;
constexpr int kSwitchGap = 12;
}  // namespace

SwitchToggle::SwitchToggle(const QString& title, QWidget* parent) : QAbstractButton(parent) {
    setText(title);
    setAccessibleName(title);
    // A checkable QAbstractButton flips its own state before it emits clicked. The owner of the
    // switch has to set it back if the change is refused.
    setCheckable(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize SwitchToggle::sizeHint() const {
    const QFontMetrics metrics(font());
    // A title 200 wide in a font 16 high gives 200 + 12 + 34 = 246 by max(16, 20) + 2 = 22, which
    // leaves a pixel above and below the track.
    return QSize(metrics.horizontalAdvance(text()) + kSwitchGap + kSwitchWidth,
                 std::max(metrics.height(), kSwitchHeight) + 2);
}

void SwitchToggle::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The track sits at the right end, one pixel from the edge. In a widget of 300 by 22 it starts
    // at x 265 and y 1, and the title gets the 253 pixels left of the gap.
    const QRectF track(width() - kSwitchWidth - 1, (height() - kSwitchHeight) / 2.0, kSwitchWidth,
                       kSwitchHeight);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(QRect(0, 0, static_cast<int>(track.left()) - kSwitchGap, height()),
                     Qt::AlignLeft | Qt::AlignVCenter, text());

    QColor fill = isChecked() ? tintColor(palette()) : quaternaryFill(palette(), 2.0);
    // Halves the alpha that is there, so on and off still differ when disabled: 1.0 becomes 0.5
    // for an opaque tint, 0.2 becomes 0.1.
    if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.5);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(track, kSwitchHeight / 2.0, kSwitchHeight / 2.0);
    const double knob = kSwitchHeight - 4;
    // The knob is 16 wide with 2 pixels of track around it. For a track starting at 265 it is at
    // 267 when off and at 299 - 2 - 16 = 281 when on; QRectF's right edge is exactly left plus
    // width, unlike QRect's.
    const double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
    painter.setPen(QPen(QColor(0, 0, 0, 40), 0.8));
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
}

// The welcome page.

namespace {

QString moveDetail(const std::string& placement) {
    return QStringLiteral("Velmora is running from ") + QString::fromStdString(placement) +
           QStringLiteral(
               ". In Applications it keeps working after the download is cleaned up, and it can start when "
               "you log in. It will reopen from there; an older copy already in Applications goes to the "
               "Trash.");
}

QString legacyDetail(const std::vector<std::filesystem::path>& copies) {
    QStringList paths;
    for (const auto& copy : copies) paths << pathText(copy);
    return paths.join(QStringLiteral(", ")) +
           QStringLiteral(
               " is Velmora under its old name. Both would answer your phone. Your pairings and permissions "
               "carry over to this copy.");
}

}  // namespace

// Wraps an AppLocation in the plain callbacks the welcome page takes. Each closure holds its own
// shared pointer, so the object lives as long as one of them does, including a completion still
// pending after the page is gone.
WelcomeServices welcomeServices(std::shared_ptr<AppLocation> location) {
    WelcomeServices services;
    services.offersMove = [location] {
        return location->placement() != AppLocation::Placement::applicationsFolder;
    };
    services.placementDescription = [location] { return location->placementDescription(); };
    services.legacyCopies = [location] { return location->legacyCopies(); };
    services.moveAndRelaunch = [location](std::function<void(const std::string&)> failed) {
        location->moveToApplications(
            [location, failed = std::move(failed)](std::optional<std::filesystem::path> destination,
                                                   std::optional<std::string> errorText) {
                // A missing destination is what counts as failure; the error text only supplies
                // the wording, with a fallback when there is none.
                if (!destination) return failed(errorText.value_or("The copy failed."));
                // An exception from the relaunch is turned into an ordinary failure. Success is
                // reported to nobody, so without this the page would never leave its working
                // state.
                try {
                    location->relaunch(*destination, {std::string(AppLocation::movedMarkerArgument)});
                } catch (const std::exception& error) {
                    failed(error.what());
                }
            });
    };
    services.trashLegacyCopies = [location](std::function<void(const std::optional<std::string>&)> done) {
        location->trashLegacyCopies(
            [done = std::move(done)](std::optional<std::string> errorText) { done(errorText); });
    };
    return services;
}

// offersMove_ and legacyCopies_ are read through the member services_, since the parameter has
// been moved from. The class must therefore declare services_ before them. offersMove_ is read
// just this once, while the list of copies is read again after a clean-up.
WelcomeStep::WelcomeStep(WelcomeServices services, QWidget* parent)
    : QWidget(parent),
      services_(std::move(services)),
      offersMove_(services_.offersMove()),
      legacyCopies_(services_.legacyCopies()) {
    auto* column = pageColumn(this, 14);
    column->addWidget(new StepTitle(
        QStringLiteral("Welcome to Velmora"),
        QString::fromUtf8(
            "Velmora lets your phone see this computer\u2019s screen and control it, over Wi\u2011Fi at "
            "home or from anywhere through an encrypted relay. Setup takes about a minute: two "
            "system permissions, an optional login item, then pairing your phone."),
        this));

    moveButton_ = new QPushButton(QStringLiteral("Move to Applications"));
    moveButton_->setObjectName(QStringLiteral("moveButton"));
    makeProminent(moveButton_);
    moveCard_ = new OfferCard(QStringLiteral("folder.badge.plus"), QStringLiteral("Move to Applications"), {},
                              moveButton_, this);
    moveCard_->setObjectName(QStringLiteral("moveCard"));
    column->addWidget(moveCard_);

    trashButton_ = new QPushButton(QStringLiteral("Move Old Copy to Trash"));
    trashButton_->setObjectName(QStringLiteral("trashButton"));
    legacyCard_ = new OfferCard(QStringLiteral("trash"), QStringLiteral("An older copy is still installed"),
                                {}, trashButton_, this);
    legacyCard_->setObjectName(QStringLiteral("legacyCard"));
    column->addWidget(legacyCard_);

    error_ = plainLabel({}, captionFont(font()), this);
    error_->setObjectName(QStringLiteral("errorText"));
    setTextColor(error_, systemRed());
    column->addWidget(error_);
    column->addStretch(1);

    connect(moveButton_, &QPushButton::clicked, this, [this] { move(); });
    connect(trashButton_, &QPushButton::clicked, this, [this] { trashLegacy(); });
    // Fills in the details left empty above and hides what does not apply, so it has to run after
    // all the widgets are created.
    showState();
}

// Derives the whole page from the members, so it can be called at any time and repeatedly. One
// working_ flag disables both buttons, which keeps a move and a clean-up from running at once.
void WelcomeStep::showState() {
    moveCard_->setVisible(offersMove_);
    if (offersMove_) moveCard_->setDetail(moveDetail(services_.placementDescription()));
    moveButton_->setEnabled(!working_);
    legacyCard_->setVisible(!legacyCopies_.empty());
    // Also runs with an empty list; the card is hidden then, so the sentence without paths is not
    // seen.
    legacyCard_->setDetail(legacyDetail(legacyCopies_));
    trashButton_->setEnabled(!working_);
    error_->setVisible(errorText_.has_value());
    error_->setText(errorText_.value_or(QString()));
}

void WelcomeStep::move() {
    if (working_) return;
    // Set before the service is called, because a failure may be reported during the call itself.
    // Setting it afterwards would overwrite the reset in the callback and leave both buttons
    // disabled.
    working_ = true;
    errorText_.reset();
    showState();
    // On success the process ends and the page stays as it is; a failure may arrive after the
    // owner left the step.
    services_.moveAndRelaunch([page = QPointer<WelcomeStep>(this)](const std::string& failure) {
        if (!page) return;
        page->errorText_ = QStringLiteral("Couldn\u2019t move Velmora: ") + QString::fromStdString(failure) +
                           QStringLiteral(" You can drag it into Applications in your file manager instead.");
        // Clearing the flag before showState enables the buttons again, so the owner can retry.
        page->working_ = false;
        page->showState();
    });
}

// Works like move(), except that the callback is also expected on success, because the page stays
// open and has to show the result.
void WelcomeStep::trashLegacy() {
    if (working_) return;
    working_ = true;
    errorText_.reset();
    showState();
    services_.trashLegacyCopies(
        [page = QPointer<WelcomeStep>(this)](const std::optional<std::string>& failure) {
            if (!page) return;
            if (failure)
                page->errorText_ = QStringLiteral("Couldn\u2019t move the old copy to the Trash: ") +
                                   QString::fromStdString(*failure);
            // Read again after a failure too, since some of the copies may be gone by then. Once
            // the list is empty, showState hides the card.
            page->legacyCopies_ = page->services_.legacyCopies();
            page->working_ = false;
            page->showState();
        });
}

// The permission pages.

namespace {

// Both pointers refer to string literals, which live for the whole run, so the struct can be
// returned and copied freely.
struct PermissionTexts {
    const char* title;
    const char* detail;
};

PermissionTexts permissionTexts(Permission permission) {
    if (permission == Permission::accessibility)
        return {"Let your phone control this computer",
                "This is called Accessibility. Velmora uses it only to move the pointer, click and type when "
                "you do it from your phone."};
    // The fallback for any value other than accessibility; a new permission would need its own
    // branch above.
    return {"Let your phone see this computer",
            "This is called Screen Recording. Velmora uses it only to send the screen to your paired phone "
            "while you are connected; nothing is recorded or kept."};
}

}  // namespace

PermissionStep::PermissionStep(Permission permission, std::shared_ptr<PermissionMonitor> monitor,
                               std::function<void()> relaunch, QWidget* parent)
    : QWidget(parent), permission_(permission), monitor_(std::move(monitor)) {
    auto* column = pageColumn(this, 16);
    const auto texts = permissionTexts(permission);
    column->addWidget(new StepTitle(QString::fromUtf8(texts.title), QString::fromUtf8(texts.detail), this));

    auto* card = new OnboardingCard(this);
    card->setObjectName(QStringLiteral("rowCard"));
    auto* inCard = new QVBoxLayout(card);
    inCard->setContentsMargins(12, 12, 12, 12);
    // Uses the member monitor_, because the parameter of almost the same name was moved into it
    // and is now empty.
    auto* row = new PermissionRow(permission, monitor_, true, std::move(relaunch), card);
    row->setObjectName(QStringLiteral("permissionRow"));
    inCard->addWidget(row);
    column->addWidget(card);

    done_ = new QWidget(this);
    done_->setObjectName(QStringLiteral("doneLine"));
    auto* doneRow = new QHBoxLayout(done_);
    doneRow->setContentsMargins(0, 0, 0, 0);
    doneRow->setSpacing(6);
    auto* check = new QLabel(done_);
    const int checkSize = QFontMetrics(font()).height();
    check->setPixmap(onboardingSymbol(QStringLiteral("checkmark"), systemGreen(), checkSize));
    auto* doneText = plainLabel(QStringLiteral("Done. You can continue."), font(), done_, false);
    doneText->setObjectName(QStringLiteral("doneText"));
    setTextColor(doneText, systemGreen());
    doneRow->addWidget(check);
    doneRow->addWidget(doneText);
    doneRow->addStretch(1);
    column->addWidget(done_);

    hint_ = plainLabel({}, calloutTextFont(font()), this);
    hint_->setObjectName(QStringLiteral("hint"));
    setTextColor(hint_, secondaryColor(palette()));
    column->addWidget(hint_);
    column->addStretch(1);

    // Must come last: bindObservable calls the lambda at once, and showState needs done_ and
    // hint_. The lambda captures a bare this, which holds because the binding skips it once the
    // page is destroyed.
    bindObservable(monitor_->snapshot, this, [this](const PermissionSnapshot&) { showState(); });
}

void PermissionStep::showState() {
    // Reads the snapshot from the monitor instead of taking it as an argument, so the observable
    // must already hold the new value when it notifies.
    const auto status = monitor_->snapshot.get().status(permission_);
    const bool granted = status == PermissionStatus::granted;
    // The done line and the hint exclude each other. The hint's text is set even while it is
    // hidden; it names Turn On for a revoked permission and Fix for other statuses.
    done_->setVisible(granted);
    hint_->setVisible(!granted);
    hint_->setText(
        QStringLiteral("Click ") +
        (status == PermissionStatus::revoked ? QStringLiteral("Turn On") : QStringLiteral("Fix")) +
        QStringLiteral(", then switch Velmora on in the list that opens. This window notices by itself."));
}

// The login-item page.

LaunchAtLoginStep::LaunchAtLoginStep(std::shared_ptr<host::HostModel> model,
                                     std::shared_ptr<platform::LoginItemManager> loginItem,
                                     std::function<void()> openLoginItems, QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      loginItem_(std::move(loginItem)),
      openLoginItems_(std::move(openLoginItems)),
      requiresApproval_(loginItem_->status() == platform::LoginItemStatus::requiresApproval) {
    auto* column = pageColumn(this, 16);
    column->addWidget(
        new StepTitle(QStringLiteral("Start with your computer"),
                      QStringLiteral("So your phone can reach this computer after a restart without "
                                     "anyone opening Velmora first. It runs quietly in the system tray."),
                      this));

    switch_ = new SwitchToggle(QStringLiteral("Open Velmora when I log in"), this);
    switch_->setObjectName(QStringLiteral("launchSwitch"));
    column->addWidget(switch_);

    auto* openButton = new QPushButton(QStringLiteral("Open Login Items"));
    openButton->setObjectName(QStringLiteral("openLoginItemsButton"));
    approvalCard_ = new OfferCard(
        QStringLiteral("hand.raised"), QStringLiteral("The system is waiting for your approval"),
        QString::fromUtf8("Allow Velmora among the login items in the system settings, "
                          "or it won\u2019t start at login."),
        openButton, this);
    approvalCard_->setObjectName(QStringLiteral("approvalCard"));
    column->addWidget(approvalCard_);

    // An error can be of any length; three lines at most keep it from pushing the page out of
    // shape.
    error_ = new ClampedLabel(3, this);
    error_->setObjectName(QStringLiteral("errorText"));
    error_->setFont(captionFont(font()));
    setTextColor(error_, systemRed());
    column->addWidget(error_);
    column->addStretch(1);

    // clicked fires for the owner's action, not for setChecked. With toggled, the setChecked in
    // showState would call flipped again and write to the model a second time.
    connect(switch_, &QAbstractButton::clicked, this, [this](bool enabled) { flipped(enabled); });
    connect(openButton, &QPushButton::clicked, this, [this] {
        // Calling an empty std::function throws, so a page created without this callback ignores
        // the click.
        if (openLoginItems_) openLoginItems_();
    });
    // Each binding runs showState immediately, and showState reads both observables and all three
    // widgets, so these two lines stay at the end of the constructor.
    bindObservable(model_->launchAtLogin, this, [this](const bool&) { showState(); });
    bindObservable(model_->lastError, this, [this](const std::optional<std::string>&) { showState(); });
}

void LaunchAtLoginStep::flipped(bool enabled) {
    model_->setLaunchAtLogin(enabled);
    // Asked after the change, because switching on can be what makes approval necessary. Observers
    // may already have run showState during setLaunchAtLogin with the old value; the call below
    // corrects that.
    requiresApproval_ = loginItem_->status() == platform::LoginItemStatus::requiresApproval;
    // A refused switch leaves the model's value as it was, which notifies nobody: the switch goes
    // back here.
    showState();
}

void LaunchAtLoginStep::showState() {
    // Sets the switch from the model and not from the click, so it shows what really took effect.
    switch_->setChecked(model_->launchAtLogin.get());
    approvalCard_->setVisible(requiresApproval_);
    const auto& lastError = model_->lastError.get();
    error_->setVisible(lastError.has_value());
    error_->setText(QString::fromStdString(lastError.value_or(std::string())));
}

// The pair page.

std::string downloadShortAddress(const std::string& site) {
    // Keeps the host name alone and drops scheme, port and path. A site written without a scheme
    // parses as a path with no host, so it falls back to the default site, as an empty one does.
    QString host = QUrl(QString::fromStdString(site)).host();
    if (host.isEmpty()) host = QUrl(QString::fromLatin1(Updater::defaultSite)).host();
    return host.toStdString() + "/download";
}

namespace {

// One numbered instruction: the number on its circle, the text, and the symbol when given; the
// number's baseline on the text's first one.
QWidget* instruction(int number, const QString& text, const QString& symbol, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("instruction%1").arg(number));
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);

    auto* badge = new NumberBadge(number, row);
    auto* label = plainLabel(text, row->font(), row);
    label->setObjectName(QStringLiteral("text"));
    const QFontMetrics badgeMetrics(badge->font());
    const QFontMetrics textMetrics(label->font());
    // The badge centres its number, so its baseline is half the spare height plus the ascent. For
    // a font 14 high with ascent 11 that is (20 - 14) / 2 + 11 = 14.
    const int badgeBaseline = (badge->height() - badgeMetrics.height()) / 2 + badgeMetrics.ascent();
    const int textBaseline = textMetrics.ascent();
    // Whichever baseline is higher is pushed down, and the other offset is 0. With a badge
    // baseline of 14, a text ascent of 12 gives textTop 2 and badgeTop 0; an ascent of 20 gives
    // badgeTop 6 and textTop 0.
    const int badgeTop = std::max(0, textBaseline - badgeBaseline);
    const int textTop = std::max(0, badgeBaseline - textBaseline);
    badge->setContentsMargins(0, 0, 0, 0);

    auto* badgeBox = new QVBoxLayout;
    badgeBox->setContentsMargins(0, badgeTop, 0, 0);
    badgeBox->addWidget(badge);
    // The stretch keeps the badge beside the first line when the text wraps to several.
    badgeBox->addStretch(1);
    line->addLayout(badgeBox);
    auto* textBox = new QVBoxLayout;
    textBox->setContentsMargins(0, textTop, 0, 0);
    textBox->addWidget(label);
    line->addLayout(textBox, 1);
    if (!symbol.isEmpty()) {
        auto* image = new QLabel(row);
        image->setObjectName(QStringLiteral("symbol"));
        image->setPixmap(onboardingSymbol(symbol, tintColor(row->palette()), textMetrics.height()));
        auto* symbolBox = new QVBoxLayout;
        // The symbol is as high as a line of text and gets the same top offset, so it sits level
        // with the first line.
        symbolBox->setContentsMargins(0, textTop, 0, 0);
        symbolBox->addWidget(image);
        symbolBox->addStretch(1);
        line->addLayout(symbolBox);
    }
    return row;
}

}  // namespace

PairStep::PairStep(const std::string& site, QWidget* parent) : QWidget(parent) {
    // This page has no changing state: nothing is observed and no widget is kept in a member,
    // since the parent-child tree owns them all.
    auto* column = pageColumn(this, 16);
    column->addWidget(new StepTitle(QStringLiteral("Pair your phone"),
                                    QStringLiteral("Pairing happens once per phone, from the system tray."),
                                    this));
    auto* rows = new QVBoxLayout;
    rows->setSpacing(10);
    rows->addWidget(instruction(1,
                                QStringLiteral("Install Velmora on your iPhone. ") +
                                    QString::fromStdString(downloadShortAddress(site)) +
                                    QStringLiteral(" has the link."),
                                {}, this));
    rows->addWidget(instruction(2,
                                QStringLiteral("Click the Velmora icon in the system tray (or its window)."),
                                QStringLiteral("iphone.gen3"), this));
    rows->addWidget(instruction(
        3, QStringLiteral("Choose Pair New Device and scan the QR code with the app."), {}, this));
    rows->addWidget(instruction(
        4, QStringLiteral("Check that the code on your phone matches the one on this computer."), {}, this));
    column->addLayout(rows);
    column->addStretch(1);
}

// The factory.

QWidget* makeOnboardingPage(OnboardingStep step, const OnboardingPageServices& services, QWidget* parent) {
    // There is no default case, so a compiler can warn when a new step is not handled. The null at
    // the end is reached only by a value outside the enum. The page returned belongs to parent, or
    // to the caller if parent is null.
    switch (step) {
        case OnboardingStep::welcome:
            return new WelcomeStep(services.welcome, parent);
        case OnboardingStep::accessibility:
            return new PermissionStep(Permission::accessibility, services.monitor, services.relaunch, parent);
        case OnboardingStep::screenRecording:
            return new PermissionStep(Permission::screenRecording, services.monitor, services.relaunch,
                                      parent);
        case OnboardingStep::launchAtLogin: {
            // Copied because services is const and the fallback may replace it. With the fallback
            // in place the button still does something on such a desktop: it leaves a line in the
            // log.
            auto open = services.openLoginItems;
            if (!open)
                open = [] {
                    log().info(
                        "Open Login Items: this desktop has no list of login items to open; Velmora's "
                        "autostart entry needs no approval");
                };
            return new LaunchAtLoginStep(services.model, services.loginItem, std::move(open), parent);
        }
        case OnboardingStep::pair:
            return new PairStep(services.site, parent);
    }
    return nullptr;
}

OnboardingPageFactory onboardingPageFactory(OnboardingPageServices services) {
    // The closure owns the services, so the factory stays usable after the caller's copy is gone.
    // Each page is built from this one set, which is how both permission pages come to share one
    // monitor.
    return [services = std::move(services)](OnboardingStep step, QWidget* parent) {
        return makeOnboardingPage(step, services, parent);
    };
}

}  // namespace shell
