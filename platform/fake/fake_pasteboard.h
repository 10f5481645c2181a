/*
 * Holds one optional text with a concealed flag and a change count that goes up on each write,
 * clear or outside copy, so a test can tell whether the content was replaced in between.
 */
#pragma once
// A clipboard held in memory for tests. Main thread only.

#include "platform/pasteboard.h"

#include <optional>
#include <string>

namespace platform {

class FakePasteboard final : public Pasteboard {
public:
    void writeConcealedText(const std::string& text) override {
        text_ = text;
        concealed_ = true;
        ++changeCount_;
    }
    void clear() override {
        text_.reset();
        concealed_ = false;
        // Clearing counts as a change too, even when there was no text.
        ++changeCount_;
    }
    long changeCount() const override { return changeCount_; }

    // Another application copying something.
    void copyFromElsewhere(const std::string& text) {
        text_ = text;
        // An outside copy replaces concealed text and drops its mark.
        concealed_ = false;
        ++changeCount_;
    }
    const std::optional<std::string>& text() const { return text_; }
    bool concealed() const { return concealed_; }

private:
    std::optional<std::string> text_;
    bool concealed_ = false;
    long changeCount_ = 0;
};

}  // namespace platform
