/*
 * Models each control message as a small struct with its own compile-time opcode, and gathers them
 * in one variant inside ControlFrame. A sender builds a struct and lets it convert to a frame; a
 * receiver asks is() or as() for the type it expects. The enums carry explicit byte values, and
 * the arrays beside most of them list the named values, since a numbering may have gaps. Nothing
 * here reads or writes bytes; the numbers and field types are what both peers must agree on.
 */
#pragma once
// The control messages of the peer wire (domain 0) and the value types they carry: hello,
// keep-alive, video requests, errors, and the agent's task, lists and edits. Plain values, any
// thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "kit/binary_io.h"

namespace kit {

// Feature bits a hello announces.
struct Capabilities {
    // Kept as a plain integer, so bits with no name below survive copying, combining and
    // comparing.
    std::uint32_t rawValue = 0;

    // Declared but not defined here, because Capabilities is still incomplete inside its own body;
    // the constexpr definitions follow after the class.
    static const Capabilities approvalsV2;
    static const Capabilities hostStatus;
    static const Capabilities streamParams;
    static const Capabilities hidKeys;
    static const Capabilities appSwitcher;
    static const Capabilities windowList;
    static const Capabilities multiDisplay;
    static const Capabilities clipboardText;
    static const Capabilities hevc;
    static const Capabilities fps60;
    static const Capabilities controlPlane;
    static const Capabilities accounts;
    static const Capabilities mcpTunnel;
    static const Capabilities sync;
    static const Capabilities browserTools;
    static const Capabilities secureDesktop;

    constexpr bool isEmpty() const { return rawValue == 0; }
    // True when all bits of other are set, not just some: 0x5 contains 0x4 but not 0x6. An empty
    // set is contained in every set.
    constexpr bool contains(Capabilities other) const {
        return (rawValue & other.rawValue) == other.rawValue;
    }
    constexpr void insert(Capabilities other) { rawValue |= other.rawValue; }
    // Clears by mask, so removing a bit that isn't set changes nothing: 0x5 without 0x6 leaves
    // 0x1.
    constexpr void remove(Capabilities other) { rawValue &= ~other.rawValue; }

    friend constexpr Capabilities operator|(Capabilities a, Capabilities b) {
        return {a.rawValue | b.rawValue};
    }
    friend constexpr Capabilities operator&(Capabilities a, Capabilities b) {
        return {a.rawValue & b.rawValue};
    }
    friend constexpr Capabilities operator^(Capabilities a, Capabilities b) {
        return {a.rawValue ^ b.rawValue};
    }
    friend constexpr bool operator==(Capabilities, Capabilities) = default;
};

// Each constant is a single bit of its own, so sets combine with | without clashing. The numbers
// are not contiguous: 0x8 is skipped, and 0x8000 is followed by 0x40000, so a new bit can't be
// derived from the count of constants.
inline constexpr Capabilities Capabilities::approvalsV2{0x1};
inline constexpr Capabilities Capabilities::hostStatus{0x2};
inline constexpr Capabilities Capabilities::streamParams{0x4};
inline constexpr Capabilities Capabilities::hidKeys{0x10};
inline constexpr Capabilities Capabilities::appSwitcher{0x20};
inline constexpr Capabilities Capabilities::windowList{0x40};
inline constexpr Capabilities Capabilities::multiDisplay{0x80};
inline constexpr Capabilities Capabilities::clipboardText{0x100};
inline constexpr Capabilities Capabilities::hevc{0x200};
inline constexpr Capabilities Capabilities::fps60{0x400};
inline constexpr Capabilities Capabilities::controlPlane{0x800};
inline constexpr Capabilities Capabilities::accounts{0x1000};
inline constexpr Capabilities Capabilities::mcpTunnel{0x2000};
inline constexpr Capabilities Capabilities::sync{0x4000};
inline constexpr Capabilities Capabilities::browserTools{0x8000};
inline constexpr Capabilities Capabilities::secureDesktop{0x40000};

enum class HostOS : std::uint8_t {
    unknown = 0,
    macOS = 1,
    windows = 2,
    linux = 3,
    iOS = 4,
    iPadOS = 5,
    android = 6,
    browser = 7,
};
// The compiler doesn't tie this list to the enum; a new enumerator has to be added here by hand as
// well.
inline constexpr std::array allHostOSes = {HostOS::unknown, HostOS::macOS,  HostOS::windows, HostOS::linux,
                                           HostOS::iOS,     HostOS::iPadOS, HostOS::android, HostOS::browser};

struct HelloPayload {
    std::string deviceName;
    std::string appVersion;
    // Raw bits rather than Capabilities; capabilitySet() wraps them without masking off unnamed
    // ones.
    std::uint32_t capabilities = 0;
    std::uint8_t wireMin = 1;
    std::uint8_t wireMax = 1;
    HostOS hostOS = HostOS::unknown;

