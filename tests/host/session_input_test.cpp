// A session's input on a pool of its own: in order, a text in pieces that let other sessions'
// input go between them, stopped and released at the session's end, the keyboard's spare keys
// given back after that, bounded while it waits, never a release dropped, and what the phone
// holds let go of in its turn while the input goes on.

#include <gtest/gtest.h>

#include "app/host/fake_input_translator.h"
#include "app/host/injecting_input_translator.h"
#include "app/host/session_input.h"
#include "platform/cancellation.h"
#include "platform/fake/fake_input_injector.h"
#include "platform/fake/fake_log_sink.h"
#include "platform/typed_text.h"
#include "platform/unicode.h"
#include "tests/kit/loopback.h"
#include "tests/support/wait.h"

#include <X11/keysym.h>

#include <atomic>
#include <functional>
#include <string>

#include <boost/asio/thread_pool.hpp>

namespace {

namespace asio = boost::asio;
using host::SessionInput;
using kit::InputFrame;
using kit::MouseButton;
using test_support::waitUntil;

// A translator that takes its time over each frame: `onFrame` runs before the frame is recorded.
class SlowTranslator : public host::FakeInputTranslator {
public:
    explicit SlowTranslator(std::function<void(const InputFrame&)> onFrame) : onFrame_(std::move(onFrame)) {}
    void handle(const InputFrame& frame) override {
        onFrame_(frame);
        FakeInputTranslator::handle(frame);
    }

private:
    std::function<void(const InputFrame&)> onFrame_;
};

// An injector whose typing waits until `go` fires, as typing into a slow window does.
class HeldUpInjector : public platform::FakeInputInjector {
public:
    bool typeText(std::string_view text, const platform::Cancellation& cancel) override {
        go.wait_for(std::chrono::seconds(60));
        return FakeInputInjector::typeText(text, cancel);
    }
    platform::CancelSignal go;
};

const std::string* textOf(const InputFrame& frame) {
    const auto* text = std::get_if<InputFrame::UnicodeText>(&frame.message);
    return text ? &text->text : nullptr;
}

TEST(SessionInput, ATextGoesInPiecesInOrderAndAnotherSessionsInputGoesBetweenThem) {
    // One thread for both sessions: only giving it up between pieces lets the other one in. The
    // first piece lasts until the other session's move has been handed over.
    asio::thread_pool pool(1);
    platform::CancelSignal moveHandedOver;
    std::atomic<bool> pieceStarted{false};
    auto typist = std::make_shared<SlowTranslator>([&](const InputFrame& frame) {
        if (!textOf(frame)) return;
        pieceStarted = true;
        moveHandedOver.wait_for(std::chrono::seconds(60));
    });
    std::atomic<size_t> typedBeforeTheMove{0};
    auto other = std::make_shared<SlowTranslator>(
        [&](const InputFrame&) { typedBeforeTheMove = typist->frameCount(); });
    auto typing = SessionInput::create(pool.get_executor(), typist);
    auto moving = SessionInput::create(pool.get_executor(), other);

    // Whole characters in each piece, and one Return for a Windows line end.
    std::string text;
    for (int i = 0; i < 40; ++i) text += "ab中文🙂\r\n";
    typing->post(InputFrame::MouseDown{});
    typing->post(InputFrame::UnicodeText{text});
    typing->post(InputFrame::KeyDown{0x00, {}});
    // Only once the first piece is being typed: a move posted before that could go ahead of it.
    ASSERT_TRUE(waitUntil([&] { return pieceStarted.load(); }));
    moving->post(InputFrame::MouseMove{1, 1});
    moveHandedOver.cancel();

    const std::string typed = platform::typedText(text);
    const size_t pieces = (platform::codePointCount(typed) + SessionInput::kPieceCharacters - 1) /
                          SessionInput::kPieceCharacters;
    ASSERT_TRUE(waitUntil([&] { return typist->frameCount() == pieces + 2; }));
    ASSERT_EQ(other->frameCount(), 1u);
    EXPECT_EQ(typedBeforeTheMove.load(), 2u);  // the mouse down and the first piece, not the whole text

    const auto frames = typist->frames();
    EXPECT_EQ(frames.front(), InputFrame(InputFrame::MouseDown{}));
    EXPECT_EQ(frames.back(), InputFrame(InputFrame::KeyDown{0x00, {}}));
    std::string joined;
    for (size_t i = 1; i + 1 < frames.size(); ++i) {
        const std::string* piece = textOf(frames[i]);
        ASSERT_TRUE(piece);
        EXPECT_TRUE(platform::isValidUtf8(*piece));
        EXPECT_LE(platform::codePointCount(*piece), SessionInput::kPieceCharacters);
        joined += *piece;
    }
    EXPECT_EQ(joined, typed);
}

TEST(SessionInput, TheEndStopsTheTextDropsWhatWaitsAndReleasesWhatThePhoneHeld) {
    asio::thread_pool pool(1);
    kit_test::IoThreads io(1);
    // Typing goes on until the session's end stops it.
    std::shared_ptr<host::FakeInputTranslator> self;
    auto translator = std::make_shared<SlowTranslator>([&](const InputFrame& frame) {
        if (textOf(frame)) waitUntil([&] { return self->stopped(); });
    });
    self = translator;
    auto input = SessionInput::create(pool.get_executor(), translator);
    input->post(InputFrame::MouseDown{});
    input->post(InputFrame::UnicodeText{std::string(1000, 'x')});
    input->post(InputFrame::KeyDown{0x00, {}});
    ASSERT_TRUE(waitUntil([&] { return translator->held().leftButtonDown; }));

    kit_test::runSync(io.executor(), input->end());
    EXPECT_TRUE(translator->stopped());
    EXPECT_EQ(translator->releaseAllCalls(), 1);
    EXPECT_FALSE(translator->held().leftButtonDown);
    // The piece being typed was cut short; the rest of the text and the key never came.
    EXPECT_EQ(translator->frames(), std::vector<InputFrame>{InputFrame(InputFrame::MouseDown{})});

    input->post(InputFrame::MouseUp{});
    pool.join();
    EXPECT_EQ(translator->frameCount(), 1u);
}

TEST(SessionInput, ALetGoComesInItsTurnAndTheInputGoesOnAfterIt) {
    asio::thread_pool pool(1);
    kit_test::IoThreads io(1);
    auto injector = std::make_shared<HeldUpInjector>();
    auto input =
        SessionInput::create(pool.get_executor(), std::make_shared<host::InjectingInputTranslator>(injector));
    // All of it waits behind a text held up in a slow window.
    input->post(InputFrame::SetModifiers{kit::ModifierFlags::shift});
    input->post(InputFrame::UnicodeText{"slow"});
    input->post(InputFrame::KeyDown{0x00, {}});  // a, pressed before the let-go
    input->letGo();
    input->post(InputFrame::KeyUp{0x00, {}});    // let go of already: posts nothing
    input->post(InputFrame::KeyDown{0x0B, {}});  // b, without the Shift let go of
    injector->go.cancel();
    ASSERT_TRUE(waitUntil([&] { return injector->events().size() == 4; }));
    EXPECT_TRUE(injector->giveBacks().empty());  // the session goes on

    kit_test::runSync(io.executor(), input->end());
    input->letGo();  // after the end: nothing
    pool.join();
    const auto events = injector->events();
    using Kind = platform::FakeInputInjector::Event::Kind;
    struct Posted {
        platform::KeySymbol symbol;
        bool down;
        platform::KeyModifiers modifiers;
    };
    const Posted expected[] = {{XK_a, true, platform::KeyModifiers{platform::KeyModifiers::shift}},
                               {XK_a, false, {}},
                               {XK_b, true, {}},
                               {XK_b, false, {}}};
    ASSERT_EQ(events.size(), 1 + std::size(expected));
    EXPECT_EQ(events[0].text, "slow");
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        const auto& e = events[1 + i];
        EXPECT_EQ(e.kind, Kind::key);
        EXPECT_EQ(e.symbol, expected[i].symbol);
        EXPECT_EQ(e.down, expected[i].down);
        EXPECT_EQ(e.modifiers, expected[i].modifiers);
    }
}

