/*
 * Checks how input frames and tile action frames turn into bytes and back. A round trip encodes a
 * value with FrameCodec, looks at the type byte and opcode in the header, then decodes and
 * compares. Hand-written hex pins the payload layouts, so encoder and decoder cannot drift
 * together unnoticed, and broken payloads must fail with an exact CodecError. Further tests cover
 * modifier flags, the held-input record and the text form of Uuid.
 */
#include <gtest/gtest.h>

#include <vector>

#include "kit/frame.h"
#include "tests/kit/wire_bytes.h"

namespace kit {
namespace {

using test::failsWith;
using test::frameBytes;
using test::hex;
using test::payloadOf;
using test::toHex;
using I = InputFrame;
using A = TileAction;

// Expected frame type, the byte at index 1 of an encoded frame; the opcode follows at index 2.
constexpr std::uint8_t input = 1;
constexpr std::uint8_t action = 2;

const Uuid tile = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
// The sixteen bytes of tile without hyphens, ready to be put in front of hex payload fields.
const char* tileHex = "E621E1F8C36C495A93FC0C247A3E6E5F";

TEST(InputFrames, EveryKindRoundTripsWithItsOpcode) {
    const std::vector<std::pair<int, InputFrame>> rows = {
        {0, I::MouseMove{-32768, 32767}},
        {1, I::MouseDown{MouseButton::middle}},
        {2, I::MouseUp{MouseButton::right}},
        {3, I::MouseClick{MouseButton::left, 3}},
        {4, I::Scroll{-5, 0}},
        {5, I::KeyDown{0x31, ModifierFlags::command | ModifierFlags::shift}},
        {6, I::KeyUp{0xFFFF, ModifierFlags{0xFF}}},
        {7, I::UnicodeText{"héllo 👋🏽"}},
        {7, I::UnicodeText{""}},
        {8, I::SetModifiers{ModifierFlags{0xC0}}},
        {9, I::MouseMoveAbsolute{65535, 0}},
        {10, I::KeyDownHID{0x04, ModifierFlags::control}},
        {11, I::KeyUpHID{0xE1, ModifierFlags{}}},
    };
    const FrameCodec codec;
    for (const auto& [opcode, frame] : rows) {
        SCOPED_TRACE(opcode);
        EXPECT_EQ(static_cast<int>(frame.opcode()), opcode);
        const Bytes bytes = codec.encode(frame);
        EXPECT_EQ(bytes[1], input);
        EXPECT_EQ(bytes[2], opcode);
        EXPECT_EQ(codec.decode(bytes), Frame(frame));
    }
}

TEST(InputFrames, PayloadsMatchTheirByteLayout) {
    // Numbers are big-endian and negatives two's complement: -1 becomes FFFF and 300 becomes 012C.
    // Text starts with a 16-bit byte count, so "hi" is 0002 and then 6869.
    const std::vector<std::pair<InputFrame, const char*>> goldens = {
        {I::MouseMove{-1, 300}, "FFFF 012C"},
        {I::MouseMoveAbsolute{65535, 0}, "FFFF 0000"},
        {I::KeyDown{0x31, ModifierFlags::command | ModifierFlags::shift}, "0031 09"},
        {I::MouseClick{MouseButton::right, 2}, "01 02"},
        {I::Scroll{0, -2}, "0000 FFFE"},
        {I::UnicodeText{"hi"}, "0002 6869"},
        {I::KeyUpHID{0x2C, ModifierFlags::function}, "002C 10"},
    };
    for (const auto& [frame, payload] : goldens) {
        // The golden passes through hex and toHex too, so the spaces that group its fields play no
        // part in the comparison.
        EXPECT_EQ(toHex(payloadOf(FrameCodec().encode(frame))), toHex(hex(payload)));
    }
}

TEST(InputFrames, BadBytesAreRefused) {
    EXPECT_TRUE(failsWith(frameBytes(input, 1, hex("03")), CodecError::invalidEnum("MouseButton", 3)));
    EXPECT_TRUE(failsWith(frameBytes(input, 3, hex("FF 01")), CodecError::invalidEnum("MouseButton", 255)));
    EXPECT_TRUE(failsWith(frameBytes(input, 12, {}), CodecError::unsupported(1, 12)));
    // The first field takes two bytes, which leaves one for a second field that needs two; the
    // error counts from that field, not from the payload's start.
    EXPECT_TRUE(failsWith(frameBytes(input, 0, hex("FFFF 01")), CodecError::truncated(2, 1)));
    EXPECT_TRUE(failsWith(frameBytes(input, 5, hex("0031")), CodecError::truncated(1, 0)));
}

TEST(ModifierFlags, MapToEventFlagsAndKeepUnnamedBits) {
    EXPECT_EQ((ModifierFlags::shift | ModifierFlags::command).quartzEventFlags(), 0x120000u);
    const ModifierFlags all = ModifierFlags::shift | ModifierFlags::control | ModifierFlags::option |
                              ModifierFlags::command | ModifierFlags::function | ModifierFlags::capsLock;
    EXPECT_EQ(all.quartzEventFlags(), 0x20000u | 0x40000u | 0x80000u | 0x100000u | 0x800000u | 0x10000u);
    EXPECT_EQ(ModifierFlags{}.quartzEventFlags(), 0u);

    // 0xC0 holds only bits without a named flag. Decoding must keep them, so the set is not empty
    // even though it maps to no event flag.
    const Frame decoded = FrameCodec().decode(frameBytes(input, 8, hex("C0")));
    const ModifierFlags unnamed = decoded.as<InputFrame>()->as<I::SetModifiers>()->modifiers;
    EXPECT_EQ(unnamed.rawValue, 0xC0);
    EXPECT_FALSE(unnamed.isEmpty());
    EXPECT_EQ(unnamed.quartzEventFlags(), 0u);
}

TEST(HeldInput, RecordsOnlyTheLeftButtonAndSetModifiers) {
    HeldInput held;
    held.record(I::MouseDown{MouseButton::right});
    // A click is a complete press and release, so it leaves nothing held even for the left button.
    held.record(I::MouseClick{MouseButton::left, 2});
    EXPECT_FALSE(held.leftButtonDown);

    held.record(I::SetModifiers{ModifierFlags::option});
    // The command flag of this key press must not replace the option flag set before.
    held.record(I::KeyDown{0x31, ModifierFlags::command});
    EXPECT_EQ(held.modifiers, ModifierFlags::option);

    held.record(I::MouseDown{MouseButton::left});
    EXPECT_TRUE(held.leftButtonDown);
    // releaseAll reports whether anything was held, here the button and option, and resets the
    // record, so the second call returns false.
    EXPECT_TRUE(held.releaseAll());
    EXPECT_EQ(held, HeldInput{});
    EXPECT_FALSE(held.releaseAll());

    held.record(I::MouseDown{MouseButton::left});
    held.record(I::MouseUp{MouseButton::middle});
    EXPECT_TRUE(held.leftButtonDown);
    held.record(I::MouseUp{MouseButton::left});
    EXPECT_FALSE(held.leftButtonDown);
}

TEST(ActionFrames, EveryActionRoundTripsWithItsOpcode) {
    const std::vector<std::pair<int, TileAction>> rows = {
        {0, A::LaunchApp{"org.mozilla.firefox"}},
        {0, A::LaunchApp{""}},
        {1, A::RunShortcut{"Morning — lights"}},
        {2, A::MediaKey{MediaKey::brightnessDown}},
        {3, A::SystemControl{SystemControl::showDesktop}},
        {4, A::ActivateApp{"org.example.editor", 0xFFFFFFFF}},
        {5, A::HideApp{"org.example.editor"}},
        {6, A::QuitApp{""}},
        {7, A::CloseWindow{7}},
    };
    const FrameCodec codec;
    for (const auto& [opcode, tileAction] : rows) {
        SCOPED_TRACE(opcode);
        const ActionFrame frame{tile, tileAction};
        EXPECT_EQ(static_cast<int>(tileAction.opcode()), opcode);
        const Bytes bytes = codec.encode(frame);
        EXPECT_EQ(bytes[1], action);
        EXPECT_EQ(bytes[2], opcode);
        EXPECT_EQ(codec.decode(bytes), Frame(frame));
    }
}

TEST(ActionFrames, PayloadIsTheTileIdThenTheFields) {
    const auto payload = [](const TileAction& a) {
        return toHex(payloadOf(FrameCodec().encode(ActionFrame{tile, a})));
    };
    EXPECT_EQ(payload(A::CloseWindow{7}), toHex(hex(std::string(tileHex) + "00000007")));
    EXPECT_EQ(payload(A::MediaKey{MediaKey::mute}), toHex(hex(std::string(tileHex) + "05")));
    EXPECT_EQ(payload(A::ActivateApp{"a", 2}), toHex(hex(std::string(tileHex) + "0001 61 00000002")));
}

TEST(ActionFrames, BadBytesAreRefused) {
    const Bytes id = hex(tileHex);
    // Puts the tile id before the given fields, so that decoding gets past the id and fails in the
    // field under test.
    const auto with = [&](const char* fields) {
        Bytes payload = id;
        const Bytes rest = hex(fields);
        payload.insert(payload.end(), rest.begin(), rest.end());
        return payload;
    };
    EXPECT_TRUE(failsWith(frameBytes(action, 0, Bytes(15, 0)), CodecError::truncated(16, 15)));
    // The payload is empty, yet the error names the opcode: an unknown opcode is refused before
    // the id is read.
    EXPECT_TRUE(failsWith(frameBytes(action, 8, {}), CodecError::unsupported(2, 8)));
    EXPECT_TRUE(failsWith(frameBytes(action, 2, with("08")), CodecError::invalidEnum("MediaKey", 8)));
    EXPECT_TRUE(failsWith(frameBytes(action, 3, with("05")), CodecError::invalidEnum("SystemControl", 5)));
    // The text "a" is complete, so the error comes from the four-byte number after it, of which
    // nothing is left.
    EXPECT_TRUE(failsWith(frameBytes(action, 4, with("0001 61")), CodecError::truncated(4, 0)));
    // The length is right, but the byte 0xFF cannot occur in UTF-8.
    EXPECT_TRUE(failsWith(frameBytes(action, 1, with("0001 FF")), CodecError::invalidString()));
}

TEST(Uuid, ReadsAndWritesItsTextualForm) {
    EXPECT_EQ(tile.toString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // Parsing accepts lower case but insists on hyphens and hex digits; writing gives upper case.
    EXPECT_EQ(Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f"), tile);
    EXPECT_FALSE(Uuid::parse("E621E1F8C36C495A93FC0C247A3E6E5F"));
    EXPECT_FALSE(Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5G"));
    EXPECT_NE(Uuid::random(), Uuid::random());
}

}  // namespace
}  // namespace kit
