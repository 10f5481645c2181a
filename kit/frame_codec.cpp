/*
 * Turns frames into bytes and back: a 5-byte header, then the payload. Encoding visits the payload
 * variant and passes each message's field list to the put overloads. Decoding checks the header,
 * picks a reader by domain and opcode, and lets the get overloads fill a fresh message. Since both
 * directions rely on the same field order, put and get, and the two fields overloads of a message,
 * must change together. The opcode tables are compile-time constants, so calls share no changing
 * state.
 */
#include "kit/frame.h"

#include <algorithm>
#include <tuple>

#include "kit/halcyrine.h"

namespace kit {

namespace {

// ---- Fields -------------------------------------------------------------------------------
// One write and one read per field type; the message tables below list each message's fields
// in wire order and these turn them into bytes.

void put(BinaryWriter& w, std::uint8_t v) {
    w.writeUInt8(v);
}
void put(BinaryWriter& w, std::uint16_t v) {
    w.writeUInt16(v);
}
void put(BinaryWriter& w, std::uint32_t v) {
    w.writeUInt32(v);
}
void put(BinaryWriter& w, std::int16_t v) {
    w.writeInt16(v);
}
void put(BinaryWriter& w, bool v) {
    w.writeBool(v);
}
void put(BinaryWriter& w, const std::string& v) {
    w.writeString(v);
}
void put(BinaryWriter& w, const Bytes& v) {
    w.writeBytes16(v);
}
void put(BinaryWriter& w, ModifierFlags v) {
    w.writeUInt8(v.rawValue);
}
// Writes the enumerator's value as one byte, so renumbering an enumerator changes the wire format.
// There is no general get to match: a new enumeration needs its own, lenient or strict, before it
// can be read.
template <typename E>
requires std::is_enum_v<E>
void put(BinaryWriter& w, E v) {
    w.writeUInt8(static_cast<std::uint8_t>(v));
}
// Takes 2 + 2 + 1 + 4 + 4 = 13 bytes; the get for StreamParams must read them in this same order.
void put(BinaryWriter& w, const StreamParams& p) {
    w.writeUInt16(p.maxWidth);
    w.writeUInt16(p.maxHeight);
    w.writeUInt8(p.codecs);
    w.writeUInt32(p.displayID);
    w.writeUInt32(p.maxKbps);
}

// The overload is chosen by the member's declared type, so changing a member from uint16_t to
// uint32_t changes the wire format with no edit here.
void get(BinaryReader& r, std::uint8_t& v) {
    v = r.readUInt8();
}
void get(BinaryReader& r, std::uint16_t& v) {
    v = r.readUInt16();
}
void get(BinaryReader& r, std::uint32_t& v) {
    v = r.readUInt32();
}
void get(BinaryReader& r, std::int16_t& v) {
    v = r.readInt16();
}
void get(BinaryReader& r, bool& v) {
    v = r.readBool();
}
void get(BinaryReader& r, std::string& v) {
    v = r.readString();
}
void get(BinaryReader& r, Bytes& v) {
    v = r.readBytes16();
}
// Keeps all eight bits as sent; unlike the enumerations, no value is refused or replaced.
void get(BinaryReader& r, ModifierFlags& v) {
    v.rawValue = r.readUInt8();
}
void get(BinaryReader& r, StreamParams& p) {
    p.maxWidth = r.readUInt16();
    p.maxHeight = r.readUInt16();
    p.codecs = r.readUInt8();
    p.displayID = r.readUInt32();
    p.maxKbps = r.readUInt32();
}

// Lenient enumerations: a byte that names no case reads as the default.
template <typename E>
E lenient(std::uint8_t byte, std::uint8_t lastCase, E fallback, std::uint8_t hole = 0xFF) {
    // The cases must run from 0 to lastCase with no gap but the one hole. The default hole, 0xFF,
    // is above every lastCase passed below, so it excludes nothing extra.
    if (byte > lastCase || byte == hole) return fallback;
    return static_cast<E>(byte);
}
// Byte 9 gives the case numbered 9, while 8 (the hole) and 10 (past the end) both give unknown. A
// case added to a lenient enumeration needs lastCase raised too, or its byte goes on reading as
// the default.
void get(BinaryReader& r, ProtocolErrorCode& v) {
    v = lenient(r.readUInt8(), 9, ProtocolErrorCode::unknown, /*hole=*/8);
}
void get(BinaryReader& r, HostOS& v) {
    v = lenient(r.readUInt8(), 7, HostOS::unknown);
}
void get(BinaryReader& r, TaskEventKind& v) {
    v = lenient(r.readUInt8(), 5, TaskEventKind::thinking);
}
void get(BinaryReader& r, TaskReach& v) {
    v = lenient(r.readUInt8(), 2, TaskReach::screenOnly);
}

// Strict enumerations: a byte that names no case is an error carrying the enumeration's name.
template <typename E>
E strict(std::uint8_t byte, std::uint8_t lastCase, const char* name) {
    // The exception ends the whole decode, not just this field. Only the upper bound is checked,
    // so the cases must be numbered from 0 to lastCase without gaps.
    if (byte > lastCase) throw CodecError::invalidEnum(name, byte);
    return static_cast<E>(byte);
}
void get(BinaryReader& r, ThumbnailKind& v) {
    v = strict<ThumbnailKind>(r.readUInt8(), 1, "ThumbnailKind");
}
// The last case is 0, so byte 0 is the one value accepted and 1 already throws.
void get(BinaryReader& r, ClipboardKind& v) {
    v = strict<ClipboardKind>(r.readUInt8(), 0, "ClipboardKind");
}
void get(BinaryReader& r, MouseButton& v) {
    v = strict<MouseButton>(r.readUInt8(), 2, "MouseButton");
}
void get(BinaryReader& r, MediaKey& v) {
    v = strict<MediaKey>(r.readUInt8(), 7, "MediaKey");
}
void get(BinaryReader& r, SystemControl& v) {
    v = strict<SystemControl>(r.readUInt8(), 4, "SystemControl");
}

// The comma fold calls put from left to right, which makes the tuple's order the wire order. A put
// for a new field type must stand above this template, because lookup does not find later ones in
// the unnamed namespace.
template <typename... T>
void putAll(BinaryWriter& w, const std::tuple<T&...>& fields) {
    std::apply([&](const auto&... f) { (put(w, f), ...); }, fields);
}
// Assigns through the tuple's references straight into the message. If a get throws partway, the
// earlier fields are already set, but the half-filled message is dropped with the reader's stack
// frame.
template <typename... T>
void getAll(BinaryReader& r, const std::tuple<T&...>& fields) {
    std::apply([&](auto&... f) { (get(r, f), ...); }, fields);
}

// ---- Field tables -------------------------------------------------------------------------
// The required fields of each message in wire order. Messages with an optional tail or an
// unusual order have their own read and write further down.

using C = ControlFrame;
// M also deduces to a const type, so this one template serves both writing and reading. The empty
// tuple makes putAll and getAll do nothing. A message that has members but no overload below fails
// to compile.
template <typename M>
requires std::is_empty_v<M>
auto fields(M&) {  // messages without a payload
    return std::tie();
}
// The const overload feeds write and the mutable one feeds read. Both must name the same members
// in the same order: swapping two members of like type in only one of them would compile and
// silently exchange their values.
auto fields(const C::Ack& m) {
    return std::tie(m.seq);
}
auto fields(C::Ack& m) {
    return std::tie(m.seq);
}
auto fields(const C::Error& m) {
    return std::tie(m.code, m.message);
}
auto fields(C::Error& m) {
    return std::tie(m.code, m.message);
}
auto fields(const C::Ping& m) {
    return std::tie(m.nonce);
}
auto fields(C::Ping& m) {
    return std::tie(m.nonce);
}
auto fields(const C::Pong& m) {
    return std::tie(m.nonce);
}
auto fields(C::Pong& m) {
    return std::tie(m.nonce);
}
// A kind byte above 5 reads as thinking, and the text after it is still read.
auto fields(const C::TaskEvent& m) {
    return std::tie(m.kind, m.text);
}
auto fields(C::TaskEvent& m) {
    return std::tie(m.kind, m.text);
}
auto fields(const C::SetProvider& m) {
    return std::tie(m.providerId, m.model);
}
auto fields(C::SetProvider& m) {
    return std::tie(m.providerId, m.model);
}
// The Json members here and below go through the put and get of their declared type. Nothing in
// the codec parses them, so malformed JSON decodes without an error.
auto fields(const C::ProviderList& m) {
    return std::tie(m.activeId, m.availableJson);
}
auto fields(C::ProviderList& m) {
    return std::tie(m.activeId, m.availableJson);
}
auto fields(const C::MemoryList& m) {
    return std::tie(m.entriesJson);
}
auto fields(C::MemoryList& m) {
    return std::tie(m.entriesJson);
}
auto fields(const C::ForgetMemory& m) {
    return std::tie(m.key);
}
auto fields(C::ForgetMemory& m) {
    return std::tie(m.key);
}
auto fields(const C::HistoryList& m) {
    return std::tie(m.tasksJson);
}
auto fields(C::HistoryList& m) {
    return std::tie(m.tasksJson);
}
auto fields(const C::ScheduleList& m) {
    return std::tie(m.schedulesJson);
}
auto fields(C::ScheduleList& m) {
    return std::tie(m.schedulesJson);
}
auto fields(const C::SetSchedule& m) {
    return std::tie(m.scheduleJson);
}
auto fields(C::SetSchedule& m) {
    return std::tie(m.scheduleJson);
}
auto fields(const C::RemoveSchedule& m) {
    return std::tie(m.id);
}
auto fields(C::RemoveSchedule& m) {
    return std::tie(m.id);
}
auto fields(const C::SetMemory& m) {
    return std::tie(m.key, m.value);
}
auto fields(C::SetMemory& m) {
    return std::tie(m.key, m.value);
}
auto fields(const C::WorkspaceList& m) {
    return std::tie(m.workspacesJson);
}
auto fields(C::WorkspaceList& m) {
    return std::tie(m.workspacesJson);
}
auto fields(const C::BriefingList& m) {
    return std::tie(m.briefingsJson);
}
auto fields(C::BriefingList& m) {
    return std::tie(m.briefingsJson);
}
auto fields(const C::ActiveTask& m) {
    return std::tie(m.taskJson);
}
auto fields(C::ActiveTask& m) {
    return std::tie(m.taskJson);
}
auto fields(const C::FollowupList& m) {
    return std::tie(m.followupsJson);
}
auto fields(C::FollowupList& m) {
    return std::tie(m.followupsJson);
}
// There is no optional tail here: a payload that stops after text fails to decode instead of
// leaving done at a default.
auto fields(const C::SetFollowup& m) {
    return std::tie(m.id, m.text, m.done);
}
auto fields(C::SetFollowup& m) {
    return std::tie(m.id, m.text, m.done);
}
auto fields(const C::RemoveFollowup& m) {
    return std::tie(m.id);
}
auto fields(C::RemoveFollowup& m) {
    return std::tie(m.id);
}
auto fields(const C::AgentPolicy& m) {
    return std::tie(m.policyJson);
}
auto fields(C::AgentPolicy& m) {
    return std::tie(m.policyJson);
}
auto fields(const C::UpdateAgentPolicy& m) {
    return std::tie(m.updateJson);
}
auto fields(C::UpdateAgentPolicy& m) {
    return std::tie(m.updateJson);
}
auto fields(const C::HostStatus& m) {
    return std::tie(m.statusJson);
}
auto fields(C::HostStatus& m) {
    return std::tie(m.statusJson);
}
// The parameters come before fps and are required, the reverse of StartVideo, where fps leads and
// the parameters may be absent.
auto fields(const C::UpdateVideo& m) {
    return std::tie(m.params, m.fps);
}
auto fields(C::UpdateVideo& m) {
    return std::tie(m.params, m.fps);
}
auto fields(const C::DisplayList& m) {
    return std::tie(m.displaysJson);
}
auto fields(C::DisplayList& m) {
    return std::tie(m.displaysJson);
}
auto fields(const C::RunningAppList& m) {
    return std::tie(m.appsJson);
}
auto fields(C::RunningAppList& m) {
    return std::tie(m.appsJson);
}
auto fields(const C::GetWindows& m) {
    return std::tie(m.appID);
}
auto fields(C::GetWindows& m) {
    return std::tie(m.appID);
}
auto fields(const C::WindowList& m) {
    return std::tie(m.windowsJson);
}
auto fields(C::WindowList& m) {
    return std::tie(m.windowsJson);
}
// The kind is strict and comes first, so a byte such as 2 fails the frame before the id is read.
auto fields(const C::GetThumbnail& m) {
    return std::tie(m.kind, m.id);
}
auto fields(C::GetThumbnail& m) {
    return std::tie(m.kind, m.id);
}
auto fields(const C::Thumbnail& m) {
    return std::tie(m.kind, m.id, m.image);
}
auto fields(C::Thumbnail& m) {
    return std::tie(m.kind, m.id, m.image);
}
auto fields(const C::Clipboard& m) {
    return std::tie(m.kind, m.seq, m.data);
}
auto fields(C::Clipboard& m) {
    return std::tie(m.kind, m.seq, m.data);
}
auto fields(const C::PeerList& m) {
    return std::tie(m.peersJson);
}
auto fields(C::PeerList& m) {
    return std::tie(m.peersJson);
}
auto fields(const C::RevokePeer& m) {
    return std::tie(m.peerID);
}
auto fields(C::RevokePeer& m) {
    return std::tie(m.peerID);
}

using I = InputFrame;
// MouseMove and Scroll both send dx, then dy; the opcode in the header is what tells them apart.
auto fields(const I::MouseMove& m) {
    return std::tie(m.dx, m.dy);
}
auto fields(I::MouseMove& m) {
    return std::tie(m.dx, m.dy);
}
auto fields(const I::MouseDown& m) {
    return std::tie(m.button);
}
auto fields(I::MouseDown& m) {
    return std::tie(m.button);
}
auto fields(const I::MouseUp& m) {
    return std::tie(m.button);
}
auto fields(I::MouseUp& m) {
    return std::tie(m.button);
}
// The button is checked on reading, but no limit is put on count, so 0 decodes like any other
// value.
auto fields(const I::MouseClick& m) {
    return std::tie(m.button, m.count);
}
auto fields(I::MouseClick& m) {
    return std::tie(m.button, m.count);
}
auto fields(const I::Scroll& m) {
    return std::tie(m.dx, m.dy);
}
auto fields(I::Scroll& m) {
    return std::tie(m.dx, m.dy);
}
auto fields(const I::KeyDown& m) {
    return std::tie(m.keyCode, m.modifiers);
}
auto fields(I::KeyDown& m) {
    return std::tie(m.keyCode, m.modifiers);
}
auto fields(const I::KeyUp& m) {
    return std::tie(m.keyCode, m.modifiers);
}
auto fields(I::KeyUp& m) {
    return std::tie(m.keyCode, m.modifiers);
}
auto fields(const I::UnicodeText& m) {
    return std::tie(m.text);
}
auto fields(I::UnicodeText& m) {
    return std::tie(m.text);
}
auto fields(const I::SetModifiers& m) {
    return std::tie(m.modifiers);
}
auto fields(I::SetModifiers& m) {
    return std::tie(m.modifiers);
}
auto fields(const I::MouseMoveAbsolute& m) {
    return std::tie(m.x, m.y);
}
auto fields(I::MouseMoveAbsolute& m) {
    return std::tie(m.x, m.y);
}
// Names the key by usage where KeyDown uses keyCode. The separate opcodes keep a receiver from
// mixing up the two numberings.
auto fields(const I::KeyDownHID& m) {
    return std::tie(m.usage, m.modifiers);
}
auto fields(I::KeyDownHID& m) {
    return std::tie(m.usage, m.modifiers);
}
auto fields(const I::KeyUpHID& m) {
    return std::tie(m.usage, m.modifiers);
}
auto fields(I::KeyUpHID& m) {
    return std::tie(m.usage, m.modifiers);
}

using A = TileAction;
// These lists cover the action alone. The tile's UUID goes ahead of it, written by writePayload
// and read by decode.
auto fields(const A::LaunchApp& m) {
    return std::tie(m.bundleID);
}
auto fields(A::LaunchApp& m) {
    return std::tie(m.bundleID);
}
auto fields(const A::RunShortcut& m) {
    return std::tie(m.name);
}
auto fields(A::RunShortcut& m) {
    return std::tie(m.name);
}
// This message wraps the enumeration of the same name, as SystemControl below does. Their strict
// reads accept key bytes up to 7 and control bytes up to 4.
auto fields(const A::MediaKey& m) {
    return std::tie(m.key);
}
auto fields(A::MediaKey& m) {
    return std::tie(m.key);
}
auto fields(const A::SystemControl& m) {
    return std::tie(m.control);
}
auto fields(A::SystemControl& m) {
    return std::tie(m.control);
}
auto fields(const A::ActivateApp& m) {
    return std::tie(m.appID, m.windowID);
}
auto fields(A::ActivateApp& m) {
    return std::tie(m.appID, m.windowID);
}
auto fields(const A::HideApp& m) {
    return std::tie(m.appID);
}
auto fields(A::HideApp& m) {
    return std::tie(m.appID);
}
auto fields(const A::QuitApp& m) {
    return std::tie(m.appID);
}
auto fields(A::QuitApp& m) {
    return std::tie(m.appID);
}
auto fields(const A::CloseWindow& m) {
    return std::tie(m.windowID);
}
auto fields(A::CloseWindow& m) {
    return std::tie(m.windowID);
}

// ---- Messages -----------------------------------------------------------------------------

template <typename M>
void write(BinaryWriter& w, const M& m) {
    // For the four messages with an optional tail, the non-template overloads below win over this
    // template.
    putAll(w, fields(m));
}
// Starts from a default-constructed message and overwrites the listed fields. The specializations
// below must be declared before makeReaders instantiates read for their types.
template <typename M>
M read(BinaryReader& r) {
    M m;
    getAll(r, fields(m));
    return m;
}

// Optional tails: read only when a byte remains after the required fields; once started, every
// field of the tail is required.

void write(BinaryWriter& w, const C::Hello& m) {
    const HelloPayload& p = m.payload;
    putAll(w, std::tie(p.deviceName, p.appVersion, p.capabilities, p.wireMin, p.wireMax, p.hostOS));
}
template <>
C::Hello read<C::Hello>(BinaryReader& r) {
    C::Hello m;
    HelloPayload& p = m.payload;
    getAll(r, std::tie(p.deviceName, p.appVersion, p.capabilities));
    // A Hello that ends after capabilities keeps HelloPayload's defaults for these three, while
    // one that ends after wireMin throws. The writer sends them every time.
    if (r.remaining() > 0) getAll(r, std::tie(p.wireMin, p.wireMax, p.hostOS));
    return m;
}

void write(BinaryWriter& w, const C::StartVideo& m) {
    put(w, m.fps);
    // No flag marks the parameters as present; the payload's length alone says so. Without them it
    // ends right after fps.
    if (m.params) put(w, *m.params);
}
template <>
C::StartVideo read<C::StartVideo>(BinaryReader& r) {
    C::StartVideo m;
    get(r, m.fps);
    // One remaining byte commits the reader to all 13 bytes of StreamParams, so a payload with 12
    // left throws.
    if (r.remaining() > 0) {
        StreamParams params;
        get(r, params);
        m.params = params;
    }
    return m;
}

// The tail is written even when it holds defaults, so a short RunTask that is decoded and encoded
// again comes out in the long form.
void write(BinaryWriter& w, const C::RunTask& m) {
    putAll(w, std::tie(m.prompt, m.requirePin, m.scope, m.reach));
}
template <>
C::RunTask read<C::RunTask>(BinaryReader& r) {
    C::RunTask m;
    getAll(r, std::tie(m.prompt, m.requirePin));
    // scope and reach arrive together or not at all; without them both keep the defaults of
    // RunTask.
    if (r.remaining() > 0) getAll(r, std::tie(m.scope, m.reach));
    return m;
}

void write(BinaryWriter& w, const C::PinResponse& m) {
    putAll(w, std::tie(m.pin, m.approvalId, m.remember));
}
template <>
C::PinResponse read<C::PinResponse>(BinaryReader& r) {
    C::PinResponse m;
    get(r, m.pin);
    // The short form is the pin alone. As soon as an approvalId is sent, remember has to follow
    // it.
    if (r.remaining() > 0) getAll(r, std::tie(m.approvalId, m.remember));
    return m;
}

// ---- Opcode tables ------------------------------------------------------------------------
// One reader per opcode byte, built from the message types themselves so that the table and
// the types cannot disagree.

template <typename Result>
using Reader = Result (*)(BinaryReader&);

// The table has one slot for each value of a byte, so indexing with an opcode byte needs no bounds
// check. Slots start as null, and the fold fills one for each variant alternative at that type's
// opcode; a slot left null marks an unknown opcode. Two alternatives with the same opcode would
// compile, and the later one would take the slot.
template <typename Result, typename Variant, std::size_t... Index>
constexpr std::array<Reader<Result>, 256> makeReaders(std::index_sequence<Index...>) {
    std::array<Reader<Result>, 256> table{};
    ((table[static_cast<std::size_t>(std::variant_alternative_t<Index, Variant>::opcode)] =
          [](BinaryReader& r) -> Result { return read<std::variant_alternative_t<Index, Variant>>(r); }),
     ...);
    return table;
}

// Supplies the indices 0 to size - 1 of the variant, so a message type added to it gets a reader
// without an edit here.
template <typename Result, typename Variant>
constexpr std::array<Reader<Result>, 256> makeReaders() {
    return makeReaders<Result, Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});
}

