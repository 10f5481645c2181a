/*
 * Checks how control messages turn into bytes and back. One table of all messages drives the round
 * trip, and fixed payloads pin the byte layout, which a round trip alone cannot do because a
 * matching change in encoder and decoder would go unnoticed. The remaining tests mostly feed
 * hand-built frames to the decoder to cover absent tails, unknown enumeration values and malformed
 * input. Refusals are compared with the exact CodecError, including its numbers.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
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
using C = ControlFrame;

// The second header byte of all frames here, and the first number in the error for an unsupported
// opcode.
constexpr std::uint8_t control = 0;

// Takes 13 bytes on the wire: 2 for each dimension, 1 for the codecs and 4 for each of the last
// two fields. The four different bytes of 0x01020304 make a wrong byte order visible.
const StreamParams params{1920, 1080, VideoCodecs::h264 | VideoCodecs::hevc, 0x01020304, 8000};

// The opcode is written out by hand instead of taken from the frame, so that the table can
// contradict the code.
struct Row {
    int opcode;
    ControlFrame frame;
};

// Every message of the domain with its opcode: one with filled fields and, where a message has
// texts or optional tails, one with empty texts and the tail's defaults.
std::vector<Row> everyMessage() {
    // A new message needs a row here, and the sweep in the round-trip test needs its upper bound
    // raised if the opcode is above 53. Values such as 0xFFFFFFFF and 0x80000001 have the top bit
    // set, which shows up any signed handling.
    return {
        {0, C::Hello{{"Ana's iPhone", "2.3.1", 0x40815, 1, 3, HostOS::iOS}}},
        {0, C::Hello{{"", "", 0, 1, 1, HostOS::unknown}}},
        {1, C::Ack{0xFFFFFFFF}},
        {2, C::Error{ProtocolErrorCode::internalError, "screen capture failed: no display"}},
        {2, C::Error{ProtocolErrorCode::forbidden, ""}},
        {3, C::Ping{7}},
        {4, C::Pong{0x80000001}},
        {5, C::StartVideo{30, params}},
        {5, C::StartVideo{60, std::nullopt}},
        {6, C::StopVideo{}},
        {7, C::RunTask{"Tidy my desktop — und schön", true, "work/notes", TaskReach::tools}},
        {7, C::RunTask{"", false, "", TaskReach::screenOnly}},
        {8, C::TaskEvent{TaskEventKind::needsPin, "Approve?"}},
        {8, C::TaskEvent{TaskEventKind::started, ""}},
        {9, C::StopTask{}},
        {10, C::PinResponse{"1234", "appr-9", true}},
        {10, C::PinResponse{"", "", false}},
        {11, C::SetProvider{"openai", "gpt-x"}},
        {12, C::GetProviders{}},
        {13, C::ProviderList{"claude", "[{\"id\":\"claude\"}]"}},
        {14, C::GetMemory{}},
        {15, C::MemoryList{"[]"}},
        {16, C::ForgetMemory{"home city"}},
        {17, C::GetHistory{}},
        {18, C::HistoryList{"[{\"id\":\"t1\"}]"}},
        {19, C::GetSchedules{}},
        {20, C::ScheduleList{"[]"}},
        {21, C::SetSchedule{"{\"id\":\"s1\"}"}},
        {22, C::RemoveSchedule{"s1"}},
        {23, C::SetMemory{"home city", "Lisbon"}},
        {24, C::GetWorkspaces{}},
        {25, C::WorkspaceList{"{\"workspaces\":[]}"}},
        {26, C::GetBriefings{}},
        {27, C::BriefingList{"[]"}},
        {28, C::GetActiveTask{}},
        {29, C::ActiveTask{"{}"}},
        {30, C::GetFollowups{}},
        {31, C::FollowupList{"[]"}},
        {32, C::SetFollowup{"abc123", "Call the bank", true}},
        {32, C::SetFollowup{"", "", false}},
        {33, C::RemoveFollowup{"abc123"}},
        {34, C::GetAgentPolicy{}},
        {35, C::AgentPolicy{"{\"paused\":false}"}},
        {36, C::UpdateAgentPolicy{"{\"paused\":true}"}},
        {37, C::GetHostStatus{}},
        {38, C::HostStatus{"{}"}},
        {39, C::RequestKeyframe{}},
        {40, C::UpdateVideo{24, params}},
        {41, C::GetDisplays{}},
        {42, C::DisplayList{"[]"}},
        {43, C::GetRunningApps{}},
        {44, C::RunningAppList{"[]"}},
        {45, C::GetWindows{"org.example.editor"}},
        {46, C::WindowList{"[]"}},
        {47, C::GetThumbnail{ThumbnailKind::window, "42"}},
        {48, C::Thumbnail{ThumbnailKind::appIcon, "org.example.editor", {0x89, 0x50, 0x4E, 0x47}}},
        {48, C::Thumbnail{ThumbnailKind::window, "", {}}},
        {49, C::Clipboard{ClipboardKind::text, 3, {'h', 'i'}}},
        {49, C::Clipboard{ClipboardKind::text, 0, {}}},
        {51, C::GetPeers{}},
        {52, C::PeerList{"[]"}},
        {53, C::RevokePeer{"0123456789ABCDEF"}},
    };
}

TEST(ControlFrames, EveryMessageEncodesWithItsOpcodeAndDecodesBackEqual) {
    const FrameCodec codec;
    std::set<int> opcodesSeen;
    for (const Row& row : everyMessage()) {
        SCOPED_TRACE("opcode " + std::to_string(row.opcode));
        opcodesSeen.insert(row.opcode);
        EXPECT_EQ(static_cast<int>(row.frame.opcode()), row.opcode);
        const Bytes bytes = codec.encode(row.frame);
        // Stops the test for a short result, because the header bytes are indexed next.
        ASSERT_GE(bytes.size(), FrameCodec::headerSize);
        EXPECT_EQ(bytes[0], 1);
        EXPECT_EQ(bytes[1], control);
        EXPECT_EQ(bytes[2], row.opcode);
        // The length is stored high byte first and leaves out the header: Ack has a 4-byte
        // payload, so these bytes are 00 04.
        EXPECT_EQ((bytes[3] << 8 | bytes[4]), static_cast<int>(bytes.size() - FrameCodec::headerSize));
        EXPECT_EQ(codec.decode(bytes), Frame(row.frame));
    }
    // Every opcode of the table but the unused 50 is covered above.
    for (int opcode = 0; opcode <= 53; ++opcode) {
        // A forgotten row fails here with its opcode, and so does a row added for 50.
        EXPECT_EQ(opcodesSeen.count(opcode), opcode == 50 ? 0u : 1u) << opcode;
        // The lookup from byte to opcode must have the same single gap as the table.
        EXPECT_EQ(controlOpcodeFrom(static_cast<std::uint8_t>(opcode)).has_value(), opcode != 50);
    }
}

TEST(ControlFrames, MessagesWithoutFieldsEncodeToABareHeader) {
    const std::vector<ControlFrame> empty = {
        C::StopVideo{},       C::StopTask{},     C::GetProviders{},   C::GetMemory{},
        C::GetHistory{},      C::GetSchedules{}, C::GetWorkspaces{},  C::GetBriefings{},
        C::GetActiveTask{},   C::GetFollowups{}, C::GetAgentPolicy{}, C::GetHostStatus{},
        C::RequestKeyframe{}, C::GetDisplays{},  C::GetRunningApps{}, C::GetPeers{}};
    // The expected frame has an empty payload, so its length bytes are zero and nothing may follow
    // the header.
    for (const ControlFrame& frame : empty) {
        const Bytes bytes = FrameCodec().encode(frame);
        EXPECT_EQ(toHex(bytes), toHex(frameBytes(control, static_cast<std::uint8_t>(frame.opcode()), {})));
    }
}

TEST(ControlFrames, PayloadsMatchTheirByteLayout) {
    struct Golden {
        ControlFrame frame;
        const char* payload;
    };
    // Texts and byte strings carry a 2-byte count in front, and numbers are stored high byte
    // first: 258 is 00000102. The count is in bytes and not characters, so é gives 0002 C3A9. An
    // absent optional tail writes nothing at all, which leaves StartVideo without parameters at
    // the single byte 1E.
    const std::vector<Golden> goldens = {
        {C::Hello{{"Mac", "1.0", 0x40001, 1, 1, HostOS::macOS}}, "0003 4D6163 0003 312E30 00040001 01 01 01"},
        {C::Ack{258}, "00000102"},
        {C::Error{ProtocolErrorCode::internalError, "x"}, "06 0001 78"},
        {C::StartVideo{30, std::nullopt}, "1E"},
        {C::StartVideo{30, params}, "1E 0780 0438 03 01020304 00001F40"},
        // The same values with the frame rate last.
        {C::UpdateVideo{30, params}, "0780 0438 03 01020304 00001F40 1E"},
        {C::RunTask{"go", true, "", TaskReach::quiet}, "0002 676F 01 0000 01"},
        {C::TaskEvent{TaskEventKind::done, "ok"}, "04 0002 6F6B"},
        {C::PinResponse{"7", "a", true}, "0001 37 0001 61 01"},
        {C::SetFollowup{"i", "t", false}, "0001 69 0001 74 00"},
        {C::Thumbnail{ThumbnailKind::window, "w", {0xAB}}, "01 0001 77 0001 AB"},
        {C::Clipboard{ClipboardKind::text, 5, {0x68}}, "00 00000005 0001 68"},
        {C::RunTask{"é", false, "", TaskReach::screenOnly}, "0002 C3A9 00 0000 00"},
    };
    for (const Golden& golden : goldens) {
        // Both sides pass through toHex, so the spaces that group the fields in the table do not
        // matter and a mismatch prints as readable hex.
        EXPECT_EQ(toHex(payloadOf(FrameCodec().encode(golden.frame))), toHex(hex(golden.payload)))
            << "opcode " << static_cast<int>(golden.frame.opcode());
    }
}

TEST(ControlFrames, OptionalTailsTakeTheirDefaultsWhenAbsent) {
    const FrameCodec codec;
    // The payload stops after the capabilities, so both wire versions become 1 and the host system
    // unknown.
    EXPECT_EQ(codec.decode(frameBytes(control, 0, hex("0001 41 0001 42 00000002"))),
              Frame(C::Hello{{"A", "B", 2, 1, 1, HostOS::unknown}}));
    EXPECT_EQ(codec.decode(frameBytes(control, 5, hex("1E"))), Frame(C::StartVideo{30, std::nullopt}));
    // The payload stops after the pin flag, which leaves the scope empty and the reach at
    // screenOnly.
    EXPECT_EQ(codec.decode(frameBytes(control, 7, hex("0001 70 01"))),
              Frame(C::RunTask{"p", true, "", TaskReach::screenOnly}));
    EXPECT_EQ(codec.decode(frameBytes(control, 10, hex("0001 31"))), Frame(C::PinResponse{"1", "", false}));
}

TEST(ControlFrames, AStartedTailMustBeComplete) {
    // hello with one byte after its capabilities: wireMin reads it, wireMax finds nothing.
    EXPECT_TRUE(failsWith(frameBytes(control, 0, hex("0000 0000 00000000 01")), CodecError::truncated(1, 0)));
    // startVideo with 5 of the 13 parameter bytes.
    EXPECT_TRUE(failsWith(frameBytes(control, 5, hex("1E 0780 0438 03")), CodecError::truncated(4, 0)));
    // runTask with a scope but no reach byte.
    EXPECT_TRUE(failsWith(frameBytes(control, 7, hex("0001 70 00 0000")), CodecError::truncated(1, 0)));
    // setFollowup has no tail: its done flag is required.
    EXPECT_TRUE(failsWith(frameBytes(control, 32, hex("0001 69 0001 74")), CodecError::truncated(1, 0)));
}

TEST(ControlFrames, LenientEnumerationsReadUnknownBytesAsTheirDefault) {
    const FrameCodec codec;
    // The results of both as calls are dereferenced unchecked, so the payload given must decode to
    // a Hello. The other helpers in this test rely on the same for their own message.
    const auto hostOf = [&](const char* payload) {
        return codec.decode(frameBytes(control, 0, hex(payload)))
            .as<ControlFrame>()
            ->as<C::Hello>()
            ->payload.hostOS;
    };
    // C8 is 200, which no host system uses; the frame is still accepted.
    EXPECT_EQ(hostOf("0000 0000 00000000 01 01 C8"), HostOS::unknown);
    EXPECT_EQ(hostOf("0000 0000 00000000 01 01 03"), HostOS::linux);

    const auto errorCode = [&](std::uint8_t byte) {
        // The two zero bytes are the count of an empty text, which completes the message.
        return codec.decode(frameBytes(control, 2, Bytes{byte, 0, 0}))
            .as<ControlFrame>()
            ->as<C::Error>()
            ->code;
    };
    EXPECT_EQ(errorCode(200), ProtocolErrorCode::unknown);
    EXPECT_EQ(errorCode(8), ProtocolErrorCode::unknown);  // the one gap in the codes
    EXPECT_EQ(errorCode(9), ProtocolErrorCode::forbidden);
    EXPECT_EQ(errorCode(6), ProtocolErrorCode::internalError);

    const auto eventKind = [&](std::uint8_t byte) {
        return codec.decode(frameBytes(control, 8, Bytes{byte, 0, 0}))
            .as<ControlFrame>()
            ->as<C::TaskEvent>()
            ->kind;
    };
    // The default for an unknown kind is thinking and not the kind with value 0, which is started.
    EXPECT_EQ(eventKind(9), TaskEventKind::thinking);
    EXPECT_EQ(eventKind(5), TaskEventKind::error);
    EXPECT_EQ(eventKind(0), TaskEventKind::started);

    const auto runTask = [&](std::uint8_t pin, std::uint8_t reach) {
        // The zeros around pin are the counts of an empty prompt and an empty scope, so the last
        // byte is read as the reach.
        return *codec.decode(frameBytes(control, 7, Bytes{0, 0, pin, 0, 0, reach}))
                    .as<ControlFrame>()
                    ->as<C::RunTask>();
    };
    EXPECT_EQ(runTask(0, 7).reach, TaskReach::screenOnly);
    EXPECT_EQ(runTask(0, 1).reach, TaskReach::quiet);
    EXPECT_EQ(runTask(0, 2).reach, TaskReach::tools);
    EXPECT_TRUE(runTask(2, 0).requirePin);  // any non-zero byte is true
}

// For these enumerations an unknown byte makes the whole frame fail, and the error carries the
// type's name and the byte.
TEST(ControlFrames, StrictEnumerationsRefuseUnknownBytes) {
    EXPECT_TRUE(failsWith(frameBytes(control, 49, hex("01")),  // refused before seq is read
                          CodecError::invalidEnum("ClipboardKind", 1)));
    EXPECT_TRUE(
        failsWith(frameBytes(control, 47, hex("02 0000")), CodecError::invalidEnum("ThumbnailKind", 2)));
    EXPECT_TRUE(failsWith(frameBytes(control, 48, hex("FF 0000 0000")),
                          CodecError::invalidEnum("ThumbnailKind", 255)));
}

TEST(ControlFrames, UnknownOpcodesAreRefusedBeforeThePayloadIsRead) {
    // 50 is the gap in the table, 54 the first value past its end and 255 the largest byte. All
    // come with an empty payload, yet the error is about the opcode and not about truncation.
    for (std::uint8_t opcode : {50, 54, 255}) {
        EXPECT_TRUE(failsWith(frameBytes(control, opcode, {}), CodecError::unsupported(0, opcode)));
    }
}

TEST(ControlFrames, TextsThatAreNotUtf8AreRefused) {
    // The counts are right, so only the text itself can be at fault: a byte that never occurs in
    // UTF-8, an overlong form of a slash, a surrogate, a lead byte without its continuation, and a
    // code point above U+10FFFF.
    for (const char* text : {"0001 FF", "0002 C0AF", "0003 EDA080", "0001 C3", "0004 F4908080"}) {
        EXPECT_TRUE(failsWith(frameBytes(control, 16, hex(text)), CodecError::invalidString())) << text;
    }
}

TEST(ControlFrames, ATextFillsAFrameUpToThePayloadLimit) {
    const FrameCodec codec;
    // activeTask carries a 2-byte count and the text.
    const std::string fits(FrameCodec::maxPayloadSize - 2, 'a');
    const Bytes bytes = codec.encode(C::ActiveTask{fits});
    // The payload is at its limit of 65507 bytes, 2 for the count and 65505 for the text, and the
    // header adds 5.
    EXPECT_EQ(bytes.size(), 65512u);
    EXPECT_EQ(codec.decode(bytes), Frame(C::ActiveTask{fits}));
    try {
        // One more letter makes the payload 65508 bytes. The encoder must throw instead of writing
        // a cut text or a wrong length.
        codec.encode(C::ActiveTask{fits + "a"});
        FAIL() << "encoded an overlong payload";
    } catch (const CodecError& error) {
        EXPECT_EQ(error, CodecError::overlongLength(65508, 65507));
    }
}

TEST(ControlFrames, HelloCapabilitiesAndErrorWords) {
    // The capabilities 0x40002 are the secureDesktop bit 0x40000 and the bit 0x2. The first check
    // asks for two flags together, so both must be present.
    const HelloPayload hello{"d", "v", 0x40002, 1, 1, HostOS::macOS};
    EXPECT_TRUE(hello.capabilitySet().contains(Capabilities::secureDesktop | Capabilities::hostStatus));
    EXPECT_FALSE(hello.capabilitySet().contains(Capabilities::approvalsV2));
    EXPECT_EQ(Capabilities::secureDesktop.rawValue, 0x40000u);
    EXPECT_EQ(plainWords(ProtocolErrorCode::internalError), "Something failed on the computer.");
    EXPECT_EQ(plainWords(ProtocolErrorCode::notPaired),
              "This device isn't paired with that computer any more.");
    // A code listed without words of its own fails here if plainWords returns an empty text for
    // it.
    for (ProtocolErrorCode code : allProtocolErrorCodes) EXPECT_FALSE(plainWords(code).empty());
}

}  // namespace
}  // namespace kit
