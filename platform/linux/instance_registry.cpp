/*
 * Tracks running copies through entry files that pair a process id with a start time, and checks
 * each pair against /proc before counting it. add reads the start time from the live process and
 * writes the entry; running reads the entries back, removes those whose process is gone and
 * returns the ones that match. What it returns is a snapshot, so requestQuit and hasTerminated
 * check the pair again through processRunning. An empty folder path means there is no registry:
 * running then finds nothing and add throws.
 */
#include "platform/linux/instance_registry.h"

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/regular_file.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

constexpr std::string_view kEntrySuffix = ".json";
// An entry is a few hundred bytes; anything far larger was not written by us.
constexpr std::size_t kEntrySizeLimit = 16 * 1024;

// $XDG_RUNTIME_DIR when it is an absolute path to a folder of this user that only they may use.
std::optional<std::filesystem::path> runtimeFolder() {
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    if (value == nullptr || value[0] != '/') return std::nullopt;
    struct stat info {};
    // The mask 077 covers the group and other bits: mode 0700 gives 0 and passes, 0750 leaves 050
    // and is refused.
    if (::stat(value, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid() ||
        (info.st_mode & 077) != 0) {
        return std::nullopt;
    }
    return std::filesystem::path(value);
}

std::optional<RunningApplication> parseEntry(const std::filesystem::path& file) {
    std::string text;
    if (readRegularFile(file, Links::Refuse, text, kEntrySizeLimit) != 0) return std::nullopt;
    const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    // With exceptions off, malformed text yields a discarded value, which is no object and so ends
    // here too.
    if (!json.is_object()) return std::nullopt;
    const auto pid = json.find("pid");
    const auto startTime = json.find("startTime");
    const auto identifier = json.find("bundleIdentifier");
    if (pid == json.end() || !pid->is_number_integer() || startTime == json.end() ||
        !startTime->is_number_unsigned() || identifier == json.end() || !identifier->is_string()) {
        return std::nullopt;
    }
    const auto pidValue = pid->get<long long>();
    // Checked before the narrowing cast, which would turn 4294967297 into 1. Zero and negative ids
    // must not get through, because kill takes them as groups of processes.
    if (pidValue <= 0 || pidValue > std::numeric_limits<pid_t>::max()) return std::nullopt;
    RunningApplication copy;
    copy.pid = static_cast<pid_t>(pidValue);
    copy.startTime = startTime->get<std::uint64_t>();
    copy.bundleIdentifier = identifier->get<std::string>();
    // Unlike the three fields above, the path may be missing; the entry still counts without it.
    if (const auto path = json.find("bundlePath"); path != json.end() && path->is_string()) {
        copy.bundlePath = std::filesystem::path(path->get<std::string>());
    }
    // Only the entry named after its own process counts.
    if (file.filename() != std::to_string(copy.pid) + std::string(kEntrySuffix)) return std::nullopt;
    return copy;
}

}  // namespace

std::optional<ProcessStat> readProcessStat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::string text;
    if (readRegularFile("/proc/" + std::to_string(pid) + "/stat", Links::Follow, text) != 0) {
        return std::nullopt;
    }
    // "pid (comm) state ppid ...": the command name may hold spaces and parentheses, so the
    // fields are counted from its last closing parenthesis.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // For "7 (a) b) S 1 7 ..." the rest is " S 1 7 ...", which splits into S, 1 and 7 at indexes
    // 0, 1 and 2.
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(text).substr(close + 1);
    while (!rest.empty()) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        const auto end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
    }
    // Field 3 is the state, field 5 the process group, field 22 the start time.
    constexpr std::size_t kStateField = 0;
    // The list begins at field 3, so field n sits at index n - 3: the group at 2, the start time
    // at 19.
    constexpr std::size_t kGroupField = 5 - 3;
    constexpr std::size_t kStartTimeField = 22 - 3;
    if (fields.size() <= kStartTimeField || fields[kStateField].empty()) return std::nullopt;
    ProcessStat stat;
    stat.state = fields[kStateField].front();
    const auto group = fields[kGroupField];
    if (std::from_chars(group.data(), group.data() + group.size(), stat.processGroup).ec != std::errc())
        return std::nullopt;
    const auto startTime = fields[kStartTimeField];
    const auto [end, error] =
        std::from_chars(startTime.data(), startTime.data() + startTime.size(), stat.startTime);
    if (error != std::errc() || end != startTime.data() + startTime.size()) return std::nullopt;
    return stat;
}

