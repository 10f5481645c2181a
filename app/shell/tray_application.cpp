#include "app/shell/tray_application.h"

#include "app/shell/application_startup.h"
#include "app/shell/permission_monitor.h"
#include "app/shell/qt_main_thread.h"
#include "app/shell/qt_pasteboard.h"
#include "app/shell/qt_system_events.h"
#include "app/shell/quit_signals.h"
#include "app/shell/settings_url_opener.h"
#include "app/shell/tray.h"
#include "app/shell/updater.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace shell {

namespace {

// The panel's content until the menu-bar view takes its place: the name, the computer and the
// way out.
QWidget* makePanelContent(host::HostModel& model, const std::function<void()>& quit) {
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(14, 14, 14, 14);
    layout->setSpacing(12);
    auto* name = new QLabel(QStringLiteral("Velmora"));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    layout->addWidget(name);
    layout->addWidget(new QLabel(QString::fromStdString(model.deviceName())));
    auto* quitButton = new QPushButton(QStringLiteral("Quit Velmora"));
    QObject::connect(quitButton, &QPushButton::clicked, content, [quit] { quit(); });
    layout->addWidget(quitButton);
    return content;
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
    std::shared_ptr<PermissionMonitor> permissions;
    std::shared_ptr<Updater> updater;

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
    };
    startup.hasOtherRunningCopies = [] { return false; };
    startup.quitOtherRunningCopies = [](std::chrono::milliseconds, std::function<void()> done) { done(); };
    startup.startModel = [&] { host.model->start(); };
    startup.adoptLoginItemAfterMove = [] {};
    startup.startPermissionMonitor = [&] { permissions->start(); };
    startup.presentOnboardingIfNeeded = [] {};
    try {
        ApplicationStartup::run(startup);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Velmora could not start: %s\n", error.what());
        return 1;
    }

    Tray tray(makePanelContent(*host.model, quit), quit);
    tray.show();
    if (openPairingWindow) {
        // Once the relay is known, so that a phone away from this network can pair too.
        host.model->afterStartUp([model = host.model, &tray] {
            model->startPairing();
            tray.openPanel();
        });
    }

    QApplication::exec();
    if (host.stop) host.stop();
    // Sessions, loops and agent runs still hold work on the stopped threads, and Qt's objects
    // belong to them: the process ends here without unwinding anything.
    std::fflush(stdout);
    std::quick_exit(0);
}

}  // namespace shell
