/*
 * Checks whole-file writing, creating and reading, the clean-up of leftover temporaries, the
 * setting aside of unreadable files and the locking of paths, all against the real file system.
 * The usual course is to call the platform function, read the target back with the test's own
 * helper, and list the folder to show that no temporary stayed behind. Failures are told apart by
 * the errno value inside std::system_error. Tests that touch the disk make their own TempDir, so
 * none depends on files left by another. The concurrent tests join their threads before they judge
 * the result.
 */
#include "platform/atomic_file.h"
#include "platform/os_error.h"

#include "tests/support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

// Keeps the permission bits and drops the file type. If stat fails, the failure is recorded and
// the zeroed struct gives mode 0.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(0, stat(path.c_str(), &info));
    return info.st_mode & 0777;
}

// Names in `folder` other than the ones given: leftover temporaries show up here.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    // Hidden entries are included, which matters because temporaries start with a dot. The order
    // is unspecified, so a caller that compares several names must sort them first.
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
}

// Sets the process's umask for one scope and restores it however the scope is left. The mask is
// shared by all threads, so it must not be used while other threads create files.
class ScopedUmask {
public:
    // umask returns the previous mask as it sets the new one, so one call does both.
    explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
    ~ScopedUmask() { umask(old_); }

private:
    mode_t old_;
};

TEST(AtomicWrite, CreatesAndReplacesWholeFilesLeavingNoTemporary) {
    TempDir tmp;
    auto target = tmp / "tasks.json";
    platform::writeFileAtomically(target, "first");
    EXPECT_EQ("first", readFile(target));
    // The length is given because the text holds a NUL byte: 3 + 1 + 3 = 7. Without it the string
    // would end at "sec", and the test would not show that content is written by length.
    platform::writeFileAtomically(target, std::string("sec\0ond", 7));
    EXPECT_EQ(std::string("sec\0ond", 7), readFile(target));
    // Empty content must leave an empty file, not a missing one.
    platform::writeFileAtomically(target, "");
    EXPECT_EQ("", readFile(target));
    EXPECT_EQ(std::vector<std::string>{"tasks.json"}, namesIn(tmp.path()));
}

TEST(AtomicWrite, CreatesFilesWithTheCallersModeLessTheMask) {
    TempDir tmp;
    // A fixed mask makes the expected modes independent of the caller's shell. It clears the write
    // bits of group and others, none of which are in 0600, so the private mode comes through
    // unchanged.
    ScopedUmask mask(022);
    platform::writeFileAtomically(tmp / "plain", "x");
    platform::writeFileAtomically(tmp / "secret", "x", platform::kPrivateFileMode);
    EXPECT_EQ(0644u, modeOf(tmp / "plain"));
    EXPECT_EQ(0600u, modeOf(tmp / "secret"));

    // Replacing a file gives the new file's mode, not the old one's.
    platform::writeFileAtomically(tmp / "plain", "y", platform::kPrivateFileMode);
    EXPECT_EQ(0600u, modeOf(tmp / "plain"));
}

TEST(AtomicWrite, TemporaryNamesAreHiddenUniqueSiblings) {
    // The same target is asked for twice: two writers of one file must not share a temporary.
    auto first = platform::temporarySiblingFor("/data/memory.json");
    auto second = platform::temporarySiblingFor("/data/memory.json");
    EXPECT_NE(first, second);
    // Staying in the target's folder keeps the later rename within one file system, where it can
    // replace the target in one step.
    EXPECT_EQ(fs::path("/data"), first.parent_path());
    std::string name = first.filename();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(0u, name.rfind(".memory.json.", 0)) << name;
    EXPECT_EQ(".tmp", first.extension());
}

TEST(AtomicWrite, WritesWholeFilesWithoutFlushingToo) {
    TempDir dir;
    platform::writeFileAtomically(dir / "task.json", "first", 0644, platform::Flush::None);
    // The second write goes over an existing file, so replacing is covered without flushing as
    // well.
    platform::writeFileAtomically(dir / "task.json", "second", 0644, platform::Flush::None);
    EXPECT_EQ(readFile(dir / "task.json"), "second");
    platform::createFileAtomically(dir / "new.json", "made", 0644, platform::Flush::None);
    EXPECT_EQ(readFile(dir / "new.json"), "made");
    EXPECT_EQ(namesIn(dir.path()).size(), 2u);
}

