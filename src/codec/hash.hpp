// String hashing for the maps keyed by short texts (state words, units,
// template signatures).
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace bc::codec {

namespace detail {

// ASCII 'A'..'Z' to 'a'..'z' in every byte of a word at once; other bytes,
// those of multi-byte characters included, stay as they are.
constexpr uint64_t fold_word(uint64_t w) noexcept {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  const uint64_t low7 = w & (0x7F * kOnes);
  const uint64_t above_z = low7 + (0x7F - 'Z') * kOnes;  // high bit set when byte > 'Z'
  const uint64_t from_a = low7 + (0x80 - 'A') * kOnes;   // high bit set when byte >= 'A'
  const uint64_t upper = ~w & (from_a & ~above_z) & (0x80 * kOnes);
  return w | (upper >> 2);
}

inline uint64_t mix(uint64_t a, uint64_t b) noexcept {
  __extension__ typedef unsigned __int128 u128;
  const u128 r = static_cast<u128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// Sixteen bytes per multiply; the last block overlaps the one before it.
inline uint64_t long_hash(const char* p, size_t n) noexcept {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  while (n > 16) {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    h = mix(a ^ 0xA0761D6478BD642Full, b ^ h);
    p += 16;
    n -= 16;
  }
  uint64_t a = 0, b = 0;
  std::memcpy(&a, p + n - 16, 8);
  std::memcpy(&b, p + n - 8, 8);
  return mix(a ^ 0xE7037ED1A0B428DBull ^ h, b ^ 0x8EBC6AF09C88C6E3ull);
}

template <bool Fold>
uint64_t short_hash(const char* p, size_t n) noexcept {
  uint64_t lo = 0, hi = 0;
  if (n >= 8) {
    std::memcpy(&lo, p, 8);
    std::memcpy(&hi, p + n - 8, 8);
  } else if (n >= 4) {
    // Both halves in both operands: with one 32-bit half each, the product
    // of two short words folds into too few distinct values.
    uint32_t a = 0, b = 0;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    lo = hi = (uint64_t{a} << 32) | b;
  } else if (n > 0) {
    lo = hi = (uint64_t{static_cast<unsigned char>(p[0])} << 16) |
              (uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) | static_cast<unsigned char>(p[n - 1]);
  }
  if constexpr (Fold) {
    lo = fold_word(lo);
    hi = fold_word(hi);
  }
  return mix(lo ^ 0x9E3779B97F4A7C15ull, hi ^ 0xC2B2AE3D27D4EB4Full ^ n);
}

}  // namespace detail

inline constexpr size_t kShortKey = 16;

// Short keys get one multiply-fold of their first and last eight bytes,
// longer ones (template signatures) one per sixteen bytes.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept {
    if (s.size() > kShortKey) return detail::long_hash(s.data(), s.size());
    return detail::short_hash<false>(s.data(), s.size());
  }
};

// StringHash of the ASCII-lower-cased text, for a short text, without
// making the lower-cased copy.
inline uint64_t short_hash_folded(std::string_view s) noexcept { return detail::short_hash<true>(s.data(), s.size()); }

}  // namespace bc::codec
