/*
 * Turns log messages into single text lines or journal entries and hands them to one process-wide
 * sink. A Logger asks for the current sink on each message, so replacing the sink takes effect at
 * once for loggers that already exist. The installed sink is shared state behind a mutex, and an
 * empty slot means the default, which is picked once. Log lines for a descriptor and diagnostic
 * lines both end in the same full-write loop, each under its own mutex.
 */
#include "platform/log.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

#include <sys/uio.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

int journalPriority(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return LOG_DEBUG;
        case LogLevel::Info:
            return LOG_INFO;
        case LogLevel::Error:
            return LOG_ERR;
    }
    // Reached only by a value outside the enum, which is filed as info.
    return LOG_INFO;
}

// Writes all of `bytes`, retrying short writes and interruptions. Errors are dropped: there is
// nowhere left to report a failure to write a log line.
void writeFully(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A short write leaves the rest for the next round: 60 of 100 bytes taken leaves a view of
        // 40.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

void appendEscaped(std::string& out, std::string_view message) {
    for (char ch : message) {
        auto byte = static_cast<unsigned char>(ch);
        switch (ch) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20 || byte == 0x7F) {
                    char escaped[12];
                    std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
                    out += escaped;
                } else {
                    out += ch;
                }
        }
    }
}

// Guards the pointer in installedSink(), not the writing, so a slow sink does not hold up
// setLogSink().
std::mutex sinkMutex;
// A function-local static exists from its first use, so logging works even during the start-up of
// other globals. Null stands for the default sink.
std::shared_ptr<LogSink>& installedSink() {
    static std::shared_ptr<LogSink> sink;
    return sink;
}

// One lock for all descriptors, held across the whole write loop so that a line needing several
// writes stays in one piece.
std::mutex diagnosticMutex;

}  // namespace

std::string_view logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::Debug:
            return "debug";
        case LogLevel::Info:
            return "info";
        case LogLevel::Error:
            return "error";
    }
    return "info";
}

std::string formatLogLine(std::chrono::system_clock::time_point time, LogLevel level,
                          std::string_view category, std::string_view message) {
    using namespace std::chrono;
    auto sinceEpoch = time.time_since_epoch();
    // floor rounds down even before 1970, which keeps the milliseconds within 0 to 999: -0.25 s
    // gives second -1 and 750 ms.
    auto secondsPart = floor<seconds>(sinceEpoch);
    auto millis = duration_cast<milliseconds>(sinceEpoch - secondsPart).count();
    std::time_t whole = static_cast<std::time_t>(secondsPart.count());
    std::tm parts{};
    gmtime_r(&whole, &parts);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(millis));

    std::string line;
    // The fixed parts take at most 57 bytes, so 64 also leaves room for the caller's line feed;
    // escapes may still make the string grow.
    line.reserve(message.size() + category.size() + 64);
    line += stamp;
    line += ' ';
    line += kLogSubsystem;
    line += '[';
    appendEscaped(line, category);
    line += "] ";
    line += logLevelName(level);
    line += ": ";
    appendEscaped(line, message);
    return line;
}

StreamLogSink::StreamLogSink(int fd) : fd_(fd) {}

void StreamLogSink::write(LogLevel level, std::string_view category, std::string_view message) {
    std::string line = formatLogLine(std::chrono::system_clock::now(), level, category, message);
    // Added before the write so that text and line feed go out together; formatting stays outside
    // the lock.
    line += '\n';
    std::lock_guard<std::mutex> guard(mutex_);
    writeFully(fd_, line);
}

JournalLogSink::JournalLogSink(std::shared_ptr<LogSink> fallback) : fallback_(std::move(fallback)) {}

void JournalLogSink::write(LogLevel level, std::string_view category, std::string_view message) {
    // Each field is "NAME=value"; sd_journal_sendv keeps values with line breaks or NUL intact.
    std::string messageField = "MESSAGE=" + std::string(message);
    std::string priorityField = "PRIORITY=" + std::to_string(journalPriority(level));
    std::string identifierField = "SYSLOG_IDENTIFIER=" + std::string(kLogSubsystem);
    std::string categoryField = "CATEGORY=" + std::string(category);
    iovec fields[] = {
        {messageField.data(), messageField.size()},
        {priorityField.data(), priorityField.size()},
        {identifierField.data(), identifierField.size()},
        {categoryField.data(), categoryField.size()},
    };
    // The iovecs point into the four strings above, which must stay alive and unchanged until this
    // call returns.
    int result = sd_journal_sendv(fields, static_cast<int>(std::size(fields)));
    // Without a journal socket the library drops the message and still reports success.
    if ((result < 0 || !journalReachable()) && fallback_) fallback_->write(level, category, message);
}

bool journalReachable() {
    return ::access(kJournalSocket, W_OK) == 0;
}

std::shared_ptr<LogSink> defaultLogSink() {
    // The choice is made once, under the language's thread-safe static initialisation. A journal
    // that appears later is not picked up, while one that vanishes is covered by the fallback.
    static const std::shared_ptr<LogSink> sink = []() -> std::shared_ptr<LogSink> {
        auto standardError = std::make_shared<StreamLogSink>(STDERR_FILENO);
        if (journalReachable()) return std::make_shared<JournalLogSink>(standardError);
        return standardError;
    }();
    return sink;
}

std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard<std::mutex> guard(sinkMutex);
    // After the swap `sink` holds the previous one, so its last reference is never dropped while
    // the mutex is held.
    std::swap(installedSink(), sink);
    return sink;
}

std::shared_ptr<LogSink> currentLogSink() {
    {
        std::lock_guard<std::mutex> guard(sinkMutex);
        // The copy is taken under the lock and keeps the sink alive for the caller even if another
        // thread replaces it meanwhile.
        if (installedSink()) return installedSink();
    }
    return defaultLogSink();
}

Logger::Logger(std::string category) : category_(std::move(category)) {}

void Logger::write(LogLevel level, std::string_view message) const {
    currentLogSink()->write(level, category_, message);
}

void writeDiagnostic(std::string_view line) {
    writeDiagnosticTo(STDERR_FILENO, line);
}

void writeDiagnosticTo(int fd, std::string_view line) {
    std::string text;
    text.reserve(kDiagnosticPrefix.size() + line.size() + 1);
    text += kDiagnosticPrefix;
    text += line;
    // back() is valid even for an empty `line`, because the prefix is never empty.
    if (text.back() != '\n') text += '\n';
    std::lock_guard<std::mutex> guard(diagnosticMutex);
    writeFully(fd, text);
}

}  // namespace platform
