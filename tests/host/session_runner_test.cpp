// The session runner driven by a test phone over a real secure session on loopback TCP: the
// phone's frames go through the computer's read loop into the runner, and the replies come back
// sealed on the same link.

#include "app/host/session_runner.h"

#include "app/host/fake_action_performer.h"
#include "app/host/fake_agent_services.h"
#include "app/host/fake_deadline_scheduler.h"
#include "app/host/fake_input_translator.h"
#include "app/host/injecting_input_translator.h"
#include "kit/fake_wall_clock.h"
#include "kit/secure_session.h"
#include "platform/fake/fake_input_injector.h"
#include "platform/fake/fake_screen_capturer.h"
#include "platform/fake/fake_video_encoder.h"
#include "tests/kit/loopback.h"
#include "platform/cancellation.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sodium.h>
#include <nlohmann/json.hpp>
#include <X11/keysym.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/thread_pool.hpp>

namespace {

namespace asio = boost::asio;
using CF = kit::ControlFrame;
using kit::Frame;
using namespace kit_test;

kit::HelloPayload computerHello() {
    kit::HelloPayload hello;
    hello.deviceName = "Test Computer";
    hello.appVersion = "1.0";
    hello.capabilities = (kit::Capabilities::controlPlane | kit::Capabilities::fps60).rawValue;
    hello.hostOS = kit::HostOS::macOS;
    return hello;
}

// A translator whose typing of a text lasts until `finish` fires.
class TypingTranslator : public host::FakeInputTranslator {
public:
    explicit TypingTranslator(const platform::CancelSignal& finish) : finish_(finish) {}
    void handle(const kit::InputFrame& frame) override {
        if (std::holds_alternative<kit::InputFrame::UnicodeText>(frame.message)) {
            typing = true;
            finish_.wait_for(std::chrono::seconds(60));
        }
        FakeInputTranslator::handle(frame);
    }
    std::atomic<bool> typing{false};

private:
    platform::CancelSignal finish_;
};

class SessionRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(sodium_init(), 0);
        fakes.dataStore->setRoot(dir.path());
        auto transports = connectedTransports(io.io());
        auto keys = mirroredKeys();
        computer = kit::SecureSession::create(io.executor(), transports.accepted,
                                              std::make_unique<kit::AEADChannel>(keys.computer));
        phone = kit::SecureSession::create(io.executor(), transports.dialled,
                                           std::make_unique<kit::AEADChannel>(keys.phone));
        host::SessionRunner::Services services{
            fakes.services(), clock, capturer, encoders, pool.get_executor(), pool.get_executor(), deadlines};
        runner = host::SessionRunner::create(
            io.executor(), computer,
            injecting ? injecting : std::shared_ptr<host::InputTranslator>(translator), actions,
            computerHello(), services);
        // The computer's read loop, as the session accepter runs it.
        loop = spawn(io.executor(), readLoop(computer, runner));
    }

    void TearDown() override {
        finishTyping.cancel();
        runner->stopStreaming();
        computer->close();
        phone->close();
        ASSERT_TRUE(finishesWithin(loop));
    }

    static asio::awaitable<void> ignore() { co_return; }
    static asio::awaitable<void> readLoop(std::shared_ptr<kit::SecureSession> session,
                                          std::shared_ptr<host::SessionRunner> runner) {
        // Named handlers: g++ 12 destroys temporaries inside a co_await expression twice.
        kit::SecureSession::FrameHandler onFrame = [runner](Frame frame) {
            return runner->handle(std::move(frame));
        };
        kit::SecureSession::ErrorHandler onError = [](std::exception_ptr) { return ignore(); };
        co_await session->run(std::move(onFrame), std::move(onError));
    }

    void send(Frame frame) { runSync(io.executor(), phone->send(std::move(frame))); }
    static asio::awaitable<std::optional<Frame>> receiveOne(std::shared_ptr<kit::SecureSession> session) {
        co_return co_await session->receiveFrame();
    }
    Frame receive() { return *runSync(io.executor(), receiveOne(phone)); }
    CF receiveControl() {
        Frame frame = receive();
        const auto* control = frame.as<CF>();
        if (!control) throw std::runtime_error("expected a control frame");
        return *control;
    }
    // Sends a ping and reads up to its pong: every frame the computer sent before it, in order.
    std::vector<Frame> framesUpToPong(std::uint32_t nonce = 7) {
        send(CF::Ping{nonce});
        std::vector<Frame> before;
        for (;;) {
            Frame frame = receive();
            const auto* control = frame.as<CF>();
            if (control && control->as<CF::Pong>() && control->as<CF::Pong>()->nonce == nonce) return before;
            before.push_back(std::move(frame));
        }
    }

    // The pool outlives the io threads: the runner, held there, keeps an input strand made on it.
    asio::thread_pool pool{2};
    IoThreads io{2};
    test_support::TempDir dir;
    host::FakeAgentServices fakes;
    std::shared_ptr<kit::FakeWallClock> clock = std::make_shared<kit::FakeWallClock>();
    std::shared_ptr<platform::FakeScreenCapturer> capturer = std::make_shared<platform::FakeScreenCapturer>();
    std::shared_ptr<platform::FakeVideoEncoderFactory> encoders =
        std::make_shared<platform::FakeVideoEncoderFactory>();
    // The phone's silence is timed on it; time stands still unless a test moves it.
    std::shared_ptr<host::FakeDeadlineScheduler> deadlines = std::make_shared<host::FakeDeadlineScheduler>();
    // Its typing of a text lasts until finishTyping fires.
    platform::CancelSignal finishTyping;
    std::shared_ptr<TypingTranslator> translator = std::make_shared<TypingTranslator>(finishTyping);
    // Set before SetUp: the runner's translator in place of `translator`.
    std::shared_ptr<host::InputTranslator> injecting;
    std::shared_ptr<host::FakeActionPerformer> actions = std::make_shared<host::FakeActionPerformer>();
    std::shared_ptr<kit::SecureSession> computer;
    std::shared_ptr<kit::SecureSession> phone;
    std::shared_ptr<host::SessionRunner> runner;
    std::future<void> loop;
};

