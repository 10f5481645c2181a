#pragma once
// Child processes started from an argument vector, never through a shell, with piped standard
// streams. Two ways of use: run to completion (write the whole input, read the output up to a cap,
// wait for the exit, with a cancel that ends the wait early), and a long-lived child spoken to
// line by line, written from one thread while another reads. Real implementation:
// platform/linux/child_process.cpp (startChild).
//
// Every child is reaped by a waiter thread of its own (never a wait for any child), also after
// its handle is dropped, or by the helper it runs under (ChildSpec::endDescendants); signals go
// only to a child that has not been reaped, so never to a process that took over its id. No descriptor of this process other than the three standard
// streams reaches the child. A write to a child that has gone is an error, never SIGPIPE.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace platform {

// The model API keys a person may set in the environment. A child never sees them unless it is
// the model client itself (ChildSpec::keepsModelKeys): a tool, a launched program or a helper
// has no use for the key and could carry it off.
inline constexpr std::string_view kModelKeyVariables[] = {"ANTHROPIC_API_KEY", "OPENAI_API_KEY",
                                                          "XAI_API_KEY"};

// Whether `name` is one of kModelKeyVariables.
inline bool isModelKeyVariable(std::string_view name) {
    for (const std::string_view key : kModelKeyVariables)
        if (name == key) return true;
    return false;
}

// How long a child that was sent SIGTERM to end it is given before SIGKILL.
inline constexpr std::chrono::seconds kGroupKillDelay{2};

// Where one standard stream of the child goes.
enum class ChildStream {
    Null,     // the null device
    Inherit,  // this process's own stream
    Pipe,     // a pipe to this process
};

struct ChildSpec {
    // argv[0] is the program, searched on PATH when it holds no "/"; the rest are its arguments,
    // passed as they are (nothing is expanded).
    std::vector<std::string> argv;
    ChildStream input = ChildStream::Pipe;
    ChildStream output = ChildStream::Pipe;
    // Standard error: the null device, or with false this process's own.
    bool discardErrors = true;
    // None: this process's working directory.
    std::optional<std::string> workingDirectory;
    // Variables left out of the child's environment, which is otherwise this process's own.
    std::vector<std::string> removedEnvironment;
    // Whether the child keeps the model API keys (kModelKeyVariables) of this process's
    // environment: only the model client itself does, and this application started anew.
    bool keepsModelKeys = false;
    // The child leads a process group of its own; signals then reach it and whatever it started
    // and left in the group.
    bool ownProcessGroup = false;
    // Nothing the child starts outlives its handle or this process, wherever it moved (a new
    // group or session, a double fork): the child runs under a small helper (velmora-reaper,
    // beside the application) that adopts everything below it. Once the child has exited and
    // its handle is dropped, whatever it left running gets SIGTERM, and SIGKILL kGroupKillDelay
    // later; the same happens to all of it, the child included, when this process ends in any
    // way (exit, quick_exit, a crash, SIGKILL). Should the helper itself be killed (by what the
    // child runs, say), what it held comes up to this process, which is then the subreaper above
    // its helpers, and is stopped and killed at once. Only what the child has another program
    // start (a service manager, a session bus) is out of reach. startChild fails when the helper
    // is missing.
    bool endDescendants = false;
    // When the handle is dropped while the child still runs: after this long it (with its group
    // when it leads one) gets SIGTERM, and SIGKILL kGroupKillDelay later when it still runs.
    // None: it is left to end by itself (and is still reaped when it does).
    std::optional<std::chrono::milliseconds> terminateAfterRelease;
};

// How a child ended.
struct ExitStatus {
    bool exited = false;  // a normal exit with `code`; otherwise ended by `signal`
    int code = 0;
    int signal = 0;
    bool coreDumped = false;

    bool success() const { return exited && code == 0; }
    // The status a shell would give: the code, or 128 + the signal.
    int shellCode() const { return exited ? code : 128 + signal; }
    // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
    std::string describe() const;

    bool operator==(const ExitStatus&) const = default;
};

