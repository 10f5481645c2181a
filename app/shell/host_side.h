#pragma once
// What the tray application is given of the host: the central model and the few services the
// shell's own objects share with it. The executable builds it (the network threads run beside
// the Qt loop); tests build it from fakes.

#include "app/host/deadline_scheduler.h"
#include "app/host/host_model.h"
#include "app/host/main_thread.h"
#include "app/host/user_defaults.h"
#include "platform/login_item.h"
#include "platform/pasteboard.h"
#include "platform/permission_probe.h"

#include <functional>
#include <memory>

namespace shell {

struct HostSide {
    std::shared_ptr<host::HostModel> model;  // created, not started
    std::shared_ptr<host::UserDefaults> userDefaults;
    std::shared_ptr<platform::PermissionProbe> permissionProbe;
    std::shared_ptr<host::DeadlineScheduler> deadlines;  // counts through suspend
    std::shared_ptr<platform::LoginItemManager> loginItem;
    // Ends the host's threads when the application quits; nothing is saved. May be empty.
    std::function<void()> stop;
};

// Builds the host side on the main thread, with the tray application's main thread and clipboard.
using HostFactory =
    std::function<HostSide(std::shared_ptr<host::MainThread>, std::shared_ptr<platform::Pasteboard>)>;

}  // namespace shell
