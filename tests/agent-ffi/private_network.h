#pragma once
// A network namespace of the test process's own, with the chat-completions test server
// (chat_server.py beside this header) on 127.0.0.1:8080, the "llama.cpp" preset's port: runs of
// parallel test processes never reach each other's server, and nothing leaves the machine.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace test_support {

// Moves this process into a network namespace of its own with its loopback interface up: what it
// and its children start listen and connect there alone. Returns why that is not possible here,
// or none.
inline std::optional<std::string> enterPrivateNetwork() {
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("cannot make a network namespace: ") + std::strerror(errno);
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0 ||
        (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request)) != 0) {
        std::string failure = std::string("cannot bring the loopback interface up: ") + std::strerror(errno);
        if (fd >= 0) close(fd);
        return failure;
    }
    close(fd);
    return std::nullopt;
}

class PrivateChatServer {
public:
    // The server of this process, started on first use; none when no namespace can be made here
    // (the reason is in `why`).
    static PrivateChatServer* get(std::string& why) {
        static std::string failure;
        static std::unique_ptr<PrivateChatServer> server = [] {
            std::unique_ptr<PrivateChatServer> made;
            if (const auto why = enterPrivateNetwork()) {
                failure = *why;
                return made;
            }
            made.reset(new PrivateChatServer);
            if (!waitUntil([&] { return std::filesystem::exists(made->ready_); }, std::chrono::seconds(30))) {
                failure = "the chat server did not come up";
                made.reset();
            }
            return made;
        }();
        why = failure;
        return server.get();
    }

    // How many requests the server has been sent so far.
    std::size_t requestCount() const {
        if (!std::filesystem::exists(log_)) return 0;
        const std::string lines = readFile(log_);
        return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), '\n'));
    }

private:
    PrivateChatServer()
        : ready_(dir_ / "ready"),
          log_(dir_ / "requests"),
          process_({"python3", std::string(VELMORA_SOURCE_DIR) + "/tests/agent-ffi/chat_server.py", "8080",
                    ready_.string(), log_.string()}) {}

    TempDir dir_;
    std::filesystem::path ready_;
    std::filesystem::path log_;
    BackgroundProcess process_;
};

}  // namespace test_support
