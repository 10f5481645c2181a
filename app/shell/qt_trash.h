#pragma once
// The desktop's Trash through Qt (QFile::moveToTrash): the freedesktop.org Trash of the item's
// file system, the user's own under $XDG_DATA_HOME/Trash for items on the home's file system.
// Nothing is copied between file systems: an item that no Trash of its file system can take is
// refused. Main thread only.

#include "platform/trash.h"

namespace shell {

class QtTrash final : public platform::Trash {
public:
    void moveToTrash(const std::vector<std::filesystem::path>& items) override;
};

}  // namespace shell
