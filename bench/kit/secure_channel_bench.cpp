// Sealing and opening records, and responder handshakes, each beside the bare libsodium
// primitives the same work needs: the ratio between the two is the figure to watch.

#include "kit/noise_handshake.h"
#include "kit/secure_channel.h"

#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <sodium.h>

namespace {

// The largest frame (its record fills a 65536-byte transport record) and a small input frame.
constexpr std::size_t largeFrame = 65512;
// With 24 bytes of record overhead, a frame this small costs mostly fixed work per record, whereas
// the large one shows the cost per byte.
constexpr std::size_t smallFrame = 30;
// Records sealed ahead for the open benchmark. At the large size they take about 64 MiB, so
// raising this number raises memory use in step.
constexpr std::size_t batch = 1024;

// Gives the two ends of one session: the responder gets the initiator's keys and salts swapped, so
// what one end seals the other can open. The random key is static because the ends are built by
// separate calls and must share it. Call ensureSodium first, as the first call here draws random
// bytes.
kit::SessionKeys keys(bool initiator) {
    static const kit::SessionKey a = [] {
        kit::SessionKey key{};
        randombytes_buf(key.data(), key.size());
        return key;
    }();
    kit::SessionKey b = a;
    // One flipped bit is enough to give each direction its own key.
    b[0] ^= 1;
    const kit::NonceSalt saltA{1, 2, 3, 4}, saltB{5, 6, 7, 8};
    const auto peer = kit::PeerID::fromRawValue(kit::Bytes(32, 1));
    return initiator ? kit::SessionKeys(a, b, saltA, saltB, peer)
                     : kit::SessionKeys(b, a, saltB, saltA, peer);
}

void BM_ChannelSeal(benchmark::State& state) {
    kit::ensureSodium();
    kit::AEADChannel channel(keys(true));
    const kit::Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
    for (auto _ : state) benchmark::DoNotOptimize(channel.seal(plaintext));
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChannelSeal)->Arg(largeFrame)->Arg(smallFrame);

void BM_RawChaChaPolySeal(benchmark::State& state) {
    kit::ensureSodium();
    const auto k = keys(true);
    const kit::Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
    // Laid out like a record: 8 bytes in front, then the ciphertext, then the tag. For a 30-byte
    // frame the ciphertext starts at 8 and the tag at 38.
    kit::Bytes out(plaintext.size() + kit::recordOverhead);
    std::uint8_t nonce[12] = {};
    std::uint64_t counter = 0;
    for (auto _ : state) {
        // The first 4 nonce bytes stay zero and the counter fills the other 8. It is raised before
        // use, so the first nonce carries 1 and no two iterations share one.
        std::memcpy(nonce + 4, &++counter, 8);
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data() + 8, out.data() + 8 + plaintext.size(),
                                                           nullptr, plaintext.data(), plaintext.size(),
                                                           nullptr, 0, nullptr, nonce, k.sendKey.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawChaChaPolySeal)->Arg(largeFrame)->Arg(smallFrame);

void BM_ChannelOpen(benchmark::State& state) {
    kit::ensureSodium();
    const auto receiverKeys = keys(false);
    kit::AEADChannel sender(keys(true));
    const kit::Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
    std::vector<kit::Bytes> records;
    // Sealing happens before the loop, so only opening is timed. The records must stay in this
    // order, because their counters rise with the index.
    for (std::size_t i = 0; i < batch; ++i) records.push_back(sender.seal(plaintext));
    kit::AEADChannel receiver(receiverKeys);
    std::size_t next = 0;
    for (auto _ : state) {
        if (next == batch) {  // counters must rise: start a fresh receiver for the next pass
            state.PauseTiming();
            // After record 1023 the next pass starts again at record 0, whose counter the old
            // receiver has already passed. The new receiver has the same keys, so the same records
            // open again.
            receiver = kit::AEADChannel(receiverKeys);
            next = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(receiver.open(records[next++]));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ChannelOpen)->Arg(largeFrame)->Arg(smallFrame);

void BM_RawChaChaPolyOpen(benchmark::State& state) {
    kit::ensureSodium();
    const auto k = keys(true);
    const kit::Bytes plaintext(static_cast<std::size_t>(state.range(0)), 0x5a);
    kit::Bytes sealed(plaintext.size() + kit::recordTagSize);
    kit::Bytes out(plaintext.size());
    // One fixed nonce is enough here: the bare primitive keeps no counter, so a single sealed
    // message can be opened in every iteration without the batch that the channel needs.
    const std::uint8_t nonce[12] = {};
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), sealed.data() + plaintext.size(),
                                                       nullptr, plaintext.data(), plaintext.size(), nullptr,
                                                       0, nullptr, nonce, k.sendKey.data());
    for (auto _ : state) {
        // Checks the tag as well as decrypting, and returns 0 only if the tag matches.
        const int result = crypto_aead_chacha20poly1305_ietf_decrypt_detached(
            out.data(), nullptr, sealed.data(), plaintext.size(), sealed.data() + plaintext.size(), nullptr,
            0, nonce, k.sendKey.data());
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawChaChaPolyOpen)->Arg(largeFrame)->Arg(smallFrame);

// The computer's half of one handshake: read message 1, write message 2, split.
void BM_ResponderHandshake(benchmark::State& state) {
    kit::ensureSodium();
    const auto computer = kit::X25519PrivateKey::generate();
    const auto phone = kit::X25519PrivateKey::generate();
    std::vector<kit::Bytes> firstMessages;
    // Each message comes from its own initiator and is written before timing, so the phone's work
    // is not counted. Iteration 65 takes the first message again.
    for (int i = 0; i < 64; ++i) {
        firstMessages.push_back(
            kit::NoiseHandshakeIK::initiator(phone, computer.publicKey(), {}).writeMessage1());
    }
    std::size_t next = 0;
    for (auto _ : state) {
        // A handshake object serves one handshake, so each iteration makes a new one, and that
        // cost is part of the figure. The three calls below must keep their order.
        auto responder = kit::NoiseHandshakeIK::responder(computer, {});
        responder.readMessage1(firstMessages[next++ % firstMessages.size()]);
        benchmark::DoNotOptimize(responder.writeMessage2());
        benchmark::DoNotOptimize(responder.makeSessionKeys());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResponderHandshake);

// The X25519 work inside it: one new ephemeral key and four key agreements (es, ss, ee, se).
void BM_RawResponderX25519(benchmark::State& state) {
    kit::ensureSodium();
    std::uint8_t secret[32], ephemeral[32], publicKey[32], peer[32], shared[32];
    randombytes_buf(secret, 32);
    randombytes_buf(ephemeral, 32);
    // Deriving the peer's key from a real secret gives a valid curve point to multiply with.
    crypto_scalarmult_base(peer, secret);
    for (auto _ : state) {
        crypto_scalarmult_base(publicKey, ephemeral);
        // Rounds 0 and 1 use the long-term secret, as es and ss do for a responder; rounds 2 and 3
        // use the ephemeral one, as ee and se do.
        for (int i = 0; i < 4; ++i)
            benchmark::DoNotOptimize(crypto_scalarmult(shared, i < 2 ? secret : ephemeral, peer));
        benchmark::DoNotOptimize(publicKey);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawResponderX25519);

}  // namespace
