#pragma once
// The login item as an XDG autostart entry: a desktop file in $XDG_CONFIG_HOME/autostart/ that
// the desktop session reads at log-in. On when the file exists and does not say Hidden=true.
// Main thread only.

#include "platform/login_item.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The file name of the application's autostart entry.
inline constexpr std::string_view kAutostartFileName = "com.corvanta.halcyrine.desktop";

// One argument of an Exec line: left as it is when it holds no reserved character, else in
// double quotes with ", `, $ and \ escaped by a backslash; "%" doubled so it is no field code.
std::string quoteExecArgument(std::string_view argument);
// The Exec value for a command line, with the string escapes of desktop files (\\, \n, \t, \r)
// applied on top of the quoting, ready to follow "Exec=".
std::string execLineValue(const std::vector<std::string>& command);
// Whether a desktop file's text marks its entry hidden (Hidden=true in [Desktop Entry]).
bool desktopEntryIsHidden(std::string_view text);

class XdgAutostartLoginItem final : public LoginItemManager {
public:
    // The entry for this executable (/proc/self/exe) in configHome()/autostart.
    XdgAutostartLoginItem();
    // The entry starting `command` in `autostartFolder`.
    XdgAutostartLoginItem(std::filesystem::path autostartFolder, std::vector<std::string> command);

    bool isEnabled() const override;
    // On: writes the entry atomically (creating the folder); off: removes it (a missing entry
    // is already off).
    void setEnabled(bool enabled) override;
    void reRegister() override;

    const std::filesystem::path& entryPath() const { return entry_; }
    // The whole text of the entry this item writes.
    std::string entryText() const;

private:
    std::filesystem::path folder_;
    std::filesystem::path entry_;
    std::vector<std::string> command_;
};

}  // namespace platform