TEST(AtomicWrite, TemporaryNamesGiveBackTheirTarget) {
    // A temporary's name is a dot, the target's name, two numeric fields and ".tmp". The numbers
    // are taken from the right, so dots in the target survive: ".a.b.c.json.1.2.tmp" gives
    // "a.b.c.json". Refused are names with a missing, empty or non-numeric field, without the
    // leading dot, with an empty target, or with anything after ".tmp".
    const struct {
        const char* name;
        std::optional<std::string> target;
    } cases[] = {
        {".memory.json.812.1765929600123456789.tmp", "memory.json"},
        {".a.b.c.json.1.2.tmp", "a.b.c.json"},
        {".x.1.2.tmp", "x"},
        {".memory.json.tmp", std::nullopt},
        {".memory.json.812.tmp", std::nullopt},
        {".memory.json.81a.1.tmp", std::nullopt},
        {".memory.json..1.tmp", std::nullopt},
        {"memory.json.812.1.tmp", std::nullopt},
        {"..1.2.tmp", std::nullopt},
        {".memory.json.812.1.tmp~", std::nullopt},
        {".tmp", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::temporaryTargetName(c.name), c.target) << c.name;
    // What a write would use reads back as its target.
    EXPECT_EQ(
        platform::temporaryTargetName(platform::temporarySiblingFor("/data/peers.json").filename().string()),
        "peers.json");
}

TEST(AtomicWrite, RemovesOnlyStaleTemporariesOfTheChosenTargets) {
    TempDir dir;
    const auto now = std::chrono::system_clock::now();
    // File times have their own clock, so the age is set on that clock while the function is
    // handed system time. Thirty hours is well past the limit, which the second call below shows
    // to be no more than about 25 hours.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(30);
    // All four are old, but just the first may go: the second belongs to a target the predicate
    // refuses, the third is a target itself, and the last lacks the two numbers.
    for (const char* name : {".a.json.1.1.tmp", ".b.txt.1.2.tmp", "a.json", ".a.json.tmp"}) {
        writeFile(dir / name, "x");
        fs::last_write_time(dir / name, old);
    }
    writeFile(dir / ".a.json.1.3.tmp", "fresh");
    // The link and the folder have fitting names but are not regular files, so they must stay. The
    // link points to an old file, so judging it by its target's age would make it look stale.
    fs::create_symlink(dir / "a.json", dir / ".a.json.1.4.tmp");
    fs::create_directory(dir / ".a.json.1.5.tmp");
    // Set back in time so that the folder is not spared merely for being new.
    fs::last_write_time(dir / ".a.json.1.5.tmp", old);

    // The predicate is given the target's name taken out of the temporary's name. The temporary's
    // own name ends in ".tmp" and would never match.
    auto isJson = [](std::string_view target) { return target.ends_with(".json"); };
    platform::removeStaleTemporaries(dir.path(), isJson, now);
    auto names = namesIn(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".a.json.1.3.tmp", ".a.json.1.4.tmp", ".a.json.1.5.tmp",
                                               ".a.json.tmp", ".b.txt.1.2.tmp", "a.json"}));
    // With a later clock the fresh one is stale too.
    platform::removeStaleTemporaries(dir.path(), isJson, now + std::chrono::hours(25));
    EXPECT_FALSE(fs::exists(dir / ".a.json.1.3.tmp"));
    EXPECT_TRUE(fs::exists(dir / "a.json"));
    platform::removeStaleTemporaries(dir / "missing", isJson, now);  // nothing to do, no failure
}

TEST(AtomicWrite, FailedRenameKeepsTheTargetAndRemovesTheTemporary) {
    TempDir tmp;
    auto target = tmp / "busy";
    // A file cannot be renamed over a folder, so the write fails at its last step, when the
    // temporary already exists and has to be cleaned up.
    fs::create_directory(target);
    writeFile(target / "inside", "old content");
    try {
        platform::writeFileAtomically(target, "new content");
        FAIL() << "writing over a non-empty folder succeeded";
    } catch (const std::system_error& error) {
        EXPECT_EQ(EISDIR, error.code().value());
        // The message must name the target, the path the caller knows.
        EXPECT_NE(std::string(error.what()).find(target.string()), std::string::npos) << error.what();
    }
    EXPECT_EQ("old content", readFile(target / "inside"));
    EXPECT_EQ(std::vector<std::string>{"busy"}, namesIn(tmp.path()));
}

