// libFuzzer target for what the computer reads of a phone before and right after the handshake:
// Noise IK message 1 (responder side), message 2 (the phone's side of this module) and the
// opening of a sealed record. All keys are fixed, so the fuzzer reaches past authentication
// where the harness seals the input itself. The first input byte chooses the case:
//   0  the bytes as message 1;
//   1  a genuine message 1 carrying the bytes as its payload, answered by message 2;
//   2  a genuine message 1, then the bytes as message 2;
//   3  a finished handshake, then the bytes as a sealed record, and the bytes sealed and opened.
// Refusals are CryptoError, CodecError for a message too short to hold its keys, or
// PrimitiveError for a low-order key whose agreement yields no secret (both passed on unchanged:
// the accepter closes the connection whatever the handshake failed with); any other escape, or a round trip
// that differs, aborts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <sodium.h>

#include "kit/codec_error.h"
#include "kit/crypto_error.h"
#include "kit/noise_handshake.h"
#include "kit/secure_channel.h"

namespace {

kit::X25519PrivateKey fixedKey(std::uint8_t fill) {
    kit::X25519Bytes raw{};
    raw.fill(fill);
    return kit::X25519PrivateKey::fromRaw(raw);
}

struct Keys {
    kit::X25519PrivateKey computer = fixedKey(0x11);
    kit::X25519PrivateKey phone = fixedKey(0x22);
    kit::X25519PrivateKey phoneEphemeral = fixedKey(0x33);
    kit::X25519PrivateKey computerEphemeral = fixedKey(0x44);
};

const Keys& keys() {
    static const Keys fixed = [] {
        if (sodium_init() < 0) std::abort();
        return Keys{};
    }();
    return fixed;
}

struct Pair {
    kit::NoiseHandshakeIK phone;
    kit::NoiseHandshakeIK computer;
};

Pair handshakes() {
    const std::uint8_t prologue[] = {'p'};
    Pair pair{kit::NoiseHandshakeIK::initiator(keys().phone, keys().computer.publicKey(), prologue),
              kit::NoiseHandshakeIK::responder(keys().computer, prologue)};
    pair.phone.setEphemeral(keys().phoneEphemeral);
    pair.computer.setEphemeral(keys().computerEphemeral);
    return pair;
}

void run(std::uint8_t mode, std::span<const std::uint8_t> input) {
    auto pair = handshakes();
    switch (mode % 4) {
        case 0:
            pair.computer.readMessage1(input);
            return;
        case 1: {
            const auto message1 = pair.phone.writeMessage1(input);
            if (pair.computer.readMessage1(message1) != kit::Bytes(input.begin(), input.end())) std::abort();
            const auto message2 = pair.computer.writeMessage2(input);
            if (pair.phone.readMessage2(message2) != kit::Bytes(input.begin(), input.end())) std::abort();
            return;
        }
        case 2:
            pair.computer.readMessage1(pair.phone.writeMessage1());
            pair.phone.readMessage2(input);
            return;
        default: {
            pair.computer.readMessage1(pair.phone.writeMessage1());
            pair.phone.readMessage2(pair.computer.writeMessage2());
            kit::AEADChannel computer(pair.computer.makeSessionKeys());
            kit::AEADChannel phone(pair.phone.makeSessionKeys());
            try {
                computer.open(input);
            } catch (const kit::CryptoError&) {
            }
            if (computer.open(phone.seal(input)) != kit::Bytes(input.begin(), input.end())) std::abort();
            return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    try {
        run(data[0], std::span(data + 1, size - 1));
    } catch (const kit::CryptoError&) {
        // Refused input is the expected outcome for most bytes.
    } catch (const kit::CodecError&) {
    } catch (const kit::PrimitiveError& error) {
        if (error.kind() != kit::PrimitiveError::Kind::keyAgreementFailed) std::abort();
    } catch (...) {
        std::abort();
    }
    return 0;
}
