#pragma once
// The desktop's Trash: files and folders moved there can be restored by the user. Real
// implementation: app/shell/qt_trash.h. Main thread only.

#include <filesystem>
#include <vector>

namespace platform {

class Trash {
public:
    virtual ~Trash() = default;
    // Moves each item to the Trash, in order. Throws std::runtime_error whose what() says why
    // when an item cannot be moved; the items before it are in the Trash by then.
    virtual void moveToTrash(const std::vector<std::filesystem::path>& items) = 0;
};

}  // namespace platform
