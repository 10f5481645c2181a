// The application as a user starts it: the "velmora" executable with the user's data folder,
// settings and identity, on a private X display, with "--pair": the pairing link is read as a
// phone reads it, from the QR code the panel shows on the screen (a frame grabbed by ffmpeg,
// decoded by zbarimg). A new phone pairs with it and its six-digit code through a relay on
// 127.0.0.1, streams video, runs a prompt against a stand-in model server and quits the
// application with the panel's "Quit Velmora". A phone whose key is in "peers.json" reaches
// the application through the relay: it gets its hello, a pong and video, and
// its ⌘C reaches the focused window as Control+C. A phone that paired on the local network
// (found through a private avahi-daemon) reaches it through the relay at its first try, its
// responder there within a second of the pairing window's leaving. Video and typing started
// together by two phones at the application's start, three starts, each ending cleanly. One
// phone's long CJK text is typed whole into a key-counting window while other phones are
// answered and watch the screen, and stops when that phone's session ends. The keyboard map is
// as it was before a phone typed CJK, once its session has ended and after a SIGTERM quit while
// another typed. An X server that goes away while phones type or watch ends the application once,
// with its own status. And the data
// folder's faults as users meet them, on mounts of the test's own: a full disk (at the first
// start, and while a phone pairs) and a read-only folder. A phone's quiet task on the real agent
// runtime library, with a
// chat-completions server standing in for the local model server. And "./scripts/run.sh" where
// there is no display: the pairing window it prints pairs a phone, its virtual display has a
// window manager, and stopping the script stops everything it started.

#include <gtest/gtest.h>

#include "app/host/file_peer_store.h"
#include "app/shell/application_end.h"
#include "kit/control_frame.h"
#include "kit/device_identity.h"
#include "kit/handshake_runner.h"
#include "kit/pairing.h"
#include "kit/relay_endpoint.h"
#include "kit/relay_transport.h"
#include "kit/secure_channel.h"
#include "kit/secure_session.h"
#include "kit/tcp_transport.h"
#include "kit/video_chunk.h"
#include "platform/atomic_file.h"
#include "platform/file_secret_store.h"
#include "platform/regular_file.h"
#include "platform/unicode.h"
#include "tests/agent-backend-desktop/app_window.h"
#include "tests/agent-ffi/private_network.h"
#include "tests/kit/loopback.h"
#include "tests/kit/test_phone.h"
#include "tests/kit/test_relay.h"
#include "tests/support/half_block_qr_code.h"
#include "tests/support/private_mdns.h"
#include "tests/support/private_mounts.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"

// Last: Xlib's macros (None, Bool, Status) must not meet the headers above.
#include "tests/host/x_test_window.h"
#include "tests/host/x_window_manager.h"

#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <poll.h>

#include <cerrno>
#include <sys/stat.h>
#include <csignal>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kit::ControlFrame;
using kit::Frame;
using kit_test::connectPhone;
using kit_test::sendAndReceive;

// The private display: room for the panel, as a window at its top right, with its QR code.
constexpr int kWidth = 1024, kHeight = 768;

// The first line of the application's output that starts with `prefix`, without the prefix,
// once it has appeared (none after 60 s).
std::optional<std::string> waitForLine(const std::filesystem::path& output, const std::string& prefix) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(output)) {
            std::istringstream lines(test_support::readFile(output));
            for (std::string line; std::getline(lines, line);) {
                if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

// A runtime folder of the test's own (0700), where the application registers as a running copy.
std::filesystem::path privateRuntimeFolder(const test_support::TempDir& dir) {
    const auto folder = dir / "runtime";
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    return folder;
}

// The application as a user starts it, pairing open and reaching phones through the relay at
// `relayURL`, with its data and settings under `dir` and what it prints going to `output`.
// `environment` adds to (or overrides) what it is started with, e.g. the system bus of a private
// avahi-daemon.
test_support::BackgroundProcess startApp(const test_support::TempDir& dir, const std::string& display,
                                         const std::string& relayURL, const std::filesystem::path& output,
                                         const std::map<std::string, std::string>& environment = {}) {
    std::map<std::string, std::string> variables{
        {"DISPLAY", display},
        // The running copies this test's application sees are its own: others are never asked to quit.
        {"XDG_RUNTIME_DIR", privateRuntimeFolder(dir).string()},
        {"XDG_DATA_HOME", (dir / "data").string()},
        {"XDG_CONFIG_HOME", (dir / "config").string()},
        // No Secret Service here: the identity goes to the owner-only file store.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
        {"VELMORA_TEST_OUTPUT", output.string()}};
    for (const auto& [name, value] : environment) variables[name] = value;
    return test_support::BackgroundProcess(
        {"sh", "-c", "exec \"$0\" \"$@\" >\"$VELMORA_TEST_OUTPUT\" 2>&1", VELMORA_APP, "--pair", "--relay",
         relayURL},
        variables);
}

// The first of `programs` that is not installed, if any.
std::optional<std::string> missingProgram(std::initializer_list<const char*> programs) {
    for (const auto* program : programs) {
        if (!test_support::haveProgram(program)) return std::string(program);
    }
    return std::nullopt;
}

// The first program the application's tests need that is not installed, if any: the pairing
// link comes from the panel's QR code on the screen.
std::optional<std::string> missingProgram() {
    return missingProgram({"Xvfb", "python3", "openssl", "ffmpeg", "zbarimg"});
}

// What the QR code on the screen of `display` (`width` × `height`) says: one frame grabbed as
// a screen recorder would (ffmpeg's x11grab) and read by zbarimg. None when no code is readable.
std::optional<std::string> qrCodeOnScreen(const std::string& display, int width, int height,
                                          const std::filesystem::path& folder) {
    const auto picture = (folder / "screen.png").string();
    const auto grab =
        test_support::runProcess({"ffmpeg", "-loglevel", "error", "-nostdin", "-f", "x11grab", "-video_size",
                                  std::to_string(width) + "x" + std::to_string(height), "-i", display,
                                  "-frames:v", "1", "-y", picture},
                                 {}, 60s);
    if (grab.exitCode != 0) return std::nullopt;
    // What zbarimg complains of on standard error (no system bus here) is not the code.
    const auto read =
        test_support::runProcess({"sh", "-c", "exec zbarimg -q --raw \"$0\" 2>/dev/null", picture}, {}, 60s);
    if (read.exitCode != 0) return std::nullopt;
    auto text = read.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// The pairing link the panel shows as its QR code, once the screen shows one (none after 60 s).
std::optional<std::string> pairingLinkOnScreen(const std::string& display, int width, int height,
                                               const std::filesystem::path& folder) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const auto code = qrCodeOnScreen(display, width, height, folder)) {
            try {
                kit::PairingPayload::parse(*code);
                return code;
            } catch (const std::exception&) {
                // Another code, or one caught while it was drawn: look again.
            }
        }
        std::this_thread::sleep_for(200ms);
    }
    return std::nullopt;
}

