#pragma once
// The host's central model: it owns the long-lived services of remote control, brings them up
// in a fixed order, decides which handshakes a local connection is offered, chooses the relay
// endpoint, keeps one relay responder per paired phone, runs the pairing window, revokes phones
// and switches the login item. Everything here belongs to the main thread; the authorisers it
// hands out run inside handshakes on other threads and reach it only by posting tasks.

#include "app/host/atomic_flag.h"
#include "app/host/deadline_scheduler.h"
#include "app/host/host_settings.h"
#include "app/host/local_listening.h"
#include "app/host/main_thread.h"
#include "app/host/observable.h"
#include "app/host/relay_reachability.h"
#include "app/host/session_accepting.h"
#include "kit/device_identity.h"
#include "kit/pairing.h"
#include "kit/peer_record.h"
#include "kit/wall_clock.h"
#include "platform/login_item.h"
#include "platform/pasteboard.h"
#include "platform/reachability_probe.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace host {

class HostModel : public std::enable_shared_from_this<HostModel> {
public:
    // How long a pairing window stays open, on a clock that counts through suspend.
    static constexpr std::chrono::seconds pairingWindowTimeout{120};
    // Handshakes with the wrong code that close a pairing window.
    static constexpr int pairingMismatchLimit = 3;
    // The relay responder id of the pairing window.
    static constexpr const char* pairingResponderId = "pairing";
    // The display name of a newly paired phone.
    static constexpr const char* newPeerDisplayName = "iPhone";
    // The name used when the system gives none.
    static constexpr const char* fallbackDeviceName = "Mac";

    // What the model is made of. Every pointer must be set except `pasteboard` (no clipboard:
    // copying the link does nothing) and `makeRelayTransport` (real relay connections).
    struct Services {
        std::shared_ptr<MainThread> mainThread;
        boost::asio::any_io_executor network;   // sessions and relay responder loops
        boost::asio::any_io_executor blocking;  // the relay reachability probe
        std::shared_ptr<kit::IdentityStoring> identityStore;
        std::shared_ptr<kit::PeerStoring> peerStore;
        std::shared_ptr<LocalListening> listener;
        std::shared_ptr<SessionAccepting> accepter;
        std::shared_ptr<platform::LoginItemManager> loginItem;
        std::shared_ptr<platform::Pasteboard> pasteboard;
        std::shared_ptr<DeadlineScheduler> deadlines;
        std::shared_ptr<const kit::WallClock> clock;
        std::shared_ptr<HostSettings> settings;
        std::shared_ptr<platform::ReachabilityProbe> probe;
        std::vector<std::string> launchArguments;    // without the program name
        std::filesystem::path dataFolder;            // where "peers.json" and "pairing.url" live
        std::optional<std::string> computerName;     // none: fallbackDeviceName
        std::function<bool()> accessibilityTrusted;  // may synthetic input be injected
        // The agent host's services started at start-up.
        std::function<void()> startScheduleRunner;
        std::function<void()> startBrainWatcher;
        std::function<void()> migrateLegacyKey;
        std::chrono::nanoseconds relayBackoff = std::chrono::seconds(2);
        RelayReachability::TransportFactory makeRelayTransport;
    };

    // Creates the model (nothing listens and no network is touched yet).
    static std::shared_ptr<HostModel> create(Services services);
    ~HostModel();
    HostModel(const HostModel&) = delete;
    HostModel& operator=(const HostModel&) = delete;

    // Observable state for the shell.
    Observable<bool> isAccessibilityTrusted{false};
    Observable<bool> isAdvertising{false};
    Observable<bool> isPairing{false};
    Observable<bool> launchAtLogin{false};
    Observable<std::optional<std::string>> activePairingURL;
    Observable<std::optional<std::string>> activeSAS;
    Observable<std::optional<std::string>> lastError;
    Observable<std::optional<std::string>> relayURL;
    const std::string& deviceName() const { return deviceName_; }

