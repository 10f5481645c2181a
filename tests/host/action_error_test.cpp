// The texts of ActionError exactly as the phone receives them.

#include <gtest/gtest.h>

#include "app/host/action_performer.h"
#include "app/host/fake_action_performer.h"
#include "app/host/fake_input_translator.h"

namespace {

using host::ActionError;

// A case without a value is its bare name; otherwise the value follows in parentheses, with
// strings quoted even when empty. Inside the quotes a quote, a backslash and a newline each become
// a two-character escape, so the text stays on one line.
TEST(ActionError, TextIsTheCaseNameWithItsValue) {
    struct Case {
        ActionError error;
        const char* text;
    };
    const Case cases[] = {
        {ActionError::unsupported(), "unsupported"},
        {ActionError::appNotFound("com.apple.Safari"), "appNotFound(\"com.apple.Safari\")"},
        {ActionError::appNotFound(""), "appNotFound(\"\")"},
        {ActionError::appNotFound("a\"b\\c\nd"), "appNotFound(\"a\\\"b\\\\c\\nd\")"},
        {ActionError::shortcutFailed(1), "shortcutFailed(1)"},
        {ActionError::shortcutFailed(-1), "shortcutFailed(-1)"},
        {ActionError::shortcutFailed(137), "shortcutFailed(137)"},
    };
    // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
    for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.text);
}

TEST(ActionError, CarriesItsValue) {
    EXPECT_EQ(ActionError::appNotFound("x").kind(), ActionError::Kind::appNotFound);
    EXPECT_EQ(ActionError::appNotFound("x").appID(), "x");
    EXPECT_EQ(ActionError::shortcutFailed(3).status(), 3);
    EXPECT_EQ(ActionError::unsupported().kind(), ActionError::Kind::unsupported);
}

TEST(FakeActionPerformer, RecordsAndFailsOnRequest) {
    host::FakeActionPerformer fake;
    fake.perform(kit::TileAction::MediaKey{kit::MediaKey::mute});
    fake.failWith(ActionError::unsupported());
    EXPECT_THROW(fake.perform(kit::TileAction::QuitApp{"x"}), ActionError);
    // The action that threw is recorded as well, so both calls count.
    ASSERT_EQ(fake.performed().size(), 2u);
}

// A frame changes the held state, and releaseAll clears it without counting as a frame: after one
// press and one release call, frameCount is still 1 and releaseAllCalls is 1.
TEST(FakeInputTranslator, RecordsFramesAndHeldInput) {
    host::FakeInputTranslator fake;
    fake.handle(kit::InputFrame::MouseDown{kit::MouseButton::left});
    EXPECT_TRUE(fake.held().leftButtonDown);
    fake.releaseAll();
    EXPECT_FALSE(fake.held().leftButtonDown);
    EXPECT_EQ(fake.frameCount(), 1u);
    EXPECT_EQ(fake.releaseAllCalls(), 1);
}

}  // namespace
