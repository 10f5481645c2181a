/*
 * Draws the frame around the onboarding pages and runs the life of the window that holds it. Every
 * step change goes through the navigator's observable: the footer buttons, show() and a revocation
 * only set the step, and the view's binding then replaces the page and updates the caption, dots
 * and buttons. The controller keeps a navigator only while a window is open; a close reaches it
 * through closeEvent() and windowWillClose(), which ends the monitor's watch and lets go of both.
 * The callbacks given to the window, the view and the monitor hold the controller weakly, so none
 * of them keeps it alive. install() has to run before the first shared(), which otherwise throws.
 */
#include "app/shell/onboarding_window.h"

#include "app/shell/observable_binding.h"
#include "app/shell/shell_style.h"
#include "platform/log.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace shell {

namespace {

const platform::Logger& log() {
    static const platform::Logger logger("onboarding");
    return logger;
}

constexpr int kIconSize = 40;
// Shared by the header, the page container and the footer, so that their left and right edges line
// up.
constexpr int kSideInset = 28;

// The header's title: a size up from the body, semibold.
QFont headerTitleFont(const QFont& base) {
    QFont font = base;
    // pointSizeF() is -1 for a font sized in pixels, and scaling that would give an invalid size,
    // so such a font gets 14 points. A 10 point base gives 15.
    font.setPointSizeF(base.pointSizeF() > 0 ? base.pointSizeF() * 1.5 : 14);
    font.setWeight(QFont::DemiBold);
    return font;
}

// One dot per step: the steps up to the current one in the accent colour, the rest dim.
class ProgressDots final : public QWidget {
public:
    explicit ProgressDots(QWidget* parent) : QWidget(parent) {
        // With five steps this is 5 × 7 + 4 × 6 = 59 pixels wide and 7 high: there is one gap
        // fewer than there are dots.
        setFixedSize(onboardingStepCount * OnboardingView::stepDotSize +
                         (onboardingStepCount - 1) * OnboardingView::stepDotSpacing,
                     OnboardingView::stepDotSize);
    }

    void setStep(OnboardingStep step) {
        step_ = step;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        QColor dim = secondaryColor(palette());
        dim.setAlphaF(0.3);
        const QColor accent = palette().color(QPalette::Highlight);
        for (const auto step : allOnboardingSteps) {
            // The raw value doubles as the dot's position, so it has to count up from 0 without
            // gaps. On the step with raw value 2, the dots 0, 1 and 2 are in the accent colour,
            // and dot 2 starts at 2 × (7 + 6) = 26.
            painter.setBrush(rawValue(step) <= rawValue(step_) ? accent : dim);
            const int x = rawValue(step) * (OnboardingView::stepDotSize + OnboardingView::stepDotSpacing);
            painter.drawEllipse(QRectF(x, 0, OnboardingView::stepDotSize, OnboardingView::stepDotSize));
        }
    }

private:
    OnboardingStep step_ = OnboardingStep::welcome;
};

}  // namespace

QString onboardingStepCaption(OnboardingStep step) {
    // Raw values start at 0, hence the 1 added for the reader.
    return QStringLiteral("Step %1 of %2").arg(rawValue(step) + 1).arg(onboardingStepCount);
}

QString onboardingAdvanceTitle(OnboardingStep step, const PermissionSnapshot& snapshot) {
    // Tested before the permissions, so the last step reads "Done" whatever the snapshot says.
    if (!next(step)) return QStringLiteral("Done");
    // A revoked permission counts the same as one never granted. This chooses only the words:
    // advancePressed() moves on in either case.
    const bool skipping =
        (step == OnboardingStep::accessibility && snapshot.accessibility != PermissionStatus::granted) ||
        (step == OnboardingStep::screenRecording && snapshot.screenRecording != PermissionStatus::granted);
    return skipping ? QStringLiteral("Skip for Now") : QStringLiteral("Continue");
}

