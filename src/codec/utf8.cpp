#include "codec/utf8.hpp"

#include <cstring>

namespace bc::codec {

size_t utf8_sequence_length(const uint8_t* p, size_t n) noexcept {
  if (n == 0) return 0;
  const uint8_t c = p[0];
  if (c < 0x80) return 1;
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 2) return 0;
    const uint8_t c1 = p[1];
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 2) return 0;
    const uint8_t c1 = p[1];
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

bool utf8_valid_slow(const uint8_t* p, size_t n) noexcept {
  size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time: the common case for text facts.
    if (n - i >= 8) {
      uint64_t w = 0;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t len = utf8_sequence_length(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

namespace {

// Length of the white-space character at the start of s, or 0.
size_t space_front(std::string_view s) noexcept {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (s.size() >= 2 && c == 0xC2) {
    const auto b = static_cast<unsigned char>(s[1]);
    return (b == 0x85 || b == 0xA0) ? 2 : 0;
  }
  if (s.size() >= 3 && (c == 0xE1 || c == 0xE2 || c == 0xE3)) {
    const uint32_t cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3Fu) << 6) |
                        (static_cast<unsigned char>(s[2]) & 0x3Fu);
    if (cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
        cp == 0x205F || cp == 0x3000)
      return 3;
  }
  return 0;
}

// Length of the white-space character that ends s, or 0.
size_t space_back(std::string_view s) noexcept {
  for (size_t len = 1; len <= 3 && len <= s.size(); ++len)
    if (space_front(s.substr(s.size() - len)) == len) return len;
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view s) noexcept {
  // Common case: both ends are printable ASCII, so there is nothing to trim.
  if (!s.empty()) {
    const auto f = static_cast<unsigned char>(s.front()), b = static_cast<unsigned char>(s.back());
    if (f > 0x20 && f < 0x80 && b > 0x20 && b < 0x80) return s;
  }
  while (size_t n = space_front(s)) s.remove_prefix(n);
  while (size_t n = space_back(s)) s.remove_suffix(n);
  return s;
}

}  // namespace bc::codec