    Capabilities capabilitySet() const { return {capabilities}; }
    friend bool operator==(const HelloPayload&, const HelloPayload&) = default;
};

// The codec bits of StreamParams::codecs.
struct VideoCodecs {
    VideoCodecs() = delete;
    static constexpr std::uint8_t h264 = 0x1;
    static constexpr std::uint8_t hevc = 0x2;
};

// A video request: 13 bytes on the wire.
struct StreamParams {
    // Two 16-bit fields, one byte and two 32-bit fields: 2 + 2 + 1 + 4 + 4 = 13.
    // sizeof(StreamParams) is normally 16 because of padding, so it can't stand in for this, and a
    // new field on the wire changes the sum.
    static constexpr std::size_t wireSize = 13;

    std::uint16_t maxWidth = 0;
    std::uint16_t maxHeight = 0;
    std::uint8_t codecs = 0;
    std::uint32_t displayID = 0;
    std::uint32_t maxKbps = 0;

    friend bool operator==(const StreamParams&, const StreamParams&) = default;
};

enum class ThumbnailKind : std::uint8_t { appIcon = 0, window = 1 };
inline constexpr std::array allThumbnailKinds = {ThumbnailKind::appIcon, ThumbnailKind::window};

enum class ClipboardKind : std::uint8_t { text = 0 };
inline constexpr std::array allClipboardKinds = {ClipboardKind::text};

// How far an agent task may reach.
enum class TaskReach : std::uint8_t { screenOnly = 0, quiet = 1, tools = 2 };
inline constexpr std::array allTaskReaches = {TaskReach::screenOnly, TaskReach::quiet, TaskReach::tools};

enum class TaskEventKind : std::uint8_t {
    started = 0,
    thinking = 1,
    action = 2,
    needsPin = 3,
    done = 4,
    error = 5,
};
inline constexpr std::array allTaskEventKinds = {TaskEventKind::started, TaskEventKind::thinking,
                                                 TaskEventKind::action,  TaskEventKind::needsPin,
                                                 TaskEventKind::done,    TaskEventKind::error};

// The value 8 has no name here, so checking that a byte is at most 9 doesn't prove it valid;
// looking it up in the list below does.
enum class ProtocolErrorCode : std::uint8_t {
    unknown = 0,
    unsupportedVersion = 1,
    notPaired = 2,
    rateLimited = 3,
    malformedFrame = 4,
    replayRejected = 5,
    internalError = 6,
    permissionDenied = 7,
    forbidden = 9,
};
// Nine entries for the values 0 to 9 without 8, so an index into this array isn't the code: the
// entry at index 8 is forbidden, whose value is 9.
inline constexpr std::array allProtocolErrorCodes = {
    ProtocolErrorCode::unknown,        ProtocolErrorCode::unsupportedVersion,
    ProtocolErrorCode::notPaired,      ProtocolErrorCode::rateLimited,
    ProtocolErrorCode::malformedFrame, ProtocolErrorCode::replayRejected,
    ProtocolErrorCode::internalError,  ProtocolErrorCode::permissionDenied,
    ProtocolErrorCode::forbidden};

// The sentence shown to a person for an error code.
std::string_view plainWords(ProtocolErrorCode code);

// These bytes identify messages between peers, so renumbering one on a single side makes the two
// misread each other. Each name is also used by KIT_CONTROL_CASE in a struct below, which ties
// struct and number together at compile time.
enum class ControlOpcode : std::uint8_t {
    hello = 0,
    ack = 1,
    error = 2,
    ping = 3,
    pong = 4,
    startVideo = 5,
    stopVideo = 6,
    runTask = 7,
    taskEvent = 8,
    stopTask = 9,
    pinResponse = 10,
    setProvider = 11,
    getProviders = 12,
    providerList = 13,
    getMemory = 14,
    memoryList = 15,
    forgetMemory = 16,
    getHistory = 17,
    historyList = 18,
    getSchedules = 19,
    scheduleList = 20,
    setSchedule = 21,
    removeSchedule = 22,
    setMemory = 23,
    getWorkspaces = 24,
    workspaceList = 25,
    getBriefings = 26,
    briefingList = 27,
    getActiveTask = 28,
    activeTask = 29,
    getFollowups = 30,
    followupList = 31,
    setFollowup = 32,
    removeFollowup = 33,
    getAgentPolicy = 34,
    agentPolicy = 35,
    updateAgentPolicy = 36,
    getHostStatus = 37,
    hostStatus = 38,
    requestKeyframe = 39,
    updateVideo = 40,
    getDisplays = 41,
    displayList = 42,
    getRunningApps = 43,
    runningAppList = 44,
    getWindows = 45,
    windowList = 46,
    getThumbnail = 47,
    thumbnail = 48,
    clipboard = 49,
    // 50 is unused.
    getPeers = 51,
    peerList = 52,
    revokePeer = 53,
};

// The opcode for a byte, or none for a byte that names no control message.
std::optional<ControlOpcode> controlOpcodeFrom(std::uint8_t byte);

// One control message. Each case is a small struct; `message` holds exactly one of them.
struct ControlFrame {
// Gives a case its opcode and a memberwise equality. Name must be the enclosing struct, since a
// defaulted friend comparison has to compare that type, and op must be an enumerator of
// ControlOpcode. The opcode is static, so it adds nothing to the object's size or to the
// comparison, and the structs stay aggregates that can be built with braces, as in Ping{7}.
#define KIT_CONTROL_CASE(Name, op)                             \
    static constexpr ControlOpcode opcode = ControlOpcode::op; \
    friend bool operator==(const Name&, const Name&) = default;