// Whether `output` holds a line that starts with `prefix` now.
bool hasLine(const std::filesystem::path& output, const std::string& prefix) {
    std::istringstream lines(test_support::readFile(output));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// A new phone's attempt to pair through the relay with the code of `payload`.
std::shared_ptr<kit::SecureSession> pairThroughRelay(kit_test::IoThreads& io, const std::string& relayURL,
                                                     const kit::PairingPayload& payload,
                                                     const kit::X25519PrivateKey& phoneKey,
                                                     std::shared_ptr<kit::RelayTransport>& transport) {
    transport = std::make_shared<kit::RelayTransport>(io.executor(), relayURL, payload.rendezvousToken);
    return kit_test::runSync(io.executor(), connectPhone(io.executor(), transport, phoneKey,
                                                         kit::X25519PublicKey::fromRaw(payload.macPublicKey),
                                                         payload.pairingPrologue()));
}

// Whether the phone's ping is answered with its pong.
bool answersPing(kit_test::IoThreads& io, const std::shared_ptr<kit::SecureSession>& session,
                 std::uint32_t nonce) {
    const auto reply = *kit_test::runSync(
        io.executor(), sendAndReceive(session, Frame(ControlFrame(ControlFrame::Ping{nonce}))));
    const auto* pong =
        reply.as<ControlFrame>() ? reply.as<ControlFrame>()->as<ControlFrame::Pong>() : nullptr;
    return pong && pong->nonce == nonce;
}

// The record of a phone paired earlier, with its rendezvous token, in "peers.json" of `folder`.
void rememberPairedPhone(const std::filesystem::path& folder, const kit::X25519PrivateKey& phoneKey,
                         const kit::Bytes& token) {
    host::FilePeerStore peers(folder);
    const auto& raw = phoneKey.publicKey().raw();
    peers.upsert(kit::PeerRecord{kit::PeerID::fromPublicKey(raw), kit::Bytes(raw.begin(), raw.end()),
                                 "iPhone", 800'000'000, false, token});
}

// This computer's identity and two phones paired with it earlier, one to watch and one to type,
// each with its own rendezvous token, in the data folder under `dir`.
struct TwoPairedPhones {
    explicit TwoPairedPhones(const test_support::TempDir& dir) {
        const auto folder = dir / "data" / "Halcyrine";
        platform::FileSecretStore(folder / "secrets")
            .add(kit::deviceIdentityService, kit::deviceIdentityAccount, computerKey.raw());
        rememberPairedPhone(folder, watcherKey, watcherToken);
        rememberPairedPhone(folder, typistKey, typistToken);
    }
    kit::X25519PrivateKey computerKey = kit::X25519PrivateKey::generate();
    kit::X25519PrivateKey watcherKey = kit::X25519PrivateKey::generate();
    kit::X25519PrivateKey typistKey = kit::X25519PrivateKey::generate();
    kit::Bytes watcherToken = kit::Bytes(16, 0x61);
    kit::Bytes typistToken = kit::Bytes(16, 0x62);
};

// The chat-completions server standing in for the local model server on 127.0.0.1:11434 (in the
// test's own network namespace), once it listens.
std::unique_ptr<test_support::BackgroundProcess> startModelServer(const test_support::TempDir& dir) {
    auto server = std::make_unique<test_support::BackgroundProcess>(std::vector<std::string>{
        "python3", std::string(VELMORA_SOURCE_DIR) + "/tests/agent-ffi/chat_server.py", "11434",
        (dir / "model-ready").string(), (dir / "model-requests").string()});
    if (!test_support::waitUntil([&] { return std::filesystem::exists(dir / "model-ready"); }, 60s))
        throw std::runtime_error("the model server did not start");
    return server;
}

// How many requests the model server of startModelServer has been sent.
std::size_t modelRequests(const test_support::TempDir& dir) {
    if (!std::filesystem::exists(dir / "model-requests")) return 0;
    const std::string lines = test_support::readFile(dir / "model-requests");
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
}

// The records of "peers.json" in the data folder under `dir`.
nlohmann::json peersOnDisk(const test_support::TempDir& dir) {
    return nlohmann::json::parse(test_support::readFile(dir / "data" / "Halcyrine" / "peers.json"));
}

// The application's open panel on `display`: the visible window titled "Velmora" that is 300 px
// wide, with its place and size (x, y, width, height).
std::optional<std::array<int, 4>> openPanel(const std::string& display) {
    const auto found = test_support::runProcess({"xdotool", "search", "--onlyvisible", "--name", "^Velmora$"},
                                                {{"DISPLAY", display}}, 20s);
    std::istringstream ids(found.output);
    for (std::string id; ids >> id;) {
        const auto info =
            test_support::runProcess({"xwininfo", "-id", id}, {{"DISPLAY", display}}, 20s).output;
        std::array<int, 4> g{};
        int seen = 0;
        const char* keys[] = {"Absolute upper-left X:", "Absolute upper-left Y:", "Width:", "Height:"};
        for (int i = 0; i < 4; ++i) {
            const auto at = info.find(keys[i]);
            if (at == std::string::npos) break;
            g[static_cast<std::size_t>(i)] = std::stoi(info.substr(at + std::strlen(keys[i])));
            ++seen;
        }
        if (seen == 4 && g[2] == 300) return g;
    }
    return std::nullopt;
}

TEST(VelmoraApplication, PairedPhoneGetsHelloPongAndVideoThroughTheRelay) {
    if (const auto missing = missingProgram()) GTEST_SKIP() << *missing << " is not installed";
    test_support::TempDir dir;
    test_support::VirtualDisplay display(kWidth, kHeight);
    std::filesystem::create_directories(dir / "relay");
    kit_test::TestRelay relay(dir / "relay");

    // A phone paired earlier: its record, with its rendezvous token, in the user's "peers.json".
    const auto phoneKey = kit::X25519PrivateKey::generate();
    const kit::Bytes token(16, 0x42);
    rememberPairedPhone(dir / "data" / "Halcyrine", phoneKey, token);

    const auto output = dir / "velmora.out";
    auto app = startApp(dir, display.name(), relay.url(), output);

    // The pairing link names the computer's public key.
    const auto link = pairingLinkOnScreen(display.name(), kWidth, kHeight, dir.path());
    ASSERT_TRUE(link) << test_support::readFile(output);
    const auto payload = kit::PairingPayload::parse(*link);
    ASSERT_TRUE(waitForLine(output, "Relay: " + relay.url())) << test_support::readFile(output);
    ASSERT_TRUE(waitForLine(output, "Paired phones: 1")) << test_support::readFile(output);

    kit_test::IoThreads io(2);
    auto transport = std::make_shared<kit::RelayTransport>(io.executor(), relay.url(), token);
    auto session =
        kit_test::runSync(io.executor(), connectPhone(io.executor(), transport, phoneKey,
                                                      kit::X25519PublicKey::fromRaw(payload.macPublicKey)));

    const auto exchange = [&](std::optional<Frame> out) {
        return *kit_test::runSync(io.executor(), sendAndReceive(session, std::move(out)));
    };
    auto reply =
        exchange(Frame(ControlFrame(ControlFrame::Hello{{"Phone", "2.0", 0, 1, 1, kit::HostOS::iOS}})));
    ASSERT_TRUE(reply.as<ControlFrame>() && reply.as<ControlFrame>()->as<ControlFrame::Hello>());
    const auto& hello = reply.as<ControlFrame>()->as<ControlFrame::Hello>()->payload;
    EXPECT_EQ(hello.deviceName, payload.deviceName);
    EXPECT_EQ(hello.hostOS, kit::HostOS::macOS);

    reply = exchange(Frame(ControlFrame(ControlFrame::Ping{77})));
    ASSERT_TRUE(reply.as<ControlFrame>() && reply.as<ControlFrame>()->as<ControlFrame::Pong>());
    EXPECT_EQ(reply.as<ControlFrame>()->as<ControlFrame::Pong>()->nonce, 77u);

    // The phone's ⌘C: the Mac's copy arrives as Linux's, Control+C, in the focused window.
    test_support::XTestWindow window(display.name(), 0, 0, 640, 480);
    for (kit::InputFrame input :
         {kit::InputFrame(kit::InputFrame::KeyDown{0x08, kit::ModifierFlags::command}),
          kit::InputFrame(kit::InputFrame::KeyUp{0x08, kit::ModifierFlags::command})})
        kit_test::runSync(io.executor(), session->send(Frame(input)));
    ASSERT_TRUE(window.waitFor([](const std::vector<test_support::XTestWindow::Seen>& seen) {
        return std::any_of(seen.begin(), seen.end(),
                           [](const auto& s) { return s.type == KeyRelease && s.keysym == XK_c; });
    }));
    for (const auto& s : window.seen())
        if (s.keysym == XK_c) {
            EXPECT_EQ(s.state & (ControlMask | Mod4Mask), static_cast<unsigned>(ControlMask));
        }

    reply = exchange(Frame(ControlFrame(ControlFrame::StartVideo{30, std::nullopt})));
    for (int i = 0; i < 50 && !reply.is<kit::VideoChunk>(); ++i) reply = exchange(std::nullopt);
    ASSERT_TRUE(reply.is<kit::VideoChunk>());
    EXPECT_GT(reply.as<kit::VideoChunk>()->data.size(), 0u);
    EXPECT_EQ(reply.as<kit::VideoChunk>()->width, kWidth);

    // SIGTERM ends the application at once, during the phone's session, with status 0.
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.waitForExit(60s), 0) << test_support::readFile(output);
    transport->close();
}

// The key-counting window of the typing test, read on a thread of its own as an application's
// window is (answering the injector's pings): how much has been typed so far, and when it last
// grew. Its colour changes as it grows, as an editor's window would show the text.
class TypingWindow {
public:
    TypingWindow(const std::string& display, int width, int height)
        : window_(display, 0, 0, width, height), reader_([this] { read(); }) {}
    ~TypingWindow() { stop(); }

    std::size_t typedBytes() const { return typedBytes_; }
    // The window, for another connection to give it the focus.
    Window id() const { return window_.window(); }
    std::chrono::steady_clock::time_point lastGrowth() const {
        std::lock_guard lock(mutex_);
        return lastGrowth_;
    }
    // Everything typed, once the reader has stopped.
    std::string stopAndTake() {
        stop();
        return window_.typed();
    }

private:
    void read() {
        while (!stopping_) {
            pollfd ready{ConnectionNumber(window_.connection()), POLLIN, 0};
            ::poll(&ready, 1, 5);
            window_.read();
            std::size_t bytes = 0;
            for (const auto& seen : window_.seen()) bytes += seen.text.size();
            if (bytes != typedBytes_) {
                {
                    std::lock_guard lock(mutex_);
                    lastGrowth_ = std::chrono::steady_clock::now();
                    typedBytes_ = bytes;
                }
                // The window shows that it grew, so the screen the watching phone sees changes.
                XSetWindowBackground(window_.connection(), window_.window(), (bytes * 2654435761u) & 0xffffff);
                XClearWindow(window_.connection(), window_.window());
                XFlush(window_.connection());
            }
        }
    }
    void stop() {
        stopping_ = true;
        if (reader_.joinable()) reader_.join();
    }

    test_support::XTestWindow window_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> typedBytes_{0};
    mutable std::mutex mutex_;
    std::chrono::steady_clock::time_point lastGrowth_{};
    std::thread reader_;
};

TEST(VelmoraApplication, APhonesLongTextHoldsUpNoOtherPhoneArrivesWholeAndStopsWithItsSession) {
    if (const auto missing = missingProgram()) GTEST_SKIP() << *missing << " is not installed";
    // Functional ceilings for a loaded machine under sanitizers; speed is the benchmark's.
    constexpr auto kAnswerCeiling = 3s;
    test_support::TempDir dir;
    test_support::VirtualDisplay display(kWidth, kHeight);
    std::filesystem::create_directories(dir / "relay");
    kit_test::TestRelay relay(dir / "relay");

    // Four phones paired earlier, each with its own rendezvous token, so each has its session.
    const auto folder = dir / "data" / "Halcyrine";
    struct Phone {
        kit::X25519PrivateKey key = kit::X25519PrivateKey::generate();
        kit::Bytes token;
    };
    std::vector<Phone> phones(4);
    for (std::size_t i = 0; i < phones.size(); ++i) {
        phones[i].token = kit::Bytes(16, static_cast<std::uint8_t>(0x41 + i));
        rememberPairedPhone(folder, phones[i].key, phones[i].token);
    }
    Phone& typist = phones[0];
    Phone& watcher = phones[1];
    Phone& pinger = phones[2];
    Phone& newcomer = phones[3];

    const auto output = dir / "velmora.out";
    auto app = startApp(dir, display.name(), relay.url(), output);
    // Once the panel shows its code, the test's window takes the focus.
    const auto link = pairingLinkOnScreen(display.name(), kWidth, kHeight, dir.path());
    ASSERT_TRUE(link) << test_support::readFile(output);
    const auto computerKey = kit::X25519PublicKey::fromRaw(kit::PairingPayload::parse(*link).macPublicKey);
    ASSERT_TRUE(waitForLine(output, "Relay: " + relay.url())) << test_support::readFile(output);
    ASSERT_TRUE(waitForLine(output, "Paired phones: 4")) << test_support::readFile(output);
    TypingWindow window(display.name(), 640, 480);

    kit_test::IoThreads io(4);
    std::vector<std::shared_ptr<kit::RelayTransport>> transports;
    const auto connect = [&](const Phone& phone) {
        transports.push_back(std::make_shared<kit::RelayTransport>(io.executor(), relay.url(), phone.token));
        return kit_test::runSync(io.executor(),
                                 connectPhone(io.executor(), transports.back(), phone.key, computerKey));
    };
    const auto send = [&](const std::shared_ptr<kit::SecureSession>& session, Frame frame) {
        kit_test::runSync(io.executor(), session->send(std::move(frame)));
    };

    // The watching phone streams, counting the pictures it gets on a thread of its own.
    auto watching = connect(watcher);
    send(watching, Frame(ControlFrame(ControlFrame::StartVideo{30, std::nullopt})));
    std::atomic<int> pictures{0};
    std::thread viewer([&] {
        for (;;) {
            auto received = kit_test::spawn(io.executor(), sendAndReceive(watching, std::nullopt));
            if (received.wait_for(120s) != std::future_status::ready) return;
            try {
                if (received.get()->is<kit::VideoChunk>()) ++pictures;
            } catch (...) {
                return;  // the session closed
            }
        }
    });
    // However the test ends, the phones leave and the viewer with them.
    const std::shared_ptr<void> leave(nullptr, [&](void*) {
        for (const auto& transport : transports) transport->close();
        viewer.join();
    });
    ASSERT_TRUE(test_support::waitUntil([&] { return pictures > 0; }, 60s)) << test_support::readFile(output);
    auto pinging = connect(pinger);
    auto typing = connect(typist);
    const auto typingTransport = transports.back();

    // 4,000 different CJK characters, none on the keyboard map, three times over.
    std::string text;
    for (char32_t c = 0x4E00; c < 0x4E00 + 4000; ++c) platform::appendUtf8(text, c);
    for (int i = 0; i < 3; ++i) send(typing, Frame(kit::InputFrame(kit::InputFrame::UnicodeText{text})));
    ASSERT_TRUE(test_support::waitUntil([&] { return window.typedBytes() >= 900; }, 60s))
        << test_support::readFile(output);

    // While it types, another phone's ping is answered, a new phone's handshake completes and
    // the watching phone's pictures keep coming.
    const int picturesBefore = pictures;
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(answersPing(io, pinging, 31));
    EXPECT_LT(std::chrono::steady_clock::now() - started, kAnswerCeiling);
    started = std::chrono::steady_clock::now();
    auto arriving = connect(newcomer);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kAnswerCeiling);
    EXPECT_TRUE(answersPing(io, arriving, 32));
    EXPECT_LT(window.typedBytes(), 3 * text.size()) << "the text was typed before the others were answered";
    ASSERT_TRUE(test_support::waitUntil([&] { return pictures >= picturesBefore + 10; }, 60s));
    EXPECT_LT(window.typedBytes(), 3 * text.size()) << "the text was typed before the pictures came";

    // Every character arrives, in order, each time.
    ASSERT_TRUE(test_support::waitUntil([&] { return window.typedBytes() >= 3 * text.size(); }, 180s))
        << window.typedBytes() << " of " << 3 * text.size() << " bytes";

    // A text cut short: closing the typing phone's session stops it.
    send(typing, Frame(kit::InputFrame(kit::InputFrame::UnicodeText{text})));
    ASSERT_TRUE(test_support::waitUntil([&] { return window.typedBytes() >= 3 * text.size() + 900; }, 60s));
    typingTransport->close();
    const auto closed = std::chrono::steady_clock::now();
    // Typing has stopped once nothing has come for a second.
    ASSERT_TRUE(test_support::waitUntil(
        [&] { return std::chrono::steady_clock::now() - window.lastGrowth() > 1s; }, 60s));
    EXPECT_LT(window.lastGrowth() - closed, kAnswerCeiling);
    const std::string typed = window.stopAndTake();
    EXPECT_LT(typed.size(), 4 * text.size());
    EXPECT_EQ(typed.substr(0, 3 * text.size()), text + text + text);
    EXPECT_EQ(typed.substr(3 * text.size()), text.substr(0, typed.size() - 3 * text.size()));

}

