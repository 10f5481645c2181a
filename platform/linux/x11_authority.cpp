#include "platform/linux/x11_authority.h"

#include <cstdlib>
#include <string>

namespace platform {

void pinX11AuthorityFile() {
    if (std::getenv("XAUTHORITY")) return;
    const char* home = std::getenv("HOME");
    // No HOME: libXau names no file and keeps no buffer; an empty one is left as it is too.
    if (!home || !*home) return;
    // libXau's own rule: a one-character HOME ("/") gets no second slash.
    const std::string file = std::string(home) + (home[1] == '\0' ? ".Xauthority" : "/.Xauthority");
    ::setenv("XAUTHORITY", file.c_str(), 1);
}

}  // namespace platform
