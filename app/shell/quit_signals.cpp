#include "app/shell/quit_signals.h"

#include "platform/log.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace shell {

namespace {

int pipeEnds[2] = {-1, -1};

extern "C" void onQuitSignal(int) {
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a quit request: the byte may be dropped.
    [[maybe_unused]] const auto written = ::write(pipeEnds[1], &byte, 1);
    errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::initializer_list<int> signalNumbers) {
    if (::pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0) {
        platform::Logger("shell").error(std::string("cannot watch for quit signals: ") +
                                        std::strerror(errno));
        return;
    }
    notifier_ = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QuitSignals::readSignal);
    for (const int number : signalNumbers) {
        struct sigaction action {};
        action.sa_handler = onQuitSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(number, &action, nullptr);
    }
    // Taken from here on, on this thread: one that came while they were held back (the
    // application holds them back while it starts) is handled now.
    sigset_t taken;
    sigemptyset(&taken);
    for (const int number : signalNumbers) sigaddset(&taken, number);
    ::pthread_sigmask(SIG_UNBLOCK, &taken, nullptr);
}

QuitSignals::~QuitSignals() = default;

void QuitSignals::requestQuit() {
    if (pipeEnds[1] >= 0) onQuitSignal(0);
}

void QuitSignals::readSignal() {
    char bytes[16];
    while (::read(pipeEnds[0], bytes, sizeof bytes) > 0) {
    }
    QCoreApplication::quit();
}

}  // namespace shell
