#pragma once
// A private Xvfb on a free display number for the host benchmarks, stopped with the object, and
// programs run on it.
// Header-only: the benchmarks are also built without the tests and their support library.

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench_support {

class Xvfb {
public:
    Xvfb(int w, int h) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            setpgid(0, 0);
            std::string fd = std::to_string(fds[1]),
                        screen = std::to_string(w) + "x" + std::to_string(h) + "x24";
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
                   "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') name_.push_back(c);
        close(fds[0]);
        if (name_.empty()) throw std::runtime_error("Xvfb did not start");
        name_ = ":" + name_;
    }
    ~Xvfb() {
        kill(-pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// A program (a window manager) run on a display, in its own process group, stopped with the
// object.
class DisplayClient {
public:
    DisplayClient(const std::string& display, const char* program, const char* argument) {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            setenv("DISPLAY", display.c_str(), 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execlp(program, program, argument, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~DisplayClient() {
        kill(-pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    DisplayClient(const DisplayClient&) = delete;
    DisplayClient& operator=(const DisplayClient&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

}  // namespace bench_support