TEST_F(SessionRunnerTest, HelloAndPingAreAnswered) {
    kit::HelloPayload first;
    first.deviceName = "Phone";
    first.hostOS = kit::HostOS::iOS;
    send(CF::Hello{first});
    EXPECT_EQ(CF(CF::Hello{computerHello()}), receiveControl());
    kit::HelloPayload second = first;
    second.deviceName = "Phone again";
    send(CF::Hello{second});
    EXPECT_EQ(CF(CF::Hello{computerHello()}), receiveControl());
    EXPECT_EQ(second, runner->peerHello());

    for (std::uint32_t nonce : {0u, 1u, 4294967295u}) {
        send(CF::Ping{nonce});
        EXPECT_EQ(CF(CF::Pong{nonce}), receiveControl());
    }
}

TEST_F(SessionRunnerTest, InputBurstIsCutAtTheBucketAndRefillsWithTheClock) {
    for (int i = 0; i < 700; ++i) send(kit::InputFrame::MouseMove{1, static_cast<std::int16_t>(i)});
    EXPECT_TRUE(framesUpToPong().empty());  // input gets no reply
    // Input is performed on a strand of its own, after the pong perhaps: the last frame let in
    // is the 600th.
    ASSERT_TRUE(test_support::waitUntil([&] {
        return translator->frameCount() == 600u &&
               translator->frames().back() == kit::InputFrame(kit::InputFrame::MouseMove{1, 599});
    }));

    // A tenth of a second refills 60 tokens.
    clock->advance(0.1);
    for (int i = 0; i < 100; ++i) send(kit::InputFrame::Scroll{0, 1});
    framesUpToPong();
    ASSERT_TRUE(test_support::waitUntil([&] {
        return translator->frameCount() == 660u &&
               translator->frames().back() == kit::InputFrame(kit::InputFrame::Scroll{0, 1});
    }));
}

TEST_F(SessionRunnerTest, APingIsAnsweredWhileTheSessionsTextIsStillBeingTyped) {
    // The translator's typing goes on until the test lets it finish.
    const auto& typist = translator;
    send(kit::InputFrame::UnicodeText{"a long text"});
    send(kit::InputFrame::KeyDown{0x00, {}});
    ASSERT_TRUE(test_support::waitUntil([&] { return typist->typing.load(); }));
    EXPECT_TRUE(framesUpToPong(3).empty());
    EXPECT_EQ(typist->frameCount(), 0u);  // the text still types, the key waits behind it
    finishTyping.cancel();
    ASSERT_TRUE(test_support::waitUntil([&] { return typist->frameCount() == 2; }));
    EXPECT_EQ(typist->frames().back(), kit::InputFrame(kit::InputFrame::KeyDown{0x00, {}}));
}