TEST(AtomicWrite, MissingFolderFailsWithTheSystemError) {
    TempDir tmp;
    try {
        // The missing parent is not created on the way, as the empty listing below confirms.
        platform::writeFileAtomically(tmp / "absent" / "file", "x");
        FAIL() << "writing into a missing folder succeeded";
    } catch (const std::system_error& error) {
        EXPECT_EQ(ENOENT, error.code().value());
        EXPECT_EQ("No such file or directory", error.code().message());
    }
    EXPECT_TRUE(namesIn(tmp.path()).empty());
}

TEST(AtomicWrite, ReadersNeverSeeAPartialFileWhileWritersLoop) {
    TempDir tmp;
    auto target = tmp / "state.json";
    // Sizes well above one write() and one page, so a torn file would be seen.
    const std::string small(70'000, 'a');
    const std::string large(300'000, 'b');
    // The file must exist before the readers start, or their first read could find nothing.
    platform::writeFileAtomically(target, small);

    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!done) {
                std::string seen = readFile(target);
                // A read must give one whole version. A prefix, an empty file or a mix of both
                // letters counts as torn.
                if (seen != small && seen != large) ++torn;
                ++reads;
            }
        });
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
            // Adding w puts the writers out of step: at i = 0 the first writes the small text and
            // the second the large one, so the content keeps changing size.
            for (int i = 0; i < 60; ++i) platform::writeFileAtomically(target, (i + w) % 2 ? large : small);
        });
    }
    // The writers are joined before `done` is set, so the readers keep going for as long as
    // anything is written.
    for (auto& writer : writers) writer.join();
    done = true;
    for (auto& reader : readers) reader.join();

    EXPECT_EQ(0, torn.load());
    // Guards against an empty success, since no torn reads means nothing if nothing was read.
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(std::vector<std::string>{"state.json"}, namesIn(tmp.path()));
}

TEST(AtomicCreate, MakesANewFileButNeverReplacesOne) {
    TempDir tmp;
    auto target = tmp / "task.json";
    platform::createFileAtomically(target, "first", platform::kPrivateFileMode);
    EXPECT_EQ("first", readFile(target));
    EXPECT_EQ(0600u, modeOf(target));
    try {
        // The refusal must leave the first content in place and no temporary behind, which the
        // lines after the catch check.
        platform::createFileAtomically(target, "second");
        FAIL() << "an existing file was replaced";
    } catch (const std::system_error& error) {
        EXPECT_EQ(EEXIST, error.code().value());
    }
    EXPECT_EQ("first", readFile(target));
    EXPECT_EQ(std::vector<std::string>{"task.json"}, namesIn(tmp.path()));
}

