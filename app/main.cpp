// Velmora's entry point: the tray application. Before any thread exists it bounds the memory
// allocator's arenas, names no session bus when the login session has none (so that nothing
// starts one), holds back quit signals until they can be carried out, lets go of the keys and
// buttons a killed copy left down, and adopts the login shell's PATH (so every later lookup and
// child process sees the environment it leaves); then it runs the tray application with the
// remote-control host and the agent's services beside the Qt loop.
// Arguments: "--pair" opens a pairing window and the panel; "--relay <url>" chooses the relay
// for this run; "--moved-to-applications" marks the start after a move; "--virtual-display" (from
// scripts/run.sh, on the virtual display it started) prints each pairing window as well.

#include "app/agent/shell_environment.h"
#include "app/application_services.h"
#include "app/shell/tray_application.h"
#include "platform/linux/session_bus.h"
#include "platform/linux/x11_authority.h"
#include "platform/linux/x11_input_injector.h"

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <malloc.h>
#include <pthread.h>

namespace {

// Every agent run brings threads of its own, and glibc gives each new thread its own arena (up
// to eight per core) that keeps its freed memory: bursts of prompts and stops left the process
// at several times its resting size. A few shared arenas hold it near that size.
constexpr int kMallocArenas = 2;

}  // namespace

int main(int argc, char** argv) {
    // The owner's own MALLOC_ARENA_MAX, when set, is kept.
    if (!std::getenv("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, kMallocArenas);
    // A write to a peer, a child or the X server that has gone is an error where it is made:
    // never a signal that ends the process with everything it holds.
    std::signal(SIGPIPE, SIG_IGN);
    // A quit asked for while the application starts (SIGTERM, Ctrl-C's SIGINT) waits until the
    // loop that carries quits out exists, rather than ending the process half-started with the
    // login shell it reads the PATH from left running. Held back before any thread exists, so
    // that every thread started meanwhile leaves them to the GUI thread.
    sigset_t quits;
    sigemptyset(&quits);
    sigaddset(&quits, SIGTERM);
    sigaddset(&quits, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &quits, nullptr);
    platform::preventSessionBusAutolaunch();
    // Before any thread can open a connection to the X display.
    platform::pinX11AuthorityFile();
    // What a killed or crashed copy left down (keys and buttons a phone held) is let go of at
    // once, not after the login shell's PATH, which may take seconds.
    platform::X11InputInjector().ready();
    agent_host::ShellEnvironment::adoptLoginPath();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return shell::runTrayApplication(argc, argv,
                                     [&arguments](std::shared_ptr<host::MainThread> mainThread,
                                                  std::shared_ptr<platform::Pasteboard> pasteboard) {
                                         return app::startApplicationServices(
                                             std::move(mainThread), std::move(pasteboard), arguments);
                                     });
}
