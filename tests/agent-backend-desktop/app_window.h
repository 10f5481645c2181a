#pragma once
// A window of another process (x_app_window, whose path the including test is given as
// X_APP_WINDOW), gone with the object.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class AppWindow {
public:
    // x_app_window's arguments after the display and the geometry; `program` runs in its place
    // (a link to it under another name, say).
    AppWindow(const std::string& display, int x, int y, int w, int h, std::vector<std::string> options = {},
              std::string program = X_APP_WINDOW) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> argv{std::move(program), display,           std::to_string(x),
                                      std::to_string(y),  std::to_string(w), std::to_string(h)};
        argv.insert(argv.end(), options.begin(), options.end());
        // Made before the fork: the copy of this multi-threaded process must not allocate before
        // its exec (it may wait for ever on an allocator lock another thread held at the fork).
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execv(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        std::string line;
        pollfd p{out[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 20000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        close(out[0]);
        if (line != "ready") {
            stop();
            throw std::runtime_error("x_app_window did not start");
        }
    }
    ~AppWindow() { stop(); }
    AppWindow(const AppWindow&) = delete;
    AppWindow& operator=(const AppWindow&) = delete;

private:
    void stop() {
        if (pid_ <= 0) return;
        close(stdin_);
        int status = 0;
        for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (waitpid(pid_, &status, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
};

}  // namespace test_support
