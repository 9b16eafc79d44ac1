// Signed 64-bit integers as base62 text: digits 0-9a-zA-Z, '-' for negatives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace bc::codec {

inline constexpr char kBase62Digits[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

namespace detail {
constexpr std::array<int8_t, 256> make_base62_values() {
  std::array<int8_t, 256> v{};
  for (auto& x : v) x = -1;
  for (int i = 0; i < 62; ++i) v[static_cast<unsigned char>(kBase62Digits[i])] = static_cast<int8_t>(i);
  return v;
}
inline constexpr auto kBase62Values = make_base62_values();
}  // namespace detail

// Value of a base62 digit, or -1. Inline: value tokens read one per digit.
inline int base62_digit_value(unsigned char c) noexcept { return detail::kBase62Values[c]; }

// Writes the text (no NUL) into buf, which needs 12 bytes; returns its length.
size_t base62_format(int64_t value, char* buf) noexcept;

inline void base62_append(std::string& out, int64_t value) {
  char buf[12];
  out.append(buf, base62_format(value, buf));
}

// Wraps modulo 2^64 on overflow, like the exported decoder.
std::optional<int64_t> base62_parse_wrapping(std::string_view text) noexcept;

}  // namespace bc::codec
