/*
 * Runs the host's remote control on the main thread, from start-up through pairing windows to
 * revocation. A local connection travels from the listener through handle() to the accepter with a
 * list of candidates, while relay connections are answered by responders that carry their own
 * authoriser. Authorisers hold the peer store and the gate directly and the model weakly, so they
 * can run on other threads and post their results back. An open window consists of a payload, a
 * gate, a timer and a number: startPairing() sets them, and completePairing() or stopPairing()
 * takes the window down. Relay responders need relayURL, so start() launches them after the
 * endpoint has been chosen.
 */
#include "app/host/host_model.h"

#include "app/host/relay_endpoint_choice.h"
#include "kit/crypto_error.h"
#include "kit/halcyrine.h"
#include "platform/log.h"

#include <algorithm>
#include <system_error>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace host {

namespace asio = boost::asio;

namespace {

const platform::Logger& log() {
    static const platform::Logger logger("host");
    return logger;
}

}  // namespace

// With the limit at 3 the text begins "Pairing closed after 3 attempts", so it follows the
// constant if that changes.
std::string pairingClosedAfterWrongCodesText() {
    return "Pairing closed after " + std::to_string(HostModel::pairingMismatchLimit) +
           " attempts with the wrong code. Start pairing again to get a new code.";
}

// A CryptoError with a non-empty reason() supplies the text; other exceptions, and a CryptoError
// without a reason, fall back to what().
std::string identityProblemText(const std::exception& error) {
    const auto* crypto = dynamic_cast<const kit::CryptoError*>(&error);
    const std::string reason = crypto && !crypto->reason().empty() ? crypto->reason() : error.what();
    return "Could not load device identity: " + reason;
}

// The constructor is private, so std::make_shared could not call it. The model must be owned by a
// shared_ptr, because weak_from_this() yields an empty pointer otherwise and every posted task
// would find the model gone.
std::shared_ptr<HostModel> HostModel::create(Services services) {
    return std::shared_ptr<HostModel>(new HostModel(std::move(services)));
}

HostModel::HostModel(Services services) : services_(std::move(services)) {
    // Reads services_, not the parameter, which has been moved from by now. A missing name and an
    // empty one both give the fallback.
    deviceName_ = services_.computerName && !services_.computerName->empty() ? *services_.computerName
                                                                             : fallbackDeviceName;
}

HostModel::~HostModel() {
    // Authorisers share the gate and can outlive the model. Clearing it makes a handshake still
    // under way fall back to the check for phones already paired.
    if (pairingGate_) pairingGate_->clear();
    if (pairingTimeoutTask_) pairingTimeoutTask_->cancel();
}

// Built on first use. Code that merely stops the pairing responder tests the pointer itself, so
// that closing a window does not create this object.
RelayReachability& HostModel::relayReachability() {
    if (!relayReachability_) {
        relayReachability_ = std::make_unique<RelayReachability>(
            services_.network, services_.accepter, services_.relayBackoff, services_.makeRelayTransport);
    }
    return *relayReachability_;
}

// When the store throws, the assignment does not happen: the caller gets none, but a key read
// earlier stays in privateKey_ and local connections go on using it.
std::optional<kit::X25519PrivateKey> HostModel::readPrivateKey() {
    try {
        privateKey_ = services_.identityStore->privateKey();
    } catch (const std::exception& error) {
        log().error(identityProblemText(error));
        return std::nullopt;
    }
    return privateKey_;
}