TEST(SessionInput, InputBeyondWhatMayWaitIsDroppedAndLoggedOnce) {
    auto sink = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink scoped(sink);
    asio::thread_pool pool(1);
    platform::CancelSignal go;
    auto translator =
        std::make_shared<SlowTranslator>([&](const InputFrame&) { go.wait_for(std::chrono::seconds(60)); });
    auto input = SessionInput::create(pool.get_executor(), translator);
    const std::string text(60'000, 'x');
    const size_t posted = SessionInput::kWaitingLimit / text.size() + 5;
    for (size_t i = 0; i < posted; ++i) input->post(InputFrame::UnicodeText{text});
    go.cancel();
    pool.join();
    const size_t piecesPerText = (text.size() + SessionInput::kPieceCharacters - 1) / SessionInput::kPieceCharacters;
    ASSERT_EQ(translator->frameCount() % piecesPerText, 0u);
    const size_t typedTexts = translator->frameCount() / piecesPerText;
    EXPECT_LT(typedTexts, posted);
    EXPECT_GE(typedTexts, SessionInput::kWaitingLimit / (text.size() + 1024));
    EXPECT_EQ(sink->messages("input"),
              std::vector<std::string>{"input dropped: the session's input waiting to be performed is too large"});
}

TEST(SessionInput, ASessionThatTypedGivesTheSpareKeysBackAfterLettingGoOfWhatThePhoneHeld) {
    asio::thread_pool pool(1);
    kit_test::IoThreads io(1);
    auto injector = std::make_shared<platform::FakeInputInjector>();
    auto input =
        SessionInput::create(pool.get_executor(), std::make_shared<host::InjectingInputTranslator>(injector));
    input->post(InputFrame::KeyDown{0x38, {}});  // Shift, held to the end
    input->post(InputFrame::UnicodeText{"你好世界"});
    ASSERT_TRUE(waitUntil([&] { return injector->events().size() == 2; }));
    EXPECT_TRUE(injector->giveBacks().empty());  // not while the session goes on

    kit_test::runSync(io.executor(), input->end());
    pool.join();
    const auto events = injector->events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1].text, "你好世界");
    EXPECT_EQ(events[2].symbol, platform::KeySymbol{XK_Shift_L});
    EXPECT_FALSE(events[2].down);
    // Once, after the release: a spare key held down would keep its character.
    EXPECT_EQ(injector->giveBacks(), std::vector<std::size_t>{3});
}

