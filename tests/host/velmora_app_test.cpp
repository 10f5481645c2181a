// The application as a user starts it: the "velmora" executable with the user's data folder,
// settings and identity, on a private X display, reached by a phone whose key is in
// "peers.json" through a relay on 127.0.0.1: the phone gets its hello, a pong and video, and
// its ⌘C reaches the focused window as Control+C. And the data folder's faults as users meet
// them, on mounts of the test's own: a full disk (at the first start, and while a phone pairs)
// and a read-only folder. A phone's quiet task on the real agent runtime library, with a
// chat-completions server standing in for the local model server. And "./scripts/run.sh" as a
// user stops it.

#include <gtest/gtest.h>

#include "app/host/file_peer_store.h"
#include "kit/control_frame.h"
#include "kit/device_identity.h"
#include "kit/handshake_runner.h"
#include "kit/pairing.h"
#include "kit/relay_transport.h"
#include "kit/secure_channel.h"
#include "kit/secure_session.h"
#include "kit/video_chunk.h"
#include "platform/atomic_file.h"
#include "platform/file_secret_store.h"
#include "tests/agent-ffi/private_network.h"
#include "tests/kit/loopback.h"
#include "tests/kit/test_phone.h"
#include "tests/kit/test_relay.h"
#include "tests/support/private_mounts.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"

// Last: Xlib's macros (None, Bool, Status) must not meet the headers above.
#include "tests/host/x_test_window.h"

#include <X11/keysym.h>

#include <regex>
#include <thread>

#include <cerrno>
#include <csignal>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kit::ControlFrame;
using kit::Frame;
using kit_test::connectPhone;
using kit_test::sendAndReceive;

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
test_support::BackgroundProcess startApp(const test_support::TempDir& dir, const std::string& display,
                                         const std::string& relayURL, const std::filesystem::path& output) {
    return test_support::BackgroundProcess(
        {"sh", "-c", "exec \"$0\" \"$@\" >\"$VELMORA_TEST_OUTPUT\" 2>&1", VELMORA_APP, "--pair", "--relay",
         relayURL},
        {{"DISPLAY", display},
         // The running copies this test's application sees are its own: others are never asked to quit.
         {"XDG_RUNTIME_DIR", privateRuntimeFolder(dir).string()},
         {"XDG_DATA_HOME", (dir / "data").string()},
         {"XDG_CONFIG_HOME", (dir / "config").string()},
         // No Secret Service here: the identity goes to the owner-only file store.
         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
         {"VELMORA_TEST_OUTPUT", output.string()}});
}

// The first program the application's tests need that is not installed, if any.
std::optional<std::string> missingProgram() {
    for (const auto* program : {"Xvfb", "python3", "openssl"}) {
        if (!test_support::haveProgram(program)) return std::string(program);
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

// The records of "peers.json" in the data folder under `dir`.
nlohmann::json peersOnDisk(const test_support::TempDir& dir) {
    return nlohmann::json::parse(test_support::readFile(dir / "data" / "Halcyrine" / "peers.json"));
}

TEST(VelmoraApplication, PairedPhoneGetsHelloPongAndVideoThroughTheRelay) {
    if (const auto missing = missingProgram()) GTEST_SKIP() << *missing << " is not installed";
    test_support::TempDir dir;
    test_support::VirtualDisplay display(640, 480);
    std::filesystem::create_directories(dir / "relay");
    kit_test::TestRelay relay(dir / "relay");

    // A phone paired earlier: its record, with its rendezvous token, in the user's "peers.json".
    const auto phoneKey = kit::X25519PrivateKey::generate();
    const kit::Bytes token(16, 0x42);
    rememberPairedPhone(dir / "data" / "Halcyrine", phoneKey, token);

    const auto output = dir / "velmora.out";
    auto app = startApp(dir, display.name(), relay.url(), output);

    // The pairing link names the computer's public key.
    const auto link = waitForLine(output, "Pairing link: ");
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
    EXPECT_EQ(reply.as<kit::VideoChunk>()->width, 640);
    transport->close();
}

TEST(VelmoraApplication, NewPhonePairsThroughTheRelayWithTheCodeOfThePrintedLink) {
    if (const auto missing = missingProgram()) GTEST_SKIP() << *missing << " is not installed";
    test_support::TempDir dir;
    test_support::VirtualDisplay display(640, 480);
    std::filesystem::create_directories(dir / "relay");
    kit_test::TestRelay relay(dir / "relay");
    const auto output = dir / "velmora.out";
    auto app = startApp(dir, display.name(), relay.url(), output);
    const auto link = waitForLine(output, "Pairing link: ");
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

TEST(VelmoraApplication, AFullDiskIsNamedAtStartAndAPairingThatCannotBeSavedFailsAndCanBeRetried) {
    // First, while this process has one thread.
    if (const auto why = test_support::enterPrivateMountNamespace()) GTEST_SKIP() << *why;
    if (const auto missing = missingProgram()) GTEST_SKIP() << *missing << " is not installed";
    test_support::TempDir dir;
    std::filesystem::create_directories(dir / "data");
    test_support::mountSmallTmpfs(dir / "data", 512 * 1024);
    test_support::VirtualDisplay display(640, 480);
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
    const auto link = waitForLine(output, "Pairing link: ");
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
    test_support::VirtualDisplay display(640, 480);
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
    const auto link = waitForLine(output, "Pairing link: ");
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

TEST(VelmoraApplication, QuietPhoneTaskRunsOnTheRuntimeLibraryAndThePhoneSeesItLiveInHistoryAndMemory) {
    // First, while this process has one thread: the local model server's port is this test's own.
    if (const auto why = test_support::enterPrivateNetwork()) GTEST_SKIP() << *why;
    if (const auto missing = missingProgram()) GTEST_SKIP() << *missing << " is not installed";
    test_support::TempDir dir;
    test_support::BackgroundProcess modelServer(
        {"python3", std::string(VELMORA_SOURCE_DIR) + "/tests/agent-ffi/chat_server.py", "11434",
         (dir / "model-ready").string()});
    ASSERT_TRUE(test_support::waitUntil([&] { return std::filesystem::exists(dir / "model-ready"); }, 60s));
    test_support::VirtualDisplay display(640, 480);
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
    const auto link = waitForLine(output, "Pairing link: ");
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
    transport->close();
}

TEST(RunScript, StoppingTheScriptStopsTheApplicationAndTheXvfbItStarted) {
    if (!test_support::haveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        test_support::TempDir dir;
        const auto output = dir / "run.out";
        // No X display, so the script starts its own; no system bus, so nothing is announced on
        // this machine's network; a relay on 127.0.0.1 that nobody answers, so nothing is probed.
        test_support::BackgroundProcess script(
            {"env", "-u", "DISPLAY", "sh", "-c", "exec \"$0\" \"$@\" >\"$VELMORA_TEST_OUTPUT\" 2>&1",
             VELMORA_RUN_SCRIPT, "--relay", "ws://127.0.0.1:9/ws"},
            {{"VELMORA_APP", VELMORA_APP},
             {"XDG_RUNTIME_DIR", privateRuntimeFolder(dir).string()},
             {"XDG_DATA_HOME", (dir / "data").string()},
             {"XDG_CONFIG_HOME", (dir / "config").string()},
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
             {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-system-bus").string()},
             {"VELMORA_TEST_OUTPUT", output.string()}});
        const pid_t group = script.pid();
        ASSERT_TRUE(waitForLine(output, "No X display: started a virtual one on "))
            << test_support::readFile(output);
        ASSERT_TRUE(waitForLine(output, "Paired phones: ")) << test_support::readFile(output);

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
