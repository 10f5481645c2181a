// The host model on an Asio strand as its main thread: start-up order, relay responders of paired
// phones, the pairing window (a test phone pairing over local TCP and over a real relay, wrong
// codes, the time-out, re-opening), revocation, the login item and the clipboard.

#include "app/host/host_model.h"
#include "app/host/fake_deadline_scheduler.h"
#include "app/host/fake_session_accepting.h"
#include "app/host/file_peer_store.h"
#include "kit/crypto_error.h"
#include "kit/fake_wall_clock.h"
#include "kit/handshake_runner.h"
#include "kit/relay_transport.h"
#include "platform/fake/fake_login_item.h"
#include "platform/fake/fake_pasteboard.h"
#include "platform/fake/fake_reachability_probe.h"
#include "platform/linux/xdg_autostart_login_item.h"
#include "tests/kit/loopback.h"
#include "tests/kit/test_relay.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include <future>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::waitUntil;

// The calls of every start-up participant, in the order they happened.
class CallLog {
public:
    // Calls arrive from the main strand and from io threads while a test may be reading the list,
    // so the append takes the lock.
    void add(std::string call) {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(call));
    }
    // Returns a copy made under the lock, so a test can walk the list while start-up work is still
    // adding to it.
    std::vector<std::string> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }
    // The position of the first call that starts with `prefix`, or -1.
    int position(const std::string& prefix) const {
        // Works on one snapshot. The log only grows at its end, so positions taken from two
        // separate calls can still be compared with each other.
        const auto all = calls();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        }
        return -1;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
};

class FakeListener final : public host::LocalListening {
public:
    explicit FakeListener(CallLog& log) : log_(log) {}
    // The call is logged before the failure is thrown, so a refused start still shows in the log.
    // After a failure `handler` is not set, which means connectPhone() has nothing to hand a
    // connection to.
    void start(const std::string& name, TransportHandler onTransport) override {
        log_.add("listener.start(" + name + ")");
        if (failure) throw std::runtime_error(*failure);
        handler = std::move(onTransport);
    }
    // Set this before the model starts. Its text is what the model is expected to show as its last
    // error.
    std::optional<std::string> failure;
    TransportHandler handler;

private:
    // A reference, so the log must outlive the listener. The fixture ensures it by declaring `log`
    // before its listener.
    CallLog& log_;
};

// The accepter's calls go into the shared log too.
class LoggingAccepter final : public host::SessionAccepting {
public:
    // Only the two set-up calls are logged, because their order is what start-up is checked for.
    // Accept, serve and terminate pass straight to `inner`, which the fixture also holds and asks
    // about sessions, failures and its own calls.
    LoggingAccepter(CallLog& log, std::shared_ptr<host::FakeSessionAccepter> inner)
        : log_(log), inner_(std::move(inner)) {}
    void setLocalHello(const kit::HelloPayload& hello) override {
        log_.add("accepter.setLocalHello");
        inner_->setLocalHello(hello);
    }
    void setHandshakeFailureObserver(HandshakeFailureObserver observer) override {
        log_.add("accepter.setHandshakeFailureObserver");
        inner_->setHandshakeFailureObserver(std::move(observer));
    }
    asio::awaitable<void> accept(std::shared_ptr<kit::Transport> t, kit::X25519PrivateKey k,
                                 std::vector<kit::ResponderCandidate> c) override {
        return inner_->accept(std::move(t), std::move(k), std::move(c));
    }
    asio::awaitable<void> serve(std::shared_ptr<kit::Transport> t, kit::X25519PrivateKey k, kit::Bytes p,
                                kit::HandshakeAuthorizer a) override {
        return inner_->serve(std::move(t), std::move(k), std::move(p), std::move(a));
    }
    asio::awaitable<void> terminate(kit::PeerID peer) override { return inner_->terminate(std::move(peer)); }

private:
    CallLog& log_;
    std::shared_ptr<host::FakeSessionAccepter> inner_;
};

class LoggingProbe final : public platform::ReachabilityProbe {
public:
    LoggingProbe(CallLog& log, bool answer) : log_(log), answer_(answer) {}
    // Logs the exact address asked for and gives the same answer to every address. Answering true
    // lets the model keep the default relay of the settings file; answering false sends it to the
    // fallback relay.
    bool answers(const std::string& url) override {
        log_.add("probe(" + url + ")");
        return answer_;
    }

private:
    CallLog& log_;
    bool answer_;
};

// Both methods throw the same error, so the text the model shows does not depend on which of them
// it calls first.
class FailingIdentityStore final : public kit::IdentityStoring {
public:
    kit::DeviceIdentity loadOrCreateIdentity() override {
        throw kit::CryptoError::handshakeFailed("keychain read failed (-1)");
    }
    kit::X25519PrivateKey privateKey() override {
        throw kit::CryptoError::handshakeFailed("keychain read failed (-1)");
    }
};

// Counts how often the identity's private key is read.
class CountingIdentityStore final : public kit::IdentityStoring {
public:
    explicit CountingIdentityStore(const kit::X25519PrivateKey& key) : inner_(key) {}
    kit::DeviceIdentity loadOrCreateIdentity() override { return inner_.loadOrCreateIdentity(); }
    kit::X25519PrivateKey privateKey() override {
        // Counted before the inner store is asked, so each attempt to read the key counts.
        ++reads;
        return inner_.privateKey();
    }
    // Atomic because the model may read the key on another thread than the one on which the test
    // compares the count.
    std::atomic<int> reads{0};

private:
    kit::InMemoryIdentityStore inner_;
};

