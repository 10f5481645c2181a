#include "tests/support/virtual_display.h"

#include "tests/support/process.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

VirtualDisplay::VirtualDisplay(int width, int height, const std::vector<std::string>& extraArguments) {
    // Xvfb picks a free display number itself and writes it to the descriptor we hand it.
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    std::vector<std::string> argv{
        "Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",          screen, "-nolisten",
        "tcp",  "-noreset",   "+extension",           "XTEST",   "+extension", "RANDR"};
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    server_ = std::make_unique<BackgroundProcess>(argv);
    close(fds[1]);
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    char c;
    while (poll(&pfd, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() = default;

void VirtualDisplay::makeCurrent() const {
    setenv("DISPLAY", name_.c_str(), 1);
}

int VirtualDisplay::serverPid() const { return server_->pid(); }

}  // namespace test_support

// libXext's generic event extension keeps one process-wide list of the connections that use it,
// created at its first use (reached through XTest's first query) and destroyed when its last
// connection closes, without a lock around either: two threads whose connections get there at the
// same moment may both create it, and one list, with the record of a connection in it, is then
// unreachable; a thread that closes the last connection may destroy the list just as another adds
// its connection's record to it, and that record is then unreachable. The leaks are the library's,
// a few hundred bytes each time; without this the tests that open and close X connections on
// several threads would fail on them at random. Only those two functions' allocations are left
// out: a leak of ours that passes through libXext (an XShmCreateImage image never destroyed, say)
// is still reported, and a connection never closed keeps its record reachable. Linked into every
// test that starts a virtual display.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:XextCreateExtension\nleak:XextAddDisplay\n";
}
