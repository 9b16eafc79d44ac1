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

namespace detail {

// Two digits per division for the common short numbers.
struct Pairs {
  char digits[62 * 62][2];
};
constexpr Pairs make_pairs() {
  Pairs p{};
  for (int i = 0; i < 62 * 62; ++i) {
    p.digits[i][0] = kBase62Digits[i / 62];
    p.digits[i][1] = kBase62Digits[i % 62];
  }
  return p;
}
inline constexpr Pairs kPairs = make_pairs();

}  // namespace detail

// Writes the text (no NUL) into buf, which needs 12 bytes; returns its length.
// Inline: values are written one per reading.
inline size_t base62_format(int64_t value, char* buf) noexcept {
  // The magnitude as unsigned so INT64_MIN needs no special case; digits are
  // written from the end once their count is known, with no reversal.
  uint64_t m = value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  size_t digits = 1;
  for (uint64_t p = 62; digits < 11 && m >= p; p *= 62) ++digits;
  size_t len = digits;
  if (value < 0) {
    *buf++ = '-';
    ++len;
  }
  size_t i = digits;
  while (i >= 2) {
    const auto pair = static_cast<size_t>(m % 3844);
    m /= 3844;
    buf[--i] = detail::kPairs.digits[pair][1];
    buf[--i] = detail::kPairs.digits[pair][0];
  }
  if (i == 1) buf[0] = kBase62Digits[m];
  return len;
}

inline void base62_append(std::string& out, int64_t value) {
  char buf[12];
  out.append(buf, base62_format(value, buf));
}

// Wraps modulo 2^64 on overflow, like the exported decoder.
std::optional<int64_t> base62_parse_wrapping(std::string_view text) noexcept;

}  // namespace bc::codec
