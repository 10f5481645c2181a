#pragma once
// Widgets driven in-process: every shell test runs under the offscreen platform with the Fusion
// style, its standard palette, DejaVu Sans at a fixed DPI, so that pictures are the same on every
// machine. expectPicture() saves a widget's grab beside the test's output and compares it with
// the reference PNG in tests/shell/reference/; VELMORA_UPDATE_PICTURES=1 rewrites the references
// (when a text or a layout changes on purpose).

#include "app/host/main_thread.h"

#include <gtest/gtest.h>

#include <QWidget>

#include <deque>
#include <functional>
#include <string>

namespace shell_test {

// Grabs `widget` (shown and laid out first) and compares it with the reference `name`.png.
void expectPicture(QWidget& widget, const std::string& name);

// The child widget of that object name; a test failure when there is none.
template <typename T>
T* part(QWidget& widget, const char* name) {
    auto* found = widget.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Lets queued Qt events (posted calls, layout) run.
void processEvents();

// A main thread the test turns by hand: posted tasks wait until drain().
class ManualMainThread final : public host::MainThread {
public:
    void post(std::function<void()> task) override { tasks_.push_back(std::move(task)); }
    // Runs queued tasks, and those they post, until none is left.
    void drain() {
        while (!tasks_.empty()) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            task();
        }
    }
    std::size_t queued() const { return tasks_.size(); }

private:
    std::deque<std::function<void()>> tasks_;
};

}  // namespace shell_test
