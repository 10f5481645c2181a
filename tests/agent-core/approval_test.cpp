/*
 * Tests the approval path from the fixed list of classes, through a request and its card JSON, to
 * the wait for a decision. A Pending and its promise share one channel: the promise sets a
 * Decision, perhaps from another thread, while the waiter polls with a Waker and then blocks on
 * it. The Ticker wakes that same Waker again and again, so a waiter can look at its deadline and
 * cancel token even when no answer comes. wait_for_answer joins these parts in one loop, and the
 * last test drives it to each of its three outcomes.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "agent-core/src/cancel.h"
#include "agent-core/src/policy.h"
#include "agent-core/src/ticker.h"

namespace {

using agent_core::AppIdentity;
using agent_core::ApprovalClass;
using agent_core::ApprovalRequest;
using agent_core::Decision;
using agent_core::StopCondition;

// Waits for `done` with a generous ceiling; false when it never came.
template <class F>
bool eventually(F done) {
    // The steady clock keeps the ceiling right when the wall clock is changed. The condition is
    // tried before the time is checked, so it runs at least once, and only a failing test waits
    // the full thirty seconds.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The index is the position in this list, so moving a class changes what each index means and
// breaks the range checks below.
TEST(ApprovalClass, ElevenClassesInOrder) {
    const char* names[] = {
        "external_send",       "money_movement",   "irreversible_data_loss", "shared_history_rewrite",
        "cross_identity",      "credential_entry", "sensitive_app",          "destructive_key",
        "destructive_command", "new_app",          "new_tool_server"};
    // The loop runs to kCount, not to the size of names, so a new class needs its name added here
    // in the same position.
    for (std::size_t i = 0; i < ApprovalClass::kCount; ++i) {
        const ApprovalClass c = *ApprovalClass::from_index(i);
        EXPECT_EQ(c.index(), i);
        EXPECT_EQ(c.wire_name(), names[i]);
        // Only new_app (9) and new_tool_server (10) can be remembered; every class before them has
        // to be asked about each time.
        EXPECT_EQ(c.rememberable(), i == 9 || i == 10) << i;
        // Indexes 0 to 5, external_send to credential_entry, are the classes backed by a
        // StopCondition; from sensitive_app on there is none.
        EXPECT_EQ(c.stop_condition().has_value(), i < 6) << i;
    }
    // One past the last class gives nullopt, so an index from outside must be checked before it is
    // dereferenced as the loop does.
    EXPECT_EQ(ApprovalClass::from_index(11), std::nullopt);
    EXPECT_EQ(ApprovalClass::stop(StopCondition::CredentialEntry).wire_name(), "credential_entry");
    EXPECT_EQ(ApprovalClass::new_tool_server().wire_name(), "new_tool_server");
    EXPECT_EQ(agent_core::policy::stop_condition_name(StopCondition::MoneyMovement), "money_movement");
}

TEST(ApprovalRequest, FreshIdsAndEvidenceCutByCharacters) {
    const ApprovalRequest a =
        ApprovalRequest::create(ApprovalClass::new_app(), std::nullopt, std::nullopt, "x");
    const ApprovalRequest b =
        ApprovalRequest::create(ApprovalClass::new_app(), std::nullopt, std::nullopt, "x");
    // The shape of a random UUID in lower case: the third group starts with the version digit 4
    // and the fourth with 8, 9, a or b for the variant.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(a.id, uuid)) << a.id;
    EXPECT_NE(a.id, b.id);
    EXPECT_TRUE(a.rememberable);

    const std::string long_text(250, 'e');
    EXPECT_EQ(ApprovalRequest::create(ApprovalClass::sensitive_app(), {}, {}, long_text).evidence,
              std::string(200, 'e'));
    std::string wide;
    // Each "é" is two bytes in UTF-8, so this is 200 characters in 400 bytes. A limit counted in
    // bytes would halve it; counted in characters it fits exactly.
    for (int i = 0; i < 200; ++i) wide += "é";
    EXPECT_EQ(ApprovalRequest::create(ApprovalClass::sensitive_app(), {}, {}, wide).evidence, wide);
    // The 201st character is dropped whole, and no mark is added to show the cut.
    EXPECT_EQ(ApprovalRequest::create(ApprovalClass::sensitive_app(), {}, {}, wide + "✓").evidence, wide);
    EXPECT_FALSE(ApprovalRequest::create(ApprovalClass::destructive_command(), {}, {}, "rm").rememberable);
}

TEST(ApprovalRequest, ToolServerTargetAndGrantKey) {
    const AppIdentity notes{"com.example.Notes", "Notes"};
    // The server, target and key columns are expected results. The server is what precedes the
    // first double underscore, so "a__b__c" gives "a", and a name without one is its own server.
    // The target prefers the app's name, then the tool, then "this computer". The key is nullopt
    // for classes that cannot be remembered, and also for new_app when no app is known, as there
    // is nothing to tie a grant to.
    struct Case {
        ApprovalClass cls;
        std::optional<AppIdentity> app;
        std::optional<std::string> tool;
        std::optional<std::string> server;
        std::string target;
        std::optional<std::string> key;
    } cases[] = {
        {ApprovalClass::new_app(), notes, std::nullopt, std::nullopt, "Notes", "app:com.example.Notes"},
        {ApprovalClass::sensitive_app(), notes, std::nullopt, std::nullopt, "Notes", std::nullopt},
        {ApprovalClass::new_tool_server(), std::nullopt, "github__create_issue", "github",
         "github__create_issue", "tool_server:github"},
        {ApprovalClass::new_tool_server(), std::nullopt, "a__b__c", "a", "a__b__c", "tool_server:a"},
        {ApprovalClass::new_tool_server(), std::nullopt, "plain", "plain", "plain", "tool_server:plain"},
        {ApprovalClass::new_app(), notes, "srv__t", "srv", "Notes", "app:com.example.Notes"},
        {ApprovalClass::new_app(), std::nullopt, std::nullopt, std::nullopt, "this computer", std::nullopt},
        {ApprovalClass::stop(StopCondition::ExternalSend), std::nullopt, "mail__send", "mail", "mail__send",
         std::nullopt},
    };
    for (const auto& c : cases) {
        const ApprovalRequest r = ApprovalRequest::create(c.cls, c.app, c.tool, "e");
        EXPECT_EQ(r.tool_server(), c.server) << r.target();
        EXPECT_EQ(r.target(), c.target);
        EXPECT_EQ(r.grant_key(), c.key) << r.target();
    }
}

TEST(ApprovalRequest, CardByteForByte) {
    ApprovalRequest bare = ApprovalRequest::create(ApprovalClass::stop(StopCondition::CredentialEntry),
                                                   std::nullopt, std::nullopt, "password field");
    // create gives a fresh random id, so it has to be overwritten before the card can be compared
    // with fixed text.
    bare.id = "0b8e2c1a-3f4d-4e5f-8a6b-7c8d9e0f1a2b";
    EXPECT_EQ(
        bare.card_json(0),
        R"({"app":null,"bundle":null,"class":"credential_entry","evidence":"password field","expires":0,)"
        R"("id":"0b8e2c1a-3f4d-4e5f-8a6b-7c8d9e0f1a2b","rememberable":false,"tool":null,"v":2})");

    // Covers what the bare card leaves out: quotes and line breaks are escaped, while "é" and the
    // long dash stay as plain UTF-8. Absent fields, as the bare card shows, are written as null
    // and not left out.
    ApprovalRequest full =
        ApprovalRequest::create(ApprovalClass::new_app(), AppIdentity{"org.gnome.Terminal", "Términal \"2\""},
                                "srv__x", "line\nbreak — dash");
    full.id = "id";
    EXPECT_EQ(
        full.card_json(18446744073709551615u),
        R"({"app":"Términal \"2\"","bundle":"org.gnome.Terminal","class":"new_app","evidence":"line\nbreak — dash",)"
        R"("expires":18446744073709551615,"id":"id","rememberable":true,"tool":"srv__x","v":2})");
}

TEST(Approver, NoApproverDeclinesAtOnce) {
    agent_core::NoApprover approver;
    const ApprovalRequest r =
        ApprovalRequest::create(ApprovalClass::new_app(), std::nullopt, std::nullopt, "");
    agent_core::Pending<Decision> pending = approver.decide(r);
    // The decision is there on the first poll, so a caller never has to block on the waker.
    EXPECT_EQ(pending.poll(std::make_shared<agent_core::Waker>()), Decision::decline());
}

TEST(Pending, DeliversOnceAndWakesTheWaiter) {
    auto [pending, promise] = agent_core::Pending<Decision>::channel();
    auto waker = std::make_shared<agent_core::Waker>();
    // This poll finds no value but leaves the waker with the channel, which is how the answer can
    // wake it.
    EXPECT_EQ(pending.poll(waker), std::nullopt);
    std::thread answer([p = std::move(promise)]() mutable { p.set(Decision::allow_once("phone")); });
    waker->wait();  // woken by the answer
    EXPECT_EQ(pending.poll(waker), Decision::allow_once("phone"));
    EXPECT_TRUE(pending.finished());
    answer.join();

    // A promise dropped unkept finishes the pending result without a value and wakes it.
    auto [orphan, lost] = agent_core::Pending<Decision>::channel();
    EXPECT_EQ(orphan.poll(waker), std::nullopt);
    { auto gone = std::move(lost); }
    // The promise was dropped on this same thread, so the wake came before this wait. The Waker
    // has to remember it, or the test would hang here.
    waker->wait();
    // An empty poll alone can mean "not yet" or "never"; finished() tells the two apart.
    EXPECT_EQ(orphan.poll(waker), std::nullopt);
    EXPECT_TRUE(orphan.finished());
}

TEST(Pending, AWaiterThatLetsGoRefusesLaterDeliveriesAndReleasesOnce) {
    int released = 0;
    {
        auto [pending, promise] = agent_core::Pending<Decision>::channel();
        pending.on_release([&] { ++released; });
        agent_core::Pending<Decision> copy = pending;
        EXPECT_EQ(pending.poll(std::make_shared<agent_core::Waker>()), std::nullopt);
        EXPECT_EQ(pending.close(), std::nullopt);  // letting go through one copy lets go for all
        EXPECT_EQ(released, 1);
        // set reports whether the value was taken; after a close it returns false and the decision
        // is lost.
        EXPECT_FALSE(promise.set(Decision::allow_once("late")));
        EXPECT_EQ(copy.poll(std::make_shared<agent_core::Waker>()), std::nullopt);
        EXPECT_TRUE(copy.finished());
        EXPECT_EQ(copy.close(), std::nullopt);
    }
    // Both copies are gone by now, yet the release had already run at close and does not run
    // again.
    EXPECT_EQ(released, 1);

    // Dropping the last copy lets go too; a delivery before that counts as received.
    auto [kept, delivering] = agent_core::Pending<Decision>::channel();
    // The optional lets reset() drop the last copy at a chosen moment instead of at the end of the
    // scope.
    std::optional<agent_core::Pending<Decision>> last = std::move(kept);
    last->on_release([&] { ++released; });
    EXPECT_TRUE(delivering.set(Decision::decline()));
    EXPECT_FALSE(delivering.set(Decision::decline()));  // a second delivery is refused
    last.reset();
    // The release runs on the drop although a decision had been delivered and never polled.
    EXPECT_EQ(released, 2);

    // A release given after the waiter let go runs at once.
    auto [closed, unused] = agent_core::Pending<Decision>::channel();
    closed.close();
    closed.on_release([&] { ++released; });
    EXPECT_EQ(released, 3);
}

TEST(Ticker, WakesRepeatedlyAndEndsAfterTheDrop) {
    auto waker = std::make_shared<agent_core::Waker>();
    // A weak pointer sees when the last share goes without keeping the waker alive itself.
    std::weak_ptr<agent_core::Waker> watched = waker;
    {
        agent_core::Ticker ticker = agent_core::Ticker::start();
        ticker.wake_with(waker);
        for (int i = 0; i < 3; ++i) waker->wait();  // returns only when the ticker wakes it

        // A second handle replaces the first, which the ticker lets go of.
        auto second = std::make_shared<agent_core::Waker>();
        std::weak_ptr<agent_core::Waker> first = waker;
        ticker.wake_with(second);
        // With the test's own share gone, only the ticker could still keep the first waker alive.
        waker.reset();
        // (The thread may still be waking it from a copy taken just before.)
        EXPECT_TRUE(eventually([&] { return first.expired(); }));
        second->wait();
        watched = second;
    }
    // The thread holds its share (and the last handle) until it sees the stop flag.
    EXPECT_TRUE(eventually([&] { return watched.expired(); }));
}

TEST(Ticker, AMovedFromTickerTakesAWakerAndDoesNothing) {
    agent_core::Ticker ticker = agent_core::Ticker::start();
    agent_core::Ticker moved = std::move(ticker);
    auto waker = std::make_shared<agent_core::Waker>();
    std::weak_ptr<agent_core::Waker> watched = waker;
    ticker.wake_with(waker);  // NOLINT(bugprone-use-after-move): what this test is about
    waker.reset();
    // Checked at once and without eventually: a moved-from ticker hands the waker to no thread
    // that could still hold a copy.
    EXPECT_TRUE(watched.expired());  // not kept anywhere
    moved.wake_with(std::make_shared<agent_core::Waker>());
}

// The approval wait as the run drives it: only the ticker wakes it when no answer comes.
enum class Outcome { Answered, Cancelled, TimedOut };

// The order of the checks settles ties: a cancel wins over an answer that is already there, and an
// answer wins over a deadline that has just passed. The decision itself is taken by poll and
// dropped; only the outcome is returned.
Outcome wait_for_answer(agent_core::Pending<Decision>& answer, const agent_core::CancelToken& cancel,
                        std::chrono::steady_clock::time_point deadline) {
    // The channel and the ticker get the same waker, so either one ends the wait below.
    auto waker = std::make_shared<agent_core::Waker>();
    agent_core::Ticker ticker = agent_core::Ticker::start();
    for (;;) {
        if (cancel.cancelled()) return Outcome::Cancelled;
        if (answer.poll(waker)) return Outcome::Answered;
        if (std::chrono::steady_clock::now() >= deadline) return Outcome::TimedOut;
        ticker.wake_with(waker);
        waker->wait();
    }
}

TEST(Ticker, KeepsAnUnansweredWaitNoticingItsDeadlineAndCancel) {
    auto [silent, kept] = agent_core::Pending<Decision>::channel();
    agent_core::CancelToken never_cancelled;
    // Nobody answers, so the loop gets past its first wait only through the ticker, and then finds
    // the 250 ms used up.
    EXPECT_EQ(wait_for_answer(silent, never_cancelled,
                              std::chrono::steady_clock::now() + std::chrono::milliseconds(250)),
              Outcome::TimedOut);

    agent_core::CancelToken cancel;
    std::thread host([&] { cancel.cancel(); });
    // With the deadline at the end of time only the cancel can end this. The token knows nothing
    // of the waker, so the cancel is seen on a later tick.
    EXPECT_EQ(wait_for_answer(silent, cancel, std::chrono::steady_clock::time_point::max()),
              Outcome::Cancelled);
    host.join();

    auto [asked, promise] = agent_core::Pending<Decision>::channel();
    std::thread phone([p = std::move(promise)]() mutable { p.set(Decision::allow_and_remember("Ana")); });
    EXPECT_EQ(wait_for_answer(asked, never_cancelled, std::chrono::steady_clock::time_point::max()),
              Outcome::Answered);
    phone.join();
}

}  // namespace