void HostModel::start() {
    isAccessibilityTrusted.set(services_.accessibilityTrusted ? services_.accessibilityTrusted() : false);
    launchAtLogin.set(services_.loginItem->isEnabled());
    if (const auto problem = services_.peerStore->loadProblem()) lastError.set(*problem);
    // Once here, so that a connection costs no keyring round trip.
    if (!privateKey_) {
        try {
            privateKey_ = services_.identityStore->privateKey();
        } catch (const std::exception& error) {
            log().error(identityProblemText(error));
            lastError.set(identityProblemText(error));
        }
    }
    startAdvertising();

    kit::HelloPayload hello;
    hello.deviceName = deviceName_;
    hello.appVersion = std::string(kit::Halcyrine::version);
    hello.capabilities = 0;
    hello.wireMin = 1;
    hello.wireMax = 1;
    hello.hostOS = kit::HostOS::macOS;  // the phone keeps sending Mac key codes, which we translate

    // Queued tasks hold the model weakly: they neither prolong its life nor touch it once it is
    // gone.
    const std::weak_ptr<HostModel> weak = weak_from_this();
    // Task A: the accepter's hello and failure observer, then the relay endpoint and responders.
    services_.mainThread->post([weak, hello, accepter = services_.accepter] {
        accepter->setLocalHello(hello);
        accepter->setHandshakeFailureObserver([weak](std::exception_ptr failure) {
            if (const auto model = weak.lock()) model->onHandshakeFailure(failure);
        });
        const auto model = weak.lock();
        if (!model) return;
        // The responders start in the callback because they return at once while relayURL is
        // unset. The callback also runs when no endpoint was found, so start-up finishes without a
        // relay too.
        model->resolveRelayURL([weak] {
            const auto model = weak.lock();
            if (!model) return;
            model->startRelayRespondersForPairedPeers();
            // Set before the waiting tasks run, so that one of them calling afterStartUp() gets
            // its task posted rather than added to a list nobody will run again. Moving the list
            // out first keeps the loop independent of the member.
            model->startUpFinished_ = true;
            auto waiting = std::move(model->afterStartUp_);
            model->afterStartUp_.clear();
            for (auto& task : waiting) task();
        });
    });
    // Task B: the schedule runner.
    services_.mainThread->post([startScheduleRunner = services_.startScheduleRunner] {
        if (startScheduleRunner) startScheduleRunner();
    });
    if (services_.startBrainWatcher) services_.startBrainWatcher();
    if (services_.migrateLegacyKey) services_.migrateLegacyKey();
}

// The task is not run inside this call: it is posted, or kept until start-up ends, when kept tasks
// run in the order they were added.
void HostModel::afterStartUp(std::function<void()> task) {
    if (startUpFinished_) {
        services_.mainThread->post(std::move(task));
    } else {
        afterStartUp_.push_back(std::move(task));
    }
}

// May run on a handshake's thread, so it changes no state itself and posts the count to the main
// thread. Rethrowing is how the exception's type is found; failures other than a wrong code are
// dropped and do not count towards the limit.
void HostModel::onHandshakeFailure(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const kit::CryptoError& error) {
        if (error.kind() != kit::CryptoError::Kind::pairingMismatch) return;
        services_.mainThread->post([weak = weak_from_this()] {
            if (const auto model = weak.lock()) model->recordPairingMismatch();
        });
    } catch (...) {
    }
}

void HostModel::startAdvertising() {
    if (listenerStarted_) return;
    try {
        // The callback hops to the main thread before using the model, since handle() reads
        // pairing state that has no lock.
        services_.listener->start(deviceName_, [weak = weak_from_this(), main = services_.mainThread](
                                                   std::shared_ptr<kit::Transport> transport) {
            main->post([weak, transport = std::move(transport)]() mutable {
                if (const auto model = weak.lock()) {
                    model->handle(std::move(transport));
                } else {
                    // With the model gone nobody will answer the handshake, so the connection is
                    // closed here.
                    transport->close();
                }
            });
        });
        // isAdvertising waits for the listener's word that phones can find this computer.
        listenerStarted_ = true;
    } catch (const std::exception& error) {
        lastError.set(std::string(error.what()));
    }
}

void HostModel::listenerStatusChanged(bool advertising, const std::optional<std::string>& failure) {
    isAdvertising.set(advertising);
    // Without a failure the previous text stays, so a recovery turns isAdvertising true but does
    // not erase the earlier message.
    if (failure) lastError.set(*failure);
}

