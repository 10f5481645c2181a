// The computer's side of a handshake for an independent implementation to talk to: a Noise IK
// responder on standard input and output, records framed as a 4-byte big-endian length and the
// bytes. After the handshake it opens each record and answers with a sealed "ok:" and the
// plaintext, or with an unsealed "error:" and the failure; an empty record ends it.
//
// Usage: kit_noise_peer <responder private key, hex> [prologue, hex]

#include "kit/crypto_error.h"
#include "kit/noise_handshake.h"
#include "kit/secure_channel.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include <sodium.h>

namespace {

kit::Bytes hex(const std::string& text) {
    kit::Bytes out(text.size() / 2 + 1);
    std::size_t written = 0;
    if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, nullptr) != 0) {
        throw std::runtime_error("bad hex argument");
    }
    out.resize(written);
    return out;
}

std::optional<kit::Bytes> readRecord() {
    unsigned char header[4];
    if (std::fread(header, 1, 4, stdin) != 4) return std::nullopt;
    const std::size_t length =
        (std::size_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3];
    if (length > 65536) throw std::runtime_error("record too large");
    kit::Bytes record(length);
    if (length && std::fread(record.data(), 1, length, stdin) != length) return std::nullopt;
    return record;
}

void writeRecord(const kit::Bytes& record) {
    const std::size_t n = record.size();
    const unsigned char header[4] = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                     static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    std::fwrite(header, 1, 4, stdout);
    if (n) std::fwrite(record.data(), 1, n, stdout);
    std::fflush(stdout);
}

kit::Bytes text(const std::string& s) {
    return kit::Bytes(s.begin(), s.end());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kit_noise_peer <private key hex> [prologue hex]\n");
        return 2;
    }
    try {
        const auto key = kit::X25519PrivateKey::fromRaw(hex(argv[1]));
        const kit::Bytes prologue = argc > 2 ? hex(argv[2]) : kit::Bytes{};
        auto responder = kit::NoiseHandshakeIK::responder(key, prologue);
        const auto message1 = readRecord();
        if (!message1) return 1;
        responder.readMessage1(*message1);
        writeRecord(responder.writeMessage2());
        kit::AEADChannel channel(responder.makeSessionKeys());
        writeRecord(text(channel.peerID().fingerprint()));

        while (const auto record = readRecord()) {
            if (record->empty()) return 0;
            try {
                kit::Bytes reply = text("ok:");
                const kit::Bytes plaintext = channel.open(*record);
                reply.insert(reply.end(), plaintext.begin(), plaintext.end());
                writeRecord(channel.seal(reply));
            } catch (const kit::CryptoError& error) {
                writeRecord(text(std::string("error:") + error.what()));
            }
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kit_noise_peer: %s\n", error.what());
        return 1;
    }
}