// The phone's input reaches a fake display server through the real translator.
class SessionRunnerSilenceTest : public SessionRunnerTest {
protected:
    SessionRunnerSilenceTest() {
        injecting = std::make_shared<host::InjectingInputTranslator>(injector, clock);
    }
    // Waits until exactly these keys and buttons are down.
    bool down(const std::set<platform::KeySymbol>& keys, const std::set<platform::PointerButton>& buttons) {
        return test_support::waitUntil(
            [&] { return injector->keysDown() == keys && injector->buttonsDown() == buttons; });
    }
    // Sends a pointer move and waits until it has been posted, after whatever input came before it.
    bool inputCaughtUp() {
        const std::size_t before = injector->events().size();
        send(kit::InputFrame::MouseMove{0, 1});
        return test_support::waitUntil([&] {
            const auto events = injector->events();
            return events.size() > before &&
                   events.back().kind == platform::FakeInputInjector::Event::Kind::move;
        });
    }

    std::shared_ptr<platform::FakeInputInjector> injector = std::make_shared<platform::FakeInputInjector>();
};

TEST_F(SessionRunnerSilenceTest, APhoneSilentForAFewSecondsHasWhatItHeldLetGoOfAndTrafficKeepsTheHold) {
    using namespace std::chrono_literals;
    using kit::InputFrame;
    using platform::PointerButton;
    send(InputFrame::SetModifiers{kit::ModifierFlags::shift});
    send(InputFrame::KeyDown{0x00, {}});  // a
    send(InputFrame::KeyDown{0x3B, {}});  // Control
    send(InputFrame::MouseDown{kit::MouseButton::left});
    send(InputFrame::MouseDown{kit::MouseButton::right});
    const std::set<platform::KeySymbol> keys = {XK_a, XK_Control_L};
    const std::set<PointerButton> buttons = {PointerButton::left, PointerButton::right};
    ASSERT_TRUE(down(keys, buttons));

    // A ping every two seconds keeps the hold, for longer than the silence many times over.
    for (std::uint32_t nonce = 1; nonce <= 5; ++nonce) {
        deadlines->advance(2s);
        framesUpToPong(nonce);
    }
    ASSERT_TRUE(inputCaughtUp());
    EXPECT_EQ(injector->keysDown(), keys);
    EXPECT_EQ(injector->buttonsDown(), buttons);

    // Nothing at all from the phone for a little less, then for the whole silence.
    deadlines->advance(host::SessionRunner::kSilenceBeforeLettingGo - 1ms);
    ASSERT_TRUE(inputCaughtUp());
    EXPECT_EQ(injector->keysDown(), keys);
    deadlines->advance(host::SessionRunner::kSilenceBeforeLettingGo);
    ASSERT_TRUE(down({}, {}));

    // The phone comes back: its late releases post nothing, and its next key works as usual,
    // without the Shift it held before the silence.
    injector->clearEvents();
    for (const InputFrame& late :
         {InputFrame(InputFrame::KeyUp{0x00, {}}), InputFrame(InputFrame::KeyUp{0x3B, {}}),
          InputFrame(InputFrame::MouseUp{kit::MouseButton::left}),
          InputFrame(InputFrame::MouseUp{kit::MouseButton::right})})
        send(late);
    send(InputFrame::KeyDown{0x0B, {}});  // b
    send(InputFrame::KeyUp{0x0B, {}});
    ASSERT_TRUE(inputCaughtUp());
    const auto events = injector->events();
    ASSERT_EQ(events.size(), 3u);  // b down, b up, the move
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(events[i].symbol, platform::KeySymbol{XK_b});
        EXPECT_EQ(events[i].down, i == 0);
        EXPECT_TRUE(events[i].modifiers.empty());
    }
    EXPECT_TRUE(injector->keysDown().empty());
}

