#include "app/shell/application_startup.h"

namespace shell {

void ApplicationStartup::run(const Services& services) {
    services.touchSharedObjects();
    const bool othersRun = services.hasOtherRunningCopies();
    if (services.registerRunningCopy) services.registerRunningCopy();
    if (!othersRun) {
        services.startModel();
    } else {
        // Queued before the onboarding block below, so its first check runs first. The model's
        // network services wait until the older copies have gone or the time is up.
        services.mainThread->post([quit = services.quitOtherRunningCopies, start = services.startModel] {
            quit(std::chrono::duration_cast<std::chrono::milliseconds>(otherCopiesTimeout), start);
        });
    }
    services.adoptLoginItemAfterMove();
    services.startPermissionMonitor();
    services.mainThread->post(services.presentOnboardingIfNeeded);
}

}  // namespace shell
