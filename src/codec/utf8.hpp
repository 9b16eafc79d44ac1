// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace bc::codec {

bool utf8_valid_slow(const uint8_t* p, size_t n) noexcept;

// Short ASCII texts, the common case, are checked inline.
inline bool utf8_valid(const uint8_t* p, size_t n) noexcept {
  if (n <= 16) {
    // Overlapping word loads instead of a loop whose exit mispredicts as
    // field lengths vary.
    uint64_t any = 0;
    if (n >= 8) {
      uint64_t a, b;
      std::memcpy(&a, p, 8);
      std::memcpy(&b, p + n - 8, 8);
      any = a | b;
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      any = a | b;
    } else if (n > 0) {
      any = p[0] | p[n / 2] | p[n - 1];
    }
    if ((any & 0x8080808080808080ull) == 0) return true;
  }
  return utf8_valid_slow(p, n);
}
inline bool utf8_valid(std::string_view s) noexcept {
  return utf8_valid(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Length of the valid UTF-8 sequence starting at p (at most n bytes), or 0.
size_t utf8_sequence_length(const uint8_t* p, size_t n) noexcept;

// The text without Unicode White_Space (U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// at either end.
std::string_view trim_unicode_space(std::string_view s) noexcept;

}  // namespace bc::codec
