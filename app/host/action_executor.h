#pragma once
// Performs the phone's tile actions on this computer. Applications open through their desktop
// entries: the identifier the phone sends is the desktop id (such as "org.gnome.Calculator").
// A shortcut is an executable file of that name in the shortcuts folder, run without a shell
// and without arguments; it may run for at most the shortcut time-out, after which it and what
// it started are killed and the shortcut counts as failed. Media keys go through MediaKeySender.
// System controls: sleep starts "systemctl suspend" without waiting for it; lock runs
// "loginctl lock-session" and the screen saver "xdg-screensaver activate", each waited for and
// judged by its exit status; show desktop asks the window manager. Mission Control and acting on
// an app or window are not performed here (unsupported).
// Holds no state besides its collaborators; perform() may run on several threads at once.

#include "app/host/action_performer.h"
#include "app/host/media_key_sender.h"
#include "platform/input_injection.h"
#include "platform/system_actions.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace host {

class ActionExecutor final : public ActionPerformer {
public:
    // How long a shortcut may run: it holds up the session's frames meanwhile.
    static constexpr std::chrono::milliseconds kShortcutTimeout = std::chrono::seconds(60);
    // How long the lock and screen-saver commands may take.
    static constexpr std::chrono::milliseconds kControlTimeout = std::chrono::seconds(10);

    ActionExecutor(std::shared_ptr<platform::SystemActions> system,
                   std::shared_ptr<platform::InputInjector> injector, std::filesystem::path shortcutsFolder,
                   std::chrono::milliseconds shortcutTimeout = kShortcutTimeout);

    // "shortcuts" in the private data folder, made (owner-only) when missing.
    static std::filesystem::path defaultShortcutsFolder();

    // Whether `name` can name a shortcut: not empty, no "/" and no NUL (it names a file of the
    // shortcuts folder, never a path), and no leading "." (hidden files, "..") or "-" (read as an
    // option).
    static bool isShortcutName(const std::string& name);

    void perform(const kit::TileAction& action) override;

private:
    void launchApp(const std::string& appID);
    void runShortcut(const std::string& name);
    void sendMediaKey(kit::MediaKey key);
    void systemControl(kit::SystemControl control);
    void runControl(const std::string& program, const std::vector<std::string>& arguments);

    std::shared_ptr<platform::SystemActions> system_;
    MediaKeySender mediaKeys_;
    std::filesystem::path shortcutsFolder_;
    std::chrono::milliseconds shortcutTimeout_;
};

}  // namespace host