void HostModel::handle(std::shared_ptr<kit::Transport> transport) {
    // Without the identity no handshake can be answered; the reason was shown when it failed.
    if (!privateKey_) {
        transport->close();
        return;
    }
    const kit::X25519PrivateKey& key = *privateKey_;
    // An open window adds a candidate with the pairing prologue ahead of the ordinary one, which
    // has an empty prologue. Both are offered, so phones already paired can still connect while
    // another is being paired.
    std::vector<kit::ResponderCandidate> candidates;
    if (isPairing && pairingGate_ && currentPairingPayload_) {
        candidates.push_back({currentPairingPayload_->pairingPrologue(),
                              makePairingAuthorize(pairingGate_, currentPairingPayload_->rendezvousToken,
                                                   PairingRoute::localNetwork)});
    }
    candidates.push_back(
        {{}, [peers = services_.peerStore](const kit::PeerID& peer, const kit::X25519Bytes&) {
             return peers->isAuthorized(peer);
         }});
    // Returns at once; the handshake and session run on the network executor, and with
    // asio::detached an exception leaving the coroutine is discarded.
    asio::co_spawn(services_.network,
                   services_.accepter->accept(std::move(transport), key, std::move(candidates)),
                   asio::detached);
}

void HostModel::resolveRelayURL(std::function<void()> then) {
    // The settings file and the probe are touched off the main thread; nothing else uses them
    // while the endpoint is being chosen.
    asio::post(services_.blocking,
               [weak = weak_from_this(), main = services_.mainThread, settings = services_.settings,
                probe = services_.probe, arguments = services_.launchArguments, then = std::move(then)] {
                   const auto chosen = chooseRelayURL(arguments, *settings, *probe);
                   // The observable belongs to the main thread, so the result is posted back.
                   // relayURL is set before then() runs, because the continuation reads it.
                   main->post([weak, chosen, then] {
                       const auto model = weak.lock();
                       if (!model) return;
                       model->relayURL.set(chosen);
                       if (chosen) log().info("relay endpoint: " + *chosen);
                       then();
                   });
               });
}

void HostModel::startRelayRespondersForPairedPeers() {
    if (!relayURL.get()) return;
    for (const auto& record : services_.peerStore->all()) {
        if (!record.isRevoked && record.rendezvousToken) startPerPeerRelayResponder(record.peerID);
    }
}

// Looks the record up afresh, and does nothing without a relay endpoint, a key, a record or a
// token. The fingerprint is the responder's id, which revoke() uses to stop it.
void HostModel::startPerPeerRelayResponder(const kit::PeerID& peer) {
    if (!relayURL.get()) return;
    const auto key = readPrivateKey();
    if (!key) return;
    const auto record = services_.peerStore->peer(peer);
    if (!record || !record->rendezvousToken) return;
    // The prologue is empty because this phone is already paired, and the condition is constantly
    // true because no window limits this responder.
    relayReachability().startResponder(
        peer.fingerprint(), *relayURL.get(), *record->rendezvousToken, {}, *key, [] { return true; },
        [peer, peers = services_.peerStore](const kit::PeerID& initiator, const kit::X25519Bytes&) {
            // Being authorised is not enough: another paired phone that arrives on this phone's
            // token is refused.
            return initiator == peer && peers->isAuthorized(initiator);
        });
}

// The store is changed first, so that a phone whose session is ended below is refused when it
// reconnects. A failed save does not stop the remaining steps.
void HostModel::revoke(const kit::PeerID& peer) {
    try {
        services_.peerStore->revoke(peer);
    } catch (const kit::PeerStoreError& error) {
        // The phone is refused from now on all the same; only the next start would let it in.
        log().error(std::string("revoking a phone: ") + error.what());
        lastError.set("The phone is revoked until Velmora quits, but the change could not be saved: " +
                      std::string(error.what()));
    }
    relayReachability().stopResponder(peer.fingerprint());
    services_.mainThread->post([accepter = services_.accepter, network = services_.network, peer] {
        asio::co_spawn(network, accepter->terminate(peer), asio::detached);
    });
}

void HostModel::setLaunchAtLogin(bool enabled) {
    try {
        services_.loginItem->setEnabled(enabled);
        // Set after the switch succeeded, so an exception leaves the shown state unchanged.
        launchAtLogin.set(enabled);
    } catch (const std::exception& error) {
        lastError.set(std::string(error.what()));
    }
}

