/*
 * Exercises a key-value store that keeps its entries in one JSON file, mostly by comparing two
 * views of it: what the getters return and what the file itself holds. Each test works in a
 * temporary directory of its own, so a missing, damaged or prepared file is the starting state it
 * chooses. Several tests write the file directly while a store object is alive, so the store has
 * to work from the file's present content and not from what it found when it was built.
 */
#include "app/host/user_defaults.h"
#include "app/host/host_settings.h"
#include "platform/fake/fake_log_sink.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

using test_support::readFile;
using test_support::writeFile;

TEST(UserDefaults, TypedKeysReadBackWhatWasStoredAndKeepEveryOtherKey) {
    test_support::TempDir dir;
    const auto file = dir / "config" / "settings.json";
    host::UserDefaults defaults(file);
    EXPECT_EQ(defaults.get(host::defaults::persona), std::nullopt);
    EXPECT_EQ(defaults.get(host::defaults::onboardingCompleted), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file));  // reading never creates the file

    std::filesystem::create_directories(file.parent_path());
    writeFile(file, R"({"theme": {"dark": [1, 2]}, "relayURL": "wss://r.example/ws", "persona": 7})");
    EXPECT_EQ(defaults.get(host::defaults::persona), std::nullopt);  // a number is no text

    // Replaces a value of another type, the number 7. The dash and the curly apostrophe are
    // multi-byte UTF-8 and must come back byte for byte.
    defaults.set(host::defaults::persona, "Be brief — and kind’s fine.");
    defaults.set(host::defaults::onboardingCompleted, true);
    defaults.set(host::defaults::permissionsEverGranted, {"accessibility", "screenRecording"});
    EXPECT_EQ(defaults.get(host::defaults::persona), "Be brief — and kind’s fine.");
    EXPECT_EQ(defaults.get(host::defaults::onboardingCompleted), true);
    EXPECT_EQ(defaults.get(host::defaults::permissionsEverGranted),
              (std::vector<std::string>{"accessibility", "screenRecording"}));
    // A boolean key holding text, or a text key holding a boolean, reads as none; so does a list
    // key holding anything but an array of strings.
    EXPECT_EQ(defaults.string("onboardingCompleted"), std::nullopt);
    EXPECT_EQ(defaults.boolean("persona"), std::nullopt);
    EXPECT_EQ(defaults.stringArray("persona"), std::nullopt);
    EXPECT_EQ(defaults.stringArray("theme"), std::nullopt);

    // An ordered_json keeps the file's key order where plain json would sort it, so the comparison
    // also pins positions: "persona" stays third although it was overwritten, and the two new keys
    // follow in the order they were set.
    const auto stored = nlohmann::ordered_json::parse(readFile(file));
    EXPECT_EQ(
        stored.dump(),
        R"({"theme":{"dark":[1,2]},"relayURL":"wss://r.example/ws","persona":"Be brief — and kind’s fine.","onboardingCompleted":true,"permissionsEverGranted":["accessibility","screenRecording"]})");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type bits from st_mode; what is left must be read and write for the
    // owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    defaults.remove(host::defaults::persona);
    EXPECT_EQ(defaults.get(host::defaults::persona), std::nullopt);
    EXPECT_FALSE(nlohmann::json::parse(readFile(file)).contains("persona"));
}

// No file exists at the start, so a removal that saved an empty object would show up as a new
// file.
TEST(UserDefaults, RemovingAMissingKeyWritesNothing) {
    test_support::TempDir dir;
    host::UserDefaults defaults(dir / "settings.json");
    defaults.remove(host::defaults::legacyAnthropicKey);
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json"));
}

TEST(UserDefaults, UnreadableFileReadsAsEmptyIsNeverOverwrittenAndIsLoggedOnce) {
    // Well-formed JSON with a readable "persona", but nested 1000 arrays deep: the whole file
    // counts as unreadable, not just the deep value.
    const std::string deep =
        "{\"persona\": \"x\", \"other\": " + std::string(1000, '[') + std::string(1000, ']') + "}";
    // Three kinds of damage: text cut short, valid JSON whose top level is not an object, and
    // nesting that is too deep.
    for (const std::string& text : {std::string("{ \"persona\": "), std::string("[1, 2]"), deep}) {
        SCOPED_TRACE(text.substr(0, 20));
        // Installed before the store is built, and new for each text, so the count below covers
        // one store's whole life.
        auto sink = std::make_shared<platform::FakeLogSink>();
        platform::ScopedLogSink scoped(sink);
        test_support::TempDir dir;
        writeFile(dir / "settings.json", text);
        host::UserDefaults defaults(dir / "settings.json");
        EXPECT_FALSE(defaults.readable());
        EXPECT_EQ(defaults.get(host::defaults::persona), std::nullopt);
        EXPECT_THROW(defaults.set(host::defaults::persona, "y"), host::UnreadableDefaults);
        EXPECT_THROW(defaults.remove(host::defaults::persona), host::UnreadableDefaults);
        EXPECT_EQ(readFile(dir / "settings.json"), text);
        // Four calls met the damaged file, yet there is one message.
        EXPECT_EQ(sink->messages("settings").size(), 1u);

        // Once mended by hand, it is used and changed again.
        writeFile(dir / "settings.json", R"({"persona": "x"})");
        // The same object is used on purpose: having found the file unreadable must not stick.
        defaults.set(host::defaults::onboardingCompleted, true);
        EXPECT_EQ(defaults.get(host::defaults::persona), "x");
    }
}

TEST(UserDefaults, TextThatIsNotUtf8IsRefusedAndTheFileStaysAsItWas) {
    test_support::TempDir dir;
    writeFile(dir / "settings.json", R"({"persona": "x"})");
    host::UserDefaults defaults(dir / "settings.json");
    // In UTF-8 the byte E9 opens a three-byte sequence, and here nothing follows it.
    EXPECT_THROW(defaults.set(host::defaults::persona, std::string("caf\xe9")), std::invalid_argument);
    EXPECT_EQ(readFile(dir / "settings.json"), R"({"persona": "x"})");
}

TEST(UserDefaults, WritersOnManyThreadsAndObjectsLoseNoChange) {
    // The host's settings and the agent's defaults are separate objects on one file, used from
    // different threads: no change may undo another.
    test_support::TempDir dir;
    const auto file = dir / "settings.json";
    auto shared = std::make_shared<host::UserDefaults>(file);
    // Shares its store with the third thread, while the second thread writes through a separate
    // object, so changes must be kept apart both within one object and between two.
    host::HostSettings settings(shared);
    host::UserDefaults other(file);
    constexpr int kRounds = 20;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) settings.setRelayURL("wss://r" + std::to_string(i) + ".example/ws");
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) other.setString("a" + std::to_string(i), "x");
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) shared->setBoolean("b" + std::to_string(i), i % 2 == 0);
    });
    for (auto& thread : threads) thread.join();

    const auto stored = nlohmann::json::parse(readFile(file));
    // The relay URL is one key rewritten 20 times, and the other two threads add 20 keys each: 1 +
    // 2 * 20 = 41.
    EXPECT_EQ(stored.size(), 1u + 2 * kRounds);
    for (int i = 0; i < kRounds; ++i) {
        EXPECT_EQ(stored.value("a" + std::to_string(i), ""), "x");
        EXPECT_EQ(stored["b" + std::to_string(i)], i % 2 == 0);
    }
    // One thread writes this key, in rising order, so the last round's value, r19, must be the one
    // left.
    EXPECT_EQ(settings.relayURL(), "wss://r" + std::to_string(kRounds - 1) + ".example/ws");
    // This object never set the URL, so it can only have it from the file.
    EXPECT_EQ(other.string("relayURL"), settings.relayURL());
}

}  // namespace