TEST(SessionInput, WhatThePhoneHeldIsReleasedAfterItsInputOverflowedWhatMayWait) {
    auto sink = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink scoped(sink);
    asio::thread_pool pool(1);
    auto injector = std::make_shared<HeldUpInjector>();
    auto input =
        SessionInput::create(pool.get_executor(), std::make_shared<host::InjectingInputTranslator>(injector));
    using platform::PointerButton;
    // What the phone holds, and how it lets go of it.
    struct Held {
        InputFrame press;
        InputFrame release;
    };
    const Held held[] = {
        {InputFrame::KeyDown{0x00, {}}, InputFrame::KeyUp{0x00, {}}},  // a
        {InputFrame::KeyDown{0x38, {}}, InputFrame::KeyUp{0x38, {}}},  // Shift
        {InputFrame::MouseDown{MouseButton::left}, InputFrame::MouseUp{MouseButton::left}},
        {InputFrame::MouseDown{MouseButton::right}, InputFrame::MouseUp{MouseButton::right}},
        {InputFrame::SetModifiers{kit::ModifierFlags::command}, InputFrame::SetModifiers{}},  // Command
    };
    for (const auto& h : held) input->post(h.press);
    ASSERT_TRUE(
        waitUntil([&] { return injector->keysDown().size() == 2 && injector->buttonsDown().size() == 2; }));

    // A text held up in a slow window, and behind it more than may wait.
    input->post(InputFrame::UnicodeText{std::string(SessionInput::kWaitingLimit / 2, 'x')});
    input->post(InputFrame::UnicodeText{std::string(SessionInput::kWaitingLimit / 4, 'y')});
    for (int i = 0; i < 1'000'000 && sink->messages("input").empty(); ++i)
        input->post(InputFrame::MouseMove{0, 0});
    ASSERT_FALSE(sink->messages("input").empty());
    // A key pressed now is dropped; its release, let through, must not stand for a press.
    input->post(InputFrame::KeyDown{0x0B, {}});
    input->post(InputFrame::KeyUp{0x0B, {}});
    for (const auto& h : held) input->post(h.release);
    injector->go.cancel();
    ASSERT_TRUE(waitUntil([&] { return injector->keysDown().empty() && injector->buttonsDown().empty(); },
                          std::chrono::seconds(120)));
    // Once it has all been performed, a key comes without the modifiers let go of.
    input->post(InputFrame::KeyDown{0x08, {}});
    input->post(InputFrame::KeyUp{0x08, {}});
    pool.join();

    const auto events = injector->events();
    // The releases in order after everything that went in before them (the text and the
    // moves), nothing else between.
    using Kind = platform::FakeInputInjector::Event::Kind;
    std::size_t lastText = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind == Kind::text || events[i].kind == Kind::move) lastText = i;
        EXPECT_NE(events[i].symbol, platform::KeySymbol{XK_b})
            << "a release stood for a press that never came";
    }
    struct Posted {
        Kind kind;
        platform::KeySymbol symbol;
        PointerButton button;
    };
    const Posted expected[] = {{Kind::key, XK_a, {}},
                               {Kind::key, XK_Shift_L, {}},
                               {Kind::button, 0, PointerButton::left},
                               {Kind::button, 0, PointerButton::right},
                               {Kind::key, XK_c, {}},
                               {Kind::key, XK_c, {}}};
    ASSERT_EQ(events.size() - lastText - 1, std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& e = events[lastText + 1 + i];
        SCOPED_TRACE(i);
        EXPECT_EQ(e.kind, expected[i].kind);
        EXPECT_EQ(e.down, i == 4);
        if (e.kind == Kind::key) {
            EXPECT_EQ(e.symbol, expected[i].symbol);
        } else {
            EXPECT_EQ(e.button, expected[i].button);
        }
    }
    EXPECT_TRUE(events.back().modifiers.empty());
    EXPECT_EQ(
        sink->messages("input"),
        std::vector<std::string>{"input dropped: the session's input waiting to be performed is too large"});
}

