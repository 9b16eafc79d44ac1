// String hashing for the maps keyed by short texts (state words, units,
// template signatures), and keyed hashing for numbers a peer chooses.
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

// Sixteen bytes per multiply; the last block overlaps the one before it. The
// seed goes into every multiply: a block that zeroes a product must not be
// one a sender can write without knowing it.
inline uint64_t long_hash(const char* p, size_t n, uint64_t seed = 0) noexcept {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ seed ^ n;
  while (n > 16) {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    h = mix(a ^ 0xA0761D6478BD642Full ^ seed, b ^ h);
    p += 16;
    n -= 16;
  }
  uint64_t a = 0, b = 0;
  std::memcpy(&a, p + n - 16, 8);
  std::memcpy(&b, p + n - 8, 8);
  return mix(a ^ 0xE7037ED1A0B428DBull ^ h, b ^ 0x8EBC6AF09C88C6E3ull ^ seed);
}

template <bool Fold>
uint64_t short_hash(const char* p, size_t n, uint64_t seed = 0) noexcept {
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
  return mix(lo ^ 0x9E3779B97F4A7C15ull ^ seed, hi ^ 0xC2B2AE3D27D4EB4Full ^ n ^ ((seed << 32) | (seed >> 32)));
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

// ---- keyed hashing ----------------------------------------------------------------

struct HashKey {
  uint64_t k0 = 0, k1 = 0;
};

namespace detail {

constexpr uint64_t rotl(uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;
  constexpr void round() noexcept {
    v0 += v1, v1 = rotl(v1, 13), v1 ^= v0, v0 = rotl(v0, 32);
    v2 += v3, v3 = rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = rotl(v1, 17), v1 ^= v2, v2 = rotl(v2, 32);
  }
};

}  // namespace detail

// SipHash-C-D of the four little-endian bytes of x: a message shorter than
// one block is its final block alone, the length in the top byte.
template <int C, int D>
constexpr uint64_t siphash_u32(const HashKey& key, uint32_t x) noexcept {
  detail::SipState s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
                     key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  const uint64_t block = (uint64_t{4} << 56) | x;
  s.v3 ^= block;
  for (int i = 0; i < C; ++i) s.round();
  s.v0 ^= block;
  s.v2 ^= 0xff;
  for (int i = 0; i < D; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// This process's key, drawn from the system's random source on first use.
const HashKey& process_hash_key() noexcept;

// Home slots for numbers that come from outside (source aids). A sender
// cannot tell which of its numbers share a slot, so it cannot pick a set that
// piles up in one run of an open-addressed table: SipHash-1-3 under a key no
// peer sees. It costs about what one cache miss of the table costs.
inline uint64_t keyed_hash_u32(uint32_t x) noexcept { return siphash_u32<1, 3>(process_hash_key(), x); }

// Home slots for texts that come from outside (template signatures, looked
// up on every request): StringHash's multiply-folds with this process's key
// at the start and the end. Without a key a sender could search offline for
// signatures that share a home slot and make each lookup among them walk a
// long run; with it, as with aids, it cannot tell which of its texts meet.
inline uint64_t keyed_text_hash(std::string_view s) noexcept {
  const HashKey& key = process_hash_key();
  const uint64_t h = s.size() > kShortKey ? detail::long_hash(s.data(), s.size(), key.k0)
                                          : detail::short_hash<false>(s.data(), s.size(), key.k0);
  return detail::mix(h ^ key.k1, key.k0 ^ 0x9E3779B97F4A7C15ull);
}

}  // namespace bc::codec
