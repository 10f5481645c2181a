// What a phone on a slow link sees of a screen that moves as a whole: the age of the pictures it
// can decode (read from a time code drawn into each), at 100 KB/s, 300 KB/s and 1 MB/s read
// through a 32 KB receive buffer over TCP, 30 fps, a 1280x720 screen scrolled across, 20 s of
// motion then 6 s still. The same machinery as the slow-link test (tests/host/slow_link.h).
// Run by hand:
//   ./scripts/build.sh bench && build/bench/bench/host/host_slow_link_bench
// Counters: median and worst age (s) of the pictures that arrived from 10 s on, decodable
// pictures per second over the whole run (motion and still), seconds from the still screen until the phone held
// it (-1: never), KB/s the link carried, and the one-minute load average.

#include "tests/host/slow_link.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

void BM_SlowLinkPictureAge(benchmark::State& state) {
    slow_link::Scenario scenario;
    scenario.slowBytesPerSecond = static_cast<double>(state.range(0)) * 1000;
    scenario.fastPhone = false;
    scenario.still = std::chrono::seconds(6);
    for (auto _ : state) {
        const slow_link::Figures f = slow_link::watchMovingScreen(scenario);
        state.counters["age_median_s"] = f.median();
        state.counters["age_worst_s"] = f.worst();
        state.counters["pictures_per_s"] =
            static_cast<double>(f.slowPictures) / static_cast<double>(scenario.motion.count() + scenario.still.count());
        state.counters["still_after_s"] = f.stillAfter.value_or(-1);
        state.counters["link_KBps"] =
            static_cast<double>(f.slowBytes) / 1000 / static_cast<double>(scenario.motion.count() + scenario.still.count());
        double load[1] = {0};
        state.counters["load"] = getloadavg(load, 1) == 1 ? load[0] : -1;
    }
}

BENCHMARK(BM_SlowLinkPictureAge)->Arg(100)->Arg(300)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
