/*
 * Turns start-at-login on and off by writing or removing one desktop file. The command passes
 * through two layers of escaping, Exec quoting and then desktop-file string escapes, before it
 * lands in the entry's text. No on/off state is kept in memory: each query reads the file again,
 * so a change made outside the program is seen. Failures to write or remove surface as
 * std::system_error, while a failed read counts as off.
 */
#include "platform/linux/xdg_autostart_login_item.h"

#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <cerrno>
#include <system_error>

namespace platform {

namespace {

// Characters that make an Exec argument need quotes.
constexpr std::string_view kReservedCharacters = " \t\n\"'\\><~|&;$*?#()`";

std::filesystem::path thisExecutable() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw std::system_error(error, "could not find the application's executable");
    return path;
}

// Strips the carriage return too, so files with CRLF line ends parse the same.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string quoteExecArgument(std::string_view argument) {
    std::string quoted;
    // An empty argument needs quotes as well, or it would vanish from the command line.
    const bool needsQuotes =
        argument.empty() || argument.find_first_of(kReservedCharacters) != std::string_view::npos;
    if (needsQuotes) quoted += '"';
    for (const char c : argument) {
        if (needsQuotes && (c == '"' || c == '`' || c == '$' || c == '\\')) quoted += '\\';
        // Applies with or without quotes: 50% becomes 50%% and stays unquoted.
        if (c == '%') quoted += '%';
        quoted += c;
    }
    if (needsQuotes) quoted += '"';
    return quoted;
}

std::string execLineValue(const std::vector<std::string>& command) {
    std::string line;
    for (const auto& argument : command) {
        // An empty line means no argument yet, since even an empty argument adds two quote
        // characters.
        if (!line.empty()) line += ' ';
        line += quoteExecArgument(argument);
    }
    // The string escapes of desktop files are undone before the Exec quoting is read, so they
    // go on top of it.
    std::string escaped;
    // For example, the argument a$b is quoted as "a\$b" and leaves here as "a\\$b".
    for (const char c : line) {
        switch (c) {
            case '\\': escaped += "\\\\"; break;
            case '\n': escaped += "\\n"; break;
            case '\t': escaped += "\\t"; break;
            case '\r': escaped += "\\r"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

bool desktopEntryIsHidden(std::string_view text) {
    bool inMainGroup = false;
    std::size_t start = 0;
    // The last line may lack a newline: end is then the text's size, and start moves one past it,
    // which ends the loop.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const auto line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            inMainGroup = line == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) continue;
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        if (trimmed(std::string_view(line).substr(0, equals)) == "Hidden") {
            // The first Hidden key in the group decides, and only the exact lower-case value
            // counts as hidden.
            return trimmed(std::string_view(line).substr(equals + 1)) == "true";
        }
    }
    return false;
}

XdgAutostartLoginItem::XdgAutostartLoginItem()
    : XdgAutostartLoginItem(configHome() / "autostart", {thisExecutable().string()}) {}

// entry_ is built from folder_, not from the moved-from parameter, so folder_ must stay declared
// before it.
XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path autostartFolder,
                                             std::vector<std::string> command)
    : folder_(std::move(autostartFolder)),
      entry_(folder_ / kAutostartFileName),
      command_(std::move(command)) {}

bool XdgAutostartLoginItem::isEnabled() const {
    try {
        return !desktopEntryIsHidden(readWholeFile(entry_));
    } catch (const std::system_error&) {
        return false;
    }
}

// Writes no Hidden key, so isEnabled reads this text as on.
std::string XdgAutostartLoginItem::entryText() const {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Velmora\n"
           "Comment=Lets your paired phone see and control this computer\n"
           "Exec=" + execLineValue(command_) + "\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void XdgAutostartLoginItem::setEnabled(bool enabled) {
    if (enabled) {
        std::error_code error;
        std::filesystem::create_directories(folder_, error);
        if (error) {
            throw std::system_error(error, "could not create the autostart folder " + folder_.string());
        }
        try {
            writeFileAtomically(entry_, entryText());
        } catch (const std::system_error& failure) {
            // Keeps the error code and adds the path to the message.
            throw std::system_error(failure.code(),
                                    "could not write the autostart entry " + entry_.string());
        }
        return;
    }
    std::error_code error;
    // A missing file leaves error clear, so turning off twice succeeds.
    std::filesystem::remove(entry_, error);
    if (error) throw std::system_error(error, "could not remove the autostart entry " + entry_.string());
}

// A failed removal is ignored because the entry is written anew anyway; a failure of that write
// reaches the caller.
void XdgAutostartLoginItem::reRegister() {
    try {
        setEnabled(false);
    } catch (const std::system_error&) {
    }
    setEnabled(true);
}

}  // namespace platform