TEST_F(SessionRunnerTest, ActionsAreAnsweredWithAckOrTheErrorsText) {
    send(kit::ActionFrame{kit::Uuid::random(), kit::TileAction::LaunchApp{"org.example.App"}});
    EXPECT_EQ(CF(CF::Ack{0}), receiveControl());
    ASSERT_EQ(1u, actions->performed().size());

    struct Case {
        std::function<void()> fail;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[&] { actions->failWith(host::ActionError::unsupported()); }, "unsupported"},
        {[&] { actions->failWith(host::ActionError::appNotFound("org.example.Gone")); },
         "appNotFound(\"org.example.Gone\")"},
        {[&] { actions->failWith(std::runtime_error("No such file or directory")); },
         "No such file or directory"},
    };
    for (const auto& c : cases) {
        c.fail();
        send(kit::ActionFrame{kit::Uuid::random(), kit::TileAction::HideApp{"org.example.App"}});
        EXPECT_EQ(CF(CF::Error{kit::ProtocolErrorCode::internalError, c.message}), receiveControl());
    }
}

TEST_F(SessionRunnerTest, FramesThatAreNotServedGetNoReplyAndChangeNothing) {
    const std::vector<Frame> ignored = {
        CF::Ack{3},
        CF::Error{kit::ProtocolErrorCode::unknown, "x"},
        CF::Pong{5},
        CF::UpdateVideo{},
        CF::RequestKeyframe{},
        CF::TaskEvent{kit::TaskEventKind::done, "done"},
        CF::PinResponse{"1234", "a", false},
        CF::GetPeers{},
        CF::RevokePeer{"ABCD"},
        CF::ProviderList{"x", "[]"},
        CF::GetHostStatus{},
        kit::VideoChunk(1, 0, 1, true, 16, 16, {1, 2, 3}),
    };
    for (const auto& frame : ignored) send(frame);
    EXPECT_TRUE(framesUpToPong().empty());
    for (const auto& calls : {fakes.coordinator->calls(), fakes.dataStore->calls(), fakes.providers->calls(),
                              fakes.followups->calls(), fakes.schedules->calls(), fakes.briefings->calls()}) {
        EXPECT_TRUE(calls.empty());
    }
    EXPECT_EQ(0u, translator->frameCount());
    EXPECT_TRUE(actions->performed().empty());
    EXPECT_FALSE(runner->isStreaming());
}

// One agent request: what the phone sends, the calls the agent host must see (over all fakes,
// in order) and the reply, if any.
struct AgentCase {
    std::string name;
    CF request;
    std::vector<std::string> calls;
    std::optional<CF> reply;
};