// Each domain has its own table, so the same opcode byte can mean different messages in different
// domains.
constexpr auto controlReaders = makeReaders<ControlFrame, ControlFrame::Message>();
constexpr auto inputReaders = makeReaders<InputFrame, InputFrame::Message>();
constexpr auto actionReaders = makeReaders<TileAction, TileAction::Case>();

// The numeric std::get calls rely on the payload alternatives standing in domain order, as
// Frame::domain() does too.
std::uint8_t opcodeByte(const Frame& frame) {
    switch (frame.domain()) {
        case FrameDomain::control:
            return static_cast<std::uint8_t>(std::get<0>(frame.payload).opcode());
        case FrameDomain::input:
            return static_cast<std::uint8_t>(std::get<1>(frame.payload).opcode());
        case FrameDomain::action:
            return static_cast<std::uint8_t>(std::get<2>(frame.payload).action.opcode());
        case FrameDomain::video:
            // Video has a single message and needs no opcode. decode does not look at the byte for
            // this domain, so other values are accepted there.
            return 0;
    }
    return 0;
}

void writePayload(BinaryWriter& w, const Frame& frame) {
    // Writes the payload only; encode fills in the header afterwards. An alternative added to
    // Payload would land in the final branch, which expects the members of a video chunk.
    std::visit(
        [&](const auto& payload) {
            using P = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<P, ControlFrame> || std::is_same_v<P, InputFrame>) {
                std::visit([&](const auto& m) { write(w, m); }, payload.message);
            } else if constexpr (std::is_same_v<P, ActionFrame>) {
                // The UUID must come first, since decode reads it before handing the rest to the
                // action's reader.
                w.writeUUID(payload.tileID);
                std::visit([&](const auto& a) { write(w, a); }, payload.action.action);
            } else {
                // The fields ahead of the data take 4 + 2 + 2 + 1 + 2 + 2 = 13 bytes, the value of
                // videoChunkHeaderSize.
                w.writeUInt32(payload.frameID);
                w.writeUInt16(payload.chunkIndex);
                w.writeUInt16(payload.chunkCount);
                // Sent with all its bits, though readVideo keeps only the key-frame bit: a chunk
                // with other bits set does not compare equal after a round trip.
                w.writeUInt8(payload.flags);
                w.writeUInt16(payload.width);
                w.writeUInt16(payload.height);
                // Must stay last: readVideo takes everything that remains as data, so a field
                // written after it would be swallowed.
                w.writeRaw(payload.data);
            }
        },
        frame.payload);
}