// The keyboard map of `display` as xkbcomp writes it out (types, symbols, actions and the
// rest), or the reason it could not be read.
std::string keymapDump(const std::string& display, const std::filesystem::path& folder) {
    const auto file = folder / "keymap.xkb";
    std::filesystem::remove(file);
    const auto dump = test_support::runProcess({"xkbcomp", "-xkb", display, file.string()}, {}, 60s);
    if (dump.exitCode != 0 || !std::filesystem::exists(file)) return "xkbcomp failed: " + dump.output;
    return test_support::readFile(file);
}

// The X server of `display` and every connection to it as the kernel sees them (ss), for the
// message of a failure where the server did not answer: the server's state and what it waits in,
// and for each client the bytes of its requests the server has not read (a grab of another
// client, or a server that is stuck, leaves them there) and of replies and events it has not read.
std::string xServerConnections(const std::string& display) {
    const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
    struct Socket {
        std::string unread, unsent, local, inode, peer, process;
    };
    std::vector<Socket> sockets;
    std::istringstream listing(test_support::runProcess({"ss", "-xpn"}, {}, 20s).output);
    for (std::string line; std::getline(listing, line);) {
        std::istringstream fields(line);
        Socket s;
        std::string kind, state;
        if (!(fields >> kind >> state >> s.unread >> s.unsent >> s.local >> s.inode >> s.peer >> s.peer)) continue;
        std::getline(fields >> std::ws, s.process);
        sockets.push_back(s);
    }
    std::string out = "connections to the X server " + display + ":\n";
    std::string serverPid;
    for (const Socket& server : sockets) {
        if ((server.local != socket && server.local != "@" + socket) || server.peer == "0") continue;
        const auto pid = server.process.find("pid=");
        if (serverPid.empty() && pid != std::string::npos)
            serverPid = server.process.substr(pid + 4, server.process.find_first_not_of("0123456789", pid + 4) - pid - 4);
        const auto client = std::find_if(sockets.begin(), sockets.end(),
                                         [&](const Socket& s) { return s.inode == server.peer; });
        out += "  " + (client != sockets.end() && !client->process.empty() ? client->process : "(unknown)") +
               ": requests unread by the server " + server.unread + " bytes, replies and events unread " +
               (client != sockets.end() ? client->unread : "?") + " bytes\n";
    }
    if (!serverPid.empty()) {
        std::ifstream stat("/proc/" + serverPid + "/stat"), wchan("/proc/" + serverPid + "/wchan");
        std::string state, waits;
        std::getline(stat, state);
        std::getline(wchan, waits);
        const auto close = state.rfind(')');
        out += "  the server (" + serverPid + ") is in state " +
               (close != std::string::npos ? state.substr(close + 2, 1) : "?") + ", waiting in " + waits + "\n";
    }
    return out;
}

// How two keyboard maps differ (diff's unified lines, the first 80), for a failure's message.
std::string keymapDifference(const std::string& before, const std::string& after,
                             const std::filesystem::path& folder) {
    test_support::writeFile(folder / "before.xkb", before);
    test_support::writeFile(folder / "after.xkb", after);
    return test_support::runProcess({"sh", "-c", "diff -u \"$0\" \"$1\" | head -80",
                                     (folder / "before.xkb").string(), (folder / "after.xkb").string()},
                                    {}, 60s)
        .output;
}

// Waits until the keyboard map of `display` is `expected` again (false after 30 s).
bool keymapBecomes(const std::string& display, const std::filesystem::path& folder,
                   const std::string& expected) {
    return test_support::waitUntil([&] { return keymapDump(display, folder) == expected; }, 30s);
}

// The application gives the keyboard back: the keys it bound to characters the layout lacks lose
// them once a phone's session has ended, and when the application quits on SIGTERM while a phone
// types, so that the user can go on typing outside the layout afterwards, in this program or in
// the next start of it. When the X server does not answer after the quit, the failure says which
// processes are connected to it, what each has left unread and what the server is doing.
TEST(VelmoraApplication, TheKeyboardMapIsAsItWasAfterAPhoneTypedCjkAndAfterAQuitWhileItTyped) {
    if (const auto missing = missingProgram()) GTEST_SKIP() << *missing << " is not installed";
    if (const auto missing = missingProgram({"xkbcomp"})) GTEST_SKIP() << *missing << " is not installed";
    test_support::TempDir dir;
    test_support::VirtualDisplay display(kWidth, kHeight);
    std::filesystem::create_directories(dir / "relay");
    kit_test::TestRelay relay(dir / "relay");
    const auto folder = dir / "data" / "Halcyrine";
    const auto phoneKey = kit::X25519PrivateKey::generate();
    const kit::Bytes token(16, 0x45);
    rememberPairedPhone(folder, phoneKey, token);

    const auto output = dir / "velmora.out";
    auto app = startApp(dir, display.name(), relay.url(), output);
    const auto link = pairingLinkOnScreen(display.name(), kWidth, kHeight, dir.path());
    ASSERT_TRUE(link) << test_support::readFile(output);
    const auto computerKey = kit::X25519PublicKey::fromRaw(kit::PairingPayload::parse(*link).macPublicKey);
    ASSERT_TRUE(waitForLine(output, "Relay: " + relay.url())) << test_support::readFile(output);
    ASSERT_TRUE(waitForLine(output, "Paired phones: 1")) << test_support::readFile(output);
    TypingWindow window(display.name(), 640, 480);

    const std::string before = keymapDump(display.name(), dir.path());
    ASSERT_EQ(before.rfind("xkb_keymap", 0), 0u) << before;

    kit_test::IoThreads io(2);
    std::vector<std::shared_ptr<kit::RelayTransport>> transports;
    const std::shared_ptr<void> leave(nullptr, [&](void*) {
        for (const auto& transport : transports) transport->close();
    });
    const auto connect = [&] {
        transports.push_back(std::make_shared<kit::RelayTransport>(io.executor(), relay.url(), token));
        return kit_test::runSync(io.executor(),
                                 connectPhone(io.executor(), transports.back(), phoneKey, computerKey));
    };
    const auto type = [&](const std::shared_ptr<kit::SecureSession>& session, const std::string& text) {
        kit_test::runSync(io.executor(),
                          session->send(Frame(kit::InputFrame(kit::InputFrame::UnicodeText{text}))));
    };
    // Characters no layout of the display has, more of them than it has spare keys.
    std::string text = "你好世界，再见 abc 日本語 ü ñ ";
    for (char32_t c = 0x4E00; c < 0x4E00 + 2000; ++c) platform::appendUtf8(text, c);

    // A session that typed, ended while it typed.
    auto first = connect();
    type(first, text);
    ASSERT_TRUE(test_support::waitUntil([&] { return window.typedBytes() >= 300; }, 60s))
        << test_support::readFile(output);
    transports.back()->close();
    EXPECT_TRUE(keymapBecomes(display.name(), dir.path(), before))
        << keymapDifference(before, keymapDump(display.name(), dir.path()), dir.path());

    // A quit while a phone types.
    const std::size_t typedBefore = window.typedBytes();
    auto second = connect();
    type(second, text);
    ASSERT_TRUE(test_support::waitUntil([&] { return window.typedBytes() >= typedBefore + 300; }, 60s))
        << test_support::readFile(output);
    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.waitForExit(60s), 0) << test_support::readFile(output);
    const auto asked = std::chrono::steady_clock::now();
    const std::string after = keymapDump(display.name(), dir.path());
    if (after.rfind("xkbcomp failed", 0) == 0) {
        FAIL() << after << "after "
               << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked).count()
               << " s\n"
               << xServerConnections(display.name()) << "The application said:\n"
               << test_support::readFile(output);
    }
    EXPECT_EQ(after, before) << keymapDifference(before, after, dir.path());
}

// What the server has down: the keys' codes and the pointer's buttons, read by a client of the
// test's own.
std::pair<std::set<unsigned>, unsigned> heldInput(Display* x) {
    char keys[32] = {};
    XQueryKeymap(x, keys);
    std::set<unsigned> down;
    for (unsigned code = 0; code < 256; ++code)
        if ((keys[code / 8] >> (code % 8)) & 1) down.insert(code);
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
    return {down, mask & (Button1Mask | Button2Mask | Button3Mask)};
}