OnboardingView::OnboardingView(std::shared_ptr<OnboardingNavigator> navigator,
                               std::shared_ptr<PermissionMonitor> monitor, OnboardingPageFactory pages,
                               QIcon icon, std::function<void()> onFinish, QWidget* parent)
    : QWidget(parent),
      navigator_(std::move(navigator)),
      monitor_(std::move(monitor)),
      pages_(std::move(pages)),
      onFinish_(std::move(onFinish)) {
    // The bindings at the end of the constructor come after every widget exists, because their
    // callbacks write to the caption, the dots, the scroll area and both buttons.
    setFixedSize(width, height);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("header"));
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(kSideInset, 24, kSideInset, 16);
    headerRow->setSpacing(12);
    auto* iconLabel = new QLabel(header);
    iconLabel->setObjectName(QStringLiteral("icon"));
    iconLabel->setFixedSize(kIconSize, kIconSize);
    if (!icon.isNull()) iconLabel->setPixmap(icon.pixmap(kIconSize, kIconSize));
    headerRow->addWidget(iconLabel, 0, Qt::AlignVCenter);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = new QLabel(QStringLiteral("Velmora"), header);
    title->setObjectName(QStringLiteral("title"));
    title->setFont(headerTitleFont(font()));
    caption_ = new QLabel(header);
    caption_->setObjectName(QStringLiteral("caption"));
    caption_->setFont(captionFont(font()));
    setTextColor(caption_, secondaryColor(palette()));
    titles->addWidget(title);
    titles->addWidget(caption_);
    headerRow->addLayout(titles);
    headerRow->addStretch(1);
    dots_ = new ProgressDots(header);
    dots_->setObjectName(QStringLiteral("progressDots"));
    headerRow->addWidget(dots_, 0, Qt::AlignVCenter);
    column->addWidget(header);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("pageArea"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // The page container takes the viewport's width, and with the horizontal bar off a long page
    // can only grow downwards and scroll.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    column->addWidget(scroll_, 1);

    auto* divider = new QFrame(this);
    divider->setObjectName(QStringLiteral("divider"));
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setFixedHeight(1);
    setTextColor(divider, palette().color(QPalette::Mid));
    column->addWidget(divider);

    auto* footer = new QWidget(this);
    footer->setObjectName(QStringLiteral("footer"));
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(kSideInset, 14, kSideInset, 14);
    backButton_ = new QPushButton(QStringLiteral("Back"), footer);
    backButton_->setObjectName(QStringLiteral("backButton"));
    backButton_->setAutoDefault(false);
    footerRow->addWidget(backButton_);
    footerRow->addStretch(1);
    advanceButton_ = new QPushButton(footer);
    advanceButton_->setObjectName(QStringLiteral("advanceButton"));
    advanceButton_->setAutoDefault(false);
    advanceButton_->setDefault(true);
    footerRow->addWidget(advanceButton_);
    column->addWidget(footer);

    connect(backButton_, &QPushButton::clicked, this, [this] { backPressed(); });
    connect(advanceButton_, &QPushButton::clicked, this, [this] { advancePressed(); });
    // Return presses the default button whichever control has the focus.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        // Key_Return is the main key and Key_Enter the keypad's, so each needs a shortcut of its
        // own.
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, advanceButton_, &QPushButton::click);
    }

    // Nothing else calls showStep(), so whoever wants another page sets the navigator's step and
    // leaves the redrawing to this binding.
    bindObservable(navigator_->step, this, [this](OnboardingStep step) { showStep(step); });
    // Only the default button's title depends on the snapshot here. The page is not rebuilt when a
    // permission changes, so it keeps its state and scroll position.
    bindObservable(monitor_->snapshot, this, [this](const PermissionSnapshot&) { showAdvanceTitle(); });
}