// The file store, whose writes can be made to fail as on a full disk.
class FullDiskPeerStore final : public kit::PeerStoring {
public:
    explicit FullDiskPeerStore(std::shared_ptr<host::FilePeerStore> inner) : inner_(std::move(inner)) {}
    std::optional<kit::PeerRecord> peer(const kit::PeerID& id) const override { return inner_->peer(id); }
    void upsert(const kit::PeerRecord& record) override {
        // The check comes before the inner store is touched, so a failed save leaves no record
        // behind: the phone is not paired, neither in memory nor on disk.
        if (full)
            throw kit::PeerStoreError(
                "Could not save the paired phones to peers.json: No space left on device");
        inner_->upsert(record);
    }
    void revoke(const kit::PeerID& id) override {
        // Unlike upsert, the change goes to the inner store first and the failure is reported
        // afterwards. The caller gets an error although the phone is already revoked, which is the
        // case where a revocation holds but is reported as not saved.
        inner_->revoke(id);
        if (full)
            throw kit::PeerStoreError(
                "Could not save the paired phones to peers.json: No space left on device");
    }
    std::vector<kit::PeerRecord> all() const override { return inner_->all(); }
    std::optional<std::string> loadProblem() const override { return inner_->loadProblem(); }
    // Flipped by the test thread while the model may be using the store from another thread.
    std::atomic<bool> full{false};

private:
    std::shared_ptr<host::FilePeerStore> inner_;
};

// A relay connection that can never be made: responder loops then just wait between attempts.
std::shared_ptr<kit::Transport> unreachableRelay(const std::string&, const kit::Bytes&) {
    throw kit::TransportError::connectionFailed("relay unreachable in this test");
}

