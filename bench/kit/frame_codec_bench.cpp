// Encode and decode throughput of the frame codec for a 60 KB video chunk (the screen stream's
// slice size) and for a small pointer-move input frame (the most frequent message).

#include <benchmark/benchmark.h>

#include "kit/frame.h"

namespace {

// Two fixed frames, one large and one small, are built before timing starts and passed to the
// shared encode and decode loops, which the four registered benchmarks call. Encoding is timed
// together with the allocation of its result. Decoding reads one buffer, encoded once beforehand,
// again and again. Both loops report bytes of encoded frame, headers included, so their throughput
// figures can be compared.
kit::Frame videoFrame() {
    kit::Bytes data(60000);
    // The cast keeps the product modulo 256, so i = 9 gives 279 and stores 23. As 31 is odd, 256
    // successive bytes are all different.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
    return kit::VideoChunk(1234, 0, 2, true, 1920, 1080, std::move(data));
}

kit::Frame inputFrame() {
    return kit::InputFrame::MouseMove{-3, 12};
}

void encode(benchmark::State& state, const kit::Frame& frame) {
    const kit::FrameCodec codec;
    std::size_t bytes = 0;
    for (auto _ : state) {
        kit::Bytes encoded = codec.encode(frame);
        bytes += encoded.size();
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(state.iterations());
}

void decode(benchmark::State& state, const kit::Frame& frame) {
    const kit::FrameCodec codec;
    const kit::Bytes encoded = codec.encode(frame);
    for (auto _ : state) {
        kit::Frame decoded = codec.decode(encoded);
        benchmark::DoNotOptimize(&decoded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * encoded.size()));
    state.SetItemsProcessed(state.iterations());
}

void BM_EncodeVideoChunk60KB(benchmark::State& state) {
    encode(state, videoFrame());
}
void BM_DecodeVideoChunk60KB(benchmark::State& state) {
    decode(state, videoFrame());
}
void BM_EncodeMouseMove(benchmark::State& state) {
    encode(state, inputFrame());
}
void BM_DecodeMouseMove(benchmark::State& state) {
    decode(state, inputFrame());
}

BENCHMARK(BM_EncodeVideoChunk60KB);
BENCHMARK(BM_DecodeVideoChunk60KB);
BENCHMARK(BM_EncodeMouseMove);
BENCHMARK(BM_DecodeMouseMove);

}  // namespace