void OnboardingView::showStep(OnboardingStep step) {
    caption_->setText(onboardingStepCaption(step));
    // The member is a plain QWidget because ProgressDots is local to this source file. The cast
    // holds as long as the constructor puts nothing else there.
    static_cast<ProgressDots*>(dots_)->setStep(step);
    backButton_->setVisible(previous(step).has_value());
    showAdvanceTitle();

    // A fresh page each time, so that nothing a page kept survives leaving its step.
    auto* container = new QWidget;
    container->setObjectName(QStringLiteral("pageContainer"));
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(kSideInset, 0, kSideInset, 16);
    layout->setSpacing(0);
    // Without a factory, or when it returns null, an empty widget stands in, so the layout and
    // page() have a widget for every step.
    QWidget* page = pages_ ? pages_(step, container) : nullptr;
    if (!page) page = new QWidget(container);
    layout->addWidget(page);
    layout->addStretch(1);
    // setWidget() would destroy the previous widget on the spot. Taking it out first and deleting
    // it later lets a handler of the old page that caused the step change still return into a
    // living object.
    if (QWidget* old = scroll_->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    // Set only once the layout is filled, since QScrollArea does not show a widget whose layout is
    // added afterwards.
    scroll_->setWidget(container);
    page_ = page;
}

// Reads the step and the snapshot itself instead of taking them as arguments, so that a change of
// either one can call it.
void OnboardingView::showAdvanceTitle() {
    advanceButton_->setText(onboardingAdvanceTitle(navigator_->step.get(), monitor_->snapshot.get()));
}

// On the last step there is no following step, and the press goes to `onFinish` if one was given.
// The navigator stays on that step.
void OnboardingView::advancePressed() {
    if (const auto following = next(navigator_->step.get())) {
        navigator_->step.set(*following);
    } else if (onFinish_) {
        onFinish_();
    }
}

void OnboardingView::backPressed() {
    if (const auto preceding = previous(navigator_->step.get())) navigator_->step.set(*preceding);
}

// The onboarding window itself: fixed in size, with a close button and no minimise button; it
// tells the controller when it is about to close, and whether the person closed it or the
// application is quitting, and never ends the application by closing.
class OnboardingWindowController::Window final : public QWidget {
public:
    // `willClose` is told true for the person's own close, false for the application's quit.
    explicit Window(std::function<void(bool byPerson)> willClose)
        : QWidget(nullptr,
                  Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
          willClose_(std::move(willClose)) {
        setAttribute(Qt::WA_QuitOnClose, false);
        // Qt's quit closes every window first, through the same close as the window's own button
        // (SIGTERM, "Quit Velmora" and a relaunch all end that way): the quit request itself,
        // sent to the application object, is the one way to tell them apart.
        if (auto* application = QCoreApplication::instance()) application->installEventFilter(this);
    }

protected:
    // Only takes note of the request. Returning false passes the event on, so the application
    // still handles its own quit.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Quit && watched == QCoreApplication::instance()) quitting_ = true;
        return false;
    }

    void closeEvent(QCloseEvent* event) override {
        event->accept();
        // Emptying the member before the call makes the report happen once at most. A second close
        // event would otherwise end the monitor's watch twice. The local copy also keeps the
        // callback alive while it runs.
        if (auto willClose = std::exchange(willClose_, nullptr)) willClose(!quitting_);
    }

private:
    std::function<void(bool byPerson)> willClose_;
    bool quitting_ = false;
};

namespace {

// Keeps the services from install() until the first shared() moves them into the controller.
struct Installed {
    std::optional<OnboardingWindowController::Services> services;
    std::shared_ptr<OnboardingWindowController> controller;
};

Installed& installed() {
    static Installed one;
    return one;
}

}  // namespace

void OnboardingWindowController::install(Services services) {
    // Until the controller exists, a later install() replaces the services of an earlier one.
    if (installed().controller) return;
    installed().services = std::move(services);
}

std::shared_ptr<OnboardingWindowController> OnboardingWindowController::shared() {
    auto& one = installed();
    if (!one.controller) {
        if (!one.services) throw std::logic_error("the onboarding window was used before it was installed");
        one.controller = create(std::move(*one.services));
        one.services.reset();
    }
    return one.controller;
}

std::shared_ptr<OnboardingWindowController> OnboardingWindowController::create(Services services) {
    // These two have no fallback and are used unchecked later on. The pages, the icon and
    // `bringForward` may be left empty.
    if (!services.monitor || !services.defaults)
        throw std::invalid_argument(
            "the onboarding window needs the permission monitor and the user defaults");
    // The constructor is private, so make_shared cannot reach it. Ownership by a shared_ptr is
    // required, because show() and watchRevocations() call weak_from_this().
    return std::shared_ptr<OnboardingWindowController>(new OnboardingWindowController(std::move(services)));
}

OnboardingWindowController::OnboardingWindowController(Services services) : services_(std::move(services)) {
    // Filled in once here, so that show() can call it without a check.
    if (!services_.bringForward) {
        services_.bringForward = [](QWidget& window) {
            window.raise();
            window.activateWindow();
        };
    }
}

// The shared controller sits in a function's static and may be destroyed after main() has
// returned. By then the application object can be gone, and a widget must not be deleted without
// it.
OnboardingWindowController::~OnboardingWindowController() {
    // The application deletes its remaining windows when it ends; before that, the window goes
    // with its controller.
    if (window_ && QCoreApplication::instance()) delete window_.data();
}

void OnboardingWindowController::show(std::optional<OnboardingStep> step) {
    if (window_ && navigator_) {
        // The view's binding turns the page, and the window itself stays the same.
        if (step) navigator_->step.set(*step);
        services_.bringForward(*window_);
        return;
    }
    auto navigator = std::make_shared<OnboardingNavigator>(step.value_or(OnboardingStep::welcome));
    const std::weak_ptr<OnboardingWindowController> weak = weak_from_this();
    auto* window = new Window([weak](bool byPerson) {
        if (const auto self = weak.lock()) self->windowWillClose(byPerson);
    });
    window->setWindowTitle(QString::fromLatin1(windowTitle));
    const QIcon icon = services_.icon.isNull() ? QGuiApplication::windowIcon() : services_.icon;
    if (!icon.isNull()) window->setWindowIcon(icon);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(new OnboardingView(navigator, services_.monitor, services_.pages, icon, [weak] {
        if (const auto self = weak.lock()) self->finish();
    }));
    window->setFixedSize(OnboardingView::width, OnboardingView::height);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // The available area leaves out panels and docks. For one of 1920 × 1040 at the origin the
        // centre is (959, 519), which puts the top left corner of the 520 × 440 window at (700,
        // 300).
        QRect frame(QPoint(0, 0), window->size());
        frame.moveCenter(screen->availableGeometry().center());
        window->move(frame.topLeft());
    }
    // From here on show() and revoked() take the window as open and reuse it instead of building a
    // second one.
    window_ = window;
    navigator_ = std::move(navigator);
    // Paired with the endWatching() in windowWillClose(), so that one open window counts as one
    // watcher.
    services_.monitor->beginWatching();
    window->show();
    services_.bringForward(*window);
}