    struct Hello {
        HelloPayload payload;
        KIT_CONTROL_CASE(Hello, hello)
    };
    struct Ack {
        std::uint32_t seq = 0;
        KIT_CONTROL_CASE(Ack, ack)
    };
    struct Error {
        ProtocolErrorCode code = ProtocolErrorCode::unknown;
        // Travels beside the code; plainWords() works from the code alone and doesn't take this
        // text.
        std::string message;
        KIT_CONTROL_CASE(Error, error)
    };
    struct Ping {
        std::uint32_t nonce = 0;
        KIT_CONTROL_CASE(Ping, ping)
    };
    struct Pong {
        std::uint32_t nonce = 0;
        KIT_CONTROL_CASE(Pong, pong)
    };
    struct StartVideo {
        std::uint8_t fps = 0;
        // Empty and all-zero parameters are two different states and compare unequal, so test the
        // optional before reading it. UpdateVideo, by contrast, always carries its parameters.
        std::optional<StreamParams> params;
        KIT_CONTROL_CASE(StartVideo, startVideo)
    };
    // With no fields, the type alone is the message, and two StopVideo values always compare
    // equal. The other empty cases work the same way.
    struct StopVideo {
        KIT_CONTROL_CASE(StopVideo, stopVideo)
    };
    struct RunTask {
        std::string prompt;
        bool requirePin = false;
        std::string scope;
        TaskReach reach = TaskReach::screenOnly;
        KIT_CONTROL_CASE(RunTask, runTask)
    };
    struct TaskEvent {
        // The default is thinking, value 1, not the zero value started, so an event built without
        // a kind doesn't read as a start.
        TaskEventKind kind = TaskEventKind::thinking;
        std::string text;
        KIT_CONTROL_CASE(TaskEvent, taskEvent)
    };
    struct StopTask {
        KIT_CONTROL_CASE(StopTask, stopTask)
    };
    struct PinResponse {
        std::string pin;
        std::string approvalId;
        bool remember = false;
        KIT_CONTROL_CASE(PinResponse, pinResponse)
    };
    struct SetProvider {
        std::string providerId;
        std::string model;
        KIT_CONTROL_CASE(SetProvider, setProvider)
    };
    struct GetProviders {
        KIT_CONTROL_CASE(GetProviders, getProviders)
    };
    struct ProviderList {
        std::string activeId;
        // Held as text; this struct neither parses nor checks it, and equality compares
        // characters, so the same JSON with other spacing is unequal. The other Json fields behave
        // alike.
        std::string availableJson;
        KIT_CONTROL_CASE(ProviderList, providerList)
    };
    struct GetMemory {
        KIT_CONTROL_CASE(GetMemory, getMemory)
    };
    struct MemoryList {
        std::string entriesJson;
        KIT_CONTROL_CASE(MemoryList, memoryList)
    };
    struct ForgetMemory {
        std::string key;
        KIT_CONTROL_CASE(ForgetMemory, forgetMemory)
    };
    struct GetHistory {
        KIT_CONTROL_CASE(GetHistory, getHistory)
    };
    struct HistoryList {
        std::string tasksJson;
        KIT_CONTROL_CASE(HistoryList, historyList)
    };
    struct GetSchedules {
        KIT_CONTROL_CASE(GetSchedules, getSchedules)
    };
    struct ScheduleList {
        std::string schedulesJson;
        KIT_CONTROL_CASE(ScheduleList, scheduleList)
    };
    struct SetSchedule {
        std::string scheduleJson;
        KIT_CONTROL_CASE(SetSchedule, setSchedule)
    };
    struct RemoveSchedule {
        std::string id;
        KIT_CONTROL_CASE(RemoveSchedule, removeSchedule)
    };
    struct SetMemory {
        std::string key;
        std::string value;
        KIT_CONTROL_CASE(SetMemory, setMemory)
    };
    struct GetWorkspaces {
        KIT_CONTROL_CASE(GetWorkspaces, getWorkspaces)
    };
    struct WorkspaceList {
        std::string workspacesJson;
        KIT_CONTROL_CASE(WorkspaceList, workspaceList)
    };
    struct GetBriefings {
        KIT_CONTROL_CASE(GetBriefings, getBriefings)
    };
    struct BriefingList {
        std::string briefingsJson;
        KIT_CONTROL_CASE(BriefingList, briefingList)
    };
    struct GetActiveTask {
        KIT_CONTROL_CASE(GetActiveTask, getActiveTask)
    };
    struct ActiveTask {
        std::string taskJson;
        KIT_CONTROL_CASE(ActiveTask, activeTask)
    };
    struct GetFollowups {
        KIT_CONTROL_CASE(GetFollowups, getFollowups)
    };
    struct FollowupList {
        std::string followupsJson;
        KIT_CONTROL_CASE(FollowupList, followupList)
    };
    struct SetFollowup {
        std::string id;
        std::string text;
        bool done = false;
        KIT_CONTROL_CASE(SetFollowup, setFollowup)
    };
    struct RemoveFollowup {
        std::string id;
        KIT_CONTROL_CASE(RemoveFollowup, removeFollowup)
    };
    struct GetAgentPolicy {
        KIT_CONTROL_CASE(GetAgentPolicy, getAgentPolicy)
    };
    struct AgentPolicy {
        std::string policyJson;
        KIT_CONTROL_CASE(AgentPolicy, agentPolicy)
    };
    struct UpdateAgentPolicy {
        std::string updateJson;
        KIT_CONTROL_CASE(UpdateAgentPolicy, updateAgentPolicy)
    };
    struct GetHostStatus {
        KIT_CONTROL_CASE(GetHostStatus, getHostStatus)
    };
    struct HostStatus {
        std::string statusJson;
        KIT_CONTROL_CASE(HostStatus, hostStatus)
    };
    struct RequestKeyframe {
        KIT_CONTROL_CASE(RequestKeyframe, requestKeyframe)
    };
    // On the wire the parameters come first and the frame rate last.
    struct UpdateVideo {
        // Declared in the order of StartVideo, not in wire order, so the fields can't be
        // serialised by walking the struct from top to bottom.
        std::uint8_t fps = 0;
        StreamParams params;
        KIT_CONTROL_CASE(UpdateVideo, updateVideo)
    };
    struct GetDisplays {
        KIT_CONTROL_CASE(GetDisplays, getDisplays)
    };
    struct DisplayList {
        std::string displaysJson;
        KIT_CONTROL_CASE(DisplayList, displayList)
    };
    struct GetRunningApps {
        KIT_CONTROL_CASE(GetRunningApps, getRunningApps)
    };
    struct RunningAppList {
        std::string appsJson;
        KIT_CONTROL_CASE(RunningAppList, runningAppList)
    };
    struct GetWindows {
        std::string appID;
        KIT_CONTROL_CASE(GetWindows, getWindows)
    };
    struct WindowList {
        std::string windowsJson;
        KIT_CONTROL_CASE(WindowList, windowList)
    };
    struct GetThumbnail {
        ThumbnailKind kind = ThumbnailKind::appIcon;
        std::string id;
        KIT_CONTROL_CASE(GetThumbnail, getThumbnail)
    };
    struct Thumbnail {
        ThumbnailKind kind = ThumbnailKind::appIcon;
        std::string id;
        Bytes image;
        KIT_CONTROL_CASE(Thumbnail, thumbnail)
    };
    struct Clipboard {
        ClipboardKind kind = ClipboardKind::text;
        std::uint32_t seq = 0;
        // Bytes and not a string, even for text, so kind has to be looked at before the data is
        // interpreted.
        Bytes data;
        KIT_CONTROL_CASE(Clipboard, clipboard)
    };
    struct GetPeers {
        KIT_CONTROL_CASE(GetPeers, getPeers)
    };
    struct PeerList {
        std::string peersJson;
        KIT_CONTROL_CASE(PeerList, peerList)
    };
    struct RevokePeer {
        std::string peerID;
        KIT_CONTROL_CASE(RevokePeer, revokePeer)
    };
#undef KIT_CONTROL_CASE

