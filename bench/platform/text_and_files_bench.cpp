// Costs of the text helpers on the sizes the application cuts (12000-character reports,
// 8192-byte event texts) and of one atomic whole-file write.

#include "platform/atomic_file.h"
#include "platform/paths.h"
#include "platform/unicode.h"

#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <unistd.h>

namespace {

// A mixed text: ASCII words, accented letters, CJK, combining marks and emoji sequences.
std::string mixedText(std::size_t approximateBytes) {
    // One piece is 52 bytes, 26 code points and 20 graphemes, so limits in bytes, code points and
    // graphemes cut at different places. The family emoji alone joins five code points in 18
    // bytes.
    const std::string piece =
        "Report \u00E9t\u00E9 \u65E5\u672C e\u0301 \U0001F468\u200D\U0001F469\u200D\U0001F467 "
        "\U0001F1E9\U0001F1EA\n";
    std::string text;
    while (text.size() < approximateBytes) text += piece;
    // Only whole pieces are added, so the text can run up to 51 bytes over: a request for 300
    // gives 312. The benchmarks therefore count text.size(), not their argument.
    return text;
}

void BM_GraphemePrefix12000(benchmark::State& state) {
    // Holds over 38,000 graphemes, so the limit of 12000 is reached about a third of the way in.
    std::string text = mixedText(100'000);
    for (auto _ : state) benchmark::DoNotOptimize(platform::graphemePrefix(text, 12000));
}
BENCHMARK(BM_GraphemePrefix12000);

void BM_GraphemePrefixWithin8189Bytes(benchmark::State& state) {
    std::string text = mixedText(20'000);
    // The limit falls inside a cluster: 157 pieces end at byte 8164 and the next family emoji
    // starts at 8188, so a whole-grapheme prefix has to stop before it.
    for (auto _ : state) benchmark::DoNotOptimize(platform::graphemePrefixWithinBytes(text, 8189));
}
BENCHMARK(BM_GraphemePrefixWithin8189Bytes);

void BM_CodePointCount(benchmark::State& state) {
    std::string text = mixedText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(platform::codePointCount(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CodePointCount)->Arg(4096)->Arg(1 << 20);

void BM_ToLowerCase(benchmark::State& state) {
    std::string text = mixedText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(platform::toLowerCase(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ToLowerCase)->Arg(300)->Arg(131072);

void BM_DebugQuoted(benchmark::State& state) {
    std::string text = mixedText(4096);
    for (auto _ : state) benchmark::DoNotOptimize(platform::debugQuoted(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DebugQuoted);

void BM_AtomicWrite(benchmark::State& state) {
    // The process id keeps runs going on at the same time out of each other's folder.
    auto folder = platform::privateTempFolder() / ("bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::string bytes(static_cast<std::size_t>(state.range(0)), 'x');
    // Every write after the first replaces an existing file, so the figure is mainly that of
    // replacement. Creating and removing the folder stay outside the timed loop.
    for (auto _ : state) platform::writeFileAtomically(folder / "target.json", bytes);
    std::filesystem::remove_all(folder);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_AtomicWrite)->Arg(1024)->Arg(1 << 20);

}  // namespace