// A phone holds Shift, a letter and the left button when the application is killed: meanwhile
// the letter typed once (the server does not repeat it), and once the application has started
// again nothing is down, the keys repeat as before, and the phone's next text arrives as sent.
TEST(VelmoraApplication, WhatAPhoneHeldIsLetGoOfWhenTheApplicationStartsAgainAfterItWasKilled) {
    if (const auto missing = missingProgram()) GTEST_SKIP() << *missing << " is not installed";
    test_support::TempDir dir;
    test_support::VirtualDisplay display(kWidth, kHeight);
    std::filesystem::create_directories(dir / "relay");
    kit_test::TestRelay relay(dir / "relay");
    const auto phoneKey = kit::X25519PrivateKey::generate();
    const kit::Bytes token(16, 0x46);
    rememberPairedPhone(dir / "data" / "Halcyrine", phoneKey, token);
    Display* x = XOpenDisplay(display.name().c_str());
    ASSERT_NE(x, nullptr);
    const std::shared_ptr<Display> closeX(x, XCloseDisplay);
    XKeyboardState repeat{};
    XGetKeyboardControl(x, &repeat);
    const std::string repeatBefore(repeat.auto_repeats, repeat.auto_repeats + 32);

    kit_test::IoThreads io(2);
    std::vector<std::shared_ptr<kit::RelayTransport>> transports;
    const std::shared_ptr<void> leave(nullptr, [&](void*) {
        for (const auto& transport : transports) transport->close();
    });
    std::optional<kit::X25519PublicKey> computerKey;
    const auto connect = [&] {
        transports.push_back(std::make_shared<kit::RelayTransport>(io.executor(), relay.url(), token));
        return kit_test::runSync(io.executor(),
                                 connectPhone(io.executor(), transports.back(), phoneKey, *computerKey));
    };
    const auto send = [&](const std::shared_ptr<kit::SecureSession>& session, kit::InputFrame frame) {
        kit_test::runSync(io.executor(), session->send(Frame(std::move(frame))));
    };
    const auto output = dir / "velmora.out";
    std::optional<TypingWindow> window;
    {
        auto app = startApp(dir, display.name(), relay.url(), output);
        const auto link = pairingLinkOnScreen(display.name(), kWidth, kHeight, dir.path());
        ASSERT_TRUE(link) << test_support::readFile(output);
        computerKey = kit::X25519PublicKey::fromRaw(kit::PairingPayload::parse(*link).macPublicKey);
        ASSERT_TRUE(waitForLine(output, "Paired phones: 1")) << test_support::readFile(output);
        window.emplace(display.name(), 640, 480);
        auto phone = connect();
        send(phone, kit::InputFrame(kit::InputFrame::MouseMoveAbsolute{16384, 16384}));
        send(phone, kit::InputFrame(kit::InputFrame::KeyDown{0x38, {}}));                        // Shift
        send(phone, kit::InputFrame(kit::InputFrame::KeyDown{0x00, kit::ModifierFlags::shift}));  // a
        send(phone, kit::InputFrame(kit::InputFrame::MouseDown{kit::MouseButton::left}));
        ASSERT_TRUE(test_support::waitUntil(
            [&] {
                const auto [keys, buttons] = heldInput(x);
                return keys.size() == 2 && buttons == Button1Mask;
            },
            60s))
            << "waited for Shift, a and the left button to be down; seen " << heldInput(x).first.size()
            << " keys, buttons " << heldInput(x).second << "\n"
            << test_support::readFile(output);
        ASSERT_EQ(::kill(app.pid(), SIGKILL), 0);
        app.waitForExit(60s);
        transports.back()->close();
    }
    ASSERT_EQ(heldInput(x).first.size(), 2u) << "the keys were let go of before the start";

    std::filesystem::remove(output);
    const auto started = std::chrono::steady_clock::now();
    auto app = startApp(dir, display.name(), relay.url(), output);
    // The start lets go of what the killed one held before it says it is ready.
    std::optional<std::chrono::steady_clock::duration> letGo;
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            const auto held = heldInput(x);
            if (!letGo && held.first.empty() && held.second == 0) letGo = std::chrono::steady_clock::now() - started;
            return std::filesystem::exists(output) && hasLine(output, "Paired phones: 1");
        },
        60s))
        << "waited for \"Paired phones: 1\" after the start; the application said:\n"
        << test_support::readFile(output);
    const auto [keys, buttons] = heldInput(x);
    if (letGo)
        std::cout << "nothing was down " << std::chrono::duration_cast<std::chrono::milliseconds>(*letGo).count()
                  << " ms after the start\n";
    EXPECT_TRUE(keys.empty()) << keys.size() << " keys down after the start";
    EXPECT_EQ(buttons, 0u);
    XGetKeyboardControl(x, &repeat);
    EXPECT_EQ(std::string(repeat.auto_repeats, repeat.auto_repeats + 32), repeatBefore);

    // The panel of the new start may have taken the focus: the window takes it back.
    ASSERT_TRUE(pairingLinkOnScreen(display.name(), kWidth, kHeight, dir.path()));
    XSetInputFocus(x, window->id(), RevertToPointerRoot, CurrentTime);
    XSync(x, False);
    const std::size_t typedBefore = window->typedBytes();
    auto next = connect();
    kit_test::runSync(io.executor(), next->send(Frame(kit::InputFrame(kit::InputFrame::UnicodeText{"abc xyz"}))));
    ASSERT_TRUE(test_support::waitUntil([&] { return window->typedBytes() >= typedBefore + 7; }, 60s))
        << "waited for 7 bytes typed after " << typedBefore << ", seen " << window->typedBytes() - typedBefore
        << "\n"
        << test_support::readFile(output);
    // Whatever came late comes too.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(window->stopAndTake(), "Aabc xyz");
}

// Video and typing started together at the application's start: one phone asks for the screen
// while another types, each as soon as its responder waits at the relay, so the capturer's, the
// encoder's and the injector's first connections are made at the same moment. Each start: the
// first phone gets its picture, the second an answer after the text, and SIGTERM then ends the
// application with status 0 (a sanitizer's report would end it otherwise).
TEST(VelmoraApplication, VideoAndTypingStartedTogetherAtStartBothWorkAndTheApplicationEndsCleanly) {
    if (const auto missing = missingProgram()) GTEST_SKIP() << *missing << " is not installed";
    constexpr int kStarts = 3;
    test_support::VirtualDisplay display(kWidth, kHeight);
    std::string text;
    for (char32_t c = 0x4E00; c < 0x4E00 + 300; ++c) platform::appendUtf8(text, c);
    for (int start = 1; start <= kStarts; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        test_support::TempDir dir;
        std::filesystem::create_directories(dir / "relay");
        kit_test::TestRelay relay(dir / "relay");
        const TwoPairedPhones phones(dir);
        const auto& [computerKey, watcherKey, typistKey, watcherToken, typistToken] = phones;

        const auto output = dir / "velmora.out";
        auto app = startApp(dir, display.name(), relay.url(), output);
        relay.waitFor(kit::hexEncodedString(watcherToken), "first");
        relay.waitFor(kit::hexEncodedString(typistToken), "first");

        kit_test::IoThreads io(4);
        const auto connect = [&](const kit::X25519PrivateKey& key, const kit::Bytes& token) {
            auto transport = std::make_shared<kit::RelayTransport>(io.executor(), relay.url(), token);
            return std::pair{transport, kit_test::spawn(io.executor(),
                                                        connectPhone(io.executor(), transport, key,
                                                                     computerKey.publicKey()))};
        };
        auto [watcherTransport, watcherConnecting] = connect(watcherKey, watcherToken);
        auto [typistTransport, typistConnecting] = connect(typistKey, typistToken);
        const std::shared_ptr<void> leave(nullptr, [&](void*) {
            watcherTransport->close();
            typistTransport->close();
        });
        ASSERT_EQ(watcherConnecting.wait_for(60s), std::future_status::ready);
        ASSERT_EQ(typistConnecting.wait_for(60s), std::future_status::ready);
        const auto watcher = watcherConnecting.get();
        const auto typist = typistConnecting.get();

        // Both at once, from two threads.
        std::promise<void> go;
        const std::shared_future<void> ready = go.get_future().share();
        std::thread watching([&] {
            ready.wait();
            kit_test::runSync(io.executor(), watcher->send(Frame(ControlFrame(ControlFrame::StartVideo{30, std::nullopt}))));
        });
        std::thread typing([&] {
            ready.wait();
            for (kit::InputFrame input : {kit::InputFrame(kit::InputFrame::UnicodeText{text}),
                                          kit::InputFrame(kit::InputFrame::KeyDown{0x00, {}}),
                                          kit::InputFrame(kit::InputFrame::KeyUp{0x00, {}})})
                kit_test::runSync(io.executor(), typist->send(Frame(input)));
        });
        go.set_value();
        watching.join();
        typing.join();
        // The screen stands still: its first picture comes, and then little or nothing.
        for (bool picture = false; !picture;) {
            auto next = kit_test::spawn(io.executor(), sendAndReceive(watcher, std::nullopt));
            ASSERT_EQ(next.wait_for(60s), std::future_status::ready) << "no picture\n" << test_support::readFile(output);
            const auto frame = next.get();
            ASSERT_TRUE(frame) << test_support::readFile(output);
            picture = frame->is<kit::VideoChunk>();
        }
        auto pong = kit_test::spawn(io.executor(), sendAndReceive(typist, Frame(ControlFrame(ControlFrame::Ping{41}))));
        ASSERT_EQ(pong.wait_for(60s), std::future_status::ready) << test_support::readFile(output);
        const auto answer = pong.get();
        EXPECT_TRUE(answer && answer->is<ControlFrame>()) << "the typing phone got no answer";

        ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
        EXPECT_EQ(app.waitForExit(60s), 0) << test_support::readFile(output);
    }
}