std::vector<kit::PeerRecord> HostModel::pairedDevices() const {
    auto records = services_.peerStore->all();
    // Times 50, 90, 50 come out as 90, 50, 50, with the two equal ones in the order the store gave
    // them. Nothing is filtered here, revoked records included.
    std::stable_sort(records.begin(), records.end(), [](const kit::PeerRecord& a, const kit::PeerRecord& b) {
        return a.pairedAt > b.pairedAt;
    });
    return records;
}

// The pairing window.

void HostModel::startPairing() {
    // Loaded before the open window is touched, so a failure here leaves that window working.
    std::optional<kit::DeviceIdentity> identity;
    try {
        identity = services_.identityStore->loadOrCreateIdentity();
    } catch (const std::exception& error) {
        log().error(identityProblemText(error));
        lastError.set(identityProblemText(error));
        return;
    }
    // A window still open is disarmed before the new one exists, so its code can no longer pair
    // through a local handshake or its relay responder.
    disarmPairingWindow();

    auto token = kit::PairingCode::makeRendezvousToken();
    auto code = kit::PairingCode::makeSAS();
    currentPairingPayload_ = kit::PairingPayload::forComputer(*identity, deviceName_, token, code);
    activePairingURL.set(currentPairingPayload_->urlString());
    activeSAS.set(code);
    // Turned on after the link and code are set, so that whoever reacts to it finds both.
    isPairing.set(true);
    pairingMismatches_ = 0;
    // Each window gets its own gate; authorisers made for an earlier window keep the old, cleared
    // one and cannot use this one.
    pairingGate_ = std::make_shared<AtomicFlag>(true);
    // Cancelling cannot recall a timeout task already posted. If window 4's task arrives while
    // window 5 is open, the numbers differ and window 5 stays open.
    const auto window = ++pairingWindowNumber_;

    std::error_code ignored;
    std::filesystem::create_directories(services_.dataFolder, ignored);

    pairingTimeoutTask_ = services_.deadlines->schedule(
        pairingWindowTimeout, [weak = weak_from_this(), main = services_.mainThread, window] {
            main->post([weak, window] {
                const auto model = weak.lock();
                if (model && model->isPairing && model->pairingWindowNumber_ == window) model->stopPairing();
            });
        });

    // Also fills privateKey_, which handle() needs, if it could not be read at start-up. Without a
    // relay endpoint or a key the method ends here, with the window open but no relay responder
    // for it.
    const auto key = readPrivateKey();
    if (!relayURL.get() || !key) return;
    // Shares the gate with the local route, so a phone that takes it on one route closes pairing
    // on the other.
    relayReachability().startResponder(
        pairingResponderId, *relayURL.get(), token, currentPairingPayload_->pairingPrologue(), *key,
        [gate = pairingGate_] { return gate->value(); },
        makePairingAuthorize(pairingGate_, token, PairingRoute::relay));
}

kit::HandshakeAuthorizer HostModel::makePairingAuthorize(std::shared_ptr<AtomicFlag> gate, kit::Bytes token,
                                                         PairingRoute route) {
    return [gate = std::move(gate), token = std::move(token), route, peers = services_.peerStore,
            clock = services_.clock, main = services_.mainThread,
            weak = weak_from_this()](const kit::PeerID& peer, const kit::X25519Bytes& staticKey) {
        // Whoever fails to take the gate is treated as an ordinary connection: a phone paired
        // earlier gets in, an unknown one is refused.
        if (!gate->take()) return peers->isAuthorized(peer);
        kit::PeerRecord record;
        record.peerID = peer;
        record.publicKey = kit::Bytes(staticKey.begin(), staticKey.end());
        record.displayName = newPeerDisplayName;
        record.pairedAt = clock->secondsSinceReferenceDate();
        record.isRevoked = false;
        // The window's token becomes the phone's own, under which its relay responder will later
        // wait.
        record.rendezvousToken = token;
        try {
            peers->upsert(record);
        } catch (const std::exception& error) {
            // A phone told it is paired while its record is lost at the next start would be
            // refused then without a word: the pairing fails now instead, and the window stays
            // open for another try.
            gate->giveBack();
            main->post([weak, reason = std::string(error.what())] {
                if (const auto model = weak.lock()) model->pairingNotSaved(reason);
            });
            return false;
        }
        // Posted after the record is stored, because completePairing() starts a responder that
        // looks it up.
        main->post([weak, peer, route] {
            if (const auto model = weak.lock()) model->completePairing(peer, route);
        });
        return true;
    };
}