// The usual order in a test is to adjust the fakes, call make(), then startAndSettle(), and from
// then on to touch the model only through onMain(), since its state belongs to the main strand.
// Storage, handshakes and TCP links are real; the listener, sessions, deadlines, clock and
// clipboard are fakes.
class HostModelTest : public ::testing::Test {
protected:
    HostModelTest() {
        // Written in the constructor because make() builds the HostSettings over this file. The
        // two different relay addresses let a test tell from relayURL whether the default or the
        // fallback was chosen.
        settingsFile = dir / "settings.json";
        test_support::writeFile(
            settingsFile,
            R"({"defaultRelayURL": "wss://relay.example/ws", "legacyRelayURL": "", "fallbackRelayURL": "wss://fallback.example/ws"})");
    }

    // Builds the model but does not start it. The members are copied into the services here, so
    // `peerStore`, `relayTransports` and the like must be set before the call; setting them later
    // does not reach the model. A second call replaces the model with a new one over the same
    // fakes.
    void make(std::vector<std::string> arguments = {}, bool defaultAnswers = true,
              std::shared_ptr<kit::IdentityStoring> identity = nullptr,
              std::optional<std::string> name = std::string("Studio")) {
        host::HostModel::Services services;
        // The main thread is a strand on the same io threads that serve the network and the
        // blocking work. Main-thread work runs one piece at a time, while a blocking call such as
        // the probe can run beside it.
        services.mainThread = main;
        services.network = io.executor();
        services.blocking = io.executor();
        services.identityStore =
            identity ? identity : std::make_shared<kit::InMemoryIdentityStore>(computerKey);
        // A test that sets `peerStore` overrides the plain file store, for example to make writes
        // fail; `peers` then remains available to look at what was really stored.
        services.peerStore = peerStore ? peerStore : peers;
        services.listener = listener;
        services.accepter = std::make_shared<LoggingAccepter>(log, accepter);
        services.loginItem = loginItem;
        services.pasteboard = pasteboard;
        services.deadlines = deadlines;
        services.clock = clock;
        services.settings = std::make_shared<host::HostSettings>(settingsFile);
        services.probe = std::make_shared<LoggingProbe>(log, defaultAnswers);
        services.launchArguments = std::move(arguments);
        services.dataFolder = dir / "data";
        services.computerName = std::move(name);
        services.accessibilityTrusted = [] { return true; };
        // These hooks stand in for the real participants and leave nothing but a log entry, so
        // their place in the start-up order can be checked.
        services.startScheduleRunner = [this] { log.add("scheduleRunner.start"); };
        services.startBrainWatcher = [this] { log.add("brainWatcher.start"); };
        services.migrateLegacyKey = [this] { log.add("credentials.migrateLegacyKeyIfNeeded"); };
        // A responder whose connection fails retries after a short pause, which keeps tests with
        // the unreachable relay from waiting long between attempts.
        services.relayBackoff = 10ms;
        services.makeRelayTransport = relayTransports;
        model = host::HostModel::create(std::move(services));
    }

    // Runs `f` on the model's main thread and waits for it.
    template <typename F>
    auto onMain(F f) {
        // The packaged task carries the return value of `f`, or an exception it throws, back to
        // the calling thread. Do not call onMain() from code that already runs on the main strand:
        // the posted task could not start while its caller blocks there, and the wait would run
        // into the limit.
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        main->post([&task] { task(); });
        // The limit turns a blocked main strand into an error with a text, where a plain get()
        // would hang the whole run.
        if (result.wait_for(20s) != std::future_status::ready) throw std::runtime_error("main thread stuck");
        return result.get();
    }
    // Relay loops and sessions end before the executor goes away, so no coroutine is left
    // suspended on a connection at exit.
    void TearDown() override {
        // A test that ends before make() has no model to stop.
        if (!model) return;
        // A start-up still resolving the relay may start responders after the first stop.
        EXPECT_TRUE(waitUntil([&] {
            // The whole pass of stopping, closing and checking is repeated, since one pass may
            // come too early. It ends when no loop is active and no responder is listed any more.
            onMain([&] {
                for (const auto& id : model->relayReachability().responderIds())
                    model->relayReachability().stopResponder(id);
            });
            accepter->closeAllAndWait();
            return model->relayReachability().activeLoops() == 0 &&
                   onMain([&] { return model->relayReachability().responderIds().empty(); });
        }));
        EXPECT_TRUE(accepter->closeAllAndWait());
        // The last owner in the fixture lets go on the main strand, so the model is torn down
        // there like any other use of its state.
        onMain([&] { model.reset(); });
    }

    // Waits until `condition` holds when read on the main thread.
    bool eventuallyOnMain(const std::function<bool()>& condition) {
        // Each poll is a full round trip through the main strand, so the condition may read model
        // state without a lock and sees the effect of main-thread work queued before it.
        return waitUntil([&] { return onMain(condition); });
    }
    // Starts the model and waits for task A to have chosen the relay endpoint.
    void startAndSettle() {
        // The ASSERTs below leave only this helper when they fail, not the test that called it;
        // the failure is still recorded.
        onMain([&] { model->start(); });
        // Either entry is enough to go on, so the wait also ends for a start that reaches the
        // accepter without having logged a probe. The wait that tests depend on is the one for
        // relayURL below.
        ASSERT_TRUE(waitUntil([&] {
            return log.position("probe") >= 0 || log.position("accepter.setHandshakeFailureObserver") >= 0;
        }));
        onMain([] {});
        ASSERT_TRUE(eventuallyOnMain([&] { return model->relayURL.get().has_value(); }));
    }
    // A phone connecting over local TCP and running its half of the handshake.
    std::future<kit::SessionKeys> phoneConnects(const kit::X25519PrivateKey& phone, kit::Bytes prologue,
                                                std::shared_ptr<kit::TcpTransport>* keep = nullptr) {
        auto link = connectPhone();
        // With `keep` the test holds the phone's end after the handshake, as it must when it wants
        // to see a live session. Without it nothing in the test keeps the connection once the
        // coroutine has finished.
        if (keep) *keep = link;
        // The coroutine takes everything as parameters and captures nothing. Parameters are copied
        // into the coroutine's frame, whereas captures would live in the temporary lambda, which
        // is gone before the handshake ends.
        return kit_test::spawn(
            io.executor(),
            [](std::shared_ptr<kit::TcpTransport> link, kit::X25519PrivateKey phone,
               kit::X25519PublicKey computer, kit::Bytes prologue) -> asio::awaitable<kit::SessionKeys> {
                co_return co_await kit::NoisePatternHandshake().performInitiator(*link, phone, computer,
                                                                                 prologue);
            }(link, phone, computerKey.publicKey(), std::move(prologue)));
    }
    // A phone's connection, handed to the model as the listener hands it (not yet started); the
    // phone's end, started.
    std::shared_ptr<kit::TcpTransport> connectPhone() {
        // The model must have been started successfully first, because the listener receives its
        // handler in start().
        auto sockets = kit_test::connectedSockets(io.io());
        listener->handler(std::make_shared<kit::TcpTransport>(std::move(sockets.accepted)));
        auto dialled = std::make_shared<kit::TcpTransport>(std::move(sockets.dialled));
        kit_test::runSync(io.executor(), dialled->start());
        return dialled;
    }
    // Reads the code and token out of the pairing link itself, as a scanning phone would, so the
    // link's format is exercised too. Called while a window is open, it replaces that window with
    // a new one.
    kit::PairingPayload openWindow() {
        onMain([&] { model->startPairing(); });
        const auto url = onMain([&] { return model->activePairingURL.get(); });
        EXPECT_TRUE(url.has_value());
        return kit::PairingPayload::parse(*url);
    }
    // Reads the file afresh from disk instead of asking the store, so it proves that a change was
    // written and not just held in memory.
    nlohmann::json peersFile() {
        return nlohmann::json::parse(test_support::readFile(dir / "data" / "peers.json"));
    }
    // The ID and the stored key come from the same public key, so the record matches the phoneID a
    // test derives for itself. The name "Phone" and the time 700,000,000 differ from the "iPhone"
    // and 800,000,000 that a pairing in these tests stores, so a prepared record cannot be
    // mistaken for a paired one.
    kit::PeerRecord record(const kit::X25519PrivateKey& key, std::optional<kit::Bytes> token,
                           bool revoked = false) {
        const auto& raw = key.publicKey().raw();
        return kit::PeerRecord{kit::PeerID::fromPublicKey(raw),
                               kit::Bytes(raw.begin(), raw.end()),
                               "Phone",
                               700'000'000,
                               revoked,
                               token};
    }

    // Members are destroyed in reverse order, so being first keeps the folder until everything
    // that reads or writes in it is gone.
    test_support::TempDir dir;
    std::filesystem::path settingsFile;
    // Outlives the io threads: work still running at the end (a relay probe of a second start)
    // writes to it until the threads are joined.
    CallLog log;
    // Must stay above `main`, whose initializer takes its executor from here, and below `log` and
    // `dir`, which the threads still use until they are joined.
    kit_test::IoThreads io{4};
    std::shared_ptr<host::StrandMainThread> main = std::make_shared<host::StrandMainThread>(io.executor());
    std::shared_ptr<host::FilePeerStore> peers = std::make_shared<host::FilePeerStore>(dir / "data");
    std::shared_ptr<kit::PeerStoring> peerStore;  // when set, the model's store instead of `peers`
    std::shared_ptr<FakeListener> listener = std::make_shared<FakeListener>(log);
    std::shared_ptr<host::FakeSessionAccepter> accepter = std::make_shared<host::FakeSessionAccepter>();
    std::shared_ptr<platform::FakeLoginItem> loginItem = std::make_shared<platform::FakeLoginItem>();
    std::shared_ptr<platform::FakePasteboard> pasteboard = std::make_shared<platform::FakePasteboard>();
    std::shared_ptr<host::FakeDeadlineScheduler> deadlines = std::make_shared<host::FakeDeadlineScheduler>();
    // Stands still at this value, which therefore is the exact pairedAt expected of a phone paired
    // in a test.
    std::shared_ptr<kit::FakeWallClock> clock = std::make_shared<kit::FakeWallClock>(800'000'000.0);
    // Throws for any address by default. An empty factory makes the model open real relay
    // connections instead.
    host::RelayReachability::TransportFactory relayTransports = unreachableRelay;
    // The default identity store holds this key and simulated phones dial its public half. An
    // identity store given to make() must use the same key if phones are to get through.
    kit::X25519PrivateKey computerKey = kit::X25519PrivateKey::generate();
    std::shared_ptr<host::HostModel> model;
};

TEST_F(HostModelTest, StartUpRunsInItsOrderAndStartsRespondersForUsablePeersOnly) {
    const auto paired = kit::X25519PrivateKey::generate();
    const auto revoked = kit::X25519PrivateKey::generate();
    const auto tokenless = kit::X25519PrivateKey::generate();
    // Three peers, one per case: with a token, revoked with a token, and without a token. Only the
    // first is usable, as a responder needs a rendezvous token and a peer that is still allowed.
    peers->upsert(record(paired, kit::Bytes(16, 1)));
    peers->upsert(record(revoked, kit::Bytes(16, 2), true));
    peers->upsert(record(tokenless, std::nullopt));
    loginItem->setState(true);
    make();

    // The checks share one turn of the main strand with start(), so main-thread work that start()
    // queued cannot run before they have read the state.
    onMain([&] {
        model->start();
        // Before start() returns only these have happened; the accepter waits for task A.
        EXPECT_EQ(log.calls(), (std::vector<std::string>{"listener.start(Studio)", "brainWatcher.start",
                                                         "credentials.migrateLegacyKeyIfNeeded"}));
        // Started, but not advertising until the listener says the announcement went through.
        EXPECT_FALSE(model->isAdvertising.get());
        EXPECT_TRUE(model->launchAtLogin.get());
        EXPECT_TRUE(model->isAccessibilityTrusted.get());
    });
    // The probe has answered once a relay address is set, so the log positions compared below
    // already exist.
    ASSERT_TRUE(eventuallyOnMain([&] { return model->relayURL.get().has_value(); }));
    EXPECT_EQ(onMain([&] { return model->relayURL.get(); }), std::string("wss://relay.example/ws"));
    EXPECT_LT(log.position("credentials"), log.position("accepter.setLocalHello"));
    EXPECT_LT(log.position("accepter.setLocalHello"), log.position("accepter.setHandshakeFailureObserver"));
    EXPECT_LT(log.position("accepter.setHandshakeFailureObserver"),
              log.position("probe(https://relay.example/)"));
    // The schedule runner is held only to coming after the key migration. Its order against the
    // accepter and the probe is left open.
    EXPECT_GT(log.position("scheduleRunner.start"), log.position("credentials"));

    bool ranAfterStartUp = false;
    onMain([&] { model->afterStartUp([&] { ranAfterStartUp = true; }); });
    // An empty turn: a callback that was posted to the main strand by the line above runs before
    // this returns.
    onMain([] {});
    EXPECT_TRUE(onMain([&] { return ranAfterStartUp; }));

    const auto hello = accepter->hello();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->deviceName, "Studio");
    EXPECT_EQ(hello->hostOS, kit::HostOS::macOS);
    EXPECT_EQ(hello->wireMin, 1);
    EXPECT_EQ(hello->wireMax, 1);

