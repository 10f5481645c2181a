#include "app/shell/tray_application.h"

#include "app/shell/app_location.h"
#include "app/shell/application_end.h"
#include "app/shell/application_startup.h"
#include "app/shell/menu_bar_panel.h"
#include "app/shell/onboarding_steps.h"
#include "app/shell/onboarding_window.h"
#include "app/shell/permission_monitor.h"
#include "app/shell/qt_main_thread.h"
#include "app/shell/qt_pasteboard.h"
#include "app/shell/qt_system_events.h"
#include "app/shell/quit_signals.h"
#include "app/shell/settings_url_opener.h"
#include "app/shell/tray.h"
#include "app/shell/updater.h"
#include "platform/log.h"

#include <QApplication>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace shell {

namespace {

// The onboarding pages' view of the install location: the move into Applications and its
// relaunch, the copies under the former name, and the relaunch of the permission row.
OnboardingPageServices onboardingPages(const std::shared_ptr<AppLocation>& location, const HostSide& host,
                                       const std::shared_ptr<PermissionMonitor>& permissions) {
    OnboardingPageServices pages;
    pages.welcome = welcomeServices(location);
    pages.monitor = permissions;
    // Throws when the shell cannot be started; the row then stays as it was.
    pages.relaunch = [location] { location->relaunch(location->runningBundle(), {}); };
    pages.model = host.model;
    pages.loginItem = host.loginItem;
    return pages;
}

}  // namespace

int runTrayApplication(int argc, char** argv, const HostFactory& buildHost) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    const bool openPairingWindow = std::find(arguments.begin(), arguments.end(), "--pair") != arguments.end();

    QApplication application(argc, argv);
    // The tray item's title on a StatusNotifier host.
    QCoreApplication::setApplicationName(QString::fromLatin1(Tray::title));
    // Closing the panel or a window leaves the application in the tray.
    QApplication::setQuitOnLastWindowClosed(false);
    QuitSignals quitSignals{SIGTERM, SIGINT};
    const auto quit = [] { QCoreApplication::quit(); };

    auto mainThread = std::make_shared<QtMainThread>();
    auto pasteboard = std::make_shared<QtPasteboard>();
    HostSide host;
    // Before the host opens its connections to the display.
    endWhenTheDisplayGoes([&host] {
        if (host.stop) host.stop();
    });
    std::shared_ptr<PermissionMonitor> permissions;
    std::shared_ptr<Updater> updater;
    std::shared_ptr<AppLocation> location;

    ApplicationStartup::Services startup;
    startup.mainThread = mainThread;
    startup.touchSharedObjects = [&] {
        host = buildHost(mainThread, pasteboard);
        permissions = PermissionMonitor::create(
            PermissionMonitor::Services{host.userDefaults,
                                        host.permissionProbe,
                                        mainThread,
                                        host.deadlines,
                                        std::make_shared<QtSystemEvents>(),
                                        [](const std::string& url) { openSettingsURL(url); },
                                        {}});
        // This build verifies no updates unless it carries a signing key, and no update framework
        // exists here: the updater only explains where new versions come from.
        updater = Updater::create(
            Updater::bundledSigningKey(), Updater::defaultSite,
            [](UpdateFrameworkDelegate&) { return std::unique_ptr<UpdateFramework>(); }, mainThread);
        location = AppLocation::create(
            AppLocation::setupForThisProcess(arguments, host.loginItem, mainThread, host.deadlines, quit));
        OnboardingWindowController::install(OnboardingWindowController::Services{
            permissions,
            host.userDefaults,
            onboardingPageFactory(onboardingPages(location, host, permissions)),
            Tray::phoneIcon(),
            {}});
    };
    startup.hasOtherRunningCopies = [&] { return !location->otherRunningCopies().empty(); };
    startup.registerRunningCopy = [&] { location->registerRunningCopy(); };
    startup.quitOtherRunningCopies = [&](std::chrono::milliseconds timeout, std::function<void()> done) {
        location->quitOtherRunningCopies(timeout, std::move(done));
    };
    startup.startModel = [&] { host.model->start(); };
    startup.adoptLoginItemAfterMove = [&] { location->adoptLoginItemAfterMove(); };
    startup.startPermissionMonitor = [&] { permissions->start(); };
    startup.presentOnboardingIfNeeded = [] {
        OnboardingWindowController::shared()->presentAtLaunchIfNeeded();
    };
    try {
        ApplicationStartup::run(startup);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Velmora could not start: %s\n", error.what());
        return 1;
    }

    MenuBarContentView::Services menu;
    menu.loginItemStatus = [loginItem = host.loginItem] { return loginItem->status(); };
    menu.openLoginItemsSettings = [] {
        platform::Logger("shell").info("this desktop has no list of login items to open");
    };
    menu.showOnboarding = [] { OnboardingWindowController::shared()->show(); };
    menu.quit = quit;
    menu.accessibilityTrusted = [probe = host.permissionProbe] {
        return probe->isGranted(platform::Permission::accessibility);
    };
    menu.relaunch = [location] { location->relaunch(location->runningBundle(), {}); };
    Tray tray(
        [&](MenuBarPanel::Presentation presentation) {
            return new MenuBarPanel(host.model, permissions, updater, menu, presentation);
        },
        quit);
    tray.show();
    if (openPairingWindow) {
        // Once the relay is known, so that a phone away from this network can pair too.
        host.model->afterStartUp([model = host.model, &tray] {
            model->startPairing();
            tray.openPanel();
        });
    }

    QApplication::exec();
    // Sessions, loops and agent runs still hold work on the stopped threads, and Qt's objects
    // belong to them: the process ends here without unwinding anything.
    endApplication();
}

}  // namespace shell