void HostModel::completePairing(const kit::PeerID& peer, PairingRoute route) {
    // The window may have closed between the handshake and this task.
    if (!isPairing) return;
    isPairing.set(false);
    cleanUpPasteboard();
    activePairingURL.set(std::nullopt);
    activeSAS.set(std::nullopt);
    currentPairingPayload_.reset();
    // disarmPairingWindow() is not used here, since it would stop the relay responder even when
    // that responder is serving the phone that just paired.
    pairingGate_.reset();
    if (pairingTimeoutTask_) pairingTimeoutTask_->cancel();
    pairingTimeoutTask_.reset();
    deletePairingURLFile();
    // The window's relay responder waits at the relay with the window's token, which is the
    // phone's token now, and with the pairing prologue: the phone's first relay connection would
    // meet it and fail. When the phone paired on the local network that responder leaves at once,
    // so the phone's own responder takes the token's relay connection; one that serves the
    // pairing session itself ends after it, leaving the connection to the phone's responder then.
    if (route == PairingRoute::localNetwork && relayReachability_)
        relayReachability_->stopResponder(pairingResponderId);
    startPerPeerRelayResponder(peer);
}

void HostModel::pairingNotSaved(const std::string& reason) {
    log().error("pairing failed: " + reason);
    lastError.set("Pairing failed: " + reason);
}

// With a limit of 3, the first two wrong codes raise the count to 1 and 2, and the third closes
// the window. Late reports after closing are ignored; the next startPairing() resets the count.
void HostModel::recordPairingMismatch() {
    if (!isPairing) return;
    ++pairingMismatches_;
    if (pairingMismatches_ >= pairingMismatchLimit) {
        stopPairing();
        lastError.set(pairingClosedAfterWrongCodesText());
    }
}

// Shared by the timeout, the wrong-code limit and outside callers; a second call returns at once.
void HostModel::stopPairing() {
    if (!isPairing) return;
    isPairing.set(false);
    cleanUpPasteboard();
    activePairingURL.set(std::nullopt);
    activeSAS.set(std::nullopt);
    currentPairingPayload_.reset();
    disarmPairingWindow();
    deletePairingURLFile();
}

// Works with no window open too, since each part is tested first. The gate is cleared before it is
// released because authorisers still hold it.
void HostModel::disarmPairingWindow() {
    if (pairingGate_) pairingGate_->clear();
    pairingGate_.reset();
    if (pairingTimeoutTask_) pairingTimeoutTask_->cancel();
    pairingTimeoutTask_.reset();
    if (relayReachability_) relayReachability_->stopResponder(pairingResponderId);
}

void HostModel::copyPairingLink() {
    if (!isPairing || !activePairingURL.get() || !services_.pasteboard) return;
    services_.pasteboard->writeConcealedText(*activePairingURL.get());
    // Read after writing, so the number stands for the clipboard holding our link.
    copiedPairingLinkChangeCount_ = services_.pasteboard->changeCount();
}

void HostModel::cleanUpPasteboard() {
    if (!copiedPairingLinkChangeCount_) return;
    const auto copied = *copiedPairingLinkChangeCount_;
    copiedPairingLinkChangeCount_.reset();
    // If copying left the count at 12 and it is now 13, something else has been copied since, and
    // the clipboard is left alone.
    if (services_.pasteboard && services_.pasteboard->changeCount() == copied) services_.pasteboard->clear();
}

void HostModel::deletePairingURLFile() {
    // Removing a file that does not exist is no error, and the error_code overload keeps other
    // failures from throwing, so closing a window goes on.
    std::error_code ignored;
    std::filesystem::remove(services_.dataFolder / "pairing.url", ignored);
}

}  // namespace host