TEST_F(SessionRunnerTest, AgentRequestsCallTheAgentHostAndAnswerWithItsLists) {
    fakes.dataStore->setMemory(R"([{"key":"k","value":"v"}])");
    fakes.dataStore->setHistory(R"([{"id":"t1"}])");
    fakes.dataStore->setWorkspaces(R"({"workspaces":[{"name":"w"}]})");
    fakes.briefings->setBriefings(R"([{"date":"2026-01-01"}])");
    fakes.followups->setList(R"([{"id":"abcdef","text":"call","done":false}])");
    fakes.providers->setAvailable(R"([{"id":"claude"}])");
    fakes.coordinator->setSnapshot("{}");

    const std::vector<AgentCase> cases = {
        {"runTask",
         CF::RunTask{"tidy up", true, "~/src", kit::TaskReach::tools},
         {"submit(tidy up|~/src|2)"},
         {}},
        {"stopTask", CF::StopTask{}, {"cancelAll()"}, {}},
        {"setProvider",
         CF::SetProvider{"ollama", "llama3"},
         {"setActive(ollama|llama3)", "activeId()", "availableJSON()"},
         CF::ProviderList{"ollama", R"([{"id":"claude"}])"}},
        {"getProviders",
         CF::GetProviders{},
         {"activeId()", "availableJSON()"},
         CF::ProviderList{"ollama", R"([{"id":"claude"}])"}},
        {"forgetMemory",
         CF::ForgetMemory{"k"},
         {"forget(k)", "memoryJSON()"},
         CF::MemoryList{R"([{"key":"k","value":"v"}])"}},
        {"setMemory",
         CF::SetMemory{"k", "v"},
         {"remember(k|v)", "memoryJSON()"},
         CF::MemoryList{R"([{"key":"k","value":"v"}])"}},
        {"getMemory", CF::GetMemory{}, {"memoryJSON()"}, CF::MemoryList{R"([{"key":"k","value":"v"}])"}},
        {"getHistory", CF::GetHistory{}, {"historyJSON(30)"}, CF::HistoryList{R"([{"id":"t1"}])"}},
        {"getWorkspaces",
         CF::GetWorkspaces{},
         {"workspacesJSON()"},
         CF::WorkspaceList{R"({"workspaces":[{"name":"w"}]})"}},
        {"getBriefings",
         CF::GetBriefings{},
         {"recentJSON(4)"},
         CF::BriefingList{R"([{"date":"2026-01-01"}])"}},
        {"getActiveTask", CF::GetActiveTask{}, {"snapshotJSON()"}, CF::ActiveTask{"{}"}},
        {"setFollowup",
         CF::SetFollowup{"", "call", false},
         {"upsert(|call|false)", "listJSON()"},
         CF::FollowupList{R"([{"id":"abcdef","text":"call","done":false}])"}},
        {"removeFollowup",
         CF::RemoveFollowup{"abcdef"},
         {"remove(abcdef)", "listJSON()"},
         CF::FollowupList{R"([{"id":"abcdef","text":"call","done":false}])"}},
        {"getFollowups",
         CF::GetFollowups{},
         {"listJSON()"},
         CF::FollowupList{R"([{"id":"abcdef","text":"call","done":false}])"}},
        {"removeSchedule", CF::RemoveSchedule{"s1"}, {"remove(s1)"}, CF::ScheduleList{"[]"}},
        {"getSchedules without a file", CF::GetSchedules{}, {}, CF::ScheduleList{"[]"}},
    };
    auto allCalls = [&] {
        std::vector<std::string> calls;
        for (const auto& log :
             {fakes.coordinator->calls(), fakes.dataStore->calls(), fakes.providers->calls(),
              fakes.followups->calls(), fakes.schedules->calls(), fakes.briefings->calls()}) {
            calls.insert(calls.end(), log.begin(), log.end());
        }
        return calls;
    };
    auto clearCalls = [&] {
        fakes.coordinator->clear();
        fakes.dataStore->clear();
        fakes.providers->clear();
        fakes.followups->clear();
        fakes.schedules->clear();
        fakes.briefings->clear();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearCalls();
        send(c.request);
        std::vector<Frame> replies = framesUpToPong();
        EXPECT_EQ(c.calls, allCalls());
        if (c.reply) {
            ASSERT_EQ(1u, replies.size());
            EXPECT_EQ(Frame(*c.reply), replies[0]);
        } else {
            EXPECT_TRUE(replies.empty());
        }
    }

    // A choice that could not be stored is a failed request, with the reason.
    clearCalls();
    fakes.providers->setSetFailure("The model choice could not be saved: no space left");
    send(CF::SetProvider{"grok", ""});
    std::vector<Frame> replies = framesUpToPong();
    EXPECT_EQ(allCalls(), std::vector<std::string>{"setActive(grok|)"});
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(Frame(CF::Error{kit::ProtocolErrorCode::internalError,
                              "The model choice could not be saved: no space left"}),
              replies[0]);
}

TEST_F(SessionRunnerTest, ScheduleListIsTheFilesRawText) {
    const auto file = dir.path() / "schedule.json";
    auto write = [&](const std::string& text) { std::ofstream(file, std::ios::binary) << text; };
    // The fake schedule runner writes the file as the real one saves it.
    fakes.schedules->setOnUpsert([&](const std::string& json) { write("[" + json + "]"); });

    send(CF::SetSchedule{R"({"id":"s1"})"});
    EXPECT_EQ(CF(CF::ScheduleList{R"([{"id":"s1"}])"}), receiveControl());

    for (const std::string& text :
         {std::string(""), std::string("not json {"), std::string("[ {\"id\": 1} ]\n")}) {
        write(text);
        send(CF::GetSchedules{});
        EXPECT_EQ(CF(CF::ScheduleList{text}), receiveControl());
    }
    write("\xff\xfe not text");
    send(CF::GetSchedules{});
    EXPECT_EQ(CF(CF::ScheduleList{"[]"}), receiveControl());

    // A FIFO in the file's place answers as no file, at once: the session never waits for a writer.
    std::filesystem::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    send(CF::GetSchedules{});
    EXPECT_EQ(CF(CF::ScheduleList{"[]"}), receiveControl());
    send(CF::Ping{7});
    EXPECT_EQ(CF(CF::Pong{7}), receiveControl());
}

