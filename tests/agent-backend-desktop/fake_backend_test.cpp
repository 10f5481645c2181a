/*
 * Checks the scripted desktop backend that other tests use in place of a real screen. Answers are
 * set up first (queued captures and results, failures by action name, an app lookup, a hook), then
 * the calls are made and their results compared. Each test builds its own backend, so queues, call
 * log and pointer position start fresh. The last test also covers reading the call log from one
 * thread while another is inside execute.
 */
#include "agent-backend-desktop/fake/fake_backend.h"

#include <thread>

#include <gtest/gtest.h>

namespace agent_backend_desktop {
namespace {

using agent_core::Action;
using agent_core::AgentError;
using agent_core::AppIdentity;
using agent_core::Point;

const agent_core::CancelToken& never = agent_core::CancelToken::never();

TEST(FakeBackend, CapturesFollowTheScriptThenNumberedDefaults) {
    FakeBackend backend({800, 600});
    // The queue holds successes and errors alike and is used up in the order it was filled.
    backend.script_capture(backend.screenshot("login page"));
    backend.script_capture(AgentError(AgentError::BackendError, "no monitor found"));

    auto first = backend.capture();
    ASSERT_TRUE(first.ok());
    // The image data is the Base64 form of the text given to screenshot(): its 10 bytes become 16
    // characters, two of them padding.
    EXPECT_EQ(first->data, "bG9naW4gcGFnZQ==");
    EXPECT_EQ(first->media_type, "image/jpeg");
    EXPECT_EQ(first->width, 800u);
    EXPECT_EQ(first->height, 600u);

    auto second = backend.capture();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), AgentError(AgentError::BackendError, "no monitor found"));

    // With the two scripted entries used up, the default takes over. Its number counts captures of
    // any outcome, so this one is 3, not 1.
    auto third = backend.capture();
    ASSERT_TRUE(third.ok());
    EXPECT_EQ(third->data, FakeBackend::screenshot_data(3));
    EXPECT_NE(FakeBackend::screenshot_data(3), FakeBackend::screenshot_data(4));
    EXPECT_EQ(backend.capture_count(), 3u);
}

TEST(FakeBackend, RecordsEveryCallInOrder) {
    FakeBackend backend;
    backend.set_frontmost(AppIdentity{"org.gnome.TextEditor", "Text Editor"});
    backend.set_window_app(AppIdentity{"firefox", "Firefox"});

    EXPECT_EQ(backend.model_size(), (agent_core::ModelSize{1024, 640}));
    EXPECT_EQ(backend.app_at(Point{10, 20}), (AppIdentity{"firefox", "Firefox"}));
    ASSERT_TRUE(backend.execute(Action{Action::LeftClick{{Point{10, 20}, std::nullopt}}}, never).ok());
    // Without a point the answer is the frontmost app, and the log entry then carries no
    // coordinates.
    EXPECT_EQ(backend.app_at(std::nullopt), (AppIdentity{"org.gnome.TextEditor", "Text Editor"}));
    auto typed = backend.execute(Action{Action::Type{"hello"}}, never);
    ASSERT_TRUE(typed.ok());
    EXPECT_EQ(*typed, std::nullopt);
    (void)backend.capture();

    EXPECT_EQ(backend.calls(),
              (std::vector<std::string>{"model_size", "app_at [10, 20]", "execute left_click", "app_at",
                                        "execute type", "capture"}));
    // Only executed actions land here, so the six logged calls leave two. The assertion ends the
    // test before the index below could read past a shorter list.
    ASSERT_EQ(backend.actions().size(), 2u);
    EXPECT_EQ(backend.actions()[1], Action{Action::Type{"hello"}});
    backend.clear_calls();
    EXPECT_TRUE(backend.calls().empty());
    EXPECT_TRUE(backend.actions().empty());
}

TEST(FakeBackend, AnswersFromScriptFailuresAndThePointer) {
    FakeBackend backend;
    backend.set_app_lookup([](Point p) -> std::optional<AppIdentity> {
        if (p.x < 100) return AppIdentity{"left", "Left"};
        return std::nullopt;
    });
    EXPECT_EQ(backend.app_at(Point{5, 5}), (AppIdentity{"left", "Left"}));
    EXPECT_EQ(backend.app_at(Point{500, 5}), std::nullopt);

    // The pointer starts at [0, 0], and a drag leaves it at its end point, not its start.
    EXPECT_EQ(*backend.execute(Action{Action::CursorPosition{}}, never), "cursor at [0, 0]");
    ASSERT_TRUE(backend.execute(Action{Action::LeftClickDrag{Point{1, 2}, Point{30, 40}}}, never).ok());
    EXPECT_EQ(*backend.execute(Action{Action::CursorPosition{}}, never), "cursor at [30, 40]");

    // A failure set by name wins over the queue and leaves it untouched: the wait fails, and the
    // key press after it still gets "scripted".
    backend.script_execute(std::optional<std::string>("scripted"));
    backend.fail_action("wait", "the application does not have the permission to simulate input");
    auto waited = backend.execute(Action{Action::Wait{1.0}}, never);
    ASSERT_FALSE(waited.ok());
    EXPECT_EQ(waited.error().kind(), AgentError::BackendError);
    EXPECT_EQ(*backend.execute(Action{Action::Key{"ctrl+a"}}, never), "scripted");
    // An empty message lifts the failure set for that name.
    backend.fail_action("wait", "");
    EXPECT_TRUE(backend.execute(Action{Action::Wait{1.0}}, never).ok());
}

TEST(FakeBackend, HookHoldsAnActionInProgressWithoutBlockingReaders) {
    FakeBackend backend;
    std::mutex gate;
    // Locked before the thread starts, so the hook is sure to wait inside execute.
    gate.lock();
    backend.set_on_execute([&](const Action&) { std::lock_guard wait(gate); });
    std::thread run([&] { (void)backend.execute(Action{Action::Screenshot{}}, never); });
    while (backend.calls().empty()) std::this_thread::yield();
    // The call is logged before the hook runs, and calls() must return while the hook waits, or
    // the loop above would spin or hang forever.
    EXPECT_EQ(backend.calls(), std::vector<std::string>{"execute screenshot"});
    // Must come before join: the thread cannot finish while the hook waits for this mutex.
    gate.unlock();
    run.join();
}

}  // namespace
}  // namespace agent_backend_desktop
