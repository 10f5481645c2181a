#include "app/application_services.h"

#include "app/agent/agent_bridge.h"
#include "app/agent/agent_coordinator.h"
#include "app/agent/agent_credentials.h"
#include "app/agent/agent_data_store.h"
#include "app/agent/brain_watcher.h"
#include "app/agent/briefing_runner.h"
#include "app/agent/ffi_agent_runtime.h"
#include "app/agent/followup_store.h"
#include "app/agent/provider_store.h"
#include "app/agent/schedule_clock.h"
#include "app/agent/schedule_runner.h"
#include "app/host/action_executor.h"
#include "app/host/file_peer_store.h"
#include "app/host/host_model_links.h"
#include "app/host/injecting_input_translator.h"
#include "app/host/listener_service.h"
#include "app/host/session_accepter.h"
#include "app/shell/application_end.h"
#include "app/shell/terminal_pairing.h"
#include "kit/device_identity.h"
#include "kit/halcyrine.h"
#include "platform/computer_name.h"
#include "platform/linux/avahi_service_discovery.h"
#include "platform/linux/curl_http_client.h"
#include "platform/linux/curl_reachability_probe.h"
#include "platform/linux/dbus_notifier.h"
#include "platform/linux/libsecret_store.h"
#include "platform/linux/linux_system_actions.h"
#include "platform/linux/x11_input_injector.h"
#include "platform/linux/x11_permission_probe.h"
#include "platform/linux/x11_screen_capturer.h"
#include "platform/linux/x264_encoder.h"
#include "platform/linux/xdg_autostart_login_item.h"
#include "platform/paths.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

namespace asio = boost::asio;

namespace app {

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The host's threads: the network (sessions, listener, relay loops, timers), the pool for work
// that may block for long (remote actions, the relay probe) and the one that performs the
// phones' input (typing a text takes seconds).
struct Threads {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    asio::thread_pool blocking{4};
    asio::thread_pool input{2};
    std::vector<std::thread> network;

    void start() {
        for (int i = 0; i < 4; ++i) network.emplace_back([this] { io.run(); });
    }
    void stop() {
        work.reset();
        io.stop();
        blocking.stop();
        input.stop();
        for (auto& thread : network) thread.join();
        blocking.join();
        input.join();
    }
};

// The sessions' input translators still alive, so that quitting can stop what the phones type
// and let go of what they hold: the process ends without ending their sessions.
class LiveTranslators {
public:
    std::shared_ptr<host::InputTranslator> add(std::shared_ptr<host::InputTranslator> translator) {
        std::lock_guard lock(mutex_);
        std::erase_if(translators_, [](const auto& weak) { return weak.expired(); });
        translators_.push_back(translator);
        return translator;
    }
    std::vector<std::shared_ptr<host::InputTranslator>> all() {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<host::InputTranslator>> alive;
        for (const auto& weak : translators_)
            if (auto translator = weak.lock()) alive.push_back(std::move(translator));
        return alive;
    }

private:
    std::mutex mutex_;
    std::vector<std::weak_ptr<host::InputTranslator>> translators_;
};

}  // namespace