TEST_F(SessionRunnerTest, ListTooLargeForOneFrameIsShortenedNewestKept) {
    // 400 memory entries of about 300 bytes, newest first: about 120 kB.
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (int i = 0; i < 400; ++i) {
        entries.push_back({{"key", "k" + std::to_string(i)}, {"value", std::string(280, 'v')}});
    }
    fakes.dataStore->setMemory(entries.dump());
    send(CF::GetMemory{});
    CF reply = receiveControl();
    ASSERT_TRUE(reply.as<CF::MemoryList>());
    auto sent = nlohmann::ordered_json::parse(reply.as<CF::MemoryList>()->entriesJson);
    ASSERT_TRUE(sent.is_array());
    EXPECT_GT(sent.size(), 150u);
    EXPECT_LT(sent.size(), 400u);
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(entries[i], sent[i]);  // the newest, unchanged

    // Follow-ups are kept in file order, oldest first: the last ones are kept.
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (int i = 0; i < 400; ++i)
        items.push_back({{"id", std::to_string(i)}, {"text", std::string(280, 't')}});
    fakes.followups->setList(items.dump());
    send(CF::GetFollowups{});
    reply = receiveControl();
    sent = nlohmann::ordered_json::parse(reply.as<CF::FollowupList>()->followupsJson);
    ASSERT_GT(sent.size(), 150u);
    EXPECT_EQ(items.back(), sent.back());
}

TEST(SessionRunnerFitList, FittingListsAreUnchangedAndHugeTextsAreClipped) {
    // A list that fits is sent byte for byte, whitespace and key order included.
    const std::string fits = "[ {\"b\":1, \"a\":2} ]";
    EXPECT_EQ(CF(CF::HistoryList{fits}), host::SessionRunner::fitListReply(CF::HistoryList{fits}, true));

    // One briefing with a body of 200 kB of multi-byte text: clipped to fit, still valid JSON.
    std::string body;
    for (int i = 0; i < 100000; ++i) body += "é";
    nlohmann::json briefings = nlohmann::json::array(
        {{{"date", "2026-01-02"}, {"body", body}}, {{"date", "2026-01-01"}, {"body", body}}});
    auto fitted = host::SessionRunner::fitListReply(CF::BriefingList{briefings.dump()}, true);
    ASSERT_TRUE(fitted);
    const std::string& text = fitted->as<CF::BriefingList>()->briefingsJson;
    EXPECT_LE(text.size() + 2, kit::FrameCodec::maxPayloadSize);
    auto sent = nlohmann::json::parse(text);
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ("2026-01-02", sent[0]["date"]);
    const std::string clipped = sent[0]["body"];
    EXPECT_EQ(0u, clipped.rfind("éé", 0));
    EXPECT_EQ("…", clipped.substr(clipped.size() - std::string("…").size()));

    // Which end is newest follows the time stamps when the items carry them: a history listed
    // oldest first keeps its last (newest) tasks.
    nlohmann::json tasks = nlohmann::json::array();
    for (int i = 0; i < 300; ++i) {
        tasks.push_back(
            {{"id", std::to_string(i)}, {"createdAt", 800000000 + i}, {"prompt", std::string(300, 'p')}});
    }
    auto history = host::SessionRunner::fitListReply(CF::HistoryList{tasks.dump()}, true, "createdAt");
    ASSERT_TRUE(history);
    auto kept = nlohmann::json::parse(history->as<CF::HistoryList>()->tasksJson);
    ASSERT_GT(kept.size(), 100u);
    EXPECT_EQ(tasks.back(), kept.back());
    EXPECT_EQ(tasks[300 - kept.size()], kept.front());

    // Text too large that is not a JSON array cannot be shortened: no reply.
    EXPECT_EQ(std::nullopt,
              host::SessionRunner::fitListReply(CF::ScheduleList{std::string(70000, 'x')}, false));
}

// A data store that breaks its promise never to fail.
class BrokenDataStore : public host::FakeAgentDataStore {
public:
    std::string historyJSON(int) override { throw std::runtime_error("disk on fire"); }
};