// The X server goes away while a phone types, while one watches, and at the moment the
// application is asked to quit, as at a logout (SIGTERM) and a crash (SIGKILL): whichever of its
// threads notices first, the application ends once, soon, with the status that says the display
// went away. With the quit asked at the same moment, the quit may also end it first, with its own
// status. A round that hangs, or ends on a signal (SIGSEGV, SIGPIPE) or a sanitizer's report,
// fails.
TEST(VelmoraApplication, AnXServerThatGoesAwayEndsTheApplicationOnceWithItsStatus) {
    if (const auto missing = missingProgram({"Xvfb", "python3", "xdotool", "xwininfo"}))
        GTEST_SKIP() << *missing << " is not installed";
    // A functional ceiling for a loaded machine under sanitizers: the application's own is 3 s.
    constexpr auto kGoneCeiling = 20s;
    constexpr int kRounds = 2;
    struct Case {
        const char* name;
        bool types, watches;
        int serverSignal;
        bool quit;  // SIGTERM to the application right after the server's signal
    };
    const Case cases[] = {
        {"a phone types; the server ends", true, false, SIGTERM, false},
        {"a phone types; the server is killed", true, false, SIGKILL, false},
        {"a phone watches; the server ends", false, true, SIGTERM, false},
        {"a phone watches; the server is killed", false, true, SIGKILL, false},
        {"phones type and watch; the server ends and the application is asked to quit", true, true, SIGTERM, true},
        {"phones type and watch; the server is killed and the application is asked to quit", true, true, SIGKILL,
         true},
    };
    std::string text;
    for (char32_t c = 0x4E00; c < 0x4E00 + 4000; ++c) platform::appendUtf8(text, c);

    for (int round = 1; round <= kRounds; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            test_support::TempDir dir;
            std::filesystem::create_directories(dir / "relay");
            kit_test::TestRelay relay(dir / "relay");
            const TwoPairedPhones phones(dir);
            const auto& [computerKey, watcherKey, typistKey, watcherToken, typistToken] = phones;

            test_support::VirtualDisplay display(640, 480);
            const std::string displayName = display.name();
            const auto output = dir / "velmora.out";
            auto app = startApp(dir, displayName, relay.url(), output);
            relay.waitFor(kit::hexEncodedString(watcherToken), "first");
            relay.waitFor(kit::hexEncodedString(typistToken), "first");
            // The text goes to a window of its own once the panel, which takes the focus, is up.
            ASSERT_TRUE(test_support::waitUntil([&] { return openPanel(displayName).has_value(); }, 60s))
                << "waited for the panel to be on the screen\n"
                << test_support::readFile(output);
            const auto keys = dir / "keys";
            test_support::AppWindow window(displayName, 0, 0, 320, 240, {"--focus", "--keys", keys.string()});

            kit_test::IoThreads io(4);
            std::vector<std::shared_ptr<kit::RelayTransport>> transports;
            const auto connect = [&](const kit::X25519PrivateKey& key, const kit::Bytes& token) {
                transports.push_back(std::make_shared<kit::RelayTransport>(io.executor(), relay.url(), token));
                return kit_test::runSync(io.executor(), connectPhone(io.executor(), transports.back(), key,
                                                                     computerKey.publicKey()));
            };
            std::atomic<int> pictures{0};
            std::thread viewer;
            const std::shared_ptr<void> leave(nullptr, [&](void*) {
                for (const auto& transport : transports) transport->close();
                if (viewer.joinable()) viewer.join();
            });
            if (c.watches) {
                auto watching = connect(watcherKey, watcherToken);
                kit_test::runSync(io.executor(),
                                  watching->send(Frame(ControlFrame(ControlFrame::StartVideo{30, std::nullopt}))));
                viewer = std::thread([&io, &pictures, watching] {
                    for (;;) {
                        auto received = kit_test::spawn(io.executor(), sendAndReceive(watching, std::nullopt));
                        if (received.wait_for(60s) != std::future_status::ready) return;
                        try {
                            if (received.get()->is<kit::VideoChunk>()) ++pictures;
                        } catch (...) {
                            return;  // the session closed
                        }
                    }
                });
                ASSERT_TRUE(test_support::waitUntil([&] { return pictures >= 2; }, 60s))
                    << "waited for 2 pictures, seen " << pictures << "\n"
                    << test_support::readFile(output);
            }
            if (c.types) {
                auto typing = connect(typistKey, typistToken);
                kit_test::runSync(io.executor(),
                                  typing->send(Frame(kit::InputFrame(kit::InputFrame::UnicodeText{text}))));
                ASSERT_TRUE(test_support::waitUntil(
                    [&] { return std::filesystem::exists(keys) && std::filesystem::file_size(keys) >= 200; }, 60s))
                    << "waited for 200 bytes of typed keys, seen "
                    << (std::filesystem::exists(keys) ? std::filesystem::file_size(keys) : 0) << "\n"
                    << test_support::readFile(output);
            }

            const int serverPid = display.serverPid();
            const auto gone = std::chrono::steady_clock::now();
            ASSERT_EQ(::kill(serverPid, c.serverSignal), 0);
            if (c.quit) {
                ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
            }
            const auto status = app.waitForExit(kGoneCeiling);
            const auto took =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gone);
            const std::string said = test_support::readFile(output);
            ASSERT_TRUE(status) << "still running, or ended by a signal, " << took.count() << " ms after\n" << said;
            if (c.quit) {
                EXPECT_TRUE(*status == shell::displayGoneStatus || *status == shell::quitStatus)
                    << *status << "\n" << said;
            } else {
                EXPECT_EQ(*status, shell::displayGoneStatus) << said;
            }
            // Once: the quit's steps ran at most once.
            std::size_t stops = 0;
            for (std::size_t at = said.find("Stopping."); at != std::string::npos; at = said.find("Stopping.", at + 1))
                ++stops;
            EXPECT_LE(stops, 1u) << said;
            EXPECT_EQ(said.find("Sanitizer"), std::string::npos) << said;
            EXPECT_EQ(said.find("runtime error"), std::string::npos) << said;
        }
    }
}

TEST(VelmoraApplication, NewPhonePairsThroughTheRelayWithTheCodeOfThePanelsQRCode) {
    if (const auto missing = missingProgram()) GTEST_SKIP() << *missing << " is not installed";
    test_support::TempDir dir;
    test_support::VirtualDisplay display(kWidth, kHeight);
    std::filesystem::create_directories(dir / "relay");
    kit_test::TestRelay relay(dir / "relay");
    const auto output = dir / "velmora.out";
    auto app = startApp(dir, display.name(), relay.url(), output);
    const auto link = pairingLinkOnScreen(display.name(), kWidth, kHeight, dir.path());
    ASSERT_TRUE(link) << test_support::readFile(output);
    const auto payload = kit::PairingPayload::parse(*link);

    // The phone scanned the link: it meets the computer at the relay under the link's token and
    // proves the code through the pairing prologue.
    kit_test::IoThreads io(2);
    std::shared_ptr<kit::RelayTransport> transport;
    auto session = pairThroughRelay(io, relay.url(), payload, kit::X25519PrivateKey::generate(), transport);
    EXPECT_TRUE(answersPing(io, session, 5));

    ASSERT_TRUE(waitForLine(output, "Pairing window closed.")) << test_support::readFile(output);
    const auto peers = peersOnDisk(dir);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0]["displayName"], "iPhone");
    EXPECT_EQ(peers[0]["isRevoked"], false);
    EXPECT_TRUE(peers[0].contains("rendezvousToken"));
    transport->close();
}

// What a phone connecting with `phoneKey` to the computer of `payload` gets: the session, or the
// reason it failed.
struct Connected {
    std::shared_ptr<kit::SecureSession> session;
    std::string failure;
};
Connected connectAs(kit_test::IoThreads& io, std::shared_ptr<kit::Transport> transport,
                    const kit::X25519PrivateKey& phoneKey, const kit::PairingPayload& payload,
                    kit::Bytes prologue = {}) {
    try {
        return {kit_test::runSync(io.executor(),
                                  connectPhone(io.executor(), std::move(transport), phoneKey,
                                               kit::X25519PublicKey::fromRaw(payload.macPublicKey),
                                               std::move(prologue))),
                {}};
    } catch (const std::exception& error) {
        return {nullptr, error.what()};
    }
}

TEST(VelmoraApplication, APhonePairedOnTheLocalNetworkConnectsThroughTheRelayAtItsFirstTry) {
    if (const auto missing = missingProgram()) GTEST_SKIP() << *missing << " is not installed";
    if (const auto why = test_support::PrivateMdns::whyUnavailable()) GTEST_SKIP() << *why;
    auto& mdns = test_support::PrivateMdns::forThisProcess();
    test_support::TempDir dir;
    test_support::VirtualDisplay display(kWidth, kHeight);
    std::filesystem::create_directories(dir / "relay");
    kit_test::TestRelay relay(dir / "relay");
    const auto output = dir / "velmora.out";
    auto app = startApp(dir, display.name(), relay.url(), output, mdns.environment());
    const auto link = pairingLinkOnScreen(display.name(), kWidth, kHeight, dir.path());
    ASSERT_TRUE(link) << test_support::readFile(output);
    const auto payload = kit::PairingPayload::parse(*link);
    ASSERT_TRUE(waitForLine(output, "Relay: " + relay.url())) << test_support::readFile(output);
    // The pairing window waits at the relay too.
    const auto token = kit::hexEncodedString(payload.rendezvousToken);
    relay.waitFor(token, "first");

    // The phone finds the computer on the local network by its service, as phones do.
    std::vector<test_support::BrowsedService> found;
    ASSERT_TRUE(test_support::waitUntil(
        [&] { return !(found = test_support::avahiBrowse(mdns, "_velmora._tcp")).empty(); }, 60s))
        << test_support::readFile(output) << mdns.daemonOutput();
    const asio::ip::tcp::endpoint computer(asio::ip::make_address(found[0].address),
                                           static_cast<std::uint16_t>(found[0].port));

    // It pairs over TCP with the code of the QR code, then connects once more as a paired phone.
    kit_test::IoThreads io(2);
    const auto phoneKey = kit::X25519PrivateKey::generate();
    auto local = std::make_shared<kit::TcpTransport>(io.executor(), computer);
    auto paired = connectAs(io, local, phoneKey, payload, payload.pairingPrologue());
    ASSERT_TRUE(paired.session) << paired.failure << "\n" << test_support::readFile(output);
    EXPECT_TRUE(answersPing(io, paired.session, 1));
    local->close();
    ASSERT_TRUE(waitForLine(output, "Pairing window closed.")) << test_support::readFile(output);
    local = std::make_shared<kit::TcpTransport>(io.executor(), computer);
    auto again = connectAs(io, local, phoneKey, payload);
    ASSERT_TRUE(again.session) << again.failure << "\n" << test_support::readFile(output);
    EXPECT_TRUE(answersPing(io, again.session, 2));
    local->close();

    // The pairing window's responder has left the relay, which it would otherwise hold with the
    // pairing code for the phone's token.
    EXPECT_NO_THROW(relay.waitFor(token, "closed")) << test_support::readFile(output);

    // Away from home, through the relay with its stored token: the first try works, at once.
    const auto began = std::chrono::steady_clock::now();
    auto relayed = std::make_shared<kit::RelayTransport>(io.executor(), relay.url(), payload.rendezvousToken);
    auto away = connectAs(io, relayed, phoneKey, payload);
    ASSERT_TRUE(away.session) << "the first relay attempt failed: " << away.failure << "\n"
                              << test_support::readFile(output);
    EXPECT_TRUE(answersPing(io, away.session, 3));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

    // At the relay: the phone's responder came once, soon after the pairing window's responder
    // had left, and lost no pass to the leaving one on the way. The phone's connection is the
    // one that spoke first (a responder waits for the phone's handshake). A responder that
    // waited out its 2 s pause between passes comes too late here, however long the phone took
    // to come.
    const auto arrivals = relay.waitFor(token, "first", 3);
    const auto phoneConnection = relay.waitFor(token, "message").at(0).at("conn");
    const auto pairingConnection = arrivals.at(0).at("conn");
    double pairingLeft = 0;
    for (const auto& event : relay.waitFor(token, "closed"))
        if (event.at("conn") == pairingConnection) pairingLeft = event.at("time").get<double>();
    std::vector<double> responderArrivals;
    for (const auto& event : arrivals)
        if (event.at("conn") != pairingConnection && event.at("conn") != phoneConnection)
            responderArrivals.push_back(event.at("time").get<double>());
    ASSERT_EQ(responderArrivals.size(), 1u) << arrivals.dump();
    EXPECT_GT(pairingLeft, 0) << "the pairing window's responder is still at the relay";
    EXPECT_LT(responderArrivals[0] - pairingLeft, 1.0) << arrivals.dump();
    relayed->close();
}