    // Brings the services up: accessibility and login-item state, advertising, then (in tasks
    // that run after this returns) the accepter's hello and failure observer, the relay endpoint
    // and the paired phones' relay responders, and the schedule runner; the folder watcher and
    // the key migration before returning.
    void start();
    // Runs `task` on the main thread once start-up has chosen the relay endpoint and started the
    // paired phones' responders (at once if it has), e.g. to open a pairing window that is also
    // reachable through the relay.
    void afterStartUp(std::function<void()> task);
    // Opens a pairing window (replacing an open one, whose code stops working at once).
    void startPairing();
    // Closes the pairing window, if one is open.
    void stopPairing();
    // Puts the open window's link on the clipboard, hidden from clipboard histories.
    void copyPairingLink();
    // Marks the phone revoked, stops its relay responder and ends its live sessions.
    void revoke(const kit::PeerID& peer);
    // Switches the login item; a failure leaves launchAtLogin as it was and shows in lastError.
    void setLaunchAtLogin(bool enabled);
    // What the local-network listener reports (it retries by itself when advertising fails):
    // isAdvertising follows it, turning true once an announcement has gone through, and a
    // failure shows in lastError.
    void listenerStatusChanged(bool advertising, const std::optional<std::string>& failure);
    // Every paired phone, newest pairing first.
    std::vector<kit::PeerRecord> pairedDevices() const;

    // The relay responders (for the shell's diagnostics and for tests).
    RelayReachability& relayReachability();
    // The number of wrong-code handshakes of the current window.
    int pairingMismatches() const { return pairingMismatches_; }

private:
    explicit HostModel(Services services);

    void startAdvertising();
    void handle(std::shared_ptr<kit::Transport> transport);
    void resolveRelayURL(std::function<void()> then);
    void startRelayRespondersForPairedPeers();
    void startPerPeerRelayResponder(const kit::PeerID& peer);
    // Where a phone proved the pairing code.
    enum class PairingRoute { localNetwork, relay };
    kit::HandshakeAuthorizer makePairingAuthorize(std::shared_ptr<AtomicFlag> gate, kit::Bytes token,
                                                  PairingRoute route);
    void completePairing(const kit::PeerID& peer, PairingRoute route);
    void recordPairingMismatch();
    // Clears the gate, cancels the timer and stops the "pairing" responder of the open window.
    void disarmPairingWindow();
    void cleanUpPasteboard();
    void deletePairingURLFile();
    void onHandshakeFailure(std::exception_ptr failure);
    // A phone presented the right code but its record could not be saved.
    void pairingNotSaved(const std::string& reason);
    // Reads the identity's private key from the store and keeps it for local connections; none
    // (logged) when the store fails. The key is read at start-up and where a pairing window or
    // a relay responder needs it, never for each connection.
    std::optional<kit::X25519PrivateKey> readPrivateKey();

    Services services_;
    std::string deviceName_;
    std::unique_ptr<RelayReachability> relayReachability_;
    std::optional<kit::X25519PrivateKey> privateKey_;  // as last read from the identity store
    std::optional<kit::PairingPayload> currentPairingPayload_;
    std::shared_ptr<AtomicFlag> pairingGate_;
    std::unique_ptr<ScheduledDeadline> pairingTimeoutTask_;
    std::uint64_t pairingWindowNumber_ = 0;
    int pairingMismatches_ = 0;
    std::optional<long> copiedPairingLinkChangeCount_;
    bool startUpFinished_ = false;
    bool listenerStarted_ = false;  // the listener is started once; isAdvertising follows its status
    std::vector<std::function<void()>> afterStartUp_;
};

// The text shown when wrong codes closed the pairing window.
std::string pairingClosedAfterWrongCodesText();
// The text shown when the identity could not be loaded: "Could not load device identity: " and
// the store's reason.
std::string identityProblemText(const std::exception& error);

}  // namespace host
