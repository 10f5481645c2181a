/*
 * Covers how text and failures cross the C boundary: the last-error slot, C string copies, the
 * exception guard and the event callback. C strings end at the first NUL, so the tests feed in
 * texts with embedded NULs and expect spaces in their place. The error slot is shared by the
 * threads, while a borrowed pointer belongs to the thread that asked for it; the guard reports
 * through that same slot.
 */
#include "agent-ffi/src/last_error.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent-core/src/task.h"
#include "agent-ffi/src/callback_emitter.h"

namespace {

using namespace std::string_literals;

TEST(LastError, KeepsTheNewestTextWithNulBytesAsSpaces) {
    // The s suffix keeps all four characters; a plain literal would stop at the first NUL and test
    // only "a".
    agent_ffi::set_last_error("a\0b\0"s);
    EXPECT_EQ("a b ", agent_ffi::last_error());
    agent_ffi::set_last_error("");
    EXPECT_EQ("", agent_ffi::last_error());  // empty, yet still an error
}

TEST(LastError, LendsEachThreadItsOwnCopy) {
    agent_ffi::set_last_error("first");
    const char* mine = agent_ffi::borrow_last_error();
    std::string other;
    // The text is copied into `other` inside the thread, so nothing borrowed there is used after
    // it ends. Joining at once makes the later reads ordered.
    std::thread([&] {
        agent_ffi::set_last_error("second");
        other = agent_ffi::borrow_last_error();
    }).join();
    EXPECT_STREQ("first", mine);  // the slot changed, this thread's copy did not
    EXPECT_EQ("second", other);
    EXPECT_STREQ("second", agent_ffi::borrow_last_error());
}

TEST(OwnedCString, CopiesWithNulBytesAsSpaces) {
    char* text = agent_ffi::owned_c_string("x\0y"s);
    EXPECT_STREQ("x y", text);
    // The copy belongs to the caller and is released with free, not delete.
    std::free(text);
    char* empty = agent_ffi::owned_c_string("");
    EXPECT_STREQ("", empty);
    std::free(empty);
}

TEST(Guard, TurnsAnyFailureIntoTheExportsReportAndTheFallback) {
    EXPECT_EQ(11, agent_ffi::guarded<int>("hc_policy_update", 11,
                                          []() -> int { throw std::runtime_error("disk on fire"); }));
    EXPECT_EQ("hc_policy_update: internal error (a panic was caught): disk on fire", agent_ffi::last_error());
    // An int carries no what() text, so the report falls back to "no message".
    EXPECT_EQ(-1, agent_ffi::guarded<long>("hc_schedule_next_run", -1, []() -> long { throw 42; }));
    EXPECT_EQ("hc_schedule_next_run: internal error (a panic was caught): no message",
              agent_ffi::last_error());
    // Without a throw the body's own 7 comes back, not the fallback 11.
    EXPECT_EQ(7, agent_ffi::guarded<int>("hc_x", 11, [] { return 7; }));
}

// Collects events through the context pointer, which must stay valid while the emitter can call
// back. Kind and text are copied into strings, so the list does not depend on how long the
// emitter's pointers live.
struct Received {
    std::vector<std::pair<std::string, std::string>> events;
    static void callback(const char* kind, const char* text, void* ctx) {
        static_cast<Received*>(ctx)->events.emplace_back(kind, text);
    }
};

TEST(CallbackEmitter, HandsEveryKindByNameWithNulBytesAsSpaces) {
    Received received;
    agent_ffi::CallbackEmitter emitter(&Received::callback, &received);
    using agent_core::EventKind;
    for (EventKind kind : {EventKind::Started, EventKind::Thinking, EventKind::Action, EventKind::NeedsPin,
                           EventKind::Done, EventKind::Error})
        emitter.emit({kind, "t\0u"s});
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"started", "t u"},   {"thinking", "t u"}, {"action", "t u"},
        {"needs_pin", "t u"}, {"done", "t u"},     {"error", "t u"}};
    EXPECT_EQ(expected, received.events);

    agent_ffi::CallbackEmitter silent(nullptr, nullptr);
    silent.emit({EventKind::Done, "ignored"});  // a null callback takes nothing
}

}  // namespace
