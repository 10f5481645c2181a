#pragma once
// A private multicast DNS setup for tests: a D-Bus bus of its own, used as the system bus, and
// an avahi-daemon on it that runs in network and mount namespaces of its own. The daemon sees
// only a loopback interface, so no multicast leaves the machine and tests running side by side
// never see each other's services. Clients reach it through DBUS_SYSTEM_BUS_ADDRESS; a service
// it resolves is at 127.0.0.1, which from the test's side is the test's own loopback.

#include <map>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace test_support {

class PrivateMdns {
public:
    // Why no private daemon can be started here (a missing program, no right to make
    // namespaces), or none when it can.
    static std::optional<std::string> whyUnavailable();

    // The one private setup of this process, started on first use and pointed to by this
    // process's system-bus address (libdbus reads that address only once per process, so every
    // test of one process shares the setup). Throws as the constructor does.
    static PrivateMdns& forThisProcess();

    // Starts the bus and the daemon and waits until the daemon runs; throws std::runtime_error
    // with the daemon's output when it does not come up.
    PrivateMdns();
    ~PrivateMdns();
    PrivateMdns(const PrivateMdns&) = delete;
    PrivateMdns& operator=(const PrivateMdns&) = delete;

    // DBUS_SYSTEM_BUS_ADDRESS for child processes (avahi-browse).
    std::map<std::string, std::string> environment() const;
    // Points this process's system bus at the private one; libdbus reads it once, so call it
    // before the first Avahi client of the process.
    void useInThisProcess() const;

    // Stops the daemon (its clients see it go away) and starts it again on the same bus.
    void stopDaemon();
    void startDaemon();

    std::string daemonOutput() const;

private:
    void waitForDaemon();

    TempDir dir_;
    std::string busAddress_;
    std::unique_ptr<BackgroundProcess> bus_;
    std::unique_ptr<BackgroundProcess> daemon_;
};

// One line of `avahi-browse -rpt`'s resolved output.
struct BrowsedService {
    std::string name;  // unescaped
    std::string type;
    std::string address;
    int port = 0;
};

// Runs `avahi-browse -rpt <type>` on the private bus and returns the resolved services.
std::vector<BrowsedService> avahiBrowse(const PrivateMdns& mdns, const std::string& type);

}  // namespace test_support
