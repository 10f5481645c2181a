#pragma once
// A shell script started as a child that prints the line "ready" once it has set itself up (its
// signal traps, say), and returned only after that line arrived: a signal sent afterwards meets
// the script's own handling, however loaded the machine. Header-only: the test that uses it
// already links the platform library.

#include "platform/child_process.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace test_support {

// Starts `sh -c script` (standard output piped, no input) and waits at most `limit` for its line
// "ready"; throws std::runtime_error when another line, the end of its output or the limit
// comes first.
inline std::unique_ptr<platform::ChildProcess> startShellWhenReady(
    const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    platform::ChildSpec spec;
    spec.argv = {"sh", "-c", script};
    spec.input = platform::ChildStream::Null;
    spec.output = platform::ChildStream::Pipe;
    auto child = platform::startChild(spec);
    const platform::LineRead line = child->readLine(64, limit);
    if (line.kind != platform::LineRead::Kind::Line || line.text != "ready") {
        child->terminate();
        throw std::runtime_error("the script did not say it was ready: " + script);
    }
    return child;
}

}  // namespace test_support