TEST(VelmoraApplication, AFullDiskIsNamedAtStartAndAPairingThatCannotBeSavedFailsAndCanBeRetried) {
    // First, while this process has one thread.
    if (const auto why = test_support::enterPrivateMountNamespace()) GTEST_SKIP() << *why;
    if (const auto missing = missingProgram()) GTEST_SKIP() << *missing << " is not installed";
    test_support::TempDir dir;
    std::filesystem::create_directories(dir / "data");
    test_support::mountSmallTmpfs(dir / "data", 512 * 1024);
    test_support::VirtualDisplay display(kWidth, kHeight);
    std::filesystem::create_directories(dir / "relay");
    kit_test::TestRelay relay(dir / "relay");

    // The first start finds the disk full: no identity can be made, and the output says why.
    auto filler = test_support::fillUp(dir / "data");
    {
        const auto output = dir / "full.out";
        auto app = startApp(dir, display.name(), relay.url(), output);
        const auto problem =
            waitForLine(output, "Problem: Could not load device identity: keychain write failed (28)");
        ASSERT_TRUE(problem) << test_support::readFile(output);
        EXPECT_NE(problem->find("No space left on device"), std::string::npos) << *problem;
    }
    std::filesystem::remove(filler);

    const auto output = dir / "velmora.out";
    auto app = startApp(dir, display.name(), relay.url(), output);
    const auto link = pairingLinkOnScreen(display.name(), kWidth, kHeight, dir.path());
    ASSERT_TRUE(link) << test_support::readFile(output);
    const auto payload = kit::PairingPayload::parse(*link);
    ASSERT_TRUE(waitForLine(output, "Relay: " + relay.url())) << test_support::readFile(output);

    // The disk fills up before the phone comes: the pairing fails, the phone is told by the
    // refused handshake, and the window stays open with its code.
    filler = test_support::fillUp(dir / "data");
    kit_test::IoThreads io(2);
    const auto phoneKey = kit::X25519PrivateKey::generate();
    std::shared_ptr<kit::RelayTransport> transport;
    EXPECT_ANY_THROW(pairThroughRelay(io, relay.url(), payload, phoneKey, transport));
    transport->close();
    const auto problem = waitForLine(output, "Problem: Pairing failed: Could not save the paired phones to ");
    ASSERT_TRUE(problem) << test_support::readFile(output);
    EXPECT_NE(problem->find("No space left on device"), std::string::npos) << *problem;
    EXPECT_FALSE(hasLine(output, "Pairing window closed.")) << test_support::readFile(output);

    // With room again the same code pairs the phone, and the record is on disk.
    std::filesystem::remove(filler);
    auto session = pairThroughRelay(io, relay.url(), payload, phoneKey, transport);
    EXPECT_TRUE(answersPing(io, session, 6));
    ASSERT_TRUE(waitForLine(output, "Pairing window closed.")) << test_support::readFile(output);
    const auto peers = peersOnDisk(dir);
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0]["displayName"], "iPhone");
    transport->close();
}

TEST(VelmoraApplication, AReadOnlyDataFolderStillServesAPairedPhoneAndRefusesPairingWithTheReason) {
    if (const auto why = test_support::enterPrivateMountNamespace()) GTEST_SKIP() << *why;
    if (const auto missing = missingProgram()) GTEST_SKIP() << *missing << " is not installed";
    test_support::TempDir dir;
    test_support::VirtualDisplay display(kWidth, kHeight);
    std::filesystem::create_directories(dir / "relay");
    kit_test::TestRelay relay(dir / "relay");

    // A computer set up earlier: its identity, a paired phone, a private data folder.
    const auto folder = dir / "data" / "Halcyrine";
    const auto computerKey = kit::X25519PrivateKey::generate();
    platform::FileSecretStore(folder / "secrets")
        .add(kit::deviceIdentityService, kit::deviceIdentityAccount, computerKey.raw());
    const auto phoneKey = kit::X25519PrivateKey::generate();
    const kit::Bytes token(16, 0x42);
    rememberPairedPhone(folder, phoneKey, token);
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    test_support::makeReadOnly(dir / "data");

    const auto output = dir / "velmora.out";
    auto app = startApp(dir, display.name(), relay.url(), output);
    const auto link = pairingLinkOnScreen(display.name(), kWidth, kHeight, dir.path());
    ASSERT_TRUE(link) << test_support::readFile(output);
    const auto payload = kit::PairingPayload::parse(*link);
    EXPECT_EQ(payload.macPublicKey,
              kit::Bytes(computerKey.publicKey().raw().begin(), computerKey.publicKey().raw().end()));
    ASSERT_TRUE(waitForLine(output, "Paired phones: 1")) << test_support::readFile(output);
    ASSERT_TRUE(waitForLine(output, "Relay: " + relay.url())) << test_support::readFile(output);

    kit_test::IoThreads io(2);
    auto transport = std::make_shared<kit::RelayTransport>(io.executor(), relay.url(), token);
    auto session = kit_test::runSync(
        io.executor(), connectPhone(io.executor(), transport, phoneKey, computerKey.publicKey()));
    EXPECT_TRUE(answersPing(io, session, 4));
    transport->close();

    // A new phone cannot be kept on a read-only disk: its pairing fails and says why.
    std::shared_ptr<kit::RelayTransport> newcomer;
    EXPECT_ANY_THROW(pairThroughRelay(io, relay.url(), payload, kit::X25519PrivateKey::generate(), newcomer));
    newcomer->close();
    const auto problem = waitForLine(output, "Problem: Pairing failed: ");
    ASSERT_TRUE(problem) << test_support::readFile(output);
    EXPECT_NE(problem->find("Read-only file system"), std::string::npos) << *problem;
}

// The next frame the phone receives, once it has come (none after 120 s).
std::optional<Frame> nextFrame(kit_test::IoThreads& io, const std::shared_ptr<kit::SecureSession>& session) {
    auto received = kit_test::spawn(io.executor(), sendAndReceive(session, std::nullopt));
    if (received.wait_for(120s) != std::future_status::ready) return std::nullopt;
    return received.get();
}

// The task events the phone receives up to the run's closing one (done or error); none when the
// phone waited in vain.
std::optional<std::vector<ControlFrame::TaskEvent>> eventsToTheRunsEnd(
    kit_test::IoThreads& io, const std::shared_ptr<kit::SecureSession>& session) {
    std::vector<ControlFrame::TaskEvent> events;
    while (events.empty() || (events.back().kind != kit::TaskEventKind::done &&
                              events.back().kind != kit::TaskEventKind::error)) {
        const auto frame = nextFrame(io, session);
        if (!frame) return std::nullopt;
        const auto* control = frame->as<ControlFrame>();
        if (const auto* event = control ? control->as<ControlFrame::TaskEvent>() : nullptr)
            events.push_back(*event);
    }
    return events;
}

