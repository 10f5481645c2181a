// A session's input on a pool of its own: in order, a text in pieces that let other sessions'
// input go between them, stopped and released at the session's end, bounded while it waits.

#include <gtest/gtest.h>

#include "app/host/fake_input_translator.h"
#include "app/host/session_input.h"
#include "platform/cancellation.h"
#include "platform/fake/fake_log_sink.h"
#include "platform/typed_text.h"
#include "platform/unicode.h"
#include "tests/kit/loopback.h"
#include "tests/support/wait.h"

#include <atomic>
#include <functional>
#include <string>

#include <boost/asio/thread_pool.hpp>

namespace {

namespace asio = boost::asio;
using host::SessionInput;
using kit::InputFrame;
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

const std::string* textOf(const InputFrame& frame) {
    const auto* text = std::get_if<InputFrame::UnicodeText>(&frame.message);
    return text ? &text->text : nullptr;
}

TEST(SessionInput, ATextGoesInPiecesInOrderAndAnotherSessionsInputGoesBetweenThem) {
    // One thread for both sessions: only giving it up between pieces lets the other one in. The
    // first piece lasts until the other session's move has been handed over.
    asio::thread_pool pool(1);
    platform::CancelSignal moveHandedOver;
    auto typist = std::make_shared<SlowTranslator>([&](const InputFrame& frame) {
        if (textOf(frame)) moveHandedOver.wait_for(std::chrono::seconds(60));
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
    ASSERT_TRUE(waitUntil([&] { return typist->frameCount() == 1; }));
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

}  // namespace
