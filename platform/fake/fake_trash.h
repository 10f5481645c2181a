#pragma once
// A Trash for tests: items are moved (renamed) into a folder the test chooses, so that they
// leave their place as with the real Trash; every request is recorded, and the test can make
// the next requests fail. Main thread only.

#include "platform/trash.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

class FakeTrash final : public Trash {
public:
    explicit FakeTrash(std::filesystem::path folder) : folder_(std::move(folder)) {}

    void moveToTrash(const std::vector<std::filesystem::path>& items) override {
        requests_.push_back(items);
        if (failure_) throw std::runtime_error(*failure_);
        std::filesystem::create_directories(folder_);
        for (const auto& item : items) {
            std::filesystem::rename(item,
                                    folder_ / (std::to_string(++counter_) + "-" + item.filename().string()));
        }
    }

    // Every later request throws std::runtime_error(text) and moves nothing; none: they work again.
    void failWith(std::optional<std::string> text) { failure_ = std::move(text); }
    const std::vector<std::vector<std::filesystem::path>>& requests() const { return requests_; }
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::optional<std::string> failure_;
    std::vector<std::vector<std::filesystem::path>> requests_;
    int counter_ = 0;
};

}  // namespace platform