    const auto ids = onMain([&] { return model->relayReachability().responderIds(); });
    EXPECT_EQ(ids,
              std::vector<std::string>{kit::PeerID::fromPublicKey(paired.publicKey().raw()).fingerprint()});

    // A second start() does not start the listener again.
    onMain([&] { model->start(); });
    // One start makes two calls to the accepter, the hello and the failure observer. Four calls
    // therefore mean that the second start has come this far too, and the count below is not taken
    // too early.
    ASSERT_TRUE(waitUntil([&] { return accepter->calls().size() >= 4; }));
    const auto calls = log.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "listener.start(Studio)"), 1);
}

TEST_F(HostModelTest, ListenerFailureShowsItsTextAndANamelessComputerIsMac) {
    listener->failure = "The address is already in use.";
    // The probe answers false and there is no computer name. Start-up must still get through to
    // the accepter and the relay choice although the listener has failed, which is what
    // startAndSettle() waits for.
    make({}, false, nullptr, std::nullopt);
    startAndSettle();
    onMain([&] {
        EXPECT_FALSE(model->isAdvertising.get());
        EXPECT_EQ(model->lastError.get(), std::string("The address is already in use."));
        EXPECT_EQ(model->deviceName(), "Mac");
        EXPECT_EQ(model->relayURL.get(), std::string("wss://fallback.example/ws"));
    });
    EXPECT_EQ(accepter->hello()->deviceName, "Mac");
}