class SessionRunnerBrokenServiceTest : public SessionRunnerTest {
protected:
    SessionRunnerBrokenServiceTest() { fakes.dataStore = std::make_shared<BrokenDataStore>(); }
};

TEST_F(SessionRunnerBrokenServiceTest, AFailingServiceDropsTheFrameAndTheSessionGoesOn) {
    send(CF::GetHistory{});
    EXPECT_TRUE(framesUpToPong().empty());
    send(CF::GetMemory{});
    EXPECT_EQ(CF(CF::MemoryList{"[]"}), receiveControl());
}

TEST(SessionRunnerCreate, MissingServicesAreRefused) {
    IoThreads io{1};
    host::FakeAgentServices fakes;
    host::SessionRunner::Services services{fakes.services(),
                                           std::make_shared<kit::FakeWallClock>(),
                                           std::make_shared<platform::FakeScreenCapturer>(),
                                           std::make_shared<platform::FakeVideoEncoderFactory>(),
                                           {},
                                           {},
                                           {}};
    EXPECT_THROW(
        host::SessionRunner::create(io.executor(), nullptr, std::make_shared<host::FakeInputTranslator>(),
                                    std::make_shared<host::FakeActionPerformer>(), computerHello(), services),
        std::invalid_argument);
}

TEST_F(SessionRunnerTest, StartVideoStreamsChunksUntilStopVideo) {
    send(CF::StartVideo{30, std::nullopt});
    // Chunks arrive without being asked for.
    Frame first = receive();
    ASSERT_TRUE(first.is<kit::VideoChunk>());
    EXPECT_EQ(1u, first.as<kit::VideoChunk>()->frameID);
    EXPECT_TRUE(runner->isStreaming());

    // A second start while streaming is ignored.
    send(CF::StartVideo{60, std::nullopt});
    send(CF::StopVideo{});
    framesUpToPong(1);
    EXPECT_FALSE(runner->isStreaming());
    EXPECT_EQ(30, encoders->lastSettings()->fps);
    // Nothing follows the stop: the next frame after a second ping is its pong.
    send(CF::Ping{2});
    EXPECT_EQ(CF(CF::Pong{2}), receiveControl());
}

TEST_F(SessionRunnerTest, ZeroFpsNeverReachesTheEncoder) {
    send(CF::StartVideo{0, std::nullopt});
    Frame first = receive();
    ASSERT_TRUE(first.is<kit::VideoChunk>());
    EXPECT_EQ(1, encoders->lastSettings()->fps);
    send(CF::StopVideo{});
    framesUpToPong();
}

TEST_F(SessionRunnerTest, CaptureThatStopsSendsOneErrorAndANewStartWorks) {
    capturer->failCaptureAfter(2, "The display went away.");
    send(CF::StartVideo{60, std::nullopt});
    std::vector<CF> errors;
    while (errors.empty()) {
        Frame frame = receive();
        if (const auto* control = frame.as<CF>()) errors.push_back(*control);
    }
    EXPECT_EQ(
        CF(CF::Error{kit::ProtocolErrorCode::internalError, "screen capture failed: The display went away."}),
        errors[0]);
    // No second error behind the first.
    for (const auto& frame : framesUpToPong()) EXPECT_FALSE(frame.is<CF>());
    EXPECT_FALSE(runner->isStreaming());

    capturer->failCaptureAfter(1000000, "never");
    send(CF::StartVideo{60, std::nullopt});
    Frame next = receive();
    ASSERT_TRUE(next.is<kit::VideoChunk>());
    EXPECT_EQ(1u, next.as<kit::VideoChunk>()->frameID);
}

TEST_F(SessionRunnerTest, StartWithoutADisplayIsOneErrorFrame) {
    capturer->failListing("cannot open display");
    send(CF::StartVideo{30, std::nullopt});
    auto frames = framesUpToPong();
    ASSERT_EQ(1u, frames.size());
    const auto* error = frames[0].as<CF>()->as<CF::Error>();
    ASSERT_TRUE(error);
    EXPECT_EQ(kit::ProtocolErrorCode::internalError, error->code);
    EXPECT_EQ(0u, std::string(error->message).rfind("screen capture failed: ", 0));
    EXPECT_FALSE(runner->isStreaming());
}

}  // namespace
