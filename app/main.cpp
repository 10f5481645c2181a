// Velmora's entry point. The host model and the tray application are assembled here as
// they are built; until then it says what exists and what does not.

#include "platform/paths.h"

#include <cstdio>
#include <exception>

int main() {
    try {
        auto data = platform::dataFolder();
        std::printf("Velmora %s\n", "0.1.0");
        std::printf("Data folder: %s\n", data.c_str());
        std::printf("Not built yet: the remote-control host, the agent and the tray application.\n");
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Velmora could not start: %s\n", error.what());
        return 1;
    }
}