shell::HostSide startApplicationServices(std::shared_ptr<host::MainThread> mainThread,
                                         std::shared_ptr<platform::Pasteboard> pasteboard,
                                         const std::vector<std::string>& arguments) {
    // Kept for the life of the process: the application ends without unwinding.
    auto threads = std::make_shared<Threads>();
    auto& io = threads->io;
    const auto dataFolder = platform::dataFolder();

    host::AgentServices agent;
    agent.dataStore = std::make_shared<agent_host::AgentDataStore>(dataFolder);
    auto brainBroadcast = std::make_shared<agent_host::BrainBroadcast>(agent.dataStore);
    agent.brainBroadcast = brainBroadcast;
    agent.brainWatcher = std::make_shared<agent_host::BrainWatcher>(brainBroadcast, dataFolder);
    // The agent runtime library (libvelmora_agent.so); every agent task runs through the bridge.
    auto runtime = std::make_shared<agent_host::FfiAgentRuntime>();
    auto bridge = std::make_shared<agent_host::AgentBridge>(runtime, dataFolder);
    auto briefings = std::make_shared<agent_host::BriefingRunner>(dataFolder, runtime);
    agent.briefings = briefings;
    agent.followups = std::make_shared<agent_host::FollowupStore>(dataFolder);
    auto clock = std::make_shared<kit::SystemWallClock>();
    auto injector = std::make_shared<platform::X11InputInjector>();
    // Connecting gives back the spare keys a killed copy of the application left bound, so the
    // user can type outside the layout again before any phone does.
    injector->ready();
    // One user-defaults object for the whole application: the host's settings, the agent's
    // defaults and the shell's live in the same file.
    auto userDefaults = std::make_shared<host::UserDefaults>(host::UserDefaults::defaultFile());
    auto settings = std::make_shared<host::HostSettings>(userDefaults);
    // Why the runtime cannot use the model choice: then no provider is the active one, so that
    // neither the key nor a quiet task's rule is decided for a choice that is lost.
    const agent_host::ProviderStore::ChoiceProblem choiceProblem = [runtime, store = bridge->storeDirectory()] {
        return runtime->takeString(runtime->providerProblem(store.c_str()));
    };
    // The model API key lives in the Secret Service alone: no file fallback for it.
    auto credentials = std::make_shared<agent_host::AgentCredentials>(
        std::make_shared<platform::LibsecretStore>(), userDefaults,
        [dataFolder, choiceProblem] { return agent_host::ProviderStore::activeIdIn(dataFolder, choiceProblem); });
    agent.credentials = credentials;
    agent.providers = std::make_shared<agent_host::ProviderStore>(
        dataFolder,
        agent_host::ProviderStore::Services{
            [credentials] { return credentials->loadAPIKey().has_value(); },
            std::make_shared<platform::CurlHttpClient>(agent_host::ProviderStore::localServerClientOptions()),
            {},
            choiceProblem});
    agent_host::ScheduleRunner::Services schedules{
        dataFolder,
        std::make_shared<agent_host::SystemScheduleClock>(),
        std::make_shared<platform::DbusNotifier>(),
        agent.providers,
        bridge,
        briefings,
        runtime,
        credentials,
        [userDefaults] { return agent_host::storedPersona(*userDefaults); }};
    agent.schedules = std::make_shared<agent_host::ScheduleRunner>(std::move(schedules));
    // Phone prompts: one at a time through the same bridge, the others queued.
    agent.coordinator = agent_host::AgentCoordinator::create(
        io.get_executor(),
        agent_host::AgentCoordinator::Services{
            bridge, agent.providers, [credentials] { return credentials->resolvedKeyForActiveProvider(); },
            [userDefaults] { return agent_host::storedPersona(*userDefaults); }});
    auto deadlines = std::make_shared<host::BootClockScheduler>(io.get_executor());
    host::SessionRunner::Services runner{agent,
                                         clock,
                                         std::make_shared<platform::X11ScreenCapturer>(),
                                         std::make_shared<platform::X264EncoderFactory>(),
                                         threads->blocking.get_executor(),
                                         threads->input.get_executor(),
                                         deadlines};
    auto translators = std::make_shared<LiveTranslators>();
    auto accepter = host::SessionAccepter::create(
        io.get_executor(), host::SessionAccepter::Services{
                               runner, [injector, clock, translators, commandKey = settings->commandKey()] {
                                   return translators->add(std::make_shared<host::InjectingInputTranslator>(
                                       injector, clock, commandKey));
                               }});
    auto actions =
        std::make_shared<host::ActionExecutor>(std::make_shared<platform::LinuxSystemActions>(), injector,
                                               host::ActionExecutor::defaultShortcutsFolder());
    auto listener =
        std::make_shared<host::ListenerService>(io.get_executor(), platform::makeSystemServiceDiscovery());
    auto permissionProbe = std::make_shared<platform::X11PermissionProbe>();
    auto loginItem = std::make_shared<platform::XdgAutostartLoginItem>();

    host::HostModel::Services services;
    services.mainThread = mainThread;
    services.network = io.get_executor();
    services.blocking = threads->blocking.get_executor();
    services.identityStore = std::make_shared<kit::KeyringIdentityStore>(
        platform::makeSystemSecretStore(), kit::deviceIdentityService, kit::deviceIdentityAccount);
    services.peerStore = std::make_shared<host::FilePeerStore>(dataFolder);
    services.listener = std::make_shared<host::ListenerLink>(listener);
    services.accepter = std::make_shared<host::AccepterLink>(accepter, actions);
    services.loginItem = loginItem;
    services.pasteboard = std::move(pasteboard);
    services.deadlines = deadlines;
    services.clock = clock;
    services.settings = settings;
    services.probe = std::make_shared<platform::CurlReachabilityProbe>();
    services.launchArguments = arguments;
    services.dataFolder = dataFolder;
    services.computerName = platform::computerName();
    // X11 lets any client of the display inject input once the display offers XTEST.
    services.accessibilityTrusted = [permissionProbe] {
        return permissionProbe->isGranted(platform::Permission::accessibility);
    };
    services.startScheduleRunner = [schedules = agent.schedules] { schedules->start(); };
    services.startBrainWatcher = [watcher = agent.brainWatcher] { watcher->start(); };
    services.migrateLegacyKey = [credentials = agent.credentials] {
        credentials->migrateLegacyKeyIfNeeded();
    };
    auto model = host::HostModel::create(std::move(services));
    listener->setStatusObserver(
        [mainThread, weak = std::weak_ptr<host::HostModel>(model)](const host::ListenerStatus& status) {
            mainThread->post([weak, status] {
                if (const auto model = weak.lock())
                    model->listenerStatusChanged(status.isAdvertising, status.lastError);
            });
        });

    say(std::string(kit::Halcyrine::productName) + " " + std::string(kit::Halcyrine::version) +
        ": remote-control host for \"" + model->deviceName() + "\"");
    say("Data folder: " + dataFolder.string());
    // What the model does, one line each, for whoever reads the output.
    model->lastError.observe([](const std::optional<std::string>& error) {
        if (error) say("Problem: " + *error);
    });
    model->relayURL.observe([](const std::optional<std::string>& url) {
        say(url ? "Relay: " + *url : std::string("Relay: none"));
    });
    model->isAdvertising.observe([](const bool& advertising) {
        say(advertising ? "Advertising on the local network." : "Not advertising on the local network.");
    });
    // Nobody sees a virtual display that run.sh started: each pairing window is printed as well,
    // so that a phone can pair with a computer reached over SSH. A desktop shows it in the panel
    // alone.
    if (std::find(arguments.begin(), arguments.end(), virtualDisplayArgument) != arguments.end()) {
        const auto colours = ::isatty(STDOUT_FILENO) != 0 ? shell::TerminalColours::blackOnWhite
                                                          : shell::TerminalColours::plain;
        model->activePairingURL.observe([colours](const std::optional<std::string>& url) {
            if (!url) return;
            std::fputs(shell::pairingWindowPrintout(*url, colours).c_str(), stdout);
            std::fflush(stdout);
        });
    }
    model->isPairing.observe([](const bool& pairing) {
        if (!pairing) say("Pairing window closed.");
    });
    say("Paired phones: " + std::to_string(model->pairedDevices().size()));
    threads->start();

    shell::HostSide side;
    side.model = std::move(model);
    side.userDefaults = std::move(userDefaults);
    side.permissionProbe = std::move(permissionProbe);
    side.deadlines = std::move(deadlines);
    side.loginItem = std::move(loginItem);
    side.stop = [threads, translators, injector] {
        say("Stopping.");
        // A thread held up elsewhere (a keyring waiting for its unlock prompt, an agent run in the
        // runtime library, an X server that stopped answering) must not keep the process alive.
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            shell::endProcess();
        }).detach();
        // The keyboard is given back as it was: what the phones type stops between two
        // characters, the input pool ends so that nothing binds a spare key afterwards, what the
        // phones hold is let go of, and the spare keys lose the characters they were given.
        const auto alive = translators->all();
        for (const auto& translator : alive) translator->stop();
        threads->input.stop();
        threads->input.join();
        for (const auto& translator : alive) translator->releaseAll();
        injector->giveBackSpareKeys();
        threads->stop();
    };
    return side;
}

}  // namespace app
