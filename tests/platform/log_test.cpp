/*
 * Pins the exact text of log lines and diagnostics, and checks which sink a message reaches.
 * Formatting is tested from a fixed time, level, category and message, while routing is tested
 * with recording fake sinks installed for a scope. The concurrency checks point standard error at
 * a temporary file, write from several threads at once, then split the text into lines to see that
 * none was torn, lost or repeated. The journal test skips itself where a journal can be reached,
 * since its expectations hold only without one.
 */
#include "platform/log.h"

#include "platform/fake/fake_log_sink.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

using namespace std::chrono;

// Sends everything written to standard error during `body` into a file and returns it.
std::string captureStandardError(const std::function<void()>& body) {
    test_support::TempDir tmp;
    auto file = tmp / "stderr";
    int capture = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(capture, 0);
    // Keeps the real standard error reachable under another number, because the next call makes
    // descriptor 2 refer to the file.
    int saved = ::dup(STDERR_FILENO);
    ::dup2(capture, STDERR_FILENO);
    // The redirection applies to the whole process, so threads started by the body are captured
    // too, provided the body joins them before it returns.
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(capture);
    return test_support::readFile(file);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // A final newline adds no empty entry: "a\n" gives one line and an empty text gives none.
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Runs `perThread(thread, i)` for `count` messages on each of `threads` threads at once.
void onThreads(int threads, int count, const std::function<void(int, int)>& perThread) {
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
        // The loop changes `t` while threads are starting, so each thread takes its own copy; the
        // other captures may be references because the function joins before returning.
        running.emplace_back([&, t] {
            for (int i = 0; i < count; ++i) perThread(t, i);
        });
    }
    for (auto& thread : running) thread.join();
}

TEST(LogLine, IsOneReadableLineWithTimeSubsystemCategoryAndLevel) {
    auto time = sys_days{year{2026} / 5 / 1} + hours{9} + minutes{30} + seconds{7} + milliseconds{45};
    EXPECT_EQ("2026-05-01T09:30:07.045Z com.corvanta.halcyrine[stream] info: capture started",
              platform::formatLogLine(time, platform::LogLevel::Info, "stream", "capture started"));
    // The literal is split after \x01 because a following "d" would be read as another hex digit
    // of the escape.
    EXPECT_EQ("2026-05-01T09:30:07.045Z com.corvanta.halcyrine[schedule] debug: a\\nb\\r\\tc\\u{1}d \u00E9",
              platform::formatLogLine(time, platform::LogLevel::Debug, "schedule",
                                      "a\nb\r\tc\x01"
                                      "d \u00E9"));
    // Half a second before the epoch has to round down to second 59 plus 500 ms, not towards zero.
    // The percent sign and braces show that a message is not treated as a format string.
    EXPECT_EQ("1969-12-31T23:59:59.500Z com.corvanta.halcyrine[x] error: 100% done {}",
              platform::formatLogLine(system_clock::time_point{} - milliseconds{500},
                                      platform::LogLevel::Error, "x", "100% done {}"));
}

TEST(Logger, WritesThroughTheInstalledSinkAndRestoresIt) {
    auto outer = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink installOuter(outer);
    {
        auto inner = std::make_shared<platform::FakeLogSink>();
        platform::ScopedLogSink installInner(inner);
        platform::Logger log("credentials");
        log.debug("looked up the key");
        log.error("could not save provider: denied");
        using Entry = platform::FakeLogSink::Entry;
        EXPECT_EQ((std::vector<Entry>{
                      {platform::LogLevel::Debug, "credentials", "looked up the key"},
                      {platform::LogLevel::Error, "credentials", "could not save provider: denied"}}),
                  inner->entries());
    }
    // The inner scope has ended, so this message must arrive at the outer sink, which is the one
    // that was installed before.
    platform::Logger("followups").info("after");
    EXPECT_EQ(std::vector<std::string>{"after"}, outer->messages("followups"));
}

TEST(Logger, StandardErrorFormKeepsEveryLineWholeAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    const std::string padding(300, '-');  // long lines make torn writes likely if they could happen
    std::string captured = captureStandardError([&] {
        // Installed inside the body, so the sink is gone again before descriptor 2 is switched
        // back.
        platform::ScopedLogSink install(std::make_shared<platform::StreamLogSink>(STDERR_FILENO));
        onThreads(kThreads, kPerThread, [&](int t, int i) {
            platform::Logger("agent-data")
                .info("thread " + std::to_string(t) + " message " + std::to_string(i) + " " + padding);
        });
    });
    const std::regex shape(
        R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z com\.corvanta\.halcyrine\[agent-data\] info: thread (\d+) message (\d+) -{300})");
    std::set<std::pair<int, int>> seen;
    for (const auto& line : linesOf(captured)) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        // Inserting a pair that is already present returns false, so a repeated message fails
        // here; with 8 * 200 = 1600 distinct pairs required below, a lost one fails as well.
        EXPECT_TRUE(seen.insert({std::stoi(match[1]), std::stoi(match[2])}).second) << line;
    }
    EXPECT_EQ(static_cast<std::size_t>(kThreads * kPerThread), seen.size());
}

TEST(Diagnostics, GoToStandardErrorWithThePrefixOneLineEach) {
    // A newline is added only where the message lacks one, and an empty message still yields a
    // line with the prefix.
    std::string captured = captureStandardError([] {
        platform::writeDiagnostic("vault.json has no 'root'");
        platform::writeDiagnostic("already ended\n");
        platform::writeDiagnostic("");
    });
    EXPECT_EQ("halcyrine: vault.json has no 'root'\nhalcyrine: already ended\nhalcyrine: \n", captured);

    std::string many = captureStandardError([] {
        onThreads(6, 150, [](int t, int i) {
            platform::writeDiagnostic("mcp 'srv" + std::to_string(t) + "' registered " + std::to_string(i) +
                                      " tool(s)");
        });
    });
    auto lines = linesOf(many);
    // Six threads with 150 messages each make 900 distinct lines; a torn or merged line would
    // change that number or fail the prefix check.
    EXPECT_EQ(900u, std::set<std::string>(lines.begin(), lines.end()).size());
    for (const auto& line : lines) EXPECT_EQ(0u, line.rfind("halcyrine: mcp 'srv", 0)) << line;
}

TEST(JournalSink, HandsMessagesToTheFallbackWhenNoJournalListens) {
    if (platform::journalReachable()) GTEST_SKIP() << "a journal is running here";
    auto fallback = std::make_shared<platform::FakeLogSink>();
    platform::JournalLogSink journal(fallback);
    journal.write(platform::LogLevel::Error, "briefing", "could not file the report");
    using Entry = platform::FakeLogSink::Entry;
    EXPECT_EQ((std::vector<Entry>{{platform::LogLevel::Error, "briefing", "could not file the report"}}),
              fallback->entries());
    EXPECT_NE(nullptr, dynamic_cast<platform::StreamLogSink*>(platform::defaultLogSink().get()));
}

}  // namespace
