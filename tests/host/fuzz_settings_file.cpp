// libFuzzer target for "settings.json" as the host reads it at start-up: any file content gives
// settings (a file that is not a JSON object counts as empty and is left alone) and the relay
// endpoints; a readable file changed through setRelayURL keeps its other settings and reads the
// new relay back. Nothing else may escape.

#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "app/host/host_settings.h"
#include "platform/atomic_file.h"

namespace {

std::filesystem::path settingsFile() {
    static const std::filesystem::path file = [] {
        const std::filesystem::path base =
            std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        const auto folder = base / ("velmora-fuzz-settings-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        return folder / "settings.json";
    }();
    return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto file = settingsFile();
    platform::writeFileAtomically(file, std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        host::HostSettings settings(file);
        const auto before = settings.relayEndpoints();
        (void)settings.relayURL();
        try {
            settings.setRelayURL(std::string("wss://relay.example/ws"));
        } catch (const std::runtime_error&) {
            // An unreadable file is never overwritten.
            return 0;
        }
        const host::HostSettings again(file);
        if (again.relayURL() != std::string("wss://relay.example/ws")) std::abort();
        const auto after = again.relayEndpoints();
        if (after.defaultURL != before.defaultURL || after.legacyURL != before.legacyURL ||
            after.fallbackURL != before.fallbackURL) {
            std::abort();
        }
    } catch (...) {
        std::abort();
    }
    return 0;
}
