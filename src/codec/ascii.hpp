// ASCII-only text helpers shared by the token writers, the requests and the
// registry files.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace bc::codec {

constexpr char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// text equals `lower` (already lower case) when ASCII letters are folded.
constexpr bool equals_ascii_lower(std::string_view text, std::string_view lower) noexcept {
  if (text.size() != lower.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (ascii_lower(text[i]) != lower[i]) return false;
  return true;
}

// An optional '+' and decimal digits (leading zeros allowed) worth at most
// 2^32 - 1; anything else, the empty text included, is nothing.
constexpr std::optional<uint32_t> parse_u32_decimal(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (!ascii_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

}  // namespace bc::codec
