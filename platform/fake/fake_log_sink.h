#pragma once
// A log sink that keeps messages in memory for tests, and a guard that installs a sink for
// one scope. Thread-safe: any thread may log while the test reads.

#include "platform/log.h"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class FakeLogSink : public LogSink {
public:
    struct Entry {
        LogLevel level;
        std::string category;
        std::string message;
        bool operator==(const Entry&) const = default;
    };

    void write(LogLevel level, std::string_view category, std::string_view message) override {
        std::lock_guard<std::mutex> guard(mutex_);
        entries_.push_back({level, std::string(category), std::string(message)});
    }

    // Every message recorded so far, oldest first.
    std::vector<Entry> entries() const {
        std::lock_guard<std::mutex> guard(mutex_);
        return entries_;
    }

    // The texts of the messages of one category, oldest first.
    std::vector<std::string> messages(std::string_view category) const {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<std::string> texts;
        for (const auto& entry : entries_) {
            if (entry.category == category) texts.push_back(entry.message);
        }
        return texts;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// Installs `sink` as the process-wide log sink until the end of the scope, then puts back the
// one installed before.
class ScopedLogSink {
public:
    explicit ScopedLogSink(std::shared_ptr<LogSink> sink) : previous_(setLogSink(std::move(sink))) {}
    ~ScopedLogSink() { setLogSink(std::move(previous_)); }
    ScopedLogSink(const ScopedLogSink&) = delete;
    ScopedLogSink& operator=(const ScopedLogSink&) = delete;

private:
    std::shared_ptr<LogSink> previous_;
};

}  // namespace platform
