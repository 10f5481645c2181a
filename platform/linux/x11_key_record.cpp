#include "platform/linux/x11_key_record.h"

#include "platform/regular_file.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <atomic>
#include <cstdio>
#include <sstream>

#include <unistd.h>

namespace platform {

namespace {

// A line is "host pid start instance" (start: the process's start time, so that a reused pid is
// told apart) and then "keycode:plain,shifted,altgr,shift-altgr" per key.

// Far above any real record (19 keys for each of a few injectors): more is not read.
constexpr long kRecordLongs = 16 * 1024;

// "start" of /proc/<pid>/stat, "" when the process is gone.
std::string processStart(long pid) {
    std::string stat;
    if (readRegularFile("/proc/" + std::to_string(pid) + "/stat", Links::Follow, stat, 4096) != 0) return {};
    const auto name = stat.rfind(')');
    if (name == std::string::npos) return {};
    std::istringstream fields(stat.substr(name + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22) return field;
    return {};
}

std::string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "unknown";
    return name;
}

}  // namespace

std::string ownerName() {
    static std::atomic<unsigned long> instances{0};
    return hostName() + " " + std::to_string(getpid()) + " " + processStart(getpid()) + " " +
           std::to_string(++instances);
}

bool ownerAlive(const std::string& owner) {
    std::istringstream words(owner);
    std::string host, start;
    long pid = 0;
    if (!(words >> host >> pid >> start)) return false;
    if (host != hostName()) return true;
    return processStart(pid) == start;
}

std::vector<RecordLine> readRecord(Display* connection, unsigned long record) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<RecordLine> lines;
    if (XGetWindowProperty(connection, DefaultRootWindow(connection), record, 0, kRecordLongs, False, XA_STRING,
                           &type, &format, &count, &after, &data) != Success)
        return lines;
    const std::string text = data && format == 8 ? std::string(reinterpret_cast<char*>(data), count) : std::string();
    if (data) XFree(data);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string host, pid, start, instance;
        if (!(words >> host >> pid >> start >> instance)) continue;
        RecordLine parsed{host + " " + pid + " " + start + " " + instance, {}};
        for (std::string key; words >> key;) {
            unsigned code = 0;
            unsigned long levels[4] = {};
            const int fields =
                std::sscanf(key.c_str(), "%u:%lx,%lx,%lx,%lx", &code, &levels[0], &levels[1], &levels[2], &levels[3]);
            if (fields >= 2 && code < 256)
                parsed.keys[static_cast<unsigned char>(code)] = {
                    static_cast<KeySymbol>(levels[0]), static_cast<KeySymbol>(levels[1]),
                    static_cast<KeySymbol>(levels[2]), static_cast<KeySymbol>(levels[3])};
        }
        lines.push_back(std::move(parsed));
    }
    return lines;
}

std::set<unsigned char> othersKeysIn(const std::vector<RecordLine>& lines, const std::string& owner) {
    std::set<unsigned char> keys;
    for (const RecordLine& line : lines)
        if (line.owner != owner && ownerAlive(line.owner))
            for (const auto& entry : line.keys) keys.insert(entry.first);
    return keys;
}

void writeRecord(Display* connection, unsigned long record, const std::vector<RecordLine>& lines) {
    std::string text;
    for (const RecordLine& line : lines) {
        if (line.keys.empty()) continue;
        text += line.owner;
        char key[96];
        for (const auto& [code, meaning] : line.keys) {
            std::snprintf(key, sizeof key, " %u:%lx,%lx,%lx,%lx", static_cast<unsigned>(code),
                          static_cast<unsigned long>(meaning[0]), static_cast<unsigned long>(meaning[1]),
                          static_cast<unsigned long>(meaning[2]), static_cast<unsigned long>(meaning[3]));
            text += key;
        }
        text += "\n";
    }
    if (text.empty()) {
        XDeleteProperty(connection, DefaultRootWindow(connection), record);
    } else {
        XChangeProperty(connection, DefaultRootWindow(connection), record, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    }
}

}  // namespace platform
