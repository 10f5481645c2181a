#pragma once
// Opens a settings page asked for by its URL. Only web pages (http and https) are handed to the
// desktop (QDesktopServices); this desktop has no pane for any other URL, so those are logged
// and left. Returns whether the URL was handed on. GUI thread only.

#include <string>

namespace shell {

bool openSettingsURL(const std::string& url);

}  // namespace shell
