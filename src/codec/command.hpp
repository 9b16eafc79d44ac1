// Data command bytes: each plain command has one secure variant, plain + 1.
#pragma once

#include <cstdint>

namespace bc::codec {

inline constexpr uint8_t DATA_FULL = 63;
inline constexpr uint8_t DATA_HEART = 127;
inline constexpr uint8_t DATA_DIFF = 170;

constexpr bool cmd_is_plain_data(uint8_t c) noexcept { return c == DATA_FULL || c == DATA_HEART || c == DATA_DIFF; }
// The secure codes are the plain codes plus one: 64, 128 and 171.
constexpr bool cmd_is_secure_data(uint8_t c) noexcept { return c == 64 || c == 128 || c == 171; }
constexpr bool cmd_is_data(uint8_t c) noexcept { return cmd_is_plain_data(c) || cmd_is_secure_data(c); }
// Maps a secure code to its plain code and returns every other byte unchanged, non-data bytes
// included; e.g. 171 gives 170.
constexpr uint8_t cmd_normalize(uint8_t c) noexcept { return cmd_is_secure_data(c) ? static_cast<uint8_t>(c - 1) : c; }
constexpr uint8_t cmd_secure_variant(uint8_t c) noexcept { return cmd_is_plain_data(c) ? static_cast<uint8_t>(c + 1) : c; }

}  // namespace bc::codec
