#pragma once
// The pairing link the computer shows as a QR code (its public key, name, relay rendezvous token
// and six-digit short authentication string), the reader of such links, and the handshake
// prologues derived from them. Values and pure functions, usable from any thread.

#include "kit/coding.h"
#include "kit/device_identity.h"
#include "kit/peer_id.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kit {

// Makes the short authentication string and the rendezvous token of one pairing window.
struct PairingCode {
    static constexpr std::uint32_t sasBound = 1000000;
    static constexpr std::size_t rendezvousTokenSize = 16;

    // A uniformly random number from 0 to 999999 from the secure generator, as six digits.
    static std::string makeSAS();
    // 16 random bytes.
    static Bytes makeRendezvousToken();
};

struct PairingPayload {
    static constexpr std::uint8_t currentPairingVersion = 2;
    static constexpr std::string_view emittedScheme = "halcyrine";
    static constexpr std::array<std::string_view, 2> acceptedSchemes = {"halcyrine", "velmora"};
    static constexpr std::string_view pairingPrologueLabel = "com.corvanta.halcyrine/pair/v2";
    static constexpr double pairingWindow = 120;        // seconds
    static constexpr double boundHandshakeGrace = 150;  // seconds

    std::uint8_t version = 1;         // link format; the computer writes 1
    std::uint8_t pairingVersion = 1;  // pairing protocol; a link without "pv" reads as 1
    Bytes macPublicKey;               // the computer's raw 32-byte public key
    std::string deviceName;           // the computer's name as shown to the phone's owner
    Bytes rendezvousToken;            // 16 bytes when made by PairingCode
    std::string sas;                  // six digits when made by PairingCode

    // The payload the computer makes when it opens a pairing window: version 1, pairing version 2.
    static PairingPayload forComputer(const DeviceIdentity& macIdentity, std::string deviceName,
                                      Bytes rendezvousToken, std::string sas);

    // Reads a link. Throws CryptoError::handshakeFailed with "invalid pairing URL" (not a URL
    // at all), "not a pairing URL", "pairing URL missing fields" or "pairing URL has an invalid pv".
    static PairingPayload parse(std::string_view urlString);

    // halcyrine://pair?v=..&pk=..&n=..&rt=..&sas=..[&pv=..], values percent-encoded, key and
    // token in unpadded base64url; "pv" only when the pairing version is not 1.
    std::string urlString() const;

    PeerID macPeerID() const { return PeerID::fromPublicKey(macPublicKey); }
    // The label, a zero byte, the SAS and the token: 53 bytes for a computer-made payload.
    Bytes pairingPrologue() const;
    // The pairing prologue for pairing version 2 and later, else empty.
    Bytes firstPairingPrologue() const;
    // The prologue a phone uses with a computer it has paired with: empty once confirmed;
    // before that, the pairing prologue while fewer than 150 s have passed since pairedAt (also
    // when pairedAt lies in the future) and the pairing version is 2 or more. Times in seconds.
    Bytes handshakePrologue(bool confirmed, double pairedAt, double now) const;

    friend bool operator==(const PairingPayload&, const PairingPayload&) = default;
};

}  // namespace kit
