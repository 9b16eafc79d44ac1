// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bc::codec {

bool utf8_valid_slow(const uint8_t* p, size_t n) noexcept;

// Short ASCII texts, the common case, are checked inline.
inline bool utf8_valid(const uint8_t* p, size_t n) noexcept {
  if (n <= 16) {
    uint8_t any = 0;
    for (size_t i = 0; i < n; ++i) any |= p[i];
    if ((any & 0x80) == 0) return true;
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
