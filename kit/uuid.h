#pragma once
// A 16-byte universally unique identifier (tile ids, listener ids); a plain value, any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kit {

struct Uuid {
    static constexpr std::size_t size = 16;

    // The bytes in the order of the textual form.
    std::array<std::uint8_t, size> bytes{};

    // A fresh random (version 4) identifier.
    static Uuid random();
    // Reads the canonical textual form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" in either case.
    static std::optional<Uuid> parse(std::string_view text);

    // The canonical textual form in upper case.
    std::string toString() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace kit