VideoChunk readVideo(BinaryReader& r) {
    VideoChunk chunk;
    chunk.frameID = r.readUInt32();
    chunk.chunkIndex = r.readUInt16();
    chunk.chunkCount = r.readUInt16();
    // Only the key-frame bit is meaningful; the others are dropped so a chunk compares by meaning.
    chunk.flags = r.readUInt8() & VideoChunk::keyframeFlag;
    chunk.width = r.readUInt16();
    chunk.height = r.readUInt16();
    // The end of the data is set by the header's payload length, to which decode has already cut
    // this reader. Empty data is accepted.
    chunk.data = r.readRest();
    return chunk;
}

}  // namespace

// Relies on the domains being numbered without gaps and on video being the highest: 3 gives video,
// 4 gives nullopt.
std::optional<FrameDomain> frameDomainFrom(std::uint8_t byte) {
    if (byte > static_cast<std::uint8_t>(FrameDomain::video)) return std::nullopt;
    return static_cast<FrameDomain>(byte);
}

// Asks the same table that decode uses, so this accepts exactly the control opcodes that can be
// read. The input and action versions below work alike.
std::optional<ControlOpcode> controlOpcodeFrom(std::uint8_t byte) {
    if (controlReaders[byte] == nullptr) return std::nullopt;
    return static_cast<ControlOpcode>(byte);
}