    using Message = std::variant<
        Hello, Ack, Error, Ping, Pong, StartVideo, StopVideo, RunTask, TaskEvent, StopTask, PinResponse,
        SetProvider, GetProviders, ProviderList, GetMemory, MemoryList, ForgetMemory, GetHistory, HistoryList,
        GetSchedules, ScheduleList, SetSchedule, RemoveSchedule, SetMemory, GetWorkspaces, WorkspaceList,
        GetBriefings, BriefingList, GetActiveTask, ActiveTask, GetFollowups, FollowupList, SetFollowup,
        RemoveFollowup, GetAgentPolicy, AgentPolicy, UpdateAgentPolicy, GetHostStatus, HostStatus,
        RequestKeyframe, UpdateVideo, GetDisplays, DisplayList, GetRunningApps, RunningAppList, GetWindows,
        WindowList, GetThumbnail, Thumbnail, Clipboard, GetPeers, PeerList, RevokePeer>;

    // Holds the payload by value, strings and buffers included, so copying a frame copies them;
    // move frames that carry large ones, such as Thumbnail.
    Message message;

    // Lets a message struct, or a whole Message, convert to a frame without a cast, as in
    // ControlFrame f = ControlFrame::Ping{7}. The first condition keeps this forwarding template
    // from taking over when a non-const ControlFrame is copied; it stands first so that the check
    // on Message is skipped for frames. Declaring this constructor also removes the implicit
    // default one, so a frame can't be created without giving it a message.
    template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, ControlFrame> && std::is_constructible_v<Message, T&&>)
        ControlFrame(T&& m)
        : message(std::forward<T>(m)) {}  // NOLINT: a message is a control frame

    ControlOpcode opcode() const;

    // T must be one of the alternatives of Message; other types fail to compile.
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(message);
    }
    // Null when another case is held. The pointer refers into this frame, so it is valid no longer
    // than the frame, and no longer than message keeps the same case.
    template <typename T>
    const T* as() const {
        return std::get_if<T>(&message);
    }

    // The variant compares the held case first and its fields second, so Ping{7} and Pong{7}
    // differ.
    friend bool operator==(const ControlFrame&, const ControlFrame&) = default;
};

}  // namespace kit
