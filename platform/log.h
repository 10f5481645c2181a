#pragma once
// Logging for the application side: one Logger per component category under the subsystem
// "com.corvanta.halcyrine", written to the systemd journal when one is reachable, else to
// standard error as one readable line per message. Also the agent runtime's diagnostic lines
// ("halcyrine: ..." on standard error). Every function here is safe to call from any thread.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

// The subsystem every application log message is filed under.
inline constexpr std::string_view kLogSubsystem = "com.corvanta.halcyrine";

// The prefix of the agent runtime's diagnostic lines on standard error.
inline constexpr std::string_view kDiagnosticPrefix = "halcyrine: ";

enum class LogLevel { Debug, Info, Error };

// The level's lower-case name: "debug", "info" or "error".
std::string_view logLevelName(LogLevel level);

// Where log messages go. Implementations are called from any thread and must be thread-safe.
class LogSink {
public:
    virtual ~LogSink() = default;
    // Records one message of `category` at `level`.
    virtual void write(LogLevel level, std::string_view category, std::string_view message) = 0;
};

// Writes each message as one line (formatLogLine) with a single write() to a file descriptor
// it does not own; a mutex keeps lines from different threads whole.
class StreamLogSink : public LogSink {
public:
    explicit StreamLogSink(int fd);
    void write(LogLevel level, std::string_view category, std::string_view message) override;

private:
    int fd_;
    std::mutex mutex_;
};

// Sends each message to the systemd journal with the fields MESSAGE, PRIORITY (7 debug, 6 info,
// 3 error), SYSLOG_IDENTIFIER (the subsystem) and CATEGORY; a message the journal refuses, or
// sent while no journal socket exists, goes to `fallback` instead, so nothing is lost.
class JournalLogSink : public LogSink {
public:
    explicit JournalLogSink(std::shared_ptr<LogSink> fallback);
    void write(LogLevel level, std::string_view category, std::string_view message) override;

private:
    std::shared_ptr<LogSink> fallback_;
};

// True when the journal's socket exists (/run/systemd/journal/socket).
bool journalReachable();

// The sink chosen at first use: the journal when reachable, else standard error.
std::shared_ptr<LogSink> defaultLogSink();

// Replaces the process-wide sink every Logger writes to (nullptr restores defaultLogSink());
// returns the sink installed before (nullptr when it was the default).
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink);

// The process-wide sink currently in use.
std::shared_ptr<LogSink> currentLogSink();

// "2026-05-01T09:30:00.123Z com.corvanta.halcyrine[stream] info: message": UTC time to the
// millisecond; line feeds, carriage returns, tabs and other control characters in the message
// are written as \n, \r, \t and \u{..} so that one message is always one line. No final newline.
std::string formatLogLine(std::chrono::system_clock::time_point time, LogLevel level,
                          std::string_view category, std::string_view message);

// The logger of one component category ("stream", "schedule", ...); cheap to copy.
class Logger {
public:
    explicit Logger(std::string category);

    const std::string& category() const { return category_; }
    // Logs `message` at debug level.
    void debug(std::string_view message) const { write(LogLevel::Debug, message); }
    // Logs `message` at info level.
    void info(std::string_view message) const { write(LogLevel::Info, message); }
    // Logs `message` at error level.
    void error(std::string_view message) const { write(LogLevel::Error, message); }
    // Logs `message` at `level` to the current process-wide sink.
    void write(LogLevel level, std::string_view message) const;

private:
    std::string category_;
};

// Writes "halcyrine: " + `line` + "\n" to standard error in a single write (a final newline
// already in `line` is not doubled). For the agent runtime's diagnostic lines.
void writeDiagnostic(std::string_view line);

// As writeDiagnostic, to the file descriptor `fd`.
void writeDiagnosticTo(int fd, std::string_view line);

}  // namespace platform