// A child could not be started; what() is the system's description of why, such as
// "No such file or directory (os error 2)".
class ChildError : public std::runtime_error {
public:
    ChildError(int error, const std::string& text) : std::runtime_error(text), error_(error) {}
    int error() const { return error_; }  // the errno value

private:
    int error_;
};

// One line read from the child's standard output.
struct LineRead {
    enum class Kind {
        Line,      // `text` holds the line without its line feed (the last one may lack it)
        End,       // the output ended: no further line will come
        TooLong,   // the line is longer than the bound; the next read starts after it
        TimedOut,  // no whole line within the time allowed; nothing was lost
        Stopped,   // interrupt() was called
        Failed,    // reading failed; `text` is the system's description
    };
    Kind kind = Kind::End;
    std::string text;
};

// The end of a run to completion (ChildProcess::communicate).
struct Exchange {
    enum class Ending {
        Exited,          // the output ended and the child exited: `status`
        InputFailed,     // writing the input failed: `error`
        OutputFailed,    // reading the output failed: `error`
        OutputTooLarge,  // the output passed the cap
        Cancelled,       // the cancel predicate answered true
    };
    Ending ending = Ending::Exited;
    std::string output;  // what was read (up to the cap)
    std::optional<ExitStatus> status;
    std::string error;
};

// One running (or ended) child. The pipes belong to the handle; dropping it closes them and
// leaves the child to its waiter, never killing it (see ChildSpec::terminateAfterRelease).
// Threads: one thread may write (write, closeInput) while another reads (readLine); interrupt,
// signals and waits may come from any thread. The owner drops the handle only when no other
// thread is inside one of its calls.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;

    virtual pid_t pid() const = 0;

    // Writes all of `bytes` to standard input. None when written; otherwise the system's
    // description of the failure ("Broken pipe (os error 32)" when the child has gone), or
    // "interrupted" after interrupt(). Blocks while the pipe is full.
    virtual std::optional<std::string> write(std::string_view bytes) = 0;
    // Closes standard input, so that the child sees the end of its input. Harmless twice.
    virtual void closeInput() = 0;

    // Reads one line of at most `maxBytes` bytes (the line feed not counted) from standard
    // output, waiting at most `timeout` when one is given.
    virtual LineRead readLine(std::size_t maxBytes,
                              std::optional<std::chrono::milliseconds> timeout = std::nullopt) = 0;
    // Ends every blocked and later readLine (Stopped) and write ("interrupted"). From any thread.
    virtual void interrupt() = 0;

    // Writes `input` and closes standard input while reading standard output to its end (both at
    // once, so that a child writing much before reading all cannot stall), then waits for the
    // exit. Stops early when the output passes `maxOutput` bytes, when writing or reading fails,
    // or when `cancelled` (asked every few milliseconds; may be empty) answers true. Never kills:
    // after an early end the child may still run (see terminate).
    virtual Exchange communicate(std::string_view input, std::size_t maxOutput,
                                 const std::function<bool()>& cancelled) = 0;

    // How the child ended, once it has; none while it runs.
    virtual std::optional<ExitStatus> exitStatus() = 0;
    // Blocks until the child has ended.
    virtual ExitStatus wait() = 0;
    // Blocks at most `timeout`; none when it still runs then.
    virtual std::optional<ExitStatus> waitFor(std::chrono::milliseconds timeout) = 0;
    // Sends `signal` to the child (and its group when it leads one) unless it has already ended.
    virtual void signal(int signal) = 0;
    // SIGTERM, then SIGKILL when it still runs after `grace`; returns once it has ended. A child
    // that ends what it leaves (ChildSpec::endDescendants) has everything it started treated
    // alike, and this returns once all of it has ended.
    virtual ExitStatus terminate(std::chrono::milliseconds grace = std::chrono::seconds(1)) = 0;
};

// Starts a child. Throws ChildError when it cannot be started (no such program, not allowed to
// run it, no more processes or descriptors), std::invalid_argument for an empty argv.
std::unique_ptr<ChildProcess> startChild(const ChildSpec& spec);

}  // namespace platform
