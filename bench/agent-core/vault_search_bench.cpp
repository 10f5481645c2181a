// A notes search reads every eligible file below its base (up to 128 KiB each) unless it holds
// its 60 hits early. Measured over 2,000 notes of 64 KB in 20 folders, one note in ten with
// non-ASCII text: a query every note's title holds (60 hits after 60 notes) and one that no
// note holds (the whole tree read and scanned).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "agent-core/src/vault.h"

namespace {

namespace fs = std::filesystem;
using agent_core::vault::Vault;

constexpr int kFolders = 20;
constexpr int kNotesPerFolder = 100;
constexpr std::size_t kNoteBytes = 64 * 1024;

// The notes folder, written once for all benchmarks and removed when the program ends.
class NotesFixture {
public:
    NotesFixture() {
        std::string pattern = (fs::temp_directory_path() / "velmora-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
        int number = 0;
        for (int folder = 0; folder < kFolders; ++folder) {
            fs::path dir = path_ / ("area-" + std::to_string(folder));
            fs::create_directories(dir);
            for (int i = 0; i < kNotesPerFolder; ++i, ++number) {
                std::ofstream out(dir / ("note-" + std::to_string(number) + ".md"), std::ios::binary);
                out << note(number);
            }
        }
    }
    ~NotesFixture() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    static std::string note(int number) {
        std::string text = "# Weekly review " + std::to_string(number) + "\n\n";
        const bool accented = number % 10 == 0;
        const std::string line = accented
                                     ? "- Réunion avec l'équipe: décisions prises, échéances revues, suite à donner.\n"
                                     : "- Met with the design team: decisions taken, deadlines reviewed, next steps.\n";
        while (text.size() + line.size() <= kNoteBytes) text += line;
        text.append(kNoteBytes - text.size(), '.');
        return text;
    }

    fs::path path_;
};

const Vault& notes() {
    static NotesFixture fixture;
    static Vault vault = std::move(Vault::open(fixture.path())).value();
    return vault;
}

void BM_SearchEarlyHits(benchmark::State& state) {
    const Vault& vault = notes();
    for (auto _ : state) {
        auto found = vault.search("WEEKLY REVIEW", "");
        if (!found) state.SkipWithError("search failed");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_SearchEarlyHits)->Unit(benchmark::kMillisecond);

void BM_SearchNoHits(benchmark::State& state) {
    const Vault& vault = notes();
    for (auto _ : state) {
        auto found = vault.search("quarterly budget", "");
        if (!found) state.SkipWithError("search failed");
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFolders * kNotesPerFolder * kNoteBytes));
}
BENCHMARK(BM_SearchNoHits)->Unit(benchmark::kMillisecond);

}  // namespace