bool processRunning(pid_t pid, std::uint64_t startTime) {
    // ESRCH: gone; EPERM: the id now belongs to another user's process.
    if (pid <= 0 || ::kill(pid, 0) != 0) return false;
    const auto stat = readProcessStat(pid);
    // Signal 0 succeeds for a zombie too, so the state has to be looked at as well. The start time
    // tells this process from a later one that was given the same id.
    return stat && stat->state != 'Z' && stat->state != 'X' && stat->startTime == startTime;
}

std::filesystem::path InstanceRegistry::defaultFolder() {
    if (const auto runtime = runtimeFolder()) return *runtime / "halcyrine-instances";
    try {
        // This may throw, and the constructor uses this function as its default argument; the
        // empty path lets a registry be built even so.
        return privateTempFolder() / "instances";
    } catch (const std::exception&) {
        return {};
    }
}

InstanceRegistry::InstanceRegistry(std::filesystem::path folder) : folder_(std::move(folder)) {}

void InstanceRegistry::registerCurrentProcess(const std::string& bundleIdentifier,
                                              const std::filesystem::path& bundlePath) {
    add(getpid(), bundleIdentifier, bundlePath);
}

void InstanceRegistry::add(pid_t pid, const std::string& bundleIdentifier,
                           const std::filesystem::path& bundlePath) {
    if (folder_.empty()) {
        throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                                "no private folder for the registry of running copies");
    }
    // Read before anything is written, so a pid that is not there leaves no folder or entry
    // behind.
    const auto stat = readProcessStat(pid);
    if (!stat) throw std::system_error(std::make_error_code(std::errc::no_such_process), "no such process");
    ensurePrivateFolder(folder_);
    const nlohmann::json entry = {{"pid", pid},
                                  {"startTime", stat->startTime},
                                  {"bundleIdentifier", bundleIdentifier},
                                  {"bundlePath", bundlePath.string()}};
    // The name depends on the pid alone, so registering a process again, or one that reuses an old
    // id, replaces the earlier entry.
    writeFileAtomically(folder_ / (std::to_string(pid) + std::string(kEntrySuffix)), entry.dump(),
                        kPrivateFileMode, Flush::None);
}

std::vector<RunningApplication> InstanceRegistry::running(const std::string& bundleIdentifier) {
    std::vector<RunningApplication> copies;
    if (folder_.empty()) return copies;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder_, error);
    if (error) return copies;
    std::vector<std::filesystem::path> stale;
    for (const auto& entry : entries) {
        const auto& file = entry.path();
        const auto name = file.filename().string();
        // Files without the suffix, or named just ".json", are passed over rather than treated as
        // stale.
        if (name.size() <= kEntrySuffix.size() || !name.ends_with(kEntrySuffix)) continue;
        auto copy = parseEntry(file);
        // An entry that cannot be parsed is handled like one whose process is gone. This comes
        // before the identifier test, so stale entries of other identifiers are cleared as well.
        if (!copy || !processRunning(copy->pid, copy->startTime)) {
            stale.push_back(file);
            continue;
        }
        if (copy->bundleIdentifier == bundleIdentifier) copies.push_back(std::move(*copy));
    }
    // Removal waits for the end of the loop, since it is unspecified whether an iterator notices
    // changes to its folder. A failed removal is ignored.
    for (const auto& file : stale) std::filesystem::remove(file, error);
    // Oldest first, with the pid deciding ties: starts 500, 500 and 300 with pids 20, 7 and 90
    // come out as 90, 7, 20.
    std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) {
        return a.startTime != b.startTime ? a.startTime < b.startTime : a.pid < b.pid;
    });
    return copies;
}

void InstanceRegistry::requestQuit(const RunningApplication& copy) {
    // The signal is sent without waiting, so the copy can still be running on return;
    // hasTerminated tells when it has ended.
    if (processRunning(copy.pid, copy.startTime)) ::kill(copy.pid, SIGTERM);
}

bool InstanceRegistry::hasTerminated(const RunningApplication& copy) {
    return !processRunning(copy.pid, copy.startTime);
}

}  // namespace platform