TEST(VelmoraApplication,
     QuietPhoneTaskRunsOnTheRuntimeLibraryAndThePhoneSeesItLiveInHistoryAndMemoryUntilTheModelChoiceIsDamagedAndChosenAgain) {
    // First, while this process has one thread: the local model server's port is this test's own.
    if (const auto why = test_support::enterPrivateNetwork()) GTEST_SKIP() << *why;
    if (const auto missing = missingProgram()) GTEST_SKIP() << *missing << " is not installed";
    test_support::TempDir dir;
    const auto modelServer = startModelServer(dir);
    test_support::VirtualDisplay display(kWidth, kHeight);
    std::filesystem::create_directories(dir / "relay");
    kit_test::TestRelay relay(dir / "relay");

    // A paired phone, and the local model server chosen as the agent's provider.
    const auto folder = dir / "data" / "Halcyrine";
    const auto phoneKey = kit::X25519PrivateKey::generate();
    const kit::Bytes token(16, 0x42);
    rememberPairedPhone(folder, phoneKey, token);
    platform::writeFileAtomically(folder / "provider.json", R"({"provider":"ollama"})");

    const auto output = dir / "velmora.out";
    auto app = startApp(dir, display.name(), relay.url(), output);
    const auto link = pairingLinkOnScreen(display.name(), kWidth, kHeight, dir.path());
    ASSERT_TRUE(link) << test_support::readFile(output);
    const auto payload = kit::PairingPayload::parse(*link);
    ASSERT_TRUE(waitForLine(output, "Relay: " + relay.url())) << test_support::readFile(output);
    ASSERT_TRUE(waitForLine(output, "Paired phones: 1")) << test_support::readFile(output);

    kit_test::IoThreads io(2);
    auto transport = std::make_shared<kit::RelayTransport>(io.executor(), relay.url(), token);
    auto session =
        kit_test::runSync(io.executor(), connectPhone(io.executor(), transport, phoneKey,
                                                      kit::X25519PublicKey::fromRaw(payload.macPublicKey)));
    const auto send = [&](ControlFrame frame) {
        kit_test::runSync(io.executor(), session->send(Frame(frame)));
    };
    send(ControlFrame(ControlFrame::Hello{{"Phone", "2.0", 0, 1, 1, kit::HostOS::iOS}}));

    // The model asks to remember a fact and then answers: the phone sees every event of the run
    // as it happens, up to the closing one, and the memory the run changed is pushed to it.
    const std::string prompt = "Keep in mind what I edit with [remember:editor=vim]";
    send(ControlFrame(ControlFrame::RunTask{prompt, false, "", kit::TaskReach::quiet}));
    std::vector<ControlFrame::TaskEvent> events;
    std::optional<nlohmann::json> pushedMemory;
    const auto remembersVim = [](const nlohmann::json& entries) {
        return std::any_of(entries.begin(), entries.end(), [](const nlohmann::json& entry) {
            return entry.value("key", "") == "editor" && entry.value("value", "") == "vim";
        });
    };
    const auto closed = [&] {
        return !events.empty() && (events.back().kind == kit::TaskEventKind::done ||
                                   events.back().kind == kit::TaskEventKind::error);
    };
    while (!closed() || !pushedMemory) {
        const auto frame = nextFrame(io, session);
        ASSERT_TRUE(frame) << "the phone waited in vain; output:\n" << test_support::readFile(output);
        const auto* control = frame->as<ControlFrame>();
        if (!control) continue;
        if (const auto* event = control->as<ControlFrame::TaskEvent>()) {
            events.push_back(*event);
        } else if (const auto* memory = control->as<ControlFrame::MemoryList>()) {
            const auto entries = nlohmann::json::parse(memory->entriesJson);
            if (remembersVim(entries)) pushedMemory = entries;
        }
    }
    std::string seen;
    for (const auto& event : events)
        seen += std::to_string(static_cast<int>(event.kind)) + " " + event.text + "\n";
    ASSERT_EQ(events.back().kind, kit::TaskEventKind::done) << seen << test_support::readFile(output);
    // The run opened with the prompt, and the model's answer carries what the remember tool said.
    EXPECT_EQ(events.front().kind, kit::TaskEventKind::started) << seen;
    EXPECT_EQ(events.front().text, prompt) << seen;
    EXPECT_NE(events.back().text.find("Finished: Noted: editor"), std::string::npos) << seen;
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const auto& e) {
        return e.kind == kit::TaskEventKind::error;
    })) << seen;

    // Asked afterwards: no task is running any more, and the run is the newest in the history.
    const auto replyTo = [&](ControlFrame request, auto wanted) -> std::optional<ControlFrame> {
        send(std::move(request));
        for (;;) {
            const auto frame = nextFrame(io, session);
            if (!frame) return std::nullopt;
            const auto* control = frame->as<ControlFrame>();
            if (control && control->as<decltype(wanted)>()) return *control;
        }
    };
    const auto active = replyTo(ControlFrame(ControlFrame::GetActiveTask{}), ControlFrame::ActiveTask{});
    ASSERT_TRUE(active) << test_support::readFile(output);
    EXPECT_EQ(active->as<ControlFrame::ActiveTask>()->taskJson, "{}");
    const auto history = replyTo(ControlFrame(ControlFrame::GetHistory{}), ControlFrame::HistoryList{});
    ASSERT_TRUE(history) << test_support::readFile(output);
    const auto tasks = nlohmann::json::parse(history->as<ControlFrame::HistoryList>()->tasksJson);
    ASSERT_EQ(tasks.size(), 1u) << tasks.dump();
    EXPECT_EQ(tasks[0]["prompt"], prompt);
    EXPECT_EQ(tasks[0]["status"], "done") << tasks.dump();

    // A model reply nested 100,000 deep fails its run with a reason, and the application goes on.
    send(ControlFrame(ControlFrame::RunTask{"Go deep [deep]", false, "", kit::TaskReach::quiet}));
    const auto deep = eventsToTheRunsEnd(io, session);
    ASSERT_TRUE(deep) << "the deep run never ended; output:\n" << test_support::readFile(output);
    EXPECT_EQ(deep->back().kind, kit::TaskEventKind::error) << deep->back().text;
    EXPECT_NE(deep->back().text.find("recursion limit exceeded"), std::string::npos) << deep->back().text;
    // Frames the run left (pushed lists) may still come ahead of the pong.
    send(ControlFrame(ControlFrame::Ping{12}));
    for (;;) {
        const auto frame = nextFrame(io, session);
        ASSERT_TRUE(frame) << "no pong after the deep run; output:\n" << test_support::readFile(output);
        const auto* control = frame->as<ControlFrame>();
        const auto* pong = control ? control->as<ControlFrame::Pong>() : nullptr;
        if (pong && pong->nonce == 12) break;
    }

    // Three replies of 16 MiB of arrays side by side, a tree of gigabytes were they read whole:
    // arguments past the reader's budget read as none and the run goes on, a reply past it fails
    // its run with the reader's reason. (What the application's memory does after them is
    // measured by the wide replies' benchmark.)
    for (const std::string prompt : {"Look wide [wide]", "Answer wide [wide reply]", "Look wide again [wide]"}) {
        send(ControlFrame(ControlFrame::RunTask{prompt, false, "", kit::TaskReach::quiet}));
        const auto wide = eventsToTheRunsEnd(io, session);
        ASSERT_TRUE(wide) << prompt << " never ended; output:\n" << test_support::readFile(output);
        const bool refused = prompt.find("reply") != std::string::npos;
        EXPECT_EQ(wide->back().kind, refused ? kit::TaskEventKind::error : kit::TaskEventKind::done) << prompt;
        EXPECT_NE(wide->back().text.find(refused ? "size limit exceeded at line 1 column " : "All done."),
                  std::string::npos)
            << prompt << ": " << wide->back().text.substr(0, 300);
    }

    // A hand edit cuts the model choice short: the next prompt closes at once with the reason,
    // no model is asked (the built-in default would have been Anthropic's service), and the
    // phone's provider list says the same.
    const std::size_t asked = modelRequests(dir);
    // The closing event of the next prompt, `text` of a quiet task; none when the phone waited in vain.
    const auto closingEvent = [&](const std::string& text) -> std::optional<ControlFrame::TaskEvent> {
        send(ControlFrame(ControlFrame::RunTask{text, false, "", kit::TaskReach::quiet}));
        const auto ran = eventsToTheRunsEnd(io, session);
        if (!ran) return std::nullopt;
        return ran->back();
    };
    // A wrong type is the same damage, though the file names "claude": no key is asked for.
    platform::writeFileAtomically(folder / "provider.json", R"({"provider":"claude","model":5})");
    auto closing = closingEvent("Sort the mail");
    ASSERT_TRUE(closing) << "the phone waited in vain; output:\n" << test_support::readFile(output);
    EXPECT_EQ(closing->kind, kit::TaskEventKind::error);
    EXPECT_EQ(closing->text,
              "provider: provider.json cannot be decoded (invalid type: integer `5`, expected a string at line 1 "
              "column 30); choose a model again on your phone");
    platform::writeFileAtomically(folder / "provider.json", R"({"provider":"oll)");
    const std::string damage =
        "provider.json cannot be decoded (EOF while parsing a string at line 1 column 16); choose a model "
        "again on your phone";
    closing = closingEvent("Tidy the desktop");
    ASSERT_TRUE(closing) << "the phone waited in vain; output:\n" << test_support::readFile(output);
    EXPECT_EQ(closing->kind, kit::TaskEventKind::error);
    EXPECT_EQ(closing->text, "provider: " + damage);
    EXPECT_EQ(modelRequests(dir), asked);
    const auto providers = replyTo(ControlFrame(ControlFrame::GetProviders{}), ControlFrame::ProviderList{});
    ASSERT_TRUE(providers) << test_support::readFile(output);
    EXPECT_EQ(providers->as<ControlFrame::ProviderList>()->activeId, "");
    const auto options = nlohmann::json::parse(providers->as<ControlFrame::ProviderList>()->availableJson);
    EXPECT_EQ(options.at(0).value("detail", ""), damage) << options.dump();

    // Whatever stands in provider.json's place, a choice from the phone sets it aside and the
    // next prompt runs with the chosen model.
    const auto path = folder / "provider.json";
    const std::pair<const char*, std::function<void()>> unusable[] = {
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a folder", [&] { std::filesystem::create_directory(path); }},
        {"a file over 16 MiB",
         [&] {
             test_support::writeFile(path, "");
             std::filesystem::resize_file(path, platform::kSettingsFileSizeLimit + 1);
         }},
    };
    for (const auto& [label, make] : unusable) {
        SCOPED_TRACE(label);
        std::filesystem::remove_all(path);
        make();
        closing = closingEvent("Plan the week");
        ASSERT_TRUE(closing) << "the phone waited in vain; output:\n" << test_support::readFile(output);
        EXPECT_EQ(closing->kind, kit::TaskEventKind::error) << closing->text;
        const auto chosen =
            replyTo(ControlFrame(ControlFrame::SetProvider{"ollama", ""}), ControlFrame::ProviderList{});
        ASSERT_TRUE(chosen) << test_support::readFile(output);
        EXPECT_EQ(chosen->as<ControlFrame::ProviderList>()->activeId, "ollama");
        const std::size_t before = modelRequests(dir);
        closing = closingEvent("Plan the week");
        ASSERT_TRUE(closing) << "the phone waited in vain; output:\n" << test_support::readFile(output);
        EXPECT_EQ(closing->kind, kit::TaskEventKind::done) << closing->text;
        EXPECT_GT(modelRequests(dir), before);
    }
    // A hand-written choice in the array form that runs read shows as the active one.
    platform::writeFileAtomically(path, R"(["ollama"])");
    const auto listed = replyTo(ControlFrame(ControlFrame::GetProviders{}), ControlFrame::ProviderList{});
    ASSERT_TRUE(listed) << test_support::readFile(output);
    EXPECT_EQ(listed->as<ControlFrame::ProviderList>()->activeId, "ollama");
    transport->close();
}

TEST(VelmoraApplication, ANewPhonePairsWithThePanelsQRCodeStreamsRunsAPromptAndThePanelQuits) {
    // First, while this process has one thread: the local model server's port is this test's own.
    if (const auto why = test_support::enterPrivateNetwork()) GTEST_SKIP() << *why;
    if (const auto missing = missingProgram()) GTEST_SKIP() << *missing << " is not installed";
    if (const auto missing = missingProgram({"xdotool", "xwininfo"}))
        GTEST_SKIP() << *missing << " is not installed";
    test_support::TempDir dir;
    const auto modelServer = startModelServer(dir);
    test_support::VirtualDisplay display(kWidth, kHeight);
    std::filesystem::create_directories(dir / "relay");
    kit_test::TestRelay relay(dir / "relay");
    // The local model server is the agent's provider.
    const auto folder = dir / "data" / "Halcyrine";
    std::filesystem::create_directories(folder);
    platform::writeFileAtomically(folder / "provider.json", R"({"provider":"ollama"})");

    // No tray here: with "--pair" the panel is a window from the start and shows the code.
    const auto output = dir / "velmora.out";
    auto app = startApp(dir, display.name(), relay.url(), output);
    const auto link = pairingLinkOnScreen(display.name(), kWidth, kHeight, dir.path());
    ASSERT_TRUE(link) << test_support::readFile(output);
    const auto payload = kit::PairingPayload::parse(*link);
    EXPECT_TRUE(std::regex_match(payload.sas, std::regex("[0-9]{6}"))) << payload.sas;
    ASSERT_TRUE(waitForLine(output, "Relay: " + relay.url())) << test_support::readFile(output);

    // A phone that read another six-digit code is refused; with the panel's code it pairs.
    kit_test::IoThreads io(2);
    const auto phoneKey = kit::X25519PrivateKey::generate();
    std::shared_ptr<kit::RelayTransport> transport;
    auto misread = payload;
    misread.sas = std::to_string((std::stoi(payload.sas) + 1) % 1000000);
    misread.sas.insert(0, 6 - misread.sas.size(), '0');
    EXPECT_ANY_THROW(pairThroughRelay(io, relay.url(), misread, phoneKey, transport));
    transport->close();
    auto session = pairThroughRelay(io, relay.url(), payload, phoneKey, transport);
    ASSERT_TRUE(answersPing(io, session, 9));
    ASSERT_TRUE(waitForLine(output, "Pairing window closed.")) << test_support::readFile(output);
    ASSERT_EQ(peersOnDisk(dir).size(), 1u);

    const auto send = [&](ControlFrame frame) {
        kit_test::runSync(io.executor(), session->send(Frame(frame)));
    };
    send(ControlFrame(ControlFrame::Hello{{"Phone", "2.0", 0, 1, 1, kit::HostOS::iOS}}));
    send(ControlFrame(ControlFrame::StartVideo{30, std::nullopt}));
    std::optional<kit::VideoChunk> video;
    while (!video) {
        const auto frame = nextFrame(io, session);
        ASSERT_TRUE(frame) << "no video; output:\n" << test_support::readFile(output);
        if (const auto* chunk = frame->as<kit::VideoChunk>()) video = *chunk;
    }
    EXPECT_GT(video->data.size(), 0u);
    EXPECT_EQ(video->width, kWidth);

    // A prompt while the video streams: the model server's answer closes the run.
    const std::string prompt = "Say hello";
    send(ControlFrame(ControlFrame::RunTask{prompt, false, "", kit::TaskReach::quiet}));
    const auto ran = eventsToTheRunsEnd(io, session);
    ASSERT_TRUE(ran) << "the run never ended; output:\n" << test_support::readFile(output);
    const auto& events = *ran;
    EXPECT_EQ(events.front().text, prompt);
    ASSERT_EQ(events.back().kind, kit::TaskEventKind::done) << events.back().text;
    EXPECT_NE(events.back().text.find("All done."), std::string::npos) << events.back().text;

    // "Quit Velmora", at the right end of the panel's bottom row, ends the application at once.
    std::optional<std::array<int, 4>> panel;
    ASSERT_TRUE(
        test_support::waitUntil([&] { return (panel = openPanel(display.name())).has_value(); }, 30s));
    const auto [x, y, w, h] = *panel;
    test_support::runProcess({"xdotool", "mousemove", std::to_string(x + w - 14 - 20),
                              std::to_string(y + h - 14 - 8), "click", "1"},
                             {{"DISPLAY", display.name()}}, 20s);
    EXPECT_EQ(app.waitForExit(60s), 0) << test_support::readFile(output);
    // The link and its code are the panel's alone: never in the output (or a log).
    EXPECT_EQ(test_support::readFile(output).find(*link), std::string::npos)
        << test_support::readFile(output);
    EXPECT_FALSE(hasLine(output, "Pairing code: ")) << test_support::readFile(output);
    transport->close();
}

