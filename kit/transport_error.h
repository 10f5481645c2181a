#pragma once
// The error every peer-link transport fails with, and the record limit they share. Apart from the
// transports themselves so that code reading the wire bytes can use them without the
// asynchronous machinery.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kit {

// The largest record either transport sends or accepts. A sealed frame of the largest size
// fills exactly one record.
inline constexpr std::size_t maxTransportRecordSize = 65536;

// What a transport operation failed with. Equal when case and associated values are equal.
class TransportError : public std::runtime_error {
public:
    enum class Kind { connectionFailed, recordTooLarge, notReady, closed };

    // The network connection reported an error (its own text), or a read came back short
    // while the stream went on ("short read").
    static TransportError connectionFailed(std::string text);
    // A record to send, or a length the peer announced, exceeds the cap.
    static TransportError recordTooLarge(
        std::int64_t declared, std::int64_t cap = static_cast<std::int64_t>(maxTransportRecordSize));
    // Part of the type for callers that need it; no transport of this module raises it.
    static TransportError notReady();
    // The connection was cancelled, its stream ended, or the transport was closed.
    static TransportError closed();

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }    // connectionFailed only
    std::int64_t declared() const { return declared_; }  // recordTooLarge only
    std::int64_t cap() const { return cap_; }            // recordTooLarge only

    friend bool operator==(const TransportError& a, const TransportError& b) {
        return a.kind_ == b.kind_ && a.text_ == b.text_ && a.declared_ == b.declared_ && a.cap_ == b.cap_;
    }

private:
    TransportError(Kind kind, std::string text, std::int64_t declared, std::int64_t cap);

    Kind kind_;
    std::string text_;
    std::int64_t declared_ = 0;
    std::int64_t cap_ = 0;
};

}  // namespace kit
