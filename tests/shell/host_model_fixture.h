#pragma once
// The host model built for real on the host's fakes, for the shell's window tests: its main
// thread is the test's hand-turned one (so the widgets and the model share the test's thread), an
// in-memory identity, the paired phones in a "peers.json" of a temporary folder, a listener that
// only records its start, a login item and a clipboard in memory, and a scheduler whose time moves
// only when told. The network executor is never run: a revocation's session ending stays queued.

#include "app/host/fake_deadline_scheduler.h"
#include "app/host/fake_session_accepting.h"
#include "app/host/file_peer_store.h"
#include "app/host/host_model.h"
#include "kit/fake_wall_clock.h"
#include "platform/fake/fake_login_item.h"
#include "platform/fake/fake_pasteboard.h"
#include "platform/fake/fake_reachability_probe.h"
#include "tests/shell/shell_test_harness.h"
#include "tests/support/temp_dir.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>

namespace shell_test {

struct RecordingListener final : host::LocalListening {
    void start(const std::string& name, TransportHandler) override { started = name; }
    std::string started;
};

struct HostModelParts {
    // A model made now from the parts; nothing is started.
    std::shared_ptr<host::HostModel> makeModel(std::string computerName = "Studio") {
        host::HostModel::Services services;
        services.mainThread = hostThread;
        services.network = io.get_executor();
        services.blocking = io.get_executor();
        services.identityStore = std::make_shared<kit::InMemoryIdentityStore>(computerKey);
        services.peerStore = peers;
        services.listener = listener;
        services.accepter = accepter;
        services.loginItem = loginItem;
        services.pasteboard = pasteboard;
        services.deadlines = deadlines;
        services.clock = clock;
        services.settings = std::make_shared<host::HostSettings>(modelFolder.path() / "settings.json");
        services.probe = std::make_shared<platform::FakeReachabilityProbe>();
        services.dataFolder = modelFolder.path() / "data";
        services.computerName = std::move(computerName);
        services.accessibilityTrusted = [] { return false; };
        return host::HostModel::create(std::move(services));
    }

    // A phone paired at `pairedAt` (seconds since 2001), revoked or not.
    kit::PeerRecord pairPhone(const std::string& name, double pairedAt, bool revoked = false) {
        const auto key = kit::X25519PrivateKey::generate();
        const auto& raw = key.publicKey().raw();
        kit::PeerRecord record{kit::PeerID::fromPublicKey(raw),
                               kit::Bytes(raw.begin(), raw.end()),
                               name,
                               pairedAt,
                               revoked,
                               kit::Bytes(16, 7)};
        peers->upsert(record);
        return record;
    }

    // Declared first: the model keeps its executor.
    boost::asio::io_context io;
    test_support::TempDir modelFolder;
    std::shared_ptr<ManualMainThread> hostThread = std::make_shared<ManualMainThread>();
    kit::X25519PrivateKey computerKey = kit::X25519PrivateKey::generate();
    std::shared_ptr<host::FilePeerStore> peers =
        std::make_shared<host::FilePeerStore>(modelFolder.path() / "data");
    std::shared_ptr<RecordingListener> listener = std::make_shared<RecordingListener>();
    std::shared_ptr<host::FakeSessionAccepter> accepter = std::make_shared<host::FakeSessionAccepter>();
    std::shared_ptr<platform::FakeLoginItem> loginItem = std::make_shared<platform::FakeLoginItem>();
    std::shared_ptr<platform::FakePasteboard> pasteboard = std::make_shared<platform::FakePasteboard>();
    std::shared_ptr<host::FakeDeadlineScheduler> deadlines = std::make_shared<host::FakeDeadlineScheduler>();
    std::shared_ptr<kit::FakeWallClock> clock = std::make_shared<kit::FakeWallClock>(800'000'000.0);
};

}  // namespace shell_test