TEST_F(HostModelTest, ListenerStatusAfterStartUpIsMirrored) {
    make();
    startAndSettle();
    int notified = 0;
    onMain([&] {
        // Observing does not itself notify. From false, the four status changes give true (1),
        // unchanged, false (2) and true (3), hence the three notifications expected below.
        model->isAdvertising.observe([&](const bool&) { ++notified; });
        model->listenerStatusChanged(true, std::nullopt);  // announced
        model->listenerStatusChanged(true, std::nullopt);  // unchanged: nobody hears of it
        model->listenerStatusChanged(false, std::string("Daemon not running"));
        EXPECT_FALSE(model->isAdvertising.get());
        EXPECT_EQ(model->lastError.get(), std::string("Daemon not running"));
        model->listenerStatusChanged(true, std::nullopt);
        EXPECT_TRUE(model->isAdvertising.get());
        EXPECT_EQ(model->lastError.get(), std::string("Daemon not running"));  // never cleared
        EXPECT_EQ(notified, 3);
    });
}

TEST_F(HostModelTest, PhonePairsOverLocalTcpThenItsOwnResponderStarts) {
    // The fixture's transport factory throws for any address, so this relay is never dialled; the
    // responders are listed as running all the same.
    make({"--relay", "ws://127.0.0.1:9/ws"});
    startAndSettle();
    const auto payload = openWindow();
    EXPECT_EQ(payload.deviceName, "Studio");
    EXPECT_EQ(payload.pairingVersion, 2);
    EXPECT_EQ(onMain([&] { return model->activeSAS.get(); }), payload.sas);
    // No phone is stored yet, so the window's own responder is the only one.
    EXPECT_EQ(onMain([&] { return model->relayReachability().responderIds(); }),
              std::vector<std::string>{"pairing"});

    const auto phone = kit::X25519PrivateKey::generate();
    const auto phoneID = kit::PeerID::fromPublicKey(phone.publicKey().raw());
    // The prologue carries what the pairing link told the phone. Both ends mix it into the Noise
    // handshake, so a phone with another code fails there without the code itself being compared
    // in the open.
    auto paired = phoneConnects(phone, payload.pairingPrologue());
    ASSERT_EQ(paired.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(paired.get().peerID, kit::PeerID::fromPublicKey(computerKey.publicKey().raw()));

    // The phone's half can finish before the model has closed the window on its main strand, so
    // the closing has to be waited for.
    ASSERT_TRUE(eventuallyOnMain([&] { return !model->isPairing.get(); }));
    onMain([&] {
        EXPECT_EQ(model->activePairingURL.get(), std::nullopt);
        EXPECT_EQ(model->activeSAS.get(), std::nullopt);
        EXPECT_TRUE(model->relayReachability().isRunning(phoneID.fingerprint()));
        // The window's responder, which waited at the relay with the phone's token, is gone.
        EXPECT_EQ(model->relayReachability().responderIds(), std::vector<std::string>{phoneID.fingerprint()});
    });
    const auto stored = peers->peer(phoneID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->displayName, "iPhone");
    // The token of the pairing window becomes the phone's lasting token, under which its own
    // responder then waits at the relay.
    EXPECT_EQ(stored->rendezvousToken, payload.rendezvousToken);
    EXPECT_EQ(stored->pairedAt, 800'000'000.0);
    EXPECT_FALSE(stored->isRevoked);
    const auto file = peersFile();
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(file[0]["displayName"], "iPhone");

    // A second phone with the same code is refused.
    auto second = phoneConnects(kit::X25519PrivateKey::generate(), payload.pairingPrologue());
    ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
    EXPECT_ANY_THROW(second.get());
    EXPECT_EQ(peers->all().size(), 1u);
}

TEST_F(HostModelTest, PhonePairsThroughTheRelay) {
    test_support::TempDir relayDir;
    kit_test::TestRelay relay(relayDir.path());
    // Has to happen before make(), which copies the factory into the services.
    relayTransports = {};  // real relay connections
    make({"--relay", relay.url()});
    startAndSettle();
    const auto payload = openWindow();

    const auto phone = kit::X25519PrivateKey::generate();
    const auto phoneID = kit::PeerID::fromPublicKey(phone.publicKey().raw());
    // The token is what brings the two ends together: the window's responder waits at the relay
    // under the same one.
    auto link = std::make_shared<kit::RelayTransport>(io.executor(), relay.url(), payload.rendezvousToken);
    auto paired = kit_test::spawn(
        io.executor(),
        [](std::shared_ptr<kit::RelayTransport> link, kit::X25519PrivateKey phone,
           kit::X25519PublicKey computer, kit::Bytes prologue) -> asio::awaitable<kit::SessionKeys> {
            co_await link->start();
            co_return co_await kit::NoisePatternHandshake().performInitiator(*link, phone, computer,
                                                                             prologue);
        }(link, phone, computerKey.publicKey(), payload.pairingPrologue()));
    ASSERT_EQ(paired.wait_for(20s), std::future_status::ready);
    paired.get();

    ASSERT_TRUE(eventuallyOnMain([&] { return !model->isPairing.get(); }));
    EXPECT_EQ(peers->peer(phoneID)->rendezvousToken, payload.rendezvousToken);
    EXPECT_EQ(peersFile()[0]["displayName"], "iPhone");
    EXPECT_TRUE(onMain([&] { return model->relayReachability().isRunning(phoneID.fingerprint()); }));
    // The connection that was used for pairing goes on as a live session, even though the window
    // has closed and the phone's own responder is already running.
    EXPECT_TRUE(accepter->waitUntil(
        [&](const host::FakeSessionAccepter& a) { return a.liveSessions(phoneID) == 1; }));

    // The phone leaves; the pairing loop ends after that pass and the phone's own responder
    // takes the token's one relay connection.
    link->close();
    EXPECT_TRUE(eventuallyOnMain([&] { return !model->relayReachability().isRunning("pairing"); }));
    EXPECT_TRUE(accepter->waitUntil(
        [&](const host::FakeSessionAccepter& a) { return a.liveSessions(phoneID) == 0; }));
    // The pairing responder's connection and the phone's, then the phone's own responder's.
    EXPECT_NO_THROW(relay.waitFor(kit::hexEncodedString(payload.rendezvousToken), "first", 3));
}

TEST_F(HostModelTest, ThreeWrongCodesCloseTheWindowWithTheText) {
    make();
    startAndSettle();
    const auto payload = openWindow();
    auto wrong = payload;
    // The wrong code must differ even when the random real one happens to be "000000", so that
    // case uses "000001". The token stays right, leaving the code as the sole reason for the
    // refusal.
    wrong.sas = payload.sas == "000000" ? "000001" : "000000";
    const auto phone = kit::X25519PrivateKey::generate();
    // Attempts 1 and 2 leave the window open and attempt 3 closes it. Attempt 4 meets a closed
    // window: it fails as well, but the mismatch count stays at min(4, 3) = 3.
    for (int attempt = 1; attempt <= 4; ++attempt) {
        auto outcome = phoneConnects(phone, wrong.pairingPrologue());
        ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
        EXPECT_ANY_THROW(outcome.get());
        ASSERT_TRUE(
            accepter->waitUntil([&](const host::FakeSessionAccepter& a) { return a.failures() == attempt; }));
        onMain([] {});  // the mismatch reaches the main thread through one more hop
        onMain([] {});
        onMain([&] {
            EXPECT_EQ(model->isPairing.get(), attempt < 3) << attempt;
            EXPECT_EQ(model->pairingMismatches(), std::min(attempt, 3));
        });
    }
    onMain([&] {
        EXPECT_EQ(model->lastError.get(), std::string("Pairing closed after 3 attempts with the wrong code. "
                                                      "Start pairing again to get a new code."));
        EXPECT_EQ(model->activeSAS.get(), std::nullopt);
    });
    EXPECT_TRUE(peers->all().empty());
    openWindow();
    EXPECT_EQ(onMain([&] { return model->pairingMismatches(); }), 0);  // counts from zero again
}

TEST_F(HostModelTest, WindowClosesAfter120SecondsOnItsClock) {
    make({"--relay", "ws://127.0.0.1:9/ws"});
    startAndSettle();
    // A leftover file from before the window opened. Closing the window must remove it.
    test_support::writeFile(dir / "data" / "pairing.url", "stale");
    openWindow();
    // At 119 s the window must still be open; the one further second makes 120 and reaches the
    // deadline. The empty turn afterwards gives a callback that fired too early the chance to
    // show.
    deadlines->advance(119s);
    onMain([] {});
    EXPECT_TRUE(onMain([&] { return model->isPairing.get(); }));
    deadlines->advance(1s);
    ASSERT_TRUE(eventuallyOnMain([&] { return !model->isPairing.get(); }));
    onMain([&] {
        EXPECT_EQ(model->activePairingURL.get(), std::nullopt);
        EXPECT_TRUE(model->relayReachability().responderIds().empty());  // "pairing" cancelled
    });
    EXPECT_FALSE(std::filesystem::exists(dir / "data" / "pairing.url"));

    // Cancelling and opening again at once gives the new window its full 120 s.
    openWindow();
    onMain([&] { model->stopPairing(); });
    openWindow();
    // The window was opened with the fake time at 120 s, so its deadline is 240 s and this advance
    // stops at 239 s.
    deadlines->advance(119s);
    onMain([] {});
    EXPECT_TRUE(onMain([&] { return model->isPairing.get(); }));
    // The single pending deadline belongs to the new window. A second one would mean that the
    // cancelled window's deadline was still armed.
    EXPECT_EQ(deadlines->pending(), 1u);
}

TEST_F(HostModelTest, ReopeningDisarmsTheOldCodeEvenForAHandshakeAlreadyUnderWay) {
    make();
    startAndSettle();
    const auto first = openWindow();
    // The phone's connection arrives while the first window is open, so it is offered the first
    // window's candidate; the phone then sends its code after a new window replaced the first.
    auto dialled = connectPhone();
    // Opening the second window before the accepter has the connection would offer it the second
    // window's candidate and miss the case.
    ASSERT_TRUE(accepter->waitUntil([](const host::FakeSessionAccepter& a) {
        const auto calls = a.calls();
        return std::find(calls.begin(), calls.end(), "accept") != calls.end();
    }));
    const auto second = openWindow();
    // Code and token are compared together, because two short codes alone may be equal by chance.
    EXPECT_NE(first.sas + kit::hexEncodedString(first.rendezvousToken),
              second.sas + kit::hexEncodedString(second.rendezvousToken));
    const auto phone = kit::X25519PrivateKey::generate();
    auto outcome = kit_test::spawn(
        io.executor(), kit::NoisePatternHandshake().performInitiator(*dialled, phone, computerKey.publicKey(),
                                                                     first.pairingPrologue()));
    ASSERT_EQ(outcome.wait_for(20s), std::future_status::ready);
    EXPECT_ANY_THROW(outcome.get());
    EXPECT_TRUE(peers->all().empty());
    // The refused old code must not cost the new window anything: it stays open.
    EXPECT_TRUE(onMain([&] { return model->isPairing.get(); }));
}

TEST_F(HostModelTest, RevokeEndsTheLiveSessionAndTheResponder) {
    const auto phone = kit::X25519PrivateKey::generate();
    const auto phoneID = kit::PeerID::fromPublicKey(phone.publicKey().raw());
    // Stored before the model starts, so that start-up itself begins the responder that the
    // revocation has to stop.
    peers->upsert(record(phone, kit::Bytes(16, 7)));
    make({"--relay", "ws://127.0.0.1:9/ws"});
    startAndSettle();
    std::shared_ptr<kit::TcpTransport> link;
    // A phone that is already paired connects with an empty prologue; it is known by its key, not
    // by a code. The link is kept so that the session is still live when the phone is revoked.
    auto session = phoneConnects(phone, {}, &link);
    ASSERT_EQ(session.wait_for(20s), std::future_status::ready);
    session.get();
    ASSERT_TRUE(accepter->waitUntil(
        [&](const host::FakeSessionAccepter& a) { return a.liveSessions(phoneID) == 1; }));
    EXPECT_TRUE(onMain([&] { return model->relayReachability().isRunning(phoneID.fingerprint()); }));

    onMain([&] { model->revoke(phoneID); });
    // Revoking marks the record and keeps it, both in the store and in the file.
    EXPECT_TRUE(peers->peer(phoneID)->isRevoked);
    EXPECT_TRUE(peersFile()[0]["isRevoked"].get<bool>());
    EXPECT_TRUE(onMain([&] { return model->relayReachability().responderIds().empty(); }));
    // The session ends on the accepter's side some time after revoke() has returned, so this is
    // waited for.
    EXPECT_TRUE(accepter->waitUntil(
        [&](const host::FakeSessionAccepter& a) { return a.liveSessions(phoneID) == 0; }));

    // The revoked phone is refused from now on.
    auto again = phoneConnects(phone, {});
    ASSERT_EQ(again.wait_for(20s), std::future_status::ready);
    EXPECT_ANY_THROW(again.get());
}

TEST_F(HostModelTest, LoginItemSwitchWritesRemovesAndShowsFailures) {
    make();
    const auto item = std::make_shared<platform::XdgAutostartLoginItem>(
        dir / "autostart", std::vector<std::string>{"/usr/bin/velmora"});
    // Rebuild the model over the real autostart entry.
    host::HostModel::Services s;
    s.mainThread = main;
    s.network = io.executor();
    s.blocking = io.executor();
    s.identityStore = std::make_shared<kit::InMemoryIdentityStore>(computerKey);
    s.peerStore = peers;
    s.listener = listener;
    s.accepter = accepter;
    s.loginItem = item;
    s.deadlines = deadlines;
    s.clock = clock;
    s.settings = std::make_shared<host::HostSettings>(settingsFile);
    s.probe = std::make_shared<platform::FakeReachabilityProbe>();
    s.dataFolder = dir / "data";
    // Replaces the model from make() before it was ever started. The switch works without start(),
    // so this one is not started either.
    model = host::HostModel::create(std::move(s));
    int notified = 0;
    onMain([&] {
        model->launchAtLogin.observe([&](const bool&) { ++notified; });
        model->setLaunchAtLogin(true);
        EXPECT_TRUE(model->launchAtLogin.get());
        EXPECT_TRUE(std::filesystem::exists(item->entryPath()));
        // One change to true and one to false make the two notifications expected below; repeating
        // true adds none.
        model->setLaunchAtLogin(true);  // no change, no notification
        model->setLaunchAtLogin(false);
        EXPECT_FALSE(model->launchAtLogin.get());
        EXPECT_FALSE(std::filesystem::exists(item->entryPath()));
        EXPECT_EQ(notified, 2);
    });

    // Goes back to a model over the fake login item, which can be told to fail.
    make();
    loginItem->failWith(std::make_error_code(std::errc::permission_denied),
                        "could not write the autostart entry");
    onMain([&] {
        model->setLaunchAtLogin(true);
        // The switch shows the login item's real state, not the one asked for, so it stays off
        // after the failure.
        EXPECT_FALSE(model->launchAtLogin.get());
        EXPECT_EQ(model->lastError.get(),
                  std::string("could not write the autostart entry: Permission denied"));
    });
}

TEST_F(HostModelTest, IdentityFailureKeepsTheWindowClosed) {
    make({}, true, std::make_shared<FailingIdentityStore>());
    onMain([&] {
        // The model has not been started, so opening the window must find out about the identity
        // by itself. No window opens without it.
        model->startPairing();
        EXPECT_FALSE(model->isPairing.get());
        EXPECT_EQ(model->lastError.get(),
                  std::string("Could not load device identity: keychain read failed (-1)"));
    });
}

TEST_F(HostModelTest, TheIdentityIsReadAtStartNotForEachConnection) {
    auto identity = std::make_shared<CountingIdentityStore>(computerKey);
    // A peer without a token, so no responder is started for it at the relay.
    peers->upsert(record(kit::X25519PrivateKey::generate(), std::nullopt));
    make({}, true, identity);
    startAndSettle();
    EXPECT_EQ(identity->reads, 1);
    const auto phone = kit::X25519PrivateKey::generate();
    // Added to the store after start-up and still let in: peers are looked up when a phone
    // connects, while the private key read at the start is reused. Five connections leave the
    // count at 1.
    peers->upsert(record(phone, std::nullopt));
    for (int i = 0; i < 5; ++i) {
        auto connected = phoneConnects(phone, {});
        ASSERT_EQ(connected.wait_for(20s), std::future_status::ready);
        connected.get();
    }
    EXPECT_EQ(identity->reads, 1);
}

TEST_F(HostModelTest, AnIdentityThatFailedAtStartIsShownAndNoConnectionIsAnswered) {
    const auto phone = kit::X25519PrivateKey::generate();
    peers->upsert(record(phone, std::nullopt));
    make({}, true, std::make_shared<FailingIdentityStore>());
    onMain([&] { model->start(); });
    // The problem is already visible in the main-thread turn after start(), with no waiting for
    // the relay choice.
    EXPECT_EQ(onMain([&] { return model->lastError.get(); }),
              std::string("Could not load device identity: keychain read failed (-1)"));
    auto refused = phoneConnects(phone, {});
    ASSERT_EQ(refused.wait_for(20s), std::future_status::ready);
    EXPECT_ANY_THROW(refused.get());
}

TEST_F(HostModelTest, APairingThatCannotBeSavedFailsAndTheWindowStaysOpenForAnotherTry) {
    // Wraps the fixture's own store, so `peers` shows what got through to the real one.
    auto store = std::make_shared<FullDiskPeerStore>(peers);
    peerStore = store;
    make();
    startAndSettle();
    const auto payload = openWindow();
    const auto phone = kit::X25519PrivateKey::generate();
    const auto phoneID = kit::PeerID::fromPublicKey(phone.publicKey().raw());

    store->full = true;
    auto refused = phoneConnects(phone, payload.pairingPrologue());
    ASSERT_EQ(refused.wait_for(20s), std::future_status::ready);
    // The phone's half fails as well, so the phone does not take itself for paired while the
    // computer has no record of it.
    EXPECT_ANY_THROW(refused.get());
    ASSERT_TRUE(eventuallyOnMain([&] { return model->lastError.get().has_value(); }));
    onMain([&] {
        EXPECT_EQ(model->lastError.get(), std::string("Pairing failed: Could not save the paired phones to "
                                                      "peers.json: No space left on device"));
        EXPECT_TRUE(model->isPairing.get());
        EXPECT_EQ(model->activeSAS.get(), payload.sas);
        EXPECT_EQ(model->pairingMismatches(), 0);  // not a wrong code
    });
    EXPECT_FALSE(peers->peer(phoneID));

    store->full = false;
    // The same code works on the second try, because the failed save neither closed the window nor
    // used up the code.
    auto paired = phoneConnects(phone, payload.pairingPrologue());
    ASSERT_EQ(paired.wait_for(20s), std::future_status::ready);
    paired.get();
    ASSERT_TRUE(eventuallyOnMain([&] { return !model->isPairing.get(); }));
    EXPECT_EQ(peersFile().size(), 1u);

    // A revocation that cannot be saved holds for this run and says so.
    store->full = true;
    onMain([&] {
        model->revoke(phoneID);
        EXPECT_THAT(model->lastError.get().value_or(""),
                    testing::HasSubstr(
                        "The phone is revoked until Velmora quits, but the change could not be saved"));
    });
    // The inner store took the revocation before the wrapper threw, so the phone is locked out
    // despite the error.
    EXPECT_FALSE(peers->isAuthorized(phoneID));
}

TEST_F(HostModelTest, AnUnreadablePeersFileIsShownAsAProblemAtStart) {
    test_support::TempDir broken;
    // A folder in the place of the file makes reading it fail. It must exist before the store is
    // created, as the store reports a problem found while loading.
    std::filesystem::create_directories(broken / "peers.json");
    peerStore = std::make_shared<host::FilePeerStore>(broken.path());
    make();
    onMain([&] { model->start(); });
    EXPECT_THAT(onMain([&] { return model->lastError.get(); }).value_or(""),
                testing::HasSubstr("Could not read the paired phones from "));
}

TEST_F(HostModelTest, CopiedLinkIsClearedOnCloseUnlessSomethingElseWasCopied) {
    make();
    onMain([&] { model->copyPairingLink(); });
    EXPECT_EQ(pasteboard->changeCount(), 0);  // no window: the clipboard is untouched

    const auto payload = openWindow();
    onMain([&] {
        model->copyPairingLink();
        EXPECT_EQ(pasteboard->text(), payload.urlString());
        // The link admits a phone, so it is put on the clipboard marked as concealed.
        EXPECT_TRUE(pasteboard->concealed());
        model->stopPairing();
        EXPECT_EQ(pasteboard->text(), std::nullopt);
    });
    openWindow();
    onMain([&] {
        model->copyPairingLink();
        // The clipboard no longer holds the link, so closing the window must leave the newer text
        // alone.
        pasteboard->copyFromElsewhere("shopping list");
        model->stopPairing();
        EXPECT_EQ(pasteboard->text(), std::string("shopping list"));
    });
}

TEST(Observable, NotifiesOnlyOnChange) {
    host::Observable<std::optional<std::string>> value;
    std::vector<std::optional<std::string>> seen;
    value.observe([&](const auto& v) { seen.push_back(v); });
    // The value starts out as nullopt, so this sets what is already there and nobody is told. Of
    // the four calls only the first "a" and the final nullopt change anything.
    value.set(std::nullopt);
    value.set("a");
    value.set("a");
    value.set(std::nullopt);
    EXPECT_EQ(seen, (std::vector<std::optional<std::string>>{"a", std::nullopt}));
}

}  // namespace