// "./scripts/run.sh" with `arguments` as a user starts it where there is no X display, so that
// the script starts its own; no system bus, so nothing is announced on this machine's network;
// data, settings and running copies under `dir`; what it prints going to `output`.
test_support::BackgroundProcess startRunScriptWithoutDisplay(const test_support::TempDir& dir,
                                                             const std::filesystem::path& output,
                                                             const std::vector<std::string>& arguments) {
    const std::string redirected = "exec \"$0\" \"$@\" >\"$VELMORA_TEST_OUTPUT\" 2>&1";
    std::vector<std::string> command{"env", "-u", "DISPLAY", "sh", "-c", redirected, VELMORA_RUN_SCRIPT};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return test_support::BackgroundProcess(
        command, {{"VELMORA_APP", VELMORA_APP},
                  {"XDG_RUNTIME_DIR", privateRuntimeFolder(dir).string()},
                  {"XDG_DATA_HOME", (dir / "data").string()},
                  {"XDG_CONFIG_HOME", (dir / "config").string()},
                  {"XDG_CACHE_HOME", (dir / "cache").string()},
                  {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
                  {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-system-bus").string()},
                  {"VELMORA_TEST_OUTPUT", output.string()}});
}

// The QR code of the last pairing window printed in `output`: the lines between the one that
// opens the window and its link.
std::string printedQRCode(const std::filesystem::path& output) {
    std::istringstream lines(test_support::readFile(output));
    std::string code;
    bool inCode = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("Pairing window open: ", 0) == 0) {
            code.clear();
            inCode = true;
        } else if (line.rfind("Pairing link: ", 0) == 0) {
            inCode = false;
        } else if (inCode) {
            code += line + "\n";
        }
    }
    return code;
}

// Whether a click into a window gives it the keyboard focus on `displayName`, as a desktop's
// window manager does (bare X leaves the focus where it was): two ordinary windows, the focus on
// the lower one, a click into the upper one. "" when it does, else what did not happen.
std::string whyAClickDoesNotFocus(const std::string& displayName) {
    Display* x = XOpenDisplay(displayName.c_str());
    if (!x) return "cannot open the display " + displayName;
    // The script waits a while for the window manager, not for ever: on a busy machine it may
    // still be starting.
    if (!test_support::waitForWindowManager(x, 60s)) {
        XCloseDisplay(x);
        return "no window manager announced itself on " + displayName + " within 60 s";
    }
    const auto open = [x](int top, bool& mapped) {
        XSetWindowAttributes attributes{};
        attributes.event_mask = StructureNotifyMask;
        const Window window = XCreateWindow(x, DefaultRootWindow(x), 100, top, 300, 200, 0, CopyFromParent,
                                            InputOutput, CopyFromParent, CWEventMask, &attributes);
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = 100;
        hints.y = top;
        hints.width = 300;
        hints.height = 200;
        XSetWMNormalHints(x, window, &hints);
        XMapWindow(x, window);
        mapped = test_support::waitUntil([&] {
            XEvent event;
            bool seen = false;
            while (XCheckWindowEvent(x, window, StructureNotifyMask, &event)) seen |= event.type == MapNotify;
            return seen;
        });
        return window;
    };
    const auto focused = [x] {
        Window window = 0;
        int revert = 0;
        XGetInputFocus(x, &window, &revert);
        return window;
    };
    std::string why;
    bool upperMapped = false, lowerMapped = false;
    const Window upper = open(100, upperMapped);
    const Window lower = open(400, lowerMapped);
    if (!upperMapped || !lowerMapped) why = "a window was not mapped within 20 s";
    // Managed: put into a frame of the window manager's.
    const auto framed = [x, root = DefaultRootWindow(x)](Window window) {
        Window top = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x, window, &top, &parent, &children, &count)) return false;
        if (children) XFree(children);
        return parent != root;
    };
    if (why.empty() && !test_support::waitUntil([&] { return framed(upper) && framed(lower); }))
        why = "the window manager did not frame the two windows within 20 s";
    XSetInputFocus(x, lower, RevertToPointerRoot, CurrentTime);
    XSync(x, False);
    if (why.empty() && !test_support::waitUntil([&] { return focused() == lower; }))
        why = "the lower window did not get the focus it was given within 20 s";
    int centreX = 0, centreY = 0;
    Window child = 0;
    XTranslateCoordinates(x, upper, DefaultRootWindow(x), 150, 100, &centreX, &centreY, &child);
    const auto click = test_support::runProcess(
        {"xdotool", "mousemove", std::to_string(centreX), std::to_string(centreY), "click", "1"},
        {{"DISPLAY", displayName}}, 20s);
    if (why.empty() && click.exitCode != 0) why = "xdotool failed: " + click.output;
    if (why.empty() && !test_support::waitUntil([&] { return focused() == upper; }))
        why = "20 s after a click at (" + std::to_string(centreX) + ", " + std::to_string(centreY) +
              ") into the upper window, the focus was on window " + std::to_string(focused()) + " (upper " +
              std::to_string(upper) + ", lower " + std::to_string(lower) + ")";
    XDestroyWindow(x, upper);
    XDestroyWindow(x, lower);
    XCloseDisplay(x);
    return why;
}

TEST(RunScript, WithoutADisplayThePrintedPairingWindowPairsAPhoneAndAClickFocusesItsWindow) {
    if (const auto missing =
            missingProgram({"Xvfb", "python3", "openssl", "zbarimg", "openbox", "xprop", "xdotool"}))
        GTEST_SKIP() << *missing << " is not installed";
    test_support::TempDir dir;
    std::filesystem::create_directories(dir / "relay");
    kit_test::TestRelay relay(dir / "relay");
    const auto output = dir / "run.out";
    auto script = startRunScriptWithoutDisplay(dir, output, {"--pair", "--relay", relay.url()});
    const auto display = waitForLine(output, "No X display: started a virtual one on ");
    ASSERT_TRUE(display) << test_support::readFile(output);

    // What a person at the terminal reads: the link, its code, and the code drawn as a QR code
    // that a phone's camera reads back as the link.
    const auto link = waitForLine(output, "Pairing link: ");
    ASSERT_TRUE(link) << test_support::readFile(output);
    const auto payload = kit::PairingPayload::parse(*link);
    EXPECT_EQ(waitForLine(output, "Pairing code: "), payload.sas);
    EXPECT_EQ(test_support::decodeHalfBlockQRCode(printedQRCode(output), dir.path()), *link)
        << test_support::readFile(output);

    // A new phone pairs through the relay with the printed link.
    kit_test::IoThreads io(2);
    std::shared_ptr<kit::RelayTransport> transport;
    auto session = pairThroughRelay(io, relay.url(), payload, kit::X25519PrivateKey::generate(), transport);
    EXPECT_TRUE(answersPing(io, session, 9));
    ASSERT_TRUE(waitForLine(output, "Pairing window closed.")) << test_support::readFile(output);
    EXPECT_EQ(peersOnDisk(dir).size(), 1u);
    transport->close();

    // The display behaves like a desktop's: the agent's click into a window focuses it, so what
    // it types next goes there.
    EXPECT_EQ(whyAClickDoesNotFocus(*display), "");
}

TEST(RunScript, StoppingTheScriptStopsTheApplicationAndTheDisplayAndWindowManagerItStarted) {
    if (!test_support::haveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        test_support::TempDir dir;
        const auto output = dir / "run.out";
        // A relay on 127.0.0.1 that nobody answers, so nothing is probed.
        auto script = startRunScriptWithoutDisplay(dir, output, {"--relay", "ws://127.0.0.1:9/ws"});
        const pid_t group = script.pid();
        const auto display = waitForLine(output, "No X display: started a virtual one on ");
        ASSERT_TRUE(display) << test_support::readFile(output);
        ASSERT_TRUE(waitForLine(output, "Paired phones: "))
            << test_support::readFile(output) << "running in the script's process group: "
            << ::testing::PrintToString(test_support::runningInGroup(group)) << "\n"
            << xServerConnections(*display);

        // The signal goes to the script alone, as `kill <pid>` would send it.
        ASSERT_EQ(kill(group, signal), 0);
        const auto stopped = [&] {
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < deadline) {
                if (!script.running() && kill(-group, 0) != 0 && errno == ESRCH) return true;
                std::this_thread::sleep_for(20ms);
            }
            return false;
        };
        EXPECT_TRUE(stopped()) << test_support::readFile(output);
        EXPECT_NE(test_support::readFile(output).find("Stopping."), std::string::npos)
            << test_support::readFile(output);
    }
}

}  // namespace