TEST(SessionInput, BeyondWhatMayWaitEachKeyIsLetGoOfOnceAndTheModifiersOnlyShrink) {
    platform::ScopedLogSink quiet(std::make_shared<platform::FakeLogSink>());
    asio::thread_pool pool(1);
    platform::CancelSignal go;
    std::atomic<bool> performing{false};
    auto translator = std::make_shared<SlowTranslator>([&](const InputFrame&) {
        performing = true;
        go.wait_for(std::chrono::seconds(60));
    });
    auto input = SessionInput::create(pool.get_executor(), translator);
    using kit::ModifierFlags;
    const auto modifiers = [](ModifierFlags flags) { return InputFrame(InputFrame::SetModifiers{flags}); };
    input->post(modifiers(ModifierFlags::command | ModifierFlags::shift));
    ASSERT_TRUE(waitUntil([&] { return performing.load(); }));
    // Exactly what may wait (a text counts its bytes and its frame's size).
    input->post(InputFrame::UnicodeText{std::string(SessionInput::kWaitingLimit - sizeof(InputFrame), 'x')});

    const std::vector<InputFrame> beyond = {
        InputFrame::KeyUp{0x00, {}},
        InputFrame::KeyUp{0x00, {}},
        InputFrame::KeyUp{0x00, ModifierFlags::shift},
        InputFrame::MouseUp{MouseButton::left},
        modifiers(ModifierFlags::command),                          // lets go of Shift
        modifiers(ModifierFlags::command),                          // no change
        modifiers(ModifierFlags::shift),                            // lets go of Command, presses Shift
        modifiers(ModifierFlags::command | ModifierFlags::option),  // presses only
        InputFrame::KeyDown{0x01, {}},                              // a press: dropped
        InputFrame::KeyUp{0x01, {}},
        InputFrame::MouseUp{MouseButton::left},
    };
    for (int i = 0; i < 1000; ++i)
        for (const auto& frame : beyond) input->post(frame);
    go.cancel();
    pool.join();
    auto frames = translator->frames();
    std::erase_if(frames, [](const InputFrame& frame) { return textOf(frame) != nullptr; });
    EXPECT_EQ(frames, (std::vector<InputFrame>{
                          modifiers(ModifierFlags::command | ModifierFlags::shift),
                          InputFrame::KeyUp{0x00, {}}, InputFrame::MouseUp{MouseButton::left},
                          modifiers(ModifierFlags::command), modifiers({}), InputFrame::KeyUp{0x01, {}}}));
}

}  // namespace