std::optional<InputOpcode> inputOpcodeFrom(std::uint8_t byte) {
    if (inputReaders[byte] == nullptr) return std::nullopt;
    return static_cast<InputOpcode>(byte);
}

std::optional<ActionOpcode> actionOpcodeFrom(std::uint8_t byte) {
    if (actionReaders[byte] == nullptr) return std::nullopt;
    return static_cast<ActionOpcode>(byte);
}

// The value comes from the type of the message held, not from a stored field, so opcode and
// message cannot drift apart.
ControlOpcode ControlFrame::opcode() const {
    return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::opcode; }, message);
}

Bytes FrameCodec::encode(const Frame& frame) const {
    BinaryWriter writer;
    // Room for the header in front, so the payload is written once and never moved.
    writer.data().resize(headerSize);
    writePayload(writer, frame);
    Bytes& bytes = writer.data();
    // The buffer already holds the 5 reserved header bytes, so they are taken off: a message
    // without fields gives 0.
    const std::size_t payloadSize = bytes.size() - headerSize;
    // A payload of 65507 bytes passes and 65508 throws. The limit also keeps the size within the
    // header's 16-bit length, so the casts below lose nothing.
    if (payloadSize > maxPayloadSize) {
        throw CodecError::overlongLength(static_cast<std::int64_t>(payloadSize), maxPayloadSize);
    }
    bytes[versionOffset] = Halcyrine::wireProtocolVersion;
    bytes[domainOffset] = static_cast<std::uint8_t>(frame.domain());
    bytes[opcodeOffset] = opcodeByte(frame);
    // High byte first: a payload of 300 bytes is stored as 1, then 44 (1 * 256 + 44).
    bytes[lengthOffset] = static_cast<std::uint8_t>(payloadSize >> 8);
    bytes[lengthOffset + 1] = static_cast<std::uint8_t>(payloadSize);
    // bytes is a reference into the writer, so without the move the whole frame would be copied.
    return std::move(bytes);
}