// The watch starts before any of the returns, so revocations are followed even when no window is
// needed. Unfinished onboarding wins over the permissions, and with both permissions off the
// Accessibility page comes first.
void OnboardingWindowController::presentAtLaunchIfNeeded() {
    watchRevocations();
    if (!completed()) {
        show(OnboardingStep::welcome);
        return;
    }
    const PermissionSnapshot snapshot = services_.monitor->snapshot.get();
    if (snapshot.accessibility != PermissionStatus::granted) {
        show(OnboardingStep::accessibility);
    } else if (snapshot.screenRecording != PermissionStatus::granted) {
        show(OnboardingStep::screenRecording);
    }
}

void OnboardingWindowController::watchRevocations() {
    // Assigning a new subscription would destroy the old one, which cancels it together with any
    // delivery already posted to it. A repeated call therefore keeps the first.
    if (revocationWatch_) return;
    revocationWatch_ = services_.monitor->revocations([weak = weak_from_this()](Permission permission) {
        if (const auto self = weak.lock()) self->revoked(permission);
    });
}

// insert() reports true only for a permission not yet in the set. If Accessibility is turned off,
// the window reopens; if it is closed, and the permission is granted and turned off again, nothing
// opens. A revocation that merely turns the page of an open window is not entered, so it does not
// use up that one reopening.
void OnboardingWindowController::revoked(Permission permission) {
    const OnboardingStep target = permission == Permission::screenRecording ? OnboardingStep::screenRecording
                                                                            : OnboardingStep::accessibility;
    if (window_ && navigator_) {
        // The open window only turns to the permission's page; it is not brought forward.
        navigator_->step.set(target);
        return;
    }
    // A closed window reopens at most once per permission in a run.
    if (reopenedFor_.insert(permission).second) show(target);
}

void OnboardingWindowController::finish() {
    // Recorded before the close, because windowWillClose() records completion only when both
    // permissions are granted, and "Done" has to count after skipped ones too.
    markCompleted();
    if (window_) window_->close();
}

// Closing with Accessibility granted but Screen Recording missing records nothing, so if
// onboarding was not finished before, the next launch starts at the welcome step.
void OnboardingWindowController::windowWillClose(bool byPerson) {
    services_.monitor->endWatching();
    const PermissionSnapshot snapshot = services_.monitor->snapshot.get();
    // A quit (a relaunch after a move, SIGTERM) finishes nothing: the next start still shows
    // whatever pages were never seen.
    if (byPerson && snapshot.accessibility == PermissionStatus::granted &&
        snapshot.screenRecording == PermissionStatus::granted)
        markCompleted();
    // This runs inside the window's own closeEvent(), so the deletion has to wait for the event
    // loop.
    if (window_) window_->deleteLater();
    // Cleared at once rather than when the deletion happens, so a show() in between builds a new
    // window. The closing view holds its own reference to the old navigator and can still use it.
    window_ = nullptr;
    navigator_.reset();
}

bool OnboardingWindowController::completed() const {
    return services_.defaults->get(host::defaults::onboardingCompleted).value_or(false);
}

void OnboardingWindowController::markCompleted() {
    // Spares the write when the flag is already stored, as when "Done" has marked it and the close
    // that follows asks again.
    if (completed()) return;
    try {
        // A failed write is logged and goes no further, so that finish() still closes the window.
        services_.defaults->set(host::defaults::onboardingCompleted, true);
    } catch (const std::exception& error) {
        log().error("could not store " + std::string(host::defaults::onboardingCompleted.name) + ": " +
                    error.what());
    }
}

}  // namespace shell