TEST(AtomicCreate, ExactlyOneOfManyConcurrentCreatorsWins) {
    TempDir tmp;
    auto target = tmp / "claimed";
    std::atomic<int> won{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            try {
                platform::createFileAtomically(target, "writer " + std::to_string(t));
                // Reached only if the creation did not throw, so it counts real winners.
                ++won;
            } catch (const std::system_error& error) {
                // Other errors are left uncounted on purpose. They then show up as a total below
                // 7.
                if (error.code().value() == EEXIST) ++refused;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(1, won.load());
    EXPECT_EQ(7, refused.load());
    // Which thread wins is open, so just the common start of the text is checked.
    EXPECT_EQ(0u, readFile(target).rfind("writer ", 0));
    EXPECT_EQ(std::vector<std::string>{"claimed"}, namesIn(tmp.path()));
}

TEST(ReadWholeFile, ReadsEveryByteOrFailsWithTheSystemError) {
    TempDir tmp;
    std::string bytes(200'000, '\0');
    // Since 7 is odd, each run of 256 bytes holds all 256 values once, NUL and newline among them;
    // at i = 256 the product is 1792, which wraps to 0 again. Stopping at a special byte would be
    // noticed.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    writeFile(tmp / "blob", bytes);
    EXPECT_EQ(bytes, platform::readWholeFile(tmp / "blob"));
    writeFile(tmp / "empty", "");
    EXPECT_EQ("", platform::readWholeFile(tmp / "empty"));

    // "." joined to the path names the folder itself, which must be refused with EISDIR rather
    // than read as empty.
    for (auto [name, expected] : {std::pair{"absent", ENOENT}, std::pair{".", EISDIR}}) {
        try {
            platform::readWholeFile(tmp / name);
            ADD_FAILURE() << name << " was read";
        } catch (const std::system_error& error) {
            EXPECT_EQ(expected, error.code().value()) << name;
        }
    }
}

TEST(ReadWholeFile, RefusesAFifoAtOnceAndAFileLargerThanTheBound) {
    TempDir tmp;
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);  // read as a file, it would wait for a writer
    // One byte more than the bound of 100 used below.
    writeFile(tmp / "large", std::string(101, 'x'));
    const struct {
        const char* name;
        std::string text;
    } cases[] = {{"fifo", "not a regular file"}, {"large", "File too large (os error 27)"}};
    for (const auto& c : cases) {
        try {
            platform::readWholeFile(tmp / c.name, 100);
            ADD_FAILURE() << c.name << " was read";
        } catch (const std::system_error& error) {
            EXPECT_EQ(platform::osErrorText(error), c.text) << c.name;
        }
    }
    // The bound is inclusive: 101 bytes pass with a bound of 101.
    EXPECT_EQ(platform::readWholeFile(tmp / "large", 101), std::string(101, 'x'));
}

TEST(SetAside, KeepsTheFileUnderAFreeNameBesideIt) {
    TempDir dir;
    writeFile(dir / "peers.json", "first");
    // The file is moved, not copied, and the returned path is the way to find it again.
    const fs::path first = platform::setAsideUnreadable(dir / "peers.json");
    EXPECT_EQ(first.parent_path(), dir.path());
    EXPECT_TRUE(first.filename().string().starts_with("peers.json.unreadable-")) << first;
    EXPECT_EQ(readFile(first), "first");
    EXPECT_FALSE(fs::exists(dir / "peers.json"));

    // A second one within the same second takes the next free name.
    writeFile(dir / "peers.json", "second");
    const fs::path second = platform::setAsideUnreadable(dir / "peers.json");
    // The clock may move on between the two calls. If it did not, the second name is the first
    // plus "-2"; if it did, the names differ anyway and the content checks below are what counts.
    if (second.filename().string().starts_with(first.filename().string())) {
        EXPECT_EQ(second.filename().string(), first.filename().string() + "-2");
    }
    EXPECT_EQ(readFile(second), "second");
    EXPECT_EQ(readFile(first), "first");

    try {
        // The previous call has moved the file away, so there is nothing left here to set aside.
        platform::setAsideUnreadable(dir / "peers.json");
        ADD_FAILURE() << "a missing file was kept aside";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
}

TEST(PathLock, SerialisesReadModifyWriteOfOneFileUnderAnySpelling) {
    TempDir tmp;
    fs::create_directory(tmp / "sub");
    auto target = tmp / "sub" / "counter";
    platform::writeFileAtomically(target, "0");
    // Three ways to write the same path. A lock keyed on the plain text would treat them as three
    // files and let the threads overlap.
    const std::vector<fs::path> spellings = {target, tmp / "sub" / "." / "counter",
                                             tmp / "sub" / ".." / "sub" / "counter"};
    std::vector<std::thread> threads;
    for (const auto& spelling : spellings) {
        threads.emplace_back([spelling] {
            for (int i = 0; i < 100; ++i) {
                // Held until the end of the pass, over both the read and the write. Otherwise two
                // threads could both read 5 and both write 6, losing one step; with the lock, 3
                // threads of 100 passes end at exactly 300.
                platform::PathLock lock(spelling);
                int value = std::stoi(readFile(spelling));
                // Gives the other threads a chance to run between read and write, so a lock that
                // fails to exclude them is more likely to show.
                std::this_thread::yield();
                platform::writeFileAtomically(spelling, std::to_string(value + 1));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ("300", readFile(target));
}

TEST(PathLock, DifferentFilesDoNotBlockEachOther) {
    TempDir tmp;
    // Stays held by this thread while the other one takes its own lock.
    platform::PathLock first(tmp / "a");
    std::thread other([&] { platform::PathLock second(tmp / "b"); });
    other.join();  // would hang if the two paths shared one lock
    SUCCEED();
}

}  // namespace