Frame FrameCodec::decode(ByteView bytes) const {
    // The header is read from its own 5 bytes at most, so a short input reports exactly what the
    // missing field needed, and a long input is never copied beyond the declared payload.
    BinaryReader header(bytes.first(std::min(bytes.size(), headerSize)));
    const std::uint8_t version = header.readUInt8();
    // Checked before the other header fields are read, so input with a foreign version reports
    // that even when the rest of the header is missing.
    if (version != Halcyrine::wireProtocolVersion) throw CodecError::unsupportedVersion(version);
    const std::uint8_t domainByte = header.readUInt8();
    const std::uint8_t opcode = header.readUInt8();
    const std::uint16_t length = header.readUInt16();
    // Checked before the payload is taken, so an overlong declaration wins over a short payload.
    if (length > maxPayloadSize) throw CodecError::overlongLength(length, maxPayloadSize);
    // Cannot wrap below zero: the header reads above have thrown already if fewer than 5 bytes
    // came in.
    const std::size_t available = bytes.size() - headerSize;
    // A header that declares 300 bytes with only 120 after it throws truncated(300, 120). Surplus
    // bytes pass, since the input may run on after this frame.
    if (length > available) {
        throw CodecError::truncated(length, static_cast<std::int64_t>(available));
    }
    // Comes after the length checks, so a frame that is both cut short and of an unknown domain
    // reports the truncation.
    const std::optional<FrameDomain> domain = frameDomainFrom(domainByte);
    if (!domain) throw CodecError::unsupported(domainByte, opcode);

    // Limited to the declared length, so a message that needs more throws instead of reading into
    // the bytes after the frame. Bytes the reader leaves unread within the payload are ignored.
    BinaryReader payload(bytes.subspan(headerSize, length));
    switch (*domain) {
        case FrameDomain::control: {
            // The opcode is a byte and the table has 256 slots, so the lookup stays in range; null
            // means that no control message has this opcode.
            const auto readControl = controlReaders[opcode];
            if (readControl == nullptr) throw CodecError::unsupported(domainByte, opcode);
            return readControl(payload);
        }
        case FrameDomain::input: {
            const auto readInput = inputReaders[opcode];
            if (readInput == nullptr) throw CodecError::unsupported(domainByte, opcode);
            return readInput(payload);
        }
        case FrameDomain::action: {
            const auto readAction = actionReaders[opcode];
            if (readAction == nullptr) throw CodecError::unsupported(domainByte, opcode);
            // Braced initialization evaluates left to right, so the UUID is taken off the payload
            // before the action is read. Ordinary call arguments would not guarantee that order.
            ActionFrame frame{payload.readUUID(), readAction(payload)};
            return frame;
        }
        case FrameDomain::video:
            return readVideo(payload);
    }
    // The switch returns or throws for each of the four domains; this ends the function for a
    // value outside them.
    throw CodecError::unsupported(domainByte, opcode);
}

}  // namespace kit
